/*
 * Answers system programs by name, taking either the bare name or the /usr/bin path: sw_vers gets
 * canned text from the machine's "os" section, and open runs a child process that ends at once and
 * may open the Accessibility pane. Each call is logged before anything else. A program in the
 * missing set, or any program with no handler, gets a default Outcome whose started is false. The
 * pane flag is atomic, and each write to it notifies the screen.
 */
#include "platform/sim/programs.h"

#include <atomic>
#include <mutex>
#include <set>

#include "platform/base/subprocess.h"
#include "platform/sim/call_log.h"
#include "platform/sim/screen_hooks.h"
#include "platform/sim/sim.h"

namespace platform::programs {
namespace {

std::mutex g_mu;
// Atomic so readers need no mutex.
std::atomic<bool> g_pane_open{false};
// {program, arguments} of the latest runs.
CappedLog<std::pair<std::string, std::vector<std::string>>>& run_log() {
  static auto* l = new CappedLog<std::pair<std::string, std::vector<std::string>>>;
  return *l;
}

constexpr const char* kAccessibilityPane = "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

Outcome open_link(const std::vector<std::string>& args) {
  // Wrong argument count still counts as started: status 1 with usage on standard error.
  if (args.size() != 1) return {true, 1, "", "Usage: open <link>\n"};
  // The launcher is a real process that ends at once.
  auto child = subprocess::run({"/bin/sh", "-c", "exit 0"});
  // A child that could not be started gives the default Outcome, with started false.
  if (!child) return {};
  // Only this exact link opens the pane; any other link just succeeds.
  if (args[0] == kAccessibilityPane) set_accessibility_pane_open(true);
  return {true, child->status, "", ""};
}
std::set<std::string>& missing() {
  static auto* m = new std::set<std::string>;
  return *m;
}

nlohmann::ordered_json os_section() {
  nlohmann::ordered_json d;
  d["product_name"] = "macOS";
  d["product_version"] = "15.5";
  d["build_version"] = "24F74";
  return platform::machine_section("os", d);
}

Outcome sw_vers(const std::vector<std::string>& args) {
  auto os = os_section();
  // value() falls back when a key is absent, so a section without a name still says macOS and the
  // missing version or build is empty.
  const std::string name = os.value("product_name", "macOS");
  const std::string version = os.value("product_version", "");
  const std::string build = os.value("build_version", "");
  if (args.empty()) {
    return {true, 0, "ProductName:\t\t" + name + "\nProductVersion:\t\t" + version + "\nBuildVersion:\t\t" + build + "\n", ""};
  }
  if (args.size() == 1 && args[0] == "-productVersion") return {true, 0, version + "\n", ""};
  if (args.size() == 1 && args[0] == "-productName") return {true, 0, name + "\n", ""};
  if (args.size() == 1 && args[0] == "-buildVersion") return {true, 0, build + "\n", ""};
  // An unknown flag or more than one argument gives status 1.
  return {true, 1, "", "usage: sw_vers [-productName|-productVersion|-buildVersion]\n"};
}

}  // namespace

Outcome run(const std::string& program, const std::vector<std::string>& args) {
  {
    // Logged before the missing check, so runs of a missing program still show in runs().
    run_log().add({program, args});
    std::lock_guard<std::mutex> g(g_mu);
    if (missing().count(program)) return {};
  }
  if (program == "open" || program == "/usr/bin/open") return open_link(args);
  if (program == "sw_vers" || program == "/usr/bin/sw_vers") return sw_vers(args);
  // Programs with no handler are reported as not started.
  return {};
}

// Backed by a set, so marking a program twice is harmless.
void set_missing(const std::string& program, bool is_missing) {
  std::lock_guard<std::mutex> g(g_mu);
  if (is_missing) {
    missing().insert(program);
  } else {
    missing().erase(program);
  }
}

}  // namespace platform::programs

namespace platform::programs {

std::vector<std::vector<std::string>> runs(const std::string& program) {
  std::vector<std::vector<std::string>> out;
  // Names match exactly, so "open" and "/usr/bin/open" are counted apart.
  for (const auto& [name, args] : run_log().entries())
    if (name == program) out.push_back(args);
  return out;
}

bool accessibility_pane_open() { return g_pane_open.load(); }

void set_accessibility_pane_open(bool open) {
  g_pane_open = open;
  // The screen is notified even when the value does not change.
  screen::changed();
}

}  // namespace platform::programs
