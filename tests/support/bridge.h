// Calls commands through the command bridge in the test's own process, as
// the shell would hand them over, and waits for the answer.
#pragma once

#include <future>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "invoke.h"
#include "json.h"
#include "lib.h"
#include "platform/shell/shell.h"

namespace testing_support {

// One application for the process (not served: any free port, no browser).
inline platform::shell::App& bridge_app() {
  static auto built = platform::shell::build({}, lib::context(), [] {
    platform::shell::Options o;
    o.port = 0;
    o.open_browser = false;
    return o;
  }());
  return *built;
}

// {ok, reply body}; waits for task commands too.
inline std::pair<bool, std::string> call_command(const std::string& command, const std::string& body) {
  std::promise<std::pair<bool, std::string>> answer;
  auto got = answer.get_future();
  invoke::Invoke call;
  call.command = command;
  auto parsed = json::parse_strict(body);
  call.args = std::move(parsed->value);
  call.duplicates = std::move(parsed->duplicates);
  call.reply = std::make_shared<platform::shell::Reply>(
      [&](bool ok, std::string text) { answer.set_value({ok, std::move(text)}); });
  EXPECT_TRUE(invoke::dispatch_command(bridge_app(), call));
  return got.get();
}

}  // namespace testing_support
