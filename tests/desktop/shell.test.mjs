// The desktop shell under Xvfb with the real WebKitGTK: the launcher's window,
// its single instance, its tray behaviour and its shutdown, and the web view
// host's rules on a page of the test's own (the probe of
// desktop_test_helper). Every step waits for a line, an answer or a drawn
// window; the deadlines are only safety nets.
import { execFile, spawn } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, readlinkSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import http from 'node:http';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { after, afterEach, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const SOURCE = process.env.TAVIX_SOURCE_DIR || path.join(HERE, '..', '..');
const LAUNCHER = process.env.TAVIX_LAUNCHER_BIN || path.join(SOURCE, 'build-asan', 'src', 'app', 'tavix-remote-login');
const HELPER = process.env.TAVIX_DESKTOP_HELPER
  || path.join(SOURCE, 'build-asan', 'tests', 'desktop', 'desktop_test_helper');
const ARTEFACTS = process.env.TAVIX_DESKTOP_ARTEFACTS || tmpdir();
const SAFETY_MS = 120000;
const TITLE = 'Tavix 管理器';
const PIN = 'pin123456';

// ---------------------------------------------------------------------------
// Waiting for progress
// ---------------------------------------------------------------------------

function deadline(what) {
  return Date.now() + SAFETY_MS;
}

// Calls check until it answers something other than undefined; a check that
// looks at a file or the screen is asked again after each short pause.
async function until(what, check) {
  const end = deadline(what);
  for (;;) {
    const value = await check();
    if (value !== undefined && value !== false) return value;
    if (Date.now() > end) throw new Error(`gave up waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

function run(cmd, args, env) {
  return new Promise((resolve) => {
    execFile(cmd, args, { env, encoding: 'utf8', maxBuffer: 1 << 24 }, (error, stdout, stderr) => {
      resolve({ code: error ? (typeof error.code === 'number' ? error.code : 1) : 0, stdout, stderr });
    });
  });
}

// Lines of a child's standard output, kept and awaited.
function lines(stream) {
  const seen = [];
  const waiters = [];
  createInterface({ input: stream }).on('line', (line) => {
    seen.push(line);
    for (const w of [...waiters]) {
      if (w.re.test(line)) {
        waiters.splice(waiters.indexOf(w), 1);
        w.resolve(line);
      }
    }
  });
  return {
    seen,
    wait(re) {
      const found = seen.find((l) => re.test(l));
      if (found) return Promise.resolve(found);
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`no line ${re}; got:\n${seen.join('\n')}`)), SAFETY_MS);
        waiters.push({ re, resolve: (l) => { clearTimeout(timer); resolve(l); } });
      });
    },
  };
}

// ---------------------------------------------------------------------------
// The desktop: Xvfb on a free display, a session bus of its own
// ---------------------------------------------------------------------------

const desk = {};

async function startXvfb() {
  // -displayfd picks a free display number and writes it once the server
  // accepts clients.
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
  const number = await new Promise((resolve, reject) => {
    let text = '';
    child.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(text.trim());
    });
    child.once('exit', (code) => reject(new Error(`Xvfb exited with ${code}`)));
  });
  return { child, display: `:${number}` };
}

async function startBus() {
  const child = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const address = await lines(child.stdout).wait(/^unix:/);
  return { child, address: address.trim() };
}

function baseEnv(root) {
  return {
    ...process.env,
    DISPLAY: desk.display,
    WAYLAND_DISPLAY: '',
    DBUS_SESSION_BUS_ADDRESS: desk.bus,
    XDG_CONFIG_HOME: path.join(root, 'config'),
    XDG_DATA_HOME: path.join(root, 'data'),
    XDG_RUNTIME_DIR: path.join(root, 'run'),
    XDG_CACHE_HOME: path.join(root, 'cache'),
    HOME: root,
    TMPDIR: root,
    TAVIX_MANAGER_ADDR: '127.0.0.1:0',
    ASAN_OPTIONS: 'detect_leaks=1:abort_on_error=1',
    LSAN_OPTIONS: `suppressions=${path.join(HERE, 'lsan.supp')}`,
    UBSAN_OPTIONS: `print_stacktrace=1:halt_on_error=1:suppressions=${path.join(HERE, 'ubsan.supp')}`,
  };
}

async function newRoot() {
  const root = await mkdtemp(path.join(tmpdir(), 'tavix-desktop-'));
  mkdirSync(path.join(root, 'run'), { mode: 0o700 });
  return root;
}

function logPath(root, folder = 'TavixRemoteLogin') {
  return path.join(root, 'data', folder, 'logs', 'launcher.log');
}

function readLog(root, folder) {
  try { return readFileSync(logPath(root, folder), 'utf8'); } catch (_) { return ''; }
}

function waitLog(root, re, folder) {
  return until(`log ${re}`, () => {
    const m = readLog(root, folder).match(re);
    return m || undefined;
  });
}

// Launchers still running when a test ends (it failed) are stopped then, so
// the next test finds only its own windows.
const running = new Set();

function startLauncher(root, extraEnv = {}) {
  const child = spawn(LAUNCHER, [], { env: { ...baseEnv(root), ...extraEnv }, stdio: ['ignore', 'pipe', 'pipe'] });
  running.add(child);
  child.once('exit', () => running.delete(child));
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  return { child, exited, stderr: () => stderr };
}

// How a launcher ended, its log and its standard error: what a failed wait
// for its window reports, so a run that failed elsewhere says why.
function launcherReport(app, root, folder) {
  const ended = app.child.exitCode !== null || app.child.signalCode !== null
    ? `ended code=${app.child.exitCode} signal=${app.child.signalCode}` : 'still running';
  return `launcher ${ended}\n--- log\n${readLog(root, folder)}\n--- stderr\n${app.stderr()}`;
}

async function windowUp(app, root, folder) {
  try {
    const m = await waitLog(root, /window visible url=(http:\/\/app\.tavix\.localhost:(\d+)\/)/, folder);
    return { url: m[1], port: Number(m[2]) };
  } catch (e) {
    throw new Error(`${e.message}\n${launcherReport(app, root, folder)}`);
  }
}

function xdo(...args) {
  return run('xdotool', args, { ...process.env, DISPLAY: desk.display });
}

async function visibleWindows() {
  const r = await xdo('search', '--onlyvisible', '--name', `^${TITLE}$`);
  return r.code === 0 ? r.stdout.trim().split('\n').filter(Boolean) : [];
}

async function screenshot(file) {
  const r = await run('import', ['-window', 'root', file], { ...process.env, DISPLAY: desk.display });
  assert.equal(r.code, 0, r.stderr);
  return file;
}

// The colour of one pixel of a screenshot as [r, g, b].
async function pixel(file, x, y) {
  const r = await run('convert', [file, '-format', `%[fx:int(255*p{${x},${y}}.r)],%[fx:int(255*p{${x},${y}}.g)],%[fx:int(255*p{${x},${y}}.b)]`, 'info:'],
    process.env);
  return r.stdout.trim().split(',').map(Number);
}

// The page's amber accent (buttons "创建并解锁" and "新增 Tavix").
function amber([r, g, b]) {
  return r > 180 && g > 120 && g < 210 && b < 120;
}

// Where the window (1280 x 820 at the screen's corner: no window manager
// places it) shows the lock screen's button and the dashboard's add button.
const LOCK_BUTTON = [470, 601];
const DASHBOARD_ADD_BUTTON = [1135, 107];

function api(port, method, apiPath, body, cookie) {
  return new Promise((resolve, reject) => {
    const payload = body === undefined ? undefined : Buffer.from(JSON.stringify(body));
    const req = http.request({
      host: '127.0.0.1', port, method, path: apiPath,
      headers: {
        Host: `app.tavix.localhost:${port}`,
        ...(cookie ? { Cookie: cookie } : {}),
        ...(payload ? { 'Content-Type': 'application/json', 'Content-Length': payload.length } : {}),
      },
    }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (c) => { text += c; });
      res.on('end', () => {
        let json = null;
        try { json = JSON.parse(text); } catch (_) { json = null; }
        resolve({ status: res.statusCode, json, headers: res.headers });
      });
    });
    req.on('error', reject);
    if (payload) req.write(payload);
    req.end();
  });
}

function freePort() {
  return new Promise((resolve) => {
    const probe = net.createServer();
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

async function closeWindow(title = TITLE) {
  const r = await run(HELPER, ['close-window', title], { ...process.env, DISPLAY: desk.display });
  assert.equal(r.code, 0, r.stdout + r.stderr);
}

// When the launcher logged the first line holding `text`, in milliseconds
// (its lines start "YYYY/MM/DD HH:MM:SS.micro").
function loggedAt(log, text) {
  const line = log.split('\n').find((l) => l.includes(text));
  assert.ok(line, `"${text}" missing in:\n${log}`);
  const m = line.match(/^(\d{4})\/(\d\d)\/(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{6}) /);
  assert.ok(m, `no time stamp on: ${line}`);
  return new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]).getTime() + +m[7] / 1000;
}

function linesInOrder(log, texts) {
  let at = -1;
  for (const t of texts) {
    const next = log.indexOf(t, at + 1);
    assert.ok(next > at, `"${t}" missing or out of order in:\n${log}`);
    at = next;
  }
}

// An ordinary release site: keeps every connection open for the next
// request, however long the client leaves it idle.
async function keepAliveReleaseSite() {
  const site = { requests: 0 };
  const server = http.createServer((req, res) => {
    site.requests += 1;
    const body = JSON.stringify({ tag_name: 'v3.2.1' });
    res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
    res.end(body);
  });
  server.keepAliveTimeout = 0;
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  site.base = `http://127.0.0.1:${server.address().port}`;
  site.close = () => { server.closeAllConnections(); server.close(); };
  return site;
}

async function unlock(port) {
  const setup = await api(port, 'POST', '/api/pin/setup', { pin: PIN, confirm: PIN });
  assert.equal(setup.status, 200, JSON.stringify(setup.json));
  return String(setup.headers['set-cookie']).split(';')[0];
}

async function releaseVersionShown(port, cookie, version) {
  await until(`latest_version ${version}`, async () => {
    const dash = await api(port, 'GET', '/api/dashboard', undefined, cookie);
    return dash.json?.data?.latest_version === version || undefined;
  });
}

// Descriptors of a process above standard error without O_CLOEXEC (fdinfo's
// octal flags), each with what it points at.
function inheritableDescriptors(pid) {
  const found = [];
  for (const name of readdirSync(`/proc/${pid}/fdinfo`)) {
    if (Number(name) <= 2) continue;
    let info;
    try { info = readFileSync(`/proc/${pid}/fdinfo/${name}`, 'utf8'); } catch (_) { continue; }
    const m = info.match(/^flags:\s+([0-7]+)/m);
    if (!m || (parseInt(m[1], 8) & 0o2000000) !== 0) continue;
    let target = '?';
    try { target = readlinkSync(`/proc/${pid}/fd/${name}`); } catch (_) { /* closed meanwhile */ }
    found.push(`${name} -> ${target}`);
  }
  return found;
}

// The socket inode of the loopback listener on `port`.
function listenerInode(port) {
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text = '';
    try { text = readFileSync(table, 'utf8'); } catch (_) { continue; }
    for (const line of text.split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length < 10) continue;
      if (parseInt(f[1].split(':')[1], 16) === port && f[3] === '0A') return f[9];
    }
  }
  return undefined;
}

function descendants(pid) {
  const parents = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      parents.set(Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch (_) { /* gone */ }
  }
  const found = [];
  const queue = [pid];
  while (queue.length) {
    const p = queue.shift();
    for (const [child, parent] of parents) {
      if (parent === p) { found.push(child); queue.push(child); }
    }
  }
  return found;
}

function socketInodes(pid) {
  const inodes = [];
  let names = [];
  try { names = readdirSync(`/proc/${pid}/fd`); } catch (_) { return inodes; }
  for (const name of names) {
    try {
      const m = readlinkSync(`/proc/${pid}/fd/${name}`).match(/^socket:\[(\d+)\]$/);
      if (m) inodes.push(m[1]);
    } catch (_) { /* closed meanwhile */ }
  }
  return inodes;
}

// ---------------------------------------------------------------------------

describe('desktop shell', () => {
  const cleanups = [];

  before(async () => {
    mkdirSync(ARTEFACTS, { recursive: true });
    const x = await startXvfb();
    desk.display = x.display;
    cleanups.push(() => x.child.kill('SIGTERM'));
    const bus = await startBus();
    desk.bus = bus.address;
    cleanups.push(() => bus.child.kill('SIGTERM'));
  });

  afterEach(async () => {
    const left = [...running];
    for (const child of left) child.kill('SIGKILL');
    await Promise.all(left.map((child) => new Promise((resolve) => {
      if (child.exitCode !== null || child.signalCode !== null) resolve();
      else child.once('exit', resolve);
    })));
  });

  after(async () => {
    for (const c of cleanups.reverse()) await c();
  });

  it('opens the page, unlocks with a typed PIN and shows the dashboard; closing without a tray host quits', async () => {
    const root = await newRoot();
    const app = startLauncher(root);
    const { port } = await windowUp(app, root);
    await waitLog(root, /page loaded url=/);
    const shot = path.join(root, 'screen.png');
    await until('the lock screen', async () => amber(await pixel(await screenshot(shot), ...LOCK_BUTTON)) || undefined);
    assert.equal((await api(port, 'GET', '/api/status')).json.data.pin_configured, false);
    // Into the first PIN field, in the middle of the window.
    await xdo('mousemove', '640', '428', 'click', '1');
    await xdo('type', '--delay', '30', PIN);
    await xdo('key', 'Tab');
    await xdo('type', '--delay', '30', PIN);
    await xdo('key', 'Return');
    await until('the PIN to be set', async () => {
      const status = await api(port, 'GET', '/api/status');
      return status.json?.data?.pin_configured === true || undefined;
    });
    const dashboard = path.join(ARTEFACTS, 'desktop-dashboard.png');
    await until('the dashboard', async () => amber(await pixel(await screenshot(dashboard), ...DASHBOARD_ADD_BUTTON))
      || undefined);

    // No tray host on this bus: the close button ends the launcher.
    await closeWindow();
    const end = await app.exited;
    assert.deepEqual(end, { code: 0, signal: null }, app.stderr());
    const log = readLog(root);
    assert.match(log, /tray icon add failed: no tray host|window close shutdown/);
    linesInOrder(log, ['window close shutdown', 'shutdown begin', 'window destroyed', 'shutdown complete',
      'message loop ended', 'main return', 'process exit']);
    await rm(root, { recursive: true, force: true, maxRetries: 10 });
  });

  it('hands a second start to the running window and lets a suffixed instance run apart', async () => {
    const root = await newRoot();
    const inspectorPort = await freePort();
    const first = startLauncher(root, { TAVIX_WEBVIEW_DEBUG_PORT: String(inspectorPort) });
    const firstUp = await windowUp(first, root);
    // The inspector of the first listens on loopback at the port asked for.
    const inspector = await until('the inspector', () => new Promise((resolve) => {
      http.get({ host: '127.0.0.1', port: inspectorPort, path: '/' }, (res) => {
        let text = '';
        res.on('data', (c) => { text += c; });
        res.on('end', () => resolve(text));
      }).on('error', () => resolve(undefined));
    }));
    assert.match(inspector, /Inspectable targets/);
    const [win] = await until('the window', async () => {
      const w = await visibleWindows();
      return w.length === 1 ? w : undefined;
    });
    await xdo('windowunmap', '--sync', win);
    assert.deepEqual(await visibleWindows(), []);

    const second = startLauncher(root);
    assert.deepEqual(await second.exited, { code: 0, signal: null }, second.stderr());
    await until('the first window to show again', async () => ((await visibleWindows()).length === 1) || undefined);
    const log = readLog(root);
    assert.match(log, /instance lock already held pid=\d+/);
    assert.match(log, /activation event received pid=\d+/);
    assert.match(log, /activation requested by another instance/);
    assert.match(log, /existing instance handled pid=\d+/);

    const strayPort = await freePort();
    const suffixed = startLauncher(root, { TAVIX_MANAGER_INSTANCE_SUFFIX: 'b', TAVIX_WEBVIEW_DEBUG_PORT: '65536',
      WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${strayPort}` });
    const suffixedUp = await windowUp(suffixed, root, 'TavixRemoteLogin-b');
    assert.match(readLog(root, 'TavixRemoteLogin-b'), /web view debug port ignored/);
    assert.doesNotMatch(readLog(root, 'TavixRemoteLogin-b'), /debug inspector address/);
    // Nor does an inspector address from the environment open one.
    await new Promise((resolve) => {
      const probe = net.connect(strayPort, '127.0.0.1');
      probe.once('connect', () => { probe.destroy(); assert.fail('an inspector listens'); });
      probe.once('error', resolve);
    });
    assert.notEqual(suffixedUp.port, firstUp.port);
    assert.ok(existsSync(path.join(root, 'run', 'TavixRemoteLogin-b.lock')));
    assert.ok(existsSync(path.join(root, 'config', 'TavixRemoteLogin-b')));
    assert.ok(existsSync(path.join(root, 'data', 'TavixRemoteLogin-b', 'webview')));
    // Each instance keeps its own state: a PIN set in one is not in the other.
    await api(suffixedUp.port, 'POST', '/api/pin/setup', { pin: PIN, confirm: PIN });
    assert.equal((await api(suffixedUp.port, 'GET', '/api/status')).json.data.pin_configured, true);
    assert.equal((await api(firstUp.port, 'GET', '/api/status')).json.data.pin_configured, false);
    assert.doesNotMatch(readLog(root), /TavixRemoteLogin-b/);

    for (const p of [first, suffixed]) p.child.kill('SIGTERM');
    assert.deepEqual(await first.exited, { code: 0, signal: null }, first.stderr());
    assert.deepEqual(await suffixed.exited, { code: 0, signal: null }, suffixed.stderr());
    await rm(root, { recursive: true, force: true, maxRetries: 10 });
  });

  it('closes to the tray while a tray host shows the icon, and quits once the preference is off', async () => {
    const host = spawn(HELPER, ['tray-host'], { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: desk.bus },
      stdio: ['ignore', 'pipe', 'inherit'] });
    const hostLines = lines(host.stdout);
    await hostLines.wait(/^tray-host ready$/);
    try {
      const root = await newRoot();
      const app = startLauncher(root);
      const { port } = await windowUp(app, root);
      await waitLog(root, /tray icon ready/);
      await hostLines.wait(/^item /);

      await closeWindow();
      await waitLog(root, /window close close-to-tray/);
      await until('the window to hide', async () => ((await visibleWindows()).length === 0) || undefined);
      assert.equal(app.child.exitCode, null);

      const setup = await api(port, 'POST', '/api/pin/setup', { pin: PIN, confirm: PIN });
      assert.equal(setup.status, 200);
      const cookie = String(setup.headers['set-cookie']).split(';')[0];
      const saved = await api(port, 'PUT', '/api/preferences',
        { auto_lock_minutes: 15, start_minimized: false, close_to_tray: false }, cookie);
      assert.equal(saved.status, 200, JSON.stringify(saved.json));

      await closeWindow();
      assert.deepEqual(await app.exited, { code: 0, signal: null }, app.stderr());
      linesInOrder(readLog(root), ['window close close-to-tray', 'window close shutdown', 'shutdown begin',
        'process exit']);
      await rm(root, { recursive: true, force: true, maxRetries: 10 });
    } finally {
      host.kill('SIGTERM');
    }
  });

  it('shows a failed start in an error box and still ends with 0', async () => {
    const root = await newRoot();
    const app = startLauncher(root, { TAVIX_MANAGER_INSTANCE_SUFFIX: 'a.b' });
    await until('the error box', async () => ((await visibleWindows()).length === 1) || undefined);
    await closeWindow();
    assert.deepEqual(await app.exited, { code: 0, signal: null }, app.stderr());
    linesInOrder(readLog(root), ['main start', 'fatal: TAVIX_MANAGER_INSTANCE_SUFFIX 只能包含字母、数字、- 和 _',
      'main return', 'process exit']);
    await rm(root, { recursive: true, force: true, maxRetries: 10 });
  });

  it('shuts down in order within about six seconds while a request hangs', async () => {
    const root = await newRoot();
    const app = startLauncher(root);
    const { port } = await windowUp(app, root);
    // A request whose header never ends.
    const hung = net.connect(port, '127.0.0.1');
    await new Promise((resolve) => hung.once('connect', resolve));
    await new Promise((resolve) => hung.write(`GET /api/status HTTP/1.1\r\nHost: app.tavix.localhost:${port}\r\n`, resolve));
    hung.on('error', () => {});

    app.child.kill('SIGTERM');
    const end = await app.exited;
    hung.destroy();
    assert.deepEqual(end, { code: 0, signal: null }, app.stderr());
    // The hung request outlives the deadline: the process ends without
    // waiting for its thread.
    const log = readLog(root);
    linesInOrder(log, ['signal 15 received', 'shutdown begin', 'shutdown deadline passed',
      'window destroyed', 'shutdown complete', 'message loop ended', 'main return', 'process exit']);
    // Timed by the launcher's own log: how long this test's process takes to
    // be started, noticed and reaped on a busy machine is not the launcher's.
    const elapsed = loggedAt(log, 'process exit') - loggedAt(log, 'signal 15 received');
    assert.ok(elapsed < 7000, `shutdown took ${elapsed} ms:\n${log}`);
    await rm(root, { recursive: true, force: true, maxRetries: 10 });
  });

  it('quits within the deadline while the release site keeps its connection, and a start right after opens a window',
    async () => {
      const site = await keepAliveReleaseSite();
      try {
        const root = await newRoot();
        const app = startLauncher(root, { TAVIX_RELEASE_URL: site.base });
        const { port } = await windowUp(app, root);
        await waitLog(root, /page loaded url=/);
        const cookie = await unlock(port);
        // Read to its end: the fetch's connection went back to the client.
        await releaseVersionShown(port, cookie, '3.2.1');

        // No socket or file of the launcher's own reaches a program it
        // starts (the toolkit's own memory monitor files are not ours), and
        // the web view's processes, started by it, do not hold its listener.
        const ours = inheritableDescriptors(app.child.pid)
          .filter((d) => / -> socket:/.test(d) || d.includes(` -> ${root}`));
        assert.deepEqual(ours, []);
        const listener = listenerInode(port);
        assert.ok(listener, `no listener on ${port}`);
        const children = descendants(app.child.pid);
        assert.ok(children.length >= 2, `web view processes: ${children}`);
        for (const child of children) {
          assert.ok(!socketInodes(child).includes(listener), `process ${child} holds the launcher's listener`);
        }

        await closeWindow();
        assert.deepEqual(await app.exited, { code: 0, signal: null }, app.stderr());
        const log = readLog(root);
        const took = loggedAt(log, 'process exit') - loggedAt(log, 'window close shutdown');
        assert.ok(took < 6500, `quitting took ${took} ms:\n${log}`);

        const before = readLog(root).length;
        const again = startLauncher(root, { TAVIX_RELEASE_URL: site.base });
        await until('the new window', () => /window visible url=/.test(readLog(root).slice(before)) || undefined);
        again.child.kill('SIGTERM');
        assert.deepEqual(await again.exited, { code: 0, signal: null }, again.stderr());
        await rm(root, { recursive: true, force: true, maxRetries: 10 });
      } finally {
        site.close();
      }
    });

  it('starts after an instance that was still shutting down, instead of ending without a window', async () => {
    const root = await newRoot();
    const first = startLauncher(root);
    const { port } = await windowUp(first, root);
    // A request whose header never ends keeps the shutdown to its deadline.
    const hung = net.connect(port, '127.0.0.1');
    await new Promise((resolve) => hung.once('connect', resolve));
    await new Promise((resolve) => hung.write(`GET /api/status HTTP/1.1\r\nHost: app.tavix.localhost:${port}\r\n`, resolve));
    hung.on('error', () => {});
    first.child.kill('SIGTERM');
    // The instance on its way out stops answering activations first; held
    // there, it keeps the lock until the new start has found it so.
    await until('the activation socket to go', () => !existsSync(path.join(root, 'run', 'TavixRemoteLogin.sock')) || undefined);
    first.child.kill('SIGSTOP');
    const before = readLog(root).length;
    const second = startLauncher(root);
    await until('the new start to wait', () => /running instance not answering/.test(readLog(root).slice(before)) || undefined);
    first.child.kill('SIGCONT');
    await until('the second window', () => /window visible url=/.test(readLog(root).slice(before)) || undefined)
      .catch((e) => { throw new Error(`${e.message}\n${launcherReport(second, root)}`); });
    assert.deepEqual(await first.exited, { code: 0, signal: null }, first.stderr());
    hung.destroy();
    const log = readLog(root).slice(before);
    assert.match(log, /running instance not answering/);
    assert.doesNotMatch(log, /signal activation event failed/);
    linesInOrder(log, ['process exit', 'previous instance ended; starting', 'window visible']);
    second.child.kill('SIGTERM');
    assert.deepEqual(await second.exited, { code: 0, signal: null }, second.stderr());
    await rm(root, { recursive: true, force: true, maxRetries: 10 });
  });

  it('ends on SIGTERM or SIGINT while the error box of a failed start is shown', async () => {
    for (const signal of ['SIGTERM', 'SIGINT']) {
      const root = await newRoot();
      const app = startLauncher(root, { TAVIX_MANAGER_INSTANCE_SUFFIX: 'a.b' });
      await until('the error box', async () => ((await visibleWindows()).length === 1) || undefined)
        .catch((e) => { throw new Error(`${e.message}\n${launcherReport(app, root)}`); });
      app.child.kill(signal);
      assert.deepEqual(await app.exited, { code: 0, signal: null }, app.stderr());
      const number = signal === 'SIGTERM' ? 15 : 2;
      const log = readLog(root);
      linesInOrder(log, ['fatal: TAVIX_MANAGER_INSTANCE_SUFFIX', `signal ${number} received, closing the error box`,
        'main return', 'process exit']);
      const took = loggedAt(log, 'process exit') - loggedAt(log, `signal ${number} received`);
      assert.ok(took < 5000, `ending took ${took} ms:\n${log}`);
      await until('the box to go', async () => ((await visibleWindows()).length === 0) || undefined);
      await rm(root, { recursive: true, force: true, maxRetries: 10 });
    }
  });

  it('takes host messages only from the launcher page itself, and selects once for a held Ctrl+Shift+A', async () => {
    const root = await newRoot();
    const server = http.createServer((req, res) => {
      const host = String(req.headers.host || '');
      res.setHeader('Content-Type', 'text/html; charset=utf-8');
      if (host.startsWith('s1.tavix.localhost:')) {
        res.end(FRAME_PAGE);
      } else {
        res.end(TOP_PAGE.replaceAll('PORT', String(server.address().port)));
      }
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    const port = server.address().port;
    const probe = spawn(HELPER, ['probe', `http://app.tavix.localhost:${port}/`, 'tavix.localhost',
      path.join(root, 'webview')], { env: baseEnv(root), stdio: ['ignore', 'pipe', 'inherit'] });
    const out = lines(probe.stdout);
    try {
      await out.wait(/^title ready$/);
      await out.wait(/^open-external https:\/\/top\.example\/after-frame$/);

      // Focus the page, then hold Ctrl+Shift+A with three repeats of A.
      await xdo('mousemove', '600', '450', 'click', '1');
      await xdo('keydown', 'ctrl+shift+a');
      for (let i = 0; i < 3; ++i) await xdo('keydown', 'a');
      await xdo('keyup', 'a');
      await xdo('keyup', 'shift+ctrl');
      await xdo('key', 'F2');
      await out.wait(/^title keys /);
      assert.ok(out.seen.includes('title keys a=0 selected=1'), out.seen.join('\n'));
      // Out of the terminal, the keys reach the page again.
      await xdo('key', 'F3');
      await out.wait(/^title focus left$/);
      await xdo('key', 'ctrl+shift+a');
      await xdo('key', 'F2');
      await out.wait(/^title keys a=1 selected=1$/);

      const opened = out.seen.filter((l) => l.startsWith('open-external '));
      assert.deepEqual(opened, ['open-external https://top.example/after-frame']);
    } finally {
      probe.kill('SIGTERM');
      await new Promise((resolve) => probe.once('exit', resolve));
      server.close();
      await rm(root, { recursive: true, force: true, maxRetries: 10 });
    }
  });
});

// The launcher page stand-in: a terminal that counts select-alls, the keys
// that reach the page, and the frame of a "remote session".
const TOP_PAGE = `<!doctype html><html><head><title>loading</title></head><body style="height:560px">
<iframe src="http://s1.tavix.localhost:PORT/frame" style="width:300px;height:100px"></iframe>
<script>
let selected = 0;
let aKeys = 0;
window.TavixTerminal = { selectAllActive() { selected += 1; return true; } };
document.addEventListener('keydown', (e) => {
  if (e.key === 'a' || e.key === 'A') aKeys += 1;
  if (e.key === 'F2') document.title = 'keys a=' + aKeys + ' selected=' + selected;
  if (e.key === 'F3') {
    window.chrome.webview.postMessage('tavix:terminal-focus:0');
    document.title = 'focus left';
  }
});
window.addEventListener('message', (e) => {
  if (e.data !== 'frame-done') return;
  window.chrome.webview.postMessage('tavix:open-external:https://top.example/after-frame');
  window.chrome.webview.postMessage('tavix:terminal-focus:1');
  document.title = 'ready';
});
</script></body></html>`;

// A proxied admin UI trying every road to the host.
const FRAME_PAGE = `<!doctype html><html><body><script>
const tries = [
  () => parent.postMessage({ tavixHostMessage: 'tavix:open-external:https://frame.example/1' }, '*'),
  () => window.webkit.messageHandlers.tavixHost.postMessage('tavix:open-external:https://frame.example/2'),
  () => window.chrome.webview.postMessage('tavix:open-external:https://frame.example/3'),
  () => top.chrome.webview.postMessage('tavix:open-external:https://frame.example/4'),
  () => window.postMessage({ tavixHostMessage: 'tavix:open-external:https://frame.example/5' }, '*'),
  () => parent.webkit.messageHandlers.tavixHost.postMessage('tavix:open-external:https://frame.example/6'),
];
for (const t of tries) { try { t(); } catch (_) {} }
parent.postMessage('frame-done', '*');
</script></body></html>`;
