// Entry of the page script "terminal.js": the terminal view, one remote
// shell per connected server over the launcher's terminal relay. It shares
// no module state with the main script and reaches it only through
// window.TavixHost; the main script treats this script's global as optional.
import { onGlobalCommandsUpdated } from './terminal/commands.js';
import { GLOBAL_COMMANDS_UPDATED_EVENT, sessions } from './terminal/state.js';
import { activate, handleF5, open, remove, selectAllActive } from './terminal/view.js';

window.addEventListener(GLOBAL_COMMANDS_UPDATED_EVENT, onGlobalCommandsUpdated);

window.TavixTerminal = Object.freeze({
  open: (server, focus = true) => {
    open(server, focus);
  },
  remove: (id) => remove(id),
  activate: () => activate(),
  count: () => sessions.size,
  handleF5: (event) => handleF5(event),
  selectAllActive: () => selectAllActive(),
});
