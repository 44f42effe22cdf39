// Automatic brightness for external displays, and the data folder.
//
// `auto` is a keyword, so the module's namespace is `auto_`.
//
// A background thread (start()) computes a target percent, 2 s after start
// and then every 2 s (source sync) or 20 s (source schedule):
//   sync      the system brightness of the first online display that
//             reports one (normally the built-in panel), times 100
//   schedule  level_at() of the points at the local time: a straight line
//             between the points around now, wrapping round midnight
// Whenever the target differs from the last one it sent, and on the first
// pass after one that found the feature switched off, it queues the target
// to the brightness worker (keys::send_action) for every online display that
// is neither built-in nor one of the program's virtual displays. A new
// configuration empties the reported target but by itself sends nothing.
//
// auto.json (store::AUTO), all keys required, other keys ignored:
//   {"enabled": true, "source": "schedule",
//    "points": [{"minute": 420, "percent": 60}, ...]}
// A missing, unreadable or invalid file means the defaults; it is read at
// most once per run.
//
// data_file(name) is where every settings file of the program lives:
//   $HOME/Library/Application Support/Quillhaven/<name>
// HOME is used exactly as set (an empty or missing folder included); when
// HOME is not set there is no data folder and the result is none. How each
// file is read and written is in store.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "error.h"
#include "json.h"
#include "keys.h"
#include "keys_worker.h"

namespace auto_ {

// The data folder under the home folder.
inline constexpr std::string_view DATA_FOLDER = "Library/Application Support/Quillhaven";

// The path of settings file `name`; none without HOME.
std::optional<std::filesystem::path> data_file(std::string_view name);

// One schedule point: minute of the day 0..1439, percent 0..100.
struct Point {
  uint16_t minute = 0;
  uint8_t percent = 0;
  bool operator==(const Point&) const = default;
};

enum class Source { Schedule, Sync };

struct Config {
  bool enabled = false;
  Source source = Source::Schedule;
  std::vector<Point> points{{420, 60}, {600, 100}, {1080, 80}, {1260, 45}, {1410, 25}};
  bool operator==(const Config&) const = default;
};

// The configuration with the last computed target (none before the first
// pass and after a new configuration) and whether the sync source works.
struct Status {
  Config config;
  std::optional<uint8_t> target;
  bool sync_available = false;
};

// The record from its JSON form; the reason it is refused otherwise.
Result<Config> read_config(const json::Json& v);
json::Json to_json(const Config& c);
json::Json to_json(const Status& s);

// The cached configuration (auto.json on first use).
Config config();
// Refuses 0 or more than 24 points ("schedule needs 1..24 points") and a
// point past 1439 or above 100 % ("bad schedule point"); then writes
// auto.json, replaces the cache and empties the target. On failure nothing
// changes.
Result<void> set_config(const Config& c);
Status status();

// The level the schedule gives at `minute` of the day (points in any order,
// at least one).
float level_at(const std::vector<Point>& points, uint16_t minute);
// A level as a target percent: rounded, halves away from zero, within
// 0..100; not a number gives 0.
uint8_t target_of(float level);
// The system brightness 0..1 of the first online display that reports one.
std::optional<float> sync_level();

// One pass of the thread, with its memory of what it sent last. `send`
// takes each queued action (keys::send_action in the thread).
class Sampler {
 public:
  // How long to wait before the next pass.
  int64_t next_wait_ms();
  void pass(const std::function<void(const keys::Action&)>& send);

 private:
  bool first_ = true;
  bool applied_ = false;
  uint8_t last_ = 0;
};

// Starts the thread; called once, first thing at start-up.
void start();

}  // namespace auto_
