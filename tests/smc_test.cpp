// The SMC client: record layout, value codecs, reading and writing keys, refusals and error codes, fans.
#include "smc.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>

#include "platform/base/clock.h"
#include "platform/base/fd.h"
#include "platform/mac/iokit_smc.h"
#include "platform/mac/iokit_smc_testing.h"
#include "platform/sim/sim.h"
#include "platform/sim/smc_state.h"
#include "platform/sim/state_file.h"
#include "support/files.h"
#include "support/held_lock.h"
#include "support/sim_env.h"

namespace {

namespace io = platform::iokit_smc;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

class SmcTest : public testing_support::SimTest {};

// "key/command" of each call logged so far, e.g. "F0Ac/9".
std::vector<std::string> call_keys() {
  std::vector<std::string> out;
  for (const auto& c : io::calls()) {
    const auto d = smc::KeyData::from_bytes(c.input);
    std::string key;
    for (int i = 3; i >= 0; --i) key += static_cast<char>(d.key >> (8 * i));
    out.push_back(key + "/" + std::to_string(d.command));
  }
  return out;
}

// A machine with extra keys of every type next to its two fans.
void extra_keys(nlohmann::ordered_json keys) {
  auto smc = platform::machine_section("smc", nullptr);
  if (smc.is_null()) {
    smc = {{"mode_key", "md"}, {"fan_type", "flt "},
           {"fans", {{{"min", 1200}, {"max", 5700}}, {{"min", 1300}, {"max", 6500}}}}};
  }
  smc["keys"] = std::move(keys);
  platform::set_machine_section("smc", smc);
}

TEST(SmcRecordTest, FieldsSitAtTheirOffsetsInLittleEndian) {
  EXPECT_EQ(smc::pack("F0Ac"), 0x46304163u);
  EXPECT_EQ(smc::pack("F0A"), 0u);

  smc::KeyData d;
  d.key = smc::pack("F0Ac");
  d.vers_major = 0x11;
  d.vers_minor = 0x12;
  d.vers_build = 0x13;
  d.vers_reserved = 0x14;
  d.vers_release = 0x1516;
  d.limit_version = 0x1718;
  d.limit_length = 0x191a;
  d.cpu_plimit = 0x21222324;
  d.gpu_plimit = 0x25262728;
  d.mem_plimit = 0x292a2b2c;
  d.data_size = 0x31323334;
  d.data_type = smc::pack("flt ");
  d.data_attributes = 0x41;
  d.result = 0x42;
  d.status = 0x43;
  d.command = 0x44;
  d.data32 = 0x51525354;
  for (size_t i = 0; i < 32; ++i) d.bytes[i] = static_cast<uint8_t>(0x80 + i);

  const auto raw = d.to_bytes();
  struct Field {
    size_t offset;
    Bytes bytes;
  };
  const Field fields[] = {
      {0, {0x63, 0x41, 0x30, 0x46}},  // "F0Ac" packed, native order
      {4, {0x11, 0x12, 0x13, 0x14}},
      {8, {0x16, 0x15, 0, 0}},        // release, then 2 bytes of padding
      {12, {0x18, 0x17, 0x1a, 0x19}},
      {16, {0x24, 0x23, 0x22, 0x21, 0x28, 0x27, 0x26, 0x25, 0x2c, 0x2b, 0x2a, 0x29}},
      {28, {0x34, 0x33, 0x32, 0x31}},
      {32, {0x20, 0x74, 0x6c, 0x66}},  // "flt "
      {36, {0x41, 0, 0, 0}},
      {40, {0x42, 0x43, 0x44, 0}},
      {44, {0x54, 0x53, 0x52, 0x51}},
      {48, {0x80, 0x81}},
      {78, {0x9e, 0x9f}},
  };
  for (const auto& f : fields) {
    EXPECT_EQ(Bytes(raw.begin() + static_cast<long>(f.offset), raw.begin() + static_cast<long>(f.offset + f.bytes.size())),
              f.bytes)
        << "offset " << f.offset;
  }
  EXPECT_EQ(smc::KeyData::from_bytes(raw).to_bytes(), raw);
  EXPECT_EQ(smc::KeyData{}.to_bytes(), (std::array<uint8_t, 80>{}));
}

TEST(SmcCodecTest, DecodesEveryDataType) {
  struct Case {
    const char* type;
    Bytes bytes;
    uint32_t size;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"fpe2", {0x1F, 0x40}, 2, 2000.0},
      {"fpe2", {0x1F}, 1, std::nullopt},
      {"fpe2", {0x1F, 0x40}, 1, std::nullopt},  // the size counts, not the buffer
      {"sp78", {0xFF, 0x80}, 2, -0.5},
      {"sp78", {0x2A, 0x80}, 2, 42.5},
      {"ui8 ", {0xC8}, 1, 200.0},
      {"ui8 ", {}, 0, std::nullopt},
      {"ui16", {0x04, 0xB0}, 2, 1200.0},
      {"ui32", {0x00, 0x01, 0x00, 0x02}, 4, 65538.0},
      {"ui32", {0x00, 0x01, 0x00}, 3, std::nullopt},
      {"flt ", {0x00, 0x00, 0xFA, 0x44}, 4, 2000.0},
      {"flt ", {0x00, 0x00, 0xFA}, 3, std::nullopt},
      {"ui8", {0x01}, 1, std::nullopt},         // the trailing space is part of the type
      {"si16", {0x00, 0x01}, 2, std::nullopt},
      {"ch8*", {0x41}, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    const uint32_t type = std::string_view(c.type).size() == 4 ? smc::pack(c.type) : 0x75693800;
    EXPECT_EQ(smc::decode(type, c.bytes, c.size), c.want) << c.type << " size " << c.size;
  }
  // A size beyond the buffer sees only the buffer.
  EXPECT_EQ(smc::decode(smc::pack("ui16"), Bytes{0x01}, 2), std::nullopt);
}

TEST(SmcCodecTest, EncodesOnlyWritableTypesAndHoldableValues) {
  struct Case {
    const char* type;
    double value;
    std::optional<Bytes> want;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"flt ", 2000.0, Bytes{0x00, 0x00, 0xFA, 0x44}},
      {"flt ", -1.5, Bytes{0x00, 0x00, 0xC0, 0xBF}},
      {"flt ", nan, std::nullopt},
      {"flt ", inf, std::nullopt},
      {"flt ", 1e39, std::nullopt},
      {"ui16", 1200.9, Bytes{0x04, 0xB0}},
      {"ui16", 65535.0, Bytes{0xFF, 0xFF}},
      {"ui16", 65535.5, std::nullopt},
      {"ui16", 65536.0, std::nullopt},
      {"ui16", -1.0, std::nullopt},
      {"ui16", nan, std::nullopt},
      {"ui8 ", 0.0, Bytes{0x00}},
      {"ui8 ", 255.0, Bytes{0xFF}},
      {"ui8 ", 255.5, std::nullopt},
      {"ui8 ", -inf, std::nullopt},
      {"fpe2", 2000.0, std::nullopt},
      {"sp78", 40.0, std::nullopt},
      {"ui32", 1.0, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(smc::encode(smc::pack(c.type), c.value), c.want) << c.type << " " << c.value;
  }
}

TEST_F(SmcTest, ReadsKeysOfEveryTypeFromTheSimulatedSmc) {
  platform::clock::use_virtual();
  extra_keys({{"XU16", {{"type", "ui16"}, {"bytes", "04b0"}}},
              {"XFP2", {{"type", "fpe2"}, {"bytes", "1f40"}}},
              {"XS78", {{"type", "sp78"}, {"bytes", "ff80"}}},
              {"XU32", {{"type", "ui32"}, {"bytes", "00010002"}}}});
  EXPECT_EQ(smc::read("FNum"), 2.0);
  EXPECT_EQ(smc::read("F1Mn"), 1300.0);
  EXPECT_EQ(smc::read("F1Mx"), 6500.0);
  EXPECT_EQ(smc::read("F0md"), 0.0);
  EXPECT_EQ(smc::read("F0Md"), std::nullopt);  // one spelling per machine
  EXPECT_EQ(smc::read("XU16"), 1200.0);
  EXPECT_EQ(smc::read("XFP2"), 2000.0);
  EXPECT_EQ(smc::read("XS78"), -0.5);
  EXPECT_EQ(smc::read("XU32"), 65538.0);
  EXPECT_EQ(smc::read("#KEY"), 20.0);  // 6 fixed + 5 per fan + 4 extra
  EXPECT_TRUE(smc::read("TC0P").has_value());
  EXPECT_EQ(smc::read("ZZZZ"), std::nullopt);
  // Every read is a key-info call, then a read call.
  io::clear_calls();
  smc::read("XU16");
  EXPECT_EQ(call_keys(), (std::vector<std::string>{"XU16/9", "XU16/5"}));
  const auto info = smc::KeyData::from_bytes(io::calls()[0].output);
  EXPECT_EQ(info.data_size, 2u);
  EXPECT_EQ(info.data_type, smc::pack("ui16"));
  const auto read = smc::KeyData::from_bytes(io::calls()[1].input);
  EXPECT_EQ(read.data_size, 2u);
  EXPECT_EQ(read.data_type, 0u);  // the read call leaves the type zero
}

TEST_F(SmcTest, IntelStyleMachineWithFpe2FansAndCapitalModeKey) {
  platform::clock::use_virtual();
  platform::set_machine_section(
      "smc", {{"mode_key", "Md"}, {"fan_type", "fpe2"}, {"fans", {{{"min", 2000}, {"max", 6000}}}}});
  EXPECT_EQ(smc::read("F0Mn"), 2000.0);
  EXPECT_EQ(smc::read("F0Md"), 0.0);
  EXPECT_EQ(smc::read("F0md"), std::nullopt);
  EXPECT_EQ(smc::write("F0Md", 1), smc::WriteResult());
  // fpe2 keys are read-only for the program: refused after the key info.
  io::clear_calls();
  EXPECT_EQ(smc::write("F0Tg", 3000), std::unexpected(0u));
  EXPECT_EQ(call_keys(), (std::vector<std::string>{"F0Tg/9"}));
}

TEST_F(SmcTest, BadKeysSizesAndValuesFailWithTheirCodes) {
  platform::clock::use_virtual();
  extra_keys({{"SZ00", {{"type", "ui8 "}, {"bytes", ""}, {"size", 0}}},
              {"SZ33", {{"type", "ui8 "}, {"bytes", "01"}, {"size", 33}}},
              {"SP78", {{"type", "sp78"}, {"bytes", "2a00"}, {"writable", true}}},
              {"WU16", {{"type", "ui16"}, {"bytes", "0000"}, {"writable", true}}}});
  smc::open();
  io::clear_calls();
  // Keys of the wrong length never reach the SMC.
  EXPECT_EQ(smc::read("F0A"), std::nullopt);
  EXPECT_EQ(smc::read("F0Acc"), std::nullopt);
  EXPECT_EQ(smc::write("F0A", 1), std::unexpected(0u));
  EXPECT_EQ(smc::write("F0Acc", 1), std::unexpected(0u));
  EXPECT_TRUE(io::calls().empty());

  EXPECT_EQ(smc::read("SZ00"), std::nullopt);
  EXPECT_EQ(smc::read("SZ33"), std::nullopt);
  EXPECT_EQ(call_keys(), (std::vector<std::string>{"SZ00/9", "SZ33/9"}));

  struct Case {
    const char* key;
    double value;
    smc::WriteResult want;
    size_t calls;
  };
  const Case cases[] = {
      {"WU16", 1200.9, {}, 2},
      {"WU16", 65535.5, std::unexpected(0u), 1},
      {"WU16", 65536, std::unexpected(0u), 1},
      {"WU16", -1, std::unexpected(0u), 1},
      {"WU16", std::nan(""), std::unexpected(0u), 1},
      {"SP78", 40, std::unexpected(0u), 1},
      {"NOPE", 1, std::unexpected(0x10084u), 1},       // key not found
      {"F0Ac", 1000, std::unexpected(0x10086u), 2},    // not writable
      {"F0md", 2, std::unexpected(0x10089u), 2},       // mode is 0 or 1
      {"F0Tg", -5, std::unexpected(0x10089u), 2},      // no negative target
  };
  for (const auto& c : cases) {
    io::clear_calls();
    EXPECT_EQ(smc::write(c.key, c.value), c.want) << c.key << " " << c.value;
    EXPECT_EQ(io::calls().size(), c.calls) << c.key << " " << c.value;
  }
  io::clear_calls();
  ASSERT_EQ(smc::write("WU16", 1200.9), smc::WriteResult());
  const auto w = smc::KeyData::from_bytes(io::calls()[1].input);
  EXPECT_EQ(w.command, smc::kCmdWriteBytes);
  EXPECT_EQ(w.data_size, 2u);
  EXPECT_EQ(w.data_type, smc::pack("ui16"));
  EXPECT_EQ(Bytes(w.bytes.begin(), w.bytes.begin() + 3), (Bytes{0x04, 0xB0, 0x00}));
  EXPECT_EQ(smc::read("WU16"), 1200.0);
}

TEST_F(SmcTest, RefusalsAndFailedCallsBecomeErrorCodes) {
  platform::clock::use_virtual();
  platform::smc_state::set_refusal("F0Tg", 0x84);
  EXPECT_EQ(smc::write("F0Tg", 2000), std::unexpected(0x10084u));
  EXPECT_EQ(smc::read("F0Tg"), std::nullopt);
  platform::smc_state::set_call_error("F1Tg", static_cast<int32_t>(0xe00002c2));
  EXPECT_EQ(smc::write("F1Tg", 2000), std::unexpected(0xe00002c2u));
  EXPECT_EQ(smc::read("F1Tg"), std::nullopt);
  // Other keys are unaffected.
  EXPECT_EQ(smc::write("F1md", 1), smc::WriteResult());
}

TEST_F(SmcTest, ClosedSmcReadsNothingWritesZeroAndListsNoFans) {
  platform::clock::use_virtual();
  platform::smc_state::set_open_refused(true);
  EXPECT_EQ(smc::read("FNum"), std::nullopt);
  EXPECT_EQ(smc::write("F0Tg", 2000), std::unexpected(0u));
  EXPECT_TRUE(smc::fans().empty());
  // Opening is not retried.
  platform::smc_state::set_open_refused(false);
  EXPECT_EQ(smc::read("FNum"), std::nullopt);
  EXPECT_TRUE(io::calls().empty());
}

TEST_F(SmcTest, MissingServiceLeavesTheSmcClosed) {
  platform::clock::use_virtual();
  platform::smc_state::set_service_missing(true);
  EXPECT_FALSE(smc::open().opened);
  EXPECT_EQ(smc::read("FNum"), std::nullopt);
}

TEST_F(SmcTest, FanListSkipsUnreadableFansAndClampsTheCount) {
  platform::clock::use_virtual();
  platform::set_machine_section("sensors", {{"load", 0}, {"sensors", nlohmann::ordered_json::array()}});
  platform::smc_state::set_refusal("F0Ac", 0x84);
  platform::smc_state::set_refusal("F1Tg", 0x84);
  auto fans = smc::fans();
  ASSERT_EQ(fans.size(), 1u);
  EXPECT_EQ(fans[0].rpm, 1200.0);  // fan 1, at its minimum when cool
  EXPECT_EQ(fans[0].min, 1200.0);
  EXPECT_EQ(fans[0].max, 6500.0);
  EXPECT_EQ(fans[0].target, std::nullopt);
  EXPECT_EQ(smc::read_fan(0), std::nullopt);

  platform::smc_state::set_refusal("FNum", 0x84);
  EXPECT_EQ(smc::fan_count(), 0u);
  EXPECT_TRUE(smc::fans().empty());
}

TEST_F(SmcTest, FanCountIsTruncatedClampedAndNeverFromGarbage) {
  platform::clock::use_virtual();
  struct Case {
    const char* bytes;  // "flt " value in native order
    uint32_t want;
  };
  const Case cases[] = {
      {"cdcc2c40", 2},  // 2.7
      {"0000c040", 4},  // 6
      {"000080bf", 0},  // -1
      {"0000c07f", 0},  // NaN
      {"0000807f", 0},  // +inf
      {"000080ff", 0},  // -inf
  };
  for (const auto& c : cases) {
    extra_keys({{"FNum", {{"type", "flt "}, {"bytes", c.bytes}}}});
    std::filesystem::remove(platform::sim_root() / "smc-state.json");
    EXPECT_EQ(smc::fan_count(), c.want) << c.bytes;
  }
  // Six announced, two exist: the two are listed.
  extra_keys({{"FNum", {{"type", "flt "}, {"bytes", "0000c040"}}}});
  std::filesystem::remove(platform::sim_root() / "smc-state.json");
  EXPECT_EQ(smc::fans().size(), 2u);
}

TEST_F(SmcTest, ForcedFanFollowsItsTargetAndReleasedFanFollowsTheSystem) {
  platform::clock::use_virtual();
  platform::set_machine_section("sensors", {{"load", 0},
                                            {"sensors", {{{"name", "PMU tdie1"}, {"heat", "cpu"}, {"idle", 50},
                                                          {"gain", 50}, {"cooling", 10}}}}});
  EXPECT_EQ(smc::read("F0Ac"), 1200.0);
  ASSERT_EQ(smc::write("F0md", 1), smc::WriteResult());
  ASSERT_EQ(smc::write("F0Tg", 3000), smc::WriteResult());
  EXPECT_EQ(smc::read("F0Tg"), 3000.0);
  EXPECT_EQ(smc::read("F0md"), 1.0);
  platform::clock::advance(1s);
  EXPECT_NEAR(*smc::read("F0Ac"), 1200 + 1800 * (1 - std::exp(-1.0)), 1.0);
  platform::clock::advance(9s);
  EXPECT_NEAR(*smc::read("F0Ac"), 3000, 1.0);
  // Beyond the fan's maximum it turns at its maximum.
  ASSERT_EQ(smc::write("F0Tg", 9000), smc::WriteResult());
  platform::clock::advance(20s);
  EXPECT_NEAR(*smc::read("F0Ac"), 5700, 1.0);

  // Handed back: the system wants its minimum at 50 °C...
  ASSERT_EQ(smc::write("F0md", 0), smc::WriteResult());
  platform::clock::advance(20s);
  EXPECT_NEAR(*smc::read("F0Ac"), 1200, 5.0);
  // ...and more as full load heats the CPU.
  platform::smc_state::set_load(100, 0);
  platform::clock::advance(120s);
  const double hot = platform::smc_state::hottest(platform::smc_state::read(), "cpu").value();
  EXPECT_GT(hot, 80);
  EXPECT_NEAR(*smc::read("F0Tg"), 1200 + 4500 * (hot - 65) / 25, 50);
  EXPECT_GT(*smc::read("F0Ac"), 2500);
}

TEST_F(SmcTest, OnlyWritesSaveTheStateWhileReadsSeeTimeMoveOn) {
  platform::clock::use_virtual();
  platform::set_machine_section("sensors", {{"load", 0},
                                            {"sensors", {{{"name", "PMU tdie1"}, {"heat", "cpu"}, {"idle", 40},
                                                          {"gain", 50}, {"cooling", 10}}}}});
  ASSERT_TRUE(smc::read("F0Ac"));
  platform::smc_state::set_load(100, 0);
  const auto file = platform::sim_root() / "smc-state.json";
  const std::string saved = testing_support::slurp(file);
  ASSERT_FALSE(saved.empty());

  // A minute of reads: the CPU heats up, the system's fan law follows, and
  // the file is not written once. Reads of the state this process holds
  // take no lock: they go on while another process holds it.
  const double cold = platform::smc_state::read().sensors.at(0).celsius;
  double rpm = *smc::read("F0Ac");
  platform::Fd other(::open((platform::sim_root() / "smc-state.lock").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
  auto reads = std::async(std::launch::async, [] {
    for (int i = 0; i < 12; ++i) {
      platform::clock::advance(5s);
      (void)platform::smc_state::read();
      (void)smc::read("F0Ac");
    }
  });
  const bool went_on = reads.wait_for(10s) == std::future_status::ready;
  ::flock(other.get(), LOCK_UN);
  reads.get();
  EXPECT_TRUE(went_on);
  EXPECT_GT(platform::smc_state::read().sensors.at(0).celsius, cold + 20);
  EXPECT_GT(*smc::read("F0Ac"), rpm + 500);
  EXPECT_EQ(testing_support::slurp(file), saved);

  // A write saves the state as it is now, physics included.
  ASSERT_EQ(smc::write("F0md", 1), smc::WriteResult());
  EXPECT_NE(testing_support::slurp(file), saved);
  const auto now = platform::smc_state::read();
  const auto on_disk = nlohmann::json::parse(testing_support::slurp(file));
  EXPECT_EQ(on_disk["stamp_ns"], now.stamp_ns);
  EXPECT_DOUBLE_EQ(on_disk["sensors"][0]["celsius"].get<double>(), now.sensors.at(0).celsius);
}

TEST_F(SmcTest, TwoProcessesShareOneSmc) {
  // The child writes, the parent reads: the state lives in the locked file.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const bool ok = smc::write("F1md", 1).has_value() && smc::write("F1Tg", 4321).has_value();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(smc::read("F1md"), 1.0);
  EXPECT_EQ(smc::read("F1Tg"), 4321.0);
  const auto writes = platform::smc_state::read().writes;
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[1].key, "F1Tg");
}

TEST_F(SmcTest, AReaderThatKeepsTheStateSeesEveryWriteOfAnotherProcess) {
  // This process reads (and so keeps the state in memory) before another
  // process writes, in quick succession: each read must see the new write.
  platform::clock::use_virtual();
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(smc::read("F1Tg"));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const bool ok = smc::write("F1md", 1).has_value() && smc::write("F1Tg", 1000 + round % 2).has_value();
      ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(smc::read("F1Tg"), 1000.0 + round % 2);
  }
}

TEST_F(SmcTest, EverySavedStateHasAnIdentityOfItsOwn) {
  // Writes faster than the file system's clock ticks, of the same length:
  // the modification time still moves on with each, so a reader that keeps
  // the last state can tell every version from the one it holds.
  platform::clock::use_virtual();
  ASSERT_EQ(smc::write("F0md", 1), smc::WriteResult());
  const auto file = platform::sim_root() / "smc-state.json";
  auto last = platform::file_id(file);
  ASSERT_TRUE(last);
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(smc::write("F0Tg", 2000 + i % 2), smc::WriteResult());
    const auto id = platform::file_id(file);
    ASSERT_TRUE(id);
    EXPECT_GT(id->mtime_ns, last->mtime_ns) << i;
    last = id;
  }
}

