// machine.json: sections are read through a cache that must follow every
// change of the file, however it was made.
#include "platform/sim/sim.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "support/sim_env.h"

namespace {

using Json = nlohmann::ordered_json;

class SimTest : public testing_support::SimTest {
 protected:
  std::filesystem::path machine() const { return platform::sim_root() / "machine.json"; }
};

TEST_F(SimTest, SectionsFollowEveryChangeOfMachineJson) {
  EXPECT_EQ(platform::machine_section("probe", Json{{"v", 1}}), (Json{{"v", 1}}));
  EXPECT_EQ(platform::machine_section("probe", Json{{"v", 99}}), (Json{{"v", 1}}));  // stored, not the fallback

  const struct {
    const char* how;
    int value;
    bool in_place;  // rewritten through the same inode, same length
  } changes[] = {
      {"set_machine_section", 2, false},
      {"another program replaces the file", 3, false},
      {"an editor rewrites it in place", 4, true},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.how);
    if (std::string(c.how) == "set_machine_section") {
      platform::set_machine_section("probe", Json{{"v", c.value}});
    } else {
      const std::string text = Json{{"probe", {{"v", c.value}}}}.dump();
      if (c.in_place) {
        std::ofstream(machine(), std::ios::in | std::ios::out | std::ios::trunc) << text;
      } else {
        const auto tmp = machine().string() + ".new";
        std::ofstream(tmp) << text;
        std::filesystem::rename(tmp, machine());
      }
    }
    EXPECT_EQ(platform::machine_section("probe", nullptr), (Json{{"v", c.value}}));
  }
  // A section the file lacks is stored with its default.
  EXPECT_EQ(platform::machine_section("other", Json{{"w", 5}}), (Json{{"w", 5}}));
  EXPECT_EQ(Json::parse(std::ifstream(machine()))["other"], (Json{{"w", 5}}));
}

// A machine whose folder is removed under a process still running on it
// (its test is over) is not brought back: the process's look-ups and
// writes find nothing and fail quietly.
TEST_F(SimTest, RootRemovedAfterUseIsNotMadeAgain) {
  const std::filesystem::path root = platform::sim_root();
  ASSERT_TRUE(std::filesystem::is_directory(root / "var/run"));
  std::filesystem::remove_all(root);

  EXPECT_EQ(platform::system_path("/var/run/x.sock"), root / "var/run/x.sock");
  EXPECT_EQ(platform::machine_section("probe", Json{{"v", 1}}), (Json{{"v", 1}}));
  platform::set_machine_section("probe", Json{{"v", 2}});
  EXPECT_FALSE(std::filesystem::exists(root));
}

}  // namespace
