// The menu-bar item, its menu and windows: panel placement, toggling, presence, language, events.
#include "tray.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/base/clock.h"
#include "support/event_stream.h"
#include "support/exe.h"
#include "support/sim_env.h"
#include "lib.h"

namespace {

using namespace std::chrono_literals;
namespace clk = platform::clock;
using testing_support::EventStream;
namespace shell = platform::shell;
using json::Json;
using shell::Monitor;
using shell::Rect;
using shell::TrayEvent;

// Each test builds a fresh shell app on the virtual clock, with port 0 and no browser opening.
// Windows, menus, monitors and the menu-bar item are then state the test can read back through
// app().
class TrayTest : public testing_support::SimTest {
 protected:
  void SetUp() override {
    // The virtual clock has to be active before build, so that the 300 ms reopen block in the
    // toggle test is measured by clk::advance and not by wall time.
    clk::use_virtual();
    shell::Options options;
    options.port = 0;
    options.open_browser = false;
    auto built = shell::build({}, lib::context(), options);
    // A failed build stops the test here with the error text, and app_ stays empty.
    ASSERT_TRUE(built) << built.error();
    app_.emplace(*built);
  }
  shell::App& app() { return *app_; }
  // Returns a copy of the "quick" panel's current state, so each call sees the latest values. The
  // panel exists only after tray::init.
  shell::WindowState quick() { return *app_->window("quick"); }
  // The defaults send a left-button release of kind Click, the only event that toggles the panel.
  // The rect is fixed at x 1000, width 44, height 24. On a 1440-wide monitor at scale 1 the panel
  // therefore lands at x = 1022 - 170 = 852 and y = 24 + 6 = 30.
  void click(TrayEvent::Button button = TrayEvent::Button::Left, TrayEvent::State state = TrayEvent::State::Up,
             TrayEvent::Kind kind = TrayEvent::Kind::Click) {
    TrayEvent e;
    e.kind = kind;
    e.button = button;
    e.state = state;
    e.rect = {1000, 0, 44, 24};
    tray::on_icon_event(app(), e);
  }

