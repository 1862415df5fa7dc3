// Rules of the SSH terminals that need no page: shell ids and titles, what
// is typed for a change of directory, the side panel's width range, and the
// decoding of the shell's output.
import { hasControlCharacters, singleQuote } from '../../terminal/shell-input.js';

export const SIDEPANEL_MIN_WIDTH = 300;

// Ctrl+U: empties the line typed at the prompt before the command.
const CLEAR_LINE = '\u0015';

export function newShellID(now = Date.now(), random = Math.random) {
  let suffix = '';
  while (suffix.length < 6) suffix += Math.floor(random() * 36).toString(36);
  return `ssh-shell-${now}-${suffix}`;
}

export function shellTitle(existingShells) {
  return `终端 ${Number(existingShells || 0) + 1}`;
}

// The input that changes the shell to `path`, or null for a path with a
// control character: inside quotes too the line editor reads those as keys
// (a carriage return would run the rest of the name as a command).
export function directoryInput(path) {
  const text = String(path ?? '');
  if (!text || hasControlCharacters(text)) return null;
  return `${CLEAR_LINE}cd -- ${singleQuote(text)}\n`;
}

// The panel is never narrower than 300 pixels; it may grow to 60 % of its
// shell's pane, or to 300 pixels in a pane too narrow for that.
export function sidePanelWidthRange(paneWidth) {
  const share = Math.floor((Number(paneWidth) || 0) * 0.6);
  return { min: SIDEPANEL_MIN_WIDTH, max: Math.max(SIDEPANEL_MIN_WIDTH, share) };
}

// One decoder per socket: a character whose bytes arrive in two frames is
// joined again; `end()` gives what an unfinished character left behind.
export function outputDecoder() {
  const decoder = new TextDecoder('utf-8');
  return {
    write: (bytes) => decoder.decode(bytes, { stream: true }),
    end: () => decoder.decode(),
  };
}
