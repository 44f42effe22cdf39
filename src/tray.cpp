#include "tray.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>

#include "platform/base/clock.h"
#include "tray_icon.h"

namespace tray {
namespace {

using namespace std::chrono_literals;
using platform::shell::Monitor;
using platform::shell::Rect;
using platform::shell::TrayEvent;
using platform::shell::WindowState;

// The application handle: set once by init, never replaced or cleared, and
// never destroyed, so that a detached thread may still send while the
// process exits.
struct Cell {
  std::once_flag once;
  std::atomic<bool> set{false};
  std::optional<App> app;
};

Cell& APP() {
  static auto* c = new Cell;
  return *c;
}

// When the quick panel last hid because it lost focus.
struct LastHide {
  std::mutex mutex;
  std::optional<platform::clock::Instant> at;
};

LastHide& LAST_QUICK_HIDE() {
  static auto* h = new LastHide;
  return *h;
}

constexpr double kQuickWidth = 340;
constexpr double kQuickMinHeight = 120;
constexpr double kQuickMaxHeight = 832;
constexpr int kQuickLevel = 101;
constexpr int kHudLevel = 1500;
// A click this soon after the panel hid by losing focus is the click that
// took the focus away: it must not reopen the panel.
constexpr auto kReopenGuard = 300ms;

// The two small windows: no frame, no resizing, transparent over the
// popover material, above other windows on every Space; created hidden.
WindowState small_window(const char* label, const char* url, const char* title, double width, double height,
                         double radius) {
  WindowState w;
  w.label = label;
  w.url = url;
  w.title = title;
  w.width = width;
  w.height = height;
  w.resizable = false;
  w.decorations = false;
  w.transparent = true;
  w.always_on_top = true;
  w.all_workspaces = true;
  w.effect = "popover";
  w.effect_radius = radius;
  return w;
}

WindowState quick_window() { return small_window("quick", "quick.html", "Tessaron", kQuickWidth, 520, 16); }

// The indicator never takes the focus and casts no shadow.
WindowState hud_window() {
  WindowState w = small_window("hud", "hud.html", "Tessaron HUD", 300, 44, 22);
  w.shadow = false;
  w.focusable = false;
  return w;
}

Result<void> create(App& app, const WindowState& w) {
  if (!app.create_window(w)) return Err("a window labelled \"" + w.label + "\" already exists");
  return {};
}

// Stands in for taking the page's native window and raising it: sets the
// level the window is kept at.
void raise(App& app, const char* label, int level) {
  app.update_window(label, [level](WindowState& w) { w.level = level; });
}

}  // namespace

std::optional<App> app() {
  Cell& c = APP();
  if (!c.set.load(std::memory_order_acquire)) return std::nullopt;
  return c.app;
}

MenuLabels menu_labels(std::string_view lang) {
  if (lang == "ru") return {"Показать Tessaron", "Выход"};
  if (lang == "es") return {"Mostrar Tessaron", "Salir"};
  if (lang == "de") return {"Tessaron anzeigen", "Beenden"};
  if (lang == "fr") return {"Afficher Tessaron", "Quitter"};
  if (lang == "pt") return {"Mostrar o Tessaron", "Sair"};
  if (lang == "zh") return {"显示 Tessaron", "退出"};
  if (lang == "ja") return {"Tessaron を表示", "終了"};
  if (lang == "ko") return {"Tessaron 열기", "종료"};
  return {"Show Tessaron", "Quit"};
}

Result<void> init(App& app) {
  Cell& c = APP();
  std::call_once(c.once, [&] {
    c.app = app;
    c.set.store(true, std::memory_order_release);
  });

  TRY(create(app, quick_window()));
  TRY(create(app, hud_window()));
  if (!app.update_window("hud", [](WindowState& w) { w.ignore_mouse = true; })) {
    return Err("the window \"hud\" does not exist");
  }
  // Setup runs on the main thread.
  raise_hud_task(app);

  const MenuLabels en = menu_labels("en");
  platform::shell::TrayItem item;
  item.id = "main";
  item.icon_png = std::string(icon_png());
  item.icon_as_template = true;
  item.tooltip = "Tessaron";
  // Quit is the system's own kind of item: the program counts as quitting
  // from the click, before the main thread gets to it.
  item.menu = {{"show", std::string(en.show)}, {"quit", std::string(en.quit), true}};
  item.menu_on_left_click = false;
  item.on_menu_event = on_menu_event;
  item.on_tray_event = on_icon_event;
  app.manage(MenuItems{"show", "quit"});
  if (auto err = app.create_tray(std::move(item))) return Err(*err);
  return {};
}

void show_main(App& app) {
  if (!app.window("main")) return;
  // Each request stands alone: a failed one does not stop the next.
  app.show("main");
  app.update_window("main", [](WindowState& w) { w.minimized = false; });
  app.focus("main");
}

void apply_presence(App& app, prefs::Presence presence) {
  const int order = static_cast<int>(presence);  // both 0, dock 1, menubar 2, hidden 3
  app.set_dock_icon(order <= 1);
  app.set_tray_visible("main", order % 2 == 0);
}

void fit_quick(double height) {
  auto a = app();
  if (!a || !a->window("quick")) return;
  // !(h >= min) also catches a height that is not a number.
  const double h = !(height >= kQuickMinHeight) ? kQuickMinHeight : std::min(height, kQuickMaxHeight);
  a->update_window("quick", [h](WindowState& w) {
    w.width = kQuickWidth;
    w.height = h;
  });
}

void set_language(App& app, std::string_view lang) {
  auto items = app.managed<MenuItems>();
  if (!items) return;
  const MenuLabels labels = menu_labels(lang);
  app.set_menu_text(items->show, std::string(labels.show));
  app.set_menu_text(items->quit, std::string(labels.quit));
}

Position quick_position(const Rect& item, const std::optional<Monitor>& monitor) {
  const double cx = item.x + item.width / 2;
  double left = cx - kQuickWidth / 2;
  double margin = 6;
  if (monitor) {
    const double s = monitor->scale;
    const double mx = monitor->x;
    const double mw = monitor->width;
    // The lower bound last: on a monitor narrower than the panel, the panel
    // starts at the monitor's left edge.
    left = std::max(std::min(cx - kQuickWidth / 2 * s, mx + mw - kQuickWidth * s - 6 * s), mx + 6 * s);
    margin = 6 * s;
  }
  const double top = item.y + item.height + margin;
  return {static_cast<int32_t>(std::lround(left)), static_cast<int32_t>(std::lround(top))};
}

void on_icon_event(App& app, const TrayEvent& event) {
  if (event.kind != TrayEvent::Kind::Click || event.button != TrayEvent::Button::Left ||
      event.state != TrayEvent::State::Up) {
    return;
  }
  auto quick = app.window("quick");
  if (!quick) return;
  if (quick->visible) {
    app.hide("quick");
    return;
  }
  {
    LastHide& last = LAST_QUICK_HIDE();
    std::lock_guard<std::mutex> lock(last.mutex);
    if (last.at && platform::clock::now() - *last.at < kReopenGuard) return;
  }
  const Rect& r = event.rect;
  const Position p = quick_position(r, app.monitor_from_point(r.x + r.width / 2, r.y));
  app.update_window("quick", [p](WindowState& w) {
    w.x = p.x;
    w.y = p.y;
  });
  app.show("quick");
  app.focus("quick");
  app.run_on_main([app]() mutable { raise_quick_task(app); });
}

void on_menu_event(App& app, const std::string& item) {
  if (item == "show") {
    show_main(app);
  } else if (item == "quit") {
    app.exit(0);
  }
}

void on_window_event(App& app, const std::string& window, const std::string& event) {
  if (window == "quick" && event == platform::shell::kUnfocused) {
    app.hide("quick");
    LastHide& last = LAST_QUICK_HIDE();
    std::lock_guard<std::mutex> lock(last.mutex);
    last.at = platform::clock::now();
  } else if (window == "main" && event == platform::shell::kCloseRequested) {
    // The shell never closes a window by itself: hiding is all there is to
    // preventing the close.
    app.hide("main");
  }
}

void raise_quick_task(App& app) { raise(app, "quick", kQuickLevel); }
void raise_hud_task(App& app) { raise(app, "hud", kHudLevel); }

void emit(std::string_view event, const json::Json& payload) {
  auto a = app();
  if (!a) return;
  // A notification never reports back: a refused name or a failed send is dropped.
  (void)a->emit(std::string(event), json::dump(payload));
}

void notify(std::string_view event) { emit(event, nullptr); }

void displays_changed() { notify("displays-changed"); }

void brightness_changed(uint32_t display, uint8_t percent) {
  json::Json payload = json::Json::object();
  payload["display"] = display;
  payload["percent"] = percent;
  emit("brightness", payload);
}

void volume_changed(uint8_t pct, bool muted) {
  json::Json payload = json::Json::object();
  payload["pct"] = pct;
  payload["muted"] = muted;
  emit("volume", payload);
}

}  // namespace tray
