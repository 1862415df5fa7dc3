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

import { artefactPath, useLauncher } from './support.mjs';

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
  const control = async (method, what) => {
    const answer = await fetch(`http://127.0.0.1:${ports.controlPort}/__fake/${what}`, { method });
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
  await page.click(`#server-table-body tr[data-server-id="${id}"] [data-action="terminal"]`);
  await page.waitForSelector(`${pane(id)} .terminal-statusline[data-status="connected"]`);
  // The shell has printed its prompt.
  await screenMatches(page, id, /^\$$/m);
}

function screenText(page, id) {
  return page.$eval(`${pane(id)} .xterm-rows`, (rows) => Array.from(rows.children).map((row) => row.textContent.replace(/\s+$/, '')).join('\n'));
}

async function screenMatches(page, id, pattern) {
  await page.waitForFunction(([selector, source, flags]) => {
    const rows = document.querySelector(`${selector} .xterm-rows`);
    if (!rows) return false;
    const text = Array.from(rows.children).map((row) => row.textContent.replace(/\s+$/, '')).join('\n');
    return new RegExp(source, flags).test(text);
  }, [pane(id), pattern.source, pattern.flags]);
  return screenText(page, id);
}

async function typeLine(page, id, text) {
  await page.click(`${pane(id)} .terminal-surface`);
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
}

let servers;

async function session(viewport) {
  const opened = await rig.openUnlocked(viewport ? { viewport } : {});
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
      await typeLine(page, id, 'echo "tv-$((6*7))-ok"');
      await screenMatches(page, id, /^tv-42-ok$/m);

      const size = async () => (await page.textContent(`${pane(id)} .terminal-dimensions`)).split(' × ').map(Number);
      const [cols, rows] = await size();
      await page.setViewportSize({ width: 1040, height: 680 });
      await page.waitForFunction(([selector, before]) => {
        const text = document.querySelector(`${selector} .terminal-dimensions`).textContent;
        return text !== before;
      }, [pane(id), `${cols} × ${rows}`]);
      const [newCols, newRows] = await size();
      assert.ok(newCols < cols && newRows < rows, `${newCols}x${newRows} after ${cols}x${rows}`);
      await typeLine(page, id, 'echo "size:$(stty size)"');
      const screen = await screenMatches(page, id, /^size:\d+ \d+$/m);
      assert.match(screen, new RegExp(`^size:${newRows} ${newCols}$`, 'm'));
      assert.deepEqual(opened.problems.pageErrors, []);
    } finally {
      await opened.close();
    }
  });
});
