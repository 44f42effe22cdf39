// Preferences: defaults, the file's layout, old and damaged files, the cache, the login agent, failed saves.
#include "prefs.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "core_base/presence.h"
#include "support/exe.h"
#include "support/files.h"
#include "support/sim_env.h"
#include "support/write_limit.h"

namespace {

namespace fs = std::filesystem;
using prefs::Presence;
using prefs::Prefs;
using testing_support::put;
using testing_support::slurp;

constexpr const char* kDefaultFile =
    "{\n"
    "  \"autostart\": false,\n"
    "  \"autostart_asked\": false,\n"
    "  \"presence\": \"both\",\n"
    "  \"remember\": true,\n"
    "  \"combined\": true,\n"
    "  \"fan_mode\": \"auto\",\n"
    "  \"fan_profile\": \"balanced\",\n"
    "  \"fan_manual\": 50,\n"
    "  \"fan_custom\": \"50:0,65:25,75:55,85:100\"\n"
    "}";

class PrefsTest : public testing_support::SimTest {
 protected:
  fs::path file() const { return env_.home() / "Library/Application Support/Quillhaven/prefs.json"; }
  fs::path agent() const { return env_.home() / "Library/LaunchAgents/app.quillhaven.login.plist"; }
};

Prefs changed() {
  Prefs p;
  p.autostart = true;
  p.autostart_asked = true;
  p.presence = Presence::Hidden;
  p.remember = false;
  p.combined = false;
  p.fan_mode = "manual";
  p.fan_profile = "quiet";
  p.fan_manual = 255;
  p.fan_custom = "40:10,\"90\":100";
  return p;
}

TEST_F(PrefsTest, DefaultsWhenThereIsNoFileAndReadingCreatesNothing) {
  Prefs p = prefs::get();
  EXPECT_EQ(p, Prefs{});
  EXPECT_EQ(prefs::to_json(p), json::Json::parse(kDefaultFile));
  EXPECT_FALSE(fs::exists(env_.home() / "Library"));
}

TEST_F(PrefsTest, SavedFileHasTheExactLayoutAndReadsBack) {
  ASSERT_TRUE(prefs::set(Prefs{}).has_value());
  EXPECT_EQ(slurp(file()), kDefaultFile);

  Prefs p = changed();
  ASSERT_TRUE(prefs::set(p).has_value());
  EXPECT_EQ(slurp(file()),
            "{\n"
            "  \"autostart\": true,\n"
            "  \"autostart_asked\": true,\n"
            "  \"presence\": \"hidden\",\n"
            "  \"remember\": false,\n"
            "  \"combined\": false,\n"
            "  \"fan_mode\": \"manual\",\n"
            "  \"fan_profile\": \"quiet\",\n"
            "  \"fan_manual\": 255,\n"
            "  \"fan_custom\": \"40:10,\\\"90\\\":100\"\n"
            "}");
  EXPECT_EQ(prefs::load(), p);
  EXPECT_EQ(prefs::get(), p);
  EXPECT_EQ(prefs::serialize_prefs(p),
            R"({"autostart":true,"autostart_asked":true,"presence":"hidden","remember":false,"combined":false,)"
            R"("fan_mode":"manual","fan_profile":"quiet","fan_manual":255,"fan_custom":"40:10,\"90\":100"})");
}

