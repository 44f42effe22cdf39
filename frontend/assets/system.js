// The system page: processor, graphics and memory tiles, the busiest
// processes, the cooling card (cooling.js) and the foldable statistics with
// the history charts (system-charts.js), battery and sensors.
//
// It polls "sysmon" every 2 s while the page is shown and the window
// visible, one request at a time, and asks "sysmon_history" at most every
// 5 s (at once when the statistics are opened or the period changes). A
// failing "sysmon" is reported once per run of failures; the figures on
// screen stay. The main page places the setup hints right after the title.

import { h, t, tk, api, icon, poll, show_error, store_get, store_set, replace_children } from './ui.js';
import { build_cooling } from './cooling.js';
import { CHARTS, make_chart } from './system-charts.js';
import { gpu_strip, fans_quiet_speed, STRIP_BARS } from './chart-math.js';
import {
  SNAPSHOT_MS, HISTORY_MS, DASH, finite, whole, pct, pct_spaced, celsius, gb, temp_class, has_limit, limit_text, hottest,
  hottest_title, pressure, MEMORY_PARTS, SENSOR_GROUPS, core_layout, row_loads, proc_short_name, battery_source,
  battery_charge_note, battery_temp, while_placed,
} from './system-model.js';

export const STATS_OPEN_KEY = 'sys.stats.open';
export const STATS_PERIOD_KEY = 'sys.stats.period';

const text = (v) => (v === undefined || v === null ? '' : String(v));

// A value row: label on the left, value on the right.
function value_row(label) {
  const value = h('span', { class: 'val mono' }, DASH);
  return { el: h('div', { class: 'row between sys-value' }, h('small', { class: 'muted' }, label), value), value };
}

// ---- processor tile ----

function cpu_tile() {
  const subtitle = h('small', { class: 'muted' });
  const total = h('span', { class: 'big mono' }, DASH);
  const grid = h('div', { class: 'core-rows stack-xs' });
  const temp = value_row(t('Температура ЦП'));
  const power = value_row(t('Питание · весь Mac'));
  const throttle = value_row(t('Ограничение частоты'));
  const el = h('div', { class: 'card sys-tile cpu-tile' },
    h('div', { class: 'card-head' }, icon('cpu'), h('div', { class: 'stack-xs grow' }, h('h3', {}, t('Процессор')), subtitle), total),
    grid,
    h('small', { class: 'muted' }, t('В клетке — нагрузка одного ядра, справа — среднее по группе')),
    h('div', { class: 'stack-xs' }, temp.el, power.el, throttle.el));

  let layout_key = null;
  let rows = [];

  function build_rows(layout) {
    rows = layout.rows.map((r) => {
      const cells = Array.from({ length: r.count }, (_, i) => {
        const load = h('span', { class: 'core-load' });
        const cell = h('div', { class: 'core-cell' }, h('span', { class: 'core-name' }, `${r.letter}${i + 1}`), load);
        return { cell, load };
      });
      const mean = h('span', { class: 'val mono core-mean' });
      const el_row = h('div', { class: r.fast ? 'core-row fast' : 'core-row' },
        h('span', { class: 'core-label' }, r.label), h('div', { class: 'core-cells' }, cells.map((c) => c.cell)), mean);
      return { ...r, cells, mean, el: el_row };
    });
    grid.style.setProperty('--cols', String(layout.cols));
    replace_children(grid, rows.map((r) => r.el));
  }

  function show(snap) {
    const cores = Array.isArray(snap.cpu?.cores) ? snap.cpu.cores : [];
    const layout = core_layout(cores, snap.cpu?.groups);
    if (layout.key !== layout_key) {
      layout_key = layout.key;
      build_rows(layout);
    }
    subtitle.textContent = t('в среднем по {n} ядрам', { n: cores.length });
    total.textContent = pct(snap.cpu?.total);
    const loads = row_loads(cores, rows);
    let at = 0;
    rows.forEach((r, i) => {
      for (const c of r.cells) {
        const v = finite(cores[at]) ? Math.round(cores[at]) : 0;
        at += 1;
        c.cell.style.setProperty('--load', String(v));
        c.cell.classList.toggle('busy', v >= 70);
        c.load.textContent = String(v);
      }
      r.mean.textContent = pct(loads[i].mean);
      r.el.title = t('{count} {word}: в среднем {mean}%, это {share} из {total}% общей загрузки', {
        count: r.count, word: r.word || t('ядер'), mean: whole(loads[i].mean), share: whole(loads[i].share), total: whole(snap.cpu?.total ?? 0),
      });
    });

    const sensor = hottest(snap.temps, 'cpu');
    temp.value.textContent = sensor ? celsius(sensor.celsius) : DASH;
    temp.value.className = `val mono ${sensor ? temp_class(sensor.celsius, sensor.limit) : ''}`.trim();
    temp.value.title = sensor ? hottest_title(sensor) : '';
    power.value.textContent = finite(snap.power_w) ? t('{w} Вт', { w: whole(snap.power_w) }) : DASH;
    const throttling = finite(snap.thermal) && snap.thermal >= 2;
    throttle.value.textContent = throttling ? t('есть') : t('нет');
    throttle.value.className = throttling ? 'val mono warm' : 'val mono';
  }

  return { el, show };
}

