// The cooling card's own curve: its chart (drag a point, double-click to add
// one, right-click to remove one), the line of points, the editor and the
// warning. The curve is edited here and sent only by "Apply"; the rules are
// in curve.js.

import { h, t, toast, replace_children } from './ui.js';
import {
  parse_curve, write_curve, curve_error, drag, insert_at, remove_at, append_point, hit, x_of, y_of, temp_at, share_at,
  curve_line, PROFILE_CURVES, CHART_W, CHART_H, MAX_POINTS,
} from './curve.js';
import { svg } from './system-charts.js';
import { finite } from './system-model.js';

function point_text(p) {
  return `${p.t} °C → ${p.s} %`;
}

// Sets the attributes that differ (null: removed), so that drawing the same
// thing again changes nothing on the page.
function update(el, attrs) {
  for (const [k, v] of Object.entries(attrs)) {
    if (v == null) {
      if (el.hasAttribute(k)) el.removeAttribute(k);
    } else if (el.getAttribute(k) !== String(v)) el.setAttribute(k, String(v));
  }
}

// The chart: frame, the 90 °C line and the labels, the curve, the
// temperature marker and the points (the one dragged larger). It is drawn
// on every snapshot and status read, so a drawing updates the elements in
// place: a point under the pointer stays the element it was, and a drawing
// of what is already shown changes nothing. Returns {el, draw(points,
// dragging, temp)}.
function curve_chart() {
  const curve = svg('polyline', { class: 'curve' });
  const marker = svg('line', { class: 'marker', y1: 10, y2: 110 });
  const dots = svg('g', { class: 'points' });
  const el = svg('svg', { class: 'curve-chart', viewBox: `0 0 ${CHART_W} ${CHART_H}`, role: 'img', 'aria-label': t('График: температура и обороты') },
    svg('rect', { class: 'frame', x: 0, y: 10, width: CHART_W, height: 100 }),
    svg('line', { class: 'danger', x1: x_of(90), x2: x_of(90), y1: 5, y2: 110 }),
    svg('text', { x: 2, y: 8 }, document.createTextNode('100 %')),
    svg('text', { x: 2, y: 117 }, document.createTextNode('20 °C')),
    svg('text', { x: x_of(90) - 28, y: 117 }, document.createTextNode(t('90 °C: разгон'))),
    curve, marker, dots);

  const draw = (points, dragging, temp) => {
    const drawn = points.filter((p) => finite(p.t) && finite(p.s));
    const line = curve_line(drawn);
    update(curve, {
      points: line.length ? line.map(([x, y]) => `${x.toFixed(1)},${y.toFixed(1)}`).join(' ') : null,
      display: line.length ? null : 'none',
    });
    update(marker, temp == null ? { display: 'none' } : { display: null, x1: x_of(temp), x2: x_of(temp) });
    let k = 0;
    points.forEach((p, i) => {
      if (!finite(p.t) || !finite(p.s)) return;
      const dot = dots.children[k] || dots.appendChild(svg('circle'));
      update(dot, { class: i === dragging ? 'pt on' : 'pt', cx: x_of(p.t), cy: y_of(p.s), r: i === dragging ? 6 : 4.5, 'data-i': i });
      k += 1;
    });
    while (dots.children.length > k) dots.lastChild.remove();
  };
  return { el, draw };
}

// The pointer on the chart: drag a point, double-click to add one,
// right-click to remove one. curve: {points(), dragging(), set_dragging(i),
// edit(next)}.
function chart_pointer(chart, curve) {
  const units = (e) => {
    const m = chart.getScreenCTM();
    if (!m) return null;
    const p = new DOMPoint(e.clientX, e.clientY).matrixTransform(m.inverse());
    return { x: p.x, y: p.y };
  };
  const point_under = (e) => {
    const u = units(e);
    return u ? hit(curve.points(), u.x, u.y) : -1;
  };
  chart.addEventListener('pointerdown', (e) => {
    if (e.button !== 0) return;
    const i = point_under(e);
    if (i < 0) return;
    e.preventDefault();
    curve.set_dragging(i);
    chart.setPointerCapture(e.pointerId);
  });
  chart.addEventListener('pointermove', (e) => {
    if (curve.dragging() < 0) return;
    const u = units(e);
    if (u) curve.edit(drag(curve.points(), curve.dragging(), temp_at(u.x), share_at(u.y)));
  });
  const end_drag = () => {
    if (curve.dragging() >= 0) curve.set_dragging(-1);
  };
  chart.addEventListener('pointerup', end_drag);
  chart.addEventListener('pointercancel', end_drag);
  chart.addEventListener('lostpointercapture', end_drag);
  chart.addEventListener('dblclick', (e) => {
    const u = units(e);
    if (!u || hit(curve.points(), u.x, u.y) >= 0) return;
    curve.edit(insert_at(curve.points(), temp_at(u.x), share_at(u.y)));
  });
  chart.addEventListener('contextmenu', (e) => {
    const i = point_under(e);
    if (i < 0) return;
    e.preventDefault();
    curve.edit(remove_at(curve.points(), i));
  });
}

