#include "helper.h"

#include <cstdio>

namespace helper {

int32_t run_daemon(uint32_t uid) {
  std::fprintf(stderr, "fan helper daemon is not built yet (uid %u)\n", uid);
  return 1;
}

}  // namespace helper
