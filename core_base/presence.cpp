/*
 * Writes or removes a per-user login agent file and reports whether this process was started with
 * the background flag. set_login builds the agent's XML with agent_plist, which escapes the label
 * and executable path with escape_xml. launched_at_login checks the arguments recorded by
 * set_args, falling back to the system's argument list, and args_state's mutex guards those
 * recorded arguments.
 */
#include "core_base/presence.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

#include "platform/mac/executable.h"
#include "store.h"
#include "utf8.h"

namespace core_base::presence {
namespace {

struct Args {
  std::mutex mutex;
  std::optional<std::vector<std::string>> args;
};

Args& args_state() {
  // Allocated once and never freed, so calls made during exit still find a live mutex.
  static auto* state = new Args;
  return *state;
}

// The arguments the system started this process with.
std::vector<std::string> system_args() {
  // An unreadable file gives an empty string, hence no arguments, so launched_at_login answers
  // false.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    // A last argument without a trailing NUL is still taken: "a\0b" gives {"a", "b"}.
    if (end == std::string::npos) end = all.size();
    out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// $HOME/Library/LaunchAgents/<label>.plist; none without HOME.
std::optional<std::filesystem::path> agent_path(std::string_view label) {
  const char* home = std::getenv("HOME");
  if (!home) return std::nullopt;
  return std::filesystem::path(home) / "Library/LaunchAgents" / (std::string(label) + ".plist");
}

}  // namespace

// Quotes are left as they are, because the values here only ever sit inside element text.
std::string escape_xml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c; break;
    }
  }
  return out;
}

std::string agent_plist(std::string_view label, std::string_view exe) {
  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  out += "<plist version=\"1.0\">\n";
  out += "<dict>\n";
  out += "\t<key>Label</key><string>" + escape_xml(label) + "</string>\n";
  out += "\t<key>ProgramArguments</key><array><string>" + escape_xml(exe) + "</string><string>";
  out += BACKGROUND_FLAG;
  out += "</string></array>\n";
  out += "\t<key>RunAtLoad</key><true/>\n";
  out += "\t<key>ProcessType</key><string>Interactive</string>\n";
  out += "</dict>\n";
  out += "</plist>\n";
  return out;
}

Result<void> set_login(std::string_view label, bool on) {
  auto file = agent_path(label);
  // With no HOME there is nowhere to write, so both turning on and turning off succeed without
  // touching disk.
  if (!file) return {};
  if (!on) return store::remove_file(*file);  // a folder in its place is an error
  auto exe = platform::executable::current_path();
  if (!exe) return Err(error::Error::from(exe.error()));
  const std::string& exe_text = *exe;
  // Checked before any folder is created, so a rejected path leaves nothing behind.
  if (!utf8::valid(exe_text)) return Err("app path is not UTF-8");
  std::error_code ec;
  std::filesystem::create_directories(file->parent_path(), ec);
  if (ec) return Err(error::Error::from(ec));
  return store::replace_file(*file, agent_plist(label, exe_text));
}

void set_args(std::vector<std::string> args) {
  Args& state = args_state();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.args = std::move(args);
}

bool launched_at_login() {
  Args& state = args_state();
  std::optional<std::vector<std::string>> recorded;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    // Copied under the lock, so the file read in system_args happens with the mutex free.
    recorded = state.args;
  }
  // Recorded arguments win even when the list is empty.
  std::vector<std::string> args = recorded ? std::move(*recorded) : system_args();
  for (const std::string& arg : args) {
    if (arg == BACKGROUND_FLAG) return true;
  }
  return false;
}

}  // namespace core_base::presence
