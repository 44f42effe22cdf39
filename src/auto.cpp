#include "auto.h"

#include <cstdlib>

namespace auto_ {

std::optional<std::filesystem::path> data_file(std::string_view name) {
  const char* home = std::getenv("HOME");
  if (!home) return std::nullopt;
  return std::filesystem::path(home) / DATA_FOLDER / name;
}

}  // namespace auto_
