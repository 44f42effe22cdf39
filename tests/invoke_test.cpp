// The command bridge: the table, argument errors, pool work answered once, and main-thread commands.
#include "invoke.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>

#include "platform/shell/runtime.h"

namespace {

using invoke::Invoke;
using json::Json;

// Collects every answer a call gets.
struct Answers {
  // Guards `got`. The reply callback runs on whichever thread answers, so every append and every
  // read of `got` must hold this lock.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<bool, std::string>> got;

  // Each call makes a fresh Reply whose callback records the (ok, body) pair and wakes any waiter.
  // The lambda captures `this`, so the Answers must outlive every channel it hands out and every
  // answer still pending on them.
  std::shared_ptr<platform::shell::Reply> channel() {
    return std::make_shared<platform::shell::Reply>([this](bool ok, std::string body) {
      std::lock_guard<std::mutex> g(mu);
      got.emplace_back(ok, std::move(body));
      cv.notify_all();
    });
  }
  // Gives up after ten seconds instead of hanging. Callers then check `got.size()` themselves, so
  // a missing answer fails an assertion rather than blocking the run.
  void wait_for(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() >= n; });
  }
};

// Builds a call the way the bridge would. The body goes through parse_strict, and both the value
// and its list of repeated keys are copied in so that `arg` can report duplicates. `parsed` is
// dereferenced unchecked, so every body passed here must be valid JSON.
Invoke make_call(const std::string& command, const std::string& body) {
  Invoke call;
  call.command = command;
  auto parsed = json::parse_strict(body);
  call.args = parsed->value;
  call.duplicates = parsed->duplicates;
  return call;
}

// `find` matches names exactly: a different case ("Dim"), a trailing space or a prefix ("di") all
// give nullptr.
TEST(InvokeTest, TableHasTheFiftyNineCommandsOnceEach) {
  std::set<std::string> names;
  int tasks = 0;
  for (const auto& c : invoke::commands()) {
    names.insert(std::string(c.name));
    // Any command whose `runs` is not Main counts as a task, so 18 of the 59 go off the main
    // thread.
    if (c.runs != invoke::Runs::Main) ++tasks;
  }
  EXPECT_EQ(invoke::commands().size(), 59u);
  EXPECT_EQ(names.size(), 59u);
  EXPECT_EQ(tasks, 18);
  EXPECT_EQ(invoke::find("banner_move")->runs, invoke::Runs::Async);
  EXPECT_EQ(invoke::find("Dim"), nullptr);
  EXPECT_EQ(invoke::find("dim "), nullptr);
  EXPECT_EQ(invoke::find("di"), nullptr);
}

