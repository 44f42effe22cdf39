/*
 * Runs the automatic brightness loop for external displays and keeps its configuration. The
 * configuration is loaded from the store once and cached in a process-wide State under its own
 * mutex. Only set_config replaces it: it checks, saves and caches the new record, then clears the
 * last target. The thread started by start() loops a Sampler. next_wait_ms picks each pause, and
 * pass reads the cached configuration and turns the system brightness or the schedule into a
 * target through level_at and target_of. It records that target for status() and sends one
 * brightness action per eligible display when the target changed.
 */
#include "auto.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "platform/base/clock.h"
#include "platform/base/thread_name.h"
#include "platform/mac/core_graphics.h"
#include "keys_worker.h"
#include "store.h"
#include "sys.h"
#include "vdisplay.h"

namespace auto_ {

// The path is only built, never created or checked; callers learn nothing here beyond whether HOME
// is set.
std::optional<std::filesystem::path> data_file(std::string_view name) {
  const char* home = std::getenv("HOME");
  if (!home) return std::nullopt;
  return std::filesystem::path(home) / DATA_FOLDER / name;
}

namespace {

namespace clk = platform::clock;

// Serves as the exclusive upper bound of a point's minute in check() and as the modulus that wraps
// times round midnight in level_at().
constexpr uint16_t kMinutesPerDay = 1440;

// The position of each name is the matching Source value (Schedule 0, Sync 1). read_config casts
// the variant index to Source and to_json indexes back, so this order must follow the enum.
const std::vector<std::string>& source_names() {
  static const std::vector<std::string> names = {"schedule", "sync"};
  return names;
}

// Only the JSON types are read here; the schedule ranges are left to check(), so a minute of 1500
// gets through this step.
Result<Point> read_point(const json::Json& v) {
  if (!v.is_object()) return Err(json::invalid_type(v, "struct Point"));
  Point p;
  p.minute = TRY(json::field<uint16_t>(v, "minute"));
  p.percent = TRY(json::field<uint8_t>(v, "percent"));
  return p;
}

// The cached configuration and the last target; never locked together.
struct State {
  std::mutex config_mu;
  // Empty until config() first loads; it holds a value from then on.
  std::optional<Config> config;
  std::mutex target_mu;
  // Reset by set_config, so status() reports none until the sampler's next pass computes a new
  // target.
  std::optional<uint8_t> target;
};

// Allocated and never freed, so it is never destroyed while the sampler thread may still use it
// during exit.
State& state() {
  static auto* s = new State;
  return *s;
}

// Minute of the day of the local time; 0 when it cannot be had.
uint16_t local_minute() {
  // The clamps keep the result within 0..1439; for example, 13:45 gives 13 * 60 + 45 = 825.
  const std::time_t t = std::chrono::system_clock::to_time_t(clk::wall_now());
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return 0;
  return static_cast<uint16_t>(std::clamp(tm.tm_hour, 0, 23) * 60 + std::clamp(tm.tm_min, 0, 59));
}

// Used both by set_config and by the loader in config(), so a stored file is held to the same
// rules as a new setting. Duplicate minutes are accepted.
Result<void> check(const Config& c) {
  if (c.points.empty() || c.points.size() > 24) return Err("schedule needs 1..24 points");
  for (const Point& p : c.points) {
    if (p.minute >= kMinutesPerDay || p.percent > 100) return Err("bad schedule point");
  }
  return {};
}

}  // namespace

Result<Config> read_config(const json::Json& v) {
  if (!v.is_object()) return Err(json::invalid_type(v, "struct Config"));
  Config c;
  c.enabled = TRY(json::field<bool>(v, "enabled"));
  auto source = v.find("source");
  if (source == v.end()) return Err("missing field `source`");
  c.source = static_cast<Source>(TRY(json::read_variant(*source, source_names())));
  auto points = v.find("points");
  if (points == v.end()) return Err("missing field `points`");
  if (!points->is_array()) return Err(json::invalid_type(*points, "a sequence"));
  // Config{} starts with the default schedule, which must be dropped before the file's points are
  // appended.
  c.points.clear();
  for (const auto& p : *points) c.points.push_back(TRY(read_point(p)));
  return c;
}

// Writes the same three keys read_config requires, so what set_config saves can be read back by
// config().
json::Json to_json(const Config& c) {
  json::Json points = json::Json::array();
  for (const Point& p : c.points) points.push_back(json::Json{{"minute", p.minute}, {"percent", p.percent}});
  json::Json out = json::Json::object();
  out["enabled"] = c.enabled;
  out["source"] = source_names()[static_cast<size_t>(c.source)];
  out["points"] = std::move(points);
  return out;
}

// The target is written as null when no pass has computed one since start or since the last
// set_config.
json::Json to_json(const Status& s) {
  json::Json out = json::Json::object();
  out["config"] = to_json(s.config);
  out["target"] = s.target ? json::Json(*s.target) : json::Json(nullptr);
  out["sync_available"] = s.sync_available;
  return out;
}

Config config() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.config_mu);
  // config_mu is held across the load, so concurrent first callers read the file only once. A
  // failed load caches the defaults too, so the store is not consulted again.
  if (!s.config) {
    // A file that fails the checks of set_config is no better than a broken one.
    s.config = store::load<Config>(
        store::AUTO,
        [](const json::Json& v) -> Result<Config> {
          Config c = TRY(read_config(v));
          TRY(check(c));
          return c;
        },
        Config{});
  }
  return *s.config;
}

