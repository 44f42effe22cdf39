/*
 * Looks up a served path by linear scan for the first exact match.
 */
#include "platform/shell/assets.h"

namespace platform::assets {

const Asset* find(std::span<const Asset> table, std::string_view path) {
  for (const Asset& a : table) {
    if (path == a.path) return &a;
  }
  return nullptr;
}

}  // namespace platform::assets
