// The dashboard's list of servers: what it holds, what a filter and a search
// leave of it, how it is paged and how often it is asked for again. All but
// the two accessors are pure, so they are tested without a page.
import { state } from './state.js';

const POLL_REGULAR_MS = 20000;
const POLL_PENDING_MS = 1500;
const POLL_MIN_MS = 500;
const ONLINE_PENDING_MS = 30000;

export function dashboardServers() {
  return state.dashboard && Array.isArray(state.dashboard.servers) ? state.dashboard.servers : [];
}

export function serverByID(id) {
  return dashboardServers().find((server) => server && server.id === id) || null;
}

export function groupServers(servers) {
  return servers
    .map((server, index) => ({ server, index }))
    .sort((a, b) => (Number(Boolean(b.server.favorite)) - Number(Boolean(a.server.favorite))) || (a.index - b.index))
    .map((entry) => entry.server);
}

// Whether two records stand in the same group of a list ordered by hand,
// favourites or the rest; false when either is missing.
export function sameFavoriteGroup(a, b) {
  return Boolean(a && b) && Boolean(a.favorite) === Boolean(b.favorite);
}

export function serverState(server) {
  return server && server.status && typeof server.status.state === 'string' ? server.status.state : '';
}

// filter: 'all' | 'favorites' | 'online'; query: lower-case text, '' for none.
export function filterServers(servers, filter, query) {
  let list = groupServers(servers);
  if (filter === 'favorites') list = list.filter((server) => server.favorite);
  else if (filter === 'online') list = list.filter((server) => serverState(server) === 'online');
  if (query) {
    list = list.filter((server) => [server.name, server.address, server.tavix_id, server.admin_path, server.username]
      .some((value) => String(value ?? '').toLowerCase().includes(query)));
  }
  return list;
}

export function pageCount(total, size) {
  return Math.max(1, Math.ceil(total / size));
}

export function clampPage(page, pages) {
  return Math.min(Math.max(1, page), pages);
}

// The numbered buttons: at most five, the current page in the middle where
// the ends allow it.
export function pageNumbers(current, pages) {
  let first = Math.max(1, current - 2);
  const last = Math.min(pages, first + 4);
  first = Math.max(1, last - 4);
  const numbers = [];
  for (let page = first; page <= last; page += 1) numbers.push(page);
  return numbers;
}

// How many rows of `rowHeight` fit below the header and above the footer; at
// least one.
export function rowsThatFit(areaHeight, headerHeight, footerHeight, rowHeight) {
  return Math.max(1, Math.floor((areaHeight - headerHeight - footerHeight + 1) / rowHeight));
}

// The launcher queues background refreshes only when the dashboard is
// asked for, so this timer decides how fresh statuses and metrics are.
export function pollDelay(servers, now) {
  let pending = false;
  let nextDue = null;
  servers.forEach((server) => {
    const status = server.status || {};
    if (status.refreshing) pending = true;
    // The launcher says which servers it refreshes unasked (saved
    // password, background checks on, not suspended, no refused sign-in)
    // and when; polling for any other one would only repeat the answer.
    if (!server.auto_refresh) return;
    const checked = Date.parse(status.checked_at || '');
    // The zero time (year 1) means "never checked", not a due date.
    const readable = Number.isFinite(checked) && checked > 0;
    if (status.state === 'unknown') pending = true;
    else if (status.state === 'online' && status.authenticated === false && readable && now - checked < ONLINE_PENDING_MS) {
      pending = true;
    }
    const next = Date.parse(server.next_check_at || '');
    if (Number.isFinite(next)) {
      const due = next - now;
      nextDue = nextDue === null ? due : Math.min(nextDue, due);
    }
  });
  if (pending) return POLL_PENDING_MS;
  if (nextDue === null) return null;
  return Math.min(POLL_REGULAR_MS, Math.max(POLL_MIN_MS, nextDue));
}
