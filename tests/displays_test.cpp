// The display list, custom names, mode lists and resetting every display to its default mode.
#include "displays.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include "platform/mac/dlfcn.h"
#include "platform/mac/dlfcn_testing.h"
#include "platform/sim/display_server.h"
#include "support/exe.h"
#include "support/files.h"
#include "support/sim_env.h"

namespace {

namespace ds = platform::display_server;
namespace clk = platform::clock;
using namespace std::chrono_literals;
using Kind = displays::Pending::Kind;

// Builds a fixture mode from size, scale, rate and the default flag, passing true for make_mode's
// fifth flag in every call so tests state only what they check.
ds::Mode mode(uint32_t w, uint32_t h, float scale = 1, uint16_t hz = 60, bool is_default = false) {
  return ds::make_mode(w, h, scale, hz, true, is_default);
}

// Serializes every listed display into one JSON array string, so a whole machine is compared
// against a single literal; no displays gives "[]".
std::string dump_list() {
  json::Json out = json::Json::array();
  for (const auto& d : displays::list()) out.push_back(displays::serialize_display(d));
  return json::dump(out);
}

// Returns the formatted error text instead of JSON when the mode list cannot be read, so one
// string comparison covers both outcomes.
std::string dump_modes(uint32_t display) {
  auto modes = displays::modes(display);
  if (!modes) return modes.error().fmt();
  json::Json out = json::Json::array();
  for (const auto& m : *modes) out.push_back(displays::serialize_mode(m));
  return json::dump(out);
}

// Names are read from this file under the simulated home, and tests read it directly to check the
// exact on-disk format.
std::filesystem::path names_json(const testing_support::SimEnv& env) {
  return env.home() / "Library/Application Support/Quillhaven/names.json";
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every test starts from the SimTest fixture, whose simulated machine has the three displays
// recorded by the first test; env_ below comes from that fixture.
class DisplaysTest : public testing_support::SimTest {};

// ---- listing ----

TEST_F(DisplaysTest, ListsTheDefaultMachine) {
  // The whole list is compared at once, so any change to field order, number formatting or
  // mode_count shows up here.
  const std::string list = dump_list();
  EXPECT_EQ(
      list,
      R"([{"id":1,"name":"Built-in Panel","system_name":"Built-in Panel","vendor":4173,"product":40992,"serial":0,)"
      R"("builtin":true,"main":true,"virtual_display":false,"mirror_of":null,"size_mm":[302.0,196.0],)"
      R"("current":{"id":0,"width":1512,"height":982,"pixel_width":3024,"pixel_height":1964,"hidpi":true,"hz":120,"depth":8,"current":true},"mode_count":12},)"
      R"({"id":2,"name":"Orrin U27","system_name":"Orrin U27","vendor":20306,"product":9271,"serial":16843009,)"
      R"("builtin":false,"main":false,"virtual_display":false,"mirror_of":null,"size_mm":[597.0,336.0],)"
      R"("current":{"id":3,"width":1920,"height":1080,"pixel_width":3840,"pixel_height":2160,"hidpi":true,"hz":60,"depth":8,"current":true},"mode_count":13},)"
      R"({"id":3,"name":"Orrin F24","system_name":"Orrin F24","vendor":20306,"product":9302,"serial":808464432,)"
      R"("builtin":false,"main":false,"virtual_display":false,"mirror_of":null,"size_mm":[527.0,296.0],)"
      R"("current":{"id":0,"width":1920,"height":1080,"pixel_width":1920,"pixel_height":1080,"hidpi":false,"hz":60,"depth":8,"current":true},"mode_count":9}])");
  // Display 2's default is mode 3, which is also its current mode above, so this machine starts
  // with every display at its default.
  EXPECT_EQ(displays::default_mode_id(1), 0);
  EXPECT_EQ(displays::default_mode_id(2), 3);
  EXPECT_EQ(displays::default_mode_id(3), 0);  // 1920 x 1080 at 60 Hz beats 50 Hz
}

// Replaces the fixture machine with hand-built displays: a panel with no known current mode, a
// mirror with no modes and no name, and a display with repeated size and rate pairs.
TEST_F(DisplaysTest, FixtureDisplaysWithoutModesNamesOrKnownIds) {
  ds::Display panel;
  panel.id = 1;
  panel.builtin = true;
  panel.main = true;
  // Logical size stays 1440 x 900 while the pixel size follows the scale: scale 2 gives 2880 x
  // 1800, 1.5 gives 2160 x 1350, and 1 gives 1440 x 900 with hidpi false, as dump_modes shows
  // below.
  panel.modes = {mode(1440, 900, 2, 60, true), mode(1440, 900, 1.5, 60), mode(1440, 900, 1, 60)};
  panel.current = -1;  // the system does not say
  ds::Display empty;
  empty.id = 7;
  empty.mirror_of = 1;
  empty.width_mm = 0.5;
  ds::Display twins;
  twins.id = 9;
  twins.modes = {mode(1920, 1080, 1, 60, true), mode(1920, 1080, 1, 75), mode(1280, 720, 1, 75),
                 mode(1920, 1080, 1, 75), mode(1920, 1080, 2, 75)};
  twins.current = 1;
  // set_displays replaces the whole set, so from here only ids 1, 7 and 9 exist.
  ds::set_displays({panel, empty, twins});

  EXPECT_EQ(
      dump_modes(1),
      R"([{"id":0,"width":1440,"height":900,"pixel_width":2880,"pixel_height":1800,"hidpi":true,"hz":60,"depth":8,"current":false},)"
      R"({"id":1,"width":1440,"height":900,"pixel_width":2160,"pixel_height":1350,"hidpi":true,"hz":60,"depth":8,"current":false},)"
      R"({"id":2,"width":1440,"height":900,"pixel_width":1440,"pixel_height":900,"hidpi":false,"hz":60,"depth":8,"current":false}])");
  // A display without modes and an id that does not exist both give an empty list, not an error.
  EXPECT_EQ(dump_modes(7), "[]");
  EXPECT_EQ(dump_modes(12345), "[]");
  EXPECT_EQ(displays::default_mode_id(7), std::nullopt);
  EXPECT_EQ(displays::default_mode_id(12345), std::nullopt);
  // Mode 0 is built with the default flag, yet the expected default is id 3.
  EXPECT_EQ(displays::default_mode_id(9), 3);  // same size and rate twice: the later one

  auto list = displays::list();
  ASSERT_EQ(list.size(), 3u);
  // With no name from the system, the built-in display is called "Built-in display" and others
  // "Display <id>", as the next entry shows.
  EXPECT_EQ(list[0].system_name, "Built-in display");
  EXPECT_FALSE(list[0].current);
  EXPECT_EQ(list[0].mode_count, 3u);
  // Only width_mm was set, so the height serializes as 0.0; a display with no modes has a null
  // current and a count of 0.
  EXPECT_EQ(json::dump(displays::serialize_display(list[1])),
            R"({"id":7,"name":"Display 7","system_name":"Display 7","vendor":0,"product":0,"serial":0,)"
            R"("builtin":false,"main":false,"virtual_display":false,"mirror_of":1,"size_mm":[0.5,0.0],)"
            R"("current":null,"mode_count":0})");
  // Mode ids match positions in the modes vector, so current = 1 comes back as id 1.
  EXPECT_EQ(list[2].current->id, 1);
}

TEST_F(DisplaysTest, ModeListFailureShowsTheDisplayWithoutModes) {
  // Hiding the looked-up symbol makes mode listing fail, yet the list still holds all three
  // displays, now with no current mode, zero modes and no default.
  platform::dl::hide("CGSGetNumberOfDisplayModes");
  EXPECT_EQ(dump_modes(1), "not available on this macOS: CGS mode list");
  auto list = displays::list();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_FALSE(list[0].current);
  EXPECT_EQ(list[0].mode_count, 0u);
  EXPECT_EQ(displays::default_mode_id(1), std::nullopt);
}

TEST_F(DisplaysTest, UnreadableOnlineListGivesNoDisplays) {
  // A failing online-display query yields an empty list rather than an error.
  ds::script("CGGetOnlineDisplayList", kCGErrorFailure);
  EXPECT_EQ(dump_list(), "[]");
}

// ---- names ----

TEST_F(DisplaysTest, CustomNamesAreCleanedStoredAndListed) {
  // Every case writes display 2's name in turn, overwriting the previous entry, and checks what
  // was stored after cleaning.
  const std::string seventy(70, 'a');
  struct Case {
    const char* what;
    std::string input;
    std::optional<std::string> stored;  // none: no entry
  } cases[] = {
      {"plain", "Desk", "Desk"},
      {"seventy letters keep 64", seventy, std::string(64, 'a')},
      {"a control character closes up", "Left\x07Screen", "LeftScreen"},
      {"spaces trimmed", "  Left  ", "Left"},
      {"tabs and no-break spaces trimmed", "\t\u00a0Left\u3000", "Left"},
      {"C1 controls dropped", "A\u0085B\u009fC", "ABC"},
      {"64 characters ending in spaces", std::string(60, 'b') + "     xyz", std::string(60, 'b')},
      {"characters, not bytes", std::string(70, 'a').replace(0, 1, "\u00e9"), "\u00e9" + std::string(63, 'a')},
      // Bytes that are not UTF-8 become U+FFFD, never the character they
      // seem to spell.
      {"an overlong slash is no slash", "A\xC0\xAF" "B", "A\uFFFD\uFFFD" "B"},
      {"a surrogate is no character", "A\xED\xA0\x80" "B", "A\uFFFD\uFFFD\uFFFD" "B"},
      {"a cut character is one replacement", "Desk\xE2\x82", "Desk\uFFFD"},
      {"only spaces and controls remove it", " \x01 \x1f ", std::nullopt},
  };
  // Names are keyed by vendor, product and serial joined with dashes; these are display 2's 20306,
  // 9271 and 16843009 from the listing.
  const std::string key = "20306-9271-16843009";
  for (const Case& c : cases) {
    // set_name succeeds even when the cleaned name is empty; the entry is then removed instead of
    // stored.
    ASSERT_TRUE(displays::set_name(2, c.input)) << c.what;
    auto names = displays::load_names();
    auto it = names.find(key);
    EXPECT_EQ(it == names.end() ? std::nullopt : std::optional(it->second), c.stored) << c.what;
  }
  // The last case removed the only entry, leaving an empty object and no temporary files beside
  // it.
  EXPECT_EQ(read_text(names_json(env_)), "{}");
  EXPECT_EQ(testing_support::temp_files_in(names_json(env_).parent_path()), std::vector<std::string>{});

  // Display 3 is named first, yet the file lists display 2's key first: entries come out in key
  // order with two-space indentation and no trailing newline.
  ASSERT_TRUE(displays::set_name(3, "Right"));
  ASSERT_TRUE(displays::set_name(2, "Left"));
  EXPECT_EQ(read_text(names_json(env_)),
            "{\n  \"20306-9271-16843009\": \"Left\",\n  \"20306-9302-808464432\": \"Right\"\n}");
  auto list = displays::list();
  // The custom name replaces name while system_name keeps the name the system reported.
  EXPECT_EQ(list[1].name, "Left");
  EXPECT_EQ(list[1].system_name, "Orrin U27");
  EXPECT_EQ(list[2].name, "Right");
}

TEST_F(DisplaysTest, UnreadableNamesFileHidesNamesAndIsReplacedOnTheNextWrite) {
  std::filesystem::create_directories(names_json(env_).parent_path());
  // A non-string value, text after the object, an array and a truncated object each make the whole
  // file count as empty, not just the bad entry.
  for (const char* bad : {R"({"20306-9271-16843009": 5})", R"({"20306-9271-16843009": "X"} [])", "[]", "{"}) {
    std::ofstream(names_json(env_)) << bad;
    EXPECT_TRUE(displays::load_names().empty()) << bad;
    EXPECT_EQ(displays::list()[1].name, "Orrin U27");
  }
  // Whitespace after the object is accepted, so this file is read and the name shows.
  std::ofstream(names_json(env_)) << "{\"20306-9271-16843009\": \"X\"}  \n";
  EXPECT_EQ(displays::list()[1].name, "X");
  // Writing over an unreadable file starts from no names, so display 2's "X" is dropped and only
  // the new entry remains.
  std::ofstream(names_json(env_)) << "{";
  ASSERT_TRUE(displays::set_name(3, "Right"));
  EXPECT_EQ(read_text(names_json(env_)), "{\n  \"20306-9302-808464432\": \"Right\"\n}");
}

TEST_F(DisplaysTest, NameWritingFailures) {
  // The data folder cannot be made: a file stands where a folder should be.
  std::ofstream(env_.home() / "Library") << "x";
  auto r = displays::set_name(2, "Left");
  ASSERT_FALSE(r);
  // The error carries the operating system's own message for the failed folder creation.
  EXPECT_EQ(r.error().fmt(), "Not a directory (os error 20)");

  ::unsetenv("HOME");
  // With HOME unset there is no place for the file: writing fails with its own message, and
  // loading gives no names instead of an error.
  r = displays::set_name(2, "Left");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fmt(), "no data folder");
  EXPECT_TRUE(displays::load_names().empty());
}

// ---- reset ----

TEST_F(DisplaysTest, ResetPutsEveryDisplayBackToItsDefaultMode) {
  // On the virtual clock, timers armed by apply_mode wait for clk::advance instead of real time.
  clk::use_virtual();
  ds::clear_calls();
  // Every display already sits at its default, so nothing is counted and no configuration call is
  // made.
  auto count = displays::reset_all();
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0u);
  for (const auto& call : ds::call_texts()) EXPECT_EQ(call.find("Configuration"), std::string::npos) << call;

