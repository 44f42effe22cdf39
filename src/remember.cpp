#include "remember.h"

namespace remember {

json::Json serialize_saved(const Saved& s) {
  json::Json out = json::Json::object();
  out["width"] = s.width;
  out["height"] = s.height;
  out["hidpi"] = s.hidpi;
  out["hz"] = s.hz;
  return out;
}

Result<Saved> deserialize_saved(const json::Json& v) {
  TRY(json::check_record(v, "struct Saved", 4, 4));
  Saved s;
  if (v.is_array()) {
    s.width = TRY(json::read<uint32_t>(v[0]));
    s.height = TRY(json::read<uint32_t>(v[1]));
    s.hidpi = TRY(json::read<bool>(v[2]));
    s.hz = TRY(json::read<uint32_t>(v[3]));
    return s;
  }
  s.width = TRY(json::field<uint32_t>(v, "width"));
  s.height = TRY(json::field<uint32_t>(v, "height"));
  s.hidpi = TRY(json::field<bool>(v, "hidpi"));
  s.hz = TRY(json::field<uint32_t>(v, "hz"));
  return s;
}

void save(uint32_t) {}

}  // namespace remember
