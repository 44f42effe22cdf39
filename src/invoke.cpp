#include "invoke.h"

#include <algorithm>
#include <cstdio>

#include "audio.h"
#include "auto.h"
#include "bright.h"
#include "commands.h"
#include "commands_override.h"
#include "ddc.h"
#include "displays.h"
#include "helper.h"
#include "helper_client.h"
#include "keys.h"
#include "keys_tap.h"
#include "keys_worker.h"
#include "lib.h"
#include "nightshift.h"
#include "power.h"
#include "prefs.h"
#include "profiles.h"
#include "sys.h"
#include "sysmon.h"
#include "platform/shell/runtime.h"
#include "tray.h"
#include "tray_hud.h"
#include "vdisplay.h"
#include "warm.h"

namespace invoke {
namespace {

// The reply of a command whose answer is null.
Reply null_reply() { return json::Json(nullptr); }

// Null once `done` succeeded, else its error.
Result<Reply> null_or_error(Result<void> done) {
  TRY(std::move(done));
  return null_reply();
}

// Work for the pool whose reply is null once it succeeds.
Reply pool_unit(std::function<Result<void>()> work) {
  return PoolWork{[work = std::move(work)]() -> Result<json::Json> {
    TRY(work());
    return json::Json(nullptr);
  }};
}

// ---- start-up, windows, menu bar ----

Result<Reply> cmd_main_ready(App& app, const Invoke&) {
  lib::main_ready(app);
  return null_reply();
}

Result<Reply> cmd_show_main(App& app, const Invoke&) {
  tray::show_main(app);
  return null_reply();
}

// The loop ends once this main-thread task is over, so the answer still goes
// out.
Result<Reply> cmd_quit_app(App& app, const Invoke&) {
  app.exit(0);
  return null_reply();
}

Result<Reply> cmd_quick_fit(App&, const Invoke& call) {
  const double height = TRY(arg<double>(call, "height"));
  tray::fit_quick(height);
  return null_reply();
}

Result<Reply> cmd_set_language(App& app, const Invoke& call) {
  const std::string lang = TRY(arg<std::string>(call, "lang"));
  tray::set_language(app, lang);
  return null_reply();
}

Result<Reply> cmd_probe(App&, const Invoke&) { return commands::to_json(commands::probe()); }

// ---- automatic brightness ----

Result<Reply> cmd_auto_status(App&, const Invoke&) { return auto_::to_json(auto_::status()); }

Result<Reply> cmd_auto_set(App&, const Invoke& call) {
  const auto_::Config config = TRY(arg_with<auto_::Config>(call, "config", auto_::read_config));
  TRY(auto_::set_config(config));
  return auto_::to_json(auto_::status());
}

// ---- preferences ----

Result<Reply> cmd_prefs_get(App&, const Invoke&) { return prefs::to_json(prefs::get()); }

Result<Reply> cmd_prefs_set(App& app, const Invoke& call) {
  const prefs::Prefs p = TRY(arg_with<prefs::Prefs>(call, "prefs", prefs::read_prefs));
  // A fan field the record leaves out keeps the value stored ("fan_apply"
  // may have changed it since the page read its copy).
  return prefs::to_json(TRY(commands::prefs_set(app, p, prefs::fan_fields_named(call.args.at("prefs")))));
}

// ---- display list, names, modes, pending change ----

// A change of a display's mode or name, or of which displays are on, is
// told to every page at once, whichever page asked for it: the others show
// the displays too. Told whatever the outcome, as a switch that failed may
// still have changed something.
template <typename T>
T told_to_pages(T result) {
  tray::displays_changed();
  return result;
}

Result<Reply> cmd_list_displays(App&, const Invoke&) {
  json::Json out = json::Json::array();
  for (const displays::Display& d : displays::list()) out.push_back(displays::serialize_display(d));
  return out;
}

Result<Reply> cmd_list_modes(App&, const Invoke& call) {
  const uint32_t display = TRY(arg<uint32_t>(call, "display"));
  const auto modes = TRY(displays::modes(display));
  json::Json out = json::Json::array();
  for (const displays::Mode& m : modes) out.push_back(displays::serialize_mode(m));
  return out;
}

Result<Reply> cmd_set_display_name(App&, const Invoke& call) {
  const uint32_t display = TRY(arg<uint32_t>(call, "display"));
  const std::string name = TRY(arg<std::string>(call, "name"));
  return null_or_error(told_to_pages(displays::set_name(display, name)));
}

Result<Reply> cmd_set_mode(App&, const Invoke& call) {
  const uint32_t display = TRY(arg<uint32_t>(call, "display"));
  const int32_t mode = TRY(arg<int32_t>(call, "mode"));
  // The pages never need more than a minute to confirm.
  const uint64_t secs = std::min<uint64_t>(TRY(arg<uint64_t>(call, "revertSecs")), 60);
  return pool_unit([=] { return told_to_pages(displays::apply_mode(display, mode, secs)); });
}

Result<Reply> cmd_reset_modes(App&, const Invoke&) {
  return PoolWork{[]() -> Result<json::Json> { return json::Json(TRY(told_to_pages(displays::reset_all()))); }};
}

Result<Reply> cmd_confirm_mode(App&, const Invoke&) {
  displays::confirm_mode();
  return null_reply();
}

Result<Reply> cmd_revert_mode(App&, const Invoke&) {
  return null_or_error(told_to_pages(displays::revert_mode()));
}

// ---- displays off and on ----

Result<Reply> cmd_display_disable(App&, const Invoke& call) {
  const uint32_t display = TRY(arg<uint32_t>(call, "display"));
  const uint64_t revert_secs = TRY(arg<uint64_t>(call, "revertSecs"));
  return null_or_error(told_to_pages(displays::disable(display, revert_secs)));
}

Result<Reply> cmd_display_enable(App&, const Invoke& call) {
  const uint32_t display = TRY(arg<uint32_t>(call, "display"));
  return null_or_error(told_to_pages(displays::enable(display)));
}

Result<Reply> cmd_displays_off(App&, const Invoke&) { return displays::serialize_off_list(displays::disabled()); }

// ---- virtual displays and HiDPI overrides ----

Result<Reply> cmd_flexible_hidpi_on(App&, const Invoke& call) {
  const uint32_t display = TRY(arg<uint32_t>(call, "display"));
  const uint32_t width = TRY(arg<uint32_t>(call, "width"));
  const uint32_t height = TRY(arg<uint32_t>(call, "height"));
  // Rates outside what any panel offers are brought into range, not refused.
  const double rate = std::clamp(TRY(arg<double>(call, "hz")), 24.0, 240.0);
  const uint32_t id = TRY(told_to_pages(vdisplay::enable_flexible_hidpi(display, width, height, rate)));
  return json::Json{{"id", id}};
}

Result<Reply> cmd_virtual_off(App&, const Invoke& call) {
  const uint32_t id = TRY(arg<uint32_t>(call, "id"));
  return null_or_error(told_to_pages(vdisplay::destroy(id)));
}

Result<Reply> cmd_override_suggest(App&, const Invoke& call) {
  const uint32_t display = TRY(arg<uint32_t>(call, "display"));
  return json::Json(TRY(commands::override_suggest(display)));
}

Result<Reply> cmd_override_preview(App&, const Invoke& call) {
  const uint32_t display = TRY(arg<uint32_t>(call, "display"));
  const json::Pairs sizes = TRY(arg<json::Pairs>(call, "sizes"));
  return commands::to_json(TRY(commands::plan(display, sizes)));
}

Result<Reply> cmd_override_install(App&, const Invoke& call) {
  const uint32_t display = TRY(arg<uint32_t>(call, "display"));
  json::Pairs sizes = TRY(arg<json::Pairs>(call, "sizes"));
  return PoolWork{[display, sizes = std::move(sizes)]() -> Result<json::Json> {
    return json::Json(TRY(commands::override_install(display, sizes)));
  }};
}

Result<Reply> cmd_override_remove(App&, const Invoke& call) {
  const uint32_t display = TRY(arg<uint32_t>(call, "display"));
  return pool_unit([display] { return commands::override_remove(display); });
}

// ---- DDC/CI, brightness, dimming ----

Result<Reply> cmd_ddc_read(App&, const Invoke& call) {
  const uint32_t display = TRY(arg<uint32_t>(call, "display"));
  const uint8_t code = TRY(arg<uint8_t>(call, "code"));
  return PoolWork{[display, code]() -> Result<json::Json> {
    const ddc::Reading r = TRY(ddc::read(display, code));
    return json::Json{{"value", r.value}, {"max", r.max}};
  }};
}

Result<Reply> cmd_ddc_write(App&, const Invoke& call, uint64_t ticket) {
  const uint32_t display = TRY(arg<uint32_t>(call, "display"));
  const uint8_t code = TRY(arg<uint8_t>(call, "code"));
  const uint16_t value = TRY(arg<uint16_t>(call, "value"));
  return pool_unit([=] { return commands::ddc_write(ticket, display, code, value); });
}

Result<Reply> cmd_bright_get(App&, const Invoke& call) {
  const uint32_t display = TRY(arg<uint32_t>(call, "display"));
  return PoolWork{[display]() -> Result<json::Json> {
    const bright::Level level = bright::get(display);
    return json::Json{{"percent", level.percent}, {"hardware", level.hardware}};
  }};
}

// Queued to the brightness worker, which eases the display there; the
// answer does not wait for it.
Result<Reply> cmd_bright_set(App&, const Invoke& call) {
  const uint32_t display = TRY(arg<uint32_t>(call, "display"));
  const uint8_t percent = TRY(arg<uint8_t>(call, "percent"));
  keys::send_action({.kind = static_cast<uint8_t>(keys::ActionKind::BrightnessSet),
                     .arg = std::min<uint8_t>(percent, 100),
                     .display = display});
  return null_reply();
}

Result<Reply> cmd_dim(App&, const Invoke& call) {
  const uint32_t display = TRY(arg<uint32_t>(call, "display"));
  const float factor = TRY(arg<float>(call, "factor"));
  return null_or_error(sys::set_dim(display, factor));
}

// Software dimming goes from every display; saved warmth stays applied.
Result<Reply> cmd_dim_reset(App&, const Invoke&) {
  sys::restore_color();
  bright::forget_dim();
  warm::restore_all();
  return null_reply();
}

// ---- colour warmth, Night Shift ----

Result<Reply> cmd_warm_get(App&, const Invoke& call) {
  return json::f32(warm::get(TRY(arg<uint32_t>(call, "display"))));
}

Result<Reply> cmd_warm_set(App&, const Invoke& call) {
  const uint32_t display = TRY(arg<uint32_t>(call, "display"));
  const float warmth = TRY(arg<float>(call, "warmth"));
  return null_or_error(warm::set(display, warmth));
}

Result<Reply> cmd_night_status(App&, const Invoke&) { return nightshift::to_json(TRY(nightshift::status())); }

Result<Reply> cmd_night_set(App&, const Invoke& call) {
  const nightshift::State state = TRY(arg_with<nightshift::State>(call, "state", nightshift::read_state));
  return nightshift::to_json(TRY(nightshift::set(state)));
}

// ---- output volume, keep awake ----

// {"pct","muted"} of the output level, or null when none is known.
json::Json volume_json(const std::optional<audio::Level>& level) {
  if (!level) return nullptr;
  return json::Json{{"pct", level->pct}, {"muted", level->muted}};
}

Result<Reply> cmd_volume_get(App&, const Invoke&) {
  // The slider is offered only for a device whose volume can be set.
  return volume_json(audio::adjustable(false) ? audio::level() : std::nullopt);
}

Result<Reply> cmd_volume_set(App&, const Invoke& call) {
  const uint8_t pct = TRY(arg<uint8_t>(call, "pct"));
  const bool muted = TRY(arg<bool>(call, "muted"));
  return volume_json(TRY(commands::volume_set(pct, muted)));
}

Result<Reply> cmd_awake_get(App&, const Invoke&) { return power::to_json(power::current()); }

Result<Reply> cmd_awake_set(App&, const Invoke& call) {
  return power::to_json(power::set(TRY(arg_with<power::Awake>(call, "state", power::read_awake))));
}

// ---- keys and indicator ----

// The keys state: the settings as the cache holds them, with the tap's flags.
Reply keys_state() { return keys::state_json(keys::settings(), keys::trusted(), keys::TAP_RUNNING.load()); }

Result<Reply> cmd_keys_request_access(App&, const Invoke&) {
  keys::request_access();
  return null_reply();
}

Result<Reply> cmd_osd_preview(App&, const Invoke&) {
  tray::hud_preview();
  return null_reply();
}

// Waits up to 2 s for the main thread when leaving moving mode: runs on a
// runtime worker of its own.
Result<Reply> cmd_banner_move(App&, const Invoke& call) {
  const bool on = TRY(arg<bool>(call, "on"));
  TRY(tray::banner_move(on));
  return keys_state();
}

Result<Reply> cmd_keys_status(App&, const Invoke&) { return keys_state(); }

Result<Reply> cmd_keys_set(App&, const Invoke& call) {
  const keys::Settings settings = TRY(arg_with<keys::Settings>(call, "settings", keys::read_settings));
  TRY(keys::set_settings(settings));
  return keys_state();
}

// ---- profiles ----

Result<Reply> cmd_profiles_list(App&, const Invoke& call) {
  return profiles::serialize_profiles(profiles::list(TRY(arg<uint32_t>(call, "display"))));
}

Result<Reply> cmd_profile_delete(App&, const Invoke& call) {
  const uint32_t display = TRY(arg<uint32_t>(call, "display"));
  const std::string name = TRY(arg<std::string>(call, "name"));
  return profiles::serialize_profiles(TRY(profiles::delete_(display, name)));
}

Result<Reply> cmd_profile_auto(App&, const Invoke& call) {
  const uint32_t display = TRY(arg<uint32_t>(call, "display"));
  const std::string name = TRY(arg<std::string>(call, "name"));
  const bool on = TRY(arg<bool>(call, "on"));
  return profiles::serialize_profiles(TRY(commands::profile_auto(display, name, on)));
}

Result<std::optional<profiles::Scene>> scene_arg(const Invoke& call) {
  return arg_with<std::optional<profiles::Scene>>(call, "scene", profiles::read_opt_scene);
}

json::Json theme_json(const std::optional<std::string>& theme) { return json::opt(theme); }

Result<Reply> cmd_profile_save(App&, const Invoke& call) {
  const uint32_t display = TRY(arg<uint32_t>(call, "display"));
  std::string name = TRY(arg<std::string>(call, "name"));
  const std::optional<uint8_t> brightness = TRY(opt_arg<uint8_t>(call, "brightness"));
  const std::optional<uint16_t> input = TRY(opt_arg<uint16_t>(call, "input"));
  const bool colour = TRY(arg<bool>(call, "colour"));
  const bool auto_ = TRY(arg<bool>(call, "auto"));
  std::optional<profiles::Scene> scene = TRY(scene_arg(call));
  return PoolWork{[display, name = std::move(name), brightness, input, colour, auto_,
                   scene = std::move(scene)]() -> Result<json::Json> {
    return profiles::serialize_profiles(TRY(profiles::save(display, name, brightness, input, colour, auto_, scene)));
  }};
}

Result<Reply> cmd_profile_apply(App&, const Invoke& call) {
  const uint32_t display = TRY(arg<uint32_t>(call, "display"));
  std::string name = TRY(arg<std::string>(call, "name"));
  return PoolWork{[display, name = std::move(name)]() -> Result<json::Json> {
    return theme_json(TRY(told_to_pages(profiles::apply_named(display, name))));
  }};
}

Result<Reply> cmd_profile_save_all(App&, const Invoke& call) {
  std::string name = TRY(arg<std::string>(call, "name"));
  const bool auto_ = TRY(arg<bool>(call, "auto"));
  std::optional<profiles::Scene> scene = TRY(scene_arg(call));
  return PoolWork{[name = std::move(name), auto_, scene = std::move(scene)]() -> Result<json::Json> {
    return json::Json(TRY(profiles::save_all(name, auto_, scene)));
  }};
}

Result<Reply> cmd_profile_apply_all(App&, const Invoke& call) {
  std::string name = TRY(arg<std::string>(call, "name"));
  return PoolWork{[name = std::move(name)]() -> Result<json::Json> {
    const profiles::Applied applied = TRY(told_to_pages(profiles::apply_all(name)));
    json::Json out = json::Json::object();
    out["n"] = applied.n;
    out["theme"] = theme_json(applied.theme);
    return out;
  }};
}

Result<Reply> cmd_colour_copy(App&, const Invoke& call) {
  const uint32_t display = TRY(arg<uint32_t>(call, "display"));
  return PoolWork{[display]() -> Result<json::Json> { return json::Json(TRY(profiles::copy_colour(display))); }};
}

// ---- hardware monitor ----

Result<Reply> cmd_sysmon(App&, const Invoke&) {
  // A snapshot that fails part-way still answers: with every figure at its fallback.
  return PoolWork{[] { return Result<json::Json>(commands::sysmon()); },
                  [] { return sysmon::to_json(sysmon::empty_snapshot()); }};
}

Result<Reply> cmd_sysmon_history(App&, const Invoke& call) {
  return sysmon::history_json(TRY(arg<uint32_t>(call, "minutes")));
}

// ---- fan helper ----

Result<Reply> cmd_helper_status(App&, const Invoke&) {
  // Never an error: a status work item that ends abnormally answers the
  // record of a helper that is not there.
  return PoolWork{[] { return Result<json::Json>(helper::status_json(helper::status())); },
                  [] { return helper::status_json(helper::Status{}); }};
}

Result<Reply> cmd_helper_install(App&, const Invoke&) { return pool_unit(helper::install); }

Result<Reply> cmd_helper_uninstall(App&, const Invoke&) { return pool_unit(helper::uninstall); }

// A curve that does not parse is refused here, before the daemon is asked.
Result<Reply> cmd_fan_apply(App&, const Invoke& call, uint64_t ticket) {
  const std::string mode = TRY(arg<std::string>(call, "mode"));
  const std::string profile = TRY(arg<std::string>(call, "profile"));
  const uint8_t manual = TRY(arg<uint8_t>(call, "manual"));
  const std::string custom = TRY(arg<std::string>(call, "custom"));
  prefs::Prefs wanted = TRY(commands::fan_wanted(mode, profile, manual, custom));
  return PoolWork{[ticket, wanted = std::move(wanted)]() -> Result<json::Json> {
    return prefs::to_json(TRY(commands::fan_apply(ticket, wanted)));
  }};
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

namespace {

void reply_json(Invoke& call, const json::Json& value) { call.reply->resolve(json::dump(value)); }

void reply_error(Invoke& call, const error::Error& err) { call.reply->reject(err.fmt()); }

// Sends what a handler gave back: its error, its value, or its work's
// outcome once the pool has run it.
void answer(Invoke& call, Result<Reply> outcome) {
  if (!outcome) return reply_error(call, outcome.error());
  if (auto* work = std::get_if<PoolWork>(&*outcome)) {
    return run_on_pool(call, std::move(work->work), std::move(work->on_abnormal));
  }
  reply_json(call, std::get<json::Json>(*outcome));
}

using BoundHandler = std::function<Result<Reply>(App&, const Invoke&)>;

// The handler to run for one call. A ticket is taken here, on the main
// thread: the runtime's workers do not keep the order of the calls.
BoundHandler handler_for(const Command& command) {
  if (auto plain = std::get_if<Handler>(&command.handler)) return *plain;
  return [handler = std::get<TicketHandler>(command.handler), ticket = commands::take_ticket()](
             App& app, const Invoke& call) { return handler(app, call, ticket); };
}

// Runs a handler and answers the call; a handler that ends abnormally still
// answers.
void run_handler(const BoundHandler& handler, App& app, Invoke& call) {
  try {
    answer(call, handler(app, call));
  } catch (const std::exception& e) {
    call.reply->reject("command " + call.command + " failed: " + e.what());
  } catch (...) {
    call.reply->reject("command " + call.command + " failed");
  }
}

}  // namespace

bool dispatch_command(App& app, Invoke& call) {
  const Command* command = find(call.command);
  if (!command) return false;
  if (command->runs == Runs::Main) {
    // The event loop goes on whatever the handler does.
    run_handler(handler_for(*command), app, call);
    return true;
  }
  // Tasks own the call from here; the handler reads the arguments on a
  // runtime worker and hands its work to the pool. The call is moved, never
  // copied: its arguments may be large.
  std::string err;
  BoundHandler handler = handler_for(*command);
  auto reply = call.reply;  // answers even when no worker starts
  bool started = platform::runtime::spawn(
      [app, handler = std::move(handler), call = std::move(call)]() mutable { run_handler(handler, app, call); }, &err);
  if (!started) reply->reject("OS can't spawn worker thread: " + err);
  return true;
}

std::string arg_error(const Invoke& call, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + call.command + "`: " + std::string(reason);
}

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