  // Display 2 switches to mode 0 with a 12-second undo; switching display 1 next undoes display 2
  // first, so reset only has display 1 left to change and counts 1.
  ASSERT_TRUE(displays::apply_mode(2, 0, 12));
  ASSERT_TRUE(displays::apply_mode(1, 2, 0));
  EXPECT_EQ(sys::current_mode(2), 3);  // the pending switch was undone first
  EXPECT_EQ(*displays::reset_all(), 1u);
  EXPECT_EQ(sys::current_mode(1), 0);
  // PENDING is shared with the revert timer, so it is read only under its mutex.
  std::lock_guard<std::mutex> g(displays::PENDING.mu);
  EXPECT_EQ(displays::PENDING.value.kind, Kind::Nothing);
}

TEST_F(DisplaysTest, ResetStopsAtTheFirstFailure) {
  clk::use_virtual();
  // Moves display 2 off its default of 3 and display 3 off its default of 0, so reset has two
  // displays to change.
  ds::edit([](std::vector<ds::Display>& all) {
    all[1].current = 0;
    all[2].current = 5;
  });
  ds::script("CGBeginDisplayConfiguration", kCGErrorCannotComplete, -1);
  Result<uint64_t> result;
  // Run on the virtual clock: the retry waits of 150, 300 and 600 ms total 1050 ms, which the two
  // seconds cover.
  clk::spawn([&] { result = displays::reset_all(); });
  clk::advance(2s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().fmt(), "CoreGraphics error 1004");
  EXPECT_EQ(sys::current_mode(3), 5);  // never reached
}

