// The rules of the settings pages that need no page: refused choices undone,
// quick-panel sections, keep-awake texts, the indicator's colour tables and
// picker, and the override card's size field. The pages in settings-*.js
// draw what these decide.

import { translate as t, tk } from './i18n.js';

// ---- a choice the back end refused is undone ----

const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

// Lays `patch` over `record` and sends the whole record. When the back end
// refuses, every field of the patch that nobody changed again meanwhile gets
// its earlier value back and `redraw` shows the record as it is, so the
// control does not keep (and later resend) a choice that was never stored.
// Resolves with the reply; rejects with the failure.
export async function commit(record, patch, send, redraw) {
  const before = {};
  for (const k of Object.keys(patch)) before[k] = record[k];
  Object.assign(record, patch);
  try {
    return await send(record);
  } catch (e) {
    for (const k of Object.keys(patch)) if (same(record[k], patch[k])) record[k] = before[k];
    if (redraw) redraw();
    throw e;
  }
}

// ---- the preferences record of the General tab ----

// The fan fields, which the cooling card changes ("fan_apply") while a
// settings page may hold an older copy of the record.
export const FAN_FIELDS = Object.freeze(['fan_mode', 'fan_profile', 'fan_manual', 'fan_custom']);

// The record to send: the page's `record` without the fan fields, which the
// back end then keeps as it has them. Read afresh before the save, they
// could still be overtaken by a "fan_apply" landing before it.
export function without_fans(record) {
  const out = { ...record };
  for (const k of FAN_FIELDS) delete out[k];
  return out;
}

// The General tab's preferences record, `prefs`: every change sends the
// record (its fan fields left out) through `save` ("prefs_set") and takes
// the reply, the record as stored, back in; a refused change is undone and
// the failure handed to `failed`. The views registered with `watch` show
// the record again after either.
export function prefs_store(prefs, save, failed) {
  const views = [];
  const redraw = () => views.forEach((v) => v(prefs));
  return {
    watch: (view) => views.push(view),
    save: (patch) =>
      commit(prefs, patch, (rec) => save(without_fans(rec)), redraw).then(
        (reply) => {
          if (reply && typeof reply === 'object') Object.assign(prefs, reply);
          redraw();
        },
        failed,
      ),
  };
}

// ---- quick-panel sections ("qh-quick") ----

// The text to store with one section's flag set; `stored` is what "qh-quick"
// held (any JSON value); other entries stay as they were.
export function with_quick_section(stored, name, on) {
  const flags = stored && typeof stored === 'object' && !Array.isArray(stored) ? stored : {};
  return JSON.stringify({ ...flags, [name]: !!on });
}

export const QUICK_SECTION_LABELS = Object.freeze([
  ['displays', tk('Яркость мониторов')],
  ['volume', tk('Громкость')],
  ['night', tk('Тёплый свет')],
  ['awake', tk('Не давать Mac уснуть')],
  ['theme', tk('Тема')],
]);

// ---- keep awake ----

export const AWAKE_MINUTES = Object.freeze([0, 30, 60, 120, 240, 480]);

export function awake_minutes_label(minutes) {
  if (!minutes) return t('Пока не выключу');
  if (minutes < 60) return t('{n} мин', { n: minutes });
  return t('{n} ч', { n: minutes / 60 });
}

const two = (n) => String(n).padStart(2, '0');

// The status line under the keep-awake rows; `until` is in seconds since 1970.
export function awake_status(rec) {
  if (!rec || !rec.on) return '';
  if (!rec.until) return t('Работает, пока не выключите');
  const d = new Date(rec.until * 1000);
  return t('Выключится в {t}', { t: `${two(d.getHours())}:${two(d.getMinutes())}` });
}

// ---- indicator colours ----

// [name, light, dark]
export const TINT_PRESETS = Object.freeze([
  [tk('Синий'), '#007aff', '#0a84ff'],
  [tk('Зелёный'), '#34c759', '#30d158'],
  [tk('Оранжевый'), '#ff9500', '#ff9f0a'],
  [tk('Красный'), '#ff3b30', '#ff453a'],
  [tk('Розовый'), '#ff2d55', '#ff375f'],
  [tk('Фиолетовый'), '#af52de', '#bf5af2'],
  [tk('Жёлтый'), '#ffcc00', '#ffd60a'],
  [tk('Бирюзовый'), '#30b0c7', '#40c8e0'],
]);

// [name, tint light, tint dark, background light, background dark]
export const LOOKS = Object.freeze([
  [tk('Графит'), '#3a3a3c', '#e5e5ea', '#e5e5ea', '#2c2c2e'],
  [tk('Океан'), '#0a84ff', '#64d2ff', '#dcebff', '#0b2545'],
  [tk('Лес'), '#248a3d', '#30d158', '#e3f2e6', '#0f2a1a'],
  [tk('Закат'), '#ff6b35', '#ff9f0a', '#ffe8d9', '#3a1a0e'],
  [tk('Лаванда'), '#8e5cd9', '#bf9bff', '#eee6fa', '#241a38'],
  [tk('Роза'), '#d63864', '#ff6482', '#fce4ec', '#3a1220'],
  [tk('Песок'), '#9c6b30', '#e0b872', '#f5ebdc', '#2e2416'],
  [tk('Полночь'), '#5e5ce6', '#7d7aff', '#e4e4f7', '#14143a'],
]);

// The background presets are the looks' background pairs.
export const BG_PRESETS = Object.freeze(LOOKS.map(([name, , , light, dark]) => [name, light, dark]));

export function hex_to_int(hex) {
  return parseInt(String(hex).replace(/^#/, ''), 16) & 0xffffff;
}

export function int_to_hex(n) {
  return '#' + ((Number(n) >>> 0) & 0xffffff).toString(16).padStart(6, '0');
}

const pair_of = (light, dark) => [hex_to_int(light), hex_to_int(dark)];
const same_pair = (a, b) => Array.isArray(a) && Array.isArray(b) && a.length === 2 && a[0] === b[0] && a[1] === b[1];

// What a colour picker marks: the fixed choice equal to the kind, the preset
// whose pair is the stored pair, or "custom" (the wheel) for any other pair.
export function picker_choice(kind, pair, presets) {
  if (kind !== 'custom') return kind;
  const hit = presets.find(([, light, dark]) => same_pair(pair, pair_of(light, dark)));
  return hit ? hit[0] : 'custom';
}

export function look_patch(look) {
  const [, tl, td, bl, bd] = look;
  return { tint: 'custom', colors: pair_of(tl, td), bg: 'custom', bg_colors: pair_of(bl, bd) };
}

export function look_active(settings, look) {
  const p = look_patch(look);
  return settings.tint === 'custom' && settings.bg === 'custom' && same_pair(settings.colors, p.colors) && same_pair(settings.bg_colors, p.bg_colors);
}

// ---- override sizes ----

// "2560x1440, 1920X1080 3840x2160px" → [[2560, 1440], [1920, 1080]]: tokens
// split at commas and white space; only whole "WxH" tokens of 3-5 digits.
export function parse_sizes(text) {
  const out = [];
  for (const token of String(text ?? '').split(/[\s,]+/)) {
    const m = /^(\d{3,5})[xX](\d{3,5})$/.exec(token);
    if (m) out.push([Number(m[1]), Number(m[2])]);
  }
  return out;
}

export function sizes_text(sizes) {
  return (Array.isArray(sizes) ? sizes : []).map(([w, h]) => `${w}x${h}`).join(', ');
}
