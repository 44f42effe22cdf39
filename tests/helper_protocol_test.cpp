// Curves, modes, request lines, the status record and the script texts of
// the fan helper.
#include <gtest/gtest.h>

#include "helper.h"
#include "helper_client.h"
#include "helper_text.h"
#include "platform/sim/sim.h"
#include "support/sim_env.h"

namespace {

using helper::Mode;
using helper::Point;
using helper::Profile;

// The accepted curve comes back as points in the order given, and format_points writes it back as
// the same text. A plus sign before either number is accepted but does not appear in the formatted
// text, so formatting rewrites the parsed values rather than echoing the input.
TEST(HelperCurveTest, ParsePointsAcceptsAndRefuses) {
  auto ok = helper::parse_points("50:0,65:25,75:55,85:100");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<Point>{{50, 0}, {65, 25}, {75, 55}, {85, 100}}));
  EXPECT_EQ(helper::format_points(*ok), "50:0,65:25,75:55,85:100");
  auto plus = helper::parse_points("+50:+0,60:10");
  ASSERT_TRUE(plus);
  EXPECT_EQ(helper::format_points(*plus), "50:0,60:10");

  // Each refused curve is paired with the exact text its error formats to. One point and nine
  // points get the same message, so the accepted count is 2 to 8. A space or minus before the
  // temperature is refused, though a plus is accepted. 300 °C and a share of 256 fail with the
  // integer messages, not the range message, so they are refused while being read as numbers.
  const struct {
    const char* curve;
    const char* error;
  } refused[] = {
      {"50:0", "нужно от 2 до 8 точек"},
      {"20:0,30:1,40:2,50:3,60:4,70:5,80:6,90:7,100:8", "нужно от 2 до 8 точек"},
      {"", "точка вида «температура:доля»"},
      {"50", "точка вида «температура:доля»"},
      {"50:0,", "точка вида «температура:доля»"},
      {"50:0,50:10", "температура должна расти, а обороты — не падать"},
      {"50:20,60:10", "температура должна расти, а обороты — не падать"},
      {"15:0,50:10", "температура 20-110 °C, доля 0-100 %"},
      {"50:0,60:101", "температура 20-110 °C, доля 0-100 %"},
      {"50:0,111:100", "температура 20-110 °C, доля 0-100 %"},
      {"300:0,310:5", "температура — целое число"},
      {" 50:0,60:10", "температура — целое число"},
      {"-5:0,60:10", "температура — целое число"},
      {"50:abc,60:10", "доля — целое число 0-100"},
      {"50:,60:10", "доля — целое число 0-100"},
      {"50:0:1,60:10", "доля — целое число 0-100"},
      {"50:256,60:10", "доля — целое число 0-100"},
      // The first bad piece decides, before any count or order check.
      {"50:0,x", "точка вида «температура:доля»"},
  };
  // ASSERT rather than EXPECT, so error() is only read from a result that failed. The curve text
  // is streamed so that a failure names its case.
  for (const auto& c : refused) {
    auto r = helper::parse_points(c.curve);
    ASSERT_FALSE(r) << c.curve;
    EXPECT_EQ(r.error().fmt(), c.error) << c.curve;
  }
}

// parse_profile matches exactly one of three lower-case names. It returns nullopt for a different
// case or any other word.
TEST(HelperCurveTest, ModeTextsAndProfiles) {
  EXPECT_EQ(helper::mode_text(Mode::automatic()), "auto");
  EXPECT_EQ(helper::mode_text(Mode::curve(Profile::Cool)), "curve cool");
  EXPECT_EQ(helper::mode_text(Mode::manual(40)), "manual 40");
  EXPECT_EQ(helper::mode_text(Mode::custom({{50, 0}, {90, 100}})), "custom 50:0,90:100");
  EXPECT_EQ(helper::parse_profile("quiet"), Profile::Quiet);
  EXPECT_EQ(helper::parse_profile("balanced"), Profile::Balanced);
  EXPECT_EQ(helper::parse_profile("cool"), Profile::Cool);
  EXPECT_EQ(helper::parse_profile("Cool"), std::nullopt);
  EXPECT_EQ(helper::parse_profile("turbo"), std::nullopt);
}

