// The workspace frame and the SSH entry list; publishes the SSH script's
// object of the page's host contract.
import { SSH, publish } from '../../core/host-contract.js';
import { provide, workspace } from '../hub.js';
import { shellCount, state } from '../state.js';
import {
  activateOverview, activateTerminal, closeMenu, ensureWorkspace, handleF5, moveOverviewPage, openMenu, setFilter,
  showOverview,
} from './frame.js';
import { loadEntries, restoreConnectedHosts } from './entries.js';
import { entryCounts } from './model.js';
import { openHostIDs, renderList } from './view.js';

provide({
  loadEntries,
  renderList,
  showOverview,
  openContextMenu: openMenu,
  closeContextMenu: closeMenu,
  restoreConnectedHosts,
});

function preload() {
  ensureWorkspace();
  if (!state.loaded && !state.loading) loadEntries({ background: true });
}

publish(SSH, {
  reload: () => loadEntries({ background: true }),
  preload,
  count: () => shellCount(),
  shellCount: () => shellCount(),
  sidebarState: () => ({
    filter: state.filter,
    counts: entryCounts(state.entries, openHostIDs()),
    terminalCount: shellCount(),
    activeLimit: state.activeLimit,
    loaded: state.loaded,
  }),
  setSidebarFilter: (filter) => setFilter(filter),
  activate: () => activateOverview(),
  activateOverview: () => activateOverview(),
  activateTerminal: () => activateTerminal(),
  moveOverviewPage: (delta) => moveOverviewPage(delta),
  handleF5: (event) => handleF5(event),
  selectAllActive: () => (typeof workspace.selectAllActive === 'function' ? workspace.selectAllActive() : false),
});
