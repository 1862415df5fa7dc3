// The remote files panel against the real launcher's pass-through and the
// fake Tavix instance's file service on a folder of this test: a listing with
// hostile names, an upload in parts and its download, the conflict dialog,
// and the set-user/set-group bits through a permission change.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import {
  chmod, mkdir, mkdtemp, readFile, rm, stat, utimes, writeFile,
} from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';

import { artefactPath, useLauncher } from './support.mjs';

const PIN = 'files-pin-1';
const HERE = path.dirname(fileURLToPath(import.meta.url));
const FAKE_TAVIX = path.join(HERE, '..', 'fakes', 'tavix', 'fake_tavix.js');
const HOSTILE = '<img src=x onerror="window.__pwned=1">&amp;.txt';
const QUOTED_DIR = `it's "quoted" $(id)`;

let instance;
let serverID;

async function startInstance() {
  const child = spawn(process.execPath, [FAKE_TAVIX], { stdio: ['ignore', 'pipe', 'inherit'] });
  const ports = await new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once('line', (line) => resolve(JSON.parse(line)));
    child.once('exit', (code) => reject(new Error(`fake instance exited with ${code}`)));
  });
  return { ...ports, stop: () => child.kill('SIGTERM') };
}

async function control(method, what, body) {
  const answer = await fetch(`http://127.0.0.1:${instance.controlPort}/__fake/${what}`, {
    method, body: body === undefined ? undefined : JSON.stringify(body),
  });
  return answer.json();
}

// A fresh folder for each test, served as the remote's file root.
async function freshRoot() {
  const root = await mkdtemp(path.join(tmpdir(), 'tavix-files-'));
  await control('POST', 'config', { filesRoot: root });
  return root;
}

const sha = (bytes) => createHash('sha256').update(bytes).digest('hex');

const rig = useLauncher({
  pin: PIN,
  async setup() {
    instance = await startInstance();
  },
  async teardown() {
    if (instance) instance.stop();
  },
});

// Unlocks the page, connects the fake instance once, and draws the files
// panel for a session object made here, as the terminal view would give it.
async function openPanel(viewport = { width: 1280, height: 820 }, width = 360) {
  const session = await rig.openUnlocked({ viewport });
  const { page } = session;
  if (!serverID) {
    serverID = await page.evaluate(async (target) => {
      const created = await (await fetch('/api/servers', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ name: '文件', address: target, password: 'secret', save_password: true }),
      })).json();
      if (!created.ok) throw new Error(JSON.stringify(created));
      const connected = await (await fetch(`/api/servers/${created.data.id}/connect`, {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}',
      })).json();
      if (!connected.ok) throw new Error(JSON.stringify(connected));
      return created.data.id;
    }, `http://127.0.0.1:${instance.port}`);
  }
  const listed = await page.evaluate(async ({ id, panelWidth }) => {
    const sidepanel = document.createElement('aside');
    sidepanel.id = 'files-harness';
    sidepanel.style.cssText = `position:fixed;top:0;right:0;bottom:0;width:${panelWidth}px;z-index:40;border-left:1px solid #26313c`;
    document.body.append(sidepanel);
    window.__navigated = [];
    window.__closed = 0;
    window.__filesSession = { id, sidepanel, sideKind: 'files' };
    return window.TavixTerminalFiles.render(window.__filesSession, {
      closePanel: () => { window.__closed += 1; },
      showPanel: () => { window.__filesSession.sideKind = 'files'; },
      navigate: (p) => { window.__navigated.push(p); return true; },
      fit: () => {},
    });
  }, { id: serverID, panelWidth: width });
  return { ...session, listed };
}

async function rowNames(page) {
  return page.$$eval('#files-harness .tf-row .tf-row-name', (els) => els.map((el) => el.textContent));
}

// Waits for a notice of exactly this text, then clears the notices, so the
// next wait sees only what comes after.
async function waitForToast(page, text) {
  await page.waitForFunction((t) => Array.from(document.querySelectorAll('#toast-root .toast-text'))
    .some((el) => el.textContent === t), text);
  await page.evaluate(() => document.getElementById('toast-root').replaceChildren());
}

