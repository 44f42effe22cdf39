// The arithmetic of the system page's history charts and graphics strip,
// without a page: windows, buckets, runs, scales, paths and statistics.
// system-charts.js turns the results into SVG.
//
// History points are {t (seconds), cpu, gpu, cpu_temp, ssd_temp, rpm, power},
// oldest first; any value may be null.

export const BUCKETS = 60;
export const BOX_W = 300;
export const BOX_H = 100;
export const BUCKET_W = BOX_W / BUCKETS;
// The sampler records a point every 5 s; fan time counts samples.
export const SAMPLE_SECS = 5;

const finite = (v) => typeof v === 'number' && Number.isFinite(v);

// Coordinates are written with one decimal.
export const coord = (v) => v.toFixed(1);

// The points of the last `minutes` before the last point: end is the last
// point's t (0 without points), span the window in seconds.
export function chart_window(points, minutes) {
  const list = Array.isArray(points) ? points : [];
  const span = minutes * 60;
  const end = list.length ? Number(list[list.length - 1].t) || 0 : 0;
  return { end, span, points: list.filter((p) => Number(p.t) > end - span) };
}

// The finite values of one series, in order.
export function series_values(points, key) {
  const out = [];
  for (const p of points) if (finite(p?.[key])) out.push(p[key]);
  return out;
}

// The chart's top: the fixed top when given; otherwise the larger of the
// minimum top (or bottom + 1) and the maximum raised by a tenth and rounded
// up to a step that suits its size.
export function chart_top(values, { bottom = 0, top = null, min_top = null } = {}) {
  if (finite(top)) return top;
  const floor_top = finite(min_top) ? min_top : bottom + 1;
  const real = values.filter(finite);
  if (!real.length) return floor_top;
  const max = Math.max(...real);
  const step = max > 2000 ? 1000 : max > 200 ? 100 : 10;
  // × 11 / 10 keeps whole numbers whole (1000 × 1.1 is 1100.0000000000002).
  const raised = (max * 11) / 10;
  const steps = Math.ceil(Number((raised / step).toFixed(9)));
  return Math.max(floor_top, steps * step);
}

// y of a value in the 100-unit box, the value clamped to bottom…top.
export function y_of(v, bottom, top) {
  const c = Math.min(top, Math.max(bottom, v));
  return 98 - ((c - bottom) / (top - bottom)) * 96;
}

// The window cut into 60 buckets ending at `end`; each is null or
// {mean, min, max} of the series' values in it.
export function bucketize(points, key, end, span) {
  const sums = new Array(BUCKETS).fill(null);
  for (const p of points) {
    const v = p?.[key];
    if (!finite(v)) continue;
    const i = BUCKETS - 1 - Math.floor(((end - Number(p.t)) * BUCKETS) / span);
    if (!(i >= 0 && i < BUCKETS)) continue;
    const b = sums[i] || (sums[i] = { sum: 0, n: 0, min: Infinity, max: -Infinity });
    b.sum += v;
    b.n += 1;
    b.min = Math.min(b.min, v);
    b.max = Math.max(b.max, v);
  }
  return sums.map((b) => (b ? { mean: b.sum / b.n, min: b.min, max: b.max } : null));
}

// Runs of consecutive non-empty buckets, as [first, last] indices.
export function runs(buckets) {
  const out = [];
  let start = -1;
  buckets.forEach((b, i) => {
    if (b && start < 0) start = i;
    if (!b && start >= 0) {
      out.push([start, i - 1]);
      start = -1;
    }
  });
  if (start >= 0) out.push([start, buckets.length - 1]);
  return out;
}

const centre = (i) => (i + 0.5) * BUCKET_W;

