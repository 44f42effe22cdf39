/*
 * Parses JSON with a callback that keeps one set of already-seen keys for each object still open,
 * so the first key repeated within a single object is reported along with the top-level key it
 * sits under; any parser exception comes back as its text instead of a value.
 */
#include "strict_json.h"

#include <set>
#include <vector>

namespace platform::strict_json {

std::expected<Parsed, std::string> parse(std::string_view text) {
  using Json = nlohmann::ordered_json;
  Parsed out;
  std::vector<std::set<std::string>> open;  // keys seen, one set per open object
  std::string top_key;
  auto cb = [&](int depth, Json::parse_event_t event, Json& parsed) -> bool {
    switch (event) {
      case Json::parse_event_t::object_start:
        open.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        // Guarded so a stray end event cannot pop from an empty stack.
        if (!open.empty()) open.pop_back();
        break;
      case Json::parse_event_t::key: {
        const std::string& k = parsed.get_ref<const std::string&>();
        // Keys at depth 1 are top-level; the latest one names the subtree that any deeper
        // duplicate is reported under.
        if (depth == 1) top_key = k;
        // Only the first duplicate is recorded; parsing still runs on to the end.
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
