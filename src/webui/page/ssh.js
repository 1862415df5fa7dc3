// Entry of the page script "ssh.js": the SSH workspace. It shares no module
// state with the main script and reaches it only through window.TavixHost,
// which exists once app.js has run; the main script treats this script's
// global, window.TavixSSH, as optional. Each part fills in its calls of the
// workspace hub when imported.
import './ssh/list/index.js';
import './ssh/editor/index.js';
import './ssh/terminal/index.js';
import './ssh/files/index.js';
