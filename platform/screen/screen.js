// The simulated screen: draws the program's menu-bar items and windows
// where the program puts them, and passes the user's clicks back to the
// shell. Window positions are page pixels; the menu bar lies over the top
// 24 of them, as on the real screen.
const desktop = document.getElementById('desktop');
const dock = document.getElementById('dock');
const trayBar = document.getElementById('menubar-items');
const frames = new Map();
const trays = new Map();
let openMenu = null;

// The user's actions reach the shell one after the other, in the order they
// happened: pressing the menu-bar item takes the focus away (blur) before its
// click opens the panel, and the panel must not see the blur afterwards.
let pending = Promise.resolve();
function action(body) {
  pending = pending
    .then(() => fetch('/__shell/action', {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json' },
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
  f = { root, title, iframe, url: '' };
  frames.set(w.label, f);
  return f;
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
  const r = t.button.getBoundingClientRect();
  const rect = { x: r.left, y: r.top, width: r.width, height: r.height };
  if (button === 'right' || t.menuOnLeftClick) {
    showMenu(t.button, t.menu);
    if (button === 'right') return;
  }
  action({ action: 'tray', id: t.id, kind: 'click', button, state: 'up', rect });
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
  // the program's windows, then the click arrives.
  button.addEventListener('pointerdown', () => action({ action: 'blur' }));
  button.addEventListener('click', (e) => trayClick(t, e, 'left'));
  button.addEventListener('contextmenu', (e) => trayClick(t, e, 'right'));
  trayBar.append(button);
  trays.set(item.id, t);
  return t;
}

function render(state) {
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
  for (const w of state.windows) {
    const f = frameFor(w);
    const url = `/${w.url}?window=${encodeURIComponent(w.label)}`;
    if (f.url !== url) { f.url = url; f.iframe.src = url; }
    f.title.textContent = w.title || '';
    f.root.classList.toggle('hidden', !w.visible || w.minimized);
    f.root.classList.toggle('focused', !!w.focused);
    f.root.classList.toggle('bare', !w.decorations);
    // The vibrancy material behind a transparent page, with its corners.
    f.root.classList.toggle('effect', !!w.effect);
    f.root.classList.toggle('shadowed', !w.decorations && !!w.shadow);
    f.root.style.borderRadius = w.effect ? `${w.effect_radius}px` : '';
    f.root.classList.toggle('passthrough', !!w.ignore_mouse);
    const titleH = w.decorations ? 28 : 0;
    Object.assign(f.root.style, {
      left: `${w.x}px`, top: `${w.y}px`, width: `${w.width}px`, height: `${w.height + titleH}px`,
      zIndex: w.always_on_top ? 900 : (w.focused ? 500 : 100),
    });
  }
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

const events = new EventSource('/events', { withCredentials: true });
events.addEventListener('__shell', (e) => render(JSON.parse(e.data)));