TEST_F(PrefsTest, LoadingOlderDamagedAndPartialFiles) {
  // Expected: the loaded record as its reply text.
  const std::string defaults = prefs::serialize_prefs(Prefs{});
  auto with = [&](const std::string& from, const std::string& to) {
    std::string s = defaults;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  const std::string menubar = with("\"both\"", "\"menubar\"");
  const std::string hidden = with("\"both\"", "\"hidden\"");
  const std::string dock = with("\"both\"", "\"dock\"");
  const std::string no_remember = with("\"remember\":true", "\"remember\":false");
  const std::pair<std::string, std::string> cases[] = {
      {"{}", defaults},
      {"{\"dock\": false}", menubar},
      {"{\"dock\": false, \"presence\": \"hidden\"}", hidden},
      {"{\"presence\": \"both\", \"dock\": false}", menubar},
      {"{\"dock\": true}", defaults},
      {"{\"dock\": null}", defaults},
      {"{\"presence\": {\"dock\": null}}", dock},
      {"{\"remember\": false, \"extra\": 1}", no_remember},
      // Any bad value spoils the whole file.
      {"{\"fan_manual\": 300, \"presence\": \"dock\"}", defaults},
      {"{\"presence\": \"Dock\"}", defaults},
      {"{\"remember\": false, \"dock\": \"no\"}", defaults},
      {"{\"remember\": false, \"remember\": false}", defaults},
      {"{\"remember\": false} {}", defaults},
      {"[false]", defaults},
      {"", defaults},
  };
  for (const auto& [content, expected] : cases) {
    SCOPED_TRACE(content);
    put(file(), content);
    Prefs p = prefs::load();
    EXPECT_EQ(p.dock, std::nullopt);
    EXPECT_EQ(prefs::serialize_prefs(p), expected);
    EXPECT_EQ(slurp(file()), content);  // never written back by reading
  }
}

TEST_F(PrefsTest, CacheIsFilledOnceAndMigratedFileIsSavedWithoutDock) {
  put(file(), "{\"dock\": false}");
  EXPECT_EQ(prefs::get().presence, Presence::Menubar);
  put(file(), "{\"presence\": \"hidden\"}");
  EXPECT_EQ(prefs::get().presence, Presence::Menubar);  // never reloaded
  ASSERT_TRUE(prefs::set(prefs::get()).has_value());
  std::string expected = kDefaultFile;
  expected.replace(expected.find("both"), 4, "menubar");
  EXPECT_EQ(slurp(file()), expected);
}

TEST_F(PrefsTest, LoginAgentFollowsAutostartOnEverySave) {
  Prefs on;
  on.autostart = true;
  ASSERT_TRUE(prefs::set(on).has_value());
  EXPECT_EQ(slurp(agent()), core_base::presence::agent_plist("app.quillhaven.login", fs::read_symlink("/proc/self/exe").string()));
  // Unchanged flag: the agent is still rewritten.
  fs::remove(agent());
  ASSERT_TRUE(prefs::set(on).has_value());
  EXPECT_TRUE(fs::exists(agent()));
  ASSERT_TRUE(prefs::set(Prefs{}).has_value());
  EXPECT_FALSE(fs::exists(agent()));
}

TEST_F(PrefsTest, FailedSaveChangesNeitherFileNorAgentNorCache) {
  // The login agent is switched first: when it fails nothing else happens;
  // when the file then fails the agent is put back.
  for (const char* blocked : {"Library/LaunchAgents", "Library/Application Support"}) {
    SCOPED_TRACE(blocked);
    fs::remove_all(env_.home() / "Library");
    put(env_.home() / blocked, "not a folder");
    Prefs on;
    on.autostart = true;
    auto saved = prefs::set(on);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().fmt(), "Not a directory (os error 20)");
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_FALSE(fs::exists(agent()));
    EXPECT_EQ(prefs::get(), Prefs{});
  }
}

TEST_F(PrefsTest, InterruptedWriteKeepsTheOldFileAndCache) {
  Prefs before = changed();
  ASSERT_TRUE(prefs::set(before).has_value());
  std::string text = slurp(file());
  std::string agent_text = slurp(agent());

  Prefs after;
  after.fan_custom = std::string(8192, '5');
  Result<void> saved;
  {
    testing_support::WriteLimit limit(4096);
    saved = prefs::set(after);
  }
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().fmt(), "File too large (os error 27)");
  EXPECT_EQ(slurp(file()), text);
  EXPECT_EQ(slurp(agent()), agent_text);  // switched off, then back on
  EXPECT_EQ(prefs::get(), before);
  EXPECT_EQ(prefs::load(), before);
}

