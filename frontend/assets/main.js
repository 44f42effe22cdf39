// The main window: sidebar with the displays, and the content area showing
// a monitor page, the system page or a settings page.

import {
  h, t, api, icon, brand_mark, listen, on_reconnect, language, toast, show_error, translate_error, error_text, replace_children, confirm_banner,
  store_get, store_set, store_remove, REVERT_SECS,
} from './ui.js';
import { start_theme_manager, apply_scale } from './theme.js';
import { make_mode_queue } from './modes.js';
import { build_monitor, display_name, mode_text } from './monitor.js';
import { build_settings, SETTINGS_TABS } from './settings.js';
import { build_system } from './system.js';
import { setup_hints } from './hints.js';
import { typing, unless_typing } from './typing.js';

const COLLAPSED = 'tq.sidebar.collapsed';

const state = {
  view: 'monitor',
  last_settings: 's-general',
  displays: [],
  off: [],
  selected: 0,
  probe: null,
  group: null,
  rate: 0,
  open: new Set(),
  tool_tab: null,
  virtuals: [],
  render_no: 0,
  placed_view: null,
};

// 1. Theme and scale.
start_theme_manager();
apply_scale();

// 2. The frame.
const root = document.getElementById('app');
const sidebar = h('aside', { class: 'sidebar' });
const content = h('div', { class: 'content' });
// The content is marked busy while the displays are read again or a view is
// built, so assistive tools (and tests) know the view is about to change.
let loading = 0;
async function busy(work) {
  loading += 1;
  content.setAttribute('aria-busy', 'true');
  try {
    return await work();
  } finally {
    loading -= 1;
    if (!loading) content.removeAttribute('aria-busy');
  }
}
const main_el = h('main', { class: 'main' }, content);
const tabs = h('nav', { class: 'segmented-control tabs', role: 'tablist' });
root.replaceChildren(sidebar, main_el);
if (store_get(COLLAPSED) === '1') root.classList.add('side-collapsed');

// After a mode change was kept, reverted or abandoned, the page shows the
// mode in force: the HiDPI group and the rate follow it again instead of
// what the user last picked. A name being typed keeps its field until the
// user leaves it; the page is drawn anew then.
function show_in_force() {
  return unless_typing(reload_in_force);
}

function reload_in_force() {
  state.group = null;
  state.rate = 0;
  return load_displays().catch(show_error);
}

// The keep-or-revert banner after a change. When its countdown runs out the
// back end reverts on its own timer at about the same moment; a second look
// a little later catches a revert that landed after the first read.
function keep_or_revert() {
  confirm_banner(REVERT_SECS, (how) => {
    show_in_force();
    if (how === 'timer') setTimeout(() => refresh_if_changed(show_in_force), 1000);
  });
}

const queue = make_mode_queue({
  set_mode: (display, mode) => api.setMode(display, mode),
  banner: keep_or_revert,
  fail: show_error,
  reload: show_in_force,
});

const ctx = { state, load_displays, go, render, queue, keep_or_revert };

// ---- displays ----

function load_displays() {
  return busy(read_displays);
}

async function read_displays() {
  const [list, off] = await Promise.all([
    api.displays(),
    api.displaysOff().catch((e) => {
      show_error(e);
      return [];
    }),
  ]);
  state.displays = Array.isArray(list) ? list : [];
  state.off = Array.isArray(off) ? off : [];
  if (!state.displays.some((d) => d.id === state.selected)) {
    const pick = state.displays.find((d) => d.main) || state.displays[0];
    state.selected = pick ? pick.id : 0;
    // The HiDPI group and rate picked belong to the display that went
    // away; the one shown now starts from its own mode in force.
    state.group = null;
    state.rate = 0;
  }
  draw_sidebar();
  await render();
}

function go(view) {
  state.view = view;
  if (view.startsWith('s-')) state.last_settings = view;
  draw_sidebar();
  draw_tabs();
  return render();
}

// ---- sidebar ----

function nav_item(view, name, label, active) {
  return h('button', {
    class: active ? 'nav-item active' : 'nav-item',
    type: 'button',
    'aria-current': active ? 'page' : undefined,
    title: label,
    onclick: () => go(view),
  }, icon(name), h('span', { class: 'nav-label' }, label));
}

