// The rules of the monitor page's tool tabs that need no page: names of
// presets and scene themes, the profile summary, times of day, the
// automatic-brightness schedule, and the two delayed senders (automatic
// brightness, warm light). The tabs in tools-*.js draw what these decide.

import { translate as t, tk } from './i18n.js';

// ---- names ----

// DDC code 96 values.
export const INPUTS = Object.freeze([
  [15, 'DisplayPort 1'],
  [16, 'DisplayPort 2'],
  [17, 'HDMI 1'],
  [18, 'HDMI 2'],
  [27, 'USB-C'],
]);

export function input_name(code) {
  const hit = INPUTS.find(([v]) => v === code);
  return hit ? hit[1] : t('код {code}', { code });
}

// DDC code 20 values.
export const PRESETS = Object.freeze([
  [1, 'sRGB'],
  [2, tk('Родной')],
  [4, '5000 K'],
  [5, '6500 K'],
  [6, '7500 K'],
  [8, '9300 K'],
  [11, tk('Пользовательский')],
]);

export function preset_name(code) {
  const hit = PRESETS.find(([v]) => v === code);
  return hit ? t(hit[1]) : t('цвет {c}', { c: code });
}

export function scene_theme_name(theme) {
  if (theme === 'light') return t('светлая тема');
  if (theme === 'dark') return t('тёмная тема');
  return t('тема как в системе');
}

// One profile's line under its name; `input_name` names a DDC input value.
export function profile_summary(p, input_name) {
  const parts = [];
  const m = p.mode;
  if (m) parts.push(`${m.width}×${m.height}${m.hidpi ? ' HiDPI' : ''} · ${t('{r} Гц', { r: m.hz })}`);
  if (p.brightness != null) parts.push(t('яркость {b}%', { b: p.brightness }));
  if (p.input != null) parts.push(input_name(p.input));
  if (p.preset != null) parts.push(preset_name(p.preset));
  if (p.scene) {
    parts.push(p.scene.night ? t('тёплый свет {s}%', { s: Math.round(Number(p.scene.strength) * 100) }) : t('без тёплого света'));
    parts.push(scene_theme_name(p.scene.theme));
  }
  return parts.join(' · ');
}

// Applying a profile that switches the input may leave the screen black:
// that one asks for a second click.
export function switches_input(profile) {
  return profile != null && profile.input != null;
}

// ---- times of day ----

const two = (n) => String(n).padStart(2, '0');

export function hhmm(minute) {
  const m = Math.max(0, Math.min(1439, Math.round(Number(minute) || 0)));
  return `${two(Math.floor(m / 60))}:${two(m % 60)}`;
}

// "HH:MM" back to minutes of the day; a missing part counts as 0.
export function minute_of(text) {
  const [hh, mm] = String(text ?? '').split(':');
  const h = Number.parseInt(hh, 10) || 0;
  const m = Number.parseInt(mm, 10) || 0;
  return Math.max(0, Math.min(1439, h * 60 + m));
}

// ---- automatic-brightness schedule ----

export const MAX_POINTS = 24;

export function sort_points(points) {
  return points.sort((a, b) => a.minute - b.minute);
}

// Adds a point an hour after the last one (midnight past the day's end),
// at 70 %; false when the schedule is full.
export function add_point(points) {
  if (points.length >= MAX_POINTS) return false;
  sort_points(points);
  const last = points[points.length - 1];
  let minute = last ? last.minute + 60 : 60;
  if (minute >= 1440) minute = 0;
  points.push({ minute, percent: 70 });
  sort_points(points);
  return true;
}

// The last point stays: a schedule needs one.
export function remove_point(points, point) {
  if (points.length <= 1) return false;
  const i = points.indexOf(point);
  if (i < 0) return false;
  points.splice(i, 1);
  return true;
}

export function auto_status_text(status) {
  if (!status?.config?.enabled) return t('Выключено');
  if (status.target == null) return t('Применится в течение пары секунд');
  return t('Сейчас: {target}%', { target: status.target });
}

// ---- delayed senders ----

// Saves the automatic-brightness configuration `delay` ms after the last
// change. The page's configuration object stays the one the controls edit:
// a reply brings the target and the sync flag, never a config that would
// replace edits made while the save was on its way.
export function auto_saver(status, { send, shown, failed, delay = 300, timers = globalThis }) {
  let timer = null;
  const flush = () => {
    timer = null;
    send(status.config).then(
      (reply) => {
        if (reply && typeof reply === 'object') {
          status.target = reply.target ?? null;
          if ('sync_available' in reply) status.sync_available = reply.sync_available;
        }
        shown();
      },
      failed,
    );
  };
  return {
    changed() {
      if (timer != null) timers.clearTimeout(timer);
      timer = timers.setTimeout(flush, delay);
    },
    pending: () => timer != null,
  };
}

// The warm-light tab's edits: each change merges into the local copy and the
// pending fields and restarts one timer; when it fires, the pending fields
// go out as one patch. The reply becomes the local copy with the fields
// changed meanwhile laid over it.
export function night_editor(local, { patch, replied, failed, timers = globalThis }) {
  let pending = {};
  let timer = null;
  let in_flight = 0;
  const fire = () => {
    timer = null;
    const sent = pending;
    pending = {};
    in_flight += 1;
    patch(sent).then(
      (reply) => {
        in_flight -= 1;
        if (reply && typeof reply === 'object') {
          for (const k of Object.keys(local)) delete local[k];
          Object.assign(local, reply, pending);
        }
        replied(local);
      },
      (e) => {
        in_flight -= 1;
        failed(e);
      },
    );
  };
  return {
    change(fields, delay = 0) {
      Object.assign(local, fields);
      Object.assign(pending, fields);
      if (timer != null) timers.clearTimeout(timer);
      timer = timers.setTimeout(fire, delay);
    },
    // Nothing waits to be sent or is on its way.
    idle: () => timer == null && in_flight === 0 && Object.keys(pending).length === 0,
  };
}
