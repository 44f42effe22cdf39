#include "sim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <fstream>
#include <sstream>

namespace platform {
namespace {

namespace fs = std::filesystem;

// Holds an exclusive lock on machine.json's lock file for its lifetime.
class MachineLock {
 public:
  MachineLock() {
    fd_ = ::open((sim_root() / "machine.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~MachineLock() {
    if (fd_ >= 0) {
      ::flock(fd_, LOCK_UN);
      ::close(fd_);
    }
  }

 private:
  int fd_ = -1;
};

nlohmann::ordered_json read_machine() {
  std::ifstream in(sim_root() / "machine.json");
  if (!in) return nlohmann::ordered_json::object();
  std::stringstream ss;
  ss << in.rdbuf();
  auto v = nlohmann::ordered_json::parse(ss.str(), nullptr, false);
  return v.is_object() ? v : nlohmann::ordered_json::object();
}

void write_machine(const nlohmann::ordered_json& v) {
  fs::path target = sim_root() / "machine.json";
  fs::path tmp = target;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << v.dump(2) << "\n";
  }
  fs::rename(tmp, target);
}

}  // namespace

fs::path sim_root() {
  const char* tmp = std::getenv("TMPDIR");
  fs::path root = fs::path(tmp && *tmp ? tmp : "/tmp") / "tessaron-sim";
  // Made once per root: the periodic threads ask for it on every pass.
  static std::mutex mu;
  static auto* made = new std::set<std::string>;
  {
    std::lock_guard<std::mutex> g(mu);
    if (made->count(root.string()) && fs::exists(root)) return root;
    made->insert(root.string());
  }
  std::error_code ec;
  fs::create_directories(root, ec);
  // The system folders every Mac has, so that the program never has to
  // create them (daemons put their socket in /var/run, launchd their log in
  // /var/log).
  for (const char* dir : {"var/run", "var/log", "Library/LaunchDaemons"}) fs::create_directories(root / dir, ec);
  return root;
}

fs::path system_path(std::string_view absolute) {
  std::string_view rel = absolute;
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  return sim_root() / fs::path(rel);
}

nlohmann::ordered_json machine_section(const std::string& name, const nlohmann::ordered_json& fallback) {
  MachineLock lock;
  auto m = read_machine();
  auto it = m.find(name);
  if (it != m.end()) return *it;
  m[name] = fallback;
  write_machine(m);
  return fallback;
}

void set_machine_section(const std::string& name, const nlohmann::ordered_json& value) {
  MachineLock lock;
  auto m = read_machine();
  m[name] = value;
  write_machine(m);
}

}  // namespace platform