function draw_sidebar() {
  const collapsed = root.classList.contains('side-collapsed');
  const fold = h('button', {
    class: 'btn-icon side-fold',
    type: 'button',
    title: collapsed ? t('Развернуть панель') : t('Свернуть панель'),
    'aria-label': collapsed ? t('Развернуть панель') : t('Свернуть панель'),
    'aria-expanded': collapsed ? 'false' : 'true',
    onclick: () => {
      const now = !root.classList.contains('side-collapsed');
      root.classList.toggle('side-collapsed', now);
      if (now) store_set(COLLAPSED, '1');
      else store_remove(COLLAPSED);
      draw_sidebar();
    },
  }, icon(collapsed ? 'chevron-right' : 'chevron-left'));

  const online = state.displays.map((d, i) => {
    const active = state.view === 'monitor' && d.id === state.selected;
    return h('button', {
      class: active ? 'disp active' : 'disp',
      type: 'button',
      title: display_name(d),
      'aria-current': active ? 'page' : undefined,
      'data-display': d.id,
      onclick: () => {
        state.selected = d.id;
        state.group = null;
        state.rate = 0;
        go('monitor');
      },
    }, icon('monitor'), h('span', { class: 'disp-num' }, i + 1),
    h('span', { class: 'disp-text' }, h('span', { class: 'disp-name' }, display_name(d)), h('small', { class: 'disp-mode muted' }, mode_text(d.current))));
  });

  const switched_off = state.off.map((d, i) =>
    h('button', {
      class: 'disp off',
      type: 'button',
      title: t('Включить экран'),
      'data-display': d.id,
      onclick: () => api.displayEnable(d.id).then(() => load_displays()).catch(show_error),
    }, icon('eye-off'), h('span', { class: 'disp-num' }, state.displays.length + i + 1),
    h('span', { class: 'disp-text' }, h('span', { class: 'disp-name' }, d.name || t('Дисплей {id}', { id: d.id })), h('small', { class: 'disp-mode muted' }, t('Выключен · нажмите, чтобы включить')))),
  );

  replace_children(sidebar,
    h('div', { class: 'side-brand row' }, brand_mark(), h('h1', { class: 'brand-name' }, 'Tessaron'), fold),
    h('nav', { class: 'side-nav stack-xs' },
      nav_item('system', 'activity', t('Система'), state.view === 'system'),
      nav_item(state.last_settings, 'gear', t('Настройки'), state.view.startsWith('s-')),
    ),
    h('div', { class: 'side-label muted' }, t('Мониторы')),
    h('div', { class: 'side-displays stack-xs' }, online, switched_off),
    h('button', {
      class: 'btn-ghost refresh',
      type: 'button',
      title: t('Обновить список'),
      'aria-label': t('Обновить список'),
      onclick: () => load_displays().catch(show_error),
    }, icon('refresh'), h('span', { class: 'nav-label' }, t('Обновить список'))),
  );
}

function draw_tabs() {
  replace_children(tabs, SETTINGS_TABS.map((tab) => {
    const active = state.view === tab.view;
    return h('button', {
      type: 'button',
      role: 'tab',
      class: active ? 'active' : '',
      'aria-selected': active ? 'true' : 'false',
      onclick: () => go(tab.view),
    }, t(tab.label));
  }));
}

// ---- views ----

function after_title(page, node) {
  const title = page.querySelector('.page-title');
  if (title) title.after(node);
  else page.prepend(node);
  return page;
}

async function build_view(view) {
  if (view.startsWith('s-')) return after_title(await build_settings(ctx, view), tabs);
  const d = state.displays.find((x) => x.id === state.selected);
  if (view !== 'system' && !d) return h('div', { class: 'empty-state' }, icon('monitor'), h('p', {}, t('Дисплеи не найдены')));
  // The hints are looked up beside the page's own reads.
  const hints = setup_hints();
  if (view === 'system') return after_title(await build_system(ctx), await hints);
  const page = await build_monitor(ctx, d);
  return h('div', { class: 'monitor-view stack', 'data-display': d.id }, await hints, page);
}

function place(node, view) {
  if (view !== state.placed_view) {
    node.classList.add('anim-fade');
    content.scrollTop = 0;
    main_el.scrollTop = 0;
  }
  state.placed_view = view;
  // Which view the content shows; the tab bar may already name the next.
  node.dataset.view = view;
  content.replaceChildren(node);
}

// Only the newest render may place its content; one that was overtaken
// while it waited for the back end drops what it built. One that finds the
// user typing (a field opened while it waited) leaves the page as it is and
// builds it again once the field is left.
function render() {
  return busy(build_and_place);
}

async function build_and_place() {
  const number = ++state.render_no;
  const view = state.view;
  let node;
  try {
    node = await build_view(view);
  } catch (e) {
    if (number !== state.render_no) return;
    show_error(e);
    node = h('div', { class: 'empty-state failed' },
      h('p', {}, translate_error(error_text(e))),
      h('button', { class: 'btn-primary', type: 'button', onclick: () => render() }, t('Повторить')),
    );
  }
  if (number !== state.render_no) return;
  if (typing()) {
    unless_typing(render);
    return;
  }
  place(node, view);
}

// ---- events ----

listen('autostart-on', () => {
  toast('info', t('Автозапуск включён — отключить можно в Настройках'));
  if (state.view === 's-general') render();
});

// Loads the displays again (through `reload`) only when the list differs
// from the one shown.
async function refresh_if_changed(reload = load_displays) {
  try {
    const list = await api.displays();
    if (JSON.stringify(list) !== JSON.stringify(state.displays)) await reload();
  } catch (e) {
    show_error(e);
  }
}

function displays_may_have_changed() {
  unless_typing(refresh_if_changed);
}
listen('displays-changed', displays_may_have_changed);
on_reconnect(displays_may_have_changed);

// ---- start ----

api.setLanguage(language()).catch(() => {});
draw_tabs();
api.probe().then(
  (r) => {
    state.probe = r;
    if (state.view === 's-about') render();
  },
  show_error,
);
// A failed first load still draws the frame (the monitor view then says no
// display was found), and the window is shown either way.
load_displays()
  .catch((e) => {
    show_error(e);
    draw_sidebar();
    return render();
  })
  .finally(() => api.mainReady().catch(() => {}));
