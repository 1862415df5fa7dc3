// Selects all of the active terminal's text in the terminal view and in the
// SSH workspace (each when loaded); yields true when either selected.
import { SSH, TERMINAL, callOptional } from '../page/core/host-contract.js';

export default function selectAllInTerminals() {
  let selected = false;
  for (const name of [TERMINAL, SSH]) {
    if (callOptional(name, 'selectAllActive') === true) selected = true;
  }
  return selected;
}
