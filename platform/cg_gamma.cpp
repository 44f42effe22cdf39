/*
 * Simulates CoreGraphics' gamma calls with one process-wide record kept behind a mutex: the
 * formula each display shows, a log of every call, and a failure code. A formula write logs its
 * result and stores the formula only when the failure code is zero. A restore clears every formula
 * and logs a call without a display, whatever the failure code is. The test-facing calls read or
 * reset that same record under the same lock.
 */
#include "cg_gamma.h"

#include <mutex>

namespace platform::cg_gamma {
namespace {

struct Sim {
  std::mutex mu;
  std::map<CGDirectDisplayID, Formula> formulas;
  std::vector<Call> log;
  CGError failing = 0;
};

Sim& sim() {
  static Sim* s = new Sim;  // leaked: detached threads may use it at exit
  return *s;
}

}  // namespace

CGError CGSetDisplayTransferByFormula(CGDirectDisplayID display, CGGammaValue red_min, CGGammaValue red_max,
                                      CGGammaValue red_gamma, CGGammaValue green_min, CGGammaValue green_max,
                                      CGGammaValue green_gamma, CGGammaValue blue_min, CGGammaValue blue_max,
                                      CGGammaValue blue_gamma) {
  Sim& s = sim();
  std::lock_guard<std::mutex> g(s.mu);
  Formula f{red_min, red_max, red_gamma, green_min, green_max, green_gamma, blue_min, blue_max, blue_gamma};
  CGError result = s.failing;
  // When the write fails, the display keeps its previous formula, and the attempt is still logged
  // with the error code.
  if (!result) s.formulas[display] = f;
  s.log.push_back(Call{clock::now(), display, f, result});
  return result;
}

void CGDisplayRestoreColorSyncSettings() {
  Sim& s = sim();
  std::lock_guard<std::mutex> g(s.mu);
  s.formulas.clear();
  s.log.push_back(Call{clock::now(), std::nullopt, {}, 0});
}

std::vector<Call> calls() {
  Sim& s = sim();
  std::lock_guard<std::mutex> g(s.mu);
  return s.log;
}

void clear_calls() {
  Sim& s = sim();
  std::lock_guard<std::mutex> g(s.mu);
  s.log.clear();
}

std::optional<Formula> formula(CGDirectDisplayID display) {
  Sim& s = sim();
  std::lock_guard<std::mutex> g(s.mu);
  auto it = s.formulas.find(display);
  if (it == s.formulas.end()) return std::nullopt;
  return it->second;
}

void set_failing(CGError code) {
  Sim& s = sim();
  std::lock_guard<std::mutex> g(s.mu);
  s.failing = code;
}

}  // namespace platform::cg_gamma
