// Shared set-up of the browser tests: a real launcher started per test file,
// Debian's chromium driven by playwright-core, and a stand-in for launcher
// endpoints that this build does not serve yet.
import { spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { chromium } = require('playwright-core');

const DEFAULT_LAUNCHER = '/work/main/build-asan/src/app/tavix-remote-login';
const CHROMIUM = '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

export const VERSION = '0.1.31';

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
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const exited = new Promise((resolve) => child.once('exit', resolve));

  const url = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    const timer = setTimeout(() => reject(new Error(`launcher printed no URL\n${stderr}`)), 15000);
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
// Stand-in for endpoints the launcher does not serve yet
// ---------------------------------------------------------------------------

// TODO(real endpoints): the dashboard, preferences and maintenance answers
// below have the launcher's reply shape; once the launcher serves the
// preferences or maintenance endpoints, realEndpoints() finds them and the
// tests use the real ones instead (the dashboard stays a fixture). The status
// and PIN endpoints are always the launcher's own, and so is the lock: the
// stand-in answers only requests that the page makes while it believes itself
// unlocked.
const FAKE_ENDPOINTS = ['GET /dashboard', 'PUT /preferences', 'GET /maintenance', 'POST /maintenance/cleanup'];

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
    this.activeCount = options.activeCount || 0;
    this.maintenance = options.maintenance || {
      cache_bytes: 0, cache_files: 0, temp_bytes: 0, temp_files: 0,
      cache_limit_bytes: 536870912, cache_max_age_seconds: 2592000,
    };
    this.freedBytes = options.freedBytes || 0;
    this.requests = [];
    this.real = new Set();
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
    if (this.real.has(key) && key === 'PUT /preferences') {
      // The stand-in dashboard must report what the launcher stored.
      const response = await route.fetch();
      try {
        const reply = JSON.parse(await response.text());
        if (reply.ok) this.preferences = reply.data;
      } catch (_) {
        // Not an envelope: nothing to mirror.
      }
      await route.fulfill({ response });
      return;
    }
    if (this.real.has(key) || !FAKE_ENDPOINTS.includes(key)) {
      await route.fallback();
      return;
    }
    let body = null;
    try { body = request.postDataJSON(); } catch (_) { body = null; }
    this.requests.push({ method: request.method(), path: apiPath, body });
    const [status, payload] = this.answer(key, body || {});
    await route.fulfill({
      status,
      headers: { 'Content-Type': 'application/json; charset=utf-8', 'Cache-Control': 'no-store' },
      body: `${JSON.stringify(payload)}\n`,
    });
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

function ok(data) {
  return [200, { data, ok: true }];
}

function fail(status, code, error) {
  return [status, { code, error, ok: false, status }];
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
  return view;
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
  if (options.clock) await page.clock.install();
  if (options.fake) await options.fake.install(page, options.real);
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
