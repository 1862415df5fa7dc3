// The terminal emulator with the view's look, and its add-ons.

const THEME = Object.freeze({
  background: '#0b1015',
  foreground: '#dce5ed',
  cursor: '#e2a849',
  cursorAccent: '#0b1015',
  selectionBackground: '#365061',
  black: '#111820',
  red: '#e06d6d',
  green: '#69c58e',
  yellow: '#d9ba67',
  blue: '#70a7d8',
  magenta: '#bc8dd0',
  cyan: '#54b9b0',
  white: '#dce5ed',
  brightBlack: '#758391',
  brightRed: '#f18888',
  brightGreen: '#8bddac',
  brightYellow: '#edd184',
  brightBlue: '#8dbce5',
  brightMagenta: '#d0a2df',
  brightCyan: '#7dd3ca',
  brightWhite: '#ffffff',
});

export const SEARCH_DECORATIONS = Object.freeze({
  matchBackground: '#6c5425',
  matchBorder: '#c99a42',
  matchOverviewRuler: '#c99a42',
  activeMatchBackground: '#e2a849',
  activeMatchBorder: '#f2c66f',
  activeMatchColorOverviewRuler: '#f2c66f',
});

export function createEmulator() {
  if (typeof window.Terminal !== 'function') throw new Error('终端组件尚未加载');
  const terminal = new window.Terminal({
    cursorBlink: true,
    cursorStyle: 'bar',
    fontFamily: '"Cascadia Mono", "Cascadia Code", Consolas, monospace',
    fontSize: 14,
    lineHeight: 1.12,
    scrollback: 8000,
    smoothScrollDuration: 80,
    convertEol: false,
    allowProposedApi: true,
    theme: THEME,
  });
  const fit = new window.FitAddon.FitAddon();
  const search = new window.SearchAddon.SearchAddon({ highlightLimit: 1000 });
  terminal.loadAddon(fit);
  terminal.loadAddon(search);
  if (window.WebLinksAddon) terminal.loadAddon(new window.WebLinksAddon.WebLinksAddon());
  return { terminal, fit, search };
}
