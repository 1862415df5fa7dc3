// Shared set-up of the browser tests: a real launcher started per test file,
// Debian's chromium driven by playwright-core, and a stand-in launcher API
// with which fixture tests show any list of servers and any failure.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { after, before } from 'node:test';

import { startSshd } from './sshd.mjs';

const require = createRequire(import.meta.url);
const { chromium } = require('playwright-core');

const HERE = path.dirname(fileURLToPath(import.meta.url));
const DEFAULT_LAUNCHER = path.join(HERE, '..', '..', 'build-asan', 'src', 'app', 'tavix-remote-login');
const FAKE_TAVIX = path.join(HERE, '..', 'fakes', 'tavix', 'fake_tavix.js');
const CHROMIUM = '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

export const VERSION = '0.1.31';

// Where the tests leave screenshots for a person to look at; they are not
// compared with anything.
export function artefactPath(name) {
  return path.join(process.env.TAVIX_WEBUI_ARTEFACTS || tmpdir(), name);
}

// ---------------------------------------------------------------------------
// Launcher process
// ---------------------------------------------------------------------------

export async function startLauncher() {
  const bin = process.env.TAVIX_LAUNCHER_BIN || DEFAULT_LAUNCHER;
  const root = await mkdtemp(path.join(tmpdir(), 'tavix-webui-'));
  const child = spawn(bin, [], {
    env: {
      ...process.env,
      TAVIX_MANAGER_ADDR: '127.0.0.1:0',
      XDG_CONFIG_HOME: path.join(root, 'config'),
      XDG_DATA_HOME: path.join(root, 'data'),
      TMPDIR: root,
      // Headless: the page is opened in the test's own browser.
      DISPLAY: '',
      WAYLAND_DISPLAY: '',
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const exited = new Promise((resolve) => child.once('exit', resolve));

  const url = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    // Only a safety net: a sanitizer build on a loaded machine may take a
    // while, and the ready line is what the test waits for. A launcher that
    // never gets there is stopped, or it would keep this file from ending.
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`launcher printed no URL\n${stderr}`));
    }, 180000);
    lines.once('line', (line) => {
      clearTimeout(timer);
      resolve(line.trim());
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`launcher exited with ${code}\n${stderr}`));
    });
  });
  const port = Number(new URL(url).port);

  return {
    url,
    port,
    // The launcher's data directory (state file, static cache).
    dataDir: path.join(root, 'config', 'TavixRemoteLogin'),
    // What it has logged so far, for a failure's message.
    log: () => stderr,
    async stop() {
      if (child.exitCode === null) child.kill('SIGTERM');
      await exited;
      await rm(root, { recursive: true, force: true });
    },
  };
}

// A request straight to the launcher's listener, naming the application host.
export function launcherRequest(launcher, method, apiPath, body) {
  return new Promise((resolve, reject) => {
    const payload = body === undefined ? undefined : Buffer.from(body);
    const req = http.request({
      host: '127.0.0.1',
      port: launcher.port,
      method,
      path: apiPath,
      headers: {
        Host: `app.tavix.localhost:${launcher.port}`,
        ...(payload ? { 'Content-Type': 'application/json', 'Content-Length': payload.length } : {}),
      },
    }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => { text += chunk; });
      res.on('end', () => {
        let json = null;
        try { json = JSON.parse(text); } catch (_) { json = null; }
        resolve({ status: res.statusCode, json, text });
      });
    });
    req.on('error', reject);
    if (payload) req.write(payload);
    req.end();
  });
}

// ---------------------------------------------------------------------------
// Which launcher endpoints exist in this build
// ---------------------------------------------------------------------------

// Each probe leaves the launcher's state as it was: a locked launcher answers
// 401 before a handler reads anything.
// The dashboard is not probed: the tests need server lists with chosen
// states, which a launcher without remote instances cannot produce, so its
// answer always comes from the stand-in.
const PROBES = [
  ['PUT', '/preferences'],
  ['GET', '/maintenance'],
  ['POST', '/maintenance/cleanup'],
];

export async function realEndpoints(launcher) {
  const present = new Set();
  for (const [method, apiPath] of PROBES) {
    const answer = await launcherRequest(launcher, method, `/api${apiPath}`, method === 'GET' ? undefined : '');
    const missing = answer.status === 404 && answer.json && answer.json.error === 'launcher API endpoint not found';
    if (!missing) present.add(`${method} ${apiPath}`);
  }
  return present;
}