// Each row gives a line with the kind parse_request must return, or no kind when the line must be
// refused. A mode is given only for SetMode rows. Runs of spaces, a tab, a trailing CR LF and the
// two-byte no-break space all count as white space. Keywords are case-sensitive, and any extra
// word refuses the line. The manual share must be 0-100, with an optional plus sign. The custom
// curve must be a single word that follows the parse_points rules.
TEST(HelperProtocolTest, RequestLines) {
  using K = helper::Request::Kind;
  const struct {
    const char* line;
    std::optional<K> kind;
    std::optional<Mode> mode;
  } cases[] = {
      {"ping", K::Ping, {}},
      {"  ping \r\n", K::Ping, {}},
      {"ping\xC2\xA0", K::Ping, {}},  // no-break space is white space too
      {"status", K::Status, {}},
      {"mode auto", K::SetMode, Mode::automatic()},
      {"mode   manual\t100", K::SetMode, Mode::manual(100)},
      {"mode manual +40", K::SetMode, Mode::manual(40)},
      {"mode manual 0", K::SetMode, Mode::manual(0)},
      {"mode curve cool", K::SetMode, Mode::curve(Profile::Cool)},
      {"mode custom 50:0,90:100", K::SetMode, Mode::custom({{50, 0}, {90, 100}})},
      {"", {}, {}},
      {"ping extra", {}, {}},
      {"PING", {}, {}},
      {"mode", {}, {}},
      {"mode auto now", {}, {}},
      {"mode manual", {}, {}},
      {"mode manual 101", {}, {}},
      {"mode manual -5", {}, {}},
      {"mode manual 50 x", {}, {}},
      {"mode manual 4o", {}, {}},
      {"mode curve turbo", {}, {}},
      {"mode custom 90:0,50:100", {}, {}},
      {"mode custom 50:0, 90:100", {}, {}},
      {"mode fast 1", {}, {}},
      {"status status status status status", {}, {}},
  };
  // Presence is compared first, so *c.kind and r-> are only used when both hold a value.
  for (const auto& c : cases) {
    auto r = helper::parse_request(c.line);
    ASSERT_EQ(r.has_value(), c.kind.has_value()) << c.line;
    if (!r) continue;
    EXPECT_EQ(r->kind, *c.kind) << c.line;
    // Ping and Status rows carry no mode, so their mode field is left unchecked.
    if (c.mode) {
      EXPECT_EQ(r->mode, *c.mode) << c.line;
    }
  }
}

// state_json writes every field in a fixed order. The unset error field appears as null, and the
// whole target 2400 is written as 2400.0.
TEST(HelperProtocolTest, StateJsonAndReadingItBack) {
  helper::HelperState s;
  s.version = "0.9.4";
  s.mode = "curve cool";
  s.applied = true;
  s.temp = 61.9;
  s.target = 2400;
  s.detail = "режим 1, цель 2400 вместо 2400";
  s.load = 12.5f;
  s.ahead = 0.5;
  s.cool_s = 7;
  s.driver = "NAND CH0 temp";
  const std::string text = json::dump(helper::state_json(s));
  EXPECT_EQ(text,
            "{\"version\":\"0.9.4\",\"mode\":\"curve cool\",\"applied\":true,\"temp\":61.9,\"target\":2400.0,"
            "\"detail\":\"режим 1, цель 2400 вместо 2400\",\"error\":null,\"load\":12.5,\"ahead\":0.5,"
            "\"cool_s\":7,\"driver\":\"NAND CH0 temp\"}");
  // Reading the dumped text back gives a state equal to the one written, the float load and double
  // temperature included.
  auto back = helper::read_state(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);

  // NaN and infinity have no JSON number form, and state_json writes each of them as null.
  helper::HelperState odd;
  odd.temp = NAN;
  odd.ahead = INFINITY;
  odd.load = NAN;
  auto j = helper::state_json(odd);
  EXPECT_TRUE(j["temp"].is_null());
  EXPECT_TRUE(j["ahead"].is_null());
  EXPECT_TRUE(j["load"].is_null());

  // Defaults for missing keys, unknown keys skipped.
  auto sparse = helper::read_state(" {\"version\":\"0.9.4\",\"mode\":\"auto\",\"extra\":[1]} ");
  ASSERT_TRUE(sparse);
  EXPECT_EQ(sparse->version, "0.9.4");
  EXPECT_EQ(sparse->cool_s, 0u);
  // An empty object is accepted, and every field keeps its default; here the mode reads as empty.
  EXPECT_EQ(helper::read_state("{}")->mode, "");
  // These are refused: text that is not JSON, text after the object, a top level that is not an
  // object, and a number where a string belongs. Also refused are a negative cool_s, the same key
  // twice, and a string where a boolean belongs.
  for (const char* bad : {"not json", "{} x", "[]", "{\"mode\":1}", "{\"cool_s\":-1}", "{\"mode\":\"a\",\"mode\":\"b\"}",
                          "{\"applied\":\"yes\"}"}) {
    EXPECT_FALSE(helper::read_state(bad)) << bad;
  }
}

