/*
 * Answers the running executable's path, from the test override when one is set and otherwise from
 * the /proc/self/exe link; the override is read and written under one mutex.
 */
#include "platform/mac/executable.h"

#include <filesystem>
#include <mutex>

#include "platform/mac/executable_testing.h"

namespace platform::executable {
namespace {

std::mutex g_mu;
std::optional<std::string>& override_path() {
  static auto* p = new std::optional<std::string>;
  return *p;
}

}  // namespace

std::expected<std::string, std::error_code> current_path() {
  {
    std::lock_guard<std::mutex> g(g_mu);
    if (override_path()) return *override_path();
  }
  std::error_code ec;
  // A failed read returns its error code instead of a path.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec);
  return p.string();
}

void set_path_for_test(std::optional<std::string> path) {
  std::lock_guard<std::mutex> g(g_mu);
  override_path() = std::move(path);
}

}  // namespace platform::executable