// ---------------------------------------------------------------------------
// Stand-in launcher API for the fixture tests
// ---------------------------------------------------------------------------

// The dashboard, preferences and maintenance answers below have the
// launcher's reply shape, so fixture tests can show any list of servers,
// statuses and failures without remote instances. Preferences and
// maintenance go to the launcher whenever realEndpoints() finds it serving
// them; the dashboard always stays a fixture. The status and PIN endpoints
// are always the launcher's own, and so is the lock: the stand-in answers
// only requests that the page makes while it believes itself unlocked.
const FAKE_ENDPOINTS = ['GET /dashboard', 'PUT /preferences', 'GET /maintenance', 'POST /maintenance/cleanup'];

// The servers endpoints below answer for the fixture servers of the stand-in
// dashboard, which the launcher does not know.
const SERVER_PATH = /^\/servers(?:\/([^/]+))?(?:\/([^/]+))?\/?$/;

export class FakeLauncherAPI {
  constructor(options = {}) {
    this.preferences = options.preferences || {
      auto_lock_minutes: 15,
      start_minimized: false,
      close_to_tray: true,
      route: { mode: 'direct', proxy: { scheme: '', host: '', port: 0, save_password: false } },
    };
    // A list, or a function of the number of dashboard requests so far.
    this.servers = options.servers || [];
    this.dashboardLoads = 0;
    this.latestVersion = options.latestVersion || '';
    this.activeCount = options.activeCount || 0;
    this.maintenance = options.maintenance || {
      cache_bytes: 0, cache_files: 0, temp_bytes: 0, temp_files: 0,
      cache_limit_bytes: 536870912, cache_max_age_seconds: 2592000,
    };
    this.freedBytes = options.freedBytes || 0;
    this.requests = [];
    this.real = new Set();
    // Stubs tried before everything else: { method, path (text or RegExp),
    // reply(body, match, request) -> [status, payload] or undefined to go on }.
    this.stubs = [];
    this.launcherPort = options.launcherPort || 0;
    this.connects = 0;
    this.resetKey = 1000;
  }

  stub(method, pathPattern, reply) {
    this.stubs.unshift({ method, path: pathPattern, reply });
  }

  // Requests the page made for a method and path (text or RegExp).
  calls(method, pathPattern) {
    return this.requests.filter((r) => r.method === method
      && (pathPattern instanceof RegExp ? pathPattern.test(r.path) : r.path === pathPattern));
  }

  // Routes the page's API calls; endpoints present in `real` go to the launcher.
  async install(page, real) {
    this.real = real || new Set();
    await page.route('**/api/**', (route) => this.handle(route));
  }

  async handle(route) {
    const request = route.request();
    const url = new URL(request.url());
    const apiPath = url.pathname.replace(/^\/api/, '');
    const key = `${request.method()} ${apiPath}`;
    let body = null;
    try { body = request.postDataJSON(); } catch (_) { body = null; }
    for (const stub of this.stubs) {
      if (stub.method !== request.method()) continue;
      const match = stub.path instanceof RegExp ? stub.path.exec(apiPath) : (stub.path === apiPath ? [apiPath] : null);
      if (!match) continue;
      const answer = await stub.reply(body || {}, match, request);
      if (!answer) continue;
      this.requests.push({ method: request.method(), path: apiPath, body });
      await fulfillJSON(route, answer);
      return;
    }
    if (SERVER_PATH.test(apiPath)) {
      this.requests.push({ method: request.method(), path: apiPath, body });
      await fulfillJSON(route, this.serverAnswer(request.method(), apiPath, body || {}));
      return;
    }
    if (this.real.has(key) && key === 'PUT /preferences') {
      // The stand-in dashboard must report what the launcher stored.
      const answer = await forwardToLauncher(route, this.launcherPort || Number(new URL(request.url()).port));
      try {
        const reply = JSON.parse(answer.body);
        if (reply.ok) this.preferences = reply.data;
      } catch (_) {
        // Not an envelope: nothing to mirror.
      }
      await route.fulfill(answer);
      return;
    }
    if (this.real.has(key) || !FAKE_ENDPOINTS.includes(key)) {
      await route.fallback();
      return;
    }
    this.requests.push({ method: request.method(), path: apiPath, body });
    await fulfillJSON(route, this.answer(key, body || {}));
  }

