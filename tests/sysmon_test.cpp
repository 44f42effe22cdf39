// The hardware monitor: sensors, CPU and GPU load, battery, processes, snapshots, the sampler, commands.
#include "sysmon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <limits>

#include "platform/base/clock.h"
#include "platform/mac/core_foundation.h"
#include "platform/mac/hid_sensors.h"
#include "platform/mac/hid_sensors_testing.h"
#include "platform/mac/host_stats.h"
#include "platform/mac/host_stats_testing.h"
#include "platform/mac/iokit_stats.h"
#include "platform/mac/iokit_stats_testing.h"
#include "platform/sim/machine_stats.h"
#include "platform/sim/ps.h"
#include "platform/sim/sim.h"
#include "platform/sim/smc_state.h"
#include "support/exe.h"
#include "support/sim_env.h"

namespace {

namespace cf = platform::cf;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// A fixed machine: four CPUs with known ticks, known memory, pinned
// sensors, a cool CPU, seeded power, processes from a fixture.
class SysmonTest : public testing_support::SimTest {
 protected:
  // With the virtual clock, the sampler takes points only when a test advances it, so the
  // histories below have exact timestamps.
  void SetUp() override {
    platform::clock::use_virtual();
    // The proc files live under the SimEnv root, so they go when the test's folder is removed.
    proc_ = env_.root() / "proc";
    std::filesystem::create_directories(proc_);
    // Since boot, cpu0 is busy 150 of 1000 ticks (15%), cpu1 400 of 1000 (40%), cpu2 none, and
    // cpu3 750 of 1000 (75%). The total, 32.5, is their mean.
    write_stat({{100, 50, 850}, {300, 100, 600}, {0, 0, 1000}, {500, 250, 250}});
    // The snapshot derives its memory figures from these. Used is AnonPages + Shmem + SUnreclaim +
    // KernelStack + PageTables + Zswap, or 7290880 kB. App is AnonPages + Shmem. Wired is
    // SUnreclaim + KernelStack + PageTables. Cached is Cached less Shmem, 1572864 kB. Swap used is
    // SwapTotal less SwapFree, 524288 kB. Each kB is 1024 bytes.
    write_file("meminfo",
               "MemTotal:       16777216 kB\n"
               "MemFree:         4194304 kB\n"
               "Buffers:               0 kB\n"
               "Cached:          2097152 kB\n"
               "SwapTotal:       2097152 kB\n"
               "SwapFree:        1572864 kB\n"
               "Unevictable:           0 kB\n"
               "AnonPages:       6291456 kB\n"
               "Shmem:            524288 kB\n"
               "SUnreclaim:       262144 kB\n"
               "KernelStack:       16384 kB\n"
               "PageTables:        65536 kB\n"
               "Zswap:            131072 kB\n");
    // Points the simulated machine statistics at the files written here.
    platform::machine_stats::set_proc_root(proc_);
    // The chip name's trailing spaces are trimmed on reading. The two levels appear in the
    // snapshot as Efficiency then Performance, the reverse of this order. memory_pressure 2 comes
    // out as pressure 2.
    platform::set_machine_section("host", {{"chip", "Virtual Silicon V2 Pro  "},
                                           {"perflevels", {{{"name", "Performance"}, {"logicalcpu", 2}},
                                                           {{"name", "Efficiency"}, {"logicalcpu", 2}}}},
                                           {"memory_pressure", 2}});
    // PMU tdie1 appears twice, and the snapshot keeps its higher reading, 48.25. The unnamed
    // sensor is left out, so four temperatures remain, sorted by name.
    platform::set_machine_section("sensors", {{"load", 0}, {"sensors", sensors({{"PMU tdie1", 48.25},
                                                                                {"GPU MTR Temp Sensor1", 41.0},
                                                                                {"PMU tdie1", 47.0},
                                                                                {"NAND CH0 temp", 38.5},
                                                                                {"", 40.0},
                                                                                {"gas gauge battery", 30.75}})}});
    // In the snapshot both fans read 1200 rpm with a target of 1200, and the idle figure of 7.5
    // becomes power_w.
    platform::set_machine_section("smc", {{"mode_key", "md"},
                                          {"fan_type", "flt "},
                                          {"fans", {{{"min", 1200}, {"max", 5700}}, {{"min", 1200}, {"max", 6500}}}},
                                          {"power", {{"idle", 7.5}, {"cpu", 0}, {"gpu", 0}}}});
    // Utilization 23 is reported as a GPU load of 23.0 until a test changes it.
    platform::set_machine_section("gpu", {{"service", true}, {"utilization", 23}});
    platform::set_machine_section("process_info", {{"class", true}, {"thermal_state", 2}});
    // The three lines for the first name add up to 4.0% and 6000 kB (6144000 bytes) with count 3.
    // The size "+4096" is accepted. The helper's name keeps its inner spaces but loses the outer
    // ones.
    platform::ps::set_fixture(
        "  1.5  1000 quillcalc\n"
        "  2.0  2000 quillcalc\n"
        "  0.5  3000 quillcalc\n"
        " 12.25 +4096 kernel_task\n"
        "  0.0 51200   Render Helper [GPU]   \n"
        "  3.0   800 syncd\n"
        "  0.1 90000 indexd\n"
        "  0.2   100 launchd\n"
        "  7.5 20480 WindowServer\n");
  }

