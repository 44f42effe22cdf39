#include "platform/base/strict_json.h"

#include <algorithm>
#include <set>
#include <vector>

namespace platform::strict_json {

size_t depth(std::string_view text, size_t limit) {
  size_t now = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++now);
      if (deepest > limit) return deepest;
    } else if ((c == ']' || c == '}') && now > 0) {
      --now;
    }
  }
  return deepest;
}

std::expected<Parsed, std::string> parse(std::string_view text) {
  using Json = nlohmann::ordered_json;
  if (depth(text) > kMaxDepth) return std::unexpected("nested deeper than " + std::to_string(kMaxDepth) + " levels");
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