TEST(InvokeTest, ArgumentErrors) {
  struct Case {
    const char* command;
    const char* body;
    const char* key;
    const char* type;
    const char* error;  // nullptr: accepted
  };
  // Each row names the reader to use. Accepted rows (nullptr) expect an empty string. Rejections
  // are wrapped as "invalid args `key` for command `name`: reason".
  const Case cases[] = {
      {"list_modes", "{}", "display", "u32",
       "invalid args `display` for command `list_modes`: command list_modes missing required key display"},
      {"list_modes", R"({"display":"1"})", "display", "u32",
       "invalid args `display` for command `list_modes`: invalid type: string \"1\", expected u32"},
      {"list_modes", R"({"display":1.5})", "display", "u32",
       "invalid args `display` for command `list_modes`: invalid type: floating point `1.5`, expected u32"},
      {"list_modes", R"({"display":null})", "display", "u32",
       "invalid args `display` for command `list_modes`: invalid type: null, expected u32"},
      {"ddc_read", R"({"code":300})", "code", "u8",
       "invalid args `code` for command `ddc_read`: invalid value: integer `300`, expected u8"},
      {"volume_set", R"({"pct":-1})", "pct", "u8",
       "invalid args `pct` for command `volume_set`: invalid value: integer `-1`, expected u8"},
      {"set_mode", R"({"mode":-3})", "mode", "i32", nullptr},
      {"set_mode", R"({"revertSecs":18446744073709551615})", "revertSecs", "u64", nullptr},
      {"set_display_name", R"({"name":5})", "name", "text",
       "invalid args `name` for command `set_display_name`: invalid type: integer `5`, expected a string"},
      {"profile_save", R"({})", "brightness", "opt u8", nullptr},
      {"profile_save", R"({"brightness":null})", "brightness", "opt u8", nullptr},
      {"profile_save", R"({"brightness":256})", "brightness", "opt u8",
       "invalid args `brightness` for command `profile_save`: invalid value: integer `256`, expected u8"},
      {"dim", R"({"display":1,"display":2})", "display", "u32",
       "invalid args `display` for command `dim`: duplicate field `display`"},
      {"auto_set", R"({"config":{"enabled":true,"enabled":false}})", "config", "text",
       "invalid args `config` for command `auto_set`: duplicate field `enabled`"},
      // A key repeated inside another argument, even one keyed "", is that one's.
      {"dim", R"({"":{"display":1,"display":2},"display":3})", "display", "u32", nullptr},
      // Whatever was repeated before, the argument's own repeat is found.
      {"quick_fit", R"({"zz":0,"zz":0,"height":1,"height":2})", "height", "f64",
       "invalid args `height` for command `quick_fit`: duplicate field `height`"},
      {"quick_fit", R"({"zz":0,"zz":0,"zz":0,"height":1,"yy":[{"a":1,"a":2}],"height":2})", "height", "f64",
       "invalid args `height` for command `quick_fit`: duplicate field `height`"},
      {"auto_set", R"({"other":{"a":1,"a":2},"config":{"enabled":true,"source":"sync","source":"schedule"}})", "config",
       "text", "invalid args `config` for command `auto_set`: duplicate field `source`"},
      {"auto_set", R"({"config":{"enabled":true,"points":[{"minute":1},{"minute":2,"minute":3}]}})", "config", "text",
       "invalid args `config` for command `auto_set`: duplicate field `minute`"},
      // The first of the argument's repeats in the text.
      {"night_set", R"({"state":{"on":true,"on":false,"mode":1,"mode":2}})", "state", "text",
       "invalid args `state` for command `night_set`: duplicate field `on`"},
      // Keys that no argument reads are never looked at, repeated or not.
      {"quick_fit", R"({"zz":0,"zz":0,"height":1})", "height", "f64", nullptr},
  };
  // Only the reader whose type string matches the row runs. A row with an unlisted type leaves
  // `got` empty and would pass as accepted.
  for (const auto& c : cases) {
    Invoke call = make_call(c.command, c.body);
    std::string got;
    std::string type = c.type;
    // Generic so one lambda takes every Result type. Success becomes "" and failure becomes the
    // formatted error.
    auto take = [&](auto r) { got = r ? "" : r.error().fmt(); };
    if (type == "u32") take(invoke::arg<uint32_t>(call, c.key));
    if (type == "u8") take(invoke::arg<uint8_t>(call, c.key));
    if (type == "i32") take(invoke::arg<int32_t>(call, c.key));
    if (type == "u64") take(invoke::arg<uint64_t>(call, c.key));
    if (type == "f64") take(invoke::arg<double>(call, c.key));
    if (type == "text") take(invoke::arg<std::string>(call, c.key));
    if (type == "opt u8") take(invoke::opt_arg<uint8_t>(call, c.key));
    EXPECT_EQ(got, c.error ? c.error : "") << c.command << " " << c.body;
  }
}

// An absent key and an explicit null both read as nullopt, while 40 reads as 40. The outer Result
// is success in all three cases.
TEST(InvokeTest, OptionalArgumentAbsentOrNullIsNone) {
  Invoke absent = make_call("profile_save", "{}");
  Invoke null = make_call("profile_save", R"({"brightness":null})");
  Invoke given = make_call("profile_save", R"({"brightness":40})");
  EXPECT_EQ(invoke::opt_arg<uint8_t>(absent, "brightness").value(), std::nullopt);
  EXPECT_EQ(invoke::opt_arg<uint8_t>(null, "brightness").value(), std::nullopt);
  EXPECT_EQ(invoke::opt_arg<uint8_t>(given, "brightness").value(), std::optional<uint8_t>(40));
}