  // Each sensor's reading is pinned at the given value; every other field is the same for all of
  // them.
  static Json sensors(const std::vector<std::pair<std::string, double>>& pinned) {
    Json out = Json::array();
    for (const auto& [name, celsius] : pinned) {
      out.push_back({{"name", name}, {"heat", "cpu"}, {"idle", 40}, {"gain", 0}, {"cooling", 0}, {"pinned", celsius}});
    }
    return out;
  }

  // The temporary stream is flushed and closed at the end of the statement, so the next read of
  // the file sees the whole text.
  void write_file(const char* name, const std::string& text) { std::ofstream(proc_ / name) << text; }

  // user, system, idle per CPU.
  void write_stat(const std::vector<std::array<uint64_t, 3>>& cpus) {
    // The aggregate line holds fixed numbers; the expected loads in these tests follow from the
    // per-CPU rows.
    std::string text = "cpu  1 2 3 4 5 6 7 8 0 0\n";
    for (size_t i = 0; i < cpus.size(); ++i) {
      // Each row is user, nice (0 here), system and idle, then six zero fields.
      text += "cpu" + std::to_string(i) + " " + std::to_string(cpus[i][0]) + " 0 " + std::to_string(cpus[i][1]) + " " +
              std::to_string(cpus[i][2]) + " 0 0 0 0 0 0\n";
    }
    text += "intr 12345\n";
    write_file("stat", text);
  }

  std::filesystem::path proc_;
};

TEST(SysmonSensorTest, GroupsAndLimitsByName) {
  struct Case {
    const char* name;
    const char* group;
  };
  const Case cases[] = {
      {"PMU tdie1", "cpu"},          {"SOC MTR Temp Sensor0", "cpu"}, {"Accelerometer", "cpu"},
      {"CPU core 3", "cpu"},         {"NAND CH0 temp", "ssd"},        {"gas gauge battery", "battery"},
      {"BATTERY pack", "battery"},   {"GPU MTR Temp Sensor1", "other"}, {"", "other"},
      {"nand soc", "cpu"},           // the cpu words are tested first
  };
  for (const auto& c : cases) EXPECT_EQ(sysmon::sensor_group(c.name), c.group) << c.name;
  // Only three groups carry a limit pair. The snapshot prints the pair as an array, such as
  // [85.0,105.0] for cpu, and prints null for "other".
  EXPECT_EQ(sysmon::group_limit("cpu"), sysmon::Limit(85, 105));
  EXPECT_EQ(sysmon::group_limit("ssd"), sysmon::Limit(55, 70));
  EXPECT_EQ(sysmon::group_limit("battery"), sysmon::Limit(35, 45));
  EXPECT_EQ(sysmon::group_limit("other"), std::nullopt);
}

TEST(SysmonSensorTest, MergeSortsByteWiseAndKeepsTheHighestOfEachName) {
  auto s = [](const char* name, double c) { return sysmon::Sensor{name, c, "cpu", std::nullopt}; };
  // Byte-wise order puts upper case before lower case ("Z" before "ab") and a prefix before its
  // extensions ("ab" before "abc"). Of the three PMU tdie1 readings, the highest, 43.0, is kept
  // wherever it stands.
  const auto merged = sysmon::merge_by_name({s("abc", 1), s("PMU tdie1", 41.5), s("ab", 2), s("PMU tdie1", 43.0),
                                             s("PMU tdev1", 30), s("PMU tdie1", 42.0), s("Z", 5)});
  std::vector<std::pair<std::string, double>> got;
  for (const auto& m : merged) got.emplace_back(m.name, m.celsius);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, double>>{
                     {"PMU tdev1", 30}, {"PMU tdie1", 43.0}, {"Z", 5}, {"ab", 2}, {"abc", 1}}));
}

