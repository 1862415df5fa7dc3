// The terminal view against the real launcher and the fake instance, whose
// terminal is a real shell on a pseudo-terminal: typing and output, resizing,
// resuming after the relay drops, quick commands shared by all terminals, and
// changing into directories whose names try to break out of their quoting.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdir, mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';

import {
  artefactPath, checkShellFollowsResize, pauseClock, saveNewQuickCommand, screenMatches, screenText, terminalPaneBoxes,
  typeLine, useLauncher,
} from './support.mjs';

const PIN = 'term-pin-1';
const HERE = path.dirname(fileURLToPath(import.meta.url));
const FAKE_TAVIX = path.join(HERE, '..', 'fakes', 'tavix', 'fake_tavix.js');
const SCREENSHOT = artefactPath('tavix-terminal-sidepanel.png');

let instance;
let scratch;

async function startInstance() {
  const child = spawn(process.execPath, [FAKE_TAVIX], { stdio: ['ignore', 'pipe', 'inherit'] });
  const ports = await new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once('line', (line) => resolve(JSON.parse(line)));
    child.once('exit', (code) => reject(new Error(`fake instance exited with ${code}`)));
  });
  const control = async (method, what, body) => {
    const answer = await fetch(`http://127.0.0.1:${ports.controlPort}/__fake/${what}`, {
      method, body: body === undefined ? undefined : JSON.stringify(body),
    });
    return answer.json();
  };
  return { ...ports, control, stop: () => child.kill('SIGTERM') };
}

const rig = useLauncher({
  pin: PIN,
  async setup() {
    instance = await startInstance();
    scratch = await mkdtemp(path.join(tmpdir(), 'tavix-term-'));
  },
  async teardown() {
    if (instance) instance.stop();
    if (scratch) await rm(scratch, { recursive: true, force: true });
  },
});

// Two records of the same instance: each gets a terminal of its own.
async function addServers(page, names) {
  const ids = [];
  for (const name of names) {
    const created = await page.evaluate(async ([serverName, port]) => {
      const answer = await fetch('/api/servers', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({
          name: serverName, address: `http://127.0.0.1:${port}`, username: 'admin', password: 'secret', save_password: true,
        }),
      });
      return { status: answer.status, body: await answer.json() };
    }, [name, instance.port]);
    assert.equal(created.status, 200, JSON.stringify(created.body));
    ids.push(created.body.data.id);
  }
  await page.evaluate(() => window.TavixHost.loadDashboard());
  await page.waitForFunction((n) => document.querySelectorAll('#server-table-body tr[data-server-id]').length === n, ids.length);
  return ids;
}

const pane = (id) => `.terminal-pane[data-session-id="${id}"]`;

async function openTerminal(page, id) {
  if (!(await page.isVisible('#dashboard-view'))) await page.click('#dashboard-tab');
  await page.click(`#server-table-body tr[data-server-id="${id}"] [data-action="terminal"]`);
  await page.waitForSelector(`${pane(id)} .terminal-statusline[data-status="connected"]`);
  // The shell has printed its prompt.
  await screenMatches(page, pane(id), /^\$$/m);
}

let servers;

// Every terminal websocket the page opens, and whether it has closed.
function recordSockets() {
  const Real = window.WebSocket;
  window.__sockets = [];
  window.WebSocket = class extends Real {
    constructor(...args) {
      super(...args);
      const record = { url: String(args[0]), opened: false, closed: false };
      window.__sockets.push(record);
      this.addEventListener('open', () => { record.opened = true; });
      this.addEventListener('close', () => { record.closed = true; });
    }
  };
}

async function session(viewport, options = {}) {
  const opened = await rig.openUnlocked({ ...(viewport ? { viewport } : {}), ...options });
  if (!servers) servers = await addServers(opened.page, ['终端甲', '终端乙']);
  else await opened.page.waitForSelector('#server-table-body tr[data-server-id]');
  return opened;
}

