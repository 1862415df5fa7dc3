// Selects all of the active terminal's text in the terminal view and in the
// SSH workspace (each when loaded); yields true when either selected.
export default function selectAllInTerminals() {
  let selected = false;
  for (const name of ['TavixTerminal', 'TavixSSH']) {
    try {
      const target = window[name];
      if (target && typeof target.selectAllActive === 'function' && target.selectAllActive() === true) selected = true;
    } catch (_) {}
  }
  return selected;
}
