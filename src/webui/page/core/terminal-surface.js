// Where the page's terminals are: their roots, and the surfaces inside them
// that take keys and clicks of their own.
const TERMINAL_SURFACE_SELECTOR = '.xterm, [data-terminal-surface]';
export const TERMINAL_ROOTS_SELECTOR = '#terminal-root, #ssh-root';

export function isInTerminalSurface(el) {
  return Boolean(el && el.closest && el.closest(TERMINAL_SURFACE_SELECTOR) && el.closest(TERMINAL_ROOTS_SELECTOR));
}
