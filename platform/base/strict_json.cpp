#include "platform/base/strict_json.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace platform::strict_json {
namespace {

// Follows a text one character at a time to tell which characters lie
// outside strings.
class Strings {
 public:
  // Whether `c`, the next character, lies outside strings; a string's
  // opening quote does, its closing quote does not.
  bool outside(char c) {
    if (escaped_) {
      escaped_ = false;
      return false;
    }
    if (in_string_) {
      if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
      return false;
    }
    if (c == '"') in_string_ = true;
    return true;
  }

 private:
  bool in_string_ = false;
  bool escaped_ = false;
};

// Calls `at(c)` for each character of `text` outside strings, a string's
// opening quote included, until it returns false.
template <typename At>
void each_outside_strings(std::string_view text, At&& at) {
  Strings strings;
  for (const char c : text) {
    if (strings.outside(c) && !at(c)) return;
  }
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

struct Path::Node {
  std::shared_ptr<const Node> up;
  Step step;
  size_t size;  // the steps from the outermost value down to this one
};

Path::Path(std::initializer_list<Step> steps) {
  for (const Step& step : steps) *this = then(step);
}

Path Path::then(Step step) const {
  Path next;
  next.last_ = std::make_shared<const Node>(Node{last_, std::move(step), size() + 1});
  return next;
}

size_t Path::size() const { return last_ ? last_->size : 0; }

const Path::Step& Path::front() const {
  const Node* node = last_.get();
  while (node->up) node = node->up.get();
  return node->step;
}

std::vector<Path::Step> Path::steps() const {
  std::vector<Step> steps(size());
  for (const Node* node = last_.get(); node; node = node->up.get()) steps[node->size - 1] = node->step;
  return steps;
}

bool Path::operator==(const Path& other) const {
  const Node* a = last_.get();
  const Node* b = other.last_.get();
  if (size() != other.size()) return false;
  for (; a != b; a = a->up.get(), b = b->up.get()) {
    if (a->step != b->step) return false;
  }
  return true;
}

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

namespace {

using Json = nlohmann::ordered_json;

// Builds the value as the library's own parser does (a repeated key keeps
// its first place and takes the last value), and notes every repeated key.
// The library finds a key in an ordered object by searching it from the
// front, so an object of n members cost n * n / 2 string comparisons
// (a 1 MiB object of small members: seconds); here each open object keeps
// an index of its keys.
class Builder {
 public:
  explicit Builder(Parsed& out) : out_(out) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(Json::number_integer_t v) { return put(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(v); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return put(v); }
  bool string(Json::string_t& v) { return put(std::move(v)); }
  bool binary(Json::binary_t& v) { return put(std::move(v)); }
  bool start_object(std::size_t) {
    open_.push_back({place(Json::value_t::object), {}, 0, {}});
    return true;
  }
  bool key(Json::string_t& k) {
    Open& o = open_.back();
    auto& members = o.value->get_ref<Json::object_t&>();
    auto [at, fresh] = o.keys.try_emplace(k, members.size());
    if (fresh) {
      members.emplace_back(std::move(k), nullptr);
    } else {
      out_.duplicates.push_back(Duplicate{path_to_innermost(), k});
    }
    o.member = at->second;
    slot_ = &(members.begin() + static_cast<std::ptrdiff_t>(o.member))->second;
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    open_.push_back({place(Json::value_t::array), {}, 0, {}});
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  template <typename Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  struct Open {
    Json* value;
    std::unordered_map<std::string, size_t> keys;  // objects: member -> its place
    size_t member;                                 // objects: the place of the member whose key came last
    std::optional<Path> path;                      // the way down to it, once a repeat needed it
  };

  // The way down to the innermost open value: each open object holds the
  // next in the member whose key came last, each open array in its last
  // element. An open value keeps its path once made, so the repeats inside
  // it share it.
  Path path_to_innermost() {
    size_t known = open_.size() - 1;
    while (known > 0 && !open_[known].path) --known;
    if (!open_[known].path) open_[known].path = Path();
    for (size_t i = known + 1; i < open_.size(); ++i) {
      const Json& up = *open_[i - 1].value;
      if (up.is_array()) {
        open_[i].path = open_[i - 1].path->then(up.size() - 1);
      } else {
        const auto& members = up.get_ref<const Json::object_t&>();
        const auto& member = *(members.begin() + static_cast<std::ptrdiff_t>(open_[i - 1].member));
        open_[i].path = open_[i - 1].path->then(member.first);
      }
    }
    return *open_.back().path;
  }

  template <typename V>
  bool put(V&& v) {
    place(std::forward<V>(v));
    return true;
  }
  // Only the innermost open array or object grows, so the pointers to the
  // open ones stay valid.
  template <typename V>
  Json* place(V&& v) {
    if (open_.empty()) {
      out_.value = Json(std::forward<V>(v));
      return &out_.value;
    }
    Json& top = *open_.back().value;
    if (top.is_array()) {
      auto& items = top.get_ref<Json::array_t&>();
      items.emplace_back(std::forward<V>(v));
      return &items.back();
    }
    *slot_ = Json(std::forward<V>(v));
    return slot_;
  }

  Parsed& out_;
  std::vector<Open> open_;
  Json* slot_ = nullptr;  // the member whose key came last
  std::string error_;
};

// The library's input: the text, a character at a time. Its lexer takes a
// NUL byte for the end of the text (it was written for C strings), so a NUL
// outside a string is handed over as a value no character has, which the
// lexer refuses as any other stray character ("invalid literal") and shows
// as the byte it is ("<U+0000>"). Inside a string a NUL goes as it is; the
// lexer refuses it there with its own text.
class Input {
 public:
  using char_type = char;
  using Traits = std::char_traits<char_type>;

  explicit Input(std::string_view text) : text_(text) {}

  Traits::int_type get_character() {
    if (at_ == text_.size()) return Traits::eof();
    const char c = text_[at_++];
    if (strings_.outside(c) && c == '\0') return kStrayNul;
    return Traits::to_int_type(c);
  }

 private:
  // Above every byte, and the lexer keeps it as the byte 0 in the text it
  // shows.
  static constexpr Traits::int_type kStrayNul = 0x100;
  static_assert(static_cast<char>(kStrayNul) == '\0');

  std::string_view text_;
  size_t at_ = 0;
  Strings strings_;
};

}  // namespace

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
  if (depth(text) > kMaxDepth) return std::unexpected("nested deeper than " + std::to_string(kMaxDepth) + " levels");
  if (values(text, max_values) > max_values) return std::unexpected("more than " + std::to_string(max_values) + " values");
  Parsed out;
  Builder builder(out);
  // What Json::sax_parse does, with the input above in place of its own.
  nlohmann::detail::parser<Json, Input> parser(Input(text), nullptr, /*allow_exceptions_=*/true,
                                               /*skip_comments=*/false);
  if (!parser.sax_parse(&builder, /*strict=*/true)) return std::unexpected(builder.error());
  return out;
}

}  // namespace platform::strict_json
