// Local storage for the pages: every failure is ignored (storage may be
// unavailable or full), so a page works the same without it.

export function store_get(key) {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function store_set(key, value) {
  try {
    localStorage.setItem(key, value);
  } catch {
    // Unavailable or full: the value is simply not kept.
  }
}

export function store_remove(key) {
  try {
    localStorage.removeItem(key);
  } catch {
    // Unavailable: nothing to remove.
  }
}

export function store_json(key, fallback) {
  const raw = store_get(key);
  if (raw == null) return fallback;
  try {
    return JSON.parse(raw);
  } catch {
    return fallback;
  }
}

// The slider style: ticks unless "smooth" was chosen.

export function ticks_on() {
  return store_get('qh-slider') !== 'smooth';
}

export function set_ticks_on(on) {
  if (on) store_remove('qh-slider');
  else store_set('qh-slider', 'smooth');
}