// ---- the bare switch and its retries ----

struct Timed {
  // One recorded call and its offset from the test's start in whole milliseconds, compared as a
  // pair.
  std::string text;
  int64_t ms;
  bool operator==(const Timed&) const = default;
};
// Lets gtest print readable differences between expected and recorded call sequences.
std::ostream& operator<<(std::ostream& os, const Timed& t) { return os << t.ms << "ms " << t.text; }

// Converts each recorded call's instant to whole milliseconds since start, truncating any
// remainder.
std::vector<Timed> timed_calls(clk::Instant start) {
  std::vector<Timed> out;
  for (const auto& c : ds::calls()) {
    out.push_back({c.text, std::chrono::duration_cast<std::chrono::milliseconds>(c.at - start).count()});
  }
  return out;
}

// Begin fails once and complete fails twice: the first try fails at 0, the next two at 150 and
// 450, and the fourth succeeds at 1050; each failed try is followed by a current-mode read, the
// success is not.
TEST_F(DisplaysTest, ConfigureModeRetriesAfter150And300And600Ms) {
  clk::use_virtual();
  sys::PRIVATE_API.get();
  const auto start = clk::now();
  ds::script("CGCompleteDisplayConfiguration", kCGErrorCannotComplete, 2);
  ds::script("CGBeginDisplayConfiguration", kCGErrorIllegalArgument, 1);
  ds::clear_calls();
  // Starting as an error means a switch that never finished cannot pass the assertion below.
  Result<void> result = Err("not run");
  clk::spawn([&] { result = displays::configure_mode(2, 0); });
  clk::advance(5s);
  EXPECT_EQ(timed_calls(start), (std::vector<Timed>{
                                    {"CGBeginDisplayConfiguration()", 0},
                                    {"CGSGetCurrentDisplayMode(2)", 0},
                                    {"CGBeginDisplayConfiguration()", 150},
                                    {"CGSConfigureDisplayMode(c1, 2, 0)", 150},
                                    {"CGCompleteDisplayConfiguration(c1, 1)", 150},
                                    {"CGSGetCurrentDisplayMode(2)", 150},
                                    {"CGBeginDisplayConfiguration()", 450},
                                    {"CGSConfigureDisplayMode(c2, 2, 0)", 450},
                                    {"CGCompleteDisplayConfiguration(c2, 1)", 450},
                                    {"CGSGetCurrentDisplayMode(2)", 450},
                                    {"CGBeginDisplayConfiguration()", 1050},
                                    {"CGSConfigureDisplayMode(c3, 2, 0)", 1050},
                                    {"CGCompleteDisplayConfiguration(c3, 1)", 1050},
                                }));
  ASSERT_TRUE(result);
  EXPECT_EQ(sys::current_mode(2), 0);
}

