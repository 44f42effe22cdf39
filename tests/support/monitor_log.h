// What happened on the default machine's monitors, in time order: mode
// switches from the display server's log and DDC requests from the bus log,
// as "mode 2 6", "2 get 14", "2 set 14 3" (a write of n datagrams shows n
// times; "2" is the 4K monitor, "3" the 1080p one).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/clock.h"
#include "platform/mac/iokit_av.h"
#include "platform/mac/iokit_av_testing.h"
#include "platform/sim/display_server.h"

namespace testing_support {

// Which log's entry goes first when two share a time: the code under test
// knows, the logs do not.
enum class Tie { ModeFirst, DdcFirst };

// With `origin`, each entry starts with its whole seconds since then
// ("11 mode 2 7").
inline std::vector<std::string> monitor_timeline(Tie tie = Tie::ModeFirst,
                                                 std::optional<platform::clock::Instant> origin = std::nullopt) {
  namespace ds = platform::display_server;
  namespace io = platform::iokit_av;
  std::vector<std::pair<platform::clock::Instant, std::string>> modes, ddc;
  for (const auto& c : ds::calls()) {
    if (c.text.rfind("CGSConfigureDisplayMode(", 0) != 0) continue;
    // "CGSConfigureDisplayMode(c1, 2, 6)" -> "mode 2 6"
    std::string args = c.text.substr(c.text.find(", ") + 2);
    args.pop_back();
    args.replace(args.find(", "), 2, " ");
    modes.emplace_back(c.at, "mode " + args);
  }
  for (const auto& t : io::transfers()) {
    if (!t.write || t.bytes.size() < 3) continue;
    const char* who = t.location == "IOService:/sim/dcpext@1/dp0/display0"     ? "2"
                      : t.location == "IOService:/sim/dcpext@2/hdmi0/display0" ? "3"
                                                                                 : "?";
    char text[40];
    if (t.bytes[0] == 0x82) {
      std::snprintf(text, sizeof text, "%s get %02X", who, t.bytes[2]);
    } else {
      std::snprintf(text, sizeof text, "%s set %02X %u", who, t.bytes[2], (t.bytes[3] << 8) | t.bytes[4]);
    }
    ddc.emplace_back(t.at, text);
  }
  auto& events = tie == Tie::ModeFirst ? modes : ddc;
  const auto& later = tie == Tie::ModeFirst ? ddc : modes;
  events.insert(events.end(), later.begin(), later.end());
  std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& [at, text] : events) {
    out.push_back(origin ? std::to_string((at - *origin) / std::chrono::seconds(1)) + " " + text : std::move(text));
  }
  return out;
}

}  // namespace testing_support
