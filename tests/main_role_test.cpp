// Choosing the process role and the helper's user id from the command line.
#include "main_role.h"

#include <gtest/gtest.h>

namespace {

using main_role::Role;

// Each row pairs a command line with the role it should choose and, for helper rows, the user id;
// the rows show that `--helper` counts only as the exact, case-sensitive second argument, and
// anything after the id is ignored.
TEST(MainRoleTest, RoleChoiceAndUserId) {
  struct Case {
    std::vector<std::string> args;
    Role role;
    uint32_t uid;
  };
  // The largest uint32_t marks "no usable id", so "4294967295" itself reads back the same as a
  // rejected id.
  const uint32_t none = 4294967295u;
  const Case cases[] = {
      {{"tessaron"}, Role::Application, 0},
      {{"tessaron", "--background"}, Role::Application, 0},
      {{"tessaron", "--helper"}, Role::Helper, none},
      {{"tessaron", "--helper", "501"}, Role::Helper, 501},
      {{"tessaron", "--helper", "+501"}, Role::Helper, 501},
      {{"tessaron", "--helper", "0"}, Role::Helper, 0},
      {{"tessaron", "--helper", "4294967295"}, Role::Helper, none},
      {{"tessaron", "--helper", "4294967296"}, Role::Helper, none},
      {{"tessaron", "--helper", "abc"}, Role::Helper, none},
      {{"tessaron", "--helper", "-1"}, Role::Helper, none},
      {{"tessaron", "--helper", ""}, Role::Helper, none},
      {{"tessaron", "--helper", "+"}, Role::Helper, none},
      {{"tessaron", "--helper", " 501"}, Role::Helper, none},
      {{"tessaron", "--helper", "501", "extra"}, Role::Helper, 501},
      {{"tessaron", "--HELPER", "501"}, Role::Application, 0},
      {{"tessaron", "--helper=501"}, Role::Application, 0},
      {{"tessaron", "--background", "--helper", "501"}, Role::Application, 0},
  };
  for (const auto& c : cases) {
    auto choice = main_role::choose_role(c.args);
    // Failures are labelled with the second and third arguments joined by a space, or nothing for
    // a bare launch.
    std::string label = c.args.size() > 1 ? c.args[1] + " " + (c.args.size() > 2 ? c.args[2] : "") : "";
    EXPECT_EQ(choice.role, c.role) << label;
    // The id is compared only for helper rows; application rows carry 0 unchecked.
    if (c.role == Role::Helper) {
      EXPECT_EQ(choice.uid, c.uid) << label;
    }
  }
}

}  // namespace
