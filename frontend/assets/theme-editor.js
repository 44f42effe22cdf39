// The theme editor (settings tab "Оформление"): status and appearance mode,
// the theme families, the custom-style designer, the style library with its
// codes, and the interface scale and font size.
//
// The editor is rebuilt whole on every change, but never while a slider or a
// colour picker is being dragged: their "input" events update the preview
// and the texts beside them in place, and only "change" (release) rebuilds.

import { h, t, icon, toggle, setting_row, fill, replace_children } from './ui.js';
import * as theme from './theme.js';
import { OFFERED_FAMILIES, ACCENT_SWATCHES, LIGHT_SHADES, DARK_SHADES, theme_name } from './theme-data.js';
import { style_code, read_style_code } from './theme-codes.js';
import {
  hsl_hex, hue_of, read_colour_input, shade_type, style_tone, name_taken, next_style_name, random_id, saved_style,
  apply_patch, in_its_slot, NAME_MAX, DEFAULT_PREVIEW_NAME,
} from './theme-editor-model.js';

const rules = globalThis.TessaronTheme;
const MESSAGE_MS = 4000;
const SCALE_PRESETS = [70, 100, 125, 150, 200, 250, 300];
const FONT_PRESETS = [80, 100, 120, 140, 160, 200];

// Kept while the page lives.
const ed = { tab: 'standard', name: '', slot: 'auto', import_text: '', message: null, message_seq: 0 };
let root = null;

export function build_theme_editor() {
  root = h('div', { class: 'theme-editor stack' });
  render();
  return root;
}

// A change made in another window (the quick panel's mode, say) redraws the
// editor, unless a slider or picker here is in use: its release redraws.
function busy() {
  const el = document.activeElement;
  return !!el && root.contains(el) && (el.type === 'range' || el.type === 'color');
}

if (typeof window !== 'undefined') {
  window.addEventListener('storage', (e) => {
    if (root?.isConnected && (e.key === null || e.key.startsWith('qh-')) && !busy()) render();
  });
}

function render() {
  if (!root) return;
  const state = theme.theme_state();
  replace_children(
    root,
    status_card(state),
    h('div', { class: 'card theme-tabs-card stack' },
      tab_bar(),
      ed.tab === 'standard' ? standard_tab(state) : custom_tab(state)),
    scale_card(),
  );
}

// ---- messages ----

function show_message(text, error) {
  const seq = ++ed.message_seq;
  ed.message = { text, error };
  render();
  setTimeout(() => {
    if (seq !== ed.message_seq) return;
    ed.message = null;
    root?.querySelector('.theme-message')?.remove();
  }, MESSAGE_MS);
}

function message_el() {
  if (!ed.message) return null;
  return h('div', { class: `theme-message ${ed.message.error ? 'error' : 'ok'}`, role: ed.message.error ? 'alert' : 'status' }, ed.message.text);
}

// ---- small pieces ----

function button(cls, attrs, ...children) {
  return h('button', { type: 'button', class: cls, ...attrs }, ...children);
}

function titled(icon_name, title) {
  return h('div', { class: 'card-head' }, icon(icon_name), h('h3', {}, title));
}

function icon_row(icon_name, title, desc, control) {
  const row = setting_row(title, desc, control);
  row.prepend(icon(icon_name));
  return row;
}

function circle(bg, accent) {
  return h('span', { class: 'pv-circle', style: `--pv-bg: ${bg}; --pv-accent: ${accent}` }, h('span', { class: 'pv-dot' }));
}

// The default names are stored in Russian in every language and shown in the
// page's own.
function style_name(style) {
  if (style.name === DEFAULT_PREVIEW_NAME) return t('Мой стиль');
  if (style.name === 'Свой стиль') return t('Свой стиль');
  return style.name;
}

function side_in_force(state) {
  return theme.is_dark(state) ? 'dark' : 'light';
}

function same_style(a, b) {
  return !!a && !!b && a.name === b.name && a.accent === b.accent && a.bgType === b.bgType && a.bgColor === b.bgColor;
}

// ---- status ----

