// The simulated screen: draws the program's windows as frames where the
// program puts them, and passes the user's clicks back to the shell.
const desktop = document.getElementById('desktop');
const dock = document.getElementById('dock');
const frames = new Map();

async function action(body) {
  await fetch('/__shell/action', {
    method: 'POST',
    credentials: 'same-origin',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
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

function render(state) {
  dock.classList.toggle('hidden', !state.dock_icon);
  for (const w of state.windows) {
    const f = frameFor(w);
    const url = `/${w.url}?window=${encodeURIComponent(w.label)}`;
    if (f.url !== url) { f.url = url; f.iframe.src = url; }
    f.title.textContent = w.title || '';
    f.root.classList.toggle('hidden', !w.visible || w.minimized);
    f.root.classList.toggle('focused', !!w.focused);
    f.root.classList.toggle('bare', w.label !== 'main');
    f.root.classList.toggle('passthrough', !!w.ignore_mouse);
    const titleH = w.label === 'main' ? 28 : 0;
    Object.assign(f.root.style, {
      left: `${w.x}px`, top: `${w.y}px`, width: `${w.width}px`, height: `${w.height + titleH}px`,
      zIndex: w.always_on_top ? 900 : (w.focused ? 500 : 100),
    });
  }
}

document.getElementById('dock-app').addEventListener('click', () => action({ action: 'reopen' }));

const events = new EventSource('/events', { withCredentials: true });
events.addEventListener('__shell', (e) => render(JSON.parse(e.data)));
