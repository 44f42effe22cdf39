/*
 * Answers the programs that are run by name, other than ps and osascript. Only sw_vers, under
 * either spelling, produces output. A program marked missing, or any program not known here, gets
 * an empty Outcome.
 */
#include "programs.h"

#include <mutex>
#include <set>

#include "sim.h"

namespace platform::programs {
namespace {

std::mutex g_mu;
std::set<std::string>& missing() {
  static auto* m = new std::set<std::string>;
  return *m;
}

nlohmann::ordered_json os_section() {
  nlohmann::ordered_json d;
  d["product_name"] = "macOS";
  d["product_version"] = "15.5";
  d["build_version"] = "24F74";
  // The defaults go through machine_section, and sw_vers still falls back per key.
  return platform::machine_section("os", d);
}

Outcome sw_vers(const std::vector<std::string>& args) {
  auto os = os_section();
  const std::string name = os.value("product_name", "macOS");
  const std::string version = os.value("product_version", "");
  const std::string build = os.value("build_version", "");
  // With no arguments, it prints all three fields, each name followed by two tabs.
  if (args.empty()) {
    return {true, 0, "ProductName:\t\t" + name + "\nProductVersion:\t\t" + version + "\nBuildVersion:\t\t" + build + "\n", ""};
  }
  if (args.size() == 1 && args[0] == "-productVersion") return {true, 0, version + "\n", ""};
  if (args.size() == 1 && args[0] == "-productName") return {true, 0, name + "\n", ""};
  if (args.size() == 1 && args[0] == "-buildVersion") return {true, 0, build + "\n", ""};
  // Any other arguments, including two flags together, exit with status 1 and print the usage text
  // on stderr. The program still counts as started.
  return {true, 1, "", "usage: sw_vers [-productName|-productVersion|-buildVersion]\n"};
}

}  // namespace

Outcome run(const std::string& program, const std::vector<std::string>& args) {
  {
    std::lock_guard<std::mutex> g(g_mu);
    // Names are matched exactly, so "sw_vers" and "/usr/bin/sw_vers" are marked missing
    // separately.
    if (missing().count(program)) return {};
  }
  if (program == "sw_vers" || program == "/usr/bin/sw_vers") return sw_vers(args);
  return {};
}

void set_missing(const std::string& program, bool is_missing) {
  std::lock_guard<std::mutex> g(g_mu);
  if (is_missing) {
    missing().insert(program);
  } else {
    missing().erase(program);
  }
}

}  // namespace platform::programs