function status_card(state) {
  const id = theme.theme_id(state);
  const custom = theme.custom_style(state);
  const pv = theme.preview();
  const own = (s) => [' · ', t('свой стиль'), ' «', style_name(s), '»'];
  const modes = [
    ['light', 'sun', t('Светлая')],
    ['dark', 'moon', t('Тёмная')],
    ['system', 'monitor', t('Системная')],
  ];
  const seg = h('div', { class: 'segmented-control theme-modes', role: 'group' },
    modes.map(([mode, ic, label]) => button(state.mode === mode ? 'active' : '', {
      'data-mode': mode, 'aria-pressed': String(state.mode === mode), onclick: () => choose_mode(mode),
    }, icon(ic), label)));
  const side = side_in_force(state);
  const dark_id = state.oled ? rules.oled_variant(state.prefDark) : state.prefDark;
  const line = (which, label, text) => h('div', { class: `theme-side ${which === side ? 'on' : ''}`, 'data-side': which },
    h('span', { class: 'muted' }, label, ': '), h('b', {}, text),
    h('span', { class: `badge ${which === side ? 'keep' : ''}` }, which === side ? `✓ ${t('Активна')}` : t('Сохранена')));
  return h('div', { class: 'card theme-status stack-sm' },
    titled('palette', t('Текущий статус оформления')),
    h('p', { class: 'theme-active' }, t('Активная тема'), ': ', h('b', {}, theme_name(id)),
      custom ? own(custom) : null, pv && !same_style(pv, custom) ? own(pv) : null),
    seg,
    h('div', { class: 'theme-sides' },
      line('light', t('Светлая'), state.customLight ? style_name(state.customLight) : theme_name(state.prefLight)),
      line('dark', t('Тёмная'), state.customDark ? style_name(state.customDark) : theme_name(dark_id) + (state.oled ? ' (OLED)' : ''))),
  );
}

function choose_mode(mode) {
  const state = theme.save_theme({ mode });
  const custom = theme.custom_style(state);
  theme.set_preview(custom ? { ...custom } : null);
  render();
}

function tab_bar() {
  const tabs = [['standard', 'palette', t('Стандартные')], ['custom', 'edit', t('Свой выбор')]];
  return h('div', { class: 'segmented-control theme-tabs', role: 'tablist' },
    tabs.map(([tab, ic, label]) => button(ed.tab === tab ? 'active' : '', {
      role: 'tab', 'data-tab': tab, 'aria-selected': String(ed.tab === tab),
      onclick: () => { ed.tab = tab; render(); },
    }, icon(ic), label)));
}

// ---- standard tab ----

function standard_tab(state) {
  const id = theme.theme_id(state);
  const family_of = (x) => x.replace(/^(light|dark|oled)-/, '');
  const marked = (variant, family) => family_of(id) === family && (variant === 'light' ? rules.is_light_id(id) : !rules.is_light_id(id));
  const swatch = (f, variant) => {
    const [bg, fg] = f[variant];
    const on = marked(variant, f.name);
    return button(`theme-swatch ${on ? 'active' : ''}`, {
      'data-theme-id': `${variant}-${f.name}`, 'aria-pressed': String(on),
      style: `--sw-bg: ${bg}; --sw-fg: ${fg}; --sw-accent: ${f.accent}`,
      onclick: () => pick_family(variant, f.name),
    }, h('span', { class: 'theme-swatch-bar' }), variant === 'light' ? t('Светлая') : t('Тёмная'));
  };
  return h('div', { class: 'stack-sm' },
    icon_row('heart', t('Использовать OLED (True Black) для тёмного режима'),
      t('Тёмные темы будут включать чистый чёрный OLED-режим (только для базовых тем)'),
      toggle(state.oled, (oled) => { theme.save_theme({ oled }); render(); })),
    icon_row('moon', t('Тёмная, пока включён тёплый свет'),
      t('Окно темнеет вместе с тёплым светом и светлеет, когда он выключается.'),
      toggle(state.night, (night) => { theme.save_theme({ night }); render(); })),
    h('p', { class: 'muted theme-note' }, t('Клик по свотчу: активирует тему и переключает режим')),
    h('div', { class: 'theme-families' },
      OFFERED_FAMILIES.map((f) => h('div', { class: 'theme-family', 'data-family': f.name },
        h('span', { class: 'theme-family-name' }, h('span', { class: 'pv-dot', style: `--pv-accent: ${f.accent}` }), f.label),
        swatch(f, 'light'), swatch(f, 'dark')))),
  );
}

function pick_family(variant, family) {
  if (variant === 'light') theme.save_theme({ prefLight: `light-${family}`, mode: 'light', customLight: null });
  else theme.save_theme({ prefDark: `dark-${family}`, mode: 'dark', customDark: null });
  theme.set_preview(null);
  render();
}

// ---- custom tab: designers ----

function draft() {
  return { ...(theme.preview() ?? { name: DEFAULT_PREVIEW_NAME, accent: null, bgType: 'auto', bgColor: null }) };
}

function set_draft(style) {
  theme.set_preview(style.accent || style.bgColor ? style : null);
}