  serverList() {
    return Array.isArray(this.servers) ? this.servers : [];
  }

  // Stand-in answers of the servers endpoints over the fixture list.
  serverAnswer(method, apiPath, body) {
    const [, id, action] = SERVER_PATH.exec(apiPath);
    const list = this.serverList();
    if (id === 'order' && method === 'PUT') {
      const byId = new Map(list.map((server) => [server.id, server]));
      const ids = body.server_ids || [];
      if (ids.length !== list.length || !ids.every((one) => byId.has(one))) {
        return fail(400, 'invalid_server_order', 'server order is invalid');
      }
      this.servers = ids.map((one) => byId.get(one));
      return ok({ ordered: true });
    }
    if (id === 'refresh-all' && method === 'POST') return ok({ scheduled: list.length, total: list.length });
    if (id === 'test' && method === 'POST') {
      return ok({
        connected: true, address: body.address, base_url: body.address, admin_path: '/@admin', entry_query: '',
        version: '1.2.3', instance_id: 'inst-1', latency_ms: 7, tls_origin: '', tls_fingerprint: '', tls_trust_ticket: '',
      });
    }
    if (!id && method === 'POST') {
      const { password, proxy_password: proxyPassword, ...fields } = body;
      const server = serverView({ ...fields, id: randomId(), has_saved_password: Boolean(password && body.save_password) });
      list.push(server);
      return ok(server);
    }
    const server = list.find((one) => one.id === id);
    if (!server) return fail(404, 'server_not_found', 'server not found');
    if (!action && method === 'PUT') {
      for (const key of ['name', 'address', 'tavix_id', 'admin_path', 'username', 'save_password', 'background_metrics',
        'favorite', 'note', 'address_hidden', 'check_interval_seconds', 'tls_origin', 'tls_fingerprint', 'route']) {
        if (key in body) server[key] = body[key];
      }
      if ('password' in body && body.password) server.has_saved_password = Boolean(body.save_password);
      if (body.save_password === false) server.has_saved_password = false;
      return ok(server);
    }
    if (!action && method === 'DELETE') {
      this.servers = list.filter((one) => one.id !== id);
      return ok({ deleted: true });
    }
    if (action === 'connect' && method === 'POST') return ok(this.connectReply(server));
    if (action === 'disconnect' && method === 'POST') return ok({ disconnected: true });
    if (action === 'refresh' && method === 'POST') return ok({ ...server.status, state: 'online', authenticated: true });
    if (action === 'clone-source' && method === 'GET') return ok({ server, password: '', proxy_password: '' });
    if (action === 'password' && method === 'GET') return fail(404, 'password_not_saved', 'no password is saved for this server');
    if (action === 'management-url' && method === 'POST') return ok({ url: `${server.base_url}${server.admin_path}` });
    return fail(404, 'not_found', 'server endpoint not found');
  }

  // A connect reply shaped as the launcher writes it; each reply carries a
  // new one-time entry URL of the server's session origin.
  connectReply(server, options = {}) {
    this.connects += 1;
    const origin = `http://s${server.id}.tavix.localhost:${this.launcherPort}`;
    return {
      client_state_reset_key: String(options.resetKey ?? this.resetKey),
      client_state_reset_url: `${origin}/.tavix/reset-client-state`,
      max_tabs: 8,
      name: server.name,
      route: { policy: server.route, effective_policy: server.route, reconnect_required: false },
      server,
      tab_id: server.id,
      url: `${origin}/.tavix/enter?ticket=t${this.connects}&next=${encodeURIComponent(server.admin_path || '/@admin')}`,
    };
  }

  answer(key, body) {
    switch (key) {
      case 'GET /dashboard':
        return ok({
          app_name: 'Tavix 管理器',
          version: VERSION,
          pin_configured: true,
          preferences: this.preferences,
          servers: typeof this.servers === 'function' ? this.servers(++this.dashboardLoads) : this.servers,
          active_limit: 8,
          active_count: this.activeCount,
          latest_version: this.latestVersion,
          launcher_address: '127.0.0.1:19788',
        });
      case 'PUT /preferences': {
        const minutes = body.auto_lock_minutes;
        if (!(minutes >= 1 && minutes <= 120)) {
          return fail(400, 'preferences_failed', 'auto-lock interval must be between 1 and 120 minutes');
        }
        this.preferences = {
          auto_lock_minutes: minutes,
          start_minimized: Boolean(body.start_minimized),
          close_to_tray: Boolean(body.close_to_tray),
          route: body.route,
        };
        return ok(this.preferences);
      }
      case 'GET /maintenance':
        return ok(this.maintenance);
      case 'POST /maintenance/cleanup':
        return ok({ mode: body.mode, freed_bytes: this.freedBytes, stats: this.maintenance });
      default:
        return fail(404, 'not_found', 'launcher API endpoint not found');
    }
  }
}

