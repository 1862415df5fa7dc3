// The SSH terminals against the real launcher and a real sshd: a connect
// opens a shell, typing reaches it and its output comes back, the shell
// follows the window's size, a host takes more than one shell (from the
// terminal view and from the list row's menu), a host whose connection the
// server dropped is connected again by reconnecting its shell, closing the
// last one disconnects the host, so does the host tab's close with all its
// shells, a dropped shell's notice starts a line of its own, hosts kept
// connected come back after a reload, saved commands run from the side panel
// (blank fields are named) and the clipboard keys reach the page.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import {
  artefactPath, checkShellFollowsResize, pageAPI, saveNewQuickCommand, screenMatches, terminalPaneBoxes, typeLine,
  useLauncherAndSshd,
} from './support.mjs';

const PIN = 'ssh-term-pin-1';
const SCREENSHOT = artefactPath('tavix-ssh-terminal.png');

const entryIDs = new Map();

const rig = useLauncherAndSshd({ pin: PIN });

// A password entry on the test sshd, its host key pinned, created once per
// name.
async function ensureEntry(page, name = '测试主机') {
  if (entryIDs.has(name)) return entryIDs.get(name);
  const { sshd } = rig;
  const created = await pageAPI(page, 'POST', '/ssh/entries', {
    name, host: '127.0.0.1', port: sshd.port, username: sshd.user, password: sshd.password,
    save_secret: true, host_key_fingerprint: sshd.fingerprint,
  });
  assert.equal(created.status, 200, JSON.stringify(created.body));
  const data = created.body.data;
  entryIDs.set(name, data.entry ? data.entry.id : data.id);
  return entryIDs.get(name);
}

const paneOf = (shellID) => `.ssh-shell-pane[data-shell-id="${shellID}"]`;
const activePane = '.ssh-shell-pane:not([hidden])';

async function activeShellID(page) {
  return page.getAttribute(activePane, 'data-shell-id');
}

// Connects the entry from the list the way a user does and waits for the
// shell's greeting and prompt.
async function connect(page) {
  const id = await ensureEntry(page);
  await page.click('#ssh-overview-tab');
  // The list may have been read before the entry was made.
  await page.evaluate(() => window.TavixSSH.reload());
  await page.dblclick(`#ssh-table-body tr[data-entry-id="${id}"] .server-name`);
  await page.waitForSelector('#ssh-terminal-tab[aria-selected="true"]');
  await page.waitForSelector(`${activePane} .terminal-statusline[data-status="connected"]`);
  const shell = await activeShellID(page);
  await screenMatches(page, paneOf(shell), /\$\s*$/m);
  return shell;
}

// Opens a new shell on the active host and waits until it, not `shown`, is
// the connected one on screen.
async function openAnotherShell(page, shown) {
  await page.click('.ssh-new-shell');
  await page.waitForFunction((id) => {
    const pane = document.querySelector('.ssh-shell-pane:not([hidden])');
    return pane && pane.dataset.shellId !== id && pane.querySelector('.terminal-statusline[data-status="connected"]');
  }, shown);
}

// Waits until the launcher holds no SSH host connected any more.
async function hostsLetGo(page) {
  await page.waitForFunction(async () => {
    const answer = await (await fetch('/api/ssh/entries')).json();
    return answer.data.active_count === 0;
  });
}

// Waits until the host's shells are gone, the list is shown again and the
// launcher has let the host go.
async function hostClosed(page) {
  await page.waitForSelector('.ssh-shell-pane', { state: 'detached' });
  await page.waitForSelector('#ssh-overview-tab[aria-selected="true"]');
  await hostsLetGo(page);
}

async function openSession(viewport) {
  const opened = await rig.openUnlocked({ viewport });
  await opened.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: rig.launcher.url });
  return opened;
}

