// The stand-in's side of event_tap.h: what tests and the simulation use to seed
// it, switch its failures on and read what the program asked of it. The
// program itself never includes this header.
#pragma once

#include "platform/mac/event_tap.h"

namespace platform::event_tap {

// The name the screen uses for a key ("brightness_up", ...); none for another name.
std::optional<uint16_t> key_code(const std::string& name);

// What became of one posted event.
struct Delivery {
  uint16_t key = 0;
  bool down = false;
  CGEventFlags flags = 0;
  CGPoint at;
  bool removed = false;  // a tap took it; otherwise the system got it
};

// Posts a media-key event (subtype 8, data1 = key << 16 | state << 8 with
// state 0x0A down, 0x0B up). Returns at once; the taps see it on their
// threads.
void press(uint16_t key, bool down, CGEventFlags flags, CGPoint at);
// Posts any data1 (for keys the program must leave alone).
void post_raw(int16_t subtype, int64_t data1, CGEventFlags flags, CGPoint at);
// The latest 1000, oldest first.
std::vector<Delivery> deliveries();

// The system disables every enabled tap (by timeout, or by user input).
void disable_all(bool by_timeout);
// The system takes every tap away (the permission was revoked).
void invalidate_all();

// Taps alive (not yet released) and enabled ones.
int live_taps();
int enabled_taps();
// Makes the next `times` calls of "CGEventTapCreate" or
// "CFMachPortCreateRunLoopSource" return null.
void fail(const std::string& call, int times = 1);
std::vector<std::string> calls();

// Lets the person at the simulated screen press media keys: action
// "media_key" (platform/mac/on_screen.h calls it).
void plug_into_screen();

}  // namespace platform::event_tap