// Gives the launcher a PIN, leaving every browser context locked.
export async function configurePIN(launcher, pin) {
  const answer = await launcherRequest(launcher, 'POST', '/api/pin/setup', JSON.stringify({ pin, confirm: pin }));
  if (answer.status !== 200 && answer.status !== 409) throw new Error(`PIN setup failed: ${answer.text}`);
}

export function ok(data) {
  return [200, { data, ok: true }];
}

export function fail(status, code, error, detail) {
  return [status, { code, error, ok: false, status, ...(detail === undefined ? {} : { detail }) }];
}

// Sends an intercepted page request to the launcher from this process. The
// launcher's host names resolve only inside the browser, so the request goes
// to the loopback port with the page's own Host, cookie and Origin.
function forwardToLauncher(route, fallbackPort) {
  const request = route.request();
  const url = new URL(request.url());
  const port = Number(url.port) || fallbackPort;
  const headers = { ...request.headers(), host: url.host };
  const payload = request.postDataBuffer();
  if (payload) headers['content-length'] = String(payload.length);
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method: request.method(), path: url.pathname + url.search, headers }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => { text += chunk; });
      res.on('end', () => {
        const flat = {};
        Object.entries(res.headers).forEach(([name, value]) => {
          flat[name] = Array.isArray(value) ? value.join('\n') : String(value);
        });
        resolve({ status: res.statusCode, headers: flat, body: text });
      });
    });
    req.on('error', reject);
    if (payload) req.write(payload);
    req.end();
  });
}

function fulfillJSON(route, [status, payload]) {
  return route.fulfill({
    status,
    headers: { 'Content-Type': 'application/json; charset=utf-8', 'Cache-Control': 'no-store' },
    body: `${JSON.stringify(payload)}\n`,
  });
}

// ---------------------------------------------------------------------------
// Stand-in for the per-session origins of connected servers
// ---------------------------------------------------------------------------

// Answers every per-session host name: the client-state reset (with the CORS
// answer of the launcher), the one-time entry (each ticket works once) and
// the admin page, which posts the workspace-ready message like the injected
// bootstrap does and answers repaint requests. `behaviour.ready` and
// `behaviour.repaint` ('answer', 'stale' or 'none') steer it.
// Waits for state on this side of the browser (what a route stand-in
// recorded) to reach what `check` asks; the deadline is only a safety net.
export async function until(what, check, limitMs = 120000) {
  const end = Date.now() + limitMs;
  while (!check()) {
    if (Date.now() > end) throw new Error(`gave up waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

export async function installSessionOrigins(page, launcher, behaviour = {}) {
  const log = { resets: [], entries: [], usedTickets: new Set(), rejectedTickets: [] };
  const settings = { ready: true, repaint: 'answer', resetStatus: 204, ...behaviour };
  await page.route(/^http:\/\/s[0-9a-f]{32}\.tavix\.localhost:\d+\//, async (route) => {
    const request = route.request();
    const url = new URL(request.url());
    const id = url.hostname.slice(1, 33);
    if (url.pathname === '/.tavix/reset-client-state') {
      log.resets.push({ id, method: request.method(), origin: request.headers().origin || '' });
      await route.fulfill({
        status: settings.resetStatus,
        headers: {
          'Access-Control-Allow-Origin': `http://app.tavix.localhost:${launcher.port}`,
          'Access-Control-Allow-Credentials': 'true',
          'Clear-Site-Data': '"cache"',
        },
        body: '',
      });
      return;
    }
    if (url.pathname === '/.tavix/enter') {
      const ticket = url.searchParams.get('ticket') || '';
      log.entries.push({ id, ticket, referer: request.headers().referer || '' });
      if (log.usedTickets.has(ticket)) {
        log.rejectedTickets.push(ticket);
        await route.fulfill({ status: 403, contentType: 'text/plain', body: 'entry ticket already used' });
        return;
      }
      log.usedTickets.add(ticket);
      // The launcher answers with a redirect to the admin path; a routed
      // redirect's target would bypass this stand-in, so the page comes at once.
      await route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: workspacePage(settings) });
      return;
    }
    await route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: workspacePage(settings) });
  });
  log.settings = settings;
  return log;
}

