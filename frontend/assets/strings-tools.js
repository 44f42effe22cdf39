// Texts of the monitor page's tool tabs (profiles, colour, automatic brightness, warm light), keyed by the Russian source text; joined into STRINGS
// by strings.js. Same rules as there.

export const TOOLS_STRINGS = [
];
