#include "remember.h"

namespace remember {

void save(uint32_t) {}

}  // namespace remember