  // Optional so that SetUp can emplace it only once build has succeeded.
  std::optional<shell::App> app_;
};

// Expected values come from a 340-point panel centred under the item, placed 6 points below it and
// kept 6 points from the monitor edges, all scaled by the monitor's factor. At scale 2 the item
// centre is 1000 + 22 = 1022, so x = 1022 - 340 and y = 48 + 12. On a 300-wide monitor the right
// limit is 300 - 340 - 6 = -46 and the left margin of 6 wins. Left of the main monitor, -180 - 170
// = -350 is still inside the right limit of -346.
TEST(TrayPlacementTest, PanelStaysInsideTheMonitorUnderTheItem) {
  struct Case {
    const char* what;
    Rect item;
    std::optional<Monitor> monitor;
    int32_t x, y;
  };
  const Monitor retina{0, 0, 2560, 1600, 2};
  const Case cases[] = {
      {"centred under the item", {1000, 0, 44, 48}, retina, 1022 - 340, 48 + 12},
      {"far right: 2560 - 680 - 12", {2520, 0, 40, 48}, retina, 1868, 60},
      {"far left: 12 from the edge", {0, 0, 40, 48}, retina, 12, 60},
      {"monitor narrower than the panel", {100, 0, 40, 24}, Monitor{0, 0, 300, 600, 1}, 6, 30},
      {"monitor left of the main one", {-200, 0, 40, 24}, Monitor{-1920, 0, 1920, 1080, 1}, -350, 30},
      {"no monitor: unscaled, centred on the item", {2520, 0, 40, 48}, std::nullopt, 2370, 54},
      {"halves round away from zero", {0.5, 0.25, 40, 24}, std::nullopt, -150, 30},
  };
  // Without a monitor nothing is scaled or clamped: 2540 - 170 = 2370, and 20.5 - 170 = -149.5
  // rounds to -150 while y is 30.25 and rounds to 30.
  for (const auto& c : cases) {
    const tray::Position p = tray::quick_position(c.item, c.monitor);
    EXPECT_EQ(p.x, c.x) << c.what;
    EXPECT_EQ(p.y, c.y) << c.what;
  }
}

// tray::app() stays null until init. Init creates the quick panel and the HUD hidden, builds the
// English menu and shows the menu-bar item.
TEST_F(TrayTest, InitBuildsHiddenWindowsAndAnEnglishMenu) {
  EXPECT_FALSE(tray::app());
  ASSERT_TRUE(tray::init(app()));
  ASSERT_TRUE(tray::app());

  const auto q = quick();
  EXPECT_EQ(q.url, "quick.html");
  EXPECT_EQ(q.title, "Tessaron");
  EXPECT_EQ(std::pair(q.width, q.height), std::pair(340.0, 520.0));
  EXPECT_FALSE(q.visible);
  // The panel is borderless and fixed-size, floats on top across workspaces and accepts focus. The
  // HUD, by contrast, lets mouse input pass through and never takes focus.
  EXPECT_FALSE(q.decorations || q.resizable || q.ignore_mouse);
  EXPECT_TRUE(q.shadow && q.focusable && q.transparent && q.always_on_top && q.all_workspaces);
  EXPECT_EQ(q.effect_radius, 16);

  const auto h = *app().window("hud");
  EXPECT_EQ(h.title, "Tessaron HUD");
  EXPECT_EQ(std::pair(h.width, h.height), std::pair(300.0, 44.0));
  EXPECT_FALSE(h.visible || h.shadow || h.focusable);
  EXPECT_TRUE(h.ignore_mouse);
  EXPECT_EQ(h.level, 1500);
  EXPECT_EQ(h.effect_radius, 22);

  const auto menu = app().menu("main");
  ASSERT_EQ(menu.size(), 2u);
  EXPECT_EQ(menu[0].id, "show");
  EXPECT_EQ(menu[0].text, "Show Tessaron");
  EXPECT_EQ(menu[1].id, "quit");
  EXPECT_EQ(menu[1].text, "Quit");
  EXPECT_EQ(app().tray_visible("main"), true);

  // A second run finds its windows there already.
  auto again = tray::init(app());
  // Init does not reuse existing windows. The second call fails on the first window it creates,
  // "quick", and names it in the error.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().fmt(), "a window labelled \"quick\" already exists");
}

// A focus loss hides the panel and opens a window during which a click on the item leaves the
// panel hidden. The window covers elapsed times below 300 ms.
TEST_F(TrayTest, LeftReleaseTogglesThePanelAndAFocusLossBlocksReopeningFor300ms) {
  ASSERT_TRUE(tray::init(app()));
  app().set_monitors({Monitor{0, 0, 1440, 900, 1}});

  // Presses, other buttons, double clicks and hovering do nothing.
  click(TrayEvent::Button::Left, TrayEvent::State::Down);
  click(TrayEvent::Button::Right);
  click(TrayEvent::Button::Middle);
  click(TrayEvent::Button::Left, TrayEvent::State::Up, TrayEvent::Kind::DoubleClick);
  click(TrayEvent::Button::Left, TrayEvent::State::Up, TrayEvent::Kind::Enter);
  EXPECT_FALSE(quick().visible);

  // The first qualifying click shows and focuses the panel at 852, 30. Each later qualifying click
  // flips its visibility.
  click();
  EXPECT_TRUE(quick().visible);
  EXPECT_TRUE(quick().focused);
  EXPECT_EQ(std::pair(quick().x, quick().y), std::pair(852.0, 30.0));
  click();
  EXPECT_FALSE(quick().visible);
  click();
  EXPECT_TRUE(quick().visible);

  // The click on the item takes the focus first: the panel hides, and the
  // click itself must not bring it back.
  tray::on_window_event(app(), "quick", shell::kUnfocused);
  EXPECT_FALSE(quick().visible);
  // At 299 ms the click is still swallowed. One more millisecond, 300 ms in total, lets the next
  // click open the panel.
  clk::advance(299ms);
  click();
  EXPECT_FALSE(quick().visible);
  clk::advance(1ms);
  click();
  EXPECT_TRUE(quick().visible);
}

// show_main makes main visible first. A close request on main then only hides it, even while it is
// minimised.
TEST_F(TrayTest, ClosingMainHidesItAndShowMainBringsItBack) {
  ASSERT_TRUE(tray::init(app()));
  tray::show_main(app());
  app().update_window("main", [](shell::WindowState& w) { w.minimized = true; });
  tray::on_window_event(app(), "main", shell::kCloseRequested);
  EXPECT_FALSE(app().window("main")->visible);
  // Other windows' and other events are ignored.
  app().show("hud");
  tray::on_window_event(app(), "hud", shell::kUnfocused);
  tray::on_window_event(app(), "main", shell::kUnfocused);
  // The HUD stays visible after its own focus loss, and main is untouched by its focus loss. Only
  // the "quick" label reacts to losing focus.
  EXPECT_TRUE(app().window("hud")->visible);

  // The "show" menu item restores main in full: visible, no longer minimised, and focused.
  tray::on_menu_event(app(), "show");
  const auto m = *app().window("main");
  EXPECT_TRUE(m.visible);
  EXPECT_FALSE(m.minimized);
  EXPECT_TRUE(m.focused);
}

// Presence maps to two independent flags, with Hidden clearing both. The cases run in sequence on
// one app, so each apply must set both flags rather than only turning one on.
TEST_F(TrayTest, PresenceSetsTheDockIconAndTheMenuBarItem) {
  ASSERT_TRUE(tray::init(app()));
  struct Case {
    prefs::Presence presence;
    bool dock, item;
  };
  const Case cases[] = {{prefs::Presence::Dock, true, false},
                        {prefs::Presence::Hidden, false, false},
                        {prefs::Presence::Menubar, false, true},
                        {prefs::Presence::Both, true, true}};
  for (const auto& c : cases) {
    tray::apply_presence(app(), c.presence);
    EXPECT_EQ(app().dock_icon(), c.dock) << prefs::presence_name(c.presence);
    EXPECT_EQ(app().tray_visible("main"), c.item) << prefs::presence_name(c.presence);
  }
}

// Before init there is no panel, so fit_quick returns without effect. After init the height is
// clamped into 120..832 and the width stays 340: -1 and 50 give 120, and 5000 gives 832.
TEST_F(TrayTest, FitQuickClampsTheHeightAndWaitsForInit) {
  tray::fit_quick(400);  // nothing to resize yet, and no handle
  ASSERT_TRUE(tray::init(app()));
  const std::pair<double, double> cases[] = {{50, 120}, {120, 120}, {400, 400}, {832, 832}, {5000, 832}, {-1, 120}};
  for (const auto& [asked, got] : cases) {
    tray::fit_quick(asked);
    EXPECT_EQ(std::pair(quick().width, quick().height), std::pair(340.0, got)) << asked;
  }
}

// Only an exact two-letter code selects a translation. "de-DE", "xx", "" and "en" all give
// English.
TEST_F(TrayTest, MenuSpeaksTheLanguageOfTheExactTwoLetterCode) {
  tray::set_language(app(), "de");  // no menu yet: nothing happens
  ASSERT_TRUE(tray::init(app()));
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"de", "Tessaron anzeigen", "Beenden"},   {"ru", "Показать Tessaron", "Выход"},
      {"es", "Mostrar Tessaron", "Salir"},      {"fr", "Afficher Tessaron", "Quitter"},
      {"pt", "Mostrar o Tessaron", "Sair"},     {"zh", "显示 Tessaron", "退出"},
      {"ja", "Tessaron を表示", "終了"},        {"ko", "Tessaron 열기", "종료"},
      {"xx", "Show Tessaron", "Quit"},          {"de-DE", "Show Tessaron", "Quit"},
      {"", "Show Tessaron", "Quit"},            {"en", "Show Tessaron", "Quit"},
  };
  for (const auto& [lang, show, quit] : cases) {
    // Switching to Japanese first forces every case to rewrite the text. This shows that unknown
    // codes reset the menu to English instead of keeping the previous language.
    tray::set_language(app(), "ja");
    tray::set_language(app(), lang);
    const auto menu = app().menu("main");
    EXPECT_EQ(menu[0].text, show) << lang;
    EXPECT_EQ(menu[1].text, quit) << lang;
  }
}

