// Entry of the page script "ssh.js": the SSH workspace. It shares no module
// state with the main script and meets it only through the host contract:
// the host's services exist once app.js has run, and the main script treats
// this script as optional. Each part fills in its calls of the workspace hub
// when imported.
import './ssh/list/index.js';
import './ssh/editor/index.js';
import './ssh/terminal/index.js';
import './ssh/files/index.js';
