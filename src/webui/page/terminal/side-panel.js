// The resizable side panel on the right of each terminal: the files panel of
// the other page script, or the favourites and quick commands.
import { navigateTerminalToDirectory } from './connection.js';
import { filesPanel } from './host.js';
import { sidePanelDefaults, sidePanelRange } from './layout.js';
import { createSidePanelControl } from './side-panel-control.js';
import { SIDEPANEL_WIDTH_STORAGE_KEY, sidePanelState } from './state.js';
import { renderCommandsPanel } from './commands-panel.js';
import { closeTerminalMenu } from './menu.js';
import { refit } from './fit.js';

export function filesContext(session) {
  return {
    closePanel: () => closeSidePanel(session),
    showPanel: (kind = 'files') => showSidePanel(session, kind),
    navigate: (path) => navigateTerminalToDirectory(session, path),
    fit: () => refit(session),
  };
}

function range(session) {
  const defaults = sidePanelDefaults(window.innerWidth);
  const paneWidth = session.pane ? session.pane.clientWidth : window.innerWidth;
  return { defaults, ...sidePanelRange(paneWidth, defaults.min) };
}

function closeFilesMenus() {
  const close = filesPanel('closeMenus');
  if (close) {
    try {
      close();
    } catch (_) {
      // The files panel keeps its own menus; a failure there ends here.
    }
  }
}

const control = createSidePanelControl({
  state: sidePanelState,
  storageKey: SIDEPANEL_WIDTH_STORAGE_KEY,
  resizerTitle: '拖动调整侧栏宽度，双击恢复默认',
  range,
  initialWidth: (session) => range(session).defaults.width,
  setWidth: (session, value) => {
    session.sidepanel.style.width = `${value}px`;
  },
  resetWidth: (session) => syncSidePanelWidth(session),
  available: (kind) => kind !== 'files' || Boolean(filesPanel('render')),
  render: (session, kind) => {
    if (kind === 'files') {
      session.sidepanel.replaceChildren();
      filesPanel('render')(session, filesContext(session));
    } else {
      renderCommandsPanel(session);
    }
  },
  // On a switch away from files and on every close.
  leaving: (session, kind) => {
    if (kind === 'files' || !session.sideKind) closeFilesMenus();
    if (!session.sideKind) closeTerminalMenu();
  },
});

export function buildSidePanel(session) {
  // What the panels drawn inside may do to the panel and the terminal.
  session.sidePanelContext = filesContext(session);
  return control.build(session);
}

// The stored width when there is one, else the style's default.
export function syncSidePanelWidth(session) {
  control.sync(session);
}

export function showSidePanel(session, kind) {
  control.show(session, kind);
}

export function toggleSidePanel(session, kind) {
  control.toggle(session, kind);
}

export function closeSidePanel(session) {
  control.close(session);
}