// Events sent before init are dropped. Those sent after it reach the page stream in order, as
// event and data lines with a JSON payload; notify sends null as its data.
TEST_F(TrayTest, EventsReachThePagesOnlyAfterInit) {
  EventStream events(app());
  // Waiting for the "__shell" event makes sure the stream is connected before anything is sent.
  // The later wait_for returns only what arrived after this point, up to and including the matched
  // event, which is why its expected text starts at brightness.
  events.wait_for("event: __shell");
  tray::brightness_changed(1, 10);  // before init: lost
  ASSERT_TRUE(tray::init(app()));
  tray::brightness_changed(2, 55);
  tray::volume_changed(30, true);
  // A name with a space and "!" produces no event and no error. "end" only serves as a marker for
  // the wait.
  tray::notify("bad name!");  // refused by the shell, silently
  tray::notify("autostart-on");
  tray::notify("end");
  EXPECT_EQ(events.wait_for("event: end"),
            "event: brightness\ndata: {\"display\":2,\"percent\":55}\n\n"
            "event: volume\ndata: {\"pct\":30,\"muted\":true}\n\n"
            "event: autostart-on\ndata: null\n\n"
            "event: end\ndata: null\n\n");
}

// Drives a separately started program over its HTTP shell endpoints. Every request carries the
// app's key in a header.
class TrayAppTest : public testing_support::SimTest {
 protected:
  Json state(testing_support::RunningApp& app) {
    return app.request("GET", "/__shell/state", "", {"X-Tessaron-Key: " + app.key()}).json();
  }
  // Looks up a window by label in a fresh state snapshot and returns null when no window matches.
  Json window(testing_support::RunningApp& app, const std::string& label) {
    const Json s = state(app);
    for (const auto& w : s["windows"]) {
      if (w["label"] == label) return w;
    }
    return nullptr;
  }
  // The response is not checked. Ordering relies on later calls, which wait behind the queued
  // work.
  void action(testing_support::RunningApp& app, const std::string& body) {
    app.request("POST", "/__shell/action", body, {"X-Tessaron-Key: " + app.key()});
  }
};

