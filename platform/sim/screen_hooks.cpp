/*
 * Keeps one process-wide registry of named actions, named state sections and change listeners
 * behind a single mutex. Each call that runs registered code (run_action, sections, changed)
 * copies what it needs under the lock and runs it after releasing, so that code may itself call
 * back into this registry. changed() removes every listener that answered false.
 */
#include "platform/sim/screen_hooks.h"

#include <map>
#include <mutex>
#include <vector>

namespace platform::screen {

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, Action> actions;
  std::map<std::string, std::function<Json()>> sections;
  std::vector<std::function<bool()>> listeners;
};

// Never destroyed: stand-in threads may still report while the process ends.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

void add_action(const std::string& name, Action handler) {
  std::lock_guard<std::mutex> g(registry().mu);
  registry().actions[name] = std::move(handler);
}

std::optional<std::string> run_action(const std::string& name, const Json& body) {
  Action handler;
  {
    std::lock_guard<std::mutex> g(registry().mu);
    auto it = registry().actions.find(name);
    if (it == registry().actions.end()) return "unknown action";
    // Copied so the handler runs unlocked, and a concurrent add_action replacing this name does
    // not touch the call under way.
    handler = it->second;
  }
  return handler(body);
}

void add_section(const std::string& name, std::function<Json()> read) {
  std::lock_guard<std::mutex> g(registry().mu);
  registry().sections[name] = std::move(read);
}

Json sections() {
  std::map<std::string, std::function<Json()>> copy;
  {
    std::lock_guard<std::mutex> g(registry().mu);
    copy = registry().sections;
  }
  // Read outside the lock: a section takes its own stand-in's lock.
  Json out = Json::object();
  for (auto& [name, read] : copy) out[name] = read();
  return out;
}

void add_listener(std::function<bool()> listener) {
  std::lock_guard<std::mutex> g(registry().mu);
  registry().listeners.push_back(std::move(listener));
}

void changed() {
  std::vector<std::function<bool()>> copy;
  {
    std::lock_guard<std::mutex> g(registry().mu);
    copy = registry().listeners;
  }
  // Holds ascending indices into the copy; erasing from the largest keeps the smaller ones
  // pointing at the same listeners, e.g. {1,3}: erase 3, then 1.
  std::vector<size_t> gone;
  for (size_t i = 0; i < copy.size(); ++i)
    if (!copy[i]()) gone.push_back(i);
  if (gone.empty()) return;
  std::lock_guard<std::mutex> g(registry().mu);
  // Listeners added meanwhile sit after the copied ones; drop from the back.
  for (auto it = gone.rbegin(); it != gone.rend(); ++it) registry().listeners.erase(registry().listeners.begin() + *it);
}

}  // namespace platform::screen
