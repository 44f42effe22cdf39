// The simulated screen: draws the program's menu-bar items and windows
// where the program puts them, and passes the user's clicks back to the
// shell. Window positions are page pixels; the menu bar lies over the top
// 24 of them, as on the real screen. The minimal indicator, which the
// program puts on a simulated display, is drawn where that display is drawn.
const desktop = document.getElementById('desktop');
const dock = document.getElementById('dock');
const trayBar = document.getElementById('menubar-items');
const frames = new Map();
const trays = new Map();
let openMenu = null;
// Whether the program has ended (see programEnded), or the screen has no
// key to ask it anything with: the screen then asks nothing.
let ended = false;

// The program's key for this run. The launch link brings it in the address
// ("?key="); the screen keeps it in its tab's session storage, which belongs
// to this tab and this origin, the port included (no page on another port
// of the host reads it; the windows' pages, frames of this origin, read it
// there; a reload keeps it), and takes it out of the address bar. Every
// request sends it as a header; the event stream, which can set none, in
// its address.
const KEY_ITEM = 'tessaron-key';
function takeKey() {
  let found = '';
  try {
    found = new URLSearchParams(location.search).get('key') || '';
    if (found) history.replaceState(history.state, '', location.pathname + location.hash);
  } catch {
    found = '';
  }
  try {
    if (found) sessionStorage.setItem(KEY_ITEM, found);
    else found = sessionStorage.getItem(KEY_ITEM) || '';
  } catch {
    // No storage: the key serves this page alone.
  }
  return found;
}
const key = takeKey();
const keyHeaders = key ? { 'X-Tessaron-Key': key } : {};
if (!key) ended = true;

