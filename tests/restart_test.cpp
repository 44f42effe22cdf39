// The simulated Mac outlives the program: the real executable started
// again on the same $TMPDIR finds what a Mac keeps after an app ends, and
// nothing of what died with the app's process, however the process ended.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <string>

#include "support/exe.h"
#include "support/files.h"
#include "support/sim_env.h"

namespace {

using json::Json;
using testing_support::RunningApp;
using testing_support::slurp;

class RestartTest : public testing_support::SimTest {
 protected:
  std::filesystem::path off_json() const { return env_.home() / "Library/Application Support/Quillhaven/off.json"; }

  // Ends the program as `how` says: "quit" (its menu's Quit), "SIGTERM" or
  // "SIGKILL" (no clean-up at all).
  static void end(RunningApp& app, const std::string& how) {
    if (how == "quit") {
      app.call("quit_app");
    } else {
      ASSERT_EQ(::kill(app.pid(), how == "SIGTERM" ? SIGTERM : SIGKILL), 0);
    }
    EXPECT_NE(app.wait_exit(10000), -1) << how;
  }

  // The display `id` of "list_displays", or null.
  static Json display(RunningApp& app, uint32_t id) {
    const Json list = app.call("list_displays").json()["ok"];
    for (const Json& d : list) {
      if (d["id"] == id) return d;
    }
    return nullptr;
  }

  static std::vector<uint32_t> ids(RunningApp& app) {
    std::vector<uint32_t> out;
    const Json list = app.call("list_displays").json()["ok"];
    for (const Json& d : list) out.push_back(d["id"].get<uint32_t>());
    return out;
  }

  static Json screen(RunningApp& app) {
    return app.request("GET", "/__shell/state", "", {"X-Tessaron-Key: " + app.key()}).json()["screen"];
  }
};

// A mode switched for the session is the display's current mode at the
// next start, whether the run quit, was told to end or was killed.
TEST_F(RestartTest, AModeKeptOnADisplayIsStillCurrentAtTheNextStart) {
  struct Case {
    const char* how;
    int mode;
    const char* size;
  };
  const Case cases[] = {{"quit", 2, "1680x1050"}, {"SIGTERM", 3, "1600x900"}, {"SIGKILL", 5, "1280x720"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    {
      RunningApp app;
      ASSERT_TRUE(app.started());
      ASSERT_EQ(app.call("set_mode", Json{{"display", 3}, {"mode", c.mode}, {"revertSecs", 0}}).body, R"({"ok":null})");
      end(app, c.how);
    }
    RunningApp next;
    ASSERT_TRUE(next.started());
    const Json current = display(next, 3)["current"];
    EXPECT_EQ(current["id"], c.mode);
    EXPECT_EQ(current["width"].dump() + "x" + current["height"].dump(), c.size);
    // The screen draws it so from its first frame.
    const Json drawn = screen(next)["displays"];
    for (const Json& d : drawn) {
      if (d["id"] == 3) {
        EXPECT_EQ(std::to_string(d["width"].get<int>()) + "x" + std::to_string(d["height"].get<int>()), c.size);
      }
    }
    end(next, "quit");
  }
}

// A display switched off stays off when the run is killed; the next start
// switches it back on from off.json and empties it; without off.json the
// next run finds it off, as a Mac would.
TEST_F(RestartTest, ADisplaySwitchedOffOutlivesAKilledRun) {
  struct Case {
    bool off_json_kept;
    std::vector<uint32_t> online;
    const char* off_json_after;
  };
  const Case cases[] = {{true, {1, 2, 3}, "[]"}, {false, {1, 3}, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.off_json_kept ? "off.json kept" : "off.json removed");
    testing_support::SimEnv fresh;
    const auto off = fresh.home() / "Library/Application Support/Quillhaven/off.json";
    {
      RunningApp app;
      ASSERT_TRUE(app.started());
      ASSERT_EQ(app.call("display_disable", Json{{"display", 2}, {"revertSecs", 0}}).body, R"({"ok":null})");
      EXPECT_EQ(ids(app), (std::vector<uint32_t>{1, 3}));
      end(app, "SIGKILL");
    }
    if (!c.off_json_kept) std::filesystem::remove(off);
    RunningApp next;
    ASSERT_TRUE(next.started());
    EXPECT_EQ(ids(next), c.online);
    EXPECT_EQ(next.call("displays_off").body, R"({"ok":[]})");
    EXPECT_EQ(slurp(off), c.off_json_after);
    end(next, "quit");
  }
}

// The Accessibility grant made on the screen is the machine's: still there
// at the next start, and the screen shows it so.
TEST_F(RestartTest, AccessibilityGrantedOnTheScreenStaysGranted) {
  {
    RunningApp app;
    ASSERT_TRUE(app.started());
    EXPECT_EQ(screen(app)["accessibility"]["trusted"], false);
    const auto r = app.request("POST", "/__shell/action", R"({"action":"accessibility","trusted":true})",
                               {"X-Tessaron-Key: " + app.key()});
    ASSERT_EQ(r.status, 200) << r.body;
    end(app, "quit");
  }
  RunningApp next;
  ASSERT_TRUE(next.started());
  EXPECT_EQ(screen(next)["accessibility"]["trusted"], true);
  end(next, "quit");
}

// A flexible HiDPI virtual display dies with the process that made it:
// after a kill the next run finds the three physical displays, and display
// 2 mirrors nothing.
TEST_F(RestartTest, AVirtualDisplayIsGoneAfterAKill) {
  {
    RunningApp app;
    ASSERT_TRUE(app.started());
    const Json r = app.call("flexible_hidpi_on", Json{{"display", 2}, {"width", 1920}, {"height", 1080}, {"hz", 60}}).json();
    ASSERT_TRUE(r["ok"].contains("id")) << r.dump();
    EXPECT_EQ(display(app, 2)["mirror_of"], r["ok"]["id"]);
    EXPECT_EQ(ids(app).size(), 4u);
    end(app, "SIGKILL");
  }
  RunningApp next;
  ASSERT_TRUE(next.started());
  EXPECT_EQ(ids(next), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(display(next, 2)["mirror_of"], nullptr);
  end(next, "quit");
}

}  // namespace