// The mean line of one run: through the bucket centres, or a level stroke
// across a single bucket.
export function line_path(buckets, [first, last], y) {
  if (first === last) {
    const v = coord(y(buckets[first].mean));
    return `M${coord(first * BUCKET_W)},${v}H${coord((first + 1) * BUCKET_W)}`;
  }
  const parts = [];
  for (let i = first; i <= last; i++) parts.push(`${i === first ? 'M' : 'L'}${coord(centre(i))},${coord(y(buckets[i].mean))}`);
  return parts.join('');
}

// The min/max band of a run of two or more buckets: along the maxima, back
// along the minima.
export function band_path(buckets, [first, last], y) {
  if (first === last) return null;
  const parts = [];
  for (let i = first; i <= last; i++) parts.push(`${i === first ? 'M' : 'L'}${coord(centre(i))},${coord(y(buckets[i].max))}`);
  for (let i = last; i >= first; i--) parts.push(`L${coord(centre(i))},${coord(y(buckets[i].min))}`);
  return parts.join('') + 'Z';
}

// The fan's step line of one run: up or down to each bucket's mean, then
// level across the bucket.
export function step_path(buckets, [first, last], y) {
  let d = `M${coord(first * BUCKET_W)},${coord(y(buckets[first].mean))}H${coord((first + 1) * BUCKET_W)}`;
  for (let i = first + 1; i <= last; i++) d += `V${coord(y(buckets[i].mean))}H${coord((i + 1) * BUCKET_W)}`;
  return d;
}

// Mean, the value that 95 % of the time stays below, and the maximum;
// null without values.
export function series_stats(values) {
  if (!values.length) return null;
  const sorted = values.slice().sort((a, b) => a - b);
  const mean = values.reduce((a, b) => a + b, 0) / values.length;
  return { mean, p95: sorted[Math.floor(0.95 * (sorted.length - 1))], max: sorted[sorted.length - 1] };
}

// The quiet speed of a fan: a fifth of the way from its minimum to its
// maximum, to the nearest 100 rpm; null unless both ends are known.
export function quiet_speed(fan) {
  if (!fan || !finite(fan.min) || !finite(fan.max)) return null;
  return Math.round((fan.min + 0.2 * (fan.max - fan.min)) / 100) * 100;
}

// The quiet speed of a snapshot's fans: that of the first fan whose range is
// known (a Mac may report a fan without one ahead of those with one).
export function fans_quiet_speed(fans) {
  const fan = Array.isArray(fans) ? fans.find((f) => f && finite(f.min) && finite(f.max)) : null;
  return quiet_speed(fan);
}

// How much of the time the fan stayed at or below the quiet speed (whole
// percent), and the minutes it spent above it (whole minutes).
export function fan_time(values, quiet) {
  if (!finite(quiet) || !values.length) return null;
  const calm = values.filter((v) => v <= quiet).length;
  const loud = values.length - calm;
  return { quiet_pct: Math.round((calm * 100) / values.length), loud_minutes: Math.round((loud * SAMPLE_SECS) / 60) };
}

// The graphics strip: the last 600 s before the last point in 10 one-minute
// bars. mean/peak are null without samples; each bar {mean, max, empty}.
export const STRIP_SECS = 600;
export const STRIP_BARS = 10;

export function gpu_strip(points) {
  const { end, points: recent } = chart_window(points, STRIP_SECS / 60);
  const values = series_values(recent, 'gpu');
  const bars = Array.from({ length: STRIP_BARS }, () => []);
  for (const p of recent) {
    if (!finite(p.gpu)) continue;
    const i = STRIP_BARS - 1 - Math.floor(((end - Number(p.t)) * STRIP_BARS) / STRIP_SECS);
    if (i >= 0 && i < STRIP_BARS) bars[i].push(p.gpu);
  }
  const stats = series_stats(values);
  return {
    mean: stats ? stats.mean : null,
    peak: stats ? stats.max : null,
    bars: bars.map((vs) => (vs.length ? { mean: vs.reduce((a, b) => a + b, 0) / vs.length, max: Math.max(...vs), empty: false } : { mean: 0, max: null, empty: true })),
  };
}
