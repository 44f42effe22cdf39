// DDC/CI: request and reply packets for every allowed code, timing, and monitors that answer badly.
#include "ddc.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "commands.h"
#include "platform/base/clock.h"
#include "platform/mac/core_foundation.h"
#include "platform/mac/dlfcn.h"
#include "platform/mac/dlfcn_testing.h"
#include "platform/mac/iokit_av.h"
#include "platform/mac/iokit_av_testing.h"
#include "platform/sim/sim.h"
#include "support/exe.h"
#include "support/files.h"
#include "support/on_clock.h"
#include "support/sim_env.h"

namespace {

namespace clk = platform::clock;
namespace io = platform::iokit_av;
using Bytes = std::vector<uint8_t>;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using testing_support::on_clock;

// ---- the datagrams ----

TEST(DdcCodecTest, RequestsForEveryAllowedCode) {
  // Each case pairs an allowed code with its expected get request, a value and the matching set
  // request. The value appears high byte first: 0x0132 becomes 0x01, 0x32.
  struct Case {
    uint8_t code;
    Bytes get;
    uint16_t value;
    Bytes set;
  };
  const std::vector<Case> cases = {
      {0x10, {0x82, 0x01, 0x10, 0xAC}, 0x0132, {0x84, 0x03, 0x10, 0x01, 0x32, 0x9B}},
      {0x12, {0x82, 0x01, 0x12, 0xAE}, 0x0000, {0x84, 0x03, 0x12, 0x00, 0x00, 0xAA}},
      {0x14, {0x82, 0x01, 0x14, 0xA8}, 0x0005, {0x84, 0x03, 0x14, 0x00, 0x05, 0xA9}},
      {0x16, {0x82, 0x01, 0x16, 0xAA}, 0xFFFF, {0x84, 0x03, 0x16, 0xFF, 0xFF, 0xAE}},
      {0x18, {0x82, 0x01, 0x18, 0xA4}, 0x0064, {0x84, 0x03, 0x18, 0x00, 0x64, 0xC4}},
      {0x1A, {0x82, 0x01, 0x1A, 0xA6}, 0x0080, {0x84, 0x03, 0x1A, 0x00, 0x80, 0x22}},
      {0x60, {0x82, 0x01, 0x60, 0xDC}, 0x000F, {0x84, 0x03, 0x60, 0x00, 0x0F, 0xD7}},
      {0xD6, {0x82, 0x01, 0xD6, 0x6A}, 0x0004, {0x84, 0x03, 0xD6, 0x00, 0x04, 0x6A}},
  };
  // Sizes must match, so adding a code to ddc::ALLOWED without a case here fails.
  ASSERT_EQ(cases.size(), ddc::ALLOWED.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_TRUE(ddc::allowed(c.code));
    auto get = ddc::get_request(c.code);
    auto set = ddc::set_request(c.code, c.value);
    EXPECT_EQ(Bytes(get.begin(), get.end()), c.get);
    EXPECT_EQ(Bytes(set.begin(), set.end()), c.set);
  }
  // Codes next to allowed ones, and both ends of the byte range, are refused.
  for (uint8_t code : {0x00, 0x11, 0x13, 0x61, 0xD7, 0xFF}) EXPECT_FALSE(ddc::allowed(code)) << int(code);
}

// Failures are message errors, not I/O errors. A non-zero result byte gives the unsupported text
// only when the reply echoes the requested code; otherwise it gives no_answer. Ten bytes are
// enough, nine are not. The maximum's word comes before the value's: 01 02 then 03 04 read as max
// 0x0102 and value 0x0304.
TEST(DdcCodecTest, Replies) {
  const std::string unsupported = "monitor does not support this DDC control";
  const std::string no_answer = "monitor did not answer DDC (unsupported or busy)";
  struct Case {
    const char* what;
    uint8_t code;
    Bytes reply;
    std::optional<ddc::Reading> reading;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"luminance 50 of 100", 0x10, {0x6E, 0x88, 0x02, 0x00, 0x10, 0x00, 0x00, 0x64, 0x00, 0x32, 0x00, 0x00},
       ddc::Reading{50, 100}, ""},
      {"big-endian words", 0x60, {0x6E, 0x88, 0x02, 0x00, 0x60, 0x01, 0x01, 0x02, 0x03, 0x04, 0xAA, 0xBB},
       ddc::Reading{0x0304, 0x0102}, ""},
      {"exactly ten bytes", 0x12, {0x6E, 0x88, 0x02, 0x00, 0x12, 0x00, 0x00, 0x64, 0x00, 0x4B}, ddc::Reading{75, 100},
       ""},
      {"non-zero result", 0x10, {0x6E, 0x88, 0x02, 0x01, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
       std::nullopt, unsupported},
      {"non-zero result, other code", 0x12,
       {0x6E, 0x88, 0x02, 0x01, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, std::nullopt, no_answer},
      {"wrong opcode", 0x10, {0x6E, 0x88, 0xE3, 0x00, 0x10, 0x00, 0x00, 0x64, 0x00, 0x32, 0x00, 0x00},
       std::nullopt, no_answer},
      {"wrong code", 0x12, {0x6E, 0x88, 0x02, 0x00, 0x10, 0x00, 0x00, 0x64, 0x00, 0x32, 0x00, 0x00},
       std::nullopt, no_answer},
      {"short", 0x10, {0x6E, 0x88, 0x02, 0x00, 0x10, 0x00, 0x00, 0x64, 0x00}, std::nullopt, no_answer},
      {"all zeros", 0x10, Bytes(12, 0), std::nullopt, no_answer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = ddc::parse_reply(c.code, c.reply.data(), c.reply.size());
    if (c.reading) {
      ASSERT_TRUE(r.has_value()) << r.error().fmt();
      EXPECT_EQ(*r, *c.reading);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().fmt(), c.error);
      EXPECT_TRUE(r.error().is_message());
    }
  }
}

// ---- transactions against the simulated monitors ----

// Displays of the default machine.
constexpr uint32_t kBuiltin = 1;
constexpr uint32_t kMonitor4k = 2;   // answers DDC/CI
constexpr uint32_t kMonitor1080 = 3; // silent
const std::string k4kLocation = "IOService:/sim/dcpext@1/dp0/display0";

// Runs on the virtual clock, so sleeps are measured instead of waited. start_ is taken in SetUp so
// the first gap is measured from the start of the test.
class DdcTest : public testing_support::SimTest {
 protected:
  void SetUp() override {
    clk::use_virtual();
    start_ = clk::now();
  }

  // Milliseconds between consecutive transfers, starting at the call.
  std::vector<int64_t> gaps_ms() const {
    // Each gap is the time since the previous transfer, and the first is counted from start_.
    std::vector<int64_t> gaps;
    auto last = start_;
    for (const auto& t : io::transfers()) {
      gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(t.at - last).count());
      last = t.at;
    }
    return gaps;
  }

  // After each transaction, every IOKit object, service and CF object must be gone.
  static void expect_all_released() {
    EXPECT_EQ(io::open_objects(), 0);
    EXPECT_EQ(io::live_services(), 0);
    EXPECT_EQ(platform::cf::live_objects(), 0);  // path and property strings
  }

  clk::Instant start_{};
};

// A read writes the get request 10 ms after the call and reads the reply 50 ms later. The expected
// reply's last byte is written as an XOR of the bytes before it.
TEST_F(DdcTest, ReadSleepsTenThenFiftyAndParsesTheMonitorsReply) {
  auto r = on_clock([] { return ddc::read(kMonitor4k, 0x10); });
  ASSERT_TRUE(r.has_value()) << r.error().fmt();
  EXPECT_EQ(*r, (ddc::Reading{50, 100}));
  EXPECT_EQ(gaps_ms(), (std::vector<int64_t>{10, 50}));
  auto log = io::transfers();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[0].write);
  EXPECT_EQ(log[0].chip, 0x37u);
  EXPECT_EQ(log[0].offset, 0x51u);
  EXPECT_EQ(log[0].bytes, (Bytes{0x82, 0x01, 0x10, 0xAC}));
  EXPECT_FALSE(log[1].write);
  EXPECT_EQ(log[1].bytes, (Bytes{0x6E, 0x88, 0x02, 0x00, 0x10, 0x00, 0x00, 0x64, 0x00, 0x32, 0x6E ^ 0x88 ^ 0x02 ^ 0x10 ^ 0x64 ^ 0x32 ^ 0x50}));
  expect_all_released();
}