// ---- graphics tile ----

function gpu_tile() {
  const current = h('span', { class: 'big mono' }, DASH);
  const bars = Array.from({ length: STRIP_BARS }, () => h('i', { class: 'minute-bar empty' }));
  const avg = value_row(t('Среднее'));
  const peak = value_row(t('Пик'));
  const el = h('div', { class: 'card sys-tile gpu-tile', hidden: '' },
    h('div', { class: 'card-head' }, icon('chart'), h('div', { class: 'stack-xs grow' }, h('h3', {}, t('Графика')), h('small', { class: 'muted' }, t('по минутам за 10 мин'))), current),
    h('div', { class: 'gpu-strip' }, bars),
    h('div', { class: 'row between muted gpu-ends' }, h('small', {}, t('−{n} мин', { n: 10 })), h('small', {}, t('сейчас'))),
    h('div', { class: 'stack-xs' }, avg.el, peak.el));

  function show(snap) {
    el.hidden = !finite(snap.gpu);
    current.textContent = pct(snap.gpu);
  }

  function history(points) {
    const strip = gpu_strip(points);
    avg.value.textContent = pct(strip.mean);
    peak.value.textContent = pct(strip.peak);
    strip.bars.forEach((b, i) => {
      bars[i].style.setProperty('--load', String(Math.round(b.mean)));
      bars[i].className = b.empty ? 'minute-bar empty' : 'minute-bar';
      bars[i].title = b.empty ? DASH : `${whole(b.mean)}% · ${t('Пик')} ${whole(b.max)}%`;
    });
  }

  return { el, show, history };
}

// ---- memory tile ----

