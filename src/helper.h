// The fan helper: the root daemon (run with --helper UID) and its client.
#pragma once

#include <cstdint>

namespace helper {

// Runs the daemon for the permitted user `uid`; returns the exit status.
int32_t run_daemon(uint32_t uid);

}  // namespace helper
