// Key settings: keys.json layout and reading, refusals, normalising on save, the keys commands.
#include "keys.h"

#include "store.h"

#include <gtest/gtest.h>

#include "support/exe.h"
#include "support/files.h"
#include "support/sim_env.h"

namespace {

namespace fs = std::filesystem;
using json::Json;
using keys::Settings;
using testing_support::put;
using testing_support::slurp;

// The exact text set_settings writes for Settings{}: two-space indentation, one field per line in
// declaration order, arrays split over lines and no final newline.
constexpr const char* kDefaultFile =
    "{\n"
    "  \"osd\": \"native\",\n"
    "  \"place\": \"auto\",\n"
    "  \"brightness\": true,\n"
    "  \"all_displays\": false,\n"
    "  \"volume\": true,\n"
    "  \"spot\": [\n"
    "    1000,\n"
    "    0\n"
    "  ],\n"
    "  \"bg_opacity\": 100,\n"
    "  \"icon_opacity\": 100,\n"
    "  \"bar_opacity\": 100,\n"
    "  \"tint\": \"auto\",\n"
    "  \"colors\": [\n"
    "    31487,\n"
    "    689407\n"
    "  ],\n"
    "  \"bg\": \"system\",\n"
    "  \"bg_colors\": [\n"
    "    15921911,\n"
    "    1842206\n"
    "  ]\n"
    "}";

class KeysTest : public testing_support::SimTest {
 protected:
  // The settings file sits in the data folder under the simulated home, and tests replace it or
  // its parent to steer reading and writing.
  fs::path file() const { return env_.home() / "Library/Application Support/Quillhaven/keys.json"; }
};

// Every field is moved off its default to a value that set_settings keeps as it is: icon_opacity
// 10 sits on the floor that 0 is raised to, the opacities stay within 100 and the colours within
// 24 bits.
Settings changed() {
  Settings s;
  s.osd = keys::OsdStyle::Minimal;
  s.place = keys::Place::BottomRight;
  s.brightness = false;
  s.all_displays = true;
  s.volume = false;
  s.spot = {65535, 12};
  s.bg_opacity = 0;
  s.icon_opacity = 10;
  s.bar_opacity = 55;
  s.tint = keys::Tint::Custom;
  s.colors = {0xFF0000, 0};
  s.bg = keys::Background::Match;
  s.bg_colors = {0x123456, 0xFFFFFF};
  return s;
}

TEST_F(KeysTest, DefaultsAreWrittenInFieldOrderAndReadBack) {
  // Before any save, settings() gives the defaults, and reading them creates no file.
  EXPECT_EQ(keys::settings(), Settings{});
  EXPECT_FALSE(fs::exists(file()));
  ASSERT_TRUE(keys::set_settings(Settings{}));
  EXPECT_EQ(slurp(file()), kDefaultFile);

  ASSERT_TRUE(keys::set_settings(changed()));
  // The saved file is checked through the reader as well as through settings(), so writing and
  // reading must agree field by field.
  EXPECT_EQ(keys::read_settings(Json::parse(slurp(file()))), changed());
  EXPECT_EQ(keys::settings(), changed());
}

TEST_F(KeysTest, FileIsReadOnceAndBadFilesMeanDefaults) {
  struct Case {
    const char* text;
    Settings expected;
  };
  Settings classic;
  classic.osd = keys::OsdStyle::Classic;
  Settings dim;
  dim.bg_opacity = 40;
  Settings hand;  // not normalised on reading
  hand.icon_opacity = 0;
  // A refused file gives all defaults, never a partial merge: duplicate fields (opacity beside
  // bg_opacity counts as one), a three-item or 70000 spot, an unknown place, a non-object or
  // trailing text; glass and the one-key map form both read as classic, and unknown fields are
  // skipped.
  const Case cases[] = {
      {R"({"osd": "glass"})", classic},
      {R"({"osd": {"glass": null}, "unknown": [1]})", classic},
      {R"({"opacity": 40})", dim},
      {R"({"icon_opacity": 0})", hand},
      {R"({"opacity": 40, "bg_opacity": 50})", Settings{}},
      {R"({"tint": "auto", "tint": "accent"})", Settings{}},
      {R"({"spot": [1, 2, 3]})", Settings{}},
      {R"({"spot": [70000, 0]})", Settings{}},
      {R"({"place": "top"})", Settings{}},
      {R"([1])", Settings{}},
      {R"({"osd": "native"} x)", Settings{}},
  };
  for (const auto& c : cases) {
    // Each run has one cache; a fresh read per case goes through the reader
    // the cache uses.
    put(file(), c.text);
    // The loader is called directly with the keys reader and a default, because settings() reads
    // the file only once per run.
    auto read = store::load<Settings>(store::KEYS, keys::read_settings, Settings{});
    EXPECT_EQ(read, c.expected) << c.text;
  }
  put(file(), R"({"osd": "glass"})");
  EXPECT_EQ(keys::settings(), classic);
  put(file(), R"({"osd": "minimal"})");
  EXPECT_EQ(keys::settings(), classic);  // not read again
}

// The values 4294967296 and 256 are one past the largest u32 and u8; opacity after bg_opacity is
// reported as a duplicate bg_opacity, so the reader treats opacity as that field.
TEST(KeysReaderTest, RefusalsNameWhatWasExpected) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"osd": "fancy"})",
       "unknown variant `fancy`, expected one of `modern`, `native`, `classic`, `glass`, `system`, `minimal`"},
      {R"({"place": "top"})",
       "unknown variant `top`, expected one of `auto`, `top-left`, `center`, `right`, `bottom-left`, `bottom`, "
       "`bottom-right`, `middle`, `custom`"},
      {R"({"tint": 1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"bg": {"none": 1}})", "invalid type: map, expected variant identifier"},
      {R"({"spot": [1]})", "invalid length 1, expected an array of length 2"},
      {R"({"colors": "red"})", "invalid type: string \"red\", expected an array of length 2"},
      {R"({"colors": [4294967296, 0]})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"bar_opacity": 256})", "invalid value: integer `256`, expected u8"},
      {R"({"bg_opacity": 5, "opacity": 6})", "duplicate field `bg_opacity`"},
      {R"(5)", "invalid type: integer `5`, expected struct Settings"},
  };
  for (const auto& [text, reason] : cases) {
    auto r = keys::read_settings(Json::parse(text));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().fmt(), reason) << text;
  }
}

