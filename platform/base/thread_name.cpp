/*
 * Sets and reads the calling thread's name through pthreads. A name is cut to 15 bytes before it
 * is set, a failed set is ignored, and a failed read gives an empty string.
 */
#include "platform/base/thread_name.h"

#include <pthread.h>

namespace platform {

namespace {
constexpr size_t kMaxName = 15;  // the kernel's limit without the terminating zero
}

void name_this_thread(std::string_view name) {
  std::string cut(name.substr(0, kMaxName));
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

std::string this_thread_name() {
  char buf[kMaxName + 1] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return "";
  return buf;
}

}  // namespace platform
