// Files served by the application shell from the executable itself.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace platform::assets {

struct Asset {
  const char* path;          // as served: "/index.html", "/assets/ui-1a2b3c4d.js"
  const char* content_type;  // "text/html; charset=utf-8", ...
  const unsigned char* data;
  size_t size;
};

// Finds `path` in `table`; nullptr when it is not there.
const Asset* find(std::span<const Asset> table, std::string_view path);

}  // namespace platform::assets
