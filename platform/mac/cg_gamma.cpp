/*
 * Records, per display, the gamma formula last written, in a mutex-guarded map.
 * CGSetDisplayTransferByFormula logs the call, lets a scripted display-server answer return first,
 * refuses displays the server does not know, then stores the formula.
 * CGDisplayRestoreColorSyncSettings empties the map, and any display-server change erases that
 * display's entry. formula() reads the map back for tests.
 */
#include "platform/mac/cg_gamma.h"

#include <map>
#include <mutex>

#include "platform/mac/cg_gamma_testing.h"
#include "platform/sim/display_server.h"

namespace platform::cg_gamma {
namespace {

struct Formulas {
  std::mutex mu;
  std::map<CGDirectDisplayID, Formula> shown;
};

Formulas& formulas() {
  // Built once on first use, so the change hook is registered exactly once, here inside the
  // initializer.
  static Formulas* f = [] {
    auto* made = new Formulas;  // leaked: detached threads may use it at exit
    // A reconfigured display (new mode, switched on or off) shows the
    // system's own transfer again until a formula is written anew.
    display_server::on_change([made](CGDirectDisplayID display) {
      std::lock_guard<std::mutex> g(made->mu);
      made->shown.erase(display);
    });
    return made;
  }();
  return *f;
}

// %g keeps log values short: 2.2f prints as 2.2 and 1.0f as 1.
std::string value_text(float v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", static_cast<double>(v));
  return buf;
}

}  // namespace

std::optional<Formula> formula(CGDirectDisplayID display) {
  Formulas& f = formulas();
  std::lock_guard<std::mutex> g(f.mu);
  auto it = f.shown.find(display);
  if (it == f.shown.end()) return std::nullopt;
  return it->second;
}

}  // namespace platform::cg_gamma

namespace ds = platform::display_server;
namespace gamma_sim = platform::cg_gamma;

CGError CGSetDisplayTransferByFormula(CGDirectDisplayID display, CGGammaValue red_min, CGGammaValue red_max,
                                      CGGammaValue red_gamma, CGGammaValue green_min, CGGammaValue green_max,
                                      CGGammaValue green_gamma, CGGammaValue blue_min, CGGammaValue blue_max,
                                      CGGammaValue blue_gamma) {
  using gamma_sim::value_text;
  ds::log_call(ds::call_text("CGSetDisplayTransferByFormula", display, value_text(red_min), value_text(red_max),
                             value_text(red_gamma), value_text(green_min), value_text(green_max),
                             value_text(green_gamma), value_text(blue_min), value_text(blue_max),
                             value_text(blue_gamma)));
  // A scripted answer returns its code before the display is checked, and no formula is stored.
  if (auto scripted = ds::take_scripted("CGSetDisplayTransferByFormula")) return scripted->code;
  if (!ds::find(display)) return kCGErrorIllegalArgument;
  auto& f = gamma_sim::formulas();
  std::lock_guard<std::mutex> g(f.mu);
  // Overwrites any earlier formula for the display.
  f.shown[display] = {red_min, red_max, red_gamma, green_min, green_max, green_gamma, blue_min, blue_max, blue_gamma};
  return kCGErrorSuccess;
}

void CGDisplayRestoreColorSyncSettings() {
  ds::log_call(ds::call_text("CGDisplayRestoreColorSyncSettings"));
  auto& f = gamma_sim::formulas();
  std::lock_guard<std::mutex> g(f.mu);
  // Clears the formula of every display at once; this call cannot fail.
  f.shown.clear();
}
