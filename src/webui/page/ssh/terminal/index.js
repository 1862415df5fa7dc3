// The SSH terminal surface: host tabs, shells, side panel, saved commands.
import { applyGlobalCommands } from '../../terminal/commands.js';
import { provide } from '../hub.js';
import { GLOBAL_COMMANDS_UPDATED_EVENT } from '../state.js';
import { buildTerminalSurface } from './build.js';
import { activeShell } from './context.js';
import { disconnectHost, markHostShellsDisconnected } from './shell-end.js';
import { openShell } from './shells.js';
import { closeShellSidePanel, redrawAllShellCommands, syncShellSidePanel } from './side-panel.js';
import { enterDirectory } from './socket.js';
import { activateHost, refitActiveShell, renderTerminalNav, selectAllActive } from './surface.js';

provide({
  buildTerminalSurface,
  openShell,
  activateHost,
  renderTerminalNav,
  markHostShellsDisconnected,
  disconnectHost,
  refitActiveShell,
  selectAllActive,
  enterDirectory,
  closeSidePanel: closeShellSidePanel,
});

// Saved by any terminal of this window, the SSH ones included.
window.addEventListener(GLOBAL_COMMANDS_UPDATED_EVENT, (event) => {
  const commands = event && event.detail ? event.detail.commands : null;
  if (Array.isArray(commands)) applyGlobalCommands(commands);
  redrawAllShellCommands();
});

window.addEventListener('resize', () => {
  const shell = activeShell();
  if (shell) syncShellSidePanel(shell);
});
