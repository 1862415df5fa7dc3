// Entry of the page script "terminal-files.js": the remote files panel that
// the terminal view shows in a session's side panel. It shares no module
// state with the main script and meets it only through the host contract,
// looked up when a panel is drawn, since this script loads first.
import { TERMINAL_FILES, publish } from './core/host-contract.js';
import { closeMenus, openFavorite, render } from './terminal-files/panel.js';

publish(TERMINAL_FILES, {
  render: (session, context, options) => render(session, context, options),
  openFavorite: (session, favorite, context) => openFavorite(session, favorite, context),
  closeMenus: () => closeMenus(),
});