TEST_F(SysmonTest, ReadsSensorsInTheirRangeAndReleasesEveryObject) {
  platform::set_machine_section("sensors", {{"load", 0}, {"sensors", sensors({{"PMU tdie1", 41.5},
                                                                              {"PMU tdie1", 43.0},
                                                                              {"low", 1.0},
                                                                              {"high", 150.0},
                                                                              {"just above", 1.01},
                                                                              {"just below", 149.9},
                                                                              {"", 50}})}});
  // Sensors are set up before counting live objects, so whatever setup keeps does not count
  // against read_temps.
  sysmon::init_hid_sensors();
  const long live = cf::live_objects();
  const auto temps = sysmon::read_temps();
  EXPECT_EQ(cf::live_objects(), live);
  // The two PMU tdie1 readings merge into 43.0. "low" at 1.0, "high" at 150.0 and the unnamed
  // sensor are dropped, while 1.01 and 149.9 stay.
  ASSERT_EQ(temps.size(), 3u);
  EXPECT_EQ(temps[0].name, "PMU tdie1");
  EXPECT_EQ(temps[0].celsius, 43.0);
  EXPECT_EQ(temps[0].group, "cpu");
  EXPECT_EQ(temps[0].limit, sysmon::Limit(85, 105));
  EXPECT_EQ(temps[1].name, "just above");
  EXPECT_EQ(temps[2].name, "just below");
  EXPECT_EQ(temps[2].celsius, 149.9);
  // A sensor that changes is read afresh on every pass.
  platform::smc_state::pin_temperature("just below", 60);
  EXPECT_EQ(sysmon::read_temps()[2].celsius, 60);
}

TEST_F(SysmonTest, MissingSensorFunctionGivesNoSensors) {
  platform::hid_sensors::hide("IOHIDEventGetFloatValue");
  // Without that function, sensor setup reports itself unavailable, and reading gives an empty
  // list rather than failing.
  EXPECT_FALSE(sysmon::init_hid_sensors().available);
  EXPECT_TRUE(sysmon::read_temps().empty());
}

TEST_F(SysmonTest, CpuLoadSinceBootThenOverTheIntervalPerCaller) {
  sysmon::Baseline mine, other;
  // With a fresh baseline, the first call measures since boot and stores the ticks in `mine`.
  // cpu_load itself leaves groups empty.
  auto first = sysmon::cpu_load(mine);
  EXPECT_EQ(first.cores, (std::vector<float>{15, 40, 0, 75}));
  EXPECT_EQ(first.total, 32.5f);
  EXPECT_TRUE(first.groups.empty());

  // cpu0 busy for 100 of 100 ticks, cpu1 unchanged, cpu2 10 of 40, cpu3 idle.
  write_stat({{160, 90, 850}, {300, 100, 600}, {5, 5, 1030}, {500, 250, 350}});
  auto second = sysmon::cpu_load(mine);
  // The total is the mean of the cores, 31.25, not 110 busy ticks of 350. A core with no ticks in
  // the interval counts as 0.
  EXPECT_EQ(second.cores, (std::vector<float>{100, 0, 25, 0}));
  EXPECT_EQ(second.total, 31.25f);
  // Another caller's interval is still since boot.
  const auto since_boot = sysmon::cpu_load(other);
  // cpu0 now stands at 160 + 90 = 250 busy ticks of 1100 since boot; cpu1 is still at 400 of 1000.
  EXPECT_FLOAT_EQ(since_boot.cores[0], 250 * 100 / 1100.0f);
  EXPECT_EQ(since_boot.cores[1], 40);

  // A failed read reports nothing and leaves the baseline alone.
  write_stat({{260, 90, 850}, {300, 100, 600}, {5, 5, 1030}, {500, 250, 350}});
  platform::host_stats::fail("host_processor_info");
  auto failed = sysmon::cpu_load(mine);
  EXPECT_EQ(failed.total, 0);
  EXPECT_TRUE(failed.cores.empty());
}

TEST(SysmonLoadTest, CountersWrapAndCoreCountsShrink) {
  const uint32_t top = std::numeric_limits<uint32_t>::max();
  // user moved 100 ticks through the wrap to 0; idle moved 100.
  std::optional<std::vector<sysmon::Ticks>> before = std::vector<sysmon::Ticks>{{top - 99, 0, 5, 0}, {1, 1, 1, 1}};
  // The user count goes from 2^32 - 100 through the wrap to 0, which is 100 ticks by unsigned
  // difference. Idle goes from 5 to 105, so 100 busy of 200 gives 50. Only the one core present
  // now is compared.
  const auto cpu = sysmon::load_between(before, {{0, 0, 105, 0}});
  EXPECT_EQ(cpu.cores, (std::vector<float>{50}));
  EXPECT_EQ(cpu.total, 50);
  // An empty earlier list gives no cores, and no earlier list at all gives a total of 0 for an
  // empty reading.
  EXPECT_EQ(sysmon::load_between(std::vector<sysmon::Ticks>{}, {{1, 2, 3, 4}}).cores.size(), 0u);
  EXPECT_EQ(sysmon::load_between(std::nullopt, {}).total, 0);
}

