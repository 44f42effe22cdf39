#include "bright.h"

namespace bright {

float dim_of(uint32_t) { return 1.0f; }

}  // namespace bright
