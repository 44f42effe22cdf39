#include "core_base/presence.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

#include "store.h"

namespace core_base::presence {
namespace {

struct Args {
  std::mutex mutex;
  std::optional<std::vector<std::string>> args;
};

Args& args_state() {
  static auto* state = new Args;
  return *state;
}

// The arguments the system started this process with.
std::vector<std::string> system_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

// $HOME/Library/LaunchAgents/<label>.plist; none without HOME.
std::optional<std::filesystem::path> agent_path(std::string_view label) {
  const char* home = std::getenv("HOME");
  if (!home) return std::nullopt;
  return std::filesystem::path(home) / "Library/LaunchAgents" / (std::string(label) + ".plist");
}

}  // namespace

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
  if (!file) return {};
  if (!on) {
    // Only a file is removed; a folder in its place is an error.
    if (::unlink(file->c_str()) != 0 && errno != ENOENT) return Err(error::Error::from_errno(errno));
    return {};
  }
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Err(error::Error::from(ec));
  const std::string& exe_text = exe.native();
  if (!valid_utf8(exe_text)) return Err("app path is not UTF-8");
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
    recorded = state.args;
  }
  std::vector<std::string> args = recorded ? std::move(*recorded) : system_args();
  for (const std::string& arg : args) {
    if (arg == BACKGROUND_FLAG) return true;
  }
  return false;
}

}  // namespace core_base::presence
