#include "main_role.h"

#include <cstdio>

#include "helper.h"
#include "helper_daemon.h"
#include "lib.h"
#include "platform/mac/system_paths.h"

namespace main_role {

std::optional<uint32_t> parse_uid(const std::string& text) {
  size_t i = 0;
  if (i < text.size() && text[i] == '+') ++i;
  if (i == text.size()) return std::nullopt;
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

Choice choose_role(const std::vector<std::string>& args) {
  if (args.size() >= 2 && args[1] == "--helper") {
    uint32_t uid = 4294967295u;
    if (args.size() >= 3) {
      if (auto parsed = parse_uid(args[2])) uid = *parsed;
    }
    return {Role::Helper, uid};
  }
  return {Role::Application, 0};
}

int dispatch_role(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  Choice choice = choose_role(args);
  // Both roles write in the system's folders (the daemon its socket, the
  // application its state and what it installs), which must be trusted
  // before anything is written there.
  if (auto prepared = platform::system_paths::prepare(); !prepared) {
    std::fprintf(stderr, "Tessaron: %s\n", prepared.error().c_str());
    return 1;
  }
  if (choice.role == Role::Helper) return helper::run_daemon(choice.uid);
  // run() comes back only when the application could not be built.
  lib::run(args);
  return 1;
}

}  // namespace main_role
