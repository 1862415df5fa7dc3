// The dashboard list: grouping, filters, search, pages and the poll delay.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import {
  clampPage, filterServers, pageCount, pageNumbers, pollDelay, rowsThatFit,
} from '../../../src/webui/page/core/server-list.js';

const servers = [
  { id: 'a', name: 'Alpha', address: '10.0.0.1', status: { state: 'online' } },
  { id: 'b', name: 'Beta', address: 'beta.example', favorite: true, status: { state: 'offline' } },
  { id: 'c', name: 'Gamma', tavix_id: 'gamma-box', status: { state: 'online' } },
  { id: 'd', name: 'Delta', address: 'delta.example', username: 'Root', favorite: true, status: { state: 'online' } },
  { id: 'e', name: 'Epsilon', address: 'eps.example' },
];
const ids = (list) => list.map((server) => server.id).join('');

describe('server list filters', () => {
  it('keeps favourites first in their stored order, then the rest', () => {
    assert.equal(ids(filterServers(servers, 'all', '')), 'bdace');
  });

  it('filters by favourite, by state and by a search over the record', () => {
    const cases = [
      ['favorites', '', 'bd'],
      ['online', '', 'dac'],
      ['all', 'example', 'bde'],
      ['all', 'gamma-', 'c'],
      ['all', 'root', 'd'],
      ['online', 'a', 'dac'],
      ['favorites', '10.0', ''],
    ];
    for (const [filter, query, want] of cases) assert.equal(ids(filterServers(servers, filter, query)), want, `${filter} ${query}`);
  });
});

describe('pagination', () => {
  it('shows at most five page numbers around the current page', () => {
    const cases = [
      [1, 1, [1]],
      [2, 3, [1, 2, 3]],
      [1, 10, [1, 2, 3, 4, 5]],
      [5, 10, [3, 4, 5, 6, 7]],
      [9, 10, [6, 7, 8, 9, 10]],
      [10, 10, [6, 7, 8, 9, 10]],
    ];
    for (const [current, pages, want] of cases) assert.deepEqual(pageNumbers(current, pages), want, `${current}/${pages}`);
  });

  it('counts pages, keeps the page in range and fits at least one row', () => {
    assert.deepEqual([pageCount(0, 10), pageCount(10, 10), pageCount(11, 10)], [1, 1, 2]);
    assert.deepEqual([clampPage(0, 3), clampPage(2, 3), clampPage(7, 3)], [1, 2, 3]);
    assert.equal(rowsThatFit(400, 41, 48, 70), 4);
    assert.equal(rowsThatFit(30, 41, 0, 70), 1);
  });
});

describe('dashboard poll delay', () => {
  const now = Date.parse('2026-03-01T12:00:00Z');
  const at = (ms) => new Date(now + ms).toISOString();
  const auto = (status, nextMs) => ({ auto_refresh: true, status, next_check_at: nextMs === undefined ? '' : at(nextMs) });

  it('asks soon while anything is pending, else when the next check is due, within limits', () => {
    const cases = [
      ['nothing to watch', [], null],
      ['a refresh running', [{ status: { refreshing: true } }], 1500],
      ['a server never checked', [auto({ state: 'unknown' }, 60000)], 1500],
      ['a sign-in just failing', [auto({ state: 'online', authenticated: false, checked_at: at(-10000) }, 60000)], 1500],
      ['a sign-in failing for long', [auto({ state: 'online', authenticated: false, checked_at: at(-40000) }, 5000)], 5000],
      ['the zero time is not a check', [auto({ state: 'online', authenticated: false, checked_at: '0001-01-01T00:00:00Z' })], null],
      ['the soonest check', [auto({ state: 'online' }, 9000), auto({ state: 'offline' }, 4000)], 4000],
      ['a check long ahead', [auto({ state: 'online' }, 600000)], 20000],
      ['a check overdue', [auto({ state: 'online' }, -3000)], 500],
      ['servers the launcher does not refresh', [{ status: { state: 'unknown' }, next_check_at: at(1000) }], null],
    ];
    for (const [what, list, want] of cases) assert.equal(pollDelay(list, now), want, what);
  });
});
