// Entry of the page script "terminal.js": the terminal view, one remote
// shell per connected server over the launcher's terminal relay. It shares
// no module state with the main script and meets it only through the host
// contract, where the main script treats this script as optional.
import { TERMINAL, publish } from './core/host-contract.js';
import { onGlobalCommandsUpdated } from './terminal/commands.js';
import { GLOBAL_COMMANDS_UPDATED_EVENT, sessions } from './terminal/state.js';
import { activate, handleF5, open, remove, selectAllActive } from './terminal/view.js';

window.addEventListener(GLOBAL_COMMANDS_UPDATED_EVENT, onGlobalCommandsUpdated);

publish(TERMINAL, {
  open: (server, focus = true) => {
    open(server, focus);
  },
  remove: (id) => remove(id),
  activate: () => activate(),
  count: () => sessions.size,
  handleF5: (event) => handleF5(event),
  selectAllActive: () => selectAllActive(),
});
