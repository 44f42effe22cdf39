#include "commands.h"

#include <algorithm>

#include "audio.h"
#include "helper.h"
#include "platform/objc.h"
#include "platform/programs.h"
#include "helper_client.h"
#include "store.h"
#include "sys.h"
#include "sysmon.h"
#include "tray.h"
#include "utf8.h"

namespace commands {

ProbeReport probe() {
  const sys::PrivateApi& api = sys::PRIVATE_API.get();
  ProbeReport r;
  r.modes = api.has_modes();
  r.info = api.has_info();
  r.ddc = api.has_ddc();
  r.virtual_display = platform::objc::get_class("CGVirtualDisplay") != nullptr &&
                      platform::objc::get_class("CGVirtualDisplayDescriptor") != nullptr;
  auto out = platform::programs::run("sw_vers", {"-productVersion"});
  if (out.started) r.macos = std::string(utf8::trim(utf8::lossy(out.out)));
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

json::Json sysmon() { return ::sysmon::to_json(::sysmon::snapshot()); }

Result<prefs::Prefs> fan_wanted(const std::string& mode, const std::string& profile, uint8_t manual,
                                const std::string& custom) {
  prefs::Prefs wanted = prefs::get();
  wanted.fan_mode = mode;
  wanted.fan_profile = profile;
  wanted.fan_manual = std::min<uint8_t>(manual, 100);
  TRY(helper::parse_points(custom));
  wanted.fan_custom = custom;
  return wanted;
}

Result<prefs::Prefs> save_fan_fields(const prefs::Prefs& wanted) {
  return prefs::update([&](prefs::Prefs& p) {
    p.fan_mode = wanted.fan_mode;
    p.fan_profile = wanted.fan_profile;
    p.fan_manual = wanted.fan_manual;
    p.fan_custom = wanted.fan_custom;
  });
}

Result<prefs::Prefs> fan_apply(const prefs::Prefs& wanted) {
  TRY(helper::set_mode(helper::prefs_mode(wanted)));
  return save_fan_fields(wanted);
}

std::optional<audio::Level> volume_set(uint8_t pct, bool muted) {
  // Each step looks the device up again: the output may change in between.
  if (auto device = audio::default_device()) {
    (void)audio::write_volume(*device, static_cast<float>(std::min<uint8_t>(pct, 100)) / 100.0f);
  }
  // Mute after the volume; 0 % always ends muted.
  if (auto device = audio::default_device()) (void)audio::write_mute(*device, pct == 0 || muted);
  auto device = audio::default_device();
  if (!device || !audio::volume_settable(*device)) return std::nullopt;
  return audio::level();
}

Result<profiles::List> profile_auto(uint32_t display, const std::string& name, bool on) {
  // Held from reading to writing, so that a profile saved meanwhile survives.
  auto guard = store::lock(store::PROFILES);
  profiles::List list = profiles::list(display);
  for (profiles::Profile& p : list) p.auto_ = on && p.name == name;
  return profiles::put(display, list);
}

}  // namespace commands