TEST_F(PrefsTest, WithoutHomeOnlyTheCacheChanges) {
  ::unsetenv("HOME");
  EXPECT_EQ(prefs::get(), Prefs{});
  Prefs p = changed();
  ASSERT_TRUE(prefs::set(p).has_value());
  EXPECT_EQ(prefs::get(), p);
  EXPECT_FALSE(fs::exists(env_.home() / "Library"));
}

TEST_F(PrefsTest, FirstTrustSwitchesLaunchAtLoginOnOnce) {
  EXPECT_TRUE(prefs::first_trust());
  Prefs p = prefs::get();
  EXPECT_TRUE(p.autostart);
  EXPECT_TRUE(p.autostart_asked);
  EXPECT_TRUE(fs::exists(agent()));
  EXPECT_EQ(prefs::load(), p);

  // The user switches it off again; a second trust leaves that alone.
  p.autostart = false;
  ASSERT_TRUE(prefs::set(p).has_value());
  fs::remove(file());
  EXPECT_FALSE(prefs::first_trust());
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(fs::exists(agent()));
}

TEST_F(PrefsTest, FirstTrustThatCannotSaveSaysSo) {
  put(env_.home() / "Library/Application Support", "not a folder");
  EXPECT_FALSE(prefs::first_trust());
  EXPECT_FALSE(prefs::get().autostart_asked);
}

TEST_F(PrefsTest, RefreshAutostartRewritesTheAgentOnlyWhenOn) {
  // Off: an agent left from before is not removed.
  put(agent(), "left from before");
  prefs::refresh_autostart();
  EXPECT_EQ(slurp(agent()), "left from before");

  // On: the agent is rewritten with the current executable.
  Prefs on;
  on.autostart = true;
  ASSERT_TRUE(prefs::set(on).has_value());
  std::string written = slurp(agent());
  put(agent(), "moved since");
  prefs::refresh_autostart();
  EXPECT_EQ(slurp(agent()), written);
}

TEST(PrefsReaderTest, ArgumentErrorsReadLikeTheRecordReader) {
  const std::pair<const char*, const char*> cases[] = {
      {"5", "invalid type: integer `5`, expected struct Prefs"},
      {"\"x\"", "invalid type: string \"x\", expected struct Prefs"},
      {"null", "invalid type: null, expected struct Prefs"},
      {"true", "invalid type: boolean `true`, expected struct Prefs"},
      {"[true]", "invalid type: sequence, expected struct Prefs"},
      {"{\"autostart\": 1}", "invalid type: integer `1`, expected a boolean"},
      {"{\"remember\": null}", "invalid type: null, expected a boolean"},
      {"{\"dock\": \"no\"}", "invalid type: string \"no\", expected a boolean"},
      {"{\"fan_mode\": 3}", "invalid type: integer `3`, expected a string"},
      {"{\"fan_manual\": 300}", "invalid value: integer `300`, expected u8"},
      {"{\"fan_manual\": -1}", "invalid value: integer `-1`, expected u8"},
      {"{\"fan_manual\": 5.0}", "invalid type: floating point `5.0`, expected u8"},
      {"{\"presence\": \"Both\"}", "unknown variant `Both`, expected one of `both`, `dock`, `menubar`, `hidden`"},
      {"{\"presence\": 1}", "invalid type: integer `1`, expected variant identifier"},
      // The first bad value in the object's order is the one reported.
      {"{\"fan_manual\": 300, \"autostart\": 1}", "invalid value: integer `300`, expected u8"},
  };
  for (const auto& [text, reason] : cases) {
    SCOPED_TRACE(text);
    auto p = prefs::read_prefs(json::Json::parse(text));
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().fmt(), reason);
  }
}