// One begin failure and three complete failures use up all four tries, the last at 1050 ms.
TEST_F(DisplaysTest, ConfigureModeGivesUpAfterFourAttempts) {
  clk::use_virtual();
  sys::PRIVATE_API.get();
  ds::script("CGCompleteDisplayConfiguration", kCGErrorCannotComplete, 3);
  ds::script("CGBeginDisplayConfiguration", kCGErrorRangeCheck, 1);
  Result<void> result;
  clk::spawn([&] { result = displays::configure_mode(2, 0); });
  clk::advance(1049ms);
  // A default-constructed Result<void> tests true, so the result still reads as unset here.
  EXPECT_TRUE(result);  // still waiting for the fourth attempt
  clk::advance(1ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().fmt(), "CoreGraphics error 1004");  // the last failing call, not the first
  EXPECT_EQ(sys::current_mode(2), 3);

  // A switch the system carried out although it reported an error counts.
  ds::script("CGCompleteDisplayConfiguration", kCGErrorCannotComplete, 1, true);
  ds::clear_calls();
  // The scripted complete failure still applies the mode, so the current-mode read after the first
  // try sees mode 0 and no retry follows.
  EXPECT_TRUE(displays::configure_mode(2, 0));
  EXPECT_EQ(ds::call_texts().size(), 4u);  // begin, switch, complete, current
}

