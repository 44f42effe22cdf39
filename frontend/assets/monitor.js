// The monitor page of one display: preview, name, brightness and contrast,
// the size slider over the display's modes with the HiDPI group, the refresh
// rate, the input source, switching the display off, and the tool card.

import {
  h, t, tk, api, DDC, icon, toggle, monitor_slider, ticks, ticks_on, fill, show_error, toast,
  store_get, store_set,
} from './ui.js';
import { confirm_twice, lazy_slot } from './main-widgets.js';
import {
  worked_modes, current_mode, default_group, rates, rate_in_force, sizes_of, tick_labels, native_mode, mode_for, size_in_force, aspect_name,
  density, preview_geometry, parse_favourites, groups_by_ratio, fmt_hz, is_current_size,
} from './modes.js';
import { build_profiles_tab, build_colour_tab, build_auto_tab, build_night_tab } from './monitor-tabs.js';
import { INPUTS } from './monitor-tabs-model.js';

export { INPUTS };

export function display_name(d) {
  return d.name || t('Дисплей {id}', { id: d.id });
}

export function mode_text(m) {
  if (!m) return '—';
  return t('{width}×{height}{v2} · {hz} Гц', { width: m.width, height: m.height, v2: m.hidpi ? ' HiDPI' : '', hz: fmt_hz(m.hz) });
}

function fav_key(d) {
  return `qh-fav-${d.vendor}-${d.product}`;
}

// ---- rename ----

function name_heading(ctx, d) {
  const box = h('div', { class: 'row name-row' });
  const show = () => {
    box.replaceChildren(
      h('h2', { class: 'display-name' }, display_name(d)),
      h('button', { class: 'btn-icon', type: 'button', title: t('Переименовать'), 'aria-label': t('Переименовать'), onclick: edit }, icon('edit')),
    );
  };
  function edit() {
    const field = h('input', {
      type: 'text',
      class: 'name-field',
      maxlength: '64',
      placeholder: d.system_name || '',
      title: t('Пусто — название из macOS'),
      'aria-label': t('Название монитора'),
    });
    field.value = d.name || '';
    let done = false;
    const finish = (commit) => {
      if (done) return;
      done = true;
      const text = field.value;
      if (commit && text.trim() !== (d.name || '')) {
        // The field shows the name on its way until the page is drawn anew
        // with it; nobody types in it any more, and the page waits for no
        // one typing before it is drawn.
        field.blur();
        api.setDisplayName(d.id, text).then(
          () => ctx.load_displays().catch(show_error),
          (e) => {
            show();
            show_error(e);
          },
        );
      } else {
        show();
      }
    };
    field.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        finish(true);
      } else if (e.key === 'Escape') {
        e.preventDefault();
        finish(false);
      }
    });
    field.addEventListener('blur', () => finish(true));
    box.replaceChildren(field);
    field.focus();
    field.select();
  }
  show();
  return box;
}

// ---- input source ----

async function input_switch(d) {
  let read;
  try {
    const r = await api.ddcRead(d.id, DDC.input);
    read = Number(r.value) & 0xff;
  } catch {
    return h(
      'div',
      { class: 'stack-xs input-source' },
      h('strong', {}, t('Источник сигнала')),
      h('small', { class: 'muted' }, t('Монитор не отвечает на запрос входа по DDC — переключение недоступно.')),
    );
  }
  const warn = t('Если выбрать вход, к которому ничего не подключено, экран станет чёрным. Вернуть картинку можно кнопкой выбора входа на самом мониторе.');
  const known = INPUTS.some(([v]) => v === read);
  const options = [];
  if (!known) options.push(h('option', { value: String(read) }, t('Текущий (код {read})', { read })));
  for (const [v, name] of INPUTS) options.push(h('option', { value: String(v) }, name));
  const select = h('select', { 'aria-label': t('Источник сигнала'), title: warn }, options);
  select.value = String(read);
  const button = h('button', { class: 'btn-ghost', type: 'button', title: warn }, t('Переключить'));
  confirm_twice(button, () =>
    api.ddcWrite(d.id, DDC.input, Number(select.value)).then(() => toast('info', t('Вход переключён')), show_error),
  );
  return h('div', { class: 'stack-xs input-source' }, h('strong', {}, t('Источник сигнала')), h('div', { class: 'row' }, select, button));
}

