// Key and indicator settings: which media keys the program takes over, on
// which displays a brightness key acts, and how the on-screen indicator
// looks and where it goes.
//
// settings() hands out a copy of the cached record; the first call reads
// keys.json (a missing, unreadable or invalid file, or no HOME, means the
// defaults, silently). The file is read at most once per run.
//
// set_settings(s) normalises the record (bg_opacity at most 100, the other
// two opacities 10..100, colours cut to 0xRRGGBB), writes keys.json and
// replaces the cache. A failed write keeps the old settings in force.
// Without HOME only the cache changes.
//
// keys.json, two-space indented, keys in field order, colours as plain
// numbers:
//   {
//     "osd": "native",
//     "place": "auto",
//     "brightness": true,
//     "all_displays": false,
//     "volume": true,
//     "spot": [1000, 0],                   (one number a line in the file)
//     "bg_opacity": 100,
//     "icon_opacity": 100,
//     "bar_opacity": 100,
//     "tint": "auto",
//     "colors": [31487, 689407],
//     "bg": "system",
//     "bg_colors": [15921911, 1842206]
//   }
//
// Reading (file and "keys_set" argument alike): every key is optional and
// takes its default when missing; unknown keys are ignored; a key given
// twice, or "opacity" (the older name of bg_opacity) next to "bg_opacity",
// refuses the whole record. A named choice is a string or {"name": null}.
//
// The brightness and volume worker is in keys_worker.h, the media-key tap
// in keys_tap.h.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "error.h"
#include "json.h"

namespace keys {

// Indicator style. Older files say "modern" for native, "glass" for classic.
enum class OsdStyle { Native, Classic, System, Minimal };
// Indicator position: the style's usual place, a fixed place, or `spot`.
enum class Place { Auto, TopLeft, Center, Right, BottomLeft, Bottom, BottomRight, Middle, Custom };
// Colour of the icon and the bar: automatic, the system accent, or `colors`.
enum class Tint { Auto, Accent, Custom };
// Indicator background: system material, none, a wash of the tint, or `bg_colors`.
enum class Background { System, None, Match, Custom };

struct Settings {
  OsdStyle osd = OsdStyle::Native;
  Place place = Place::Auto;
  bool brightness = true;     // the program takes over the brightness keys
  bool all_displays = false;  // a brightness key acts on every eligible display
  bool volume = true;         // the program takes over the volume and mute keys
  std::array<uint16_t, 2> spot{1000, 0};  // thousandths of the free area across, down
  uint8_t bg_opacity = 100;               // percent
  uint8_t icon_opacity = 100;
  uint8_t bar_opacity = 100;
  Tint tint = Tint::Auto;
  std::array<uint32_t, 2> colors{0x007AFF, 0x0A84FF};     // light, dark appearance
  Background bg = Background::System;
  std::array<uint32_t, 2> bg_colors{0xF2F2F7, 0x1C1C1E};  // light, dark appearance

  bool operator==(const Settings&) const = default;
};

std::string_view osd_name(OsdStyle v);
std::string_view place_name(Place v);
std::string_view tint_name(Tint v);
std::string_view background_name(Background v);

// The record from its JSON form; the reason a value is refused otherwise
// ("unknown variant `x`, expected one of ...", "duplicate field `bg_opacity`").
Result<Settings> read_settings(const json::Json& v);
json::Json to_json(const Settings& s);

// The record with the opacities and colours brought into range.
Settings normalised(Settings s);

// The cached settings (read from keys.json on first use).
Settings settings();
// Normalises, writes keys.json, replaces the cache.
Result<void> set_settings(const Settings& s);

// {"settings": ..., "trusted": ..., "running": ...}
json::Json state_json(const Settings& s, bool trusted, bool running);

}  // namespace keys