function custom_tab(state) {
  return h('div', { class: 'stack-sm' },
    h('p', { class: 'hint theme-note' }, t('Всё выбирается самостоятельно: акцент, фон. «☀️/🌙 Сохранить как стиль» — и при переключении режима стиль применится автоматически')),
    h('div', { class: 'theme-designers' }, accent_card(), background_card()),
    styles_card(state),
  );
}

// A colour picker with its text field; `live` runs on every move of the
// picker (in place), `commit` on release or a typed colour.
function colour_input(value, placeholder, live, commit) {
  const picker = h('input', { type: 'color', value: value || placeholder, 'aria-label': placeholder });
  const text = h('input', { type: 'text', class: 'mono theme-hex', maxlength: 7, placeholder, value: value || '' });
  picker.addEventListener('input', () => { text.value = picker.value; live(picker.value); });
  picker.addEventListener('change', () => commit(picker.value));
  text.addEventListener('change', () => {
    const c = read_colour_input(text.value);
    text.setAttribute('aria-invalid', String(!c));
    if (c) commit(c);
  });
  return { el: h('div', { class: 'row theme-picker' }, picker, text), picker, text };
}

function accent_card() {
  const d = draft();
  const hue = hue_of(d.accent);
  const hue_text = h('span', { class: 'val' }, `${hue}°`);
  const hint = h('small', { class: 'muted theme-accent-hint' });
  const set_hint = (accent) => replace_children(hint, accent ? [t('Свой акцент'), ': ', accent] : t('Акцент из темы'));
  set_hint(d.accent);
  const swatches = ACCENT_SWATCHES.map((c) => button(`theme-accent ${d.accent === c ? 'active' : ''}`, {
    'data-colour': c, style: `--sw-accent: ${c}`, title: c, 'aria-label': c,
    onclick: () => commit_accent(c),
  }));
  const live_accent = (c) => {
    set_draft({ ...draft(), accent: c });
    set_hint(c);
    for (const s of swatches) s.classList.toggle('active', s.dataset.colour === c);
  };
  const picker = colour_input(d.accent, '#9444d6', (c) => {
    live_accent(c);
    hue_text.textContent = `${hue_of(c)}°`;
  }, commit_accent);
  const range = h('input', { type: 'range', class: 'theme-hue', min: 0, max: 360, step: 1, value: hue, 'aria-label': t('Оттенок (rainbow)') });
  range.addEventListener('input', () => {
    const c = hsl_hex(Number(range.value), 85, 55);
    hue_text.textContent = `${range.value}°`;
    picker.picker.value = c;
    picker.text.value = c;
    live_accent(c);
  });
  range.addEventListener('change', () => render());
  return h('div', { class: 'card theme-accent-card stack-sm' },
    titled('palette', t('Свой цвет акцента')),
    h('div', { class: 'theme-swatches' }, swatches),
    h('div', { class: 'row between' }, h('span', {}, t('Оттенок (rainbow)')), hue_text),
    range,
    picker.el,
    h('div', { class: 'row between' },
      button('btn-ghost', { onclick: reset_accent }, icon('rotate-ccw'), t('Сбросить акцент')),
      hint));
}

function commit_accent(c) {
  set_draft({ ...draft(), accent: c });
  render();
}

function reset_accent() {
  set_draft({ ...draft(), accent: null });
  render();
}

function background_card() {
  const d = draft();
  const type = d.bgColor ? d.bgType : null;
  const types = [
    ['theme', t('Как в теме')],
    ['light', t('Светлый')],
    ['dark', t('Тёмный')],
    ['oled', 'OLED'],
  ];
  const seg = h('div', { class: 'segmented-control theme-bg-types', role: 'group' },
    types.map(([kind, label]) => button((kind === 'theme' ? !type : type === kind) ? 'active' : '', {
      'data-bg': kind, onclick: () => pick_bg_type(kind),
    }, label)));
  const shades = d.bgType === 'light' ? LIGHT_SHADES : DARK_SHADES;
  const oled = type === 'oled';
  const picker = colour_input(d.bgColor, '#12131a', (c) => set_draft({ ...draft(), bgColor: c, bgType: shade_type(c) }), commit_bg);
  return h('div', { class: 'card theme-bg-card stack-sm' },
    titled('layers', t('Фон приложения')),
    seg,
    oled ? null : h('span', {}, t('Оттенок фона')),
    oled ? null : h('div', { class: 'theme-swatches' }, shades.map((c) => button(`theme-shade ${d.bgColor === c ? 'active' : ''}`, {
      'data-colour': c, style: `--sw-bg: ${c}`, title: c, 'aria-label': c, onclick: () => commit_bg(c),
    }))),
    picker.el,
    h('small', { class: 'muted' }, oled ? t('OLED — чистый чёрный фон, оттенки не нужны')
      : t('Клик по оттенку сам включает режим фона. Текст адаптируется к яркости')));
}