// Saving normalises: opacities above 100 drop to 100, icon_opacity 0 rises to 10, and colours keep
// their low 24 bits, so 4294967295 becomes 16777215 and 0xFF000000 becomes 0.
TEST_F(KeysTest, SetNormalisesAndAFailedWriteKeepsTheOldSettings) {
  Settings s;
  s.icon_opacity = 0;
  s.bar_opacity = 255;
  s.bg_opacity = 255;
  s.colors = {4294967295u, 0};
  s.bg_colors = {0x01ABCDEF, 0xFF000000};
  ASSERT_TRUE(keys::set_settings(s));
  Settings want;
  want.icon_opacity = 10;
  want.bar_opacity = 100;
  want.bg_opacity = 100;
  want.colors = {16777215, 0};
  want.bg_colors = {0xABCDEF, 0};
  EXPECT_EQ(keys::settings(), want);
  EXPECT_EQ(keys::read_settings(Json::parse(slurp(file()))), want);

  // The data folder's place taken by a file: the write fails with the system's text.
  fs::remove_all(file().parent_path());
  // The data folder is removed and an empty file takes its name, so the write fails and the cached
  // settings must stay as last saved.
  put(file().parent_path(), "");
  auto r = keys::set_settings(changed());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fmt(), "Not a directory (os error 20)");
  EXPECT_EQ(keys::settings(), want);
}

TEST_F(KeysTest, CommandsAnswerTheKeysState) {
  testing_support::RunningApp app;
  ASSERT_TRUE(app.started());
  // keys_status reports the settings as to_json writes them, together with trusted and running,
  // both false in this run.
  const std::string defaults = json::dump(keys::to_json(Settings{}));
  EXPECT_EQ(app.call("keys_status").body, R"({"ok":{"settings":)" + defaults + R"(,"trusted":false,"running":false}})");

  // A partial record: everything else goes back to its default.
  auto r = app.call("keys_set", Json::parse(R"({"settings":{"osd":"system","icon_opacity":0}})"));
  Settings want;
  want.osd = keys::OsdStyle::System;
  want.icon_opacity = 10;
  EXPECT_EQ(r.json()["ok"]["settings"], keys::to_json(want));
  // Asked from the hud window rather than main, keys_status sees the same saved settings.
  EXPECT_EQ(app.call("keys_status", Json::object(), "hud").json()["ok"]["settings"]["osd"], "system");

  const std::pair<const char*, const char*> refusals[] = {
      {"{}", "invalid args `settings` for command `keys_set`: command keys_set missing required key settings"},
      {R"({"settings":{"bg":"glass"}})",
       "invalid args `settings` for command `keys_set`: unknown variant `glass`, expected one of `system`, `none`, "
       "`match`, `custom`"},
      {R"({"settings":{"volume":true,"volume":false}})",
       "invalid args `settings` for command `keys_set`: duplicate field `volume`"},
  };
  for (const auto& [body, err] : refusals) {
    // Raw bodies sent with the app key and window header reach keys_set exactly as written,
    // including the duplicated volume key.
    auto bad = app.request("POST", "/ipc/keys_set", body, {"X-Tessaron-Key: " + app.key(), "X-Tessaron-Window: main"});
    EXPECT_EQ(bad.json()["err"], err) << body;
  }
  // None of the refused requests changed the saved settings.
  EXPECT_EQ(app.call("keys_status").json()["ok"]["settings"], keys::to_json(want));
}

}  // namespace