TEST_F(SysmonTest, CoreGroupsHighestLevelFirstWithoutEmptyOnes) {
  // Middle has no CPUs and Broken has no count, so both are dropped. The two left come back in
  // reverse of this order, Efficiency first. A null chip makes the brand string empty, as an
  // unknown sysctl name does.
  platform::set_machine_section("host", {{"chip", nullptr},
                                         {"perflevels",
                                          {{{"name", "Performance"}, {"logicalcpu", 8}},
                                           {{"name", "Middle"}, {"logicalcpu", 0}},
                                           {{"name", "Efficiency"}, {"logicalcpu", 4}},
                                           {{"name", "Broken"}}}}});
  const auto levels = sysmon::perf_levels();
  ASSERT_EQ(levels.size(), 2u);
  EXPECT_EQ(levels[0].name, "Efficiency");
  EXPECT_EQ(levels[0].count, 4u);
  EXPECT_EQ(levels[1].name, "Performance");
  EXPECT_EQ(sysmon::sysctl_string("machdep.cpu.brand_string"), "");
  EXPECT_EQ(sysmon::sysctl_string("no.such.name"), "");
}

TEST_F(SysmonTest, TextHelpers) {
  // The trailing spaces of the chip name set in SetUp are trimmed.
  EXPECT_EQ(sysmon::sysctl_string("machdep.cpu.brand_string"), "Virtual Silicon V2 Pro");
  struct Case {
    size_t length;
    bool whole;
  };
  // Up to 127 characters come back whole. From 128 on, the answer is nullopt, not a cut string.
  for (const Case c : {Case{0, true}, Case{127, true}, Case{128, false}, Case{200, false}}) {
    const std::string text(c.length, 'a');
    auto str = CFStringCreateWithCString(kCFAllocatorDefault, text.c_str(), kCFStringEncodingUTF8);
    EXPECT_EQ(sysmon::cf_string(str), c.whole ? std::optional(text) : std::nullopt) << c.length;
    CFRelease(str);
  }
  EXPECT_EQ(sysmon::cf_string(nullptr), std::nullopt);
  // Non-ASCII text converts too: these 13 characters take 16 bytes in UTF-8, well under the limit.
  auto accented = CFStringCreateWithCString(nullptr, "Écran intégré", kCFStringEncodingUTF8);
  EXPECT_EQ(sysmon::cf_string(accented), "Écran intégré");
  CFRelease(accented);
}

TEST_F(SysmonTest, GpuLoadFromTheAccelerator) {
  // The load comes from the accelerator's utilization. NaN gives 0.0 rather than no value. Each
  // read closes the service it opened, so none stay open.
  EXPECT_EQ(sysmon::gpu_load(), 23.0f);
  platform::smc_state::set_load(0, 100);
  EXPECT_EQ(sysmon::gpu_load(), 100.0f);
  platform::smc_state::set_load(0, std::nan(""));
  EXPECT_EQ(sysmon::gpu_load(), 0.0f);
  EXPECT_EQ(platform::iokit_stats::open_services(), 0);
  platform::set_machine_section("gpu", {{"service", false}});
  // Only a missing service gives no value.
  EXPECT_EQ(sysmon::gpu_load(), std::nullopt);
}

