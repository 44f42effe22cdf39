/*
 * Keeps each monitor's warmth in the store's WARM file and applies it through sys::set_warm. Every
 * call rereads the whole file. set() applies the value first, then under the store lock rereads
 * the file, changes one key and writes the whole map back. Entries match displays through the key
 * that displays::display_key makes from the display's identity.
 */
#include "warm.h"

#include <algorithm>
#include <cmath>

#include "displays.h"
#include "json.h"
#include "store.h"
#include "sys.h"

namespace warm {
namespace {

// Below this the tint cannot be seen; such a warmth is not kept.
constexpr float kSmallest = 0.005f;

Result<Warmth> read_warmth(const json::Json& v) {
  if (!v.is_object()) return Err("warm.json is not an object");
  Warmth out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    out[it.key()] = TRY(json::read<float>(it.value()));
  }
  return out;
}

// Two-space indented, one entry a line, no line break after the brace.
std::string to_text(const Warmth& w) {
  if (w.empty()) return "{}";
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : w) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    out += json::dump(json::Json(key)) + ": " + json::dump(json::f32(value));
  }
  return out + "\n}";
}

std::string key_of(uint32_t display) { return displays::display_key(sys::ident(display)); }

}  // namespace

Warmth load_warmth() { return store::load<Warmth>(store::WARM, read_warmth, Warmth{}); }

float get(uint32_t display) {
  const Warmth w = load_warmth();
  auto it = w.find(key_of(display));
  return it == w.end() ? 0.0f : it->second;
}

Result<void> set(uint32_t display, float warmth) {
  if (!std::isfinite(warmth)) return Err("warmth must be a number");
  // Clamping runs before the small-value test, so -0.3 becomes 0 and deletes the entry, while 1.7
  // is applied and stored as 1.
  const float w = std::clamp(warmth, 0.0f, 1.0f);
  TRY(sys::set_warm(display, w));

  // Rereading under the lock keeps another set() call's entry from being overwritten by a stale
  // copy.
  auto guard = store::lock(store::WARM);
  Warmth saved = load_warmth();
  const std::string key = key_of(display);
  if (w < kSmallest) {
    saved.erase(key);
  } else {
    saved[key] = w;
  }
  return store::save_text(store::WARM, to_text(saved));
}

void restore_all() {
  const Warmth saved = load_warmth();
  if (saved.empty()) return;
  for (uint32_t display : sys::online_displays()) {
    auto it = saved.find(key_of(display));
    if (it != saved.end()) (void)sys::set_warm(display, it->second);
  }
}

}  // namespace warm
