// The launcher process keeps proxied static files on disk and the settings
// view reports and frees that space: a script of the fake instance is asked
// for twice through the session origin and reaches the instance once, the
// storage figures of the real launcher appear in Chromium, both cleanups
// free what they show, and the dashboard names the newest release that a
// local stand-in of the release site announces.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, utimesSync, writeFileSync } from 'node:fs';
import { readdir } from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';

import { configurePIN, launchBrowser, openUnlocked, realEndpoints, startLauncher } from './support.mjs';

const PIN = 'maint-pin-1';
const FAKE_TAVIX = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'fakes', 'tavix', 'fake_tavix.js');
const SCRIPT = 'console.log("remote admin script");\n'.repeat(40);

let launcher;
let browser;
let real;
let instance;
let releaseSite;
let releaseRequests = 0;

async function startInstance() {
  const child = spawn(process.execPath, [FAKE_TAVIX], { stdio: ['ignore', 'pipe', 'inherit'] });
  const ports = await new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once('line', (line) => resolve(JSON.parse(line)));
    child.once('exit', (code) => reject(new Error(`fake instance exited with ${code}`)));
  });
  const control = (p, body) => fetch(`http://127.0.0.1:${ports.controlPort}${p}`, body === undefined ? {} : { method: 'POST', body: JSON.stringify(body) });
  await control('/__fake/config', {
    overrides: { 'GET /assets/admin.js': { status: 200, contentType: 'application/javascript', body: SCRIPT } },
  });
  return { ...ports, stats: async () => (await control('/__fake/stats')).json(), stop: () => child.kill('SIGTERM') };
}

// Resolves once a finished entry (no temporary file) lies in the cache
// folder (polled: the condition is what the test waits for).
async function waitForCacheEntry(root) {
  for (;;) {
    const names = await readdir(root, { recursive: true }).catch(() => []);
    if (names.some((n) => n.endsWith('.cache'))) return;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

before(async () => {
  releaseSite = http.createServer((req, res) => {
    releaseRequests += 1;
    const body = JSON.stringify({ tag_name: ' v9.8.7 ' });
    res.writeHead(req.url === '/releases/latest.json' ? 200 : 404, { 'Content-Type': 'application/json' });
    res.end(body);
  });
  await new Promise((resolve) => releaseSite.listen(0, '127.0.0.1', resolve));
  process.env.TAVIX_RELEASE_URL = `http://127.0.0.1:${releaseSite.address().port}/`;
  instance = await startInstance();
  launcher = await startLauncher();
  real = await realEndpoints(launcher);
  await configurePIN(launcher, PIN);
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (launcher) await launcher.stop();
  if (instance) instance.stop();
  if (releaseSite) releaseSite.close();
});

describe('static asset cache and storage maintenance', () => {
  it('serves a proxied script the second time from the cache and shows and frees the space', async () => {
    assert.ok(real.has('GET /maintenance') && real.has('POST /maintenance/cleanup'));
    const session = await openUnlocked(browser, launcher, { real }, PIN);
    const { page, context } = session;
    try {
      const connect = await page.evaluate(async (address) => {
        const call = async (method, p, body) => (await fetch(p, {
          method, headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
        })).json();
        const created = await call('POST', '/api/servers', {
          name: 'cache', address, username: 'admin', password: 'secret', save_password: true, check_interval_seconds: 0,
        });
        return call('POST', `/api/servers/${created.data.id}/connect`, {});
      }, `http://127.0.0.1:${instance.port}`);
      assert.equal(connect.ok, true, JSON.stringify(connect));

      // The session origin admits this browser through the entry URL.
      const remote = await context.newPage();
      await remote.goto(connect.data.url);
      const fetchScript = () => remote.evaluate(async () => {
        // Past the browser's own cache, to the launcher each time.
        const res = await fetch('/assets/admin.js', { cache: 'no-store' });
        return { status: res.status, cache: res.headers.get('x-tavix-static-cache'), body: await res.text() };
      });
      const first = await fetchScript();
      // The page gets its answer before the entry is written: the second
      // request waits until the entry is on disk.
      await waitForCacheEntry(path.join(launcher.dataDir, 'remote-static-cache'));
      const second = await fetchScript();
      assert.equal(first.status, 200);
      assert.equal(first.body, SCRIPT);
      assert.equal(first.cache, null);
      assert.equal(second.body, SCRIPT);
      assert.equal(second.cache, 'hit');
      assert.equal((await instance.stats()).counts['GET /assets/admin.js'], 1);
      await remote.close();

      // An interrupted write of the state file, two days old.
      const stale = path.join(launcher.dataDir, 'state.json.x1.tmp');
      writeFileSync(stale, 'x'.repeat(3000));
      const old = new Date(Date.now() - 2 * 24 * 3600 * 1000);
      utimesSync(stale, old, old);

      await page.click('#settings-button');
      await page.waitForSelector('.settings-modal');
      await page.click('#settings-tab-storage');
      await page.waitForFunction(() => document.querySelector('#maintenance-cache-files')?.textContent !== '--');
      assert.equal(await page.textContent('#maintenance-cache-files'), '1 个文件 · 上限 512 MiB');
      assert.notEqual(await page.textContent('#maintenance-cache-size'), '0 B');
      // The launcher's own log and the stale write.
      assert.equal(await page.textContent('#maintenance-temp-files'), '2 个文件');

      for (const [button, figure, expected] of [
        ['#cleanup-temp-button', '#maintenance-temp-files', '1 个文件'],
        ['#cleanup-cache-button', '#maintenance-cache-files', '0 个文件 · 上限 512 MiB'],
      ]) {
        await page.click(button);
        await page.waitForSelector(`${button}.is-armed`);
        await page.click(button);
        await page.waitForSelector('#toast-root .toast:has-text("已释放 ")');
        await page.waitForFunction(([sel, text]) => document.querySelector(sel)?.textContent === text, [figure, expected]);
        await page.evaluate(() => document.querySelectorAll('#toast-root .toast').forEach((t) => t.remove()));
      }
      assert.equal(existsSync(stale), false);
      assert.equal(await page.textContent('#maintenance-cache-size'), '0 B');
      assert.deepEqual(session.problems.pageErrors, []);
    } finally {
      await session.close();
    }
  });

  it('reports the newest release the release site announces', async () => {
    const session = await openUnlocked(browser, launcher, { real }, PIN);
    try {
      // The monitor asks at start; the dashboard names the version once read.
      const latest = await session.page.waitForFunction(
        async () => (await (await fetch('/api/dashboard')).json()).data.latest_version, null, { polling: 200 });
      assert.equal(await latest.jsonValue(), '9.8.7');
      assert.ok(releaseRequests >= 1);
    } finally {
      await session.close();
    }
  });
});
