// The SFTP panel of an SSH terminal against the real launcher and a real
// sshd: the home listing by its absolute path, make directory, an upload
// downloaded back byte for byte, rename, delete, a set-group-id directory
// through the permission dialog (checked on the sshd's own file system),
// favourites across a reload, the layout of a small window, and the shell
// sent to the panel's folders from wherever it stands.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import {
  chown, mkdir, mkdtemp, readFile, realpath, rm, stat,
} from 'node:fs/promises';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { describe, it } from 'node:test';

import {
  artefactPath, screenMatches, typeLine, useLauncherAndSshd,
} from './support.mjs';

const PIN = 'sftp-pin-1';
const PANEL = '.ssh-files-panel';
const DIALOG = '#modal-root .tf-form';

let entryID = '';
let home = '';
let account = { uid: 0, gid: 0 };
// A folder of this run in the test account's home, so that runs and other
// tests never meet.
let work = '';

const rig = useLauncherAndSshd({
  pin: PIN,
  async setup({ sshd }) {
    const fields = execFileSync('getent', ['passwd', sshd.user], { encoding: 'utf8' }).trim().split(':');
    account = { uid: Number(fields[2]), gid: Number(fields[3]) };
    home = await realpath(fields[5]);
    work = await mkdtemp(path.join(home, 'tavix-sftp-'));
    await chown(work, account.uid, account.gid);
  },
  async teardown() {
    if (work) await rm(work, { recursive: true, force: true });
  },
});

// An entry with the account's password saved and the sshd's host key pinned,
// so that connecting asks nothing.
async function ensureEntry(page) {
  if (entryID) return;
  entryID = await page.evaluate(async (s) => {
    const answer = await (await fetch('/api/ssh/entries', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({
        name: 'SFTP 主机', host: '127.0.0.1', port: s.port, username: s.user, auth_type: 'password',
        password: s.password, save_secret: true, host_key_fingerprint: s.fingerprint,
      }),
    })).json();
    if (!answer.ok) throw new Error(JSON.stringify(answer));
    return answer.data.id;
  }, { port: rig.sshd.port, user: rig.sshd.user, password: rig.sshd.password, fingerprint: rig.sshd.fingerprint });
}

// Connects the entry from the SSH list, waits for its shell to be ready and
// opens the SFTP panel; answers once the first directory is listed.
async function connectAndOpen(page) {
  await page.click('#ssh-overview-tab');
  await page.evaluate(() => window.TavixSSH.reload());
  await page.dblclick(`#ssh-table-body tr[data-entry-id="${entryID}"]`);
  await page.waitForSelector('.ssh-shell-tab[data-status="connected"]');
  await page.click('.ssh-terminal [data-tool="files"]');
  await page.waitForSelector(`${PANEL} .tf-row`);
}

async function openPanel(viewport = { width: 1280, height: 820 }) {
  const session = await rig.openUnlocked({ viewport });
  await ensureEntry(session.page);
  await connectAndOpen(session.page);
  return session;
}

async function rowNames(page) {
  return page.$$eval(`${PANEL} .tf-row .tf-row-name`, (els) => els.map((el) => el.textContent));
}

async function waitForToast(page, text) {
  await page.waitForFunction((t) => Array.from(document.querySelectorAll('#toast-root .toast-text'))
    .some((el) => el.textContent === t), text);
  await page.evaluate(() => document.getElementById('toast-root').replaceChildren());
}

// Waits for the listing under way to end: a toast of an operation shows once
// its listing has begun.
async function listed(page) {
  await page.waitForFunction((sel) => {
    const message = document.querySelector(`${sel} [data-list-state]`);
    return !message || message.textContent !== '正在读取目录';
  }, PANEL);
}

// Lists a directory through the path field.
async function go(page, dir) {
  await page.fill(`${PANEL} .tf-path`, dir);
  await page.press(`${PANEL} .tf-path`, 'Enter');
  await listed(page);
  assert.equal(await page.inputValue(`${PANEL} .tf-path`), dir);
}