function memory_tile() {
  const badge = h('span', { class: 'badge keep' });
  const sentence = h('p', { class: 'muted' });
  const used = h('span', { class: 'val mono' });
  const segments = MEMORY_PARTS.map(([, cls]) => h('i', { class: `mem-seg ${cls}` }));
  const parts = MEMORY_PARTS.map(([, cls, label, hint]) => {
    const value = h('span', { class: 'val mono' });
    return {
      value,
      el: h('div', { class: 'mem-part' }, h('i', { class: `legend-swatch ${cls}` }), h('div', { class: 'stack-xs grow' },
        h('div', { class: 'row between' }, h('span', {}, t(label)), value), h('small', { class: 'muted' }, t(hint)))),
    };
  });
  const avail = value_row(t('Доступно'));
  const swap = value_row(t('Подкачка на диске'));
  const el = h('div', { class: 'card memory-tile' },
    h('div', { class: 'card-head' }, icon('layers'), h('h3', {}, t('Память')), badge, h('span', { class: 'grow' }), used),
    sentence,
    h('div', { class: 'mem-bar' }, segments),
    h('div', { class: 'mem-parts' }, parts.map((p) => p.el)),
    h('div', { class: 'stack-xs' }, avail.el, swap.el));

  function show(snap) {
    const m = snap.memory || {};
    const p = pressure(finite(m.pressure) ? m.pressure : 0);
    badge.textContent = p.label;
    badge.className = `badge ${p.cls}`;
    sentence.textContent = p.sentence;
    used.textContent = t('{used} из {total} ГБ', { used: gb(m.used), total: gb(m.total) });
    MEMORY_PARTS.forEach(([key], i) => {
      const share = finite(m.total) && m.total > 0 && finite(m[key]) ? (m[key] / m.total) * 100 : 0;
      segments[i].style.width = `${Math.max(0, Math.min(100, share))}%`;
      parts[i].value.textContent = t('{v} ГБ', { v: gb(m[key]) });
    });
    const free = finite(m.total) && finite(m.used) ? Math.max(0, m.total - m.used) : null;
    avail.value.textContent = free == null ? DASH : t('{v} ГБ', { v: gb(free) });
    swap.value.textContent = finite(m.swap_total) && m.swap_total !== 0
      ? t('{used} из {total} ГБ', { used: gb(m.swap_used), total: gb(m.swap_total) })
      : t('{v} ГБ', { v: '0' });
  }

  return { el, show };
}

// ---- processes ----

function procs_card() {
  const cpu_col = h('div', { class: 'proc-list stack-xs' });
  const mem_col = h('div', { class: 'proc-list stack-xs' });
  const el = h('div', { class: 'card procs', hidden: '' },
    h('div', { class: 'card-head' }, icon('activity'), h('h3', {}, t('Что нагружает Mac'))),
    h('div', { class: 'proc-cols' },
      h('div', { class: 'stack-xs' }, h('h4', {}, t('Процессор')), cpu_col),
      h('div', { class: 'stack-xs' }, h('h4', {}, t('Память')), mem_col)),
    h('small', { class: 'muted' }, t('Процессор — среднее за последнюю минуту, 100 % = одно ядро целиком. Одноимённые процессы сложены. Под нагрузкой выше 50 % помощник разгоняет кулеры заранее, а после нагрузки дольше 20 с держит обороты ещё 30 с, пока остывает радиатор.')));

  const line = (p, value, cls) => {
    const name = text(p?.name);
    const count = finite(p?.count) && p.count > 1 ? ` ×${p.count}` : '';
    return h('div', { class: 'row between proc', title: name },
      h('span', { class: 'proc-name' }, proc_short_name(name) + count), h('span', { class: cls ? `val mono ${cls}` : 'val mono' }, value));
  };

  function show(snap) {
    const cpu = Array.isArray(snap.procs?.cpu) ? snap.procs.cpu : [];
    const mem = Array.isArray(snap.procs?.mem) ? snap.procs.mem : [];
    el.hidden = cpu.length === 0;
    replace_children(cpu_col, cpu.map((p) => line(p, pct_spaced(p.cpu), finite(p.cpu) && p.cpu >= 100 ? 'warm' : '')));
    replace_children(mem_col, mem.map((p) => line(p, t('{v} ГБ', { v: gb(p.mem) }))));
  }

  return { el, show };
}

// ---- battery and sensors ----

