// Names the calling thread, so that top -H, /proc/<pid>/task/*/comm and a
// debugger tell the program's threads apart. The system keeps at most 15
// bytes; a longer name is cut there.
#pragma once

#include <string>
#include <string_view>

namespace platform {

void name_this_thread(std::string_view name);
// The calling thread's name as the system keeps it ("" when it has none).
std::string this_thread_name();

}  // namespace platform
