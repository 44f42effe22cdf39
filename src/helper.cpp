// Fan modes, curves, the status record and the request line: the parts of
// the helper that the daemon and the client share.
#include "helper.h"

#include "helper_text.h"
#include "utf8.h"

namespace helper {

// Any value without its own case, Balanced included, leaves the switch and reads "balanced".
const char* profile_name(Profile p) {
  switch (p) {
    case Profile::Quiet:
      return "quiet";
    case Profile::Cool:
      return "cool";
    case Profile::Balanced:
      break;
  }
  return "balanced";
}

std::optional<Profile> parse_profile(std::string_view word) {
  if (word == "quiet") return Profile::Quiet;
  if (word == "balanced") return Profile::Balanced;
  if (word == "cool") return Profile::Cool;
  return std::nullopt;
}

// Yields the words a "mode" request takes after "mode", e.g. Manual with share 40 gives "manual
// 40" and Custom gives "custom " plus the format_points text.
std::string mode_text(const Mode& mode) {
  switch (mode.kind) {
    case Mode::Kind::Curve:
      return std::string("curve ") + profile_name(mode.profile);
    case Mode::Kind::Manual:
      return "manual " + std::to_string(mode.share);
    case Mode::Kind::Custom:
      return "custom " + format_points(mode.points);
    case Mode::Kind::Auto:
      break;
  }
  return "auto";
}

// Splits at the first colon; the temperature is checked before the share, and range limits are
// left to parse_points.
Result<Point> parse_point(std::string_view piece) {
  size_t colon = piece.find(':');
  if (colon == std::string_view::npos) return Err("точка вида «температура:доля»");
  auto t = text::parse_u8(piece.substr(0, colon));
  if (!t) return Err("температура — целое число");
  auto s = text::parse_u8(piece.substr(colon + 1));
  if (!s) return Err("доля — целое число 0-100");
  return Point{*t, *s};
}

// Each comma ends a piece, so an empty input or a trailing comma gives an empty piece that fails
// the colon check; the first bad piece returns at once, before the count is looked at.
Result<std::vector<Point>> parse_points(std::string_view input) {
  std::vector<Point> points;
  size_t start = 0;
  while (true) {
    size_t comma = input.find(',', start);
    std::string_view piece = input.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    points.push_back(TRY(parse_point(piece)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // Count, then ranges, then order are checked, which fixes which message a curve breaking several
  // rules gets: nine points out of range report the count.
  if (points.size() < 2 || points.size() > 8) return Err("нужно от 2 до 8 точек");
  for (const Point& p : points) {
    if (p.t < 20 || p.t > 110 || p.s > 100) return Err("температура 20-110 °C, доля 0-100 %");
  }
  for (size_t i = 1; i < points.size(); ++i) {
    // Equal shares pass, equal temperatures do not: "50:10,60:10" is accepted, "50:10,50:20"
    // rejected.
    if (points[i].t <= points[i - 1].t || points[i].s < points[i - 1].s) {
      return Err("температура должна расти, а обороты — не падать");
    }
  }
  return points;
}

std::string format_points(const std::vector<Point>& points) {
  std::string out;
  for (size_t i = 0; i < points.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(points[i].t) + ":" + std::to_string(points[i].s);
  }
  return out;
}

// temp and target become JSON null when absent; keys follow the field order of HelperState.
json::Json state_json(const HelperState& s) {
  json::Json j = json::Json::object();
  j["version"] = s.version;
  j["mode"] = s.mode;
  j["applied"] = s.applied;
  j["temp"] = s.temp ? json::f64(*s.temp) : json::Json(nullptr);
  j["target"] = s.target ? json::f64(*s.target) : json::Json(nullptr);
  j["detail"] = json::opt(s.detail);
  j["error"] = json::opt(s.error);
  j["load"] = json::f32(s.load);
  j["ahead"] = json::f64(s.ahead);
  j["cool_s"] = s.cool_s;
  j["driver"] = json::opt(s.driver);
  return j;
}

Result<HelperState> read_state(std::string_view payload) {
  auto parsed = json::parse_strict(payload);
  if (!parsed) return Err(parsed.error());
  // A repeated key makes the whole payload unreadable, naming the first repeat, even when both
  // values would parse.
  if (!parsed->duplicates.empty()) return Err("duplicate field `" + parsed->duplicates.front().key + "`");
  const json::Json& obj = parsed->value;
  if (!obj.is_object()) return Err(json::invalid_type(obj, "struct HelperState"));
  HelperState s;
  // Each TRY returns at the first field of the wrong type; absent fields keep the defaults given
  // here.
  s.version = TRY(json::field_or<std::string>(obj, "version", ""));
  s.mode = TRY(json::field_or<std::string>(obj, "mode", ""));
  s.applied = TRY(json::field_or<bool>(obj, "applied", false));
  s.temp = TRY(json::field_or<std::optional<double>>(obj, "temp", std::nullopt));
  s.target = TRY(json::field_or<std::optional<double>>(obj, "target", std::nullopt));
  s.detail = TRY(json::field_or<std::optional<std::string>>(obj, "detail", std::nullopt));
  s.error = TRY(json::field_or<std::optional<std::string>>(obj, "error", std::nullopt));
  s.load = TRY(json::field_or<float>(obj, "load", 0.0f));
  s.ahead = TRY(json::field_or<double>(obj, "ahead", 0.0));
  s.cool_s = TRY(json::field_or<uint32_t>(obj, "cool_s", 0));
  s.driver = TRY(json::field_or<std::optional<std::string>>(obj, "driver", std::nullopt));
  return s;
}

std::optional<Request> parse_request(std::string_view line) {
  auto tokens = utf8::split_ws(utf8::trim(line));
  // No accepted form has four tokens, so after cutting, any line of four or more tokens falls
  // through every check and yields nothing.
  if (tokens.size() > 4) tokens.resize(4);
  if (tokens.size() == 1 && tokens[0] == "ping") return Request{Request::Kind::Ping, {}};
  if (tokens.size() == 1 && tokens[0] == "status") return Request{Request::Kind::Status, {}};
  if (tokens.empty() || tokens[0] != "mode") return std::nullopt;
  // Auto needs exactly two tokens; every other mode needs three.
  if (tokens.size() == 2 && tokens[1] == "auto") return Request{Request::Kind::SetMode, Mode::automatic()};
  if (tokens.size() != 3) return std::nullopt;
  if (tokens[1] == "manual") {
    auto share = text::parse_u8(tokens[2]);
    // Shares over 100 are refused here, e.g. "mode manual 150" yields nothing.
    if (!share || *share > 100) return std::nullopt;
    return Request{Request::Kind::SetMode, Mode::manual(*share)};
  }
  if (tokens[1] == "custom") {
    auto points = parse_points(tokens[2]);
    // The parse error text is dropped; a bad curve gives nothing like any other unknown line.
    if (!points) return std::nullopt;
    return Request{Request::Kind::SetMode, Mode::custom(std::move(*points))};
  }
  if (tokens[1] == "curve") {
    auto profile = parse_profile(tokens[2]);
    if (!profile) return std::nullopt;
    return Request{Request::Kind::SetMode, Mode::curve(*profile)};
  }
  return std::nullopt;
}

}  // namespace helper