TEST(InvokeTest, PoolWorkIsAnsweredExactlyOnce) {
  struct Case {
    std::function<Result<Json>()> work;
    std::function<Json()> on_abnormal;
    bool ok;
    std::string body;
  };
  // Rows cover a plain value, an Err whose text is passed through unchanged, a thrown exception
  // with a message, a thrown non-exception, and a throw that `on_abnormal` turns into a successful
  // answer with its own JSON.
  std::vector<Case> cases = {
      {[] { return Result<Json>(json::f32(0.1f)); }, nullptr, true, "0.1"},
      {[] { return Result<Json>(Err("brightness 0-100, input 0-255")); }, nullptr, false,
       "brightness 0-100, input 0-255"},
      {[]() -> Result<Json> { throw std::runtime_error("boom"); }, nullptr, false, "panicked with message \"boom\""},
      {[]() -> Result<Json> { throw 42; }, nullptr, false, "panicked"},
      {[]() -> Result<Json> { throw std::runtime_error("x"); },
       [] { return Json::parse(R"({"installed":false,"running":false,"outdated":false,"state":null})"); }, true,
       R"({"installed":false,"running":false,"outdated":false,"state":null})"},
  };
  for (auto& c : cases) {
    // Declared outside the inner block so it outlives the call and its reply channel.
    Answers answers;
    {
      // The caller's Invoke is destroyed at the end of this block, possibly before the work runs.
      // The answer counted below must still be the only one, so neither the drop nor the pool may
      // answer twice.
      Invoke call = make_call("sysmon", "{}");
      call.reply = answers.channel();
      invoke::run_on_pool(call, c.work, c.on_abnormal);
    }
    answers.wait_for(1);
    // After the first answer arrives, a duplicate gets 20 ms to show up before the count is
    // checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // room for a wrong second answer
    std::lock_guard<std::mutex> g(answers.mu);
    ASSERT_EQ(answers.got.size(), 1u) << c.body;
    EXPECT_EQ(answers.got[0].first, c.ok) << c.body;
    // Panic answers are only checked at both ends: they must begin with "task " and end with the
    // expected text. Whatever sits between is not compared.
    if (c.body.starts_with("panicked")) {
      EXPECT_TRUE(answers.got[0].second.starts_with("task ")) << answers.got[0].second;
      EXPECT_TRUE(answers.got[0].second.ends_with(c.body)) << answers.got[0].second;
    } else {
      EXPECT_EQ(answers.got[0].second, c.body);
    }
  }
}

// Makes the next thread start fail, so the pool cannot run the work. The call must still receive
// exactly one answer: a failure carrying the OS error text.
TEST(InvokeTest, NoPoolThreadStillAnswers) {
  platform::runtime::fail_thread_starts_for_test(1);
  Answers answers;
  Invoke call = make_call("ddc_read", "{}");
  call.reply = answers.channel();
  invoke::run_on_pool(call, [] { return Result<Json>(Json()); });
  answers.wait_for(1);
  ASSERT_EQ(answers.got.size(), 1u);
  EXPECT_FALSE(answers.got[0].first);
  EXPECT_EQ(answers.got[0].second, "OS can't spawn worker thread: Resource temporarily unavailable (os error 11)");
}

// The channel is never used and is destroyed at the end of this block. Its callback runs during
// that destruction on this thread, so `got` can be read at once without waiting.
TEST(InvokeTest, DroppedCallIsAnsweredByItsChannel) {
  Answers answers;
  { auto channel = answers.channel(); }
  ASSERT_EQ(answers.got.size(), 1u);
  EXPECT_EQ(answers.got[0], std::make_pair(false, std::string("the command ended without an answer")));
}

}  // namespace