// Nothing of the panel runs out sideways or below the window, and every
// toolbar button lies inside it.
async function assertFits(page) {
  const misfits = await page.evaluate(() => {
    const out = [];
    const panel = document.querySelector('#files-harness .tf-panel');
    const box = panel.getBoundingClientRect();
    if (box.bottom > window.innerHeight + 0.5) out.push('panel taller than the window');
    for (const el of panel.querySelectorAll('.tf-panel, .tf-location, .tf-toolbar, .tf-list, .tf-foot, .tf-row')) {
      if (el.scrollWidth > el.clientWidth) out.push(`${el.className} overflows`);
    }
    for (const el of panel.querySelectorAll('button, input:not([type=file])')) {
      const r = el.getBoundingClientRect();
      const outside = r.left < box.left - 0.5 || r.right > box.right + 0.5;
      if (el.offsetParent && outside) out.push(`${el.getAttribute('aria-label') || el.textContent} sticks out`);
    }
    return out;
  });
  assert.deepEqual(misfits, []);
}

// Puts files into the panel's chooser, as the upload button's dialog would.
async function chooseFiles(page, files) {
  await page.setInputFiles('#files-harness .tf-chooser', files.map(([name, buffer]) => ({
    name, mimeType: 'application/octet-stream', buffer,
  })));
}

