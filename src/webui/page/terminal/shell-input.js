// What the page types into a remote shell on the user's behalf: a change of
// directory and a quick command. Directory names come from the remote file
// system, which anybody with write access there can shape, so a name must
// never end its quoting or add a line of its own.

// Ctrl+U: empties whatever the user had typed at the prompt.
export const DEFAULT_CLEAR_INPUT = '\u0015';

// C0 controls and DEL would reach the line editor as keys (a carriage return
// runs the line, Ctrl+U empties it), whatever the quoting.
const CONTROL_CHARACTERS = /[\u0000-\u001f\u007f]/;

// Written bare by the POSIX form; everything else is single-quoted.
const POSIX_BARE = /^[A-Za-z0-9@_./:%+=,-]+$/;

// PowerShell ends a single-quoted string at any of these, not only at "'".
const POWERSHELL_QUOTES = /['\u2018\u2019\u201a\u201b]/g;

export function isWindowsPath(path, platform = '') {
  if (platform === 'windows') return true;
  return /^[A-Za-z]:[\\/]/.test(path) || path.startsWith('\\\\');
}

export function hasControlCharacters(text) {
  return CONTROL_CHARACTERS.test(String(text ?? ''));
}

// POSIX single quotes; a quote inside is closed, escaped and reopened.
export function singleQuote(text) {
  return `'${String(text).replace(/'/g, "'\\''")}'`;
}

export function posixQuote(text) {
  if (POSIX_BARE.test(text)) return text;
  return singleQuote(text);
}

// Inside single quotes PowerShell reads a doubled quote as one; each of its
// quote characters is doubled with itself.
export function powershellQuote(text) {
  return `'${text.replace(POWERSHELL_QUOTES, (quote) => quote + quote)}'`;
}

// The line that changes the shell to `path`, or null for a path no quoting
// can carry safely.
export function directoryCommand(path, platform = '') {
  const text = String(path ?? '');
  if (!text || CONTROL_CHARACTERS.test(text)) return null;
  if (isWindowsPath(text, platform)) return `Set-Location -LiteralPath ${powershellQuote(text)}\r\n`;
  return `cd -- ${posixQuote(text)}\n`;
}

// The input a quick command sends: a direct one replaces the prompt's
// contents and runs; any other one is typed and waits at the prompt.
export function shortcutInput(command, clearInput = DEFAULT_CLEAR_INPUT) {
  const text = String((command && command.cmd) ?? '');
  if (!text) return '';
  if (!command.direct) return text;
  const clear = typeof clearInput === 'string' ? clearInput : DEFAULT_CLEAR_INPUT;
  return clear + text + (/[\r\n]$/.test(text) ? '' : '\n');
}

// Prefixed to a directory change, as the remote's preference says.
export function clearInputOf(prefs) {
  return prefs && typeof prefs.clearInput === 'string' ? prefs.clearInput : DEFAULT_CLEAR_INPUT;
}
