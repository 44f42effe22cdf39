#include "commands.h"

#include "platform/objc.h"
#include "platform/programs.h"
#include "sys.h"
#include "tray.h"

namespace commands {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Invalid UTF-8 sequences become U+FFFD.
std::string lossy_utf8(const std::string& in) {
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0 && i + len <= in.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(in[i + k]) >> 6) == 0x2;
    if (ok && len == 2 && c < 0xC2) ok = false;
    if (ok) {
      out.append(in, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace

ProbeReport probe() {
  const sys::PrivateApi& api = sys::PRIVATE_API.get();
  ProbeReport r;
  r.modes = api.has_modes();
  r.info = api.has_info();
  r.ddc = api.has_ddc();
  r.virtual_display = platform::objc::get_class("CGVirtualDisplay") != nullptr &&
                      platform::objc::get_class("CGVirtualDisplayDescriptor") != nullptr;
  auto out = platform::programs::run("sw_vers", {"-productVersion"});
  if (out.started) {
    std::string text = lossy_utf8(out.out);
    size_t b = 0, e = text.size();
    while (b < e && is_space(text[b])) ++b;
    while (e > b && is_space(text[e - 1])) --e;
    r.macos = text.substr(b, e - b);
  }
  return r;
}

json::Json to_json(const ProbeReport& r) {
  json::Json j;
  j["modes"] = r.modes;
  j["info"] = r.info;
  j["ddc"] = r.ddc;
  j["virtual_display"] = r.virtual_display;
  j["macos"] = r.macos;
  return j;
}

Result<prefs::Prefs> prefs_set(platform::shell::App& app, const prefs::Prefs& p) {
  const prefs::Presence before = prefs::get().presence;
  TRY(prefs::set(p));
  prefs::Prefs saved = prefs::get();
  if (saved.presence != before) {
    tray::apply_presence(app, saved.presence);
    tray::show_main(app);
  }
  return saved;
}

}  // namespace commands
