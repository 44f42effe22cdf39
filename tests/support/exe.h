// Runs the real executable against the test's simulated Mac and talks to it
// like a page does.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "json.h"

namespace testing_support {

struct HttpReply {
  int status = 0;
  std::string body;
  json::Json json() const;  // the body parsed (null when it is not JSON)
};

// A port on the loopback interface that nobody listens on: bound, then let go.
// Throws std::system_error when none can be had.
int free_port();

class RunningApp {
 public:
  // Starts TESSARON_EXE with `args`; waits for its first line on stdout
  // ("Tessaron is running: LINK"). With `as_user`, the program runs as that
  // user and group (the test's folders must be theirs), for what root would
  // not meet, such as a file it cannot read; it then runs from its own copy
  // of the executable in a new folder under TMPDIR (which that user must be
  // able to enter), since the build's folder may be closed to others.
  // When it cannot be started at all, started() is false and first_line()
  // says why ("cannot run PATH as user N: Permission denied"). With
  // `open_files`, the program starts with that limit (soft and hard) on
  // its open descriptors, as under `ulimit -n`.
  explicit RunningApp(std::vector<std::string> args = {}, std::optional<uid_t> as_user = std::nullopt,
                      std::optional<rlim_t> open_files = std::nullopt);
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
  // Whether the window `label` is visible on the simulated screen now, or
  // once it is within `ms` (what the program does on its main thread may
  // come after the request that asked for it was answered).
  bool window_visible(const std::string& label, int ms = 0);
  // Waits for the process to end (up to `ms`); its exit status or -1.
  int wait_exit(int ms);
  // Everything the process wrote to stderr so far.
  std::string stderr_text() const;
  // The first line it wrote on stdout, without its line break.
  const std::string& first_line() const { return first_line_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string key_;
  std::string err_path_;
  std::string first_line_;
  std::string exe_copy_dir_;  // the executable's copy for another user, removed at the end
};

}  // namespace testing_support