// ---- software dimming ----

// The sliders of a software-dimmed display then read their real level.
function reset_dimming(ctx) {
  return api.dimReset().then(() => {
    toast('success', t('Программное затемнение сброшено'));
    return ctx.render();
  }, show_error);
}

// ---- the page ----

// The screen preview with its caption and tags, and the big and small size
// texts of the size card. show(size) draws a size (null: the mode in force).
function size_preview(cur, shown) {
  const win = h('div', { class: 'scr-win' },
    h('div', { class: 'scr-bar' }),
    h('div', { class: 'scr-body' }, h('div', { class: 'scr-side' }), h('div', { class: 'scr-lines' },
      h('div', { class: 'scr-line' }), h('div', { class: 'scr-line' }), h('div', { class: 'scr-line' }), h('div', { class: 'scr-line' }))),
  );
  const menu = h('div', { class: 'scr-menu' });
  const screen = h('div', { class: 'screen' }, h('div', { class: 'scr-clip' }, menu, win));
  screen.style.aspectRatio = cur ? `${cur.width} / ${cur.height}` : shown ? `${shown.w} / ${shown.h}` : '16 / 10';
  const caption = h('div', { class: 'scr-caption mono' });
  const tag_state = h('span', { class: 'badge' });
  const tag_ratio = h('span', { class: 'badge' });
  const tag_hidpi = h('span', { class: 'badge' }, 'HiDPI');
  const el = h('div', { class: 'hero-preview' }, screen, h('div', { class: 'row scr-meta' }, caption, h('div', { class: 'row scr-tags' }, tag_state, tag_ratio, tag_hidpi)));
  const big = h('div', { class: 'big mono size-big' });
  const small = h('div', { class: 'muted mono size-small' });

  const show_texts = (s, native) => {
    big.textContent = `${s.w} × ${s.h}`;
    let px = `${s.pw}×${s.ph} px`;
    const dens = s.hidpi ? density(s, native) : null;
    if (dens !== null) px += t(' · {v0}% плотности', { v0: dens });
    small.textContent = px;
  };
  const show_tags = (s, w, hh) => {
    if (s && !is_current_size(s, cur)) {
      tag_state.textContent = t('превью, ещё не применено');
      tag_state.className = 'badge pending';
      tag_state.hidden = false;
    } else {
      tag_state.textContent = cur ? t('{hz} Гц', { hz: fmt_hz(cur.hz) }) : '';
      tag_state.className = 'badge';
      tag_state.hidden = !cur;
    }
    tag_ratio.textContent = w ? aspect_name(w, hh) : '';
    tag_ratio.hidden = !w;
    tag_hidpi.hidden = !(s ? s.hidpi : cur?.hidpi);
  };
  const show_screen = (w, hh) => {
    caption.textContent = w ? `${w} × ${hh}` : '—';
    if (!w) return;
    const g = preview_geometry(w, hh);
    menu.style.height = `${g.menu}%`;
    win.style.width = `${g.win_w}%`;
    win.style.height = `${g.win_h}%`;
    win.style.top = `${g.win_top}%`;
  };
  const show = (s, native) => {
    const w = s ? s.w : cur?.width;
    const hh = s ? s.h : cur?.height;
    if (s) show_texts(s, native);
    show_tags(s, w, hh);
    show_screen(w, hh);
  };
  return { el, texts: [big, small], show };
}

// Preview, name, the kind of display, brightness and contrast.
function hero_card(ctx, d, cur, preview) {
  const builtin_or_virtual = d.builtin || d.virtual_display;
  const kind = d.virtual_display ? t('виртуальный') : d.builtin ? t('встроенный') : t('внешний');
  const line = (cur ? t('{width}×{height}{v2} · {hz} Гц · ', { width: cur.width, height: cur.height, v2: cur.hidpi ? ' HiDPI' : '', hz: fmt_hz(cur.hz) }) : '') + kind;
  return h('section', { class: 'card hero' },
    preview.el,
    h('div', { class: 'hero-info stack-sm' },
      name_heading(ctx, d),
      h('div', { class: 'muted hero-line' }, line),
      monitor_slider(d, t('Яркость'), DDC.brightness, false),
      monitor_slider(d, t('Контраст'), DDC.contrast, builtin_or_virtual),
      h('div', { class: 'row' }, h('button', { class: 'btn-ghost', type: 'button', onclick: () => reset_dimming(ctx) }, t('Сбросить программное затемнение'))),
    ),
  );
}

