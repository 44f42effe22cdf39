/*
 * Simulates the dynamic loader over one export table gathered from the simulated frameworks. open
 * logs the path and, when the image exists and is not hidden, adds it to the loaded set. sym then
 * scans the table for the name among loaded, unhidden images, limited to one image unless DEFAULT
 * is given. Both share one mutex-guarded State that also logs opens and lookups for tests, and
 * objc::get_class is sym with the class prefix.
 */
#include "platform/mac/dlfcn.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <string_view>

#include "platform/mac/appkit.h"
#include "platform/mac/appkit_testing.h"
#include "platform/mac/core_brightness.h"
#include "platform/mac/core_brightness_testing.h"
#include "platform/mac/core_display.h"
#include "platform/mac/core_display_testing.h"
#include "platform/mac/display_enable.h"
#include "platform/mac/display_enable_testing.h"
#include "platform/mac/display_services.h"
#include "platform/mac/display_services_testing.h"
#include "platform/mac/dlfcn_testing.h"
#include "platform/mac/iokit_av.h"
#include "platform/mac/iokit_av_testing.h"
#include "platform/mac/objc.h"
#include "platform/mac/osd.h"
#include "platform/mac/osd_testing.h"
#include "platform/mac/skylight.h"
#include "platform/mac/skylight_testing.h"
#include "platform/mac/virtual_display.h"
#include "platform/mac/virtual_display_testing.h"
#include "platform/sim/call_log.h"

namespace platform::dl {
namespace {

// Frameworks every process links, loaded from the start.
constexpr std::string_view kLinked[] = {
    "/System/Library/Frameworks/CoreFoundation.framework/CoreFoundation",
    "/System/Library/Frameworks/CoreGraphics.framework/CoreGraphics",
    "/System/Library/PrivateFrameworks/SkyLight.framework/SkyLight",
    "/System/Library/Frameworks/IOKit.framework/IOKit",
    "/System/Library/Frameworks/AppKit.framework/AppKit",
    "/System/Library/Frameworks/QuartzCore.framework/QuartzCore",
};

// Every export of the simulated system. A stand-in that offers functions or
// classes for lookup by name adds its list here.
const std::vector<Export>& all_exports() {
  // Built once on first use and never deleted, so the returned reference stays usable for the rest
  // of the process.
  static const auto* all = [] {
    auto* v = new std::vector<Export>;
    for (const auto& list : {skylight::exports(), core_display::exports(), osd::exports(), iokit_av::exports(),
                              display_enable::exports(), display_services::exports(),
                              core_brightness::exports(), virtual_display::exports(), appkit::exports()}) {
      v->insert(v->end(), list.begin(), list.end());
    }
    return v;
  }();
  return *all;
}

struct State {
  std::mutex mu;
  // Starts with the linked frameworks, so their exports resolve through DEFAULT without an open
  // call; std::less<> lets string_view keys be searched without building a string.
  std::set<std::string, std::less<>> loaded{std::begin(kLinked), std::end(kLinked)};
  std::set<std::string, std::less<>> hidden;
  CallLog opened;
  CappedLog<Lookup> lookups;
};

State& state() {
  static State* s = new State;
  return *s;
}

bool image_exists(std::string_view path) {
  // An image exists when it is linked or when at least one export names it; any other path cannot
  // be opened.
  if (std::find(std::begin(kLinked), std::end(kLinked), path) != std::end(kLinked)) return true;
  const auto& all = all_exports();
  return std::any_of(all.begin(), all.end(), [&](const Export& e) { return path == e.image; });
}

// The handle of an image is the address of its name in the loaded set.
Handle handle_of(const std::string& loaded_path) { return const_cast<std::string*>(&loaded_path); }

}  // namespace

Handle open(const char* path, int) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  s.opened.add(path ? path : "");
  // The path is logged before these checks, so refused opens appear in opened() too, and a null
  // path appears as an empty entry.
  if (!path || s.hidden.count(std::string_view(path)) || !image_exists(path)) return nullptr;
  // Reopening a loaded path returns the existing element, so it gets the same handle; set nodes
  // never move, so that address stays stable.
  auto it = s.loaded.emplace(path).first;
  return handle_of(*it);
}

void* sym(Handle handle, const char* name) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  std::string_view wanted(name ? name : "");
  void* found = nullptr;
  // A hidden symbol name fails every lookup, whatever the handle.
  if (!s.hidden.count(wanted)) {
    for (const Export& e : all_exports()) {
      if (wanted != e.name) continue;
      auto image = s.loaded.find(std::string_view(e.image));
      // An export is skipped while its image is unopened or its path is hidden, so hiding an image
      // hides every symbol in it.
      if (image == s.loaded.end() || s.hidden.count(std::string_view(e.image))) continue;
      // With a specific handle only that image's exports match; the first match in table order
      // wins.
      if (handle != DEFAULT && handle != handle_of(*image)) continue;
      found = e.address;
      break;
    }
  }
  // Every lookup is logged with its outcome, a null name as an empty one.
  s.lookups.add({std::string(wanted), found != nullptr});
  return found;
}

void hide(const std::string& name) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  s.hidden.insert(name);
}

void unhide_all() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  s.hidden.clear();
}

std::vector<std::string> opened() { return state().opened.entries(); }

std::vector<Lookup> lookups() { return state().lookups.entries(); }

}  // namespace platform::dl

namespace platform::objc {

const void* get_class(const char* name) {
  // Asking for class "Name" looks up "OBJC_CLASS_$_Name" in every loaded image; a null name looks
  // up the bare prefix.
  return dl::sym(dl::DEFAULT, (std::string("OBJC_CLASS_$_") + (name ? name : "")).c_str());
}

}  // namespace platform::objc
