// The brightness and volume worker.
#include "keys_worker.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "audio.h"
#include "bright.h"
#include "keys.h"
#include "platform/base/clock.h"
#include "platform/base/thread_name.h"
#include "tray.h"
#include "tray_hud.h"

namespace keys {

namespace clk = platform::clock;
using namespace std::chrono_literals;

// An unbounded first-in-first-out queue with one receiver.
struct Sender::Channel {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Action> queue;
  // Set by the worker when it ends and by spawn_worker when its thread fails to start; send then
  // returns false.
  bool receiver_gone = false;
  bool sender_gone = false;
};

Sender::Sender(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}

// Marks the sender gone and wakes a waiting worker, which ends once the queue is empty and no
// target is pending.
Sender::~Sender() {
  {
    std::lock_guard<std::mutex> lock(channel_->mu);
    channel_->sender_gone = true;
  }
  clk::notify_all(channel_->cv);
}

bool Sender::send(const Action& a) {
  {
    std::lock_guard<std::mutex> lock(channel_->mu);
    if (channel_->receiver_gone) return false;
    channel_->queue.push_back(a);
  }
  clk::notify_all(channel_->cv);
  return true;
}

namespace {

constexpr auto kPass = 16ms;
constexpr auto kFresh = 5s;
constexpr int32_t kMax = 100;
constexpr int32_t kSoftwareFloor = 20;

// Rounds to the nearest integer, halves away from zero.
int64_t round_half_away(double x) { return static_cast<int64_t>(std::round(x)); }

// With kMax 100 a step is 6.25, or 1.5625 when fine.
double step_size(bool fine) { return std::max(kMax, 1) / (fine ? 64.0 : 16.0); }

// What the worker believes about one display.
struct Level {
  // Time of the last read or easing step; level_of trusts the level for kFresh after it.
  clk::Instant at{};
  uint16_t level = 0;
  uint16_t max = kMax;
  bool software = false;
};

void show_indicator(uint32_t display, std::optional<bool> muted, uint8_t percent) { tray::hud(display, muted, percent); }

struct VolumeResult {
  uint32_t display = 0;
  uint8_t percent = 0;
  bool muted = false;
};

// A volume step or the mute key, straight on the default output device.
std::optional<VolumeResult> run_volume(const Action& a) {
  auto device = audio::default_device();
  if (!device) return std::nullopt;
  auto volume = audio::read_volume(*device);
  if (!volume) return std::nullopt;
  const bool muted = audio::read_muted(*device);
  const uint8_t current = audio::volume_pct(*volume);

  if (a.arg != 0) {
    // The default device is looked up again before each write, so the write goes to whichever
    // device is the default at that moment.
    auto again = audio::default_device();
    // The mute key toggles mute and reports the volume unchanged.
    if (!again || !audio::write_mute(*again, !muted)) return std::nullopt;
    return VolumeResult{a.display, current, !muted};
  }
  const VolumeStep next = volume_step(current, a.fine != 0, a.delta);
  // A step to 0 percent mutes, and any step landing above 0 unmutes a muted device; a failed mute
  // write is ignored.
  if (next.muted != muted) {
    // A device without a mute control still takes the volume.
    if (auto again = audio::default_device()) (void)audio::write_mute(*again, next.muted);
  }
  auto again = audio::default_device();
  if (!again || !audio::write_volume(*again, static_cast<float>(next.percent) / 100.0f)) return std::nullopt;
  return VolumeResult{a.display, next.percent, next.muted};
}

class Worker {
 public:
  explicit Worker(std::shared_ptr<Sender::Channel> channel) : ch_(std::move(channel)) {}

  // While no target is pending, receive blocks for work; otherwise it only drains what is queued,
  // and each pass is padded to at least kPass, so easing advances about every 16 ms.
  void run() {
    for (;;) {
      std::vector<Action> batch;
      if (!receive(batch)) return;
      process(batch);
      const clk::Instant t = clk::now();
      ease_pass();
      if (targets_.empty()) continue;
      const auto spent = clk::now() - t;
      if (spent < kPass) clk::sleep_for(kPass - spent);
    }
  }

 private:
  // Takes the next batch; false when the queue has no sender left.
  bool receive(std::vector<Action>& batch) {
    std::unique_lock<std::mutex> lock(ch_->mu);
    if (targets_.empty()) {
      // The worker ends only when idle: with targets pending, a dropped sender still lets the
      // easing finish before receive returns false.
      clk::wait(lock, ch_->cv, [&] { return !ch_->queue.empty() || ch_->sender_gone; });
      if (ch_->queue.empty()) return false;
    }
    batch.assign(ch_->queue.begin(), ch_->queue.end());
    ch_->queue.clear();
    return true;
  }

  // Reuses the believed level within kFresh of its last update, else reads the hardware; max is
  // always kMax, and software means the level is not hardware-controlled.
  Level& level_of(uint32_t display) {
    auto it = levels_.find(display);
    if (it != levels_.end() && clk::now() - it->second.at <= kFresh) return it->second;
    const bright::Level got = bright::get(display);
    Level fresh{clk::now(), got.percent, kMax, !got.hardware};
    return levels_.insert_or_assign(display, fresh).first->second;
  }