namespace {

// If the pool ran fewer than four at a time, the waiting items would time out after ten seconds
// and answer Err("ran alone"), which makes `ok` false.
TEST(InvokeTest, PoolRunsSeveralTasksAtOnce) {
  // Four work items that each wait until all four are running: they can only
  // finish if the pool runs them side by side.
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  Answers answers;
  for (int i = 0; i < 4; ++i) {
    Invoke call = make_call("ddc_write", "{}");
    call.reply = answers.channel();
    // `i` is captured by value because the loop moves on. `mu`, `cv` and `running` are captured by
    // reference, and the test waits for all four answers before they go out of scope.
    invoke::run_on_pool(call, [&, i]() -> Result<Json> {
      std::unique_lock<std::mutex> lock(mu);
      ++running;
      cv.notify_all();
      // `wait_for` with a predicate returns that predicate's value, so `all` is false only on
      // timeout.
      bool all = cv.wait_for(lock, std::chrono::seconds(10), [&] { return running == 4; });
      return all ? Result<Json>(Json(i)) : Result<Json>(Err("ran alone"));
    });
  }
  // The caller (the main thread in the program) is free meanwhile.
  answers.wait_for(4);
  std::lock_guard<std::mutex> g(answers.mu);
  ASSERT_EQ(answers.got.size(), 4u);
  for (const auto& [ok, body] : answers.got) EXPECT_TRUE(ok) << body;
}

}  // namespace

#include "bright.h"
#include "lib.h"
#include "platform/mac/cg_gamma.h"
#include "platform/mac/cg_gamma_testing.h"
#include "support/sim_env.h"

namespace {

// Sends one command to `app` as the bridge would; its answer.
std::pair<bool, std::string> answer_of(platform::shell::App& app, const std::string& command, const std::string& body) {
  Answers answers;
  Invoke call = make_call(command, body);
  call.reply = answers.channel();
  EXPECT_TRUE(invoke::dispatch_command(app, call));
  answers.wait_for(1);
  std::lock_guard<std::mutex> g(answers.mu);
  return answers.got.at(0);
}

class MainThreadCommandsTest : public testing_support::SimTest {
 protected:
  // Port 0 and no browser. Because `app` is static, it is built on the first `run` and then shared
  // by every test in this fixture, so state it keeps carries from one test to the next.
  std::pair<bool, std::string> run(const std::string& command, const std::string& body) {
    platform::shell::Options options;
    options.port = 0;
    options.open_browser = false;
    static auto app = platform::shell::build({}, lib::context(), options);
    return answer_of(*app, command, body);
  }
};

// Dimming display 3 by 0.5 installs a gamma formula with red_max 0.5. `dim_reset` removes the
// formula entirely and puts `dim_of(3)` back to 1.0. A reset with nothing dimmed still answers
// "null".
TEST_F(MainThreadCommandsTest, DimResetTakesSoftwareDimmingAway) {
  EXPECT_EQ(run("dim", R"({"display":3,"factor":0.5})"), std::make_pair(true, std::string("null")));
  ASSERT_TRUE(platform::cg_gamma::formula(3));
  EXPECT_FLOAT_EQ(platform::cg_gamma::formula(3)->red_max, 0.5f);
  EXPECT_EQ(run("dim_reset", "{}"), std::make_pair(true, std::string("null")));
  EXPECT_FALSE(platform::cg_gamma::formula(3));
  EXPECT_FLOAT_EQ(bright::dim_of(3), 1.0f);
  // Nothing dimmed: still null.
  EXPECT_EQ(run("dim_reset", "{}"), std::make_pair(true, std::string("null")));
}

// With warmth 1 the formula's blue_max is 0.4. Dimming by 0.5 scales it to 0.2 (0.4 × 0.5). The
// reset then leaves a formula with red_max 1.0 and blue_max 0.4, which is the warmth alone.
TEST_F(MainThreadCommandsTest, DimResetKeepsSavedWarmth) {
  EXPECT_EQ(run("warm_set", R"({"display":3,"warmth":1})"), std::make_pair(true, std::string("null")));
  EXPECT_EQ(run("dim", R"({"display":3,"factor":0.5})"), std::make_pair(true, std::string("null")));
  EXPECT_FLOAT_EQ(platform::cg_gamma::formula(3)->blue_max, 0.2f);
  EXPECT_EQ(run("dim_reset", "{}"), std::make_pair(true, std::string("null")));
  ASSERT_TRUE(platform::cg_gamma::formula(3));
  EXPECT_FLOAT_EQ(platform::cg_gamma::formula(3)->red_max, 1.0f);
  EXPECT_FLOAT_EQ(platform::cg_gamma::formula(3)->blue_max, 0.4f);
}

}  // namespace

