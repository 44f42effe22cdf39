// How the monitor page groups a display's modes into sizes and rates, and
// the queue that sends mode switches one at a time. No page access here.

import { decimal } from './i18n.js';

// Modes with a known refresh rate; all of them when none reports one.
export function worked_modes(modes) {
  const known = modes.filter((m) => m.hz > 0);
  return known.length ? known : modes.slice();
}

export function current_mode(modes) {
  return modes.find((m) => m.current) || null;
}

export function default_group(current) {
  return !current || current.hidpi ? 'hidpi' : '1x';
}

// Distinct rates, highest first.
export function rates(worked) {
  return Array.from(new Set(worked.map((m) => m.hz))).sort((a, b) => b - a);
}

export function rate_in_force(rate_list, chosen, current) {
  if (chosen && rate_list.includes(chosen)) return chosen;
  if (current) return current.hz;
  if (rate_list.length) return rate_list[0];
  return 60;
}

export function size_key(w, h, hidpi) {
  return `${w}x${h}${hidpi ? 'h' : ''}`;
}

// One entry per logical size of the group, smallest area first (equal
// areas keep the order they were met in).
export function sizes_of(worked, hidpi) {
  const seen = new Map();
  for (const m of worked) {
    if (!!m.hidpi !== !!hidpi) continue;
    const key = size_key(m.width, m.height, !!hidpi);
    if (!seen.has(key)) seen.set(key, { w: m.width, h: m.height, pw: m.pixel_width, ph: m.pixel_height, hidpi: !!hidpi, key });
  }
  return Array.from(seen.values())
    .map((s, i) => [s, i])
    .sort((a, b) => a[0].w * a[0].h - b[0].w * b[0].h || a[1] - b[1])
    .map(([s]) => s);
}

// The size slider's tick labels: a size's width, or its width × height
// where another size of the group has the same width (1280×720 and
// 1280×1024 are two ticks, not "1280" twice).
export function tick_labels(sizes) {
  const widths = new Map();
  for (const s of sizes) widths.set(s.w, (widths.get(s.w) || 0) + 1);
  return sizes.map((s) => (widths.get(s.w) > 1 ? `${s.w}×${s.h}` : String(s.w)));
}

// The non-HiDPI mode with the most pixels.
export function native_mode(worked) {
  let best = null;
  for (const m of worked) {
    if (m.hidpi) continue;
    if (!best || m.width * m.height > best.width * best.height) best = m;
  }
  return best;
}

// The mode of that size at that rate, else the fastest of that size.
export function mode_for(worked, size, rate) {
  const same = worked.filter((m) => m.width === size.w && m.height === size.h && !!m.hidpi === !!size.hidpi);
  if (!same.length) return null;
  const at = same.find((m) => m.hz === rate);
  if (at) return at;
  return same.reduce((a, b) => (b.hz > a.hz ? b : a));
}

export function size_in_force(sizes, current) {
  if (!current || !sizes.length) return 0;
  const exact = sizes.findIndex((s) => s.w === current.width && s.h === current.height);
  if (exact >= 0) return exact;
  const area = current.width * current.height;
  let best = 0;
  for (let i = 1; i < sizes.length; i++) {
    if (Math.abs(sizes[i].w * sizes[i].h - area) < Math.abs(sizes[best].w * sizes[best].h - area)) best = i;
  }
  return best;
}

const NAMED_RATIOS = [
  ['16:9', 16 / 9],
  ['16:10', 16 / 10],
  ['4:3', 4 / 3],
  ['21:9', 21 / 9],
  ['32:9', 32 / 9],
  ['5:4', 5 / 4],
  ['3:2', 3 / 2],
];

function gcd(a, b) {
  a = Math.abs(a);
  b = Math.abs(b);
  while (b) [a, b] = [b, a % b];
  return a || 1;
}

export function aspect_name(w, h) {
  if (h > 0) {
    const r = w / h;
    const named = NAMED_RATIOS.find(([, v]) => Math.abs(r - v) <= 0.02);
    if (named) return named[0];
  }
  const g = gcd(w, h);
  return `${w / g}:${h / g}`;
}

// Pixel density of a HiDPI size against the native mode, in percent.
export function density(size, native) {
  if (!native || !native.width) return null;
  return Math.round((size.pw / native.width) * 100);
}

// Geometry of the screen preview: how tall a 25-point menu bar and how
// large a 1024 × 640 window are at a logical size (percent of the screen).
export function preview_geometry(w, h) {
  const menu = (25 / h) * 100;
  const win_h = Math.min((640 / h) * 100, 84);
  return {
    menu,
    win_w: Math.min((1024 / w) * 100, 94),
    win_h,
    win_top: menu + (100 - menu - win_h) / 2,
  };
}

// Favourite size keys of a monitor model; anything but an array of texts
// reads as none.
export function parse_favourites(raw) {
  try {
    const v = JSON.parse(raw);
    return Array.isArray(v) && v.every((k) => typeof k === 'string') ? v : [];
  } catch {
    return [];
  }
}

// Groups sizes by aspect ratio for the list of all modes: largest size
// first, groups in the order they are first met going down.
export function groups_by_ratio(sizes) {
  const groups = new Map();
  for (const s of sizes.slice().reverse()) {
    const name = aspect_name(s.w, s.h);
    if (!groups.has(name)) groups.set(name, []);
    groups.get(name).push(s);
  }
  return Array.from(groups, ([ratio, list]) => ({ ratio, sizes: list }));
}

// Mode switches go out one at a time; requests made while one is on its way
// collapse into the latest. When the run ends:
//  - all went well: the keep-or-revert banner;
//  - one failed: the failure is shown, and when an earlier switch of this
//    run went through the banner is shown too, since that change is still
//    pending on the back end and would otherwise revert with no way to keep it;
// and the displays are loaded again in both cases.
export function make_mode_queue({ set_mode, banner, fail, reload }) {
  let pending = null;
  let busy = false;

  async function run() {
    busy = true;
    let switched = false;
    let failure = null;
    while (pending) {
      const req = pending;
      pending = null;
      try {
        await set_mode(req.display, req.mode);
        switched = true;
      } catch (e) {
        failure = e;
        pending = null;
        break;
      }
    }
    busy = false;
    if (failure === null) banner();
    else {
      fail(failure);
      if (switched) banner();
    }
    reload();
  }

  return {
    request(display, mode) {
      pending = { display, mode };
      if (!busy) return run();
      return undefined;
    },
    get busy() {
      return busy;
    },
  };
}

// A refresh rate as shown: whole rates plainly, others to two decimals.
export function fmt_hz(hz) {
  const n = Number(hz);
  if (hz == null || !Number.isFinite(n)) return '—';
  return decimal(String(Math.round(n * 100) / 100));
}

// Whether a size is the mode in force (same logical size and HiDPI flag).
export function is_current_size(size, current) {
  return !!current && size.w === current.width && size.h === current.height && size.hidpi === !!current.hidpi;
}