TEST_F(SysmonTest, BatteryFiguresFromItsProperties) {
  // From these, health is 4512 of 4790, or 94%. Temperature 3021 reads as 30.21. Voltage 12842
  // times InstantAmperage 1380, divided by a million, gives 17.72196 W for the battery.
  const Json base = {{"BatteryInstalled", true}, {"CurrentCapacity", 86}, {"AppleRawMaxCapacity", 4512},
                     {"DesignCapacity", 4790},   {"CycleCount", 143},     {"Temperature", 3021},
                     {"IsCharging", true},       {"ExternalConnected", 1}, {"TimeRemaining", 90},
                     {"AdapterDetails", {{"Watts", 67}}}, {"Voltage", 12842}, {"InstantAmperage", 1380}};
  struct Case {
    const char* what;
    Json changes;  // merged into the properties; null removes a key
    const char* want;
  };
  // In "edges", percent 140 and a max above design are both capped at 100. Negative cycles become
  // 0. TimeRemaining 65535 and an adapter of 0 W give null. ExternalConnected 2 is not true. In
  // "absent and odd", design 0 gives health 0, and an adapter that is not an object gives null. A
  // missing temperature gives 0.0. Amperage 18446744073709550116, which is 2^64 - 1500, reads as
  // -1500, so 12000 x -1500 gives -18.0 W.
  const Case cases[] = {
      {"full record", Json::object(),
       R"({"percent":86,"health":94,"max_mah":4512,"design_mah":4790,"cycles":143,"celsius":30.21,"charging":true,"external":true,"minutes":90,"adapter_w":67,"battery_w":17.72196})"},
      {"edges", {{"CurrentCapacity", 140}, {"AppleRawMaxCapacity", 5000}, {"CycleCount", -3}, {"TimeRemaining", 65535},
                 {"AdapterDetails", {{"Watts", 0}}}, {"IsCharging", false}, {"ExternalConnected", 2},
                 {"Voltage", 12000}, {"InstantAmperage", -1500}},
       R"({"percent":100,"health":100,"max_mah":5000,"design_mah":4790,"cycles":0,"celsius":30.21,"charging":false,"external":false,"minutes":null,"adapter_w":null,"battery_w":-18.0})"},
      {"absent and odd", {{"DesignCapacity", 0}, {"TimeRemaining", nullptr}, {"AdapterDetails", 67}, {"Temperature", nullptr},
                          {"CurrentCapacity", -5}, {"InstantAmperage", 18446744073709550116u}, {"Voltage", 12000}},
       R"({"percent":0,"health":0,"max_mah":4512,"design_mah":0,"cycles":143,"celsius":0.0,"charging":true,"external":true,"minutes":null,"adapter_w":null,"battery_w":-18.0})"},
  };
  for (const auto& c : cases) {
    Json props = base;
    for (const auto& [k, v] : c.changes.items()) {
      if (v.is_null()) props.erase(k);
      else props[k] = v;
    }
    platform::set_machine_section("battery", {{"service", true}, {"properties", props}});
    // Counted per case, so a leaked object or an open service is reported with the case it came
    // from.
    const long live = cf::live_objects();
    const auto b = sysmon::read_battery();
    EXPECT_EQ(cf::live_objects(), live) << c.what;
    EXPECT_EQ(platform::iokit_stats::open_services(), 0) << c.what;
    ASSERT_TRUE(b.has_value()) << c.what;
    sysmon::Snapshot s;
    s.battery = b;
    // The battery is checked through its JSON form, the shape the snapshot prints.
    EXPECT_EQ(json::dump(sysmon::to_json(s)["battery"]), c.want) << c.what;
  }
  // A battery that is not installed, an empty property set and a missing service each give no
  // battery, and none of them leaves a service open.
  platform::set_machine_section("battery", {{"service", true}, {"properties", {{"BatteryInstalled", 0}}}});
  EXPECT_EQ(sysmon::read_battery(), std::nullopt);
  platform::set_machine_section("battery", {{"service", true}, {"properties", Json::object()}});
  EXPECT_EQ(sysmon::read_battery(), std::nullopt);
  platform::set_machine_section("battery", {{"service", false}});
  EXPECT_EQ(sysmon::read_battery(), std::nullopt);
  EXPECT_EQ(platform::iokit_stats::open_services(), 0);
}

TEST(SysmonProcsTest, PsOutputIsSummedByNameAndCut) {
  // Kept names stay in the order they first appear, and sizes in kB come out times 1024. Lines are
  // rejected for a non-number, a size with letters, a negative size or two plus signs. One plus
  // sign is accepted, and the trailing \r does not reach the name.
  const auto all = sysmon::parse_ps(
      "  1.5  1000 quillcalc\n"
      "  2.0  2000 quillcalc\n"
      "  0.5  3000 quillcalc\n"
      " 12.25 +4096 kernel_task\n"
      "  0.0 51200   Render Helper [GPU]   \n"
      "  0.0 51200 quillcalc \n"          // trailing space: the same name
      "no numbers here\n"
      "  1.0\n"                           // no white space after the first field
      "  1.0 300\n"                       // nor after the second
      "  abc 100 bad-cpu\n"
      "  1.0 12x bad-size\n"
      "  1.0 -5 negative-size\n"
      "  +2.5 ++5 double-plus\n"
      "\n"
      "  +0.5 10 plus-cpu\r\n");
  std::vector<std::tuple<std::string, float, uint64_t, uint32_t>> got;
  for (const auto& p : all) got.emplace_back(p.name, p.cpu, p.mem, p.count);
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, float, uint64_t, uint32_t>>{
                     {"quillcalc", 4.0f, (6000 + 51200) * 1024ull, 4},
                     {"kernel_task", 12.25f, 4096 * 1024ull, 1},
                     {"Render Helper [GPU]", 0.0f, 51200 * 1024ull, 1},
                     {"plus-cpu", 0.5f, 10 * 1024ull, 1}}));
  // Four names: both lists hold all four.
  EXPECT_EQ(sysmon::procs_top(all, sysmon::ProcKey::Cpu).size(), 4u);
  EXPECT_EQ(sysmon::procs_top(all, sysmon::ProcKey::Mem).size(), 4u);
}

TEST(SysmonProcsTest, TopSixInDescendingOrderTiesKeepTheirOrder) {
  std::vector<sysmon::Proc> all;
  const float cpus[] = {1, 5, 3, 5, 0, 9, 2, std::numeric_limits<float>::quiet_NaN()};
  // Memory is 100 x i, so the memory list runs down from p7 and leaves out p0 and p1.
  for (size_t i = 0; i < std::size(cpus); ++i) all.push_back({"p" + std::to_string(i), cpus[i], 100 * i, 1});
  std::vector<std::string> names;
  for (const auto& p : sysmon::procs_top(all, sysmon::ProcKey::Cpu)) names.push_back(p.name);
  // NaN sorts above everything in the total order; p1 and p3 tie.
  EXPECT_EQ(names, (std::vector<std::string>{"p7", "p5", "p1", "p3", "p2", "p6"}));
  names.clear();
  for (const auto& p : sysmon::procs_top(all, sysmon::ProcKey::Mem)) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"p7", "p6", "p5", "p4", "p3", "p2"}));
}