// A type alone shows nothing without a colour, so a type chosen before any
// colour starts from that type's first shade.
function pick_bg_type(kind) {
  const d = draft();
  if (kind === 'theme') set_draft({ ...d, bgType: 'auto', bgColor: null });
  else if (kind === 'oled') set_draft({ ...d, bgType: 'oled', bgColor: '#000000' });
  else set_draft({ ...d, bgType: kind, bgColor: d.bgColor && d.bgColor !== '#000000' ? d.bgColor : (kind === 'light' ? LIGHT_SHADES : DARK_SHADES)[0] });
  render();
}

function commit_bg(c) {
  set_draft({ ...draft(), bgColor: c, bgType: shade_type(c) });
  render();
}

// ---- custom tab: the style library ----

function styles_card(state) {
  const side = side_in_force(state);
  const slot_row = (which) => {
    const style = which === 'light' ? state.customLight : state.customDark;
    const bg = style?.bgColor ?? (which === 'light' ? '#f4f0ec' : '#0f0f15');
    const applied = style && side === which;
    return h('div', { class: 'row theme-slot', 'data-slot': which },
      circle(bg, style?.accent ?? '#4c5699'),
      icon(which === 'light' ? 'sun' : 'moon'),
      h('span', { class: 'grow' }, t('Свой стиль'), ': ', h('b', {}, style ? style_name(style) : '—')),
      style ? h('span', { class: `badge ${applied ? 'keep' : ''}` }, applied ? `✓ ${t('Применён')}` : t('Сохранена')) : null,
      style ? button('btn-icon', { title: t('Очистить стиль'), 'aria-label': t('Очистить стиль'), onclick: () => clear_slot(which) }, icon('close')) : null);
  };
  const applied_word = t('Применён').split(/\s+/)[0];
  const preset_row = (p) => {
    const mine = in_its_slot(p, state);
    return h('div', { class: 'row theme-preset', 'data-id': p.id },
      button('theme-preset-main grow', { title: t('Применить'), onclick: () => apply_saved(p) },
        circle(p.bgColor ?? '#f4f0ec', p.accent ?? 'transparent'), h('span', { class: 'theme-preset-name' }, p.name)),
      button(mine ? 'btn-ghost active' : 'btn-ghost', { onclick: () => apply_saved(p) }, mine ? `✓ ${applied_word}` : t('Применить')),
      button('btn-icon', { title: t('Скопировать код'), 'aria-label': t('Скопировать код'), 'data-act': 'code', onclick: () => copy_code(p) }, icon('copy')),
      button('btn-icon', { title: t('Удалить'), 'aria-label': t('Удалить'), 'data-act': 'delete', onclick: () => delete_saved(p.id) }, icon('close')));
  };
  const name = h('input', { type: 'text', class: 'grow theme-name', maxlength: NAME_MAX, placeholder: t('Имя стиля (пусто = Стиль #N)'), value: ed.name });
  name.addEventListener('input', () => { ed.name = name.value; });
  name.addEventListener('keydown', (e) => { if (e.key === 'Enter') save_style(); });
  const slot = h('select', { class: 'theme-slot-choice', title: t('Куда относится стиль'), 'aria-label': t('Куда относится стиль') },
    [['auto', t('Куда: авто (по стилю)')], ['light', t('Светлый стиль')], ['dark', t('Тёмный стиль')]].map(([v, label]) =>
      h('option', { value: v, selected: ed.slot === v ? '' : undefined }, label)));
  slot.addEventListener('change', () => { ed.slot = slot.value; });
  const code = h('input', { type: 'text', class: 'grow mono theme-import', placeholder: t('Вставьте код стиля (TMT-...) и нажмите «Импорт»'), value: ed.import_text });
  code.addEventListener('input', () => { ed.import_text = code.value; });
  code.addEventListener('keydown', (e) => { if (e.key === 'Enter') import_code(); });
  return h('div', { class: 'card theme-styles stack-sm' },
    titled('star', t('Мои стили')),
    h('small', { class: 'muted' }, t('Слоты ☀️/🌙 заполняются при «Применить» и применяются автоматически при переключении режима · «✕» — очистить слот')),
    slot_row('light'),
    slot_row('dark'),
    h('small', { class: 'muted' }, t('Библиотека: клик по строке или «Применить» — применить · «📋» — код · «✕» — удалить')),
    state.presets.length
      ? h('div', { class: 'theme-presets stack-xs' }, state.presets.map(preset_row))
      : h('p', { class: 'muted theme-empty' }, t('Пока нет сохранённых стилей — настройте акцент/фон и нажмите «💾 Сохранить»')),
    h('div', { class: 'row theme-save-form' }, name, slot,
      button('btn-primary', { 'data-act': 'save', onclick: save_style }, icon('save'), t('Сохранить'))),
    h('div', { class: 'row theme-import-form' }, code, button('btn-ghost', { 'data-act': 'import', onclick: import_code }, t('Импорт'))),
    message_el());
}