// The checks run before anything changes. The store lock spans both the save and the cache update,
// and the cache changes only after the save succeeds, so a failed save leaves the old
// configuration in force.
Result<void> set_config(const Config& c) {
  TRY(check(c));
  State& s = state();
  {
    auto guard = store::lock(store::AUTO);
    TRY(store::save(store::AUTO, to_json(c)));
    std::lock_guard<std::mutex> lock(s.config_mu);
    s.config = c;
  }
  // Taken after config_mu is released, keeping the two locks from ever being held together.
  std::lock_guard<std::mutex> lock(s.target_mu);
  s.target.reset();
  return {};
}

// Takes the first online display whose call returns 0 with a value within 0..1. Seeding v with -1
// rejects a call that returns 0 without writing a value.
std::optional<float> sync_level() {
  const auto& api = sys::PRIVATE_API.get();
  if (!api.get_brightness) return std::nullopt;
  for (uint32_t display : sys::online_displays()) {
    float v = -1.0f;
    if (api.get_brightness(display, &v) == 0 && v >= 0.0f && v <= 1.0f) return v;
  }
  return std::nullopt;
}

Status status() {
  Status out;
  out.config = config();
  State& s = state();
  // config() has already released config_mu, so the two locks are not nested; sync_level() runs
  // while target_mu is held.
  std::lock_guard<std::mutex> lock(s.target_mu);
  out.target = s.target;
  out.sync_available = sync_level().has_value();
  return out;
}

float level_at(const std::vector<Point>& points, uint16_t minute) {
  // A single point gives a flat level all day.
  if (points.size() == 1) return points[0].percent;
  std::vector<Point> sorted = points;
  // A stable sort keeps points that share a minute in their given order.
  std::stable_sort(sorted.begin(), sorted.end(), [](const Point& a, const Point& b) { return a.minute < b.minute; });
  Point prev = sorted.back();
  Point next = sorted.front();
  // The first point strictly later than now. When there is none, or it is the first point, now
  // lies in the overnight gap and the pair stays (last, first).
  auto later = std::find_if(sorted.begin(), sorted.end(), [&](const Point& p) { return p.minute > minute; });
  if (later != sorted.end() && later != sorted.begin()) {
    prev = *std::prev(later);
    next = *later;
  }
  const int day = kMinutesPerDay;
  // For example, with the default points at minute 30, prev is (1410, 25) and next is (420, 60):
  // span 450, pos 60, giving 25 + 35 * 60/450 ≈ 29.7. At minute 500 the pair is (420, 60) and
  // (600, 100): 60 + 40 * 80/180 ≈ 77.8.
  int span = ((next.minute - prev.minute) % day + day) % day;
  // A span of 0 happens only when all the points share one minute; the gap is then a whole day.
  if (span == 0) span = day;
  const int pos = ((minute - prev.minute) % day + day) % day;
  const float frac = static_cast<float>(pos) / static_cast<float>(span);
  const float delta = static_cast<float>(next.percent) - static_cast<float>(prev.percent);
  return static_cast<float>(prev.percent) + delta * frac;
}

uint8_t target_of(float level) {
  // NaN is caught first because std::clamp would return it unchanged into the narrowing cast.
  // std::round takes 77.5 to 78, and the clamp takes 140 to 100.
  if (std::isnan(level)) return 0;
  return static_cast<uint8_t>(std::clamp(std::round(level), 0.0f, 100.0f));
}

int64_t Sampler::next_wait_ms() {
  if (first_) {
    first_ = false;
    return 2000;
  }
  // The source is reread at each call, so a change of source takes effect after the pending sleep.
  return config().source == Source::Sync ? 2000 : 20000;
}

void Sampler::pass(const std::function<void(const keys::Action&)>& send) {
  const Config c = config();
  if (!c.enabled) {
    // Switching back on sends the next target even when it is unchanged.
    applied_ = false;
    return;
  }
  float level = 0.0f;
  if (c.source == Source::Sync) {
    auto v = sync_level();
    // With no reading, this pass sends nothing and leaves the target and the sampler's memory as
    // they were.
    if (!v) return;
    // For example, a system brightness of 0.735 gives a level of 73.5, which target_of rounds to
    // 74.
    level = *v * 100.0f;
  } else {
    if (c.points.empty()) return;
    level = level_at(c.points, local_minute());
  }
  const uint8_t target = target_of(level);
  {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.target_mu);
    // Recorded for status() even when nothing is sent below.
    s.target = target;
  }
  // applied_ is false on the first pass and after a pass that found the feature off, which forces
  // a send even when the target equals last_.
  if (applied_ && target == last_) return;
  // When no eligible display is online, the target is still marked as applied. A monitor that
  // appears later then gets a target only once the target changes.
  for (uint32_t display : sys::online_displays()) {
    if (CGDisplayIsBuiltin(display) || vdisplay::is_ours(display)) continue;
    send({.kind = static_cast<uint8_t>(keys::ActionKind::BrightnessSet), .arg = std::min<uint8_t>(target, 100),
          .display = display});
  }
  applied_ = true;
  last_ = target;
}

void start() {
  auto body = [] {
    platform::name_this_thread("auto-bright");
    Sampler sampler;
    // The loop never ends, so the sampler, and with it the memory of what was sent, lives until
    // the process exits.
    for (;;) {
      clk::sleep_ms(sampler.next_wait_ms());
      sampler.pass(keys::send_action);
    }
  };
  // Without the thread the program still runs; only the automatic level is
  // missing, and there is no one to tell.
  (void)clk::spawn(body);
}

}  // namespace auto_
