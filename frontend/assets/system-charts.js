// The four history charts of the system page's statistics, drawn as SVG
// from the arithmetic in chart-math.js. Each chart is built once and
// redrawn with every history reply.

import { h, t, tk } from './ui.js';
import {
  BOX_W, BOX_H, chart_window, series_values, chart_top, y_of, bucketize, runs, line_path, band_path, step_path, series_stats,
  fan_time, coord,
} from './chart-math.js';
import { chart_value, DASH, duration } from './system-model.js';

const SVG = 'http://www.w3.org/2000/svg';

export function svg(tag, attrs = {}, ...children) {
  const el = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) if (v !== undefined && v !== null) el.setAttribute(k, String(v));
  for (const c of children) if (c) el.appendChild(c);
  return el;
}

// unit: shown after values (translated when it is a word).
export const CHARTS = Object.freeze([
  { id: 'load', title: tk('Нагрузка'), unit: '%', series: [['cpu', tk('Процессор')], ['gpu', tk('Графика')]], bottom: 0, top: 100 },
  { id: 'temp', title: tk('Температура'), unit: '°C', series: [['cpu_temp', tk('Процессор')], ['ssd_temp', tk('SSD')]], bottom: 30, top: 100, limit: 90 },
  { id: 'fan', title: tk('Кулер'), unit: tk('об/мин'), series: [['rpm', tk('обороты')]], bottom: 0, min_top: 1000, fan: true },
  { id: 'power', title: tk('Потребление'), unit: tk('Вт'), series: [['power', tk('весь Mac')]], bottom: 0, min_top: 30 },
]);

const stat = (label) => {
  const value = h('b', { class: 'mono' }, DASH);
  return { el: h('span', { class: 'chart-stat' }, h('small', { class: 'muted' }, label), value), value };
};

// One chart: {el, draw(points, minutes, quiet)}.
export function make_chart(def) {
  const unit = /^[%°]/.test(def.unit) ? def.unit : t(def.unit);
  const legend_values = def.series.map(() => h('b', { class: 'mono' }, DASH));
  const legend = h('div', { class: 'chart-legend' },
    def.series.map(([, label], i) => h('span', { class: 'legend-item' }, h('i', { class: `legend-swatch s${i + 1}` }), t(label), ' ', legend_values[i])),
    def.limit != null ? h('span', { class: 'legend-item' }, h('i', { class: 'legend-swatch limit' }), t('предел {limit}{unit}', { limit: def.limit, unit })) : null);
  const y_labels = [h('span'), h('span'), h('span')];
  const plot = svg('svg', { class: 'chart-plot', viewBox: `0 0 ${BOX_W} ${BOX_H}`, preserveAspectRatio: 'none', 'aria-hidden': 'true' });
  const x_labels = [h('span'), h('span'), h('span', {}, t('сейчас'))];

  const foot = h('div', { class: 'chart-foot' });
  const stats = [stat(t('Среднее')), stat(t('95% времени ниже')), stat(t('Максимум'))];
  const second = h('small', { class: 'muted chart-second' });
  const quiet_bar = h('div', { class: 'quiet-bar' }, h('i', { class: 'quiet' }), h('i', { class: 'loud' }));
  const quiet_text = h('small', { class: 'muted' });
  if (def.fan) foot.append(quiet_bar, quiet_text);
  else foot.append(h('div', { class: 'row chart-stats' }, stats.map((s) => s.el)), second);

  const el = h('div', { class: `chart chart-${def.id}`, 'data-chart': def.id },
    h('div', { class: 'chart-head' }, h('h4', {}, t(def.title)), legend),
    h('div', { class: 'chart-body' }, h('div', { class: 'y-axis mono' }, y_labels), plot),
    h('div', { class: 'x-axis mono' }, x_labels),
    foot);

  const fmt = (v) => chart_value(v, unit);

  function draw(points, minutes, quiet) {
    const win = chart_window(points, minutes);
    const values = def.series.map(([key]) => series_values(win.points, key));
    const bottom = def.bottom ?? 0;
    const top = chart_top(values.flat(), { bottom, top: def.top, min_top: def.min_top });
    const y = (v) => y_of(v, bottom, top);

    x_labels[0].textContent = t('−{n} мин', { n: minutes });
    x_labels[1].textContent = `−${minutes / 2}`;
    [top, (top + bottom) / 2, bottom].forEach((v, i) => { y_labels[i].textContent = String(Math.round(v)); });

    const parts = [];
    for (const v of [top, (top + bottom) / 2, bottom]) {
      parts.push(svg('line', { class: 'grid', x1: 0, x2: BOX_W, y1: coord(y(v)), y2: coord(y(v)), 'vector-effect': 'non-scaling-stroke' }));
    }
    if (def.limit != null) {
      parts.push(svg('line', { class: 'limit', x1: 0, x2: BOX_W, y1: coord(y(def.limit)), y2: coord(y(def.limit)), 'vector-effect': 'non-scaling-stroke' }));
    }
    def.series.forEach(([key], i) => {
      const buckets = bucketize(win.points, key, win.end, win.span);
      for (const run of runs(buckets)) {
        if (def.fan) {
          parts.push(svg('path', { class: `line step s${i + 1}`, d: step_path(buckets, run, y), 'vector-effect': 'non-scaling-stroke' }));
          continue;
        }
        const band = band_path(buckets, run, y);
        if (band) parts.push(svg('path', { class: `band s${i + 1}`, d: band }));
        parts.push(svg('path', { class: `line s${i + 1}`, d: line_path(buckets, run, y), 'vector-effect': 'non-scaling-stroke' }));
      }
      legend_values[i].textContent = values[i].length ? fmt(values[i][values[i].length - 1]) : DASH;
    });
    plot.replaceChildren(...parts);

    if (def.fan) {
      const time = fan_time(values[0], quiet);
      quiet_bar.hidden = !time;
      quiet_text.hidden = !time;
      if (time) {
        quiet_bar.firstChild.style.width = `${time.quiet_pct}%`;
        quiet_bar.lastChild.style.width = `${100 - time.quiet_pct}%`;
        quiet_text.textContent = t('тихо (до {rpm} об/мин) — {pct}% времени · разгон {time}', {
          rpm: quiet, pct: time.quiet_pct, time: duration(time.loud_minutes),
        });
      }
      return;
    }
    const first = series_stats(values[0]);
    stats[0].value.textContent = first ? fmt(first.mean) : DASH;
    stats[1].value.textContent = first ? fmt(first.p95) : DASH;
    stats[2].value.textContent = first ? fmt(first.max) : DASH;
    const other = def.series[1] && series_stats(values[1]);
    second.hidden = !other;
    second.textContent = other ? t('{label}: среднее {mean} · макс {max}', { label: t(def.series[1][1]), mean: fmt(other.mean), max: fmt(other.max) }) : '';
  }

  return { el, draw };
}