TEST(PrefsReaderTest, AcceptsBothPresenceFormsAndKeepsDockAsGiven) {
  for (const char* form : {R"({"presence": "menubar"})", R"({"presence": {"menubar": null}})"}) {
    SCOPED_TRACE(form);
    auto p = prefs::read_prefs(json::Json::parse(form));
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->presence, Presence::Menubar);
  }
  auto empty = prefs::read_prefs(json::Json::object());
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, Prefs{});
  // The reader does not migrate; only loading the file does. "dock" never
  // reaches a reply.
  auto old = prefs::read_prefs(json::Json::parse(R"({"dock": false})"));
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->dock, false);
  EXPECT_EQ(old->presence, Presence::Both);
  EXPECT_EQ(prefs::serialize_prefs(*old), prefs::serialize_prefs(Prefs{}));
}

TEST_F(PrefsTest, ConcurrentUpdatesLoseNothing) {
  // Two threads change different fields of the same record at once, as
  // "fan_apply" and "prefs_set" may.
  auto fans = [] {
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(prefs::update([](Prefs& p) { p.fan_manual = static_cast<uint8_t>(p.fan_manual + 1); }).has_value());
    }
  };
  auto counts = [] {
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(prefs::update([](Prefs& p) { p.fan_custom = std::to_string(std::stoi(p.fan_custom) + 1); }).has_value());
    }
  };
  Prefs start;
  start.fan_manual = 0;
  start.fan_custom = "0";
  ASSERT_TRUE(prefs::set(start).has_value());
  std::thread a(fans), b(counts);
  a.join();
  b.join();
  Prefs end = prefs::get();
  EXPECT_EQ(end.fan_manual, 100);
  EXPECT_EQ(end.fan_custom, "100");
  EXPECT_EQ(prefs::load(), end);
}

TEST_F(PrefsTest, ConcurrentSavesKeepFileCacheAndAgentInStep) {
  auto saver = [](bool autostart, const char* mode) {
    return [=] {
      for (int i = 0; i < 50; ++i) {
        Prefs p;
        p.autostart = autostart;
        p.fan_mode = mode;
        ASSERT_TRUE(prefs::set(p).has_value());
      }
    };
  };
  std::thread a(saver(true, "a")), b(saver(false, "b"));
  a.join();
  b.join();
  Prefs end = prefs::get();
  EXPECT_EQ(prefs::load(), end);
  EXPECT_EQ(fs::exists(agent()), end.autostart);
  EXPECT_EQ(end.fan_mode, end.autostart ? "a" : "b");
}

// A save changes only the fan fields its record names: the others keep the
// values stored at that moment, whatever "fan_apply" saved since the caller
// read its copy.
TEST_F(PrefsTest, ASaveKeepsTheStoredFanFieldsItsRecordLeavesOut) {
  const Prefs stored = changed();
  const struct {
    const char* record;
    const char* fans;  // fan_mode fan_profile fan_manual fan_custom after the save
  } cases[] = {
      {R"({"remember": true, "presence": "dock"})", "manual quiet 255 40:10,\"90\":100"},
      {R"({"fan_manual": 60})", "manual quiet 60 40:10,\"90\":100"},
      {R"({"fan_mode": "curve", "fan_profile": "cool"})", "curve cool 255 40:10,\"90\":100"},
      {R"({"fan_mode": "auto", "fan_profile": "balanced", "fan_manual": 50, "fan_custom": "50:0"})",
       "auto balanced 50 50:0"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(prefs::set(stored).has_value());
    const json::Json record = json::Json::parse(c.record);
    const auto p = prefs::read_prefs(record);
    ASSERT_TRUE(p.has_value()) << c.record;
    ASSERT_TRUE(prefs::set(*p, prefs::fan_fields_named(record)).has_value()) << c.record;
    const Prefs saved = prefs::get();
    EXPECT_EQ(saved.fan_mode + " " + saved.fan_profile + " " + std::to_string(saved.fan_manual) + " " + saved.fan_custom,
              c.fans)
        << c.record;
    EXPECT_EQ(saved.remember, p->remember) << c.record;  // the rest is the record's
    EXPECT_EQ(prefs::load(), saved) << c.record;
  }
  // By default a save replaces them all.
  ASSERT_TRUE(prefs::set(Prefs{}).has_value());
  EXPECT_EQ(prefs::get(), Prefs{});
}

// Fan changes ("fan_apply" saves them with update) while a page that read
// the record once saves it again and again without its fan fields: none is
// lost.
TEST_F(PrefsTest, SavesWithoutFanFieldsLoseNoFanChangeMadeMeanwhile) {
  Prefs start;
  start.fan_manual = 0;
  ASSERT_TRUE(prefs::set(start).has_value());
  const Prefs page = prefs::get();
  prefs::FanFields none{.mode = false, .profile = false, .manual = false, .custom = false};
  std::thread fans([] {
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(prefs::update([](Prefs& p) { p.fan_manual = static_cast<uint8_t>(p.fan_manual + 1); }).has_value());
    }
  });
  std::thread general([&] {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(prefs::set(page, none).has_value());
  });
  fans.join();
  general.join();
  EXPECT_EQ(prefs::get().fan_manual, 100);
  EXPECT_EQ(prefs::load(), prefs::get());
}

