#include "platform/base/strict_json.h"

#include <algorithm>
#include <set>
#include <vector>

namespace platform::strict_json {
namespace {

// Calls `at(c)` for each character of `text` outside strings, a string's
// opening quote included, until it returns false.
template <typename At>
void each_outside_strings(std::string_view text, At&& at) {
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') in_string = true;
    if (!at(c)) return;
  }
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

size_t depth(std::string_view text, size_t limit) {
  size_t now = 0, deepest = 0;
  each_outside_strings(text, [&](char c) {
    if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++now);
      if (deepest > limit) return false;
    } else if ((c == ']' || c == '}') && now > 0) {
      --now;
    }
    return true;
  });
  return deepest;
}

size_t values(std::string_view text, size_t limit) {
  // An array or object with n entries holds n - 1 commas; whether it holds
  // any shows at the first character after its opening bracket.
  size_t count = 0;
  bool just_opened = false;
  each_outside_strings(text, [&](char c) {
    if (is_space(c)) return true;
    if (count == 0) count = 1;
    if (just_opened && c != ']' && c != '}') ++count;
    just_opened = c == '[' || c == '{';
    if (c == ',') ++count;
    return count <= limit;
  });
  return count;
}

std::expected<Parsed, std::string> parse(std::string_view text, size_t max_values) {
  using Json = nlohmann::ordered_json;
  if (depth(text) > kMaxDepth) return std::unexpected("nested deeper than " + std::to_string(kMaxDepth) + " levels");
  if (values(text, max_values) > max_values) return std::unexpected("more than " + std::to_string(max_values) + " values");
  Parsed out;
  std::vector<std::set<std::string>> open;  // keys seen, one set per open object
  std::string top_key;
  auto cb = [&](int depth, Json::parse_event_t event, Json& parsed) -> bool {
    switch (event) {
      case Json::parse_event_t::object_start:
        open.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case Json::parse_event_t::key: {
        const std::string& k = parsed.get_ref<const std::string&>();
        if (depth == 1) top_key = k;
        if (!open.empty() && !open.back().insert(k).second && !out.duplicate) {
          out.duplicate = std::make_pair(depth == 1 ? std::string() : top_key, k);
        }
        break;
      }
      default:
        break;
    }
    return true;
  };
  try {
    out.value = Json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return out;
}

}  // namespace platform::strict_json