TEST_F(TrayAppTest, TheScreensClicksAndThePanelsCommands) {
  // --background starts the program without showing main.
  testing_support::RunningApp app({"--background"});
  ASSERT_TRUE(app.started());
  // There is one 1280x800 monitor at scale 1. The click centred at 1265 would put the panel at
  // 1095, but the right limit 1280 - 340 - 6 = 934 clamps it.
  action(app, R"({"action":"monitors","monitors":[{"x":0,"y":0,"width":1280,"height":800,"scale":1}]})");
  action(app, R"({"action":"tray","id":"main","kind":"click","button":"left","state":"up",)"
              R"("rect":{"x":1250,"y":0,"width":30,"height":24}})");
  // The commands below run after the click on the main thread.
  EXPECT_EQ(app.call("quick_fit", Json{{"height", 50}}, "quick").body, R"({"ok":null})");
  Json q = window(app, "quick");
  EXPECT_EQ(q["visible"], true);
  EXPECT_EQ(q["x"], 1280 - 340 - 6);
  EXPECT_EQ(q["y"], 30);
  // The requested height of 50 is raised to the 120 minimum.
  EXPECT_EQ(q["height"], 120);
  EXPECT_EQ(q["focused"], true);
  // focus_count counts the focus requests the window has received.
  EXPECT_EQ(q["focus_count"], 1);

  EXPECT_EQ(app.call("set_language", Json{{"lang", "fr"}}).body, R"({"ok":null})");
  // The click queued the level task behind "quick_fit"; it has run by now.
  EXPECT_EQ(window(app, "quick")["level"], 101);
  // trays[0] is the "main" item, and its menu has been rewritten in French.
  Json menu = state(app)["trays"][0]["menu"];
  EXPECT_EQ(menu[0]["text"], "Afficher Tessaron");
  EXPECT_EQ(menu[1]["text"], "Quitter");
  // An empty argument object is rejected during argument parsing, before the command runs, with
  // the key named in the error.
  EXPECT_EQ(app.call("set_language", Json::object()).json()["err"],
            "invalid args `lang` for command `set_language`: command set_language missing required key lang");

  // Clicking elsewhere on the screen takes the focus: the panel hides.
  action(app, R"({"action":"blur"})");
  // By the time show_main replies, the earlier blur has been handled. The panel is hidden and
  // unfocused with focus_count still 1, while main is visible and focused.
  EXPECT_EQ(app.call("show_main").body, R"({"ok":null})");
  q = window(app, "quick");
  EXPECT_EQ(q["visible"], false);
  EXPECT_EQ(std::pair(q["focused"], q["focus_count"]), std::pair(Json(false), Json(1)));
  Json main = window(app, "main");
  EXPECT_EQ(main["visible"], true);
  EXPECT_EQ(main["focused"], true);
  // Asked again while it has the focus: counted, so the screen focuses its
  // page again.
  const int asked = main["focus_count"];
  EXPECT_EQ(app.call("show_main").body, R"({"ok":null})");
  EXPECT_EQ(window(app, "main")["focus_count"], asked + 1);

  // The menu's "Quit" ends the program with status 0.
  action(app, R"({"action":"menu","item":"quit"})");
  EXPECT_EQ(app.wait_exit(5000), 0);
}

// "press":true makes the action deliver a press before the click. This matches what a real gesture
// does when the panel has focus.
TEST_F(TrayAppTest, APressOnTheItemHidesThePanelAndItsClickDoesNotBringItBack) {
  testing_support::RunningApp app({"--background"});
  ASSERT_TRUE(app.started());
  action(app, R"({"action":"monitors","monitors":[{"x":0,"y":0,"width":1280,"height":800,"scale":1}]})");
  const std::string click = R"({"action":"tray","id":"main","kind":"click","button":"left","state":"up",)"
                            R"("rect":{"x":1250,"y":0,"width":30,"height":24},"press":true})";
  action(app, click);
  // The quick_fit reply serves as a barrier: work queued by the click has run before the state is
  // read.
  EXPECT_EQ(app.call("quick_fit", Json{{"height", 50}}, "quick").body, R"({"ok":null})");
  EXPECT_EQ(window(app, "quick")["visible"], true);

  // The press blurs the panel, which hides; the click right behind it is
  // the same gesture and leaves it hidden.
  action(app, click);
  // The second gesture leaves the panel hidden because its press took the focus away first.
  EXPECT_EQ(app.call("quick_fit", Json{{"height", 50}}, "quick").body, R"({"ok":null})");
  EXPECT_EQ(window(app, "quick")["visible"], false);
}

}  // namespace
