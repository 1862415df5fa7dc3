// What the terminal types for the user: directory changes that no remote
// directory name can break out of, quick commands, and the numbers of the
// reconnect back-off and the side panel.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { describe, it } from 'node:test';

import {
  clampWidth, parseStoredWidth, reconnectDelay, sidePanelDefaults, sidePanelRange,
} from '../../../src/webui/page/terminal/layout.js';
import { directoryCommand, shortcutInput } from '../../../src/webui/page/terminal/shell-input.js';

describe('directory changes', () => {
  it('quotes each path for the shell it is meant for', () => {
    const cases = [
      ['/var/log', '', 'cd -- /var/log\n'],
      ['/srv/a@b_c.d:e%f+g=h,i-j', '', 'cd -- /srv/a@b_c.d:e%f+g=h,i-j\n'],
      ['/home/u/my docs', '', "cd -- '/home/u/my docs'\n"],
      ["/tmp/it's", '', "cd -- '/tmp/it'\\''s'\n"],
      ['-rf', '', 'cd -- -rf\n'],
      ["C:\\Users\\O'Brien", '', "Set-Location -LiteralPath 'C:\\Users\\O''Brien'\r\n"],
      ['d:/data', '', "Set-Location -LiteralPath 'd:/data'\r\n"],
      ['\\\\nas\\share', '', "Set-Location -LiteralPath '\\\\nas\\share'\r\n"],
      // A Windows host names a POSIX-looking path too.
      ['/Users/x', 'windows', "Set-Location -LiteralPath '/Users/x'\r\n"],
      // PowerShell ends a quoted string at typographic quotes as well.
      ['C:\\a\u2018b\u2019c\u201ad\u201be', '', "Set-Location -LiteralPath 'C:\\a\u2018\u2018b\u2019\u2019c\u201a\u201ad\u201b\u201be'\r\n"],
      ['C:\\x\u2019; Remove-Item C:\\ -Recurse; \u2019', '',
        "Set-Location -LiteralPath 'C:\\x\u2019\u2019; Remove-Item C:\\ -Recurse; \u2019\u2019'\r\n"],
    ];
    for (const [input, platform, expected] of cases) assert.equal(directoryCommand(input, platform), expected, input);
  });

  it('refuses paths with control characters, which act as keys whatever the quoting', () => {
    for (const input of ['/tmp/a\nrm -rf ~', '/tmp/a\rb', 'C:\\a\r\nb', '/tmp/\u0015x', '/tmp/\tx', '/tmp/\u007fx', '/x\u0000', '']) {
      assert.equal(directoryCommand(input), null, JSON.stringify(input));
      assert.equal(directoryCommand(input, 'windows'), null, JSON.stringify(input));
    }
  });

  it('brings bash into directories with hostile names and runs nothing they contain', () => {
    const root = mkdtempSync(path.join(tmpdir(), 'tavix-cd-'));
    try {
      const names = ["q'uote", 'sp ace', '$(touch PWNED)', '`touch PWNED`', ';touch PWNED;', '"dq"', '-n', 'back\\slash',
        '*', '~', "a'\\''b", '\u2019ps', '中文 目录', '!hist'];
      for (const name of names) {
        const dir = path.join(root, name);
        mkdirSync(dir, { recursive: true });
        const line = directoryCommand(dir);
        const out = execFileSync('bash', ['--norc', '--noprofile', '-c', `${line}printf %s "$PWD"`], { cwd: root }).toString();
        assert.equal(out, dir, name);
      }
      assert.throws(() => execFileSync('test', ['-e', path.join(root, 'PWNED')]));
    } finally {
      rmSync(root, { recursive: true, force: true });
    }
  });
});

describe('quick commands', () => {
  it('runs direct commands after clearing the prompt and only types the others', () => {
    const cases = [
      [{ cmd: 'df -h', direct: true }, undefined, '\u0015df -h\n'],
      [{ cmd: 'ls\n', direct: true }, undefined, '\u0015ls\n'],
      [{ cmd: 'dir\r', direct: true }, '\u001b', '\u001bdir\r'],
      [{ cmd: 'top', direct: true }, '', 'top\n'],
      [{ cmd: 'top', direct: true }, 7, '\u0015top\n'],
      [{ cmd: 'rm -i x', direct: false }, undefined, 'rm -i x'],
      [{ cmd: '', direct: true }, undefined, ''],
    ];
    for (const [command, clear, expected] of cases) assert.equal(shortcutInput(command, clear), expected, JSON.stringify(command));
  });
});

describe('terminal layout numbers', () => {
  it('backs off 1, 2, 4, 8, then 10 seconds', () => {
    assert.deepEqual([0, 1, 2, 3, 4, 5, 20].map(reconnectDelay), [1000, 2000, 4000, 8000, 10000, 10000, 10000]);
  });

  it('keeps the side panel between its minimum and 60 % of the terminal', () => {
    assert.deepEqual(sidePanelDefaults(1280), { width: 360, min: 300 });
    assert.deepEqual(sidePanelDefaults(1020), { width: 320, min: 280 });
    const wide = sidePanelRange(1000, 300);
    assert.deepEqual(wide, { min: 300, max: 600 });
    assert.deepEqual([100, 450, 900].map((w) => clampWidth(w, wide)), [300, 450, 600]);
    // A narrow terminal: the maximum wins over the minimum.
    assert.deepEqual(sidePanelRange(400, 300), { min: 240, max: 240 });
    assert.deepEqual(sidePanelRange(0, 300), { min: 1, max: 1 });
    assert.deepEqual(['420', ' 380 ', '0', '-5', '12.5', 'abc', null].map(parseStoredWidth), [420, 380, null, null, null, null, null]);
  });
});
