// The SSH list without a page: filters and search, page buttons, the stored
// and the automatic page size, the cells of the live figures and ordering.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import {
  autoPageSize, filterEntries, formatPercent, metricCells, pageItems, pingCell, reorderedEntries, systemCell,
} from '../../../src/webui/page/ssh/list/model.js';
import { PAGE_SIZE_STORAGE_KEY, readStoredPageSize } from '../../../src/webui/page/ssh/state.js';

const ids = (list) => list.map((entry) => entry.id).join('');

describe('SSH list filters', () => {
  const entries = [
    { id: 'a', name: 'Web', host: '10.0.0.1', username: 'root', port: 22 },
    { id: 'b', name: 'DB', host: 'db.example', username: 'admin', port: 2222, favorite: true },
    { id: 'c', name: 'Cache', host: 'cache.example', username: 'ops', port: 22, active: true },
    { id: 'd', name: 'Edge', host: 'edge.example', username: 'Root', port: 22, favorite: true },
  ];

  it('keeps favourites first and filters by favourite, connection (reported or open here) and search', () => {
    const open = new Set(['a']);
    const cases = [
      ['all', '', 'bdac'],
      ['favorite', '', 'bd'],
      ['active', '', 'ac'],
      ['all', 'root', 'da'],
      ['all', '2222', 'b'],
      ['all', 'example', 'bdc'],
      ['active', 'cache', 'c'],
      ['favorite', '10.0', ''],
    ];
    for (const [filter, search, want] of cases) assert.equal(ids(filterEntries(entries, filter, search, open)), want, `${filter} ${search}`);
  });

  it('moves a row only within its group, before or after the target', () => {
    const list = [
      { id: 'f1', favorite: true }, { id: 'f2', favorite: true }, { id: 'a' }, { id: 'b' }, { id: 'c' },
    ];
    assert.equal(ids(reorderedEntries(list, 'c', 'a', false)), 'f1f2cab');
    assert.equal(ids(reorderedEntries(list, 'a', 'c', true)), 'f1f2bca');
    assert.equal(ids(reorderedEntries(list, 'f2', 'f1', false)), 'f2f1abc');
    assert.equal(reorderedEntries(list, 'f1', 'b', true), null);
    assert.equal(reorderedEntries(list, 'a', 'f2', false), null);
  });
});

describe('SSH list pages', () => {
  it('shows every page up to five, else the ends and the neighbours of the current one', () => {
    const cases = [
      [1, 1, [1]],
      [3, 5, [1, 2, 3, 4, 5]],
      [1, 6, [1, 2, '…', 6]],
      [6, 12, [1, '…', 5, 6, 7, '…', 12]],
      [2, 12, [1, 2, 3, '…', 12]],
      [12, 12, [1, '…', 11, 12]],
      [3, 7, [1, 2, 3, 4, '…', 7]],
    ];
    for (const [current, pages, want] of cases) assert.deepEqual(pageItems(current, pages), want, `${current}/${pages}`);
  });

  it('fits rows into the area, guessing from the window before the area has a height', () => {
    const cases = [
      [700, 70, 900, 10],
      [69, 70, 900, 1],
      [700, 0, 900, 10],
      [0, 70, 800, 7],
      [0, 70, 300, 1],
      [0, 50, 300, 2],
    ];
    for (const [area, row, windowHeight, want] of cases) {
      assert.equal(autoPageSize(area, row, windowHeight), want, `${area} ${row} ${windowHeight}`);
    }
  });

  it('reads a stored page size only when it is one of the choices', () => {
    const stored = new Map();
    globalThis.window = { localStorage: { getItem: (key) => (stored.has(key) ? stored.get(key) : null) } };
    try {
      const cases = [[null, 'auto'], ['20', 20], ['15', 'auto'], ['auto', 'auto'], ['100', 100], ['20.0', 'auto'], ['x', 'auto']];
      for (const [text, want] of cases) {
        if (text === null) stored.delete(PAGE_SIZE_STORAGE_KEY);
        else stored.set(PAGE_SIZE_STORAGE_KEY, text);
        assert.equal(readStoredPageSize(), want, String(text));
      }
    } finally {
      delete globalThis.window;
    }
  });
});

describe('SSH list cells', () => {
  it('formats percentages with their bar colour', () => {
    const cases = [
      [0.05, '<0.1%', ''],
      [12.34, '12%', ''],
      [7.24, '7.2%', ''],
      [0, '0.0%', ''],
      [64.9, '65%', ''],
      [65, '65%', 'warn'],
      [85, '85%', 'high'],
      [100, '100%', 'high'],
      [100.5, '--', null],
      [-1, '--', null],
      [undefined, '--', null],
      [null, '--', null],
    ];
    for (const [value, text, level] of cases) assert.deepEqual(formatPercent(value), { text, level }, String(value));
  });

  it('shows an entry never measured as waiting for its figures', () => {
    const entry = { status: { state: 'unknown', latency_ms: 0 } };
    assert.deepEqual(systemCell(entry), { name: '待采集', arch: '', title: '' });
    const metrics = metricCells(entry);
    assert.deepEqual([metrics.cpu.text, metrics.memory.text, metrics.disk.text], ['--', '--', '--']);
    assert.equal(pingCell(entry).text, '--');
  });

  it('takes memory and disk from used and total, and names the system or its failure', () => {
    const entry = {
      system: {
        os_name: 'Debian 12', architecture: 'x86_64', cpu_percent: 12.34, cpu_model: 'Xeon', cpu_cores: 4,
        memory_used: 512 * 1024 * 1024, memory_total: 1024 * 1024 * 1024, disk_used: 90, disk_total: 100,
        collected_at: '2025-03-01T08:00:00Z',
      },
    };
    const metrics = metricCells(entry);
    assert.deepEqual([metrics.cpu.text, metrics.memory.text, metrics.disk.text], ['12%', '50%', '90%']);
    assert.equal(metrics.disk.level, 'high');
    assert.match(metrics.cpu.title, /^Xeon · 4 核\n采集时间 /);
    assert.match(metrics.memory.title, /^已用 512 MiB \/ 共 1\.0 GiB\n/);
    const system = systemCell(entry);
    assert.equal(system.name, 'Debian 12');
    assert.equal(system.arch, 'x86_64');
    assert.equal(systemCell({ system: { error: 'uname failed', collected_at: '0001-01-01T00:00:00Z' } }).name, '不可用');
    assert.equal(metricCells({ system: { cpu_percent: 5 } }).memory.text, '--');
  });

  it('shows ping, else the SSH latency of a reached host as a fallback, else nothing', () => {
    const cases = [
      [{ ping_ms: 12, status: { state: 'connected', latency_ms: 30 } }, '12 ms', false],
      [{ status: { state: 'connected', latency_ms: 30 } }, '30 ms', true],
      [{ status: { state: 'disconnected', latency_ms: 0 } }, '0 ms', true],
      [{ status: { state: 'unknown', latency_ms: 0 } }, '--', false],
      [{ status: { state: 'unknown', latency_ms: 8 } }, '8 ms', true],
      [{ status: {} }, '--', false],
    ];
    for (const [entry, text, fallback] of cases) {
      const cell = pingCell(entry);
      assert.deepEqual([cell.text, cell.fallback], [text, fallback], JSON.stringify(entry));
      if (fallback) assert.equal(cell.title, 'Ping 不可用，暂显示 SSH 连接延迟');
    }
    assert.equal(pingCell({ ping_ms: 0, ping_error: 'icmp blocked', status: {} }).title, 'icmp blocked');
  });
});