  void process(const std::vector<Action>& batch) {
    std::vector<std::pair<uint32_t, uint8_t>> shown;  // indicator, one per display
    std::optional<VolumeResult> volume;
    for (const Action& a : batch) {
      switch (static_cast<ActionKind>(a.kind)) {
        case ActionKind::BrightnessStep: {
          const Level& rec = level_of(a.display);
          auto pending = targets_.find(a.display);
          // A held key stacks on the pending target rather than on the eased level, so each press
          // counts a full step.
          const int32_t base = pending != targets_.end() ? pending->second : rec.level;
          const int32_t next = brightness_step(base, a.arg != 0, a.delta, rec.software);
          targets_[a.display] = next;
          const auto pct = static_cast<uint8_t>(next * 100 / std::max<int32_t>(rec.max, 1));
          auto listed = std::find_if(shown.begin(), shown.end(), [&](const auto& e) { return e.first == a.display; });
          // One indicator per display per batch, showing its last target.
          if (listed != shown.end()) {
            listed->second = pct;
          } else {
            shown.emplace_back(a.display, pct);
          }
          break;
        }
        case ActionKind::BrightnessSet:
          // Creates the level record, since ease_pass drops any target whose display has none.
          level_of(a.display);
          targets_[a.display] = a.arg;
          break;
        case ActionKind::Volume:
          if (auto r = run_volume(a)) volume = r;
          break;
      }
    }
    for (const auto& [display, pct] : shown) show_indicator(display, std::nullopt, pct);
    if (volume) {
      show_indicator(volume->display, volume->muted, volume->percent);
      tray::volume_changed(volume->percent, volume->muted);
    }
  }

  void ease_pass() {
    for (auto it = targets_.begin(); it != targets_.end();) {
      auto rec = levels_.find(it->first);
      if (rec == levels_.end()) {
        it = targets_.erase(it);
        continue;
      }
      const int32_t target = it->second;
      const int32_t level = ease(rec->second.level, target);
      rec->second.level = static_cast<uint16_t>(std::clamp(level, 0, 0xFFFF));
      rec->second.at = clk::now();
      const bool last = level == target;
      // A failed write still moves the level; the next read corrects it.
      (void)bright::apply(it->first, static_cast<uint8_t>(std::clamp(level, 0, 255)), last ? 2 : 1);
      it = last ? targets_.erase(it) : std::next(it);
    }
  }

  std::shared_ptr<Sender::Channel> ch_;
  std::map<uint32_t, Level> levels_;
  std::map<uint32_t, int32_t> targets_;
};

void worker_loop(std::shared_ptr<Sender::Channel> channel) {
  platform::name_this_thread("keys-worker");
  try {
    Worker(channel).run();
  } catch (...) {
    // Falls through: the next send sees the worker gone and starts another.
  }
  std::lock_guard<std::mutex> lock(channel->mu);
  channel->receiver_gone = true;
}

struct WorkerCell {
  std::mutex mu;
  std::unique_ptr<Sender> sender;
};

WorkerCell& worker_cell() {
  static auto* cell = new WorkerCell;
  return *cell;
}

}  // namespace

std::unique_ptr<Sender> spawn_worker() {
  auto channel = std::make_shared<Sender::Channel>();
  // On a failed spawn the first send fails, and send_action then starts another worker.
  if (!clk::spawn([channel] { worker_loop(channel); })) {
    std::lock_guard<std::mutex> lock(channel->mu);
    channel->receiver_gone = true;
  }
  return std::make_unique<Sender>(channel);
}

void send_action(const Action& a) {
  WorkerCell& cell = worker_cell();
  // The lock serialises producers; replacing the sender destroys the old one, whose destructor
  // marks that channel's sender gone.
  std::lock_guard<std::mutex> lock(cell.mu);
  if (!cell.sender) cell.sender = spawn_worker();
  if (cell.sender->send(a)) return;
  std::fputs("keys: worker gone, restarting\n", stderr);
  cell.sender = spawn_worker();
  (void)cell.sender->send(a);
}

// Example with step 6.25: base 50 is on the grid at index 8, so delta +1 gives 9; base 52 is off
// it, so +1 gives ceil(8.32) = 9 and -1 gives floor, 8.
int64_t grid_index(double base, double step, int32_t delta) {
  const double q = base / step;
  const int64_t nearest = round_half_away(q);
  if (static_cast<double>(round_half_away(step * static_cast<double>(nearest))) == base) return nearest + delta;
  return static_cast<int64_t>(delta > 0 ? std::ceil(q) : std::floor(q));
}

// Example: software base 20, delta -1: grid_index gives 3, 6.25 * 3 = 18.75 rounds to 19, and the
// floor raises it to 20.
int32_t brightness_step(int32_t base, bool fine, int32_t delta, bool software) {
  const double step = step_size(fine);
  const int64_t next = round_half_away(step * static_cast<double>(grid_index(base, step, delta)));
  const int32_t floor = software ? kSoftwareFloor : 0;
  if (next < 0) return floor;
  return std::max<int32_t>(static_cast<int32_t>(std::min<int64_t>(next, kMax)), floor);
}

VolumeStep volume_step(uint8_t current, bool fine, int32_t delta) {
  const double step = step_size(fine);
  // Example: 6 down gives index 0, so 0 percent and muted; 0 up gives index 1, 6.25 rounds to 6,
  // not muted.
  const int64_t next = round_half_away(step * static_cast<double>(grid_index(current, step, delta)));
  return VolumeStep{static_cast<uint8_t>(std::clamp<int64_t>(next, 0, 100)), next < 1};
}

// Moves an eighth of the gap rounded up, so it reaches the target and never overshoots: a gap of
// 50 moves 7, a gap of 3 moves 1.
int32_t ease(int32_t level, int32_t target) {
  const int32_t diff = target - level;
  const int32_t move = (std::abs(diff) + 7) / 8;
  return level + (diff > 0 ? move : diff < 0 ? -move : 0);
}

}  // namespace keys