async function row(page, name) {
  return page.waitForSelector(`${PANEL} .tf-row[data-path="${path.posix.join(work, name)}"]`);
}

async function rowMenu(page, name, item) {
  await (await row(page, name)).$('.tf-row-more').then((button) => button.click());
  await page.click(`.tf-menu .context-item:has-text("${item}")`);
}

async function submitForm(page, values) {
  await page.waitForSelector(DIALOG);
  for (const [name, value] of Object.entries(values)) await page.fill(`${DIALOG} [name="${name}"]`, value);
  await page.click(`${DIALOG} [data-form-submit]`);
}

const escapeRegExp = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

const modeOf = async (file) => ((await stat(file)).mode & 0o7777).toString(8);

// Nothing of the panel runs out of the window or sideways, and every control
// lies inside it.
async function assertFits(page) {
  const misfits = await page.evaluate((sel) => {
    const out = [];
    const panel = document.querySelector(sel);
    const box = panel.getBoundingClientRect();
    if (box.bottom > window.innerHeight + 0.5 || box.right > window.innerWidth + 0.5) out.push('panel outside the window');
    if (box.width < 280) out.push(`panel only ${box.width} wide`);
    for (const el of panel.querySelectorAll('.tf-location, .tf-toolbar, .tf-list, .tf-foot, .tf-row, .tf-favorites')) {
      if (el.scrollWidth > el.clientWidth + 0.5) out.push(`${el.className} overflows`);
    }
    for (const el of panel.querySelectorAll('button, input:not([type=file])')) {
      const r = el.getBoundingClientRect();
      if (el.offsetParent && (r.left < box.left - 0.5 || r.right > box.right + 0.5 || r.bottom > box.bottom + 0.5)) {
        out.push(`${el.getAttribute('aria-label') || el.textContent} sticks out`);
      }
    }
    return out;
  }, PANEL);
  assert.deepEqual(misfits, []);
}