// The user's actions reach the shell one after the other, in the order they
// happened: pressing the menu-bar item takes the focus away (blur) before its
// click opens the panel, and the panel must not see the blur afterwards.
let pending = Promise.resolve();
function action(body) {
  if (ended) return pending;
  pending = pending
    .then(() => fetch('/__shell/action', {
      method: 'POST',
      headers: { ...keyHeaders, 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    }))
    .catch(() => {});
  return pending;
}

function frameFor(w) {
  let f = frames.get(w.label);
  if (f) return f;
  const root = document.createElement('div');
  root.className = 'frame';
  root.dataset.window = w.label;
  const bar = document.createElement('div');
  bar.className = 'titlebar';
  const close = document.createElement('button');
  close.className = 'close';
  close.title = 'Close';
  close.addEventListener('click', (e) => { e.stopPropagation(); action({ action: 'close', window: w.label }); });
  const title = document.createElement('span');
  title.className = 'title';
  bar.append(close, title);
  const iframe = document.createElement('iframe');
  iframe.name = w.label;
  root.append(bar, iframe);
  root.addEventListener('pointerdown', () => action({ action: 'focus', window: w.label }));
  desktop.append(root);
  f = { root, title, iframe, url: '', hidden: null, focused: false, focusCount: 0 };
  iframe.addEventListener('load', () => {
    // A page loaded into a hidden window learns so at once.
    tellVisibility(f);
    // The media keys are the system's whichever window has the keyboard.
    const doc = iframe.contentDocument;
    if (!doc) return;
    for (const [type, handler] of KEY_HANDLERS) doc.addEventListener(type, handler);
    // A press inside a window that is not the key window makes it the key
    // window, as on a Mac (the quick panel, losing the focus, then hides).
    doc.addEventListener('pointerdown', () => { if (!f.focused) action({ action: 'focus', window: w.label }); }, true);
  });
  frames.set(w.label, f);
  return f;
}

// A hidden window's page is told so, as a system web view hides the page of
// a window that is ordered out (its polls then stop).
function tellVisibility(f) {
  if (f.iframe.contentWindow) f.iframe.contentWindow.postMessage({ tessaron: 'visibility', hidden: !!f.hidden }, location.origin);
}

function setHidden(f, hidden) {
  if (f.hidden === hidden) return;
  f.hidden = hidden;
  tellVisibility(f);
}

// The window the program focuses gets the browser's focus, as the key window
// of a Mac has the keyboard: its page hears "focus" (and "blur" when the
// window loses it), so the page's own listeners refresh it as they would
// there. Each request of the program counts, also for a window that has the
// focus while the user works elsewhere on the screen; a window that is not
// shown takes no focus.
function followFocus(windows) {
  const lost = [];
  const gained = [];
  for (const w of windows) {
    const f = frames.get(w.label);
    const now = !!w.focused && !f.root.classList.contains('hidden');
    const asked = w.focus_count !== f.focusCount;
    f.focusCount = w.focus_count;
    if (now && (asked || !f.focused)) gained.push(f);
    else if (!now && f.focused) lost.push(f);
    f.focused = now;
  }
  for (const f of lost) if (document.activeElement === f.iframe) f.iframe.blur();
  for (const f of gained) f.iframe.contentWindow?.focus();
}

// The user came back to the program from elsewhere (the system's settings):
// the focused window's page is given the focus again.
function comeBack() {
  for (const f of frames.values()) {
    if (!f.focused) continue;
    if (document.activeElement === f.iframe) f.iframe.blur();
    f.iframe.contentWindow?.focus();
  }
}

function closeMenu() {
  if (openMenu) openMenu.remove();
  openMenu = null;
}

// The menu drops down under its item.
function showMenu(button, items) {
  closeMenu();
  const menu = document.createElement('div');
  menu.className = 'tray-menu';
  for (const item of items) {
    const row = document.createElement('button');
    row.className = 'tray-menu-item';
    row.dataset.item = item.id;
    row.textContent = item.text;
    row.addEventListener('click', (e) => {
      e.stopPropagation();
      closeMenu();
      action({ action: 'menu', item: item.id });
    });
    menu.append(row);
  }
  const r = button.getBoundingClientRect();
  Object.assign(menu.style, { left: `${r.left}px`, top: `${r.bottom}px` });
  document.body.append(menu);
  // Kept on the screen, as a menu at the right end of the bar is.
  const overflow = r.left + menu.offsetWidth - (innerWidth - 4);
  if (overflow > 0) menu.style.left = `${r.left - overflow}px`;
  openMenu = menu;
}

function trayClick(t, e, button) {
  e.preventDefault();
  e.stopPropagation();
  const press = t.pressed;
  t.pressed = false;
  const r = t.button.getBoundingClientRect();
  const rect = { x: r.left, y: r.top, width: r.width, height: r.height };
  if (button === 'right' || t.menuOnLeftClick) {
    showMenu(t.button, t.menu);
    if (button === 'right') return;
  }
  action({ action: 'tray', id: t.id, kind: 'click', button, state: 'up', rect, press });
}

function trayFor(item) {
  let t = trays.get(item.id);
  if (t) return t;
  const button = document.createElement('button');
  button.className = 'tray-item';
  button.dataset.tray = item.id;
  const img = document.createElement('img');
  img.alt = '';
  button.append(img);
  t = { id: item.id, button, img, menu: [], menuOnLeftClick: true };
  // As in the real menu bar, pressing the item first takes the focus from
  // the program's windows, then the click arrives. A left press travels with
  // its click (the program tells the two apart by a short time, which two
  // separate requests could outlast); a press that ends elsewhere, or with
  // another button, blurs on its own.
  t.pressed = false;
  button.addEventListener('pointerdown', (e) => {
    if (e.button === 0) t.pressed = true;
    else action({ action: 'blur' });
  });
  document.addEventListener('pointerup', (e) => {
    if (t.pressed && !button.contains(e.target)) {
      t.pressed = false;
      action({ action: 'blur' });
    }
  }, true);
  button.addEventListener('click', (e) => trayClick(t, e, 'left'));
  button.addEventListener('contextmenu', (e) => trayClick(t, e, 'right'));
  trayBar.append(button);
  trays.set(item.id, t);
  return t;
}

// A titled window is kept on the screen below the menu bar, as the system
// keeps it: moved in, and made smaller only when it cannot fit. Borderless
// windows (the quick panel) stand where the program puts them.
const MENUBAR_H = 24;
function placed(w, titleH) {
  let { x, y, width } = w;
  let height = w.height + titleH;
  if (w.decorations) {
    width = Math.min(width, innerWidth);
    height = Math.min(height, innerHeight - MENUBAR_H);
    x = Math.max(0, Math.min(x, innerWidth - width));
    y = Math.max(MENUBAR_H, Math.min(y, innerHeight - height));
  }
  return { left: `${x}px`, top: `${y}px`, width: `${width}px`, height: `${height}px` };
}

// Whatever is drawn for a display stays whole on the page, below the menu
// bar, however small the page: moved in from the edges.
function inPage(left, top, width, height) {
  return {
    left: Math.max(0, Math.min(left, innerWidth - width)),
    top: Math.max(MENUBAR_H, Math.min(top, innerHeight - height)),
  };
}

// Where something the program puts at global points (x, y), `w`×`h` of them,
// is drawn when it takes `drawnW`×`drawnH` page pixels: centred on its place
// on the desk, whole inside the page.
function centredOnDesk(x, y, w, h, drawnW, drawnH) {
  const c = deskPoint(x + w / 2, y + h / 2);
  return inPage(c.left - drawnW / 2, c.top - drawnH / 2, drawnW, drawnH);
}

// The minimal indicator stands in the displays' global points (the program
// puts it on the display under the pointer), as the banners do: it is drawn
// where its display is drawn on the desk, at its own size so that it can be
// read.
const ON_DISPLAYS = new Set(['hud']);
function placedOnDesk(w) {
  const p = centredOnDesk(w.x, w.y, w.width, w.height, w.width, w.height);
  return { left: `${p.left}px`, top: `${p.top}px`, width: `${w.width}px`, height: `${w.height}px` };
}

let lastState = null;
addEventListener('resize', () => { if (lastState) render(lastState); });

function render(state) {
  lastState = state;
  dock.classList.toggle('hidden', !state.dock_icon);
  for (const item of state.trays || []) {
    const t = trayFor(item);
    if (t.img.src !== item.icon) t.img.src = item.icon;
    t.img.classList.toggle('template', !!item.icon_as_template);
    t.button.title = item.tooltip || '';
    t.button.classList.toggle('hidden', !item.visible);
    t.menu = item.menu;
    t.menuOnLeftClick = !!item.menu_on_left_click;
    if (openMenu && !item.visible) closeMenu();
  }
  // The desk first: the windows placed on the displays are drawn on it.
  renderDesk(state.screen || {});
  for (const w of state.windows) {
    const f = frameFor(w);
    const url = `/${w.url}?window=${encodeURIComponent(w.label)}`;
    if (f.url !== url) { f.url = url; f.iframe.src = url; }
    f.title.textContent = w.title || '';
    f.root.classList.toggle('hidden', !w.visible || w.minimized);
    setHidden(f, !w.visible || !!w.minimized);
    f.root.classList.toggle('focused', !!w.focused);
    f.root.classList.toggle('bare', !w.decorations);
    // The vibrancy material behind a transparent page, with its corners.
    f.root.classList.toggle('effect', !!w.effect);
    f.root.classList.toggle('shadowed', !w.decorations && !!w.shadow);
    f.root.style.borderRadius = w.effect ? `${w.effect_radius}px` : '';
    f.root.classList.toggle('passthrough', !!w.ignore_mouse);
    const titleH = w.decorations ? 28 : 0;
    const onDesk = ON_DISPLAYS.has(w.label) && desk.displays.length > 0;
    Object.assign(f.root.style, {
      ...(onDesk ? placedOnDesk(w) : placed(w, titleH)),
      zIndex: w.always_on_top ? 900 : (w.focused ? 500 : 100),
    });
    // Where the program put it, however the screen draws it.
    f.root.dataset.x = w.x;
    f.root.dataset.y = w.y;
  }
  followFocus(state.windows);
}

document.getElementById('dock-app').addEventListener('click', () => action({ action: 'reopen' }));
// A press outside every window takes the focus from them all.
desktop.addEventListener('pointerdown', (e) => { if (e.target === desktop) action({ action: 'blur' }); });
document.addEventListener('pointerdown', (e) => { if (openMenu && !openMenu.contains(e.target)) closeMenu(); });

// The screen is one monitor of the page's size.
function reportMonitor() {
  action({ action: 'monitors', monitors: [{ x: 0, y: 0, width: innerWidth, height: innerHeight, scale: 1 }] });
}
addEventListener('resize', reportMonitor);
reportMonitor();

// ---- displays, banners, the system indicator, media keys, Accessibility ----
//
// The simulated displays are drawn to scale along the bottom of the page
// (the desk); the program's banners, its minimal indicator and the system's
// indicator appear on them where the program puts them (global points, y
// downwards), each whole inside the page. The key strip presses the media
// keys with the pointer on the chosen display; F1, F2, F10, F11 and F12 do
// the same while the screen or any of its windows has the focus.

const desk = { pick: null, root: null, map: null, overlay: null, strip: null, access: null, displays: [], pointer: null,
  scale: 0.2, minX: 0, minY: 0, banners: new Map(), osdSeen: -1, osdTimer: null, prompts: 0, option: null,
  shift: null };

const MEDIA_KEYS = [
  { key: 'brightness_down', label: '☀−', fkey: 'F1' },
  { key: 'brightness_up', label: '☀+', fkey: 'F2' },
  { key: 'mute', label: 'Mute', fkey: 'F10' },
  { key: 'volume_down', label: 'Vol−', fkey: 'F11' },
  { key: 'volume_up', label: 'Vol+', fkey: 'F12' },
];

function pressKey(key, down, mods) {
  const body = { action: 'media_key', key, down, option: !!mods.option, shift: !!mods.shift };
  if (desk.pointer !== null) body.display = desk.pointer;
  action(body);
}

function stripMods() {
  return { option: desk.option.checked, shift: desk.shift.checked };
}

function buildDesk() {
  desk.root = document.createElement('div');
  desk.root.className = 'desk';
  desk.map = document.createElement('div');
  desk.map.className = 'desk-map';
  desk.overlay = document.createElement('div');
  desk.overlay.className = 'desk-overlay';
  desk.strip = document.createElement('div');
  desk.strip.className = 'key-strip';
  for (const k of MEDIA_KEYS) {
    const b = document.createElement('button');
    b.className = 'media-key';
    b.dataset.key = k.key;
    b.title = `${k.key.replace('_', ' ')} (${k.fkey})`;
    b.textContent = k.label;
    b.addEventListener('pointerdown', (e) => { e.preventDefault(); pressKey(k.key, true, stripMods()); });
    b.addEventListener('pointerup', () => pressKey(k.key, false, stripMods()));
    desk.strip.append(b);
  }
  for (const name of ['option', 'shift']) {
    const label = document.createElement('label');
    label.className = 'key-mod';
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.dataset.mod = name;
    label.append(box, name === 'option' ? '⌥ Option' : '⇧ Shift');
    desk.strip.append(label);
    desk[name] = box;
  }
  desk.pick = document.createElement('span');
  desk.pick.className = 'pointer-pick';
  desk.pick.title = 'The display under the pointer';
  desk.strip.append(desk.pick);
  desk.access = document.createElement('label');
  desk.access.className = 'access-switch';
  const sw = document.createElement('input');
  sw.type = 'checkbox';
  sw.dataset.access = 'trusted';
  // Switching Accessibility stands for the user's trip to the system's
  // settings: back from there, the window they left has the focus again.
  sw.addEventListener('change', () => {
    accessAsked = sw.checked;
    action({ action: 'accessibility', trusted: sw.checked }).then(comeBack);
  });
  desk.access.append(sw, 'Accessibility: Tessaron');
  desk.strip.append(desk.access);
  desk.root.append(desk.map);
  // The strip lives in the menu bar, left of the menu-bar items, so it never
  // covers a window.
  const menubar = document.getElementById('menubar');
  menubar.insertBefore(desk.strip, document.getElementById('menubar-items'));
  document.body.append(desk.root, desk.overlay);
}

// The banners take the appearance of the screen's colour scheme.
const darkScheme = matchMedia('(prefers-color-scheme: dark)');
const reportAppearance = () => action({ action: 'appearance', dark: darkScheme.matches });
darkScheme.addEventListener('change', reportAppearance);
reportAppearance();

// The F-keys press the media keys on the screen's own page and in every
// window's page (listened to there when it loads).
const FKEYS = new Map(MEDIA_KEYS.map((k) => [k.fkey, k.key]));
const fkey = (down) => (e) => {
  const key = FKEYS.get(e.key);
  if (!key) return;
  e.preventDefault();
  pressKey(key, down, { option: e.altKey, shift: e.shiftKey });
};
const KEY_HANDLERS = [['keydown', fkey(true)], ['keyup', fkey(false)]];
for (const [type, handler] of KEY_HANDLERS) document.addEventListener(type, handler);

// Global points to page pixels on the desk.
function deskPoint(x, y) {
  const m = desk.map.getBoundingClientRect();
  return { left: m.left + (x - desk.minX) * desk.scale, top: m.top + (y - desk.minY) * desk.scale };
}

function renderDisplays(displays) {
  if (!displays.length) return;
  desk.displays = displays;
  desk.minX = Math.min(...displays.map((d) => d.x));
  desk.minY = Math.min(...displays.map((d) => d.y));
  const maxX = Math.max(...displays.map((d) => d.x + d.width));
  const maxY = Math.max(...displays.map((d) => d.y + d.height));
  desk.scale = Math.min(0.2, (innerWidth - 40) / (maxX - desk.minX), 240 / (maxY - desk.minY));
  Object.assign(desk.map.style, { width: `${(maxX - desk.minX) * desk.scale}px`, height: `${(maxY - desk.minY) * desk.scale}px` });
  if (desk.pointer === null || !displays.some((d) => d.id === desk.pointer)) {
    desk.pointer = (displays.find((d) => d.main) || displays[0]).id;
  }
  desk.map.replaceChildren(...displays.map((d) => {
    const el = document.createElement('button');
    el.className = 'desk-display';
    el.dataset.display = d.id;
    el.classList.toggle('pointer', d.id === desk.pointer);
    el.title = `Display ${d.id}${d.name ? ` "${d.name}"` : ''}: ${d.width} × ${d.height}${d.builtin ? ' (built-in)' : ''} — click to put the pointer here`;
    // The name tells the displays apart; a display without one goes by its number.
    el.textContent = [d.id, d.name, d.builtin ? 'built-in' : '', `${d.width}×${d.height}`].filter(Boolean).join(' · ');
    Object.assign(el.style, {
      left: `${(d.x - desk.minX) * desk.scale}px`, top: `${(d.y - desk.minY) * desk.scale}px`,
      width: `${d.width * desk.scale}px`, height: `${d.height * desk.scale}px`,
    });
    el.addEventListener('click', () => { desk.pointer = d.id; renderDisplays(desk.displays); });
    return el;
  }));
  // The same choice in the key strip, which windows never cover.
  desk.pick.replaceChildren('Pointer:', ...displays.map((d) => {
    const b = document.createElement('button');
    b.className = 'pointer-display';
    b.dataset.display = d.id;
    b.textContent = d.builtin ? `${d.id} ▭` : `${d.id}`;
    b.title = `Pointer on display ${d.id}`;
    b.setAttribute('aria-pressed', String(d.id === desk.pointer));
    b.addEventListener('click', () => { desk.pointer = d.id; renderDisplays(desk.displays); });
    return b;
  }));
}

function bannerFor(b) {
  let el = desk.banners.get(b.id);
  if (el) return el;
  el = document.createElement('div');
  el.className = 'desk-banner';
  el.dataset.panel = b.id;
  // Dragging a movable panel by its background.
  el.addEventListener('pointerdown', (e) => {
    if (!el.classList.contains('movable')) return;
    e.preventDefault();
    el.setPointerCapture(e.pointerId);
    const start = { x: e.clientX, y: e.clientY, gx: el._gx, gy: el._gy };
    const move = (ev) => {
      const gx = start.gx + (ev.clientX - start.x) / desk.scale;
      const gy = start.gy + (ev.clientY - start.y) / desk.scale;
      placeBanner(el, gx, gy, el._w, el._h);
      el._drag = { gx, gy };
    };
    const up = () => {
      el.removeEventListener('pointermove', move);
      el.removeEventListener('pointerup', up);
      if (el._drag) action({ action: 'banner_drag', id: b.id, x: el._drag.gx, y: el._drag.gy });
      el._drag = null;
    };
    el.addEventListener('pointermove', move);
    el.addEventListener('pointerup', up);
  });
  desk.overlay.append(el);
  desk.banners.set(b.id, el);
  return el;
}

// Text stand-ins for the system symbols (no symbol font in a plain browser).
const SYMBOLS = { 'sun.min': '☼', 'sun.max': '☀', 'speaker.wave.1': '◀)', 'speaker.wave.2': '◀))',
  'speaker.wave.3': '◀)))', 'speaker.slash': '◀×', airpods: 'Ω', airpodspro: 'Ω', airpodsmax: 'Ω', headphones: 'Ω',
  'beats.headphones': 'Ω', earbuds: 'Ω' };

function glyph(symbol) {
  return SYMBOLS[symbol.replace(/\.fill$/, '')] || '●';
}

// A banner is drawn larger than the desk's scale so that it can be read; its
// centre stands where the program puts it.
function bannerScale() { return Math.max(desk.scale, 0.5); }

function placeBanner(el, gx, gy, w, h) {
  const s = bannerScale();
  const p = centredOnDesk(gx, gy, w, h, w * s, h * s);
  Object.assign(el.style, { left: `${p.left}px`, top: `${p.top}px`, transform: `scale(${s})` });
}

function renderBanner(b) {
  const el = bannerFor(b);
  el._gx = b.x;
  el._gy = b.y;
  el._w = b.width;
  el._h = b.height;
  if (el._drag) return;
  const ms = b.anim_ms || 0;
  el.classList.toggle('movable', !!b.movable);
  el.classList.toggle('shown', b.ordered_in && b.alpha > 0);
  el.dataset.alpha = b.alpha;
  el.dataset.x = b.x;
  el.dataset.y = b.y;
  placeBanner(el, b.x, b.y, b.width, b.height);
  Object.assign(el.style, {
    width: `${b.width}px`, height: `${b.height}px`, opacity: b.ordered_in ? b.alpha : 0,
    transition: ms ? `left ${ms}ms ease-out, top ${ms}ms ease-out, opacity ${ms}ms ease-out` : 'none',
    pointerEvents: b.movable && !b.ignores_mouse ? 'auto' : 'none',
  });
  el.replaceChildren(...b.views.map((v) => {
    const d = document.createElement('div');
    d.className = `desk-view desk-${v.kind}`;
    Object.assign(d.style, {
      left: `${v.x}px`, top: `${v.y}px`, width: `${v.width}px`, height: `${v.height}px`,
      opacity: v.hidden ? 0 : v.alpha, borderRadius: `${v.radius || 0}px`,
      transition: v.anim_ms ? `all ${v.anim_ms}ms ease-out` : 'none',
    });
    if (v.kind === 'box') {
      d.style.background = v.fill;
      if (v.border_width) d.style.border = `${v.border_width}px solid ${v.border}`;
    } else if (v.kind === 'image') {
      d.dataset.symbol = v.symbol;
      d.textContent = glyph(v.symbol);
      Object.assign(d.style, { fontSize: `${v.size}px`, color: v.tint, lineHeight: `${v.height}px` });
    } else {
      d.classList.toggle('hud-material', v.material === 13);
    }
    return d;
  }));
}

// The system's own indicator: a square near the bottom of its display.
function renderOsd(osd) {
  if (!osd || !osd.count || osd.count === desk.osdSeen) return;
  desk.osdSeen = osd.count;
  const d = desk.displays.find((x) => x.id === osd.display);
  if (!d) return;
  let el = desk.overlay.querySelector('.system-osd');
  if (!el) {
    el = document.createElement('div');
    el.className = 'system-osd';
    desk.overlay.append(el);
  }
  const size = 200 * desk.scale;
  const p = deskPoint(d.x + d.width / 2, d.y + d.height - 140);
  Object.assign(el.style, { left: `${p.left - size / 2}px`, top: `${p.top - size}px`, width: `${size}px`, height: `${size}px` });
  el.dataset.display = osd.display;
  el.dataset.image = osd.image;
  el.dataset.filled = osd.filled;
  el.textContent = osd.image === 4 ? '☀' : (osd.image === 1 ? '◀×' : '◀)))');
  const bar = document.createElement('div');
  bar.className = 'system-osd-bar';
  bar.style.width = `${(osd.filled / (osd.total || 16)) * 100}%`;
  el.append(bar);
  el.classList.add('shown');
  clearTimeout(desk.osdTimer);
  desk.osdTimer = setTimeout(() => el.classList.remove('shown'), Math.max(0, (osd.msec_until_fade || 1000) - (osd.age_ms || 0)));
}

// What the user last switched Accessibility to, until a state shows it: a
// state read before the switch reached the program must not flip it back.
let accessAsked = null;

function renderAccess(a) {
  if (!a) return;
  const sw = desk.access.querySelector('input');
  if (accessAsked === null || accessAsked === !!a.trusted) {
    accessAsked = null;
    sw.checked = !!a.trusted;
  }
  desk.access.classList.toggle('prompting', !a.trusted && (a.prompts > 0 || a.pane_open));
  desk.access.classList.toggle('pane-open', !!a.pane_open);
}

function renderDesk(screen) {
  if (!desk.root) buildDesk();
  renderDisplays(screen.displays || []);
  for (const b of screen.banners || []) renderBanner(b);
  renderOsd(screen.osd);
  renderAccess(screen.accessibility);
}

// ---- the program's end ----
//
// Quitting, the program's shell closes its port and then ends its event
// streams, each after the frames it holds: the last state drawn is the one
// the program's exit left (its virtual displays gone). The screen takes the
// program to have ended when its stream has dropped and the program no
// longer answers: a request finds nobody listening or gets no answer within
// its time limit, or the stream is refused when it connects again (a
// program started since holds another key). A stream the program ends while it runs (the oldest of too many,
// or one too far behind) is no end: the program still answers, and the stream comes back by itself. Then, as a Mac shows
// nothing of a program that quit, its windows, menu-bar item, Dock icon and
// banners go, the controls that would ask it something are switched off,
// and the desk says that it quit.

function programEnded() {
  if (ended) return;
  ended = true;
  events.close();
  leaveDesk('Tessaron has quit.');
}

// Nothing of the program is left on the screen, nothing asks it anything,
// and the desk says why (`why`).
function leaveDesk(why) {
  lastState = null;
  closeMenu();
  for (const f of frames.values()) f.root.remove();
  frames.clear();
  for (const t of trays.values()) t.button.remove();
  trays.clear();
  for (const el of desk.banners.values()) el.remove();
  desk.banners.clear();
  dock.classList.add('hidden');
  document.querySelector('.menu-title').textContent = '';
  document.body.classList.add('ended');
  for (const control of document.querySelectorAll('#menubar button, #menubar input')) control.disabled = true;
  const note = document.createElement('p');
  note.className = 'quit-note';
  note.setAttribute('role', 'status');
  note.textContent = why;
  desktop.append(note);
}

// How long the program has to answer the screen's ping. A port that takes
// the connection and never answers (a process that inherited the program's
// socket) is no program: the ping gives up and the program counts as ended.
const PING_LIMIT_MS = 5000;

function streamFailed() {
  if (ended) return;
  if (events.readyState === EventSource.CLOSED) {
    programEnded();
    return;
  }
  const abort = new AbortController();
  const limit = setTimeout(() => abort.abort(), PING_LIMIT_MS);
  fetch('/__shell/ping', { cache: 'no-store', headers: keyHeaders, signal: abort.signal })
    .then(() => {}, programEnded)
    .finally(() => clearTimeout(limit));
}

// States are numbered as the program reads them; one older than the state
// drawn (it can come after the first frame of a new stream) is dropped.
// A new connection (the program may have started again) counts afresh.
let drawnSeq = 0;
let events = null;
if (key) {
  events = new EventSource(`/events?key=${encodeURIComponent(key)}`);
  events.addEventListener('error', streamFailed);
  events.addEventListener('open', () => { drawnSeq = 0; accessAsked = null; });
  events.addEventListener('__shell', (e) => {
    const state = JSON.parse(e.data);
    if (typeof state.seq === 'number') {
      if (state.seq < drawnSeq) return;
      drawnSeq = state.seq;
    }
    render(state);
  });
} else {
  // A tab opened on the screen's address without the launch link: the
  // program would refuse it everything.
  leaveDesk('This tab has no key: open the link Tessaron printed when it started.');
}