TEST_F(SysmonTest, ProcsRunPsOnceAndSurviveItsAbsence) {
  // One procs() call runs ps once and fills both lists from that single run.
  auto top = sysmon::procs();
  ASSERT_EQ(platform::ps::invocations().size(), 1u);
  const auto call = platform::ps::invocations()[0];
  EXPECT_EQ(call.path, "/bin/ps");
  EXPECT_EQ(call.args, (std::vector<std::string>{"-Aceo", "pcpu=,rss=,comm="}));
  EXPECT_EQ(call.env, (platform::ps::Env{{"LC_ALL", "C"}}));
  // Of the fixture's seven names, the CPU list drops the helper at 0.0, and the memory list puts
  // indexd's 90000 kB first.
  ASSERT_EQ(top.cpu.size(), 6u);
  EXPECT_EQ(top.cpu[0].name, "kernel_task");
  EXPECT_EQ(top.mem[0].name, "indexd");

  // With ps missing, both lists are empty rather than an error.
  platform::ps::set_missing(true);
  top = sysmon::procs();
  EXPECT_TRUE(top.cpu.empty());
  EXPECT_TRUE(top.mem.empty());
}

TEST_F(SysmonTest, RealPsOfThisMachineParses) {
  // Without a fixture, the test machine's own ps runs. Only the shape of the answer is checked,
  // since its figures vary.
  platform::ps::set_fixture(std::nullopt);
  const auto top = sysmon::procs();
  ASSERT_FALSE(top.mem.empty());
  EXPECT_GT(top.mem[0].mem, 0u);
  EXPECT_GE(top.mem[0].count, 1u);
}

TEST_F(SysmonTest, SnapshotOfAFixedMachine) {
  const auto s = sysmon::snapshot();
  // Besides the memory figures from SetUp, the CPU list drops the helper at 0.0 and the memory
  // list drops launchd's 100 kB, each keeping six of seven names. The battery is the default
  // machine's, as SetUp sets none.
  EXPECT_EQ(json::dump(sysmon::to_json(s)),
            R"({"chip":"Virtual Silicon V2 Pro",)"
            R"("cpu":{"total":32.5,"cores":[15.0,40.0,0.0,75.0],"groups":[{"name":"Efficiency","count":2},{"name":"Performance","count":2}]},)"
            R"("memory":{"total":17179869184,"used":7465861120,"swap_total":2147483648,"swap_used":536870912,)"
            R"("app":6979321856,"wired":352321536,"compressed":134217728,"cached":1610612736,"pressure":2},)"
            R"("gpu":23.0,)"
            R"("temps":[{"name":"GPU MTR Temp Sensor1","celsius":41.0,"group":"other","limit":null},)"
            R"({"name":"NAND CH0 temp","celsius":38.5,"group":"ssd","limit":[55.0,70.0]},)"
            R"({"name":"PMU tdie1","celsius":48.25,"group":"cpu","limit":[85.0,105.0]},)"
            R"({"name":"gas gauge battery","celsius":30.75,"group":"battery","limit":[35.0,45.0]}],)"
            R"("fans":[{"rpm":1200.0,"min":1200.0,"max":5700.0,"target":1200.0},{"rpm":1200.0,"min":1200.0,"max":6500.0,"target":1200.0}],)"
            R"("thermal":2,"power_w":7.5,)"
            R"("battery":{"percent":86,"health":94,"max_mah":4512,"design_mah":4790,"cycles":143,"celsius":30.21,)"
            R"("charging":true,"external":true,"minutes":94,"adapter_w":67,"battery_w":17.72196},)"
            R"("procs":{"cpu":[{"name":"kernel_task","cpu":12.25,"mem":4194304,"count":1},)"
            R"({"name":"WindowServer","cpu":7.5,"mem":20971520,"count":1},)"
            R"({"name":"quillcalc","cpu":4.0,"mem":6144000,"count":3},)"
            R"({"name":"syncd","cpu":3.0,"mem":819200,"count":1},)"
            R"({"name":"launchd","cpu":0.2,"mem":102400,"count":1},)"
            R"({"name":"indexd","cpu":0.1,"mem":92160000,"count":1}],)"
            R"("mem":[{"name":"indexd","cpu":0.1,"mem":92160000,"count":1},)"
            R"({"name":"Render Helper [GPU]","cpu":0.0,"mem":52428800,"count":1},)"
            R"({"name":"WindowServer","cpu":7.5,"mem":20971520,"count":1},)"
            R"({"name":"quillcalc","cpu":4.0,"mem":6144000,"count":3},)"
            R"({"name":"kernel_task","cpu":12.25,"mem":4194304,"count":1},)"
            R"({"name":"syncd","cpu":3.0,"mem":819200,"count":1}]}})");
}

