// Entry of the page script "terminal-files.js": the remote files panel that
// the terminal view shows in a session's side panel. It shares no module
// state with the main script and reaches it only through window.TavixHost,
// looked up when a panel is drawn, since this script loads first.
import { closeMenus, openFavorite, render } from './terminal-files/panel.js';

window.TavixTerminalFiles = Object.freeze({
  render: (session, context, options) => render(session, context, options),
  openFavorite: (session, favorite, context) => openFavorite(session, favorite, context),
  closeMenus: () => closeMenus(),
});
