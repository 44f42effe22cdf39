#include "commands.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "audio.h"
#include "ddc.h"
#include "helper.h"
#include "platform/mac/objc.h"
#include "platform/mac/spawn.h"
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
  auto out = platform::spawn::run("sw_vers", {"-productVersion"});
  if (out) r.macos = std::string(utf8::trim(utf8::lossy(out->out)));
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

Result<prefs::Prefs> prefs_set(platform::shell::App& app, const prefs::Prefs& p, prefs::FanFields fans) {
  const prefs::Prefs before = prefs::get();
  TRY(prefs::set(p, fans));
  prefs::Prefs saved = prefs::get();
  // The whole record, fan fields included: it may ask for another fan mode.
  if (helper::prefs_mode(saved) != helper::prefs_mode(before)) helper::fan_prefs_changed();
  if (saved.presence != before.presence) {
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

namespace {

// One shared setting: held while a call's work runs on it; `newest` is the
// ticket of the newest call that took effect.
struct Setting {
  std::mutex mu;
  uint64_t newest = 0;
};

// The setting named `key`. Settings are few (the fans, the controls of the
// monitors seen) and never dropped, so a call never finds its lock gone.
Setting& setting(const std::string& key) {
  static auto* mu = new std::mutex;
  static auto* all = new std::map<std::string, std::unique_ptr<Setting>>;
  std::lock_guard<std::mutex> g(*mu);
  std::unique_ptr<Setting>& s = (*all)[key];
  if (!s) s = std::make_unique<Setting>();
  return *s;
}

// Runs `work` under the setting's lock unless a call newer than `ticket`
// already took effect on it; `work` tells whether this call took effect.
// False when skipped.
bool unless_superseded(const std::string& key, uint64_t ticket, const std::function<bool()>& work) {
  Setting& s = setting(key);
  std::lock_guard<std::mutex> g(s.mu);
  if (ticket < s.newest) return false;
  if (work()) s.newest = ticket;
  return true;
}

}  // namespace

uint64_t take_ticket() {
  static std::atomic<uint64_t> last{0};
  return ++last;
}

Result<prefs::Prefs> fan_apply(uint64_t ticket, const prefs::Prefs& wanted) {
  std::optional<Result<prefs::Prefs>> saved;
  const bool ran = unless_superseded("fan", ticket, [&] {
    bool took = false;
    // Sending and saving as one change: no watcher pass compares the
    // daemon's new mode with the preferences from before it.
    helper::change_fan_mode([&] {
      // A failure after the daemon answered leaves it in a mode the
      // preferences and the page don't show (a mode it answered "err" to
      // stays in force; after a failed save it runs the new one): the
      // stored mode goes back at once. A line without an answer (a time-out,
      // a lost reply) says nothing of what the daemon took, and a second
      // exchange would hold the fan-mode lock as long again: the watcher's
      // next pass puts the stored mode back if need be (a counted change
      // clears what it sent last), as it does should the put-back fail.
      const auto failed = [&](error::Error e) {
        (void)helper::set_mode(helper::prefs_mode(prefs::get()));
        saved = Err(std::move(e));
      };
      auto sent = helper::exchange("mode " + helper::prefs_mode(wanted));
      if (!sent) {
        saved = Err(std::move(sent.error()));
        return;
      }
      if (!sent->ok) return failed(error::Error::message(std::move(sent->text)));
      // Under the same locks: the stored fields follow the daemon's order.
      auto stored = save_fan_fields(wanted);
      if (!stored) return failed(std::move(stored.error()));
      saved = std::move(stored);
      took = true;
    });
    return took;
  });
  if (!ran) return prefs::get();
  return std::move(*saved);
}

Result<void> ddc_write(uint64_t ticket, uint32_t display, uint8_t code, uint16_t value) {
  Result<void> written;
  unless_superseded("ddc " + std::to_string(display) + " " + std::to_string(code), ticket, [&] {
    written = ddc::write_n(display, code, value, 2);
    return written.has_value();
  });
  return written;
}

Result<std::optional<audio::Level>> volume_set(uint8_t pct, bool muted) {
  const auto not_kept = [] { return Err(error::Error::message(error::Error::kNotKept)); };
  // Each step looks the device up again: the output may change in between.
  if (auto device = audio::default_device()) {
    if (audio::write_volume(*device, static_cast<float>(std::min<uint8_t>(pct, 100)) / 100.0f).not_kept()) {
      return not_kept();
    }
  }
  // Mute after the volume; 0 % always ends muted.
  if (auto device = audio::default_device()) {
    if (audio::write_mute(*device, pct == 0 || muted).not_kept()) return not_kept();
  }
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
