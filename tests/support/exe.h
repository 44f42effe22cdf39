// Runs the real executable against the test's simulated Mac and talks to it
// like a page does.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "json.h"

namespace testing_support {

struct HttpReply {
  int status = 0;
  std::string body;
  json::Json json() const;  // the body parsed (null when it is not JSON)
};

class RunningApp {
 public:
  // Starts TESSARON_EXE with `args`; waits for its "is running" line.
  explicit RunningApp(std::vector<std::string> args = {});
  ~RunningApp();  // SIGTERM, then SIGKILL

  bool started() const { return port_ != 0; }
  int port() const { return port_; }
  const std::string& key() const { return key_; }
  pid_t pid() const { return pid_; }

  // POST /ipc/<command> as window `window`, authenticated with the key header.
  HttpReply call(const std::string& command, const json::Json& args = json::Json::object(),
                 const std::string& window = "main");
  // Any request; `headers` as "Name: value".
  HttpReply request(const std::string& method, const std::string& path, const std::string& body,
                    const std::vector<std::string>& headers);
  // Waits for the process to end (up to `ms`); its exit status or -1.
  int wait_exit(int ms);
  // Everything the process wrote to stderr so far.
  std::string stderr_text() const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string key_;
  std::string err_path_;
};

}  // namespace testing_support