// ---- the confirm-or-revert rule, as scenarios on the virtual clock ----

struct Step {
  // Each operation uses only some fields, as the helper constructors below show.
  enum Op { Set, Confirm, Revert, Advance, ModeIs, PendingIs, NothingPending, Fail, StaleTimer, Switches } op;
  uint32_t display = 0;
  int32_t mode = 0;
  uint64_t value = 0;  // seconds (Set), milliseconds (Advance, and how long a Set takes), generation
  std::string text;    // expected error (Set), call to fail (Fail)
  // For Set, the first element carries how long to advance the clock, as decimal text.
  std::vector<std::string> switches = {};
};

// Stores takes_ms in switches[0]; Runs parses it back with stoull, and zero means settle instead
// of advancing.
Step set(uint32_t d, int32_t m, uint64_t secs, std::string error = "ok", uint64_t takes_ms = 0) {
  return {Step::Set, d, m, secs, std::move(error), {std::to_string(takes_ms)}};
}
Step advance(std::chrono::milliseconds ms) { return {Step::Advance, 0, 0, static_cast<uint64_t>(ms.count())}; }
Step mode_is(uint32_t d, int32_t m) { return {Step::ModeIs, d, m}; }
Step pending_is(uint32_t d, int32_t m, uint64_t generation) { return {Step::PendingIs, d, m, generation}; }
Step nothing_pending() { return {Step::NothingPending}; }
Step confirm() { return {Step::Confirm}; }
Step revert() { return {Step::Revert}; }
// value holds how many times the named call is scripted to fail.
Step fail(std::string call, uint64_t times) { return {Step::Fail, 0, 0, times, std::move(call)}; }
// Arms a timer for display 0 with an older generation, as if an earlier switch's timer woke late.
Step stale_timer(uint64_t generation) { return {Step::StaleTimer, 0, 0, generation}; }
// Every switch made so far, "display->mode", undos and failed tries included.
Step switches(std::vector<std::string> all) { return {Step::Switches, 0, 0, 0, "", std::move(all)}; }

struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

// Makes gtest print the scenario's name instead of its raw bytes.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class RevertScenarioTest : public DisplaysTest, public testing::WithParamInterface<Scenario> {};

// Collects every mode switch from the call log as "display->mode", in call order.
std::vector<std::string> switches_made() {
  std::vector<std::string> out;
  const std::string prefix = "CGSConfigureDisplayMode(";
  for (const std::string& call : ds::call_texts()) {
    // rfind with position 0 only matches at the start, so this keeps just the calls that begin
    // with the prefix.
    if (call.rfind(prefix, 0) != 0) continue;
    // "CGSConfigureDisplayMode(c3, 2, 7)" -> "2->7"
    const std::string args = call.substr(call.find(", ") + 2);
    const auto comma = args.find(", ");
    // For "2, 7)", the comma is at index 1, so the display is "2" and the mode takes the one
    // character before ")", giving "2->7".
    out.push_back(args.substr(0, comma) + "->" + args.substr(comma + 2, args.size() - comma - 3));
  }
  return out;
}

TEST_P(RevertScenarioTest, Runs) {
  clk::use_virtual();
  // Ten modes per display with ids 0 to 9; display 1 starts at mode 5 and display 2 at mode 1,
  // which are the undo targets the scenarios expect.
  auto numbered = [](uint32_t id, int32_t current) {
    ds::Display d;
    d.id = id;
    for (uint32_t i = 0; i < 10; ++i) d.modes.push_back(ds::make_mode(1000 + 100 * i, 600 + 60 * i));
    d.current = current;
    return d;
  };
  ds::set_displays({numbered(1, 5), numbered(2, 1)});
  sys::PRIVATE_API.get();
  ds::clear_calls();

  const auto& steps = GetParam().steps;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    switch (s.op) {
      case Step::Set: {
        // Shared so the spawned task can outlive this step, and optional so a Set that has not
        // returned fails the assertion below.
        auto result = std::make_shared<std::optional<Result<void>>>();
        clk::spawn([result, s] { *result = displays::apply_mode(s.display, s.mode, s.value); });
        const uint64_t takes_ms = std::stoull(s.switches[0]);
        if (takes_ms > 0) {
          clk::advance(std::chrono::milliseconds(takes_ms));
        } else {
          clk::settle();
        }
        ASSERT_TRUE(result->has_value());
        EXPECT_EQ(**result ? std::string("ok") : (*result)->error().fmt(), s.text);
        break;
      }
      case Step::Confirm:
        displays::confirm_mode();
        break;
      case Step::Revert: {
        auto r = displays::revert_mode();
        // Reverting with nothing pending also succeeds, which RevertModeAtOnce checks by calling
        // it twice.
        EXPECT_TRUE(r) << r.error().fmt();
        break;
      }
      case Step::Advance:
        clk::advance(std::chrono::milliseconds(s.value));
        break;
      case Step::ModeIs:
        EXPECT_EQ(sys::current_mode(s.display), s.mode) << "display " << s.display;
        break;
      case Step::PendingIs:
      case Step::NothingPending: {
        std::lock_guard<std::mutex> g(displays::PENDING.mu);
        const displays::Pending& p = displays::PENDING.value;
        if (s.op == Step::NothingPending) {
          EXPECT_EQ(p.kind, Kind::Nothing);
        } else {
          EXPECT_EQ(p.kind, Kind::Mode);
          EXPECT_EQ(p.display, s.display);
          EXPECT_EQ(p.mode, s.mode);
          EXPECT_EQ(p.generation, s.value);
        }
        break;
      }
      case Step::Fail:
        ds::script(s.text, kCGErrorCannotComplete, static_cast<int>(s.value));
        break;
      case Step::StaleTimer:
        displays::arm_timer(0, s.value);
        break;
      case Step::Switches:
        EXPECT_EQ(switches_made(), s.switches);
        break;
    }
  }
}

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Each switch raises the generation and the pending undo keeps the first mode to go back to. In
// FailedSecondSwitchKeepsTheFirstUndo, 5000 ms, the 1050 ms of failed retries and 5949 ms add up
// to 11999 ms, still mode 7, and one more millisecond reaches the 12-second undo. A delay of
// UINT64_MAX seconds never fires, even after 200 years.
INSTANTIATE_TEST_SUITE_P(
    Table, RevertScenarioTest,
    testing::Values(
        Scenario{"ConfirmInTime",
                 {set(1, 7, 12), advance(seconds(11)), confirm(), nothing_pending(), advance(seconds(10)),
                  mode_is(1, 7), switches({"1->7"})}},
        Scenario{"TimerRevertsAtExactlyTheDelay",
                 {set(1, 7, 12), pending_is(1, 5, 1), advance(milliseconds(11999)), mode_is(1, 7),
                  advance(milliseconds(1)), mode_is(1, 5), nothing_pending(), switches({"1->7", "1->5"})}},
        Scenario{"RevertModeAtOnce",
                 {set(1, 7, 12), revert(), mode_is(1, 5), nothing_pending(), advance(seconds(20)), mode_is(1, 5),
                  revert(), switches({"1->7", "1->5"})}},
        Scenario{"SecondSwitchOnTheSameDisplayKeepsTheFirstTarget",
                 {set(1, 7, 12), advance(seconds(5)), set(1, 9, 12), pending_is(1, 5, 2),
                  advance(seconds(7)),  // the first timer wakes and does nothing
                  mode_is(1, 9), pending_is(1, 5, 2), advance(seconds(5)), mode_is(1, 5), nothing_pending(),
                  switches({"1->7", "1->9", "1->5"})}},
        Scenario{"SwitchOnAnotherDisplayRevertsThePendingOneFirst",
                 {set(1, 7, 12), set(2, 3, 12), mode_is(1, 5), mode_is(2, 3), pending_is(2, 1, 2),
                  switches({"1->7", "1->5", "2->3"}), advance(seconds(12)), mode_is(2, 1),
                  switches({"1->7", "1->5", "2->3", "2->1"})}},
        Scenario{"DelayZeroArmsNothingButStillSettlesAnotherDisplay",
                 {set(2, 3, 12), set(1, 7, 0), mode_is(2, 1), mode_is(1, 7), nothing_pending(), advance(seconds(60)),
                  mode_is(1, 7), switches({"2->3", "2->1", "1->7"})}},
        Scenario{"SameModeArmsNothingAndLeavesThePendingChange",
                 {set(2, 3, 12), set(1, 5, 12), pending_is(2, 1, 1), switches({"2->3"})}},
        Scenario{"BackToTheRevertTargetDropsThePendingChange",
                 {set(1, 7, 12), set(1, 5, 12), nothing_pending(), advance(seconds(20)), mode_is(1, 5),
                  switches({"1->7", "1->5"})}},
        Scenario{"StaleTimerDoesNothing",
                 {set(1, 7, 12), set(1, 9, 12), stale_timer(1), pending_is(1, 5, 2), mode_is(1, 9),
                  switches({"1->7", "1->9"})}},
        Scenario{"FailedSecondSwitchKeepsTheFirstUndo",
                 {set(1, 7, 12), advance(seconds(5)), fail("CGCompleteDisplayConfiguration", 4),
                  set(1, 9, 12, "CoreGraphics error 1004", 1050), mode_is(1, 7), pending_is(1, 5, 1),
                  advance(milliseconds(5949)), mode_is(1, 7), advance(milliseconds(1)), mode_is(1, 5),
                  switches({"1->7", "1->9", "1->9", "1->9", "1->9", "1->5"})}},
        Scenario{"UnknownModeFailsAndArmsNothing",
                 {set(2, 3, 12), set(1, 99, 12, "display 1 has no mode 99"), set(1, -1, 12, "display 1 has no mode -1"),
                  pending_is(2, 1, 1), mode_is(1, 5), switches({"2->3"})}},
        Scenario{"UnreadableCurrentModeChangesNothing",
                 {set(2, 3, 12), fail("CGSGetCurrentDisplayMode", 1), set(1, 7, 12, "current mode unknown"),
                  pending_is(2, 1, 1), switches({"2->3"})}},
        Scenario{"DelayTooLongForTheClockWaitsForEver",
                 {set(1, 7, UINT64_MAX), pending_is(1, 5, 1), advance(hours(24 * 365 * 200)), mode_is(1, 7),
                  pending_is(1, 5, 1), set(1, 8, 60), pending_is(1, 5, 2)}}),
    [](const testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

// ---- through the running program ----

TEST_F(DisplaysTest, RunningProgramListsDisplaysAndPutsAnUnconfirmedModeBack) {
  // Runs the real program in the background and calls its commands, checking the same rules end to
  // end.
  testing_support::RunningApp app({"--background"});
  ASSERT_TRUE(app.started());
  // Lists again on each call, so it always reports display 2's mode at that moment.
  auto current_of_2 = [&] { return app.call("list_displays").json()["ok"][1]["current"]["id"]; };

  const json::Json listed = app.call("list_displays").json()["ok"];
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["system_name"], "Built-in Panel");
  EXPECT_EQ(listed[1]["name"], "Orrin U27");
  EXPECT_EQ(listed[2]["mode_count"], 9);
  EXPECT_EQ(app.call("list_modes", {{"display", 2}}).json()["ok"].size(), 13u);
  EXPECT_EQ(app.call("list_modes", json::Json::object()).json()["err"],
            "invalid args `display` for command `list_modes`: command list_modes missing required key display");
  EXPECT_EQ(app.call("set_mode", {{"display", 2}, {"mode", 99}, {"revertSecs", 1}}).json()["err"],
            "display 2 has no mode 99");

  // Switched with a one-second timer and never confirmed: the mode comes back.
  EXPECT_EQ(app.call("set_mode", {{"display", 2}, {"mode", 0}, {"revertSecs", 1}}).body, R"({"ok":null})");
  EXPECT_EQ(current_of_2(), 0);
  for (int i = 0; i < 50 && current_of_2() != 3; ++i) platform::clock::sleep_ms(100);
  EXPECT_EQ(current_of_2(), 3);

  // Confirmed: it stays.
  app.call("set_mode", {{"display", 2}, {"mode", 0}, {"revertSecs", 1}});
  EXPECT_EQ(app.call("confirm_mode").body, R"({"ok":null})");
  // Waiting past the one-second delay shows the confirmed mode stays.
  platform::clock::sleep_ms(1500);
  EXPECT_EQ(current_of_2(), 0);
  // Only display 2 is off its default, so reset counts 1 and brings it back to mode 3.
  EXPECT_EQ(app.call("reset_modes").body, R"({"ok":1})");
  EXPECT_EQ(current_of_2(), 3);
}

}  // namespace