// The size slider over the group's sizes: moving shows a size in the
// preview, releasing applies it.
function size_slider(sizes, in_force, page, preview) {
  const range = h('input', {
    type: 'range', min: '0', max: String(sizes.length - 1), step: '1', value: String(in_force), 'aria-label': t('Размер интерфейса'),
    disabled: sizes.length < 2 ? '' : undefined,
  });
  range.value = String(in_force);
  let wrap;
  if (ticks_on()) wrap = ticks(range, tick_labels(sizes)).wrap;
  else wrap = h('div', { class: 'range-wrap' }, range);
  fill(range);
  range.addEventListener('input', () => {
    fill(range);
    preview.show(sizes[Number(range.value)], page.native);
  });
  range.addEventListener('change', () => page.apply(sizes[Number(range.value)]));
  return [
    preview.texts, wrap,
    h('div', { class: 'row between range-ends muted' }, h('small', {}, t('Крупнее')), h('small', {}, t('Больше места'))),
  ];
}

// The HiDPI switch and the size slider of the group shown.
function size_card(ctx, page, in_force, preview) {
  const { state } = ctx;
  const { worked, cur, sizes } = page;
  const hidpi_toggle = toggle(page.group === 'hidpi', (on) => {
    state.group = on ? 'hidpi' : '1x';
    const next = sizes_of(worked, on);
    if (next.length) page.apply(next[size_in_force(next, cur)]);
    ctx.render();
  }, 'HiDPI');
  return h('section', { class: 'card size-card stack-sm' },
    h('div', { class: 'card-head row' }, icon('grid'), h('h3', { class: 'grow' }, t('Размер интерфейса')), h('span', { class: 'muted' }, 'HiDPI'), hidpi_toggle),
    sizes.length ? size_slider(sizes, in_force, page, preview) : h('div', { class: 'empty-state' }, t('Нет режимов в этой группе')),
    h('small', { class: 'muted' }, t('После применения 12 секунд на подтверждение; без него режим вернётся сам.')),
    h('div', { class: 'row hint-line' },
      h('small', { class: 'muted grow' }, t('Нет подходящего режима HiDPI?')),
      h('button', { class: 'btn-ghost', type: 'button', onclick: () => ctx.go('s-lab') }, t('Инструменты HiDPI')),
    ),
  );
}

// Rate, input source and switching the display off.
function side_card(ctx, d, page, rate_list, rate) {
  const { state } = ctx;
  const { cur } = page;
  const rate_select = h('select', { 'aria-label': t('Частота') }, rate_list.map((r) => h('option', { value: String(r) }, t('{r} Гц', { r: fmt_hz(r) }))));
  rate_select.value = String(rate);
  rate_select.addEventListener('change', () => {
    const r = Number(rate_select.value);
    state.rate = r;
    if (!cur || !page.apply({ w: cur.width, h: cur.height, hidpi: !!cur.hidpi }, r)) ctx.render();
  });
  const active_count = state.displays.filter((x) => x.mirror_of == null).length;
  return h('section', { class: 'card side-card stack-sm' },
    h('div', { class: 'card-head row' }, icon('clock'), h('h3', {}, t('Частота'))),
    rate_select,
    !(d.builtin || d.virtual_display) ? lazy_slot(() => input_switch(d), `input-${d.id}`) : null,
    !d.virtual_display && active_count > 1
      ? h('button', {
        class: 'btn-ghost display-off',
        type: 'button',
        title: t('Экран погаснет и уйдёт с рабочего стола, пока Tessaron запущен. Включить его можно в списке мониторов слева.'),
        onclick: () =>
          api.displayDisable(d.id).then(() => {
            ctx.keep_or_revert();
            ctx.load_displays().catch(show_error);
          }, show_error),
      }, icon('eye-off'), t('Выключить экран'))
      : null,
  );
}