#include "platform/base/clock.h"
#include "support/main_loop.h"
#include "sys.h"
#include "tray.h"

namespace {

namespace clk = platform::clock;
using namespace std::chrono_literals;

// A change of modes or of which displays are on reaches every page at once,
// whichever page (or the revert timer) made it.
class DisplayChangeEventsTest : public testing_support::SimTest {
 protected:
  // The virtual clock means revert timers fire only through `clk::advance`. The tray must be set
  // up on the loop's app before any command runs.
  void SetUp() override {
    clk::use_virtual();
    ASSERT_TRUE(tray::init(loop_.app()));
  }

  std::pair<bool, std::string> run(const std::string& command, const std::string& body) {
    return answer_of(loop_.app(), command, body);
  }

  // The "displays-changed" events sent since the last call.
  int changes() {
    // Only events after `seen_` are counted, and `seen_` then moves to the end, so each call
    // reports just what is new since the previous one.
    const auto sent = loop_.app().sent();
    int n = 0;
    for (size_t i = seen_; i < sent.size(); ++i) n += sent[i].event == "displays-changed";
    seen_ = sent.size();
    return n;
  }

  testing_support::MainLoop loop_;
  size_t seen_ = 0;
};

// The rows run in order on one app, so each row starts from the state the previous row left.
// Listing, confirming, and a `set_mode` refused for missing arguments emit no event.
TEST_F(DisplayChangeEventsTest, EveryModeOrOnOffChangeIsToldOnce) {
  struct Case {
    const char* command;
    const char* body;
    bool ok;
    int events;
  };
  // The 4K monitor (2) starts in its default mode 3; mode 0 is 3840 x 2160.
  const Case cases[] = {
      {"list_displays", "{}", true, 0},
      {"set_mode", R"({"display":2,"mode":0,"revertSecs":0})", true, 1},
      {"reset_modes", "{}", true, 1},
      {"set_mode", R"({"display":2,"mode":0,"revertSecs":12})", true, 1},
      {"revert_mode", "{}", true, 1},
      {"confirm_mode", "{}", true, 0},
      {"display_disable", R"({"display":3,"revertSecs":0})", true, 1},
      {"display_enable", R"({"display":3})", true, 1},
      // A switch that failed may still have changed something.
      {"set_mode", R"({"display":2,"mode":99,"revertSecs":0})", false, 1},
      // Refused before anything was tried.
      {"set_mode", R"({"display":2})", false, 0},
  };
  // Labels any failure with the command and body of the row being run.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.body);
    EXPECT_EQ(run(c.command, c.body).first, c.ok);
    EXPECT_EQ(changes(), c.events);
  }

  // No page asks for a revert by the timer: they hear of it all the same.
  ASSERT_EQ(run("set_mode", R"({"display":2,"mode":0,"revertSecs":12})").first, true);
  EXPECT_EQ(changes(), 1);
  clk::advance(11s);
  EXPECT_EQ(changes(), 0);
  clk::advance(1s);
  EXPECT_EQ(changes(), 1);
  EXPECT_EQ(sys::current_mode(2), 3);
}

}  // namespace