TEST_F(SysmonTest, SnapshotFallbacksWhenSourcesAreMissing) {
  // With these sources gone, the snapshot still has a memory total, while used, swap and the split
  // are 0 and pressure falls to 1. The chip is empty, and so is the level list.
  platform::set_machine_section("host", {{"chip", nullptr}, {"perflevels", Json::array()}, {"memory_pressure", nullptr}});
  platform::host_stats::fail("host_statistics64");
  platform::host_stats::fail("sysctlbyname vm.swapusage");
  platform::set_machine_section("process_info", {{"class", false}});
  platform::set_machine_section("battery", {{"service", false}});
  platform::set_machine_section("gpu", {{"service", false}});
  // The SMC refuses the power key, so power_w is null.
  platform::smc_state::set_refusal("PSTR", 0x84);
  platform::ps::set_missing(true);
  const auto j = sysmon::to_json(sysmon::snapshot());
  EXPECT_EQ(json::dump(j["chip"]), R"("")");
  EXPECT_EQ(json::dump(j["memory"]),
            R"({"total":17179869184,"used":0,"swap_total":0,"swap_used":0,"app":0,"wired":0,"compressed":0,"cached":0,"pressure":1})");
  EXPECT_EQ(json::dump(j["cpu"]["groups"]), "[]");
  EXPECT_EQ(json::dump(j["gpu"]), "null");
  EXPECT_EQ(json::dump(j["thermal"]), "0");
  EXPECT_EQ(json::dump(j["power_w"]), "null");
  EXPECT_EQ(json::dump(j["battery"]), "null");
  EXPECT_EQ(json::dump(j["procs"]), R"({"cpu":[],"mem":[]})");
}

TEST_F(SysmonTest, PowerAndThermalBounds) {
  struct Case {
    const char* pstr;  // "flt " in native order
    const char* want;
  };
  const Case cases[] = {
      {"00000000", "null"},      // 0 W
      {"00401c45", "null"},      // 2500 W
      {"0000c07f", "null"},      // NaN
      {"0000f040", "7.5"},
  };
  for (const auto& c : cases) {
    platform::set_machine_section("smc", {{"fans", Json::array()}, {"keys", {{"PSTR", {{"type", "flt "}, {"bytes", c.pstr}}}}}});
    // Removing the saved SMC state makes each case read the key bytes just set rather than state
    // left over from the case before.
    std::filesystem::remove(platform::sim_root() / "smc-state.json");
    // A missing power becomes NaN here, and f64 of NaN dumps as null. A rejected reading and an
    // absent one therefore look the same.
    EXPECT_EQ(json::dump(json::f64(sysmon::system_power().value_or(std::nan("")))), c.want) << c.pstr;
  }
  // Thermal states below 0 become 0, and those above 3 become 3.
  for (int64_t state : {-1, 3, 7}) {
    platform::set_machine_section("process_info", {{"class", true}, {"thermal_state", state}});
    const auto s = sysmon::snapshot();
    EXPECT_EQ(s.thermal, state < 0 ? 0 : 3) << state;
  }
}

TEST_F(SysmonTest, GarbageFanSpeedIsNullAndNeverTheHighest) {
  platform::set_machine_section("smc", {{"fans", {{{"min", 1200}, {"max", 5700}}, {{"min", 1300}, {"max", 6500}}}},
                                        {"keys", {{"F0Ac", {{"type", "flt "}, {"bytes", "0000c07f"}}}}}});
  // Fan 0 reads NaN and shows as null. The sample's rpm is the highest valid fan speed, fan 1's
  // 1300, so the NaN never wins.
  const auto j = sysmon::to_json(sysmon::snapshot());
  EXPECT_EQ(json::dump(j["fans"][0]["rpm"]), "null");
  sysmon::Baseline b;
  EXPECT_EQ(sysmon::sample(b).rpm, 1300.0);
}

TEST(SysmonEmptyTest, EmptySnapshot) {
  // Every number is 0, every list is empty, and gpu, power and battery are null. Pressure is 0
  // here, not the 1 of a snapshot whose source is missing.
  EXPECT_EQ(json::dump(sysmon::to_json(sysmon::empty_snapshot())),
            R"({"chip":"","cpu":{"total":0.0,"cores":[],"groups":[]},)"
            R"("memory":{"total":0,"used":0,"swap_total":0,"swap_used":0,"app":0,"wired":0,"compressed":0,"cached":0,"pressure":0},)"
            R"("gpu":null,"temps":[],"fans":[],"thermal":0,"power_w":null,"battery":null,"procs":{"cpu":[],"mem":[]}})");
}

