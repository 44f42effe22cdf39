#include "vdisplay.h"

namespace vdisplay {

bool is_ours(uint32_t) { return false; }

}  // namespace vdisplay