describe('terminal view', () => {
  it('echoes typed input and follows the page size with the shell', async () => {
    const opened = await session({ width: 1280, height: 820 });
    const { page } = opened;
    try {
      const [id] = servers;
      await openTerminal(page, id);
      assert.equal(await page.textContent(`.terminal-tab[data-session-id="${id}"] .terminal-tab-label`), '终端甲');
      await typeLine(page, pane(id), 'echo "tv-$((6*7))-ok"');
      await screenMatches(page, pane(id), /^tv-42-ok$/m);

      await checkShellFollowsResize(page, pane(id));
      assert.deepEqual(opened.problems.pageErrors, []);
    } finally {
      await opened.close();
    }
  });

  it('resumes the same shell after the relay drops, without repeating output', async () => {
    const opened = await session();
    const { page } = opened;
    try {
      const [id] = servers;
      await openTerminal(page, id);
      await typeLine(page, pane(id), 'clear; KEPT=still-here; echo "before-$((1+1))"');
      await screenMatches(page, pane(id), /^before-2$/m);
      const handshakes = async () => (await instance.control('GET', 'stats')).wsHandshakes.length;
      const before = await handshakes();

      assert.equal((await instance.control('POST', 'terminal/drop')).dropped, 1);
      await page.waitForSelector(`${pane(id)} .terminal-statusline[data-status="reconnecting"]`);
      await page.waitForSelector(`${pane(id)} .terminal-statusline[data-status="connected"]`);
      const stats = await instance.control('GET', 'stats');
      assert.equal(stats.wsHandshakes.length, before + 1);
      const [first, again] = stats.wsHandshakes.slice(-2).map((handshake) => handshake.query);
      assert.equal(first.sid || '', '', 'the first connect starts a new shell');
      assert.match(again.sid, /^[0-9a-f]{24}$/);
      assert.ok(Number(again.offset) > 0, `offset ${again.offset}`);

      await typeLine(page, pane(id), 'echo "after-$KEPT"');
      const screen = await screenMatches(page, pane(id), /^after-still-here$/m);
      assert.equal(screen.match(/^before-2$/gm).length, 1, screen);
      assert.equal(await page.textContent(`${pane(id)} .terminal-status-label`), '已连接');
    } finally {
      await opened.close();
    }
  });

  it('shows a global quick command saved in one terminal in the other and runs it there', async () => {
    const opened = await session();
    const { page } = opened;
    try {
      const [first, second] = servers;
      await openTerminal(page, first);
      await openTerminal(page, second);
      await page.click('.terminal-actions [aria-label="收藏夹与快捷命令"]');
      await page.waitForSelector(`${pane(second)} .terminal-tools-section`);

      await page.click(`.terminal-tab[data-session-id="${first}"] .terminal-tab-main`);
      await page.click('.terminal-actions [aria-label="收藏夹与快捷命令"]');
      await page.waitForSelector(`${pane(first)} .terminal-tools-section`);
      await page.click(`${pane(first)} [aria-label="新增全局命令"]`);
      await saveNewQuickCommand(page, '新增全局快捷命令', '<b>求和</b>', 'echo "qc-$((2+3))"');

      const chip = `${pane(second)} .terminal-chip[data-scope="global"]`;
      await page.waitForSelector(chip, { state: 'attached' });
      assert.equal(await page.textContent(`${chip} .terminal-chip-label`), '<b>求和</b>', 'a name is shown as text');
      const saved = await page.evaluate(async () => (await (await fetch('/api/terminal/commands')).json()).data.commands);
      assert.deepEqual(saved.map((c) => [c.name, c.cmd, c.direct]), [['<b>求和</b>', 'echo "qc-$((2+3))"', true]]);

      await page.click(`.terminal-tab[data-session-id="${second}"] .terminal-tab-main`);
      await page.click(`${chip} .terminal-chip-label`);
      await screenMatches(page, pane(second), /^qc-5$/m);
      assert.doesNotMatch(await screenText(page, pane(first)), /^qc-5$/m);

      await page.setViewportSize({ width: 1280, height: 820 });
      await page.screenshot({ path: SCREENSHOT });
      assert.deepEqual(opened.problems.pageErrors, []);
    } finally {
      await page.evaluate(() => fetch('/api/terminal/commands', {
        method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ commands: [] }),
      }));
      await opened.close();
    }
  });

  it('changes into directories whose names carry quotes and shell syntax, as literal names', async () => {
    const opened = await session();
    const { page } = opened;
    const names = [`it's "q" $(touch PWNED) ;x`, '-n `touch PWNED` & ${HOME}', "a\u2019b'\\c"];
    try {
      const [id] = servers;
      // A favourite opens in the files panel first; the terminal enters the
      // directory once the remote has listed it.
      await instance.control('POST', 'config', { filesRoot: scratch });
      await openTerminal(page, id);
      for (const [index, name] of names.entries()) {
        const dir = path.join(scratch, name);
        await mkdir(dir, { recursive: true });
        // The side panel shows the files panel after a favourite was opened.
        const add = page.locator(`${pane(id)} [aria-label="新增目录收藏"]`);
        if (!(await add.isVisible())) await page.click('.terminal-actions [aria-label="收藏夹与快捷命令"]');
        await add.click();
        await page.fill('#terminal-favorite-path', dir);
        await page.click('.terminal-favorite-modal button[type="submit"]');
        await page.waitForSelector('.terminal-favorite-modal', { state: 'detached' });
        // Named after the last part of the path, split on either slash.
        const chip = page.locator(pane(id)).getByTitle(dir, { exact: true });
        assert.equal(await chip.locator('.terminal-chip-label').textContent(), name.split(/[\\/]/).pop());
        await chip.locator('.terminal-chip-label').click();
        // The terminal changes directory once the files panel has listed
        // it, clearing the prompt's input first: a line typed before then
        // would lose its start. The line before cleared the screen.
        await screenMatches(page, pane(id), /^\$ cd -- /m);
        // Numbered, so an earlier answer still on the screen does not count.
        await typeLine(page, pane(id), `clear; printf "at${index}:%s:\\n" "$(pwd)"`);
        const line = new RegExp(`^at${index}:(.*):$`, 'm');
        const screen = await screenMatches(page, pane(id), line);
        assert.equal(screen.match(line)[1], dir);
        // The files panel beside the terminal shows the same directory.
        assert.equal(await page.locator(`${pane(id)} .tf-path`).inputValue(), dir);
      }
      await page.screenshot({ path: artefactPath('tavix-terminal-files-panel.png') });
      assert.equal(existsSync(path.join(scratch, 'PWNED')), false);
      assert.equal(existsSync(path.join(process.env.HOME || '/', 'PWNED')), false);
    } finally {
      await instance.control('POST', 'config', { filesRoot: null });
      await opened.close();
    }
  });

  it('keeps the terminal, status line and side panel inside the window at both sizes', async () => {
    const opened = await session({ width: 1280, height: 820 });
    const { page } = opened;
    try {
      const [id] = servers;
      await openTerminal(page, id);
      await page.click('.terminal-actions [aria-label="收藏夹与快捷命令"]');
      await page.waitForSelector(`${pane(id)} .terminal-tools-section`);
      for (const [viewport, width] of [[{ width: 1280, height: 820 }, 360], [{ width: 1040, height: 680 }, 360]]) {
        await page.setViewportSize(viewport);
        await page.waitForFunction(([selector, w]) => {
          const panel = document.querySelector(`${selector} .terminal-sidepanel`);
          return Math.round(panel.getBoundingClientRect().width) === w;
        }, [pane(id), width]);
        const boxes = await terminalPaneBoxes(page, pane(id), { actions: '.terminal-actions' });
        for (const [name, b] of Object.entries(boxes)) {
          assert.ok(b.right <= viewport.width + 0.5 && b.bottom <= viewport.height + 0.5, `${name} ${JSON.stringify(b)}`);
        }
        assert.ok(boxes.main.width > boxes.panel.width, 'the terminal keeps the larger part');
        assert.equal(Math.round(boxes.status.height), 30);
        assert.ok(Math.abs(boxes.panel.right - boxes.pane.right) < 1);
        await page.screenshot({ path: artefactPath(`tavix-terminal-${viewport.width}x${viewport.height}.png`) });
      }
    } finally {
      await opened.close();
    }
  });

  it('backs off 1, 2, 4, 8 and 10 seconds while the remote refuses, and starts over once connected', async () => {
    const opened = await session(null, { clock: true, init: recordSockets });
    const { page } = opened;
    const [id] = servers;
    const tooltip = (text) => page.waitForFunction(([selector, t]) => document.querySelector(selector)?.title === t,
      [`.terminal-tab[data-session-id="${id}"] .terminal-status-dot`, text]);
    try {
      await pauseClock(page);
      await instance.control('POST', 'config', { terminalRefusal: { status: 503, body: 'busy' } });
      await page.click(`#server-table-body tr[data-server-id="${id}"] [data-action="terminal"]`);
      let waited = 0;
      for (const seconds of [1, 2, 4, 8, 10, 10]) {
        if (waited) await page.clock.runFor(waited);
        await tooltip(`连接中断，${seconds} 秒后重试`);
        waited = seconds * 1000;
      }
      assert.equal(await page.evaluate(() => window.__sockets.filter((s) => s.opened).length), 0);
      await instance.control('POST', 'config', { terminalRefusal: null });
      await page.clock.runFor(waited);
      await page.waitForSelector(`${pane(id)} .terminal-statusline[data-status="connected"]`);
      const urls = await page.evaluate(() => window.__sockets.map((s) => new URL(s.url)));
      assert.equal(urls.length, 7, 'every attempt asked for a new ticket and socket');
      assert.equal(new Set(urls.map((u) => u.searchParams.get('ticket'))).size, 7);
      // The emulator draws on animation frames, which the paused clock holds.
      await page.clock.resume();
      const screen = await screenMatches(page, pane(id), /^\$$/m);
      assert.equal(screen.split('[终端连接未能建立，正在自动重试]').length - 1, 1, screen);

      // A connection that worked starts the series over.
      await pauseClock(page);
      await instance.control('POST', 'terminal/drop');
      await tooltip('连接中断，1 秒后重试');
      await page.clock.runFor(1000);
      await page.waitForSelector(`${pane(id)} .terminal-statusline[data-status="connected"]`);
    } finally {
      await instance.control('POST', 'config', { terminalRefusal: null });
      await opened.close();
    }
  });

  it('stays ended when the shell exits, starts a new shell on restart, and disconnects on close', async () => {
    const opened = await session(null, { clock: true, init: recordSockets });
    const { page } = opened;
    const [id] = servers;
    try {
      await openTerminal(page, id);
      await pauseClock(page);
      await typeLine(page, pane(id), 'exit');
      await page.waitForSelector(`${pane(id)} .terminal-statusline[data-status="ended"]`);
      await page.waitForFunction(() => window.__sockets.every((s) => s.closed));
      const count = await page.evaluate(() => window.__sockets.length);
      await page.clock.runFor(30000);
      assert.equal(await page.evaluate(() => window.__sockets.length), count, 'no reconnect after the shell ended');
      assert.equal(await page.textContent(`${pane(id)} .terminal-status-label`), '已结束');
      assert.equal(await page.getAttribute(`.terminal-tab[data-session-id="${id}"] .terminal-status-dot`, 'title'), '远程终端进程已结束');

      await page.click('.terminal-actions [aria-label="重新连接终端"]');
      await page.waitForSelector(`${pane(id)} .terminal-statusline[data-status="connected"]`);
      const url = new URL(await page.evaluate(() => window.__sockets.at(-1).url));
      assert.equal(url.searchParams.get('sid'), '');
      assert.equal(url.searchParams.get('offset'), '0');

      await page.click(`.terminal-tab[data-session-id="${id}"] .terminal-tab-close`);
      await page.waitForSelector('[role="alertdialog"]');
      assert.equal(await page.textContent('#confirm-message'),
        '关闭“终端甲”的终端将断开这台设备与 Tavix 管理器的共享会话。确定继续？');
      await page.click('[data-confirm-accept]');
      await page.waitForSelector(`.terminal-tab[data-session-id="${id}"]`, { state: 'detached' });
      await page.waitForFunction((p) => window.__apiCalls.includes(`POST ${p}`), `/api/servers/${id}/disconnect`);
      assert.equal(await page.evaluate(() => window.TavixTerminal.count()), 0);
    } finally {
      await opened.close();
    }
  });

  it('takes F5 and the Ctrl+Shift clipboard keys from the page, and offers its own context menu', async () => {
    const opened = await session();
    const { page, context } = opened;
    const [id] = servers;
    try {
      await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(page.url()).origin });
      await openTerminal(page, id);
      // F5 only once the shell runs the line: keys that arrive while its
      // line editor still holds the terminal raw never reach the read.
      await typeLine(page, pane(id), 'clear; echo "wait""ing"; read -r key; printf "key:%q\\n" "$key"');
      await screenMatches(page, pane(id), /^waiting$/m);
      await page.keyboard.press('F5');
      await page.keyboard.press('Enter');
      await screenMatches(page, pane(id), /^key:\$'\\E\[15~'$/m);

      await page.evaluate(() => navigator.clipboard.writeText('echo "pasted-$((3*3))"'));
      await page.keyboard.press('Control+Shift+V');
      // The clipboard is read asynchronously: Enter only once the text is in.
      await screenMatches(page, pane(id), /^\$ echo "pasted-\$\(\(3\*3\)\)"$/m);
      await page.keyboard.press('Enter');
      await screenMatches(page, pane(id), /^pasted-9$/m);

      await page.keyboard.press('Control+Shift+A');
      await page.keyboard.press('Control+Shift+C');
      await page.waitForSelector('#toast-root .toast:has-text("已复制")');
      assert.match(await page.evaluate(() => navigator.clipboard.readText()), /^pasted-9$/m);

      await page.click(`${pane(id)} .terminal-surface`, { button: 'right' });
      await page.waitForSelector('#terminal-menu-root .terminal-menu');
      const labels = () => page.$$eval('#terminal-menu-root .terminal-menu[data-level="0"] > *', (list) => list.map((el) => el.textContent));
      assert.deepEqual((await labels()).map((t) => t.replace(/Ctrl\+Shift\+[A-Z]$/, '')), [
        '剪切', '复制', '粘贴', '全选', '清空当前显示', '快捷键提示', '', '收藏夹', '快捷命令', '', '关闭当前终端',
      ]);
      await page.hover('#terminal-menu-root .terminal-menu-item:has-text("快捷命令")');
      const submenu = '#terminal-menu-root .terminal-menu[data-level="1"]';
      // Redrawn in place once the lists are in.
      await page.waitForFunction((selector) => {
        const menu = document.querySelector(selector);
        return menu && !menu.textContent.includes('正在读取');
      }, submenu);
      assert.deepEqual(await page.$$eval(`${submenu} > *`, (list) => list.map((el) => el.textContent)),
        ['远程快捷命令', '新增远程快捷命令', '暂无快捷命令', '', '全局快捷命令', '暂无快捷命令', '新增全局快捷命令']);
      await page.keyboard.press('Escape');
      await page.waitForSelector('#terminal-menu-root .terminal-menu', { state: 'detached' });

      await instance.control('POST', 'config', { terminalRefusal: { status: 503, body: 'busy' } });
      await instance.control('POST', 'terminal/drop');
      await page.waitForSelector(`${pane(id)} .terminal-statusline[data-status="reconnecting"]`);
      await page.click(`${pane(id)} .terminal-surface`);
      await page.keyboard.press('Control+Shift+V');
      await page.waitForSelector('#toast-root .toast:has-text("终端未连接")');
      await page.keyboard.type('x');
      await screenMatches(page, pane(id), /\[终端尚未连接\]$/m);
    } finally {
      await instance.control('POST', 'config', { terminalRefusal: null });
      await opened.close();
    }
  });

  it('remembers a dragged side panel width and forgets it on a double click', async () => {
    const opened = await session({ width: 1280, height: 820 });
    const { page } = opened;
    const [id] = servers;
    const panelWidth = () => page.$eval(`${pane(id)} .terminal-sidepanel`, (el) => Math.round(el.getBoundingClientRect().width));
    const stored = () => page.evaluate(() => localStorage.getItem('tavix-terminal-sidepanel-width'));
    try {
      await openTerminal(page, id);
      await page.click('.terminal-actions [aria-label="收藏夹与快捷命令"]');
      assert.equal(await panelWidth(), 360);
      const handle = await page.$(`${pane(id)} .terminal-sidepanel-resizer`);
      const box = await handle.boundingBox();
      const x = box.x + box.width / 2;
      const y = box.y + box.height / 2;
      await page.mouse.move(x, y);
      await page.mouse.down();
      await page.mouse.move(x - 50, y);
      await page.mouse.move(x - 100, y);
      await page.mouse.up();
      assert.equal(await panelWidth(), 460);
      assert.equal(await stored(), '460');
      assert.equal(await handle.getAttribute('aria-valuenow'), '460');

      // Another panel opens at the stored width; keys move it and store it too.
      await page.click('.terminal-actions [aria-label="收藏夹与快捷命令"]');
      await page.click('.terminal-actions [aria-label="收藏夹与快捷命令"]');
      assert.equal(await panelWidth(), 460);
      await page.focus(`${pane(id)} .terminal-sidepanel-resizer`);
      await page.keyboard.press('Shift+ArrowRight');
      assert.equal(await stored(), '396');
      await page.keyboard.press('Home');
      assert.equal(await panelWidth(), 300);

      await page.dblclick(`${pane(id)} .terminal-sidepanel-resizer`);
      assert.equal(await panelWidth(), 360);
      assert.equal(await stored(), null);
    } finally {
      await opened.close();
    }
  });

  it('keeps remote quick commands in the remote account and runs them after its clearing input', async () => {
    // An input that shows itself, so the test sees it sent before the command.
    await instance.control('POST', 'config', { terminalPrefs: { commands: [], clearInput: 'echo "clr-$((4*4))"; ' } });
    let opened = await session();
    const [id] = servers;
    try {
      let { page } = opened;
      await openTerminal(page, id);
      await page.click('.terminal-actions [aria-label="收藏夹与快捷命令"]');
      await page.click(`${pane(id)} [aria-label="新增远程命令"]`);
      await saveNewQuickCommand(page, '新增远程快捷命令', '远程', 'echo "rc-$((5+5))"');
      await page.click(`${pane(id)} .terminal-chip[data-scope="remote"] .terminal-chip-label`);
      const screen = await screenMatches(page, pane(id), /^rc-10$/m);
      assert.match(screen, /^clr-16\nrc-10$/m);
      await opened.close();

      // A new page reads it back from the remote account.
      opened = await session();
      ({ page } = opened);
      await openTerminal(page, id);
      await page.click('.terminal-actions [aria-label="收藏夹与快捷命令"]');
      await page.waitForSelector(`${pane(id)} .terminal-chip[data-scope="remote"]`);
      assert.equal(await page.getAttribute(`${pane(id)} .terminal-chip[data-scope="remote"]`, 'title'), 'echo "rc-$((5+5))"');
      assert.equal(await page.textContent(`${pane(id)} .terminal-chip[data-scope="remote"] .terminal-chip-label`), '远程');
    } finally {
      await instance.control('POST', 'config', { terminalPrefs: null });
      await opened.close();
    }
  });
});
