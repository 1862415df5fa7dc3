// The permission editor's mode rules: reading numbers, octal and "rwx" texts,
// and keeping the typed text, the matrix and the special digit in step.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { renderField } from '../../../src/webui/page/permission-editor/field.js';
import {
  matrixOfTyped, modeFromMatrix, normalizeMode, rwxText,
} from '../../../src/webui/page/permission-editor/mode.js';

describe('permission modes', () => {
  it('normalises numbers, octal texts and rwx texts, else answers the fallback', () => {
    const cases = [
      [493, '755'], [0, '000'], [0o2775, '2775'], [0o17777, '7777'], [7.9, '007'], [-1, '755'], [NaN, '755'],
      ['0o644', '644'], ['0O4755', '4755'], ['0644', '644'], [' 4755 ', '4755'], ['0o0644', '644'], ['0o64', '755'],
      ['drwxr-sr-x', '755'], ['rwSr--r--', '644'], ['-rwsr-xr-t', '755'], ['dgrwxrwsr-x', '775'], ['rw-r--r', '755'],
      ['abc', '755'], ['', '755'], [null, '755'], ['8755', '755'], ['75', '755'],
    ];
    for (const [value, mode] of cases) assert.equal(normalizeMode(value), mode, String(value));
    assert.equal(normalizeMode('abc', '644'), '644');
  });

  it('reads the last three digits as rwx', () => {
    for (const [mode, text] of [['755', 'rwxr-xr-x'], ['2750', 'rwxr-x---'], ['000', '---------'], ['junk', 'rwxr-xr-x']]) {
      assert.equal(rwxText(mode), text, mode);
    }
  });

  it('moves the matrix only for whole modes and keeps a typed special digit', () => {
    assert.equal(matrixOfTyped('75'), null);
    assert.equal(matrixOfTyped('75a'), null);
    assert.deepEqual(matrixOfTyped('750'), [7, 5, 0]);
    assert.deepEqual(matrixOfTyped('2775'), [7, 7, 5]);
    // Clearing the group's write box of 2775.
    assert.equal(modeFromMatrix('2775', [7, 5, 5]), '2755');
    assert.equal(modeFromMatrix('775', [7, 5, 5]), '755');
    assert.equal(modeFromMatrix('27', [6, 4, 4]), '644');
  });

  it('draws the normalised value and escapes what the caller names', () => {
    const html = renderField({ name: 'mode', label: '<b>权限模式</b>', value: 'rwxr-x---', pattern: '[0-7]{3,4}', required: true, maxlength: 4 });
    assert.match(html, /id="permission-field-mode"/);
    assert.match(html, /value="750"/);
    assert.match(html, />rwxr-x---</);
    assert.match(html, /pattern="\[0-7\]\{3,4\}" required maxlength="4"/);
    assert.ok(html.includes('&lt;b&gt;权限模式&lt;/b&gt;') && !html.includes('<b>'));
    // Owner read, write and execute and group read checked; group write not.
    assert.match(html, /data-permission-class="0" data-permission-bit="2" title="文件所有者：写入" aria-label="文件所有者：写入" checked/);
    assert.match(html, /data-permission-class="1" data-permission-bit="2" title="所属用户组：写入" aria-label="所属用户组：写入">/);
    assert.equal((html.match(/ checked/g) || []).length, 5);
  });
});