// Whatever lies where the SMC's state file should be (a pipe that would
// hang a plain read, nesting that would overflow a recursive parser, values
// of the wrong type) is set aside and the SMC starts again from the machine.
TEST_F(SmcTest, ADamagedStateFileIsSetAsideAndTheSmcStartsAgain) {
  platform::clock::use_virtual();
  const auto file = platform::sim_root() / "smc-state.json";
  const auto aside = platform::sim_root() / "smc-state.json.damaged";
  const struct {
    const char* what;
    std::function<void()> plant;
  } cases[] = {
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0); }},
      {"nested a million deep", [&] { testing_support::put(file, std::string(1'000'000, '[')); }},
      {"a fan count of the wrong type", [&] { testing_support::put(file, R"({"fans": "two"})"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(aside);
    std::filesystem::remove(file);
    c.plant();
    EXPECT_EQ(smc::fan_count(), 2u);
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(aside)));
    EXPECT_TRUE(std::filesystem::is_regular_file(file));
  }
}

// Another process holding the SMC's lock (a stopped program, a tool) holds
// up no read, on a fresh machine or one that another process changed
// since; a write waits two seconds at most, then fails and changes nothing.
TEST_F(SmcTest, ALockHeldElsewhereHoldsUpNoReadAndAWriteTwoSecondsAtMost) {
  platform::clock::use_virtual();
  const auto file = platform::sim_root() / "smc-state.json";
  const struct {
    const char* machine;
    bool changed_elsewhere;
  } cases[] = {{"fresh", false}, {"changed by another process", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.machine);
    std::filesystem::remove(file);
    if (c.changed_elsewhere) {
      ASSERT_TRUE(smc::read("F1Tg"));  // this process keeps the state it read
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) ::_exit(smc::write("F1md", 1).has_value() && smc::write("F1Tg", 4321).has_value() ? 0 : 1);
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::string before = testing_support::slurp(file);
    // Ended after the lock is let go, should they still wait.
    std::future<std::pair<uint32_t, std::optional<double>>> read;
    std::future<smc::WriteResult> write;
    testing_support::HeldLock other(platform::sim_root() / "smc-state.lock");
    ASSERT_TRUE(other.held());

    read = std::async(std::launch::async, [] { return std::pair(smc::fan_count(), smc::read("F1Tg")); });
    const bool answered = testing_support::ended(read);
    EXPECT_TRUE(answered);
    if (answered) {
      const auto [fans, target] = read.get();
      EXPECT_EQ(fans, 2u);
      ASSERT_TRUE(target);
      if (c.changed_elsewhere) {
        EXPECT_EQ(*target, 4321);
      }
    }

    write = testing_support::on_known_thread([] { return smc::write("F0md", 1); });
    ASSERT_TRUE(testing_support::parked(1));
    platform::clock::advance(platform::StateFile::kLockWait - 1ms);
    EXPECT_EQ(write.wait_for(0s), std::future_status::timeout);
    platform::clock::advance(1ms);
    ASSERT_TRUE(testing_support::ended(write));
    EXPECT_EQ(write.get(), std::unexpected(static_cast<uint32_t>(io::kIOReturnError)));
    EXPECT_EQ(testing_support::slurp(file), before);
    other.release();
    EXPECT_EQ(smc::read("F0md"), 0.0);
  }
}

}  // namespace
