// Process entry point: chooses the role and hands over.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "main_role.h"

namespace {

// Started with 0, 1 or 2 closed, the first file the program opens would
// take that number (running.lock, say), and whatever is written to stdout
// or stderr would land in it. /dev/null stands in for any that is closed,
// before anything else opens a file.
void open_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number: this one, since those below it are open.
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0) ::_exit(127);
    if (null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  open_standard_descriptors();
  return main_role::dispatch_role(argc, argv);
}
