// The brightness and volume worker of the keys module.
//
// One background thread does every gradual brightness change and every
// volume or mute key press. Producers (the "bright_set" command, automatic
// brightness, the key tap) queue an Action with send_action() and never
// wait for it.
//
// The worker keeps its own idea of each display's level (read with
// bright::get, trusted for 5 s after the last read or step) and a target per
// display. While any target is pending it runs one easing pass at most
// every 16 ms: each display moves an eighth of the remaining distance,
// rounded up, and each step is written with bright::apply, once for an
// intermediate value and twice for the final one (which also tells the
// pages). Requests queued during a pass are taken together before the next
// pass, so a fast slider or a held key collapses into one target.
//
// Key steps use a grid of 16 (fine: 64) steps over 0..100: a value on the
// grid moves one step, a value off it moves to the nearest grid point in the
// key's direction. A display dimmed in software never goes below 20 % by
// key.
#pragma once

#include <cstdint>
#include <memory>

namespace keys {

enum class ActionKind : uint8_t {
  BrightnessStep = 0,  // arg: fine flag; delta: +1 / -1
  BrightnessSet = 1,   // arg: target percent 0..100
  Volume = 2,          // arg: 1 for the mute key; fine: fine flag; delta: +1 / -1 (0 for mute)
};

// One request to the worker. `display` is the display whose brightness
// changes, or where the volume indicator shows. Fields a kind does not use
// may hold anything.
struct Action {
  uint8_t kind = 0;
  uint8_t arg = 0;
  uint8_t fine = 0;
  int32_t delta = 0;
  uint32_t display = 0;
};

// Queues `a` for the worker, starting it on first use. When the worker has
// gone, writes "keys: worker gone, restarting" to standard error, starts a
// new one and queues `a` once more.
void send_action(const Action& a);

// The sending end of one worker's queue; dropping it lets that worker end.
class Sender {
 public:
  struct Channel;
  explicit Sender(std::shared_ptr<Channel> channel);
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  // False when the worker is gone.
  bool send(const Action& a);

 private:
  std::shared_ptr<Channel> channel_;
};

// Starts a worker on a new thread and returns its queue's sending end.
std::unique_ptr<Sender> spawn_worker();

// The worker's arithmetic, exposed for tests.
//
// The grid index a key step from `base` lands on (see above).
int64_t grid_index(double base, double step, int32_t delta);
// The target of one brightness key step from `base`, floor 20 when the
// display is dimmed in software.
int32_t brightness_step(int32_t base, bool fine, int32_t delta, bool software);
// One volume key step from `current` percent: the new percent and mute.
struct VolumeStep {
  uint8_t percent = 0;
  bool muted = false;
  bool operator==(const VolumeStep&) const = default;
};
VolumeStep volume_step(uint8_t current, bool fine, int32_t delta);
// The next level of an easing from `level` toward `target`.
int32_t ease(int32_t level, int32_t target);

}  // namespace keys
