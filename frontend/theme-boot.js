// Runs before the first paint so that a dark window never flashes light (or
// the other way round). The theme manager applies the real theme as soon as
// the page script runs; this only reads the older single-theme key.
(function () {
  try {
    var t = localStorage.getItem('qh-theme');
    if (!t || !/^(light|dark|oled)-[a-z]+$/.test(t)) {
      var dark = window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches;
      t = dark ? 'dark-slate' : 'light-slate';
    }
    document.documentElement.setAttribute('data-theme', t);
  } catch (e) {
    // Storage unavailable: keep the markup's theme.
  }
})();
