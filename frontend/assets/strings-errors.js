// Texts of back-end error texts the pages show (numbers replaced by {0}, {1}, ...), keyed by the Russian source text; joined into STRINGS
// by strings.js. Same rules as there.

export const ERROR_STRINGS = [
];