// The race as the General tab met it, against the real program: it read
// the preferences, the cooling card then chose a fixed 70 % ("fan_apply"),
// and the tab saved its record, fan fields left out. The stored mode stays
// manual 70, as does the fan helper's; a record that names fan fields
// still sets those.
TEST_F(PrefsTest, TheGeneralTabsSaveKeepsAFanModeChosenSinceItsRead) {
  testing_support::RunningApp app;
  ASSERT_TRUE(app.started());
  ASSERT_EQ(app.call("helper_install").body, R"({"ok":null})");
  const json::Json first = app.call("prefs_get").json()["ok"];
  ASSERT_EQ(first["fan_mode"], "auto");
  const json::Json manual70{{"mode", "manual"}, {"profile", "balanced"}, {"manual", 70}, {"custom", first["fan_custom"]}};
  ASSERT_EQ(app.call("fan_apply", manual70).json()["ok"]["fan_mode"], "manual");

  json::Json general = first;
  for (const char* key : {"fan_mode", "fan_profile", "fan_manual", "fan_custom"}) general.erase(key);
  general["remember"] = false;
  const json::Json saved = app.call("prefs_set", json::Json{{"prefs", general}}).json()["ok"];
  EXPECT_EQ(saved["remember"], false);
  EXPECT_EQ(saved["fan_mode"], "manual");
  EXPECT_EQ(saved["fan_manual"], 70);
  EXPECT_EQ(app.call("prefs_get").json()["ok"], saved);
  EXPECT_NE(slurp(file()).find("\"fan_mode\": \"manual\""), std::string::npos);
  EXPECT_EQ(app.call("helper_status").json()["ok"]["state"]["mode"], "manual 70");

  // Named, a fan field is the record's; the ones it leaves out stay.
  general["fan_manual"] = 40;
  EXPECT_EQ(app.call("prefs_set", json::Json{{"prefs", general}}).json()["ok"]["fan_mode"], "manual");
  EXPECT_EQ(app.call("prefs_get").json()["ok"]["fan_manual"], 40);
  EXPECT_EQ(app.call("prefs_set", json::Json{{"prefs", first}}).json()["ok"], first);
}