describe('SFTP panel', () => {
  it('lists the home directory, makes, uploads, downloads, renames and deletes', async () => {
    const { page, problems, close } = await openPanel();
    try {
      // The login directory by its absolute path: its own files, directories first.
      assert.equal(await page.inputValue(`${PANEL} .tf-path`), home);
      const names = await rowNames(page);
      assert.ok(names.includes('.profile') && names.includes(path.basename(work)), names.join(','));
      const dirs = await page.$$eval(`${PANEL} .tf-row`, (rows) => rows.map((r) => r.classList.contains('is-dir')));
      assert.deepEqual(dirs, [...dirs].sort((a, b) => Number(b) - Number(a)));
      assert.match(await page.textContent(`${PANEL} .tf-row[data-path="${home}/.profile"] .tf-row-meta`), /^\d+(\.\d)? (B|KB) · -rw/);
      assert.equal(await page.textContent(`${PANEL} .tf-count`), `${names.length} 个项目`);
      // Up from the login directory goes to the folder above it.
      await page.click(`${PANEL} [aria-label="上一级"]`);
      await page.waitForSelector(`${PANEL} .tf-row[data-path="${home}"]`);
      assert.equal(await page.inputValue(`${PANEL} .tf-path`), path.dirname(home));

      await go(page, work);
      assert.equal(await page.textContent(`${PANEL} .tf-list-message`), '目录为空');

      // Make a directory.
      await page.click(`${PANEL} [aria-label="新建目录"]`);
      await submitForm(page, { name: 'releases' });
      await waitForToast(page, '远程目录已创建');
      await row(page, 'releases');
      assert.equal((await stat(path.join(work, 'releases'))).isDirectory(), true);

      // Upload two files, then download one back by double click.
      const bytes = randomBytes(300 * 1024 + 7);
      await page.setInputFiles(`${PANEL} .tf-chooser`, [
        { name: 'blob.bin', mimeType: 'application/octet-stream', buffer: bytes },
        { name: 'note.txt', mimeType: 'text/plain', buffer: Buffer.from('hello') },
      ]);
      await waitForToast(page, '已上传 2 个文件');
      await row(page, 'note.txt');
      assert.deepEqual(await readFile(path.join(work, 'blob.bin')), bytes);
      const downloading = page.waitForEvent('download');
      await (await row(page, 'blob.bin')).dblclick();
      const download = await downloading;
      assert.equal(download.suggestedFilename(), 'blob.bin');
      assert.deepEqual(await readFile(await download.path()), bytes);

      // Rename, then delete with confirmation.
      await rowMenu(page, 'note.txt', '重命名');
      assert.equal(await page.inputValue(`${DIALOG} [name="name"]`), 'note.txt');
      await submitForm(page, { name: 'renamed.txt' });
      await waitForToast(page, '已重命名');
      await row(page, 'renamed.txt');
      assert.equal(await readFile(path.join(work, 'renamed.txt'), 'utf8'), 'hello');

      await (await row(page, 'renamed.txt')).click();
      await page.keyboard.press('Delete');
      await page.click('#modal-root .button.danger');
      await waitForToast(page, '远程项目已删除');
      await listed(page);
      assert.deepEqual(await rowNames(page), ['releases', 'blob.bin']);
      await assert.rejects(stat(path.join(work, 'renamed.txt')), { code: 'ENOENT' });

      // Without a selection the toolbar's download asks for one.
      await page.click(`${PANEL} [aria-label="下载所选"]`);
      await waitForToast(page, '请先选择文件');
      assert.deepEqual(problems.pageErrors, []);
    } finally {
      await close();
    }
  });

  it('keeps the set-group-id bit of a directory through the permission dialog', async () => {
    const { page, problems, close } = await openPanel();
    const shared = path.join(work, 'shared');
    try {
      await go(page, work);
      await page.click(`${PANEL} [aria-label="新建目录"]`);
      await submitForm(page, { name: 'shared' });
      await waitForToast(page, '远程目录已创建');

      await rowMenu(page, 'shared', '权限与归属');
      await page.waitForSelector(`${DIALOG} .permission-input`);
      assert.equal(await page.evaluate(() => document.activeElement?.name), 'mode');
      assert.equal(await page.inputValue(`${DIALOG} [name="uid"]`), String(account.uid));
      await page.fill(`${DIALOG} [name="mode"]`, '2775');
      assert.equal(await page.textContent(`${DIALOG} .permission-rwx`), 'rwxrwxr-x');
      await page.click(`${DIALOG} [data-form-submit]`);
      await waitForToast(page, '权限与归属已更新');
      assert.equal(await modeOf(shared), '2775');

      // Reopened, the dialog starts from 2775; clearing the group's write box
      // keeps the special digit.
      await rowMenu(page, 'shared', '权限与归属');
      await page.waitForSelector(`${DIALOG} .permission-input`);
      assert.equal(await page.inputValue(`${DIALOG} [name="mode"]`), '2775');
      await page.uncheck(`${DIALOG} .permission-check[data-permission-class="1"][data-permission-bit="2"]`);
      assert.equal(await page.inputValue(`${DIALOG} [name="mode"]`), '2755');
      await page.click(`${DIALOG} [data-form-submit]`);
      await waitForToast(page, '权限与归属已更新');
      assert.equal(await modeOf(shared), '2755');
      assert.match(await page.textContent(`${PANEL} .tf-row[data-path="${shared}"] .tf-row-meta`), /^dgrwxr-xr-x · \d+:\d+$/);
      assert.deepEqual(problems.pageErrors, []);
    } finally {
      await close();
    }
  });

  it('sends the shell to the panel\'s folders by their absolute paths wherever it stands, at 1040×680', async () => {
    const { page, problems, close } = await openPanel({ width: 1040, height: 680 });
    const pane = '.ssh-shell-pane:not([hidden])';
    const shared = path.join(work, '共享 dir');
    const gone = path.join(work, 'gone');
    const chip = (dir) => `${PANEL} .tf-chip[title="${dir}"]`;
    try {
      for (const dir of [shared, gone]) {
        await mkdir(dir);
        await chown(dir, account.uid, account.gid);
      }
      // A favourite of the removed folder, and one kept by its name alone
      // relative to the login directory, the way the panel once stored them.
      await go(page, gone);
      await page.click(`${PANEL} .tf-star`);
      await page.waitForSelector(`${chip(gone)}.is-current`);
      await rm(gone, { recursive: true });
      const relative = path.relative(home, shared);
      await page.evaluate(([id, kept]) => {
        const all = JSON.parse(localStorage.getItem('tavix-ssh-file-favorites'));
        all[id].push({ path: kept, name: '共享 dir' });
        localStorage.setItem('tavix-ssh-file-favorites', JSON.stringify(all));
      }, [entryID, relative]);

      const cases = [
        { name: 'the toolbar, at the folder', at: shared, run: () => page.click(`${PANEL} [aria-label="终端定位到当前目录"]`), cwd: shared },
        { name: 'a folder\'s row menu', at: work, run: () => rowMenu(page, '共享 dir', '终端定位到此目录'), cwd: shared },
        { name: 'a favourite kept relative', at: work, run: () => page.click(chip(relative)), cwd: shared },
        { name: 'the same favourite, now absolute', at: home, run: () => page.click(chip(shared)), cwd: shared },
        { name: 'a favourite of a removed folder', at: work, run: () => page.click(chip(gone)), cwd: '/tmp', refused: true },
      ];
      for (const [i, c] of cases.entries()) {
        await go(page, c.at);
        await typeLine(page, pane, 'cd /tmp');
        await c.run();
        if (c.refused) {
          await page.waitForSelector('#toast-root .toast.is-error');
          assert.match(await page.textContent('#toast-root .toast.is-error .toast-text'), /^终端未能定位到远程目录：读取远程文件信息失败：/, c.name);
          assert.equal(await page.$('#toast-root .toast:not(.is-error)'), null, c.name);
          await page.evaluate(() => document.getElementById('toast-root').replaceChildren());
        } else {
          await waitForToast(page, '终端已定位到远程目录');
        }
        await typeLine(page, pane, `echo "cwd-${i}:$(pwd)"`);
        await screenMatches(page, pane, new RegExp(`^cwd-${i}:${escapeRegExp(c.cwd)}$`, 'm'));
      }
      // The relative favourite was kept under its absolute path from then on.
      const stored = await page.evaluate((id) => JSON.parse(localStorage.getItem('tavix-ssh-file-favorites'))[id], entryID);
      assert.deepEqual(stored, [{ path: gone, name: 'gone' }, { path: shared, name: '共享 dir' }]);
      await page.screenshot({ path: artefactPath('tavix-ssh-files-locate-1040x680.png') });
      assert.deepEqual(problems.pageErrors, []);
    } finally {
      await page.evaluate(() => localStorage.removeItem('tavix-ssh-file-favorites'));
      await close();
    }
  });

  it('keeps favourites across a reload and fits a small window', async () => {
    const { page, problems, close } = await openPanel({ width: 1040, height: 680 });
    const chip = `${PANEL} .tf-chip[title="${work}"]`;
    try {
      await go(page, work);
      await page.click(`${PANEL} .tf-star`);
      await page.waitForSelector(`${chip}.is-current`);
      await assertFits(page);

      await page.setViewportSize({ width: 1280, height: 820 });
      await page.reload();
      await page.waitForSelector('#workspace:not([hidden])');
      await connectAndOpen(page);
      assert.equal(await page.textContent(`${chip} .tf-chip-name`), path.basename(work));
      // A favourite opens in the panel and in the terminal.
      await page.click(chip);
      await waitForToast(page, '终端已定位到远程目录');
      await page.waitForSelector(`${chip}.is-current`);
      assert.equal(await page.inputValue(`${PANEL} .tf-path`), work);
      await page.screenshot({ path: artefactPath('tavix-ssh-files.png') });
      assert.deepEqual(problems.pageErrors, []);
    } finally {
      await close();
    }
  });
});