// With n = 2, the same datagram goes out twice, 10 ms after the call and then 10 ms apart. 30
// shows as 0x1E in it.
TEST_F(DdcTest, WriteSendsTheDatagramNTimesTenMsApart) {
  auto r = on_clock([] { return ddc::write_n(kMonitor4k, 0x12, 30, 2); });
  ASSERT_TRUE(r.has_value()) << r.error().fmt();
  EXPECT_EQ(gaps_ms(), (std::vector<int64_t>{10, 10}));
  for (const auto& t : io::transfers()) EXPECT_EQ(t.bytes, (Bytes{0x84, 0x03, 0x12, 0x00, 0x1E, 0xB8 ^ 0x12 ^ 0x1E}));
  EXPECT_EQ(io::monitor_vcp(k4kLocation, 0x12)->value, 30);
  expect_all_released();

  // n = 0 looks the channel up and sends nothing; without a channel it fails.
  io::clear_transfers();
  EXPECT_TRUE(on_clock([] { return ddc::write_n(kMonitor4k, 0x10, 1, 0); }).has_value());
  EXPECT_TRUE(io::transfers().empty());
  auto builtin = on_clock([] { return ddc::write_n(kBuiltin, 0x10, 1, 0); });
  ASSERT_FALSE(builtin.has_value());
  EXPECT_EQ(builtin.error().fmt(),
            "no DDC channel for this display (built-in, virtual or not connected over DP/HDMI/USB-C)");
  expect_all_released();
}

