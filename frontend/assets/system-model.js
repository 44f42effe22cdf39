// The system page's figures without a page: value formats, temperature and
// pressure classes, the core groups and the battery's lines. Texts come out
// translated; numbers from the back end are shown even when they are 0.

import { translate as t, tk, decimal } from './i18n.js';

export const SNAPSHOT_MS = 2000;
export const HISTORY_MS = 5000;
export const DASH = '—';

export const finite = (v) => typeof v === 'number' && Number.isFinite(v);

// A poll's keep-going test for an element built before it is placed: true
// while it waits to be placed (a few checks at most: a page that was never
// placed stops its poll), then as long as it stays in the document.
export function while_placed(el, grace = 5) {
  let seen = false;
  let waited = 0;
  return () => {
    if (el.isConnected) seen = true;
    if (seen) return el.isConnected;
    waited += 1;
    return waited <= grace;
  };
}

// ---- value formats ----

export const whole = (v) => String(Math.round(v));
// "42%" — a load.
export const pct = (v) => (finite(v) ? `${whole(v)}%` : DASH);
// "42 %" — battery values and process loads.
export const pct_spaced = (v) => (finite(v) ? `${whole(v)} %` : DASH);
// "61 °C", or with one decimal in the full sensor list.
export const celsius = (v, decimals = 0) => (finite(v) ? `${decimals ? decimal(v.toFixed(decimals)) : whole(v)} °C` : DASH);
export const gb = (bytes) => (finite(bytes) ? decimal((bytes / 2 ** 30).toFixed(1)) : DASH);

// "1 h 5 min" from an hour on, else "45 min".
export function duration(minutes) {
  const m = Math.max(0, Math.round(minutes));
  if (m >= 60) return t('{h} ч {m} мин', { h: Math.floor(m / 60), m: m % 60 });
  return t('{m} мин', { m });
}

// A chart value: the number to the nearest whole and its unit, spaced
// unless the unit starts with "%" or "°".
export function chart_value(v, unit) {
  if (!finite(v)) return DASH;
  return /^[%°]/.test(unit) ? `${whole(v)}${unit}` : `${whole(v)} ${unit}`;
}

// ---- temperatures ----

// "hot" at or above the limit, "warm" above the normal value; without a
// limit the given default pair.
export function temp_class(celsius_, limit, fallback = [80, 95]) {
  if (!finite(celsius_)) return '';
  const [normal, max] = Array.isArray(limit) && limit.length === 2 ? limit : fallback;
  if (celsius_ >= max) return 'hot';
  if (celsius_ > normal) return 'warm';
  return '';
}

export function limit_text(limit) {
  return t('норма до {normal} °C, предел {limit}', { normal: whole(limit[0]), limit: whole(limit[1]) });
}

export const has_limit = (s) => Array.isArray(s?.limit) && s.limit.length === 2 && s.limit.every(finite);

// The hottest sensor of a group, or null.
export function hottest(temps, group) {
  let best = null;
  for (const s of Array.isArray(temps) ? temps : []) {
    if (s?.group !== group || !finite(s.celsius)) continue;
    if (!best || s.celsius > best.celsius) best = s;
  }
  return best;
}

// "Hottest core sensor: NAME · normal up to … °C, limit …"
export function hottest_title(sensor) {
  let text = `${t('Самый горячий датчик ядра')}: ${String(sensor.name ?? '')}`;
  if (has_limit(sensor)) text += ` · ${limit_text(sensor.limit)}`;
  return text;
}

export const SENSOR_GROUPS = Object.freeze([
  ['cpu', tk('Процессор и графика')],
  ['ssd', tk('SSD')],
  ['battery', tk('Батарея')],
  ['other', tk('Прочие')],
]);

// ---- memory ----

// {label, cls, sentence} for a pressure level.
export function pressure(level) {
  if (level >= 4) return { label: t('критическая'), cls: 'hot', sentence: t('Давление памяти критическое — закройте лишние программы') };
  if (level >= 2) return { label: t('высокая'), cls: 'warm', sentence: t('Давление памяти высокое — система сжимает и выгружает память на диск') };
  return { label: t('норма'), cls: 'keep', sentence: t('Давление памяти в норме — системе хватает места без сильного сжатия') };
}