describe('remote files panel', () => {
  it('lists a directory with hostile names as text, in order, and browses into it and back', async () => {
    const root = await freshRoot();
    await writeFile(path.join(root, HOSTILE), 'x'.repeat(1536));
    await writeFile(path.join(root, 'b10.log'), 'ten ten ten');
    await writeFile(path.join(root, 'b9.log'), 'nine');
    await writeFile(path.join(root, '.hidden'), 'h');
    await mkdir(path.join(root, QUOTED_DIR));
    await writeFile(path.join(root, QUOTED_DIR, 'inner.txt'), 'inner');
    const when = new Date(2024, 4, 1, 10, 0, 0);
    await utimes(path.join(root, HOSTILE), when, when);

    const { page, problems, close, listed } = await openPanel();
    try {
      assert.equal(listed, true);
      // Directories first, names in numeric order, the hidden file left out.
      assert.deepEqual(await rowNames(page), [QUOTED_DIR, HOSTILE, 'b9.log', 'b10.log']);
      assert.equal(await page.$$eval('#files-harness img', (els) => els.length), 0);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      const meta = await page.$$eval('#files-harness .tf-row-meta', (els) => els.map((el) => el.textContent));
      assert.equal(meta[1], '1.50 KB · 2024-05-01 10:00:00');
      assert.match(meta[0], /^文件夹 · 07\d\d$/);
      assert.equal(await page.textContent('#files-harness .tf-count'), '4 项');
      assert.equal(await page.inputValue('#files-harness .tf-path'), root);

      // Sorting by size descending keeps the folder on top.
      await page.click('#files-harness [aria-label="排序"]');
      await page.click('.tf-menu .context-item:has-text("按大小")');
      await page.click('#files-harness [aria-label="排序"]');
      await page.click('.tf-menu .context-item:has-text("切换为降序")');
      assert.deepEqual(await rowNames(page), [QUOTED_DIR, HOSTILE, 'b10.log', 'b9.log']);

      // A right click selects the row alone and offers the terminal.
      await page.click(`#files-harness .tf-row:has-text("b9.log")`);
      await page.click('#files-harness .tf-row:has-text("b10.log")', { modifiers: ['Control'] });
      assert.equal(await page.textContent('#files-harness .tf-count'), '4 项 · 已选 2 项');
      assert.equal(await page.textContent('#files-harness .tf-selection-count'), '已选 2 项');
      await page.click('#files-harness .tf-row.is-dir', { button: 'right' });
      assert.equal(await page.textContent('#files-harness .tf-selection-count'), '已选 1 项');
      await page.click('.tf-menu .context-item:has-text("将终端定位到此目录")');
      assert.deepEqual(await page.evaluate(() => window.__navigated), [path.join(root, QUOTED_DIR)]);

      await page.dblclick('#files-harness .tf-row.is-dir');
      await page.waitForFunction(() => document.querySelector('#files-harness .tf-row-name')?.textContent === 'inner.txt');
      assert.equal(await page.inputValue('#files-harness .tf-path'), path.join(root, QUOTED_DIR));
      await page.click('#files-harness [aria-label="上一级"]');
      await page.waitForFunction((n) => document.querySelectorAll('#files-harness .tf-row').length === n, 4);

      // The remote's own failure text shows in the list, as text.
      await page.fill('#files-harness .tf-path', '/etc/<b>nope</b>');
      await page.press('#files-harness .tf-path', 'Enter');
      await page.waitForFunction(() => document.querySelector('#files-harness .tf-foot .tf-count')?.textContent === '读取失败');
      assert.equal(await page.textContent('#files-harness .tf-list-message'), 'path outside the root');
      await page.fill('#files-harness .tf-path', root);
      await page.press('#files-harness .tf-path', 'Enter');
      await page.waitForFunction((n) => document.querySelectorAll('#files-harness .tf-row').length === n, 4);

      await page.click('#files-harness .tf-row:has-text("b9.log")');
      assert.equal(await page.isVisible('#files-harness .tf-selection'), true);
      await assertFits(page);
      await page.screenshot({ path: artefactPath('tavix-terminal-files.png') });
      assert.deepEqual(problems.pageErrors, []);
      assert.deepEqual(await page.evaluate(() => window.__cspViolations), []);
    } finally {
      await close();
      await rm(root, { recursive: true, force: true });
    }
  });

  it('uploads a 20 MiB file in three parts and downloads it byte-identical', async () => {
    const root = await freshRoot();
    const data = randomBytes(20 * 1024 * 1024);
    const { page, close } = await openPanel();
    try {
      await chooseFiles(page, [['big 数据.bin', data]]);
      await waitForToast(page, '已上传 1 个文件');
      const log = await control('GET', 'files-log');
      assert.deepEqual(log.filter((e) => 'part' in e).map((e) => [e.part, e.of, e.bytes]),
        [[0, 3, 8 * 1024 * 1024], [1, 3, 8 * 1024 * 1024], [2, 3, 4 * 1024 * 1024]]);
      assert.equal(sha(await readFile(path.join(root, 'big 数据.bin'))), sha(data));
      await page.waitForSelector('#files-harness .tf-row:has-text("big 数据.bin")');
      assert.equal(await page.isHidden('#files-harness .tf-progress'), true);

      await page.click('#files-harness .tf-row:has-text("big 数据.bin")', { button: 'right' });
      const [download] = await Promise.all([
        page.waitForEvent('download'),
        page.click('.tf-menu .context-item:has-text("下载")'),
      ]);
      assert.equal(download.suggestedFilename(), 'big 数据.bin');
      assert.equal(sha(await readFile(await download.path())), sha(data));
    } finally {
      await close();
      await rm(root, { recursive: true, force: true });
    }
  });

  it('asks about name conflicts, and skip, keep, replace and cancel do what they say', async () => {
    const root = await freshRoot();
    await writeFile(path.join(root, 'a.txt'), 'old a');
    await writeFile(path.join(root, 'b.txt'), 'old b');
    await mkdir(path.join(root, 'docs'));
    const { page, close } = await openPanel({ width: 1040, height: 680 }, 300);
    const dialog = '.tf-conflict';
    try {
      // Skip for all: the second conflict asks nothing; the third file is new.
      await chooseFiles(page, [['a.txt', Buffer.from('new a')], ['b.txt', Buffer.from('new b')], ['c.txt', Buffer.from('c')]]);
      await page.waitForSelector(dialog);
      assert.equal(await page.textContent(`${dialog} .modal-title`), '目标位置已有同名项目');
      assert.equal(await page.textContent(`${dialog} .tf-conflict-name`), 'a.txt');
      assert.equal(await page.isEnabled(`${dialog} [data-conflict="replace"]`), true);
      await page.check(`${dialog} input[name="apply_all"]`);
      await page.click(`${dialog} [data-conflict="skip"]`);
      await waitForToast(page, '已上传 1 个文件，跳过 2 个');
      assert.equal(await readFile(path.join(root, 'a.txt'), 'utf8'), 'old a');
      assert.equal(await readFile(path.join(root, 'b.txt'), 'utf8'), 'old b');
      assert.equal(await readFile(path.join(root, 'c.txt'), 'utf8'), 'c');

      // Replace, then keep both.
      await chooseFiles(page, [['a.txt', Buffer.from('newer a')]]);
      await page.click(`${dialog} [data-conflict="replace"]`);
      await waitForToast(page, '已上传 1 个文件');
      assert.equal(await readFile(path.join(root, 'a.txt'), 'utf8'), 'newer a');
      await page.waitForSelector(dialog, { state: 'detached' });
      await chooseFiles(page, [['b.txt', Buffer.from('second b')]]);
      await page.click(`${dialog} [data-conflict="keep"]`);
      await page.waitForSelector('#files-harness .tf-row:has-text("b (1).txt")');
      assert.equal(await readFile(path.join(root, 'b (1).txt'), 'utf8'), 'second b');
      assert.equal(await readFile(path.join(root, 'b.txt'), 'utf8'), 'old b');

      // A folder of that name cannot be replaced; closing the dialog cancels.
      await chooseFiles(page, [['docs', Buffer.from('not a folder')]]);
      await page.waitForSelector(dialog);
      assert.equal(await page.isDisabled(`${dialog} [data-conflict="replace"]`), true);
      assert.equal(await page.getAttribute(`${dialog} [data-conflict="replace"]`, 'title'), '同名目录不能直接替换');
      assert.match(await page.textContent(dialog), /同名目录不能直接替换，可以跳过或保留两者。/);
      await page.keyboard.press('Escape');
      await waitForToast(page, '上传已取消');
      assert.equal((await stat(path.join(root, 'docs'))).isDirectory(), true);

      const finishes = (await control('GET', 'files-log')).filter((e) => 'finish' in e).map((e) => `${e.finish}:${e.action}`);
      assert.deepEqual(finishes, [
        'a.txt:', 'a.txt:skip', 'b.txt:', 'b.txt:skip', 'c.txt:',
        'a.txt:', 'a.txt:replace', 'b.txt:', 'b.txt:keep', 'docs:', 'docs:cancel',
      ]);
      await assertFits(page);
    } finally {
      await close();
      await rm(root, { recursive: true, force: true });
    }
  });

  it('saves edited UTF-8 text, creates a folder, and opens a favourite in the panel and the terminal', async () => {
    const root = await freshRoot();
    await writeFile(path.join(root, 'notes.md'), '旧内容\n');
    const { page, close } = await openPanel();
    try {
      await page.dblclick('#files-harness .tf-row:has-text("notes.md")');
      await page.waitForSelector('.tf-editor-modal');
      assert.equal(await page.inputValue('.tf-editor'), '旧内容\n');
      assert.equal(await page.textContent('.tf-editor-path'), `${path.join(root, 'notes.md')} · 10 B`);
      await page.fill('.tf-editor', '新内容 ✓\n<script>x</script>\n');
      await page.click('.tf-editor-modal button[type="submit"]');
      await waitForToast(page, '文件已保存');
      assert.equal(await readFile(path.join(root, 'notes.md'), 'utf8'), '新内容 ✓\n<script>x</script>\n');

      await page.click('#files-harness [aria-label="新建目录"]');
      await page.fill('.tf-form input[name="name"]', '项目');
      await page.click('.tf-form [data-form-submit]');
      await waitForToast(page, '目录已创建');
      assert.equal((await stat(path.join(root, '项目'))).isDirectory(), true);

      // Favour the new folder from its menu, go elsewhere, and open it again.
      await page.click('#files-harness .tf-row:has-text("项目")', { button: 'right' });
      await page.click('.tf-menu .context-item:has-text("收藏此目录")');
      await page.click('.tf-form [data-form-submit]');
      await waitForToast(page, '已收藏目录');
      const kept = await page.evaluate(async (id) => {
        const answer = await fetch(`/api/servers/${id}/files/favorites`);
        return (await answer.json()).data;
      }, serverID);
      assert.deepEqual(kept.favorites, [{ root_id: 'fs', name: '项目', path: path.join(root, '项目') }]);
      await page.waitForSelector('#files-harness .tf-chip:has-text("项目")');
      await page.evaluate(() => { window.__navigated = []; });
      await page.click('#files-harness .tf-chip:has-text("项目") .tf-chip-name');
      await page.waitForFunction(() => document.querySelector('#files-harness .tf-list-message')?.textContent === '此目录为空');
      assert.equal(await page.inputValue('#files-harness .tf-path'), path.join(root, '项目'));
      assert.deepEqual(await page.evaluate(() => window.__navigated), [path.join(root, '项目')]);
      assert.equal(await page.getAttribute('#files-harness .tf-star', 'aria-label'), '取消收藏当前目录');
      await page.click('#files-harness .tf-star');
      await waitForToast(page, '已取消收藏当前目录');
      await page.waitForSelector('#files-harness .tf-chip-empty:has-text("尚未收藏目录")');
    } finally {
      await close();
      await rm(root, { recursive: true, force: true });
    }
  });

  it('copies and moves through the panel clipboard, renames with F2 and deletes with Delete', async () => {
    const root = await freshRoot();
    await mkdir(path.join(root, 'dest'));
    await writeFile(path.join(root, 'one.txt'), '1');
    await writeFile(path.join(root, 'two.txt'), '2');
    const { page, close } = await openPanel();
    const row = (name) => `#files-harness .tf-row:has-text("${name}")`;
    try {
      // Both files selected, copied with the keys, pasted inside "dest".
      await page.click(row('one.txt'));
      await page.click(row('two.txt'), { modifiers: ['Control'] });
      await page.focus(row('two.txt'));
      await page.keyboard.press('Control+c');
      await waitForToast(page, '已复制 2 项，可在目标目录粘贴');
      await page.dblclick(row('dest'));
      await page.waitForFunction(() => document.querySelector('#files-harness .tf-list-message')?.textContent === '此目录为空');
      await page.focus('#files-harness .tf-list');
      await page.keyboard.press('Control+v');
      await waitForToast(page, '已复制 2 项');
      await page.waitForSelector(row('two.txt'));
      assert.equal(await readFile(path.join(root, 'dest', 'one.txt'), 'utf8'), '1');
      assert.equal(await readFile(path.join(root, 'one.txt'), 'utf8'), '1');

      // F2 renames the focused row.
      await page.focus(row('one.txt'));
      await page.keyboard.press('F2');
      await page.fill('.tf-form input[name="name"]', 'uno.txt');
      await page.click('.tf-form [data-form-submit]');
      await waitForToast(page, '已重命名');
      await page.waitForSelector(row('uno.txt'));

      // Cut in "dest", paste at the top: a move, and the clipboard is spent.
      await page.click(row('uno.txt'));
      await page.keyboard.press('Control+x');
      await waitForToast(page, '已剪切 1 项，可在目标目录粘贴');
      await page.click('#files-harness [aria-label="上一级"]');
      await page.waitForSelector(row('dest'));
      await page.focus('#files-harness .tf-list');
      await page.keyboard.press('Control+v');
      await waitForToast(page, '已移动 1 项');
      await page.waitForSelector(row('uno.txt'));
      await assert.rejects(stat(path.join(root, 'dest', 'uno.txt')));
      await page.focus('#files-harness .tf-list');
      await page.keyboard.press('Control+v');
      await waitForToast(page, '剪贴板为空');

      // Delete asks first and removes only what it named.
      await page.focus(row('uno.txt'));
      await page.keyboard.press('Delete');
      assert.equal(await page.textContent('#confirm-message'), '确定删除“uno.txt”？此操作不可恢复。');
      await page.click('[data-confirm-accept]');
      await waitForToast(page, '已删除');
      await assert.rejects(stat(path.join(root, 'uno.txt')));
      assert.equal(await readFile(path.join(root, 'two.txt'), 'utf8'), '2');
    } finally {
      await close();
      await rm(root, { recursive: true, force: true });
    }
  });

  it('changes permissions without dropping the set-group bit of a folder', async () => {
    const root = await freshRoot();
    const shared = path.join(root, 'shared');
    await mkdir(shared);
    await writeFile(path.join(shared, 'inside.txt'), 'x');
    await chmod(shared, 0o2775);
    const { page, close } = await openPanel();
    try {
      await page.click('#files-harness .tf-row:has-text("shared")', { button: 'right' });
      await page.click('.tf-menu .context-item:has-text("权限")');
      await page.waitForSelector('.tf-form input[name="mode"]');
      assert.equal(await page.inputValue('.tf-form input[name="mode"]'), '775');
      await page.fill('.tf-form input[name="mode"]', '750');
      await page.check('.tf-form input[name="recursive"]');
      await page.click('.tf-form [data-form-submit]');
      await waitForToast(page, '权限已修改');
      assert.equal((await stat(shared)).mode & 0o7777, 0o2750);
      assert.equal((await stat(path.join(shared, 'inside.txt'))).mode & 0o7777, 0o750);
    } finally {
      await close();
      await rm(root, { recursive: true, force: true });
    }
  });
});
