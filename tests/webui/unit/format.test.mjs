// Sizes, intervals and remote version strings as the page shows them.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import {
  formatByteSize, formatInterval, formatRemoteVersion, versionFreshness,
} from '../../../src/webui/page/core/format.js';
import { friendlyError } from '../../../src/webui/page/core/errors.js';

describe('formatting', () => {
  it('writes byte sizes in binary units up to GiB', () => {
    const cases = [
      [0, '0 B'], [-5, '0 B'], ['none', '0 B'], [1023, '1023 B'], [1024, '1.0 KiB'], [1536, '1.5 KiB'],
      [100 * 1024, '100 KiB'], [5 * 1024 ** 3, '5.0 GiB'], [2048 * 1024 ** 3, '2048 GiB'],
    ];
    for (const [value, text] of cases) assert.equal(formatByteSize(value), text, `${value}`);
  });

  it('writes check intervals in the largest whole unit', () => {
    const cases = [
      [-1, '--'], ['soon', '--'], [0, '关闭'], [45, '45 秒'], [60, '1 分钟'], [90, '90 秒'], [600, '10 分钟'],
      [3600, '1 小时'], [7200, '2 小时'], [5400, '90 分钟'],
    ];
    for (const [value, text] of cases) assert.equal(formatInterval(value), text, `${value}`);
  });

  it('compares remote versions by number, then pre-release, never by build', () => {
    const cases = [
      ['v1.2.3', '1.2.3', 'latest'],
      ['1.2', '1.2.0', 'latest'],
      ['1.10.0', '1.9.9', 'latest'],
      ['1.9.9', '1.10.0', 'outdated'],
      ['1.2.3-beta.2', '1.2.3', 'outdated'],
      ['1.2.3-beta.10', '1.2.3-beta.9', 'latest'],
      ['1.2.3-beta', '1.2.3-beta.1', 'outdated'],
      ['1.2.3-alpha', '1.2.3-1', 'latest'],
      ['1.2.3+build.7', '1.2.4', 'outdated'],
      ['1.2.4+build.1', '1.2.4+build.9', 'latest'],
      ['', '1.0', 'unknown'],
      ['nightly', '1.0', 'unknown'],
      ['1.0', '', 'unknown'],
    ];
    for (const [mine, latest, word] of cases) assert.equal(versionFreshness(mine, latest), word, `${mine} vs ${latest}`);
    assert.equal(formatRemoteVersion(' V2.0 '), '2.0');
    assert.equal(formatRemoteVersion('version 2'), 'version 2');
  });
});

describe('error texts', () => {
  it('names known codes in the user\'s words and passes other messages on', () => {
    const cases = [
      [{ code: 'invalid_pin', message: 'pin mismatch' }, 'PIN 不正确。'],
      [{ code: 'probe_failed' }, '未能连接 Tavix，请检查地址及网络。'],
      [{ code: 'something_new', message: 'the remote said no' }, 'the remote said no'],
      // Only the table's own codes count, not what every object has.
      [{ code: 'toString', message: '' }, '操作失败，请再试一次。'],
      ['plain words', 'plain words'],
      [null, '操作失败，请再试一次。'],
      [new Error(''), '操作失败，请再试一次。'],
    ];
    for (const [error, text] of cases) assert.equal(friendlyError(error), text, JSON.stringify(error));
  });
});