// Bad preference files met by the real program, run as an ordinary user
// (root reads any file): it starts on the defaults, says what it found on
// stderr, keeps the file aside at the first save (where there is a file to
// keep) and leaves no temporary file.
TEST_F(PrefsTest, TheProgramStartsOnTheDefaultsBesideABadFileAndKeepsItAside) {
  constexpr uid_t kNobody = 65534;
  // The program's user must be able to enter its simulated Mac.
  const testing_support::SimEnv reach(testing_support::SimEnv::Reach::AnyUser);
  const fs::path prefs_file = reach.home() / "Library/Application Support/Quillhaven/prefs.json";
  const std::string saved77 = R"({"fan_manual": 77})";
  const std::string with_nul = saved77 + std::string(1, '\0') + " not JSON {{{";
  const std::string keeps = ": the defaults are in force; the next save keeps it as ";
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string told;   // after the path
    std::string error;  // of the save; "" when it lands
    std::string kept;   // the set-aside file's text; "-" when there is none
  };
  const Case cases[] = {
      {"unreadable", [&](const fs::path& p) { put(p, saved77); fs::permissions(p, fs::perms::none); },
       " cannot be read (Permission denied (os error 13))" + keeps, "", saved77},
      {"a folder in its place", [](const fs::path& p) { fs::create_directories(p / "inside"); },
       " is a folder: the defaults are in force, and saving fails until it is moved", "Is a directory (os error 21)",
       "-"},
      {"over the size bound", [&](const fs::path& p) { put(p, saved77 + std::string(2 << 20, ' ')); },
       " is larger than 1 MiB" + keeps, "", saved77 + std::string(2 << 20, ' ')},
      {"garbage", [](const fs::path& p) { put(p, "{\"fan_manual\": 77"); },
       " is damaged: the defaults are in force; the next save keeps its text as ", "", "{\"fan_manual\": 77"},
      // The parser must not stop at the NUL and take the value before it.
      {"text after a NUL", [&](const fs::path& p) { put(p, with_nul); },
       " is damaged: the defaults are in force; the next save keeps its text as ", "", with_nul},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(reach.home());
    c.make(prefs_file);
    for (const auto& entry : fs::recursive_directory_iterator(reach.root())) {
      ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
    }
    ASSERT_EQ(::lchown(reach.root().c_str(), kNobody, kNobody), 0);

    testing_support::RunningApp app({"--background"}, kNobody);
    ASSERT_TRUE(app.started()) << app.first_line() << app.stderr_text();
    EXPECT_EQ(app.call("prefs_get").json()["ok"]["fan_manual"], 50);
    const fs::path kept = prefs_file.string() + ".damaged";
    EXPECT_NE(app.stderr_text().find(prefs_file.string() + c.told + (c.kept == "-" ? "" : kept.string()) + "\n"),
              std::string::npos)
        << app.stderr_text();

    auto saved = app.call("prefs_set", json::Json::parse(R"({"prefs":{"fan_manual":60}})")).json();
    if (c.error.empty()) {
      EXPECT_EQ(saved["ok"]["fan_manual"], 60) << saved;
      EXPECT_NE(slurp(prefs_file).find("\"fan_manual\": 60"), std::string::npos);
    } else {
      EXPECT_EQ(saved["err"], c.error) << saved;
      EXPECT_TRUE(fs::exists(prefs_file / "inside"));
    }
    if (c.kept == "-") {
      EXPECT_FALSE(fs::exists(kept));
    } else {
      EXPECT_EQ(slurp(kept), c.kept);  // read as root
    }
    EXPECT_EQ(testing_support::temp_files_in(prefs_file.parent_path()), std::vector<std::string>{});
  }
}

// The test above depends on the other user reaching its copy of the
// executable; when it cannot (a folder on the way closed to it), the
// failure to start says so instead of a bare "not started".
TEST(RunningAppTest, AProgramItsUserCannotReachSaysWhy) {
  const testing_support::SimEnv owner_only;  // 0700, the test's user's alone
  testing_support::RunningApp app({"--background"}, 65534);
  EXPECT_FALSE(app.started());
  const std::string line = app.first_line();
  EXPECT_EQ(line.rfind("cannot run " + owner_only.tmp().string() + "/exe-", 0), 0u) << line;
  EXPECT_TRUE(line.ends_with("/tessaron as user 65534: Permission denied")) << line;
}

}  // namespace