async function confirmDialog(page, expectedText) {
  const dialog = page.locator('.modal[role="dialog"], [role="alertdialog"]').last();
  await dialog.waitFor();
  assert.match(await dialog.textContent(), expectedText);
  await dialog.locator('button.danger, button.is-danger, .button.danger').last().click();
}

describe('SSH terminal', () => {
  it('opens a shell on connect that echoes typed input and follows the window size', async () => {
    const opened = await openSession({ width: 1280, height: 820 });
    const { page } = opened;
    try {
      const shell = await connect(page);
      const pane = paneOf(shell);
      assert.equal(await page.textContent('.ssh-host-tab.is-active .terminal-tab-label'), '测试主机');
      assert.equal(await page.textContent('.ssh-shell-tab.is-active .terminal-tab-label'), '终端 1');
      // The shell's output is UTF-8: "中文✓" comes back as its bytes.
      await typeLine(page, pane, "printf 'ssh-%s-ok \\344\\270\\255\\346\\226\\207\\342\\234\\223\\n' $((6*7))");
      await screenMatches(page, pane, /^ssh-42-ok 中文✓$/m);

      await checkShellFollowsResize(page, pane);
      assert.deepEqual(opened.problems.pageErrors, []);
    } finally {
      await opened.close();
    }
  });

  it('opens a second shell on the host, and closing the last shell disconnects the host', async () => {
    const opened = await openSession({ width: 1280, height: 820 });
    const { page } = opened;
    try {
      const first = await connect(page);
      await openAnotherShell(page, first);
      const second = await activeShellID(page);
      assert.deepEqual(await page.$$eval('.ssh-shell-tab .terminal-tab-label', (els) => els.map((el) => el.textContent)), ['终端 1', '终端 2']);
      // Each shell is its own process on the host.
      await typeLine(page, paneOf(second), 'echo "pid:$$"');
      const secondPID = (await screenMatches(page, paneOf(second), /^pid:\d+$/m)).match(/^pid:(\d+)$/m)[1];
      await page.click(`.ssh-shell-tab[data-shell-id="${first}"] .terminal-tab-main`);
      await typeLine(page, paneOf(first), 'echo "pid:$$"');
      const firstPID = (await screenMatches(page, paneOf(first), /^pid:\d+$/m)).match(/^pid:(\d+)$/m)[1];
      assert.notEqual(firstPID, secondPID);

      await page.click(`.ssh-shell-tab[data-shell-id="${second}"] .terminal-tab-close`);
      await confirmDialog(page, /确定关闭“终端 2”吗？/);
      await page.waitForSelector(paneOf(second), { state: 'detached' });
      assert.equal(await activeShellID(page), first);

      await page.click('.terminal-actions [data-tool="close"]');
      await confirmDialog(page, /这是该主机的最后一个终端，关闭后会断开 SSH 主机连接。/);
      await hostClosed(page);
      await page.waitForSelector('.ssh-terminal', { state: 'hidden' });
      assert.deepEqual(opened.problems.pageErrors, []);
    } finally {
      await opened.close();
    }
  });

  it('writes the notice of a dropped shell on a line of its own, after a prompt or after a finished line', async () => {
    const opened = await openSession({ width: 1280, height: 820 });
    const { page } = opened;
    try {
      let shell = await connect(page);
      // The shell is replaced by a printf whose end ends the connection.
      const cases = [
        { name: 'cursor after output', exit: "exec printf 'bye-%s' $((6*7))", last: 'bye-42' },
        { name: 'cursor at a line start', exit: "exec printf 'nl-%s\\n' $((6*7))", last: 'nl-42' },
      ];
      for (const [i, c] of cases.entries()) {
        if (i > 0) {
          await openAnotherShell(page, shell);
          shell = await activeShellID(page);
        }
        const pane = paneOf(shell);
        await typeLine(page, pane, c.exit);
        await page.waitForSelector(`${pane} .terminal-statusline[data-status="disconnected"]`);
        const screen = await screenMatches(page, pane, /^\[SSH 终端连接已断开\]$/m);
        const lines = screen.split('\n');
        assert.equal(lines[lines.indexOf('[SSH 终端连接已断开]') - 1], c.last, `${c.name}:\n${screen}`);
      }
      assert.deepEqual(opened.problems.pageErrors, []);
    } finally {
      await page.click('.ssh-host-tab.is-active .terminal-tab-close').catch(() => {});
      await confirmDialog(page, /确定断开/).catch(() => {});
      await hostsLetGo(page).catch(() => {});
      await opened.close();
    }
  });

  it("opens one more shell on a connected host from the list row's menu", async () => {
    const opened = await openSession({ width: 1280, height: 820 });
    const { page } = opened;
    try {
      const first = await connect(page);
      const id = await ensureEntry(page);
      await page.click('#ssh-overview-tab');
      await page.click(`#ssh-table-body tr[data-entry-id="${id}"] .server-name`, { button: 'right' });
      await page.click('#ssh-context-menu .context-item:has-text("新建终端")');
      // The new shell opens and is shown.
      await page.waitForSelector('#ssh-terminal-tab[aria-selected="true"]');
      await page.waitForFunction((shown) => {
        const pane = document.querySelector('.ssh-shell-pane:not([hidden])');
        return document.querySelectorAll('.ssh-shell-tab').length === 2 && pane && pane.dataset.shellId !== shown
          && pane.querySelector('.terminal-statusline[data-status="connected"]');
      }, first);
      await screenMatches(page, activePane, /\$\s*$/m);
      await page.click('.ssh-host-tab.is-active .terminal-tab-close');
      await confirmDialog(page, /确定断开“测试主机”及其全部终端吗？/);
      await hostClosed(page);
      assert.deepEqual(opened.problems.pageErrors, []);
    } finally {
      await opened.close();
    }
  });

  it('reconnects a host whose connection the server dropped when the shell is reconnected', async () => {
    const opened = await openSession({ width: 1280, height: 820 });
    const { page } = opened;
    try {
      const shell = await connect(page);
      const logins = () => rig.sshd.log().split('Accepted password').length;
      const before = logins();
      rig.sshd.killSessions();
      await page.waitForSelector(`${paneOf(shell)} .terminal-statusline[data-status="disconnected"]`);
      // The launcher knows the host is gone.
      await hostsLetGo(page);
      await page.click('.terminal-actions [data-tool="reconnect"]');
      await page.waitForSelector(`${paneOf(shell)} .terminal-statusline[data-status="connected"]`);
      await screenMatches(page, paneOf(shell), /\$\s*$/m);
      // One new login, with the saved password.
      assert.equal(logins(), before + 1);
      await page.click('.ssh-host-tab.is-active .terminal-tab-close');
      await confirmDialog(page, /确定断开“测试主机”及其全部终端吗？/);
      await hostClosed(page);
      assert.deepEqual(opened.problems.pageErrors, []);
    } finally {
      await opened.close();
    }
  });

  it('disconnects the host with all its shells from the host tab, after asking', async () => {
    const opened = await openSession({ width: 1280, height: 820 });
    const { page } = opened;
    try {
      const first = await connect(page);
      await openAnotherShell(page, first);

      await page.click('.ssh-host-tab.is-active .terminal-tab-close');
      await confirmDialog(page, /确定断开“测试主机”及其全部终端吗？/);
      await hostClosed(page);
      await page.waitForSelector('.ssh-host-tab', { state: 'detached' });
      assert.deepEqual(opened.problems.pageErrors, []);
    } finally {
      await opened.close();
    }
  });

  it('gives every host the launcher kept connected its terminal back on the first visit after a reload, in list order, without leaving the list', async () => {
    const opened = await openSession({ width: 1280, height: 820 });
    const { page } = opened;
    const ids = [];
    try {
      ids.push(await ensureEntry(page), await ensureEntry(page, '第二主机'));
      for (const id of ids) {
        const answer = await pageAPI(page, 'POST', `/ssh/entries/${id}/connect`);
        assert.equal(answer.status, 200, JSON.stringify(answer.body));
      }
      await page.reload();
      // The first visit to the SSH view brings them back.
      await page.click('#ssh-overview-tab');
      await page.waitForFunction(() => {
        const tabs = [...document.querySelectorAll('.ssh-host-tab')];
        return tabs.length === 2 && tabs.every((tab) => tab.dataset.status === 'connected');
      });
      // The restore opened terminals without taking the user to them.
      assert.equal(await page.getAttribute('#ssh-overview-tab', 'aria-selected'), 'true');
      assert.equal(await page.textContent('#ssh-terminal-tab-count'), '2');

      const listed = await page.$$eval('#ssh-table-body tr[data-entry-id]', (rows) => rows.map((row) => row.dataset.entryId));
      const hosts = await page.$$eval('.ssh-host-tab', (tabs) => tabs.map((tab) => tab.dataset.hostId));
      assert.deepEqual(hosts, listed.filter((id) => ids.includes(id)));
      // One shell each, not one more for the reconnect.
      await page.click('#ssh-terminal-tab');
      for (const host of hosts) {
        await page.click(`.ssh-host-tab[data-host-id="${host}"] .terminal-tab-main`);
        await page.waitForSelector(`.ssh-host-tab.is-active[data-host-id="${host}"]`);
        assert.deepEqual(await page.$$eval('.ssh-shell-tab .terminal-tab-label', (els) => els.map((el) => el.textContent)), ['终端 1']);
        await screenMatches(page, activePane, /\$\s*$/m);
      }
      assert.deepEqual(opened.problems.pageErrors, []);
    } finally {
      for (const id of ids) await pageAPI(page, 'POST', `/ssh/entries/${id}/disconnect`).catch(() => {});
      await hostsLetGo(page).catch(() => {});
      await opened.close();
    }
  });

  it('runs a saved command from the side panel, copies and pastes with Ctrl+Shift keys, and fits at 1040×680', async () => {
    const opened = await openSession({ width: 1280, height: 820 });
    const { page } = opened;
    try {
      const shell = await connect(page);
      const pane = paneOf(shell);
      await page.click('.terminal-actions [data-tool="commands"]');
      await page.waitForSelector(`${pane} .ssh-commands .terminal-tools-empty`);
      await page.click(`${pane} [aria-label="新增全局快捷命令"]`);
      // A blank field is named, marked and focused, and nothing is saved.
      await page.waitForSelector('.terminal-command-modal');
      const puts = () => page.evaluate(() => window.__apiCalls.filter((call) => call === 'PUT /api/terminal/commands').length);
      const putsBefore = await puts();
      const blanks = [
        { name: '', command: 'uptime', field: 'terminal-command-name', problem: '请填写命令名称。' },
        { name: '   ', command: 'uptime', field: 'terminal-command-name', problem: '请填写命令名称。' },
        { name: '负载', command: '  \n ', field: 'terminal-command-text', problem: '请填写命令内容。' },
      ];
      for (const c of blanks) {
        await page.fill('#terminal-command-name', c.name);
        await page.fill('#terminal-command-text', c.command);
        await page.click('.terminal-command-modal button[type="submit"]');
        await page.waitForSelector('.terminal-command-modal .form-error:not([hidden])');
        assert.equal(await page.textContent('.terminal-command-modal .form-error'), c.problem, JSON.stringify(c));
        assert.equal(await page.getAttribute(`#${c.field}`, 'aria-invalid'), 'true', JSON.stringify(c));
        assert.equal(await page.evaluate(() => document.activeElement.id), c.field, JSON.stringify(c));
        // Typing into the marked field takes the mark away.
        await page.keyboard.type('x');
        assert.equal(await page.isHidden('.terminal-command-modal .form-error'), true, JSON.stringify(c));
      }
      assert.equal(await puts(), putsBefore);
      await saveNewQuickCommand(page, '新增全局快捷命令', '<b>求和</b>', 'echo "qc-$((2+3))"');
      const chip = `${pane} .terminal-chip[data-scope="global"]`;
      assert.equal(await page.textContent(`${chip} .terminal-chip-label`), '<b>求和</b>', 'a name is shown as text');
      // Typed but not submitted text is cleared before the command runs.
      await page.click(`${pane} .terminal-surface`);
      await page.keyboard.type('half-typed');
      await page.click(`${chip} .terminal-chip-label`);
      const afterChip = await screenMatches(page, pane, /^qc-5$/m);
      assert.doesNotMatch(afterChip, /half-typed.*echo/);

      // Copy a marker line, then paste a command of our own.
      await typeLine(page, pane, 'clear; echo "mark-$((40+2))"');
      await screenMatches(page, pane, /^mark-42$/m);
      await page.keyboard.press('Control+Shift+A');
      await page.keyboard.press('Control+Shift+C');
      await page.waitForFunction(async () => (await navigator.clipboard.readText()).includes('mark-42'));
      await page.evaluate(() => navigator.clipboard.writeText('echo "pasted-$((3*3))"'));
      await page.click(`${pane} .terminal-surface`);
      await page.keyboard.press('Control+Shift+V');
      await screenMatches(page, pane, /echo "pasted-\$\(\(3\*3\)\)"$/m);
      await page.keyboard.press('Enter');
      await screenMatches(page, pane, /^pasted-9$/m);

      await page.screenshot({ path: SCREENSHOT });

      await page.setViewportSize({ width: 1040, height: 680 });
      await page.waitForFunction(() => window.innerWidth === 1040);
      const boxes = await terminalPaneBoxes(page, pane, { tools: '.ssh-terminal .terminal-actions', newShell: '.ssh-new-shell' });
      for (const [name, b] of Object.entries(boxes)) {
        assert.ok(b.width > 0 && b.height > 0, `${name} shows`);
        assert.ok(b.left >= 0 && b.right <= 1040 && b.top >= 0 && b.bottom <= 680, `${name} inside: ${JSON.stringify(b)}`);
      }
      assert.ok(boxes.main.right <= boxes.panel.left + 4, 'the panel does not cover the terminal');
      assert.ok(boxes.panel.width >= 300 && boxes.panel.width <= Math.max(300, Math.floor(boxes.pane.width * 0.6)) + 1,
        `panel ${boxes.panel.width} in a pane of ${boxes.pane.width}`);

      // The resizer's keys keep the panel between 300 pixels and 60 % of the
      // pane and remember the width; a double click forgets it.
      const resizer = `${pane} .terminal-sidepanel-resizer`;
      const widthState = () => page.evaluate(([sel, res]) => ({
        width: Math.round(document.querySelector(`${sel} .terminal-sidepanel`).getBoundingClientRect().width),
        stored: localStorage.getItem('tavix-ssh-sidepanel-width'),
        now: document.querySelector(res).getAttribute('aria-valuenow'),
      }), [pane, resizer]);
      const max = Math.max(300, Math.floor((await page.$eval(pane, (el) => el.clientWidth)) * 0.6));
      await page.focus(resizer);
      const steps = [['End', max], ['Home', 300], ['ArrowRight', 300], ['ArrowLeft', 324], ['Shift+ArrowLeft', 388]];
      for (const [key, width] of steps) {
        await page.keyboard.press(key);
        assert.deepEqual(await widthState(), { width, stored: String(width), now: String(width) }, key);
      }
      await page.dblclick(resizer);
      assert.deepEqual(await widthState(), { width: 360, stored: null, now: '360' });
      assert.ok(boxes.status.bottom <= boxes.pane.bottom + 1);
      assert.deepEqual(opened.problems.pageErrors, []);
    } finally {
      await pageAPI(page, 'PUT', '/terminal/commands', { commands: [] });
      await opened.close();
    }
  });
});