function workspacePage(settings) {
  const script = `
    (function () {
      var settings = ${JSON.stringify({ ready: settings.ready, repaint: settings.repaint })};
      window.__repaintRequests = [];
      if (settings.ready) requestAnimationFrame(function () { requestAnimationFrame(function () {
        parent.postMessage({ type: 'tavix-workspace-ready' }, '*');
      }); });
      window.addEventListener('message', function (event) {
        if (event.source !== parent || !event.data || event.data.type !== 'tavix-resume-repaint-request') return;
        window.__repaintRequests.push(event.data.requestId);
        if (settings.repaint === 'none') return;
        var id = settings.repaint === 'stale' ? 'resume-0' : event.data.requestId;
        parent.postMessage({ type: 'tavix-resume-repaint-ready', requestId: id }, '*');
      });
    }());`;
  return `<!doctype html><html lang="en"><head><title>Remote admin</title></head>
    <body style="background:#1b2430;color:#e8edf4;font:16px sans-serif"><div id="mainPage"><h1>Remote admin</h1>
    <p>The remote administration UI of the instance.</p></div><script>${script}</script></body></html>`;
}

// A server view as the dashboard lists it.
export function serverView(overrides = {}) {
  const id = overrides.id || randomId();
  const status = {
    server_id: id,
    state: 'offline',
    checked_at: '0001-01-01T00:00:00Z',
    latency_ms: 0,
    cpu_percent: null,
    memory_percent: null,
    disk_percent: null,
    metrics_cached: false,
    authenticated: false,
    ...(overrides.status || {}),
  };
  const route = overrides.route || { mode: 'direct', proxy: { scheme: '', host: '', port: 0, save_password: false } };
  const view = {
    id,
    name: 'Tavix',
    address: '192.0.2.10:19188',
    address_hidden: false,
    base_url: 'http://192.0.2.10:19188',
    admin_path: '/@admin',
    username: 'admin',
    save_password: true,
    background_metrics: false,
    favorite: false,
    check_interval_seconds: 0,
    route,
    created_at: '2025-01-01T00:00:00Z',
    updated_at: '2025-01-01T00:00:00Z',
    has_saved_password: true,
    active: false,
    policy: route,
    effective_policy: route,
    reconnect_required: false,
    ...overrides,
  };
  view.status = status;
  // As the launcher says it: whether it refreshes the server unasked, and when.
  if (!('auto_refresh' in overrides)) {
    view.auto_refresh = Boolean(view.save_password && view.background_metrics && view.check_interval_seconds > 0
      && !view.background_check_suspended && status.state !== 'auth_error');
  }
  if (view.auto_refresh && !('next_check_at' in overrides)) {
    const checked = Date.parse(status.checked_at);
    view.next_check_at = new Date(checked > 0 ? checked + view.check_interval_seconds * 1000 : Date.now()).toISOString();
  }
  return view;
}

// A fixed server id: n in hex, filled out to the 32 digits of a launcher id.
// A fill other than '0' keeps it apart from the ids serverView makes up.
export function fixtureId(n, fill = '0') {
  return n.toString(16).padStart(32, fill);
}

// `count` fixture servers numbered from 1: name(n) names the n-th, and
// make(i) adds fields to the one at index i.
export function fixtureServers(count, { fill, name, make = () => ({}) }) {
  return Array.from({ length: count }, (_, i) => serverView({ id: fixtureId(i + 1, fill), name: name(i + 1), ...make(i) }));
}

let idCounter = 0;
function randomId() {
  idCounter += 1;
  return idCounter.toString(16).padStart(32, '0');
}

// ---------------------------------------------------------------------------
// Browser
// ---------------------------------------------------------------------------

export function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS });
}