export async function build_monitor(ctx, d) {
  const { state } = ctx;
  const modes = await api.modes(d.id);
  const worked = worked_modes(modes);
  const cur = current_mode(modes);
  // The group follows the mode in force until the user picks one. A page
  // built for a display no longer selected (the user clicked another while
  // this one read its modes) is dropped: it leaves the group alone, or the
  // next display's page would open on this one's group.
  if (!state.group && state.selected === d.id) state.group = default_group(cur);
  const group = state.group || default_group(cur);
  const rate_list = rates(worked);
  const rate = rate_in_force(rate_list, state.rate, cur);
  const sizes = sizes_of(worked, group === 'hidpi');
  const native = native_mode(worked);
  const in_force = size_in_force(sizes, cur);

  // Queues the size's mode at the rate; false when there was nothing to do.
  const apply = (size, at = rate) => {
    const m = size && mode_for(worked, size, at);
    if (!m || m.current) return false;
    ctx.queue.request(d.id, m.id);
    return true;
  };
  const page = { group, sizes, worked, cur, native, apply, rerender: () => ctx.render() };

  const preview = size_preview(cur, sizes.length ? sizes[in_force] : null);
  const hero = hero_card(ctx, d, cur, preview);
  const sizing = size_card(ctx, page, in_force, preview);
  const side = side_card(ctx, d, page, rate_list, rate);
  const tools = tool_card(ctx, d, page);

  preview.show(sizes.length ? sizes[in_force] : null, native);
  return h('div', { class: 'page monitor-page stack' }, hero, h('div', { class: 'monitor-grid' }, sizing, side), tools);
}

// ---- tool card ----

const TOOL_TABS = [
  { id: 'favs', label: tk('Избранное'), icon: 'star' },
  { id: 'profiles', label: tk('Профили'), icon: 'layers' },
  { id: 'colour', label: tk('Цвет'), icon: 'palette' },
  { id: 'auto', label: tk('Автояркость'), icon: 'clock' },
  { id: 'night', label: tk('Тёплый свет'), icon: 'moon' },
];

function tool_card(ctx, d, page) {
  const { state } = ctx;
  const favs = parse_favourites(store_get(fav_key(d)));
  const tabs = TOOL_TABS.filter((x) => {
    if (x.id === 'favs') return page.sizes.length > 0;
    if (x.id === 'colour') return !(d.builtin || d.virtual_display);
    return true;
  });
  let shown = tabs.find((x) => x.id === state.tool_tab)?.id;
  if (!shown) shown = state.tool_tab == null && !favs.length ? 'profiles' : tabs[0].id;

  const built = new Map();
  const content_of = (id) => {
    if (!built.has(id)) {
      let el;
      if (id === 'favs') el = favourites_tab(ctx, d, page);
      else if (id === 'profiles') el = lazy_slot(() => build_profiles_tab(ctx, d), `profiles-${d.id}`);
      else if (id === 'colour') el = lazy_slot(() => build_colour_tab(ctx, d), `colour-${d.id}`);
      else if (id === 'auto') el = lazy_slot(() => build_auto_tab(ctx, d), `auto-${d.id}`);
      else el = lazy_slot(() => build_night_tab(ctx, d), `night-${d.id}`);
      built.set(id, h('div', { class: 'tool-content' }, el));
    }
    return built.get(id);
  };

  const panel = h('div', { class: 'tool-panel', role: 'tabpanel' });
  const bar = h('div', { class: 'segmented-control tool-tabs', role: 'tablist' });
  let hold = null;

  const draw = () => {
    bar.replaceChildren(
      ...tabs.map((x) =>
        h('button', {
          type: 'button',
          role: 'tab',
          class: x.id === shown ? 'active' : '',
          'aria-selected': x.id === shown ? 'true' : 'false',
          onclick: () => select(x.id),
        }, icon(x.icon), h('span', {}, t(x.label))),
      ),
    );
  };

  // While a lazily loaded tab has no content yet, the panel keeps the
  // previous tab's height so the page does not jump.
  const select = (id) => {
    const prev = panel.offsetHeight;
    shown = id;
    state.tool_tab = id;
    draw();
    const content = content_of(id);
    panel.replaceChildren(content);
    if (hold) hold.stop();
    if (prev > 0 && content.querySelector('.lazy-slot')) {
      panel.style.minHeight = `${prev}px`;
      const stop = () => {
        panel.style.minHeight = '';
        clearTimeout(timer);
        observer.disconnect();
        hold = null;
      };
      const timer = setTimeout(stop, 3000);
      const observer = new MutationObserver(() => {
        if (!content.querySelector('.lazy-slot') && content.offsetHeight > 0) stop();
      });
      observer.observe(content, { childList: true, subtree: true });
      hold = { stop };
    }
  };

  draw();
  panel.replaceChildren(content_of(shown));
  return h('section', { class: 'card tools' }, bar, panel);
}