TEST_F(SysmonTest, SamplerRecordsEveryFiveSecondsUpToAnHour) {
  // The clock starts at 1800000000 and points fall at 5 and 10 s, none at 0, so after 12 s there
  // are two.
  sysmon::start_sampler();
  platform::clock::advance(12s);
  ASSERT_EQ(sysmon::history(5).size(), 2u);
  // CPU is 0.0 in both points because each point measures the last period and no ticks moved;
  // since boot it would be 32.5.
  EXPECT_EQ(json::dump(sysmon::history_json(5)),
            R"([{"t":1800000005,"cpu":0.0,"gpu":23.0,"cpu_temp":48.25,"ssd_temp":38.5,"rpm":1200.0,"power":7.5},)"
            R"({"t":1800000010,"cpu":0.0,"gpu":23.0,"cpu_temp":48.25,"ssd_temp":38.5,"rpm":1200.0,"power":7.5}])");
  EXPECT_EQ(json::dump(sysmon::history_json(0)), "[]");

  // The CPU load of a point is over the last period only.
  write_stat({{200, 50, 850}, {300, 100, 600}, {0, 0, 1000}, {500, 250, 250}});
  platform::clock::advance(5s);
  // Only cpu0 moves, by 100 user ticks, so 100, 0, 0 and 0 average to 25.
  EXPECT_EQ(sysmon::history(1).back().cpu, 25.0f);

  platform::clock::advance(3600s);
  EXPECT_EQ(sysmon::history(60).size(), sysmon::kHistoryCap);
  EXPECT_EQ(sysmon::history_json(1000).size(), sysmon::kHistoryCap);
  // The largest minute count does not overflow and still gives the whole history.
  EXPECT_EQ(sysmon::history(std::numeric_limits<uint32_t>::max()).size(), sysmon::kHistoryCap);
  // After 3617 s in all, the history is full, and history(1) is the last 12 points, one per 5 s.
  EXPECT_EQ(sysmon::history(1).size(), 12u);
  const auto all = sysmon::history(60);
  // 3595 s from first to last is 719 periods, so the cap is 720 points. The last point lands on
  // 3615, the last multiple of five within 3617 s.
  EXPECT_EQ(all.back().t - all.front().t, 3595u);
  EXPECT_EQ(all.back().t, 1800000000u + 3617 / 5 * 5);
}

}  // namespace

namespace {

// Three threads take three snapshots each while the main thread advances the clock six times. All
// nine snapshots must see the four sensors, and the sampler still records six points.
TEST_F(SysmonTest, SnapshotsRunWhileTheSamplerSamples) {
  sysmon::start_sampler();
  std::vector<std::thread> tasks;
  std::atomic<int> done{0};
  for (int i = 0; i < 3; ++i) {
    tasks.emplace_back([&] {
      for (int k = 0; k < 3; ++k) {
        if (sysmon::snapshot().temps.size() == 4) ++done;
      }
    });
  }
  for (int i = 0; i < 6; ++i) platform::clock::advance(5s);
  for (auto& t : tasks) t.join();
  EXPECT_EQ(done.load(), 9);
  EXPECT_EQ(sysmon::history(60).size(), 6u);
}

}  // namespace

namespace {

// Without SysmonTest's SetUp, the running program reports the default simulated machine, with two
// fans and five temperatures.
class SysmonCommandTest : public testing_support::SimTest {};

TEST_F(SysmonCommandTest, CommandsOfTheRunningProgram) {
  testing_support::RunningApp app({"--background"});
  ASSERT_TRUE(app.started());
  // Json keeps key order, so the list of keys shows the order in which the program sends them.
  const Json snap = app.call("sysmon").json()["ok"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : snap.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"chip", "cpu", "memory", "gpu", "temps", "fans", "thermal", "power_w",
                                            "battery", "procs"}));
  EXPECT_EQ(snap["fans"].size(), 2u);
  EXPECT_EQ(snap["temps"].size(), 5u);
  EXPECT_FALSE(snap["procs"]["mem"].empty());

  struct Case {
    const char* body;
    const char* reply;
  };
  // A missing or negative minutes value is refused with a message naming the key. Both 0 and the
  // largest u32 give an empty list.
  const Case cases[] = {
      {"{}", R"({"err":"invalid args `minutes` for command `sysmon_history`: command sysmon_history missing required key minutes"})"},
      {R"({"minutes":-1})", R"({"err":"invalid args `minutes` for command `sysmon_history`: invalid value: integer `-1`, expected u32"})"},
      {R"({"minutes":0})", R"({"ok":[]})"},
      {R"({"minutes":4294967295})", R"({"ok":[]})"},
  };
  for (const auto& c : cases) {
    // Each request carries the program's key and a window name as headers.
    auto r = app.request("POST", "/ipc/sysmon_history", c.body, {"X-Tessaron-Key: " + app.key(), "X-Tessaron-Window: main"});
    EXPECT_EQ(r.body, c.reply) << c.body;
  }
}

}  // namespace
