// The custom fan curve, without a page: its text, its rules, the chart's
// scales and every edit the chart and the points editor make. Each edit
// returns a new list of points ({t, s}), or null when it does not apply.

import { tk } from './i18n.js';

export const MIN_POINTS = 2;
export const MAX_POINTS = 8;
export const T_MIN = 20;
export const T_MAX = 110;

// The chart's box: x spans 20…110 °C over 300 units, y puts 100 % at 10
// and 0 % at 110.
export const CHART_W = 300;
export const CHART_H = 118;
export const HIT_RADIUS = 8;

// The built-in profiles' curves, for "fill from profile".
export const PROFILE_CURVES = Object.freeze([
  { id: 'quiet', label: tk('Тихий'), curve: '60:0,68:10,75:22,80:35,85:60,89:70' },
  { id: 'balanced', label: tk('Баланс'), curve: '50:0,60:12,68:25,75:40,82:60,88:70' },
  { id: 'cool', label: tk('Прохладный'), curve: '40:0,50:15,60:30,68:45,76:60,86:70' },
]);

const number = (text) => (String(text).trim() === '' ? NaN : Number(text));

// "t:s,t:s": the pairs of two finite numbers; anything else is dropped.
export function parse_curve(text) {
  const out = [];
  for (const piece of String(text ?? '').split(',')) {
    const parts = piece.split(':').map(number);
    if (parts.length === 2 && parts.every(Number.isFinite)) out.push({ t: parts[0], s: parts[1] });
  }
  return out;
}

export function write_curve(points) {
  return points.map((p) => `${p.t}:${p.s}`).join(',');
}

// The first rule the points break (its message, a translation key), or null.
export function curve_error(points) {
  if (points.length < MIN_POINTS || points.length > MAX_POINTS) return tk('Нужно от 2 до 8 точек.');
  const whole = (v, lo, hi) => Number.isInteger(v) && v >= lo && v <= hi;
  if (!points.every((p) => whole(p.t, T_MIN, T_MAX) && whole(p.s, 0, 100))) return tk('Температура 20–110 °C, доля 0–100 %.');
  for (let i = 1; i < points.length; i++) {
    if (!(points[i].t > points[i - 1].t) || points[i].s < points[i - 1].s) return tk('Температура должна расти, а обороты — не падать.');
  }
  return null;
}

// ---- scales ----

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

export const x_of = (t) => ((clamp(t, T_MIN, T_MAX) - T_MIN) / (T_MAX - T_MIN)) * CHART_W;
export const y_of = (s) => 110 - clamp(s, 0, 100);
export const temp_at = (x) => T_MIN + (x / CHART_W) * (T_MAX - T_MIN);
export const share_at = (y) => 110 - y;

// The curve's line: level at 0 from 20 °C to the first point, through every
// point, then level at the last share to 110 °C. Empty without points.
export function curve_line(points) {
  if (!points.length) return [];
  const line = [[x_of(T_MIN), y_of(0)], [x_of(points[0].t), y_of(0)]];
  for (const p of points) line.push([x_of(p.t), y_of(p.s)]);
  line.push([x_of(T_MAX), y_of(points[points.length - 1].s)]);
  return line;
}

// The dot nearest to (x, y) in chart units within the hit radius, or -1.
export function hit(points, x, y) {
  let best = -1;
  let best_d = HIT_RADIUS;
  points.forEach((p, i) => {
    const d = Math.hypot(x_of(p.t) - x, y_of(p.s) - y);
    if (d <= best_d) {
      best = i;
      best_d = d;
    }
  });
  return best;
}

// ---- edits ----

// Point i at (t, s) kept in line with its neighbours: a whole degree
// strictly between theirs, a share in steps of 5 between theirs.
export function constrain(points, i, t, s) {
  const prev = points[i - 1];
  const next = points[i + 1];
  const lo_t = prev ? prev.t + 1 : T_MIN;
  const hi_t = next ? next.t - 1 : T_MAX;
  const lo_s = prev ? prev.s : 0;
  const hi_s = next ? next.s : 100;
  return {
    t: clamp(Math.round(t), lo_t, hi_t),
    s: clamp(Math.round(s / 5) * 5, lo_s, hi_s),
  };
}

export function drag(points, i, t, s) {
  const out = points.slice();
  out[i] = constrain(points, i, t, s);
  return out;
}

// A new point at (t, s), before the first point that is hotter; none with
// the curve full or a point already at that whole degree.
export function insert_at(points, t, s) {
  if (points.length >= MAX_POINTS) return null;
  const whole = Math.round(t);
  if (points.some((p) => p.t === whole)) return null;
  let i = points.findIndex((p) => p.t > whole);
  if (i < 0) i = points.length;
  const out = points.slice();
  out.splice(i, 0, { t: whole, s });
  out[i] = constrain(out, i, whole, s);
  return out;
}

export function remove_at(points, i) {
  if (points.length <= MIN_POINTS || i < 0 || i >= points.length) return null;
  return points.filter((_, k) => k !== i);
}

// "+ Point": 5 °C and 10 % above the last one (at most 110 °C and 100 %),
// or 50 °C at 0 % on an empty curve.
export function append_point(points) {
  if (points.length >= MAX_POINTS) return null;
  const last = points[points.length - 1];
  const p = last ? { t: Math.min(T_MAX, last.t + 5), s: Math.min(100, last.s + 10) } : { t: 50, s: 0 };
  return [...points, p];
}