// Opens a fresh context on the launcher page. Console errors, uncaught page
// errors and content-security-policy violations are collected, and messages
// the page sends to the desktop host are recorded in window.__hostMessages
// when `host` is set.
export async function openPage(browser, launcher, options = {}) {
  const context = await browser.newContext({ viewport: options.viewport || { width: 1280, height: 800 } });
  // Every wait is for something the page does; this is only the safety net
  // past which a wait counts as failed. A sanitizer build hashing PINs on a
  // machine loaded by parallel builds took longer than the default 30 s.
  context.setDefaultTimeout(120000);
  const page = await context.newPage();
  const problems = { console: [], pageErrors: [], csp: [] };
  page.on('console', (message) => {
    if (message.type() === 'error') problems.console.push(message.text());
  });
  page.on('pageerror', (error) => problems.pageErrors.push(String(error)));
  await page.addInitScript((withHost) => {
    window.__cspViolations = [];
    document.addEventListener('securitypolicyviolation', (event) => {
      window.__cspViolations.push(`${event.violatedDirective} ${event.blockedURI}`);
    });
    // Every API call the page starts, in order, as method and path.
    window.__apiCalls = [];
    const realFetch = window.fetch.bind(window);
    window.fetch = (input, init) => {
      const url = new URL(typeof input === 'string' ? input : input.url, location.href);
      if (url.pathname.startsWith('/api/')) window.__apiCalls.push(`${(init && init.method) || 'GET'} ${url.pathname}`);
      return realFetch(input, init);
    };
    if (withHost) {
      window.__hostMessages = [];
      window.chrome = window.chrome || {};
      window.chrome.webview = { postMessage: (text) => window.__hostMessages.push(text) };
    }
  }, Boolean(options.host));
  if (options.init) await page.addInitScript(options.init);
  // For work on the page: TAVIX_WEBUI_ASSETS=<folder> serves app.js and
  // app.css from that folder instead of the launcher's built-in copies.
  if (process.env.TAVIX_WEBUI_ASSETS) {
    await page.route(/\/app\.(js|css)$/, (route) => {
      const name = new URL(route.request().url()).pathname.slice(1);
      return route.fulfill({
        path: path.join(process.env.TAVIX_WEBUI_ASSETS, name),
        contentType: name.endsWith('.js') ? 'text/javascript' : 'text/css',
      });
    });
  }
  if (options.clock) await page.clock.install();
  if (options.fake) {
    // Its connect replies name the session origins on this launcher's port.
    options.fake.launcherPort = launcher.port;
    await options.fake.install(page, options.real);
  }
  if (options.goto !== false) await page.goto(launcher.url);
  return {
    page,
    context,
    problems,
    async cspViolations() {
      return page.evaluate(() => window.__cspViolations.slice());
    },
    close: () => context.close(),
  };
}

// Stops the page's installed clock (every frame's) where it stands; from then
// on only clock.runFor moves it. pauseAt alone cannot do this: it refuses a
// time its frames have passed, and any margin added to the page's time is one
// a loaded machine can outlast between reading the time and pausing. A clock
// fixed at a time stands there, so pausing at that very time moves nothing;
// the wall clock then goes on from it as the test moves the clock.
export async function pauseClock(page) {
  const now = await page.evaluate(() => Date.now());
  await page.clock.setFixedTime(now);
  await page.clock.pauseAt(now);
  await page.clock.setSystemTime(now);
}

// Opens the page and unlocks it through the lock screen.
export async function openUnlocked(browser, launcher, options, pin) {
  const session = await openPage(browser, launcher, options);
  await waitForBoot(session.page);
  await session.page.fill('#unlock-pin', pin);
  await session.page.press('#unlock-pin', 'Enter');
  await session.page.waitForSelector('#workspace:not([hidden])');
  return session;
}

// Waits until the page has asked for its status and shown either screen.
export async function waitForBoot(page) {
  await page.waitForFunction(() => {
    const lock = document.getElementById('lock-screen');
    const workspace = document.getElementById('workspace');
    const panel = document.getElementById('lock-panel');
    return !workspace.hidden || (!lock.hidden && !panel.querySelector('.lock-placeholder'));
  });
}

// ---------------------------------------------------------------------------
// Per-file set-up
// ---------------------------------------------------------------------------