// A monitor keeps the values it was set to after the program that set them
// ends, however it ends; a value the machine cannot keep is refused, and
// the monitor keeps the last one.
TEST_F(DdcTest, AMonitorKeepsItsValuesAfterTheProgramEnds) {
  // In each round a forked child writes and then either exits or kills itself with SIGKILL. The
  // parent then sees the value in both the monitor and a fresh read. The file ends up holding 44,
  // from the killed round.
  for (const std::string how : {"exits", "killed"}) {
    SCOPED_TRACE(how);
    const uint16_t value = how == "exits" ? 33 : 44;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const bool ok = on_clock([&] { return ddc::write_n(kMonitor4k, 0x12, value, 2); }).has_value();
      if (how == "killed") ::raise(SIGKILL);
      ::_exit(ok ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(io::monitor_vcp(k4kLocation, 0x12)->value, value);
    auto r = on_clock([] { return ddc::read(kMonitor4k, 0x12); });
    ASSERT_TRUE(r.has_value()) << r.error().fmt();
    EXPECT_EQ(r->value, value);
  }
  EXPECT_EQ(testing_support::slurp(platform::sim_root() / "monitor-state.json"),
            "{\n  \"monitors\": {\n    \"IOService:/sim/dcpext@1/dp0/display0\": {\n      \"0x12\": 44\n    }\n  }\n}\n");

  // A non-empty directory at the temp path makes the save fail. The write is refused with an I/O
  // error, the monitor keeps 44 and the last transfer records the error.
  std::filesystem::create_directories(platform::sim_root() / "monitor-state.json.tmp" / "busy");
  auto refused = on_clock([] { return ddc::write_n(kMonitor4k, 0x12, 55, 2); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().fmt(), "I/O error 0xe00002bc");
  EXPECT_EQ(io::monitor_vcp(k4kLocation, 0x12)->value, 44);
  EXPECT_EQ(io::transfers().back().result, io::kIOReturnError);
}

// Two programs on one Mac: while this process sets the brightness over and
// over, another sets the contrast once. Each write here reads the kept
// values again under the file's lock, so the version it leaves may hold the
// other's contrast: that contrast is then the one this process reads.
TEST_F(DdcTest, AValueAnotherProcessSetsMeanwhileIsTheOneThisProcessReads) {
  // The parent writes brightness directly through the service's I2C write function, looping until
  // the child exits, so its writes overlap the child's single contrast write. writes++ % 100 keeps
  // the brightness between 0 and 99.
  auto service = ddc::service_for(kMonitor4k);
  ASSERT_TRUE(service.has_value()) << service.error().fmt();
  const auto write = sys::PRIVATE_API.get().av_service_write_i2c;
  for (uint16_t round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const uint16_t contrast = 20 + round;
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
      const bool ok = on_clock([&] { return ddc::write_n(kMonitor4k, 0x12, contrast, 1); }).has_value();
      ::_exit(ok ? 0 : 3);
    }
    int status = 0;
    int writes = 0;
    // waitpid with WNOHANG returns 0 while the child is still running, which keeps the loop going.
    for (pid_t ended = 0; ended == 0; ended = ::waitpid(other, &status, WNOHANG)) {
      auto request = ddc::set_request(0x10, static_cast<uint16_t>(writes++ % 100));
      ASSERT_EQ(write(service->get(), 0x37, 0x51, request.data(), request.size()), io::kIOReturnSuccess);
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    auto r = on_clock([] { return ddc::read(kMonitor4k, 0x12); });
    ASSERT_TRUE(r.has_value()) << r.error().fmt();
    EXPECT_EQ(r->value, contrast) << "after " << writes << " brightness writes here";
  }
}

// A value of the wrong kind loses only itself: the monitor's other kept
// values and the other monitors' stay, and the file is not set aside.
TEST_F(DdcTest, OneBadKeptValueLosesOnlyItself) {
  // The file gets a brightness given as text, a contrast of 77, a code past 16 bits and another
  // monitor given as a list. The contrast of 77 is still read and no .damaged copy is made. Making
  // monitors a list instead sets the whole file aside, and the contrast returns to the value read
  // before the file was written.
  const uint16_t contrast = io::monitor_vcp(k4kLocation, 0x12)->value;
  testing_support::put(platform::sim_root() / "monitor-state.json",
                       R"({"monitors":{")" + k4kLocation + R"(":{"0x10":"loud","0x12":77,"0x60":70000},)" +
                           R"("IOService:/sim/elsewhere":[1]}})");
  EXPECT_EQ(io::monitor_vcp(k4kLocation, 0x12)->value, 77);
  EXPECT_NE(io::monitor_vcp(k4kLocation, 0x12)->value, contrast);
  auto r = on_clock([] { return ddc::read(kMonitor4k, 0x12); });
  ASSERT_TRUE(r.has_value()) << r.error().fmt();
  EXPECT_EQ(r->value, 77);
  EXPECT_FALSE(std::filesystem::exists(platform::sim_root() / "monitor-state.json.damaged"));

  testing_support::put(platform::sim_root() / "monitor-state.json", R"({"monitors":[]})");
  EXPECT_EQ(io::monitor_vcp(k4kLocation, 0x12)->value, contrast);
  EXPECT_TRUE(std::filesystem::exists(platform::sim_root() / "monitor-state.json.damaged"));
}

// "ddc_write" calls of a slider, run by the pool in the order given: the
// newer call run first used to be overwritten by the older one.
TEST_F(DdcTest, WriteCommandNewestCallWinsPerControl) {
  // Tickets are taken in order, so tickets[0] belongs to the older call.
  struct Write {
    int ticket;  // 0 the older call, 1 the newer
    uint8_t code;
    uint16_t value;
  };
  struct Case {
    const char* name;
    std::vector<Write> run;
    uint16_t contrast;
    uint16_t brightness;
    size_t datagrams;
  };
  // Each ddc_write sends two datagrams. Run in order, both calls go out (4 datagrams). If the
  // newer call runs first, the older call on the same control sends nothing (2 datagrams). An
  // older call on another code still goes out.
  const Case cases[] = {
      {"in order", {{0, 0x12, 40}, {1, 0x12, 60}}, 60, 50, 4},
      {"newer first", {{1, 0x12, 60}, {0, 0x12, 40}}, 60, 50, 2},
      {"another control is not held back", {{1, 0x12, 60}, {0, 0x10, 40}}, 60, 40, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    io::clear_transfers();
    // Both controls start at 50, and transfers are cleared so only this case's datagrams are
    // counted.
    ASSERT_TRUE(on_clock([] { return ddc::write_n(kMonitor4k, 0x10, 50, 1); }).has_value());
    ASSERT_TRUE(on_clock([] { return ddc::write_n(kMonitor4k, 0x12, 50, 1); }).has_value());
    io::clear_transfers();
    const uint64_t tickets[] = {commands::take_ticket(), commands::take_ticket()};
    for (const Write& w : c.run) {
      auto r = on_clock([&] { return commands::ddc_write(tickets[w.ticket], kMonitor4k, w.code, w.value); });
      EXPECT_TRUE(r.has_value()) << r.error().fmt();
    }
    EXPECT_EQ(io::monitor_vcp(k4kLocation, 0x12)->value, c.contrast);
    EXPECT_EQ(io::monitor_vcp(k4kLocation, 0x10)->value, c.brightness);
    EXPECT_EQ(io::transfers().size(), c.datagrams);
  }
}

// The behaviour is set only on the 4K monitor's location. The 1080p monitor stays silent by
// default and gives no_answer even while the 4K monitor answers. io_error is the only case that
// yields the I/O error text.
TEST_F(DdcTest, MonitorsThatDoNotAnswerProperly) {
  const std::string no_answer = "monitor did not answer DDC (unsupported or busy)";
  struct Case {
    const char* what;
    uint32_t display;
    std::string behaviour;  // of the 4K monitor
    std::string error;
  };
  const std::vector<Case> cases = {
      {"the default 1080p monitor", kMonitor1080, "answers", no_answer},
      {"silent", kMonitor4k, "silent", no_answer},
      {"wrong opcode", kMonitor4k, "wrong_opcode", no_answer},
      {"short packet", kMonitor4k, "short", no_answer},
      {"I/O error", kMonitor4k, "io_error", "I/O error 0xe00002bc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    io::set_monitor_behaviour(k4kLocation, c.behaviour, io::kIOReturnError);
    auto r = on_clock([&] { return ddc::read(c.display, 0x10); });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().fmt(), c.error);
    expect_all_released();
  }
  // An I/O error on the first datagram stops a write at once.
  io::clear_transfers();
  // The io_error behaviour from the last case is still set, so the write stops after one datagram
  // with an error that is_io.
  auto w = on_clock([] { return ddc::write_n(kMonitor4k, 0x10, 10, 2); });
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().is_io());
  EXPECT_EQ(io::transfers().size(), 1u);
}

// Marking 0x60 unsupported makes its read fail with the unsupported text. The busy read comes
// after two writes in one on_clock call. The read in the later call gives 5 with max 11, so the
// second write's 6 was never applied.
TEST_F(DdcTest, UnsupportedControlAndBusyAfterPresetChange) {
  auto section = io::default_section();
  section["ports"][1]["monitor"]["vcp"]["0x60"]["supported"] = false;
  platform::set_machine_section("ddc", section);
  auto input = on_clock([] { return ddc::read(kMonitor4k, 0x60); });
  ASSERT_FALSE(input.has_value());
  EXPECT_EQ(input.error().fmt(), "monitor does not support this DDC control");

  // The monitor ignores everything for 600 ms after a preset change.
  auto busy = on_clock([] {
    EXPECT_TRUE(ddc::write_n(kMonitor4k, 0x14, 5, 2).has_value());
    EXPECT_TRUE(ddc::write_n(kMonitor4k, 0x14, 6, 1).has_value());  // ignored
    return ddc::read(kMonitor4k, 0x14);
  });
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().fmt(), "monitor did not answer DDC (unsupported or busy)");
  auto later = on_clock([] { return ddc::read(kMonitor4k, 0x14); });
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(*later, (ddc::Reading{5, 11}));
}

// An entry or field of the "ddc" section of the wrong type or out of range
// loses only itself: the other ports, monitors and controls read as given.
TEST_F(DdcTest, ABadEntryOrFieldOfTheMachineLosesOnlyItself) {
  // Port 2's monitor is made to answer, so other is 50/100 unless the damage removes it. A monitor
  // of the wrong type leaves no monitor on that address. A bad VCP table makes every code
  // unsupported. A bad value reads as 0 and a bad maximum as 0. Ports that are not a list, or a
  // section that is not an object, leave no monitors at all.
  const std::string unsupported = "monitor does not support this DDC control";
  const std::string no_monitor = "I/O error 0xe00002c0";  // nobody acknowledges the address
  struct Case {
    const char* what;
    std::function<void(Json& section)> spoil;
    std::string brightness, contrast;  // the 4K monitor's readings
    std::string other;                 // the brightness of the monitor on the next port
  };
  const std::vector<Case> cases = {
      {"a port that is no object", [](Json& s) { s["ports"].insert(s["ports"].begin(), 42); }, "50/100", "75/100",
       "50/100"},
      {"a port whose location is no text",
       [](Json& s) { s["ports"].push_back({{"location", 7}, {"proxy", "External"}, {"monitor", "big"}}); }, "50/100",
       "75/100", "50/100"},
      {"a port field of the wrong type", [](Json& s) { s["ports"][1]["service"] = "yes"; }, "50/100", "75/100",
       "50/100"},
      {"a monitor of the wrong type", [](Json& s) { s["ports"][1]["monitor"] = "big"; }, no_monitor, no_monitor,
       "50/100"},
      {"a monitor field of the wrong type", [](Json& s) { s["ports"][1]["monitor"]["behaviour"] = 3; }, "50/100",
       "75/100", "50/100"},
      {"a VCP table of the wrong type", [](Json& s) { s["ports"][1]["monitor"]["vcp"] = Json::array({1}); },
       unsupported, unsupported, "50/100"},
      {"a VCP entry that is no object", [](Json& s) { s["ports"][1]["monitor"]["vcp"]["0x12"] = 5; }, "50/100",
       unsupported, "50/100"},
      {"a VCP value of the wrong type", [](Json& s) { s["ports"][1]["monitor"]["vcp"]["0x12"]["value"] = "high"; },
       "50/100", "0/100", "50/100"},
      {"a VCP value out of range", [](Json& s) { s["ports"][1]["monitor"]["vcp"]["0x10"]["value"] = 70000; },
       "0/100", "75/100", "50/100"},
      {"a VCP maximum out of range", [](Json& s) { s["ports"][1]["monitor"]["vcp"]["0x10"]["max"] = -1; }, "50/0",
       "75/100", "50/100"},
      {"a VCP code out of range",
       [](Json& s) { s["ports"][1]["monitor"]["vcp"]["0x110"] = {{"value", 9}, {"max", 100}}; }, "50/100", "75/100",
       "50/100"},
      {"a VCP code that is no number",
       [](Json& s) { s["ports"][1]["monitor"]["vcp"]["0x10 "] = {{"value", 9}, {"max", 100}}; }, "50/100", "75/100",
       "50/100"},
      {"ports that are no list", [](Json& s) { s["ports"] = {{"0", s["ports"][1]}}; }, no_monitor, no_monitor,
       no_monitor},
      {"a section that is no object", [](Json& s) { s = Json::array({s}); }, no_monitor, no_monitor, no_monitor},
  };
  // What a read gives, or the exception it let out.
  const auto reading = [](uint32_t display, uint8_t code) {
    // An exception comes back as its text, so it fails the comparison instead of ending the loop.
    return on_clock([&]() -> std::string {
      try {
        auto r = ddc::read(display, code);
        return r ? std::to_string(r->value) + "/" + std::to_string(r->max) : r.error().fmt();
      } catch (const std::exception& e) {
        return e.what();
      }
    });
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto section = io::default_section();
    section["ports"][2]["monitor"]["behaviour"] = "answers";
    c.spoil(section);
    ASSERT_TRUE(platform::set_machine_section("ddc", section));
    // reset drops state from the previous case's section. The state file is removed at the end of
    // each case so this case's writes cannot carry into the next.
    io::reset();
    EXPECT_EQ(reading(kMonitor4k, 0x10), c.brightness);
    EXPECT_EQ(reading(kMonitor4k, 0x12), c.contrast);
    EXPECT_EQ(reading(kMonitor1080, 0x10), c.other);
    auto written = on_clock([] { return ddc::write_n(kMonitor1080, 0x10, 40, 2); });
    // The write to the 1080p monitor fails only in cases where its port was lost.
    EXPECT_EQ(written ? "ok" : written.error().fmt(), c.other == no_monitor ? no_monitor : "ok");
    expect_all_released();
    std::filesystem::remove(platform::sim_root() / "monitor-state.json");
  }
}

// This thread holds ddc::LOCK. A read or write that tried to take the lock would block past the 5
// s waits, so both must refuse the code before locking and make no transfer.
TEST_F(DdcTest, CodeOutsideTheAllowListTouchesNeitherLockNorBus) {
  std::lock_guard<std::mutex> held(ddc::LOCK);
  auto read = std::async(std::launch::async, [] { return ddc::read(kMonitor4k, 0x11); });
  auto write = std::async(std::launch::async, [] { return ddc::write_n(kMonitor4k, 0x61, 1, 2); });
  ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(write.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(read.get().error().fmt(), "VCP code not allowed");
  EXPECT_EQ(write.get().error().fmt(), "VCP code not allowed");
  EXPECT_TRUE(io::transfers().empty());
}

// Each display gets the proxy that follows its own framebuffer in the walk. Display 99 has no
// location at all.
TEST_F(DdcTest, ChannelBelongsToTheProxyAfterTheDisplaysOwnFramebuffer) {
  // Port 1 has no proxy of its own; the next port's external proxy follows
  // it in the walk but belongs to the next framebuffer.
  auto section = io::default_section();
  section["ports"][1]["proxy"] = nullptr;
  section["ports"][2]["monitor"]["behaviour"] = "answers";
  platform::set_machine_section("ddc", section);
  const std::string no_channel =
      "no DDC channel for this display (built-in, virtual or not connected over DP/HDMI/USB-C)";
  EXPECT_EQ(ddc::service_for(kMonitor4k).error().fmt(), no_channel);
  EXPECT_EQ(ddc::service_for(kBuiltin).error().fmt(), no_channel);
  EXPECT_TRUE(ddc::service_for(kMonitor1080).has_value());
  EXPECT_EQ(ddc::service_for(99).error().fmt(), "display has no IORegistry location");
  expect_all_released();

  // A proxy whose service cannot be made is passed over.
  section["ports"][2]["service"] = false;
  platform::set_machine_section("ddc", section);
  io::reset();
  EXPECT_EQ(ddc::service_for(kMonitor1080).error().fmt(), no_channel);
  expect_all_released();
}

// With the read function hidden, a read fails only after its request was sent (one transfer). A
// write still succeeds.
TEST_F(DdcTest, MissingI2CFunctions) {
  platform::dl::hide("IOAVServiceReadI2C");
  auto r = on_clock([] { return ddc::read(kMonitor4k, 0x10); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().fmt(), "not available on this macOS: IOAVServiceReadI2C");
  EXPECT_EQ(io::transfers().size(), 1u);  // the request went out
  EXPECT_TRUE(on_clock([] { return ddc::write_n(kMonitor4k, 0x10, 10, 2); }).has_value());
  expect_all_released();
}

// Each failing registry call gives its own error, and everything is still released.
TEST_F(DdcTest, RegistryFailures) {
  io::set_failing("IORegistryEntryGetRegistryEntryID", true);
  EXPECT_EQ(ddc::service_for(kMonitor4k).error().fmt(), "framebuffer id unavailable");
  io::set_failing("IORegistryEntryGetRegistryEntryID", false);
  io::set_failing("IORegistryEntryCreateIterator", true);
  EXPECT_EQ(ddc::service_for(kMonitor4k).error().fmt(), "IORegistry iteration failed");
  expect_all_released();
}

// A port of the wrong type in machine.json loses only itself in the running
// program too: the monitors behind the other ports answer and keep values.
TEST(DdcCommandsTest, ABadPortLosesOnlyItselfInTheRunningProgram) {
  testing_support::SimEnv env;
  auto section = io::default_section();
  section["ports"].insert(section["ports"].begin(), 42);
  ASSERT_TRUE(platform::set_machine_section("ddc", section));
  testing_support::RunningApp app;
  ASSERT_TRUE(app.started());
  auto call = [&](const char* command, Json args) { return json::dump(app.call(command, std::move(args)).json()); };
  EXPECT_EQ(call("ddc_read", Json{{"display", kMonitor4k}, {"code", 0x12}}), R"({"ok":{"value":75,"max":100}})");
  EXPECT_EQ(call("ddc_write", Json{{"display", kMonitor4k}, {"code", 0x10}, {"value", 60}}), R"({"ok":null})");
  EXPECT_EQ(call("ddc_read", Json{{"display", kMonitor4k}, {"code", 0x10}}), R"({"ok":{"value":60,"max":100}})");
}

// Covers a read, a write and a read-back, a refused code and a silent monitor. The 4K monitor's
// brightness is reported from hardware, while the built-in display's is not, even after dim.
TEST(DdcCommandsTest, ThroughTheRunningProgram) {
  testing_support::SimEnv env;
  testing_support::RunningApp app;
  ASSERT_TRUE(app.started());
  auto call = [&](const char* command, Json args) { return json::dump(app.call(command, std::move(args)).json()); };
  EXPECT_EQ(call("ddc_read", Json{{"display", kMonitor4k}, {"code", 0x10}}), R"({"ok":{"value":50,"max":100}})");
  EXPECT_EQ(call("ddc_write", Json{{"display", kMonitor4k}, {"code", 0x10}, {"value", 70}}), R"({"ok":null})");
  EXPECT_EQ(call("ddc_read", Json{{"display", kMonitor4k}, {"code", 0x10}}), R"({"ok":{"value":70,"max":100}})");
  EXPECT_EQ(call("ddc_write", Json{{"display", kMonitor4k}, {"code", 0x11}, {"value", 1}}),
            R"({"err":"VCP code not allowed"})");
  EXPECT_EQ(call("ddc_read", Json{{"display", kMonitor1080}, {"code", 0x10}}),
            R"x({"err":"monitor did not answer DDC (unsupported or busy)"})x");
  EXPECT_EQ(call("bright_get", Json{{"display", kMonitor4k}}), R"({"ok":{"percent":76,"hardware":true}})");
  EXPECT_EQ(call("dim", Json{{"display", kBuiltin}, {"factor", 0.5}}), R"({"ok":null})");
  EXPECT_EQ(call("bright_get", Json{{"display", kBuiltin}}), R"({"ok":{"percent":100,"hardware":false}})");

  // The monitor keeps what it was set to when the program is killed.
  ::kill(app.pid(), SIGKILL);
  // After SIGKILL, a fresh program reads back 70, which is still held by the simulated monitor.
  app.wait_exit(10000);
  testing_support::RunningApp next;
  ASSERT_TRUE(next.started());
  EXPECT_EQ(json::dump(next.call("ddc_read", Json{{"display", kMonitor4k}, {"code", 0x10}}).json()),
            R"({"ok":{"value":70,"max":100}})");
}

}  // namespace