function battery_block() {
  const source = h('p', { class: 'muted battery-source' });
  const tile = (label) => {
    const value = h('span', { class: 'val mono big-sm' });
    const note = h('small', { class: 'muted' });
    return { value, note, el: h('div', { class: 'bat-tile stack-xs' }, h('small', { class: 'muted' }, label), value, note) };
  };
  const charge = tile(t('Заряд'));
  const health = tile(t('Здоровье'));
  const cycles = tile(t('Циклы'));
  const temp = tile(t('Температура'));
  const el = h('div', { class: 'battery-block stack-sm', hidden: '' },
    h('h4', {}, t('Батарея')), source, h('div', { class: 'bat-tiles' }, charge.el, health.el, cycles.el, temp.el));

  function show(b) {
    el.hidden = !b || typeof b !== 'object';
    if (el.hidden) return;
    source.textContent = battery_source(b);
    charge.value.textContent = pct_spaced(b.percent);
    charge.note.textContent = battery_charge_note(b);
    const worn = finite(b.health) && b.health < 80;
    health.value.textContent = pct_spaced(b.health);
    health.value.className = worn ? 'val mono big-sm warm' : 'val mono big-sm';
    health.note.textContent = `${t('{max} из {design} мА·ч', { max: text(b.max_mah), design: text(b.design_mah) })} · ${worn ? t('пора в сервис') : t('норма, сервис ниже 80 %')}`;
    cycles.value.textContent = finite(b.cycles) ? String(b.cycles) : DASH;
    cycles.note.textContent = t('из 1000 по паспорту Apple');
    const bt = battery_temp(b.celsius);
    temp.value.textContent = celsius(b.celsius);
    temp.value.className = `val mono big-sm ${bt.cls}`.trim();
    temp.note.textContent = bt.word;
  }

  return { el, show };
}

function sensors_block() {
  const groups = h('div', { class: 'sensor-groups' });
  const all_label = h('summary');
  const all_list = h('div', { class: 'sensor-list' });
  const el = h('div', { class: 'sensors-block stack-sm', hidden: '' },
    h('h4', {}, t('Датчики')), groups, h('details', { class: 'all-sensors' }, all_label, all_list));

  function show(temps) {
    const list = (Array.isArray(temps) ? temps : []).filter((s) => s && typeof s === 'object');
    el.hidden = list.length === 0;
    if (el.hidden) return;
    replace_children(groups, SENSOR_GROUPS.map(([key, label]) => {
      const members = list.filter((s) => s.group === key);
      if (!members.length) return null;
      const top = hottest(members, key);
      return h('div', { class: 'sensor-group stack-xs' },
        h('div', { class: 'row between' }, h('span', {}, `${t(label)} · ${members.length}`),
          h('span', { class: `val mono ${top ? temp_class(top.celsius, top.limit) : ''}`.trim() }, top ? celsius(top.celsius) : DASH)),
        top && has_limit(top) ? h('small', { class: 'muted' }, `${limit_text(top.limit)} · ${text(top.name)}`) : null);
    }));
    all_label.textContent = t('Все датчики ({n})', { n: list.length });
    replace_children(all_list, list.map((s) => h('div', { class: 'row between sensor' },
      h('span', {}, text(s.name)), h('span', { class: `val mono ${temp_class(s.celsius, s.limit)}`.trim() }, celsius(s.celsius, 1)))));
  }

  return { el, show };
}

// ---- statistics ----

