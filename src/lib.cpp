#include "lib.h"

#include <cstdio>

namespace lib {

void run(const std::vector<std::string>&) { std::fputs("Tessaron failed to start: the shell is not built yet\n", stderr); }

}  // namespace lib