// prefs_mode turns stored preferences into mode text. A manual share of 250 is cut down to "manual
// 100". An unknown or miscased profile falls back to balanced, while an invalid curve or an
// unknown mode falls back to auto. Fields the chosen mode does not use are ignored, such as the
// custom text "x" beside manual.
TEST(HelperPrefsModeTest, PreferencesToModeText) {
  const struct {
    const char* mode;
    const char* profile;
    uint8_t manual;
    const char* custom;
    const char* text;
  } cases[] = {
      {"auto", "cool", 50, "50:0,60:10", "auto"},
      {"manual", "balanced", 40, "x", "manual 40"},
      {"manual", "balanced", 250, "x", "manual 100"},
      {"curve", "cool", 50, "x", "curve cool"},
      {"curve", "quiet", 50, "x", "curve quiet"},
      {"curve", "turbo", 50, "x", "curve balanced"},
      {"curve", "Cool", 50, "x", "curve balanced"},
      {"custom", "balanced", 50, "+50:+0,60:10", "custom 50:0,60:10"},
      {"custom", "balanced", 50, "1:2", "auto"},
      {"fast", "balanced", 50, "50:0,60:10", "auto"},
  };
  for (const auto& c : cases) {
    prefs::Prefs p;
    p.fan_mode = c.mode;
    p.fan_profile = c.profile;
    p.fan_manual = c.manual;
    p.fan_custom = c.custom;
    EXPECT_EQ(helper::prefs_mode(p), c.text) << c.mode << " " << c.custom;
  }
}

// shell_quote wraps the text in single quotes and turns each inner quote into close-quote,
// backslash-quote, reopen. applescript_escape doubles each backslash and puts a backslash before
// each double quote.
TEST(HelperTextTest, QuotingAndEscaping) {
  EXPECT_EQ(helper::shell_quote("/tmp/it's here/App"), "'/tmp/it'\\''s here/App'");
  EXPECT_EQ(helper::applescript_escape("a\\b \"c\""), "a\\\\b \\\"c\\\"");
}

// The fixture sets up the environment that platform::system_path resolves against. Because of
// that, expected paths below are built with system_path rather than written out.
class HelperScriptTest : public testing_support::SimTest {};

TEST_F(HelperScriptTest, PropertyListAndInstallScript) {
  const std::string helper_path = platform::system_path(helper::kHelperPath).string();
  const std::string plist_path = platform::system_path(helper::kPlistPath).string();
  const std::string log_path = platform::system_path(helper::kLogPath).string();
  // The number passed, 501, becomes the third program argument after "--helper". Stderr goes to
  // the log path, and the service runs at load and is kept alive.
  const std::string plist = helper::plist_text(501);
  EXPECT_EQ(plist,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\"><dict><key>Label</key><string>app.quillhaven.helper</string>"
            "<key>ProgramArguments</key><array><string>" +
                helper_path +
                "</string><string>--helper</string><string>501</string></array>"
                "<key>RunAtLoad</key><true/><key>KeepAlive</key><true/>"
                "<key>StandardErrorPath</key><string>" +
                log_path + "</string></dict></plist>\n");

  // The script first boots out the old service and polls launchctl print up to 50 times, 0.2 s
  // apart, until the service is gone. It then copies the binary to a mktemp name beside its
  // target, clears its attributes (a failure there is ignored), sets mode and owner, and removes
  // the old file before the mv. Any failing step deletes the temporary file and yields false,
  // which stops the && chain. The property list follows the same steps. Bootstrapping is retried
  // once after a second.
  const std::string script = helper::install_script("/tmp/it's here/App", 501);
  const std::string h = "'" + helper_path + "'";
  const std::string p = "'" + plist_path + "'";
  // Each file made new, under a name no one foresees, and renamed into place.
  EXPECT_EQ(script,
            "launchctl bootout system/app.quillhaven.helper 2>/dev/null; i=0; while launchctl print "
            "system/app.quillhaven.helper >/dev/null 2>&1 && [ $i -lt 50 ]; do sleep 0.2; i=$((i+1)); done; "
            "mkdir -p -m 755 " +
                platform::system_path("/Library/PrivilegedHelperTools").string() + " && new_helper=$(mktemp " + h +
                ".XXXXXX) && { cp '/tmp/it'\\''s here/App' \"$new_helper\" && { xattr -c \"$new_helper\" || true; } "
                "&& chmod 755 \"$new_helper\" && chown root:wheel \"$new_helper\" && rm -f " +
                h + " && mv -f \"$new_helper\" " + h + " || { rm -f \"$new_helper\"; false; }; } && new_plist=$(mktemp " +
                p + ".XXXXXX) && { printf '%s' '" + plist + "' > \"$new_plist\" && chmod 644 \"$new_plist\" && " +
                "chown root:wheel \"$new_plist\" && rm -f " + p + " && mv -f \"$new_plist\" " + p +
                " || { rm -f \"$new_plist\"; false; }; } && { launchctl bootstrap system " + p +
                " || { sleep 1; launchctl bootstrap system " + p + "; }; }");

  // Uninstall ignores bootout errors, removes the helper, the property list and the socket, and
  // ends with true, so it succeeds even when nothing was installed.
  EXPECT_EQ(helper::uninstall_script(), "launchctl bootout system/app.quillhaven.helper 2>/dev/null; rm -f " + h + " " +
                                            p + " '" + platform::system_path(helper::kSocketPath).string() + "'; true");
}

}  // namespace