// Registers hooks that start a launcher and a browser before the file's tests
// and stop them after, and returns the object the hooks fill in: `launcher`,
// `browser` and `real` (the endpoints this build serves, for the stand-in).
// With `pin` the launcher has that PIN before the first test; without it the
// launcher waits for a first PIN, as on a new user's machine.
//
// Node 20 starts a file's top-level before hooks without waiting for the
// earlier ones, so a file's own preparation goes in `setup(rig)`, which runs
// once the browser is up, and its cleanup in `teardown(rig)`, which runs
// before the browser closes.
export function useLauncher({ pin, setup, teardown } = {}) {
  const rig = {
    launcher: null,
    browser: null,
    real: new Set(),
    pin,
    openPage: (options = {}) => openPage(rig.browser, rig.launcher, { real: rig.real, ...options }),
    // A test that has changed the PIN passes the one now in force.
    openUnlocked: (options = {}, current = rig.pin) =>
      openUnlocked(rig.browser, rig.launcher, { real: rig.real, ...options }, current),
  };
  before(async () => {
    rig.launcher = await startLauncher();
    rig.real = await realEndpoints(rig.launcher);
    if (pin) await configurePIN(rig.launcher, pin);
    rig.browser = await launchBrowser();
    if (setup) await setup(rig);
  });
  after(async () => {
    try {
      if (teardown) await teardown(rig);
    } finally {
      if (rig.browser) await rig.browser.close();
      if (rig.launcher) await rig.launcher.stop();
    }
  });
  return rig;
}

// ---------------------------------------------------------------------------
// The fake Tavix instance
// ---------------------------------------------------------------------------

// The admin page the fake instance serves: the surface the launcher's
// bootstrap watches for.
const ADMIN_PAGE = '<!doctype html><html><body style="background:#1b2430;color:#e8edf4;font:16px sans-serif">'
  + '<div id="mainPage"><h1>Remote admin</h1><p>Fake Tavix instance</p></div></body></html>';