// The editor's content for the points of now: a row a point (typing changes
// its point at once through change(i, field, value)), and the add, fill and
// apply buttons. current() gives the points as they are when a button is
// pressed, typed values included.
function editor_content(current, change, edit, apply_curve) {
  const points = current();
  const rows = points.map((p, i) => {
    const temp = h('input', { type: 'number', min: '20', max: '110', step: '1', value: p.t, 'aria-label': '°C' });
    const share = h('input', { type: 'number', min: '0', max: '100', step: '5', value: p.s, 'aria-label': '%' });
    const read = (input) => (input.value.trim() === '' ? NaN : Number(input.value));
    temp.addEventListener('input', () => change(i, 't', read(temp)));
    share.addEventListener('input', () => change(i, 's', read(share)));
    return h('div', { class: 'row curve-row' },
      h('span', {}, t('от')), temp, h('span', {}, '°C →'), share, h('span', {}, t('% оборотов')),
      h('button', { class: 'btn-icon', type: 'button', title: t('Убрать точку'), 'aria-label': t('Убрать точку'), onclick: () => edit(current().filter((_, k) => k !== i)) }, '×'));
  });
  return [
    h('small', { class: 'muted' }, t('Доля — процент от диапазона самого кулера (минимум…максимум). Между точками обороты растут плавно, выше последней держится её доля. Ниже первой точки кулерами управляет macOS. Выше 90 °C обороты растут до максимума к 98 °C в любом случае.')),
    h('small', { class: 'muted' }, t('Точки на графике можно перетаскивать мышью: двойной щелчок добавляет точку, правый щелчок по точке убирает её.')),
    h('div', { class: 'stack-xs curve-rows' }, rows),
    h('div', { class: 'row curve-actions' },
      h('button', { class: 'btn-ghost add-point', type: 'button', disabled: points.length >= MAX_POINTS ? '' : undefined, onclick: () => edit(append_point(current())) }, t('+ Точка')),
      PROFILE_CURVES.map((c) => h('button', { class: 'btn-ghost', type: 'button', title: t('Заполнить по профилю'), 'data-fill': c.id, onclick: () => edit(parse_curve(c.curve)) }, t(c.label))),
      h('span', { class: 'grow' }),
      h('button', { class: 'btn-primary apply-curve', type: 'button', onclick: apply_curve }, t('Применить'))),
  ];
}

// The own curve, edited here and sent only by "Apply". marker() says where
// the temperature marker stands. Returns {el, refresh(), draw_chart(),
// dragging()}.
export function custom_block(fan_custom, apply, marker) {
  let points = parse_curve(fan_custom);
  let dragging = -1;
  const chart = curve_chart();
  const points_line = h('small', { class: 'muted mono points-line' });
  const warning = h('div', { class: 'warn curve-warning', hidden: '' });
  const editor = h('div', { class: 'curve-editor stack-sm', hidden: '' });
  const edit_toggle = h('button', { class: 'btn-ghost edit-curve', type: 'button', 'aria-expanded': 'false' }, t('Изменить кривую…'));
  const el = h('div', { class: 'mode-block stack-sm', 'data-for': 'custom' }, chart.el, points_line, edit_toggle, editor, warning);

  const set_editor_open = (open) => {
    editor.hidden = !open;
    edit_toggle.setAttribute('aria-expanded', open ? 'true' : 'false');
  };
  const draw_chart = () => chart.draw(points, dragging, marker());
  const draw_texts = () => {
    points_line.textContent = t('Точки: {list}', { list: points.map(point_text).join(', ') });
    const problem = curve_error(points);
    warning.hidden = !problem;
    warning.textContent = problem ? t(problem) : '';
  };
  const refresh = () => {
    draw_chart();
    draw_texts();
  };
  const change = (i, field, value) => {
    points = points.map((q, k) => (k === i ? { ...q, [field]: value } : q));
    refresh();
  };
  const apply_curve = () => {
    const problem = curve_error(points);
    if (problem) {
      toast('error', t(problem));
      return;
    }
    apply({ fan_mode: 'custom', fan_custom: write_curve(points) });
  };
  const draw_editor = () => replace_children(editor, editor_content(() => points, change, edit, apply_curve));
  // A structural edit (drag, insert, remove, fill): opens the editor.
  function edit(next) {
    if (!next) return;
    points = next;
    draw_editor();
    set_editor_open(true);
    refresh();
  }

  edit_toggle.addEventListener('click', () => {
    const open = editor.hidden;
    if (open) draw_editor();
    set_editor_open(open);
  });
  chart_pointer(chart.el, {
    points: () => points,
    dragging: () => dragging,
    set_dragging: (i) => {
      dragging = i;
      draw_chart();
    },
    edit,
  });
  return { el, refresh, draw_chart, dragging: () => dragging >= 0 };
}
