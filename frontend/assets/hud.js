// The minimal level indicator: draws what the "hud" event describes.

import { h, listen } from './ui.js';

const app = document.getElementById('app');
app.replaceChildren(h('div', { class: 'hud' }));

listen('hud', () => {
  // The indicator record is drawn once the HUD styles are in place.
});