function clear_slot(which) {
  const state = theme.save_theme(which === 'light' ? { customLight: null } : { customDark: null });
  if (side_in_force(state) === which) theme.set_preview(null);
  render();
}

function save_style() {
  const state = theme.theme_state();
  const pv = theme.preview();
  const name = (ed.name.trim() || next_style_name(state.presets, t('Стиль'))).slice(0, NAME_MAX);
  if (name_taken(state.presets, name)) {
    show_message(t('Стиль «{name}» уже существует — выберите другое имя', { name }), true);
    return;
  }
  const id = theme.theme_id(state);
  const slot = ed.slot !== 'auto' ? ed.slot : style_tone(pv?.bgColor, pv?.bgType, id);
  const entry = saved_style({ id: random_id(state.presets.map((p) => p.id)), name, theme: id, preview: pv, slot });
  theme.save_theme({ presets: [...state.presets, entry] });
  ed.name = '';
  show_message(t('Стиль сохранён как {who} — «Применить» занесёт его в статус', { who: slot === 'light' ? t('Светлая') : t('Тёмная') }), false);
}

function apply_saved(style) {
  theme.save_theme(apply_patch(style));
  theme.set_preview(null);
  show_message(t('Применён'), false);
}

function copy_code(style) {
  const code = style_code(style);
  try {
    navigator.clipboard?.writeText(code)?.catch(() => {});
  } catch {
    // No clipboard here: the code is in the import field all the same.
  }
  ed.import_text = code;
  show_message(t('Код стиля скопирован: {code}', { code }), false);
}

function delete_saved(id) {
  const state = theme.theme_state();
  theme.save_theme({ presets: state.presets.filter((p) => p.id !== id) });
  render();
}

function import_code() {
  const style = read_style_code(ed.import_text);
  if (!style) {
    show_message(t('Неверный формат кода TMT'), true);
    return;
  }
  const state = theme.theme_state();
  const entry = { id: random_id(state.presets.map((p) => p.id)), name: `${t('Импорт')} ${theme_name(style.theme)}`.slice(0, NAME_MAX), ...style };
  theme.save_theme({ presets: [...state.presets, entry] });
  ed.import_text = '';
  show_message(t('Стиль импортирован'), false);
}

// ---- scale ----

function scale_section(icon_name, title, desc, lo, hi, mid, presets, current, set) {
  const value = h('span', { class: 'val scale-val' }, `${current}%`);
  const range = h('input', { type: 'range', class: 'scale-range', min: lo, max: hi, step: 5, value: current, 'aria-label': title });
  fill(range);
  range.addEventListener('input', () => {
    set(Number(range.value));
    value.textContent = `${range.value}%`;
    fill(range);
  });
  range.addEventListener('change', () => render());
  return h('div', { class: 'scale-section stack-sm' },
    h('div', { class: 'row between' }, h('span', { class: 'row' }, icon(icon_name), h('strong', {}, title)), value),
    h('small', { class: 'muted' }, desc),
    range,
    h('div', { class: 'scale-labels' }, [lo, mid, hi].map((n) => h('span', { style: `--at: ${((n - lo) / (hi - lo)) * 100}%` }, `${n}%`))),
    h('div', { class: 'scale-presets' }, presets.map((n) => button(n === current ? 'btn-ghost active' : 'btn-ghost', {
      'data-value': n, onclick: () => { set(n); render(); },
    }, `${n}%`))));
}

function scale_card() {
  const { scale, font } = theme.get_scale();
  return h('div', { class: 'card theme-scale' },
    h('div', { class: 'scale-grid' },
      scale_section('maximize', t('Масштаб интерфейса'), t('Масштаб всего интерфейса: элементы растут, ничего не обрезается'),
        50, 300, 100, SCALE_PRESETS, scale, (v) => theme.set_scale(v, theme.get_scale().font)),
      scale_section('type', t('Размер шрифта'), t('Отдельно от масштаба: увеличивает только текст'),
        70, 200, 100, FONT_PRESETS, font, (v) => theme.set_scale(theme.get_scale().scale, v))));
}