// " · native" as a break opportunity and the mark that never breaks.
function native_mark(text) {
  const mark = text.trimStart();
  return [text.slice(0, text.length - mark.length), h('span', { class: 'native-mark' }, mark)];
}

function favourites_tab(ctx, d, page) {
  const { state } = ctx;
  const { sizes, worked, cur, native, apply } = page;
  const key = fav_key(d);
  const box = h('div', { class: 'favs stack-sm' });
  const rate = rate_in_force(rates(worked), state.rate, cur);
  const is_current = (s) => is_current_size(s, cur);
  const hz_of = (s) => mode_for(worked, s, rate)?.hz;

  const render = () => {
    const favs = parse_favourites(store_get(key));
    const set_fav = (s, on) => {
      const next = parse_favourites(store_get(key)).filter((k) => k !== s.key);
      if (on) next.push(s.key);
      store_set(key, JSON.stringify(next));
      render();
    };

    const tile = (s) => {
      const native_size = native && !s.hidpi && s.w === native.width && s.h === native.height;
      const on = favs.includes(s.key);
      return h('div', { class: is_current(s) ? 'size current' : 'size' },
        h('button', { class: 'size-main', type: 'button', title: t('{hz} Гц', { hz: fmt_hz(hz_of(s)) }), onclick: () => apply(s) },
          h('span', { class: 'mono' }, `${s.w} × ${s.h}`),
          // The native mark breaks as a whole onto a second line where the
          // tile is too narrow for both (at the space before it, which stays
          // outside the unbreakable part); the rows of tiles grow together.
          h('small', { class: 'muted mono' }, `${s.pw}×${s.ph}px`, native_size ? native_mark(t(' · родное')) : ''),
        ),
        h('button', { class: on ? 'star on' : 'star', type: 'button', title: t('В избранное'), 'aria-pressed': on ? 'true' : 'false', onclick: () => set_fav(s, !on) }, on ? '★' : '☆'),
      );
    };

    const fav_sizes = sizes.filter((s) => favs.includes(s.key));
    const presets = fav_sizes.length
      ? h('div', { class: 'mode-presets' }, fav_sizes.map((s) => {
        const now = is_current(s);
        const boxed = h('span', { class: 'preset-box' });
        boxed.style.aspectRatio = `${s.w} / ${s.h}`;
        return h('button', { class: now ? 'mode-preset on' : 'mode-preset', type: 'button', onclick: () => apply(s) },
          boxed,
          h('span', { class: 'mono' }, `${s.w} × ${s.h}`),
          h('small', { class: 'muted' }, t('{hz} Гц', { hz: fmt_hz(hz_of(s)) }), now ? ' · ' : '', now ? t('сейчас') : ''),
          now ? icon('check-circle') : null,
        );
      }))
      : h('div', { class: 'empty-state' }, t('Отметьте размер звёздочкой во всех режимах'));

    const open = state.open.has('all-modes');
    const all = h('button', {
      class: 'btn-ghost all-modes',
      type: 'button',
      'aria-expanded': open ? 'true' : 'false',
      onclick: () => {
        if (state.open.has('all-modes')) state.open.delete('all-modes');
        else state.open.add('all-modes');
        render();
      },
    }, t('Все режимы ({n})', { n: sizes.length }), icon(open ? 'chevron-up' : 'chevron-down'));

    const groups = open
      ? h('div', { class: 'size-groups stack-sm' }, groups_by_ratio(sizes).map((g) =>
        h('div', { class: 'size-group' }, h('h4', { class: 'muted' }, t('Соотношение {ratio}', { ratio: g.ratio })), h('div', { class: 'size-grid' }, g.sizes.map(tile))),
      ))
      : null;

    box.replaceChildren(presets, all);
    if (groups) box.appendChild(groups);
  };
  render();
  return box;
}
