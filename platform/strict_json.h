// JSON parsing that refuses trailing text and reports the first key given
// twice in one object (the generic parser keeps only one of them silently).
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace platform::strict_json {

struct Parsed {
  nlohmann::ordered_json value;
  // {top-level key it was found under ("" when the repeated key is itself
  // top-level), repeated key}
  std::optional<std::pair<std::string, std::string>> duplicate;
};

// Error text on malformed input.
std::expected<Parsed, std::string> parse(std::string_view text);

}  // namespace platform::strict_json