function stats_card(on_change) {
  let open = store_get(STATS_OPEN_KEY) === '1';
  let period = store_get(STATS_PERIOD_KEY) === '10' ? 10 : 60;
  const period_buttons = [[10, tk('10 мин')], [60, tk('1 час')]].map(([minutes, label]) => h('button', {
    type: 'button',
    'data-period': minutes,
    onclick: () => {
      period = minutes;
      store_set(STATS_PERIOD_KEY, String(minutes));
      mark();
      on_change();
    },
  }, t(label)));
  const mark = () => period_buttons.forEach((b) => b.classList.toggle('active', Number(b.dataset.period) === period));
  mark();
  const charts = CHARTS.map((def) => ({ def, ...make_chart(def) }));
  const battery = battery_block();
  const sensors = sensors_block();
  const details = h('details', { class: 'card stats', open: open ? '' : undefined },
    h('summary', { class: 'row' }, icon('activity'), h('div', { class: 'stack-xs' },
      h('h3', {}, t('Подробная статистика')), h('small', { class: 'muted' }, t('графики за последний час · батарея · датчики по группам')))),
    h('div', { class: 'stats-body stack' },
      h('div', { class: 'row' }, h('span', {}, t('Период')), h('div', { class: 'segmented-control period' }, period_buttons)),
      h('div', { class: 'chart-grid' }, charts.map((c) => c.el)),
      battery.el, sensors.el));
  details.addEventListener('toggle', () => {
    if (details.open === open) return;
    open = details.open;
    store_set(STATS_OPEN_KEY, open ? '1' : '0');
    on_change();
  });

  return {
    el: details,
    charts,
    battery,
    sensors,
    is_open: () => open,
    period: () => period,
    show(snap) {
      for (const c of charts) {
        if (c.def.id === 'fan') c.el.hidden = !(Array.isArray(snap.fans) && snap.fans.length);
        if (c.def.id === 'power') c.el.hidden = !finite(snap.power_w);
      }
      battery.show(snap.battery);
      sensors.show(snap.temps);
    },
    draw(points, quiet) {
      for (const c of charts) c.draw(points, period, quiet);
    },
  };
}

// ---- the page ----

export async function build_system() {
  const prefs = await api.prefsGet();
  const cooling = build_cooling(prefs);
  const subtitle = h('small', { class: 'muted page-sub' });
  const cpu = cpu_tile();
  const gpu = gpu_tile();
  const tiles = h('div', { class: 'sys-tiles solo' }, cpu.el, gpu.el);
  const memory = memory_tile();
  const procs = procs_card();
  let last_snap = null;
  let last_history = -Infinity;
  let history_busy = false;
  const stats = stats_card(() => fetch_history(true));

  const page = h('div', { class: 'page system-page stack' },
    h('h1', { class: 'page-title' }, t('Система'), ' ', subtitle),
    tiles, memory.el, procs.el, cooling.el, stats.el);

  function show(snap) {
    subtitle.textContent = `${text(snap.chip)} · ${t('обновляется раз в 2 с')}`;
    cpu.show(snap);
    gpu.show(snap);
    tiles.classList.toggle('solo', !finite(snap.gpu));
    memory.show(snap);
    stats.show(snap);
    procs.show(snap);
  }

  // One history request at a time; a forced one asked for meanwhile runs
  // right after, so a period chosen during a fetch is not lost.
  let history_again = false;
  async function fetch_history(force) {
    const now = Date.now();
    if (history_busy) {
      history_again = history_again || force;
      return;
    }
    if (!force && now - last_history < HISTORY_MS) return;
    last_history = now;
    history_busy = true;
    try {
      const open = stats.is_open();
      const minutes = open ? stats.period() : 10;
      const points = await api.sysmonHistory(minutes);
      if (!Array.isArray(points)) return;
      gpu.history(points);
      if (open && stats.is_open() && stats.period() === minutes) {
        stats.draw(points, fans_quiet_speed(last_snap?.fans));
      }
    } catch {
      // The history is a picture of the past: a failed read leaves it as it is.
    } finally {
      history_busy = false;
      if (history_again) {
        history_again = false;
        fetch_history(true);
      }
    }
  }

  let busy = false;
  let failing = false;
  async function tick() {
    if (busy) return;
    busy = true;
    try {
      const snap = await api.sysmon();
      failing = false;
      if (snap && typeof snap === 'object') {
        last_snap = snap;
        show(snap);
        cooling.live(snap);
      }
      fetch_history(false);
    } catch (e) {
      // One toast per run of failures: a back end that has gone away would
      // otherwise raise one every 2 s for ever.
      if (!failing) show_error(e);
      failing = true;
    } finally {
      busy = false;
    }
  }

  tick();
  poll(while_placed(page), SNAPSHOT_MS, tick);
  return page;
}
