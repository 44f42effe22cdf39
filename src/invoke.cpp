#include "invoke.h"

#include <algorithm>
#include <cstdio>

#include "audio.h"
#include "auto.h"
#include "bright.h"
#include "commands.h"
#include "ddc.h"
#include "displays.h"
#include "helper.h"
#include "keys.h"
#include "lib.h"
#include "nightshift.h"
#include "power.h"
#include "prefs.h"
#include "profiles.h"
#include "sys.h"
#include "sysmon.h"
#include "platform/runtime.h"
#include "tray.h"
#include "vdisplay.h"
#include "warm.h"

namespace invoke {
namespace {

// ---- start-up, windows, menu bar ----

void cmd_main_ready(App& app, Invoke& call) {
  lib::main_ready(app);
  reply_null(call);
}

void cmd_show_main(App& app, Invoke& call) {
  tray::show_main(app);
  reply_null(call);
}

void cmd_quit_app(App& app, Invoke& call) {
  reply_null(call);
  app.exit(0);
}

void cmd_quick_fit(App&, Invoke& call) {
  auto height = arg<double>(call, "height");
  if (!height) return reply_error(call, height.error());
  tray::fit_quick(*height);
  reply_null(call);
}

void cmd_set_language(App& app, Invoke& call) {
  auto lang = arg<std::string>(call, "lang");
  if (!lang) return reply_error(call, lang.error());
  tray::set_language(app, *lang);
  reply_null(call);
}

void cmd_probe(App&, Invoke& call) { reply_json(call, commands::to_json(commands::probe())); }

// ---- automatic brightness ----

void reply_auto(Invoke& call, const auto_::Status& status) { reply_json(call, auto_::to_json(status)); }

void cmd_auto_status(App&, Invoke& call) { reply_auto(call, auto_::status()); }

void cmd_auto_set(App&, Invoke& call) {
  auto config = arg_with<auto_::Config>(call, "config", auto_::read_config);
  if (!config) return reply_error(call, config.error());
  if (auto set = auto_::set_config(*config); !set) return reply_error(call, set.error());
  reply_auto(call, auto_::status());
}

// ---- preferences ----

void cmd_prefs_get(App&, Invoke& call) { reply_json(call, prefs::to_json(prefs::get())); }

void cmd_prefs_set(App& app, Invoke& call) {
  auto p = arg_with<prefs::Prefs>(call, "prefs", prefs::read_prefs);
  if (!p) return reply_error(call, p.error());
  auto saved = commands::prefs_set(app, *p);
  if (!saved) return reply_error(call, saved.error());
  reply_json(call, prefs::to_json(*saved));
}

// ---- display list, names, modes, pending change ----

// A change of a display's mode, or of which displays are on, is told to
// every page at once, whichever page asked for it: the others show the
// displays too. Told whatever the outcome, as a switch that failed may still
// have changed something.
template <typename T>
T told_to_pages(T result) {
  tray::displays_changed();
  return result;
}

// Replies null, or the error.
void reply_unit(Invoke& call, const Result<void>& result) {
  if (result) {
    reply_null(call);
  } else {
    reply_error(call, result.error());
  }
}

void cmd_list_displays(App&, Invoke& call) {
  json::Json out = json::Json::array();
  for (const displays::Display& d : displays::list()) out.push_back(displays::serialize_display(d));
  reply_json(call, out);
}

void cmd_list_modes(App&, Invoke& call) {
  auto display = arg<uint32_t>(call, "display");
  if (!display) return reply_error(call, display.error());
  auto modes = displays::modes(*display);
  if (!modes) return reply_error(call, modes.error());
  json::Json out = json::Json::array();
  for (const displays::Mode& m : *modes) out.push_back(displays::serialize_mode(m));
  reply_json(call, out);
}

void cmd_set_display_name(App&, Invoke& call) {
  auto display = arg<uint32_t>(call, "display");
  if (!display) return reply_error(call, display.error());
  auto name = arg<std::string>(call, "name");
  if (!name) return reply_error(call, name.error());
  reply_unit(call, displays::set_name(*display, *name));
}

void cmd_set_mode(App&, Invoke& call) {
  auto display = arg<uint32_t>(call, "display");
  if (!display) return reply_error(call, display.error());
  auto mode = arg<int32_t>(call, "mode");
  if (!mode) return reply_error(call, mode.error());
  auto revert_secs = arg<uint64_t>(call, "revertSecs");
  if (!revert_secs) return reply_error(call, revert_secs.error());
  // The pages never need more than a minute to confirm.
  const uint64_t secs = std::min<uint64_t>(*revert_secs, 60);
  run_on_pool(call, [d = *display, m = *mode, secs]() -> Result<json::Json> {
    TRY(told_to_pages(displays::apply_mode(d, m, secs)));
    return json::Json(nullptr);
  });
}

void cmd_reset_modes(App&, Invoke& call) {
  run_on_pool(call, []() -> Result<json::Json> { return json::Json(TRY(told_to_pages(displays::reset_all()))); });
}

void cmd_confirm_mode(App&, Invoke& call) {
  displays::confirm_mode();
  reply_null(call);
}

void cmd_revert_mode(App&, Invoke& call) { reply_unit(call, told_to_pages(displays::revert_mode())); }

// ---- displays off and on ----

void cmd_display_disable(App&, Invoke& call) {
  auto display = arg<uint32_t>(call, "display");
  if (!display) return reply_error(call, display.error());
  auto revert_secs = arg<uint64_t>(call, "revertSecs");
  if (!revert_secs) return reply_error(call, revert_secs.error());
  reply_unit(call, told_to_pages(displays::disable(*display, *revert_secs)));
}

void cmd_display_enable(App&, Invoke& call) {
  auto display = arg<uint32_t>(call, "display");
  if (!display) return reply_error(call, display.error());
  reply_unit(call, told_to_pages(displays::enable(*display)));
}

void cmd_displays_off(App&, Invoke& call) { reply_json(call, displays::serialize_off_list(displays::disabled())); }

// ---- virtual displays and HiDPI overrides ----

void cmd_flexible_hidpi_on(App&, Invoke& call) {
  auto display = arg<uint32_t>(call, "display");
  if (!display) return reply_error(call, display.error());
  auto width = arg<uint32_t>(call, "width");
  if (!width) return reply_error(call, width.error());
  auto height = arg<uint32_t>(call, "height");
  if (!height) return reply_error(call, height.error());
  auto hz = arg<double>(call, "hz");
  if (!hz) return reply_error(call, hz.error());
  // Rates outside what any panel offers are brought into range, not refused.
  const double rate = std::clamp(*hz, 24.0, 240.0);
  auto id = told_to_pages(vdisplay::enable_flexible_hidpi(*display, *width, *height, rate));
  if (!id) return reply_error(call, id.error());
  reply_json(call, json::Json{{"id", *id}});
}

void cmd_virtual_off(App&, Invoke& call) {
  auto id = arg<uint32_t>(call, "id");
  if (!id) return reply_error(call, id.error());
  reply_unit(call, told_to_pages(vdisplay::destroy(*id)));
}

void cmd_override_suggest(App&, Invoke& call) {
  auto display = arg<uint32_t>(call, "display");
  if (!display) return reply_error(call, display.error());
  auto sizes = commands::override_suggest(*display);
  if (!sizes) return reply_error(call, sizes.error());
  reply_json(call, json::Json(*sizes));
}

void cmd_override_preview(App&, Invoke& call) {
  auto display = arg<uint32_t>(call, "display");
  if (!display) return reply_error(call, display.error());
  auto sizes = arg<json::Pairs>(call, "sizes");
  if (!sizes) return reply_error(call, sizes.error());
  auto plan = commands::plan(*display, *sizes);
  if (!plan) return reply_error(call, plan.error());
  reply_json(call, commands::to_json(*plan));
}

void cmd_override_install(App&, Invoke& call) {
  auto display = arg<uint32_t>(call, "display");
  if (!display) return reply_error(call, display.error());
  auto sizes = arg<json::Pairs>(call, "sizes");
  if (!sizes) return reply_error(call, sizes.error());
  run_on_pool(call, [d = *display, s = *sizes]() -> Result<json::Json> {
    return json::Json(TRY(commands::override_install(d, s)));
  });
}

void cmd_override_remove(App&, Invoke& call) {
  auto display = arg<uint32_t>(call, "display");
  if (!display) return reply_error(call, display.error());
  run_on_pool(call, [d = *display]() -> Result<json::Json> {
    TRY(commands::override_remove(d));
    return json::Json(nullptr);
  });
}

// ---- DDC/CI, brightness, dimming ----

void cmd_ddc_read(App&, Invoke& call) {
  auto display = arg<uint32_t>(call, "display");
  if (!display) return reply_error(call, display.error());
  auto code = arg<uint8_t>(call, "code");
  if (!code) return reply_error(call, code.error());
  run_on_pool(call, [d = *display, c = *code]() -> Result<json::Json> {
    const ddc::Reading r = TRY(ddc::read(d, c));
    return json::Json{{"value", r.value}, {"max", r.max}};
  });
}

void cmd_ddc_write(App&, Invoke& call) {
  auto display = arg<uint32_t>(call, "display");
  if (!display) return reply_error(call, display.error());
  auto code = arg<uint8_t>(call, "code");
  if (!code) return reply_error(call, code.error());
  auto value = arg<uint16_t>(call, "value");
  if (!value) return reply_error(call, value.error());
  run_on_pool(call, [d = *display, c = *code, v = *value]() -> Result<json::Json> {
    TRY(ddc::write_n(d, c, v, 2));
    return json::Json(nullptr);
  });
}

void cmd_bright_get(App&, Invoke& call) {
  auto display = arg<uint32_t>(call, "display");
  if (!display) return reply_error(call, display.error());
  run_on_pool(call, [d = *display]() -> Result<json::Json> {
    const bright::Level level = bright::get(d);
    return json::Json{{"percent", level.percent}, {"hardware", level.hardware}};
  });
}

// Queued to the brightness worker, which eases the display there; the
// answer does not wait for it.
void cmd_bright_set(App&, Invoke& call) {
  auto display = arg<uint32_t>(call, "display");
  if (!display) return reply_error(call, display.error());
  auto percent = arg<uint8_t>(call, "percent");
  if (!percent) return reply_error(call, percent.error());
  keys::send_action({.kind = static_cast<uint8_t>(keys::ActionKind::BrightnessSet),
                     .arg = std::min<uint8_t>(*percent, 100),
                     .display = *display});
  reply_null(call);
}

void cmd_dim(App&, Invoke& call) {
  auto display = arg<uint32_t>(call, "display");
  if (!display) return reply_error(call, display.error());
  auto factor = arg<float>(call, "factor");
  if (!factor) return reply_error(call, factor.error());
  reply_unit(call, sys::set_dim(*display, *factor));
}

// Software dimming goes from every display; saved warmth stays applied.
void cmd_dim_reset(App&, Invoke& call) {
  sys::restore_color();
  bright::forget_dim();
  warm::restore_all();
  reply_null(call);
}

// ---- colour warmth, Night Shift ----

void cmd_warm_get(App&, Invoke& call) {
  auto display = arg<uint32_t>(call, "display");
  if (!display) return reply_error(call, display.error());
  reply_json(call, json::f32(warm::get(*display)));
}

void cmd_warm_set(App&, Invoke& call) {
  auto display = arg<uint32_t>(call, "display");
  if (!display) return reply_error(call, display.error());
  auto warmth = arg<float>(call, "warmth");
  if (!warmth) return reply_error(call, warmth.error());
  reply_unit(call, warm::set(*display, *warmth));
}

void reply_night(Invoke& call, const Result<nightshift::State>& state) {
  if (!state) return reply_error(call, state.error());
  reply_json(call, nightshift::to_json(*state));
}

void cmd_night_status(App&, Invoke& call) { reply_night(call, nightshift::status()); }

void cmd_night_set(App&, Invoke& call) {
  auto state = arg_with<nightshift::State>(call, "state", nightshift::read_state);
  if (!state) return reply_error(call, state.error());
  reply_night(call, nightshift::set(*state));
}

// ---- output volume, keep awake ----

void cmd_volume_get(App&, Invoke& call) {
  // The slider is offered only for a device whose volume can be set.
  reply_volume(call, audio::adjustable(false) ? audio::level() : std::nullopt);
}

void cmd_volume_set(App&, Invoke& call) {
  auto pct = arg<uint8_t>(call, "pct");
  if (!pct) return reply_error(call, pct.error());
  auto muted = arg<bool>(call, "muted");
  if (!muted) return reply_error(call, muted.error());
  reply_volume(call, commands::volume_set(*pct, *muted));
}

void cmd_awake_get(App&, Invoke& call) { reply_awake(call, power::current()); }

void cmd_awake_set(App&, Invoke& call) {
  auto state = arg_with<power::Awake>(call, "state", power::read_awake);
  if (!state) return reply_error(call, state.error());
  reply_awake(call, power::set(*state));
}

// ---- keys and indicator ----

// The keys state: the settings as the cache holds them, with the tap's flags.
void reply_keys(Invoke& call) {
  reply_json(call, keys::state_json(keys::settings(), keys::trusted(), keys::TAP_RUNNING.load()));
}

void cmd_keys_request_access(App&, Invoke& call) {
  keys::request_access();
  reply_null(call);
}

void cmd_osd_preview(App&, Invoke& call) {
  tray::hud_preview();
  reply_null(call);
}

// Waits up to 2 s for the main thread when leaving moving mode: runs on a
// runtime worker of its own.
void cmd_banner_move(App&, Invoke& call) {
  auto on = arg<bool>(call, "on");
  if (!on) return reply_error(call, on.error());
  if (auto moved = tray::banner_move(*on); !moved) return reply_error(call, moved.error());
  reply_keys(call);
}

void cmd_keys_status(App&, Invoke& call) { reply_keys(call); }

void cmd_keys_set(App&, Invoke& call) {
  auto s = arg_with<keys::Settings>(call, "settings", keys::read_settings);
  if (!s) return reply_error(call, s.error());
  auto saved = keys::set_settings(*s);
  if (!saved) return reply_error(call, saved.error());
  reply_keys(call);
}

// ---- profiles ----

void reply_profiles(Invoke& call, const Result<profiles::List>& list) {
  if (!list) return reply_error(call, list.error());
  reply_json(call, profiles::serialize_profiles(*list));
}

void cmd_profiles_list(App&, Invoke& call) {
  auto display = arg<uint32_t>(call, "display");
  if (!display) return reply_error(call, display.error());
  reply_profiles(call, profiles::list(*display));
}

void cmd_profile_delete(App&, Invoke& call) {
  auto display = arg<uint32_t>(call, "display");
  if (!display) return reply_error(call, display.error());
  auto name = arg<std::string>(call, "name");
  if (!name) return reply_error(call, name.error());
  reply_profiles(call, profiles::delete_(*display, *name));
}

void cmd_profile_auto(App&, Invoke& call) {
  auto display = arg<uint32_t>(call, "display");
  if (!display) return reply_error(call, display.error());
  auto name = arg<std::string>(call, "name");
  if (!name) return reply_error(call, name.error());
  auto on = arg<bool>(call, "on");
  if (!on) return reply_error(call, on.error());
  reply_profiles(call, commands::profile_auto(*display, *name, *on));
}

Result<std::optional<profiles::Scene>> scene_arg(const Invoke& call) {
  return arg_with<std::optional<profiles::Scene>>(call, "scene", profiles::read_opt_scene);
}

json::Json theme_json(const std::optional<std::string>& theme) { return json::opt(theme); }

void cmd_profile_save(App&, Invoke& call) {
  auto display = arg<uint32_t>(call, "display");
  if (!display) return reply_error(call, display.error());
  auto name = arg<std::string>(call, "name");
  if (!name) return reply_error(call, name.error());
  auto brightness = opt_arg<uint8_t>(call, "brightness");
  if (!brightness) return reply_error(call, brightness.error());
  auto input = opt_arg<uint16_t>(call, "input");
  if (!input) return reply_error(call, input.error());
  auto colour = arg<bool>(call, "colour");
  if (!colour) return reply_error(call, colour.error());
  auto auto_ = arg<bool>(call, "auto");
  if (!auto_) return reply_error(call, auto_.error());
  auto scene = scene_arg(call);
  if (!scene) return reply_error(call, scene.error());
  run_on_pool(call, [d = *display, n = *name, b = *brightness, i = *input, c = *colour, a = *auto_,
                     s = *scene]() -> Result<json::Json> {
    return profiles::serialize_profiles(TRY(profiles::save(d, n, b, i, c, a, s)));
  });
}

void cmd_profile_apply(App&, Invoke& call) {
  auto display = arg<uint32_t>(call, "display");
  if (!display) return reply_error(call, display.error());
  auto name = arg<std::string>(call, "name");
  if (!name) return reply_error(call, name.error());
  run_on_pool(call, [d = *display, n = *name]() -> Result<json::Json> {
    return theme_json(TRY(told_to_pages(profiles::apply_named(d, n))));
  });
}

void cmd_profile_save_all(App&, Invoke& call) {
  auto name = arg<std::string>(call, "name");
  if (!name) return reply_error(call, name.error());
  auto auto_ = arg<bool>(call, "auto");
  if (!auto_) return reply_error(call, auto_.error());
  auto scene = scene_arg(call);
  if (!scene) return reply_error(call, scene.error());
  run_on_pool(call, [n = *name, a = *auto_, s = *scene]() -> Result<json::Json> {
    return json::Json(TRY(profiles::save_all(n, a, s)));
  });
}

void cmd_profile_apply_all(App&, Invoke& call) {
  auto name = arg<std::string>(call, "name");
  if (!name) return reply_error(call, name.error());
  run_on_pool(call, [n = *name]() -> Result<json::Json> {
    const profiles::Applied applied = TRY(told_to_pages(profiles::apply_all(n)));
    json::Json out = json::Json::object();
    out["n"] = applied.n;
    out["theme"] = theme_json(applied.theme);
    return out;
  });
}

void cmd_colour_copy(App&, Invoke& call) {
  auto display = arg<uint32_t>(call, "display");
  if (!display) return reply_error(call, display.error());
  run_on_pool(call, [d = *display]() -> Result<json::Json> { return json::Json(TRY(profiles::copy_colour(d))); });
}

// ---- hardware monitor ----

void cmd_sysmon(App&, Invoke& call) {
  // A snapshot that fails part-way still answers: with every figure at its fallback.
  run_on_pool(
      call, [] { return Result<json::Json>(commands::sysmon()); },
      [] { return sysmon::to_json(sysmon::empty_snapshot()); });
}

void cmd_sysmon_history(App&, Invoke& call) {
  auto minutes = arg<uint32_t>(call, "minutes");
  if (!minutes) return reply_error(call, minutes.error());
  reply_json(call, sysmon::history_json(*minutes));
}

// ---- fan helper ----

void cmd_helper_status(App&, Invoke& call) {
  // Never an error: a status work item that ends abnormally answers the
  // record of a helper that is not there.
  run_on_pool(
      call, [] { return Result<json::Json>(helper::status_json(helper::status())); },
      [] { return helper::status_json(helper::Status{}); });
}

void cmd_helper_install(App&, Invoke& call) {
  run_on_pool(call, []() -> Result<json::Json> {
    TRY(helper::install());
    return json::Json(nullptr);
  });
}

void cmd_helper_uninstall(App&, Invoke& call) {
  run_on_pool(call, []() -> Result<json::Json> {
    TRY(helper::uninstall());
    return json::Json(nullptr);
  });
}

// The preferences are saved only once the daemon took the new mode, so
// that a refusal leaves both where they were.
void cmd_fan_apply(App&, Invoke& call) {
  auto mode = arg<std::string>(call, "mode");
  if (!mode) return reply_error(call, mode.error());
  auto profile = arg<std::string>(call, "profile");
  if (!profile) return reply_error(call, profile.error());
  auto manual = arg<uint8_t>(call, "manual");
  if (!manual) return reply_error(call, manual.error());
  auto custom = arg<std::string>(call, "custom");
  if (!custom) return reply_error(call, custom.error());

  auto wanted = commands::fan_wanted(*mode, *profile, *manual, *custom);
  if (!wanted) return reply_error(call, wanted.error());
  run_on_pool(call, [wanted = *wanted]() -> Result<json::Json> {
    TRY(helper::set_mode(helper::prefs_mode(wanted)));
    // Only after the daemon took the mode; the daemon keeps it even when
    // the save fails.
    prefs::Prefs saved = TRY(commands::save_fan_fields(wanted));
    return prefs::to_json(saved);
  });
}

// The table. Grouped by the module that owns the work; the order is free
// because names are matched exactly.
const std::vector<Command>& table() {
  static const std::vector<Command>* t = new std::vector<Command>{
      // start-up, windows, menu bar
      {"main_ready", Runs::Main, cmd_main_ready},
      {"show_main", Runs::Main, cmd_show_main},
      {"quit_app", Runs::Main, cmd_quit_app},
      {"quick_fit", Runs::Main, cmd_quick_fit},
      {"set_language", Runs::Main, cmd_set_language},
      {"osd_preview", Runs::Main, cmd_osd_preview},
      {"banner_move", Runs::Async, cmd_banner_move},

      // display list, names, modes, pending change
      {"list_displays", Runs::Main, cmd_list_displays},
      {"list_modes", Runs::Main, cmd_list_modes},
      {"set_display_name", Runs::Main, cmd_set_display_name},
      {"set_mode", Runs::Task, cmd_set_mode},
      {"reset_modes", Runs::Task, cmd_reset_modes},
      {"confirm_mode", Runs::Main, cmd_confirm_mode},
      {"revert_mode", Runs::Main, cmd_revert_mode},
      {"probe", Runs::Main, cmd_probe},

      // displays off and on
      {"display_disable", Runs::Main, cmd_display_disable},
      {"display_enable", Runs::Main, cmd_display_enable},
      {"displays_off", Runs::Main, cmd_displays_off},

      // virtual displays and HiDPI overrides
      {"flexible_hidpi_on", Runs::Main, cmd_flexible_hidpi_on},
      {"virtual_off", Runs::Main, cmd_virtual_off},
      {"override_preview", Runs::Main, cmd_override_preview},
      {"override_suggest", Runs::Main, cmd_override_suggest},
      {"override_install", Runs::Task, cmd_override_install},
      {"override_remove", Runs::Task, cmd_override_remove},

      // DDC/CI, brightness, dimming
      {"ddc_read", Runs::Task, cmd_ddc_read},
      {"ddc_write", Runs::Task, cmd_ddc_write},
      {"bright_get", Runs::Task, cmd_bright_get},
      {"bright_set", Runs::Main, cmd_bright_set},
      {"dim", Runs::Main, cmd_dim},
      {"dim_reset", Runs::Main, cmd_dim_reset},

      // warmth, Night Shift, automatic brightness
      {"warm_get", Runs::Main, cmd_warm_get},
      {"warm_set", Runs::Main, cmd_warm_set},
      {"night_status", Runs::Main, cmd_night_status},
      {"night_set", Runs::Main, cmd_night_set},
      {"auto_status", Runs::Main, cmd_auto_status},
      {"auto_set", Runs::Main, cmd_auto_set},

      // profiles
      {"profiles_list", Runs::Main, cmd_profiles_list},
      {"profile_save", Runs::Task, cmd_profile_save},
      {"profile_delete", Runs::Main, cmd_profile_delete},
      {"profile_auto", Runs::Main, cmd_profile_auto},
      {"profile_apply", Runs::Task, cmd_profile_apply},
      {"profile_save_all", Runs::Task, cmd_profile_save_all},
      {"profile_apply_all", Runs::Task, cmd_profile_apply_all},
      {"colour_copy", Runs::Task, cmd_colour_copy},

      // preferences
      {"prefs_get", Runs::Main, cmd_prefs_get},
      {"prefs_set", Runs::Main, cmd_prefs_set},

      // keys, indicator, volume, keep awake
      {"keys_status", Runs::Main, cmd_keys_status},
      {"keys_set", Runs::Main, cmd_keys_set},
      {"keys_request_access", Runs::Main, cmd_keys_request_access},
      {"volume_get", Runs::Main, cmd_volume_get},
      {"volume_set", Runs::Main, cmd_volume_set},
      {"awake_get", Runs::Main, cmd_awake_get},
      {"awake_set", Runs::Main, cmd_awake_set},

      // hardware monitor and fan helper
      {"sysmon", Runs::Task, cmd_sysmon},
      {"sysmon_history", Runs::Main, cmd_sysmon_history},
      {"helper_status", Runs::Task, cmd_helper_status},
      {"helper_install", Runs::Task, cmd_helper_install},
      {"helper_uninstall", Runs::Task, cmd_helper_uninstall},
      {"fan_apply", Runs::Task, cmd_fan_apply},
  };
  return *t;
}

}  // namespace

const std::vector<Command>& commands() { return table(); }

const Command* find(std::string_view name) {
  for (const Command& c : table()) {
    if (c.name.size() == name.size() && c.name == name) return &c;
  }
  return nullptr;
}

bool dispatch_command(App& app, Invoke& call) {
  const Command* command = find(call.command);
  if (!command) return false;
  if (command->runs == Runs::Main) {
    // A handler that ends abnormally still answers, and the event loop
    // goes on.
    try {
      command->handler(app, call);
    } catch (const std::exception& e) {
      call.reply->reject("command " + call.command + " failed: " + e.what());
    } catch (...) {
      call.reply->reject("command " + call.command + " failed");
    }
    return true;
  }
  // Tasks own the call from here; the handler reads the arguments on a
  // runtime worker and hands its work to the pool. The call is moved, never
  // copied: its arguments may be large.
  std::string err;
  auto handler = command->handler;
  auto reply = call.reply;  // answers even when no worker starts
  bool started = platform::runtime::spawn(
      [app, handler, call = std::move(call)]() mutable {
        try {
          handler(app, call);
        } catch (const std::exception& e) {
          call.reply->reject("command " + call.command + " failed: " + e.what());
        } catch (...) {
          call.reply->reject("command " + call.command + " failed");
        }
      },
      &err);
  if (!started) reply->reject("OS can't spawn worker thread: " + err);
  return true;
}

std::string arg_error(const Invoke& call, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + call.command + "`: " + std::string(reason);
}

void reply_json(Invoke& call, const json::Json& value) { call.reply->resolve(json::dump(value)); }

void reply_null(Invoke& call) { call.reply->resolve("null"); }

void reply_error(Invoke& call, const error::Error& err) { call.reply->reject(err.fmt()); }

void reply(Invoke& call, const Result<json::Json>& result) {
  if (result) {
    reply_json(call, *result);
  } else {
    reply_error(call, result.error());
  }
}

void reply_volume(Invoke& call, const std::optional<audio::Level>& level) {
  if (!level) return reply_null(call);
  reply_json(call, json::Json{{"pct", level->pct}, {"muted", level->muted}});
}

void reply_awake(Invoke& call, const power::Awake& state) { reply_json(call, power::to_json(state)); }

void run_on_pool(Invoke& call, std::function<Result<json::Json>()> work, std::function<json::Json()> on_abnormal) {
  auto outcome = std::make_shared<std::optional<Result<json::Json>>>();
  auto reply_channel = call.reply;
  std::string err;
  bool started = platform::runtime::spawn_blocking(
      [outcome, work = std::move(work)] { outcome->emplace(work()); },
      [outcome, reply_channel, on_abnormal](std::optional<std::string> abnormal) {
        if (abnormal) {
          if (on_abnormal) {
            reply_channel->resolve(json::dump(on_abnormal()));
          } else {
            reply_channel->reject(*abnormal);
          }
          return;
        }
        const auto& result = **outcome;
        if (result) {
          reply_channel->resolve(json::dump(*result));
        } else {
          reply_channel->reject(result.error().fmt());
        }
      },
      &err);
  if (!started) {
    std::fprintf(stderr, "OS can't spawn worker thread: %s\n", err.c_str());
    reply_channel->reject("OS can't spawn worker thread: " + err);
  }
}

}  // namespace invoke