// Starts the fake remote instance (tests/fakes/tavix/fake_tavix.js) on
// loopback, over HTTPS with a certificate for 127.0.0.1 made for this run
// when `tls` is set. Resolves once it listens: { port, controlPort, stats(),
// stop() }.
export async function startFakeInstance({ tls = false } = {}) {
  const args = [FAKE_TAVIX];
  let certDir = null;
  if (tls) {
    certDir = await mkdtemp(path.join(tmpdir(), 'tavix-cert-'));
    const cert = path.join(certDir, 'cert.pem');
    const key = path.join(certDir, 'key.pem');
    execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=127.0.0.1',
      '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', key, '-out', cert], { stdio: 'ignore' });
    args.push('--tls-cert', cert, '--tls-key', key);
  }
  const child = spawn(process.execPath, args, { stdio: ['ignore', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    await exited;
    if (certDir) await rm(certDir, { recursive: true, force: true });
  };
  let ports;
  try {
    ports = await new Promise((resolve, reject) => {
      createInterface({ input: child.stdout }).once('line', (line) => resolve(JSON.parse(line)));
      child.once('exit', (code) => reject(new Error(`fake instance exited with ${code}`)));
    });
    const control = `http://127.0.0.1:${ports.controlPort}/__fake`;
    const configured = await fetch(`${control}/config`, {
      method: 'POST',
      body: JSON.stringify({
        overrides: { 'GET /@admin': { status: 200, contentType: 'text/html; charset=utf-8', body: ADMIN_PAGE } },
      }),
    });
    if (!configured.ok) throw new Error(`fake instance refused its settings: ${configured.status}`);
    return {
      ...ports,
      // Counters and the requests the instance saw.
      stats: async () => (await fetch(`${control}/stats`)).json(),
      stop,
    };
  } catch (e) {
    await stop();
    throw e;
  }
}

// useLauncher with the fake instance beside it (in `rig.instance`), started
// once the browser is up and stopped before it closes.
export function useLauncherAndInstance({ pin, tls = false } = {}) {
  return useLauncher({
    pin,
    async setup(rig) {
      rig.instance = await startFakeInstance({ tls });
    },
    async teardown(rig) {
      if (rig.instance) await rig.instance.stop();
    },
  });
}

// useLauncher with a real sshd beside it (in `rig.sshd`), started once the
// browser is up; the file's own `setup(rig)` runs after it starts and its
// `teardown(rig)` before it stops. A test that starts the sshd again (a new
// host key on the same port) puts the new one in `rig.sshd`.
export function useLauncherAndSshd({ pin, setup, teardown } = {}) {
  return useLauncher({
    pin,
    async setup(rig) {
      rig.sshd = await startSshd();
      if (setup) await setup(rig);
    },
    async teardown(rig) {
      try {
        if (teardown) await teardown(rig);
      } finally {
        if (rig.sshd) await rig.sshd.stop();
      }
    },
  });
}

// A JSON request of the page's own API from inside the page, with its
// cookies: { status, body }.
export async function pageAPI(page, method, path, body) {
  return page.evaluate(async ([m, p, b]) => {
    const response = await fetch(`/api${p}`, {
      method: m,
      headers: b === undefined ? {} : { 'Content-Type': 'application/json' },
      body: b === undefined ? undefined : JSON.stringify(b),
    });
    return { status: response.status, body: await response.json() };
  }, [method, path, body]);
}

// ---------------------------------------------------------------------------
// Terminal screens
// ---------------------------------------------------------------------------

// The text of the terminal below `pane` (a selector), a line a screen row,
// with trailing blanks cut.
export function screenText(page, pane) {
  return page.$eval(`${pane} .xterm-rows`, (rows) => Array.from(rows.children).map((row) => row.textContent.replace(/\s+$/, '')).join('\n'));
}

// Waits until the screen shows `pattern` and answers with its text; a wait
// that fails says what the screen showed.
export async function screenMatches(page, pane, pattern) {
  await page.waitForFunction(([selector, source, flags]) => {
    const rows = document.querySelector(`${selector} .xterm-rows`);
    if (!rows) return false;
    const text = Array.from(rows.children).map((row) => row.textContent.replace(/\s+$/, '')).join('\n');
    return new RegExp(source, flags).test(text);
  }, [pane, pattern.source, pattern.flags]).catch(async (error) => {
    error.message += `\nscreen:\n${await screenText(page, pane).catch(() => '')}`;
    throw error;
  });
  return screenText(page, pane);
}

export async function typeLine(page, pane, text) {
  await page.click(`${pane} .terminal-surface`);
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
}

// Narrows the window from its first size to 1040×680: the terminal's size
// display shrinks, and the shell behind it is told the new size (what
// `stty size` says there).
export async function checkShellFollowsResize(page, pane) {
  const size = async () => (await page.textContent(`${pane} .terminal-dimensions`)).split(' × ').map(Number);
  const [cols, rows] = await size();
  await page.setViewportSize({ width: 1040, height: 680 });
  await page.waitForFunction(([selector, before]) => document.querySelector(`${selector} .terminal-dimensions`).textContent !== before,
    [pane, `${cols} × ${rows}`]);
  const [newCols, newRows] = await size();
  assert.ok(newCols < cols && newRows < rows, `${newCols}x${newRows} after ${cols}x${rows}`);
  await typeLine(page, pane, 'echo "size:$(stty size)"');
  const screen = await screenMatches(page, pane, /^size:\d+ \d+$/m);
  assert.match(screen, new RegExp(`^size:${newRows} ${newCols}$`, 'm'));
}

// The boxes of a terminal pane and its parts (the terminal, its status line
// and side panel), with those of the page's elements named in `others`
// ({ name: selector }).
export function terminalPaneBoxes(page, pane, others) {
  return page.evaluate(([selector, extra]) => {
    const box = (el) => el.getBoundingClientRect().toJSON();
    const root = document.querySelector(selector);
    return {
      pane: box(root),
      main: box(root.querySelector('.terminal-main')),
      status: box(root.querySelector('.terminal-statusline')),
      panel: box(root.querySelector('.terminal-sidepanel')),
      ...Object.fromEntries(Object.entries(extra).map(([name, sel]) => [name, box(document.querySelector(sel))])),
    };
  }, [pane, others]);
}

// Fills the open dialog of a new quick command (`title`: the dialog's own,
// which names the kind) with one that runs as soon as it is chosen, and
// saves it; answers once the dialog has closed.
export async function saveNewQuickCommand(page, title, name, command) {
  await page.waitForSelector('.terminal-command-modal');
  assert.equal(await page.textContent('#terminal-command-title'), title);
  await page.fill('#terminal-command-name', name);
  await page.fill('#terminal-command-text', command);
  await page.check('#terminal-command-direct');
  await page.click('.terminal-command-modal button[type="submit"]');
  await page.waitForSelector('.terminal-command-modal', { state: 'detached' });
}