export const MEMORY_PARTS = Object.freeze([
  ['app', 'm1', tk('Приложения'), tk('память программ; освобождается, только когда их закрыть')],
  ['wired', 'm2', tk('Неперемещаемая'), tk('нужна самой системе, не выгружается')],
  ['compressed', 'm3', tk('Сжатая'), tk('сжата, чтобы не писать на диск')],
  ['cached', 'm4', tk('Кэш файлов'), tk('освобождается сразу, когда память нужна')],
]);

// ---- processor ----

const GROUP_NAMES = {
  Efficiency: { label: tk('Энергоэфф.'), word: tk('энергоэффективных'), letter: 'E' },
  Performance: { label: tk('Производит.'), word: tk('производительных'), letter: 'P' },
  Super: { label: tk('Суперъядра'), word: tk('суперъядер'), letter: 'S' },
};

// The rows of the core grid: the snapshot's groups when their counts add up
// to the number of cores, else one unnamed group of all cores. Each row
// {name, count, label, word, letter, fast}; `cols` is the widest row, at
// most 8.
export function core_layout(cores, groups) {
  const n = cores.length;
  const valid = Array.isArray(groups) && groups.length > 0 && groups.every((g) => Number.isInteger(g?.count) && g.count >= 0)
    && groups.reduce((a, g) => a + g.count, 0) === n;
  const list = valid ? groups : [{ name: null, count: n }];
  const several = list.length > 1;
  const rows = list.map((g, i) => {
    const known = GROUP_NAMES[g.name];
    const name = g.name == null ? '' : String(g.name);
    return {
      name,
      count: g.count,
      label: several ? (known ? t(known.label) : name) : t('Ядра'),
      word: known ? t(known.word) : name,
      letter: several ? (known ? known.letter : name.slice(0, 1)) : '',
      fast: several && i === list.length - 1,
    };
  });
  return { rows, cols: Math.min(8, Math.max(0, ...rows.map((r) => r.count))), key: list.map((g) => g.count).join(',') };
}

// Mean load of each row and its share of the total (row sum / cores).
export function row_loads(cores, rows) {
  let at = 0;
  return rows.map((r) => {
    const part = cores.slice(at, at + r.count).map((v) => (finite(v) ? v : 0));
    at += r.count;
    const sum = part.reduce((a, b) => a + b, 0);
    return { mean: part.length ? sum / part.length : 0, share: cores.length ? sum / cores.length : 0 };
  });
}

// The last component of a process path ("/" or "\"), or the whole name.
export function proc_short_name(name) {
  const text = String(name ?? '');
  const last = text.split(/[/\\]/).pop();
  return last || text;
}

// ---- battery ----

// The source line: adapter or mains (and what flows into the battery while
// charging), or the draw while on battery.
export function battery_source(b) {
  const w = finite(b.battery_w) ? decimal(Math.abs(b.battery_w).toFixed(1)) : DASH;
  if (b.external) {
    let line = finite(b.adapter_w) ? t('Адаптер {w} Вт', { w: whole(b.adapter_w) }) : t('От сети');
    if (b.charging) line += ` · ${t('в батарею идёт {w} Вт', { w })}`;
    return line;
  }
  return t('От батареи · расход {w} Вт', { w });
}

// The note under the charge: time to full, not charging, or time left.
export function battery_charge_note(b) {
  const minutes = finite(b.minutes) ? b.minutes : null;
  if (b.charging) return minutes != null ? t('заряжается, до полной {time}', { time: duration(minutes) }) : t('заряжается');
  if (b.external) return t('не заряжается');
  return minutes != null ? t('осталось {time}', { time: duration(minutes) }) : '';
}

export function battery_temp(celsius_) {
  if (finite(celsius_) && celsius_ >= 45) return { cls: 'hot', word: t('горячая') };
  if (finite(celsius_) && celsius_ >= 35) return { cls: 'warm', word: t('тёплая') };
  return { cls: '', word: t('норма') };
}
