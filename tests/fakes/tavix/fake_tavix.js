#!/usr/bin/env node
// A stand-in for a remote Tavix instance, for tests of the launcher's remote
// API client, reverse proxy and terminal relay. It answers the instance API
// the launcher uses (session probe, link and browser logins, logouts,
// overview, terminal ticket and websocket, health, entry page) and lets a
// test steer its behaviour through a separate plain-HTTP control port:
//
//   GET  /__fake/stats   counters, recent requests and websocket handshakes
//   POST /__fake/config  merge a JSON object into the behaviour settings
//   POST /__fake/reset   back to the start-up settings, counters cleared
//   POST /__fake/terminal/drop   cut every terminal websocket, shells kept
//   POST /__fake/release  answer every request held by `holds`
//
// Start-up flags: --tls-cert FILE --tls-key FILE (serve HTTPS; a plain HTTP
// request on that port gets the standard "HTTP request to an HTTPS server"
// answer), --admin-path P, --entry-query Q, --user U, --password P.
// It listens on 127.0.0.1 on ports the system chooses and prints one JSON
// line: {"port": N, "controlPort": M}.
'use strict';

const http = require('http');
const https = require('https');
const net = require('net');
const fs = require('fs');
const crypto = require('crypto');
const { WebSocketServer } = require('ws');
const { FileService } = require('./file_service');

const PLAIN_HTTP_ANSWER = 'HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n';

function parseFlags(argv) {
  const flags = {};
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (!a.startsWith('--')) continue;
    flags[a.slice(2)] = argv[i + 1];
    i++;
  }
  return flags;
}

const flags = parseFlags(process.argv.slice(2));

function startConfig() {
  return {
    adminPath: flags['admin-path'] || '/@admin',
    entryQuery: flags['entry-query'] || '',
    username: flags.user || 'admin',
    password: flags.password || 'secret',
    product: 'Tavix',
    protocol: 1,
    version: '1.2.3',
    instanceId: 'inst-1',
    // Answers of the link and browser logins may leave these out.
    loginVersion: '1.2.3',
    loginInstanceId: 'inst-1',
    healthStatus: 200,
    healthVersion: '',
    envelope: true,
    // "METHOD /path": {status, body, contentType, headers, size, delayMs,
    // bodyDelayMs, hang, times}. Applied after redirects.
    overrides: {},
    // "METHOD /path": {hops, origin, status, setCookie}
    redirects: {},
    // The terminal websocket: "pty" runs a shell on a pseudo-terminal and
    // speaks the terminal protocol; "echo" sends "ready" and echoes every
    // message with its type.
    terminal: 'pty',
    // {status, body}: the terminal websocket's upgrade is refused so.
    terminalRefusal: null,
    // {commands, clearInput}: kept and served as the account's terminal
    // preferences; without it those calls echo like any other.
    terminalPrefs: null,
  };
}

let cfg = startConfig();
// The file service on a folder, once a test has named one.
let fileService = null;
let stats;
// Requests held by `holds` until a release (see below).
const heldRequests = [];
function resetStats() {
  stats = {
    connections: { total: 0, open: 0 },
    counts: {},
    requests: [],
    wsHandshakes: [],
    wsMessages: 0,
    // Close frames the terminal websocket received: {code, reason}.
    wsCloses: [],
  };
}
resetStats();

const tokens = new Set();
const sessions = new Set();
const tickets = new Set();

function randomText(n) {
  return crypto.randomBytes(n).toString('hex');
}

// The admin path and the entry query are compared the way a server
// routes, on decoded text: "/%E7%AE%A1%E7%90%86" is the admin path "/管理".
function decoded(text) {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

function parseCookies(header) {
  const out = {};
  if (!header) return out;
  for (const part of header.split(';')) {
    const eq = part.indexOf('=');
    if (eq < 0) continue;
    out[part.slice(0, eq).trim()] = part.slice(eq + 1).trim();
  }
  return out;
}

function authOf(req) {
  const auth = req.headers.authorization || '';
  if (auth.startsWith('Bearer ') && tokens.has(auth.slice(7))) return 'bearer';
  const cookies = parseCookies(req.headers.cookie);
  if (cookies.tavix_session && sessions.has(cookies.tavix_session)) return 'cookie';
  return 'none';
}

function envelope(value) {
  return cfg.envelope ? { data: value } : value;
}

function sendJson(res, status, value, extraHeaders) {
  const body = JSON.stringify(value);
  const headers = { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) };
  res.writeHead(status, Object.assign(headers, extraHeaders || {}));
  res.end(body);
}

function sessionCookie(value, maxAge) {
  let c = `tavix_session=${value}; Path=/; HttpOnly; SameSite=Lax`;
  if (maxAge !== undefined) c += `; Max-Age=${maxAge}`;
  if (serverIsTLS) c += '; Secure';
  return c;
}

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', () => resolve(''));
  });
}

function parseJsonBody(text) {
  try {
    return JSON.parse(text);
  } catch (e) {
    return null;
  }
}

function sessionInfo(loggedIn) {
  return {
    product: cfg.product,
    protocol: cfg.protocol,
    instance_id: cfg.instanceId,
    version: cfg.version,
    need_setup: false,
    logged_in: loggedIn,
  };
}

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

function sizedBody(size) {
  const prefix = '{"data":{"product":"Tavix","pad":"';
  const suffix = '"}}';
  const pad = Math.max(0, size - prefix.length - suffix.length);
  return prefix + 'a'.repeat(pad) + suffix;
}

async function answerOverride(req, res, o) {
  if (o.delayMs) await sleep(o.delayMs);
  if (o.hang) return; // the client gives up and closes
  let body = o.body === undefined ? '' : o.body;
  if (typeof body !== 'string') body = JSON.stringify(body);
  if (o.size !== undefined) body = sizedBody(o.size);
  const headers = Object.assign({ 'Content-Type': o.contentType || 'application/json' }, o.headers || {});
  if (o.bodyDelayMs) {
    headers['Content-Length'] = Buffer.byteLength(body);
    res.writeHead(o.status || 200, headers);
    res.flushHeaders();
    await sleep(o.bodyDelayMs);
    res.end(body);
    return;
  }
  res.writeHead(o.status || 200, headers);
  res.end(body);
}

function takeOverride(key) {
  const o = cfg.overrides[key];
  if (!o) return null;
  if (o.times !== undefined) {
    if (o.times <= 0) return null;
    o.times--;
  }
  return o;
}

async function handle(req, res) {
  const url = new URL(req.url, 'http://fake');
  const path = url.pathname;
  const key = `${req.method} ${path}`;
  stats.counts[key] = (stats.counts[key] || 0) + 1;
  stats.requests.push({ method: req.method, path, query: url.search, rawHeaders: req.rawHeaders });
  if (stats.requests.length > 500) stats.requests.shift();
  if (path.startsWith('/__proxy/')) return proxyRoute(req, res, url); // reverse proxy routes, below
  if (decoded(path).startsWith(cfg.adminPath + '/api/files/') && filesRoute(req, res, url)) return; // below
  const bodyText = await readBody(req);

  const redirect = cfg.redirects[key];
  if (redirect) {
    const hop = Number(url.searchParams.get('__hop') || '0');
    if (hop < redirect.hops) {
      const last = hop + 1 === redirect.hops;
      const origin = last && redirect.origin ? redirect.origin : '';
      const headers = { Location: `${origin}${path}?__hop=${hop + 1}` };
      if (redirect.setCookie) headers['Set-Cookie'] = redirect.setCookie;
      res.writeHead(redirect.status || 302, headers);
      res.end();
      return;
    }
  }

  const override = takeOverride(key);
  if (override) return answerOverride(req, res, override);

  const admin = cfg.adminPath;
  const routePath = decoded(path);
  if (path === '/@tavix/healthz') {
    const headers = { 'Content-Type': 'text/plain' };
    if (cfg.healthVersion) headers['X-Tavix-Version'] = cfg.healthVersion;
    res.writeHead(cfg.healthStatus, headers);
    res.end('ok\n');
    return;
  }

  if (req.method === 'GET' && (routePath === admin || routePath === admin + '/')) {
    const query = url.search.startsWith('?') ? url.search.slice(1) : url.search;
    if (cfg.entryQuery && decoded(query) !== decoded(cfg.entryQuery)) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found');
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/html', 'Set-Cookie': 'tavix_entry=granted; Path=/; HttpOnly' });
    res.end('<!doctype html><html><body>Tavix</body></html>');
    return;
  }

  if (!routePath.startsWith(admin + '/api/')) {
    sendJson(res, 404, { error: 'not found' });
    return;
  }
  if (cfg.entryQuery && parseCookies(req.headers.cookie).tavix_entry !== 'granted') {
    sendJson(res, 403, { error: 'entry required' });
    return;
  }
  const api = routePath.slice(admin.length);
  const auth = authOf(req);
  const body = parseJsonBody(bodyText) || {};

  if (req.method === 'GET' && api === '/api/session') {
    sendJson(res, 200, envelope(sessionInfo(auth === 'cookie')));
    return;
  }
  if (req.method === 'GET' && api === '/api/link/session') {
    if (auth !== 'bearer') {
      sendJson(res, 401, { error: 'link token is not valid' });
      return;
    }
    sendJson(res, 200, envelope(sessionInfo(true)));
    return;
  }
  if (req.method === 'POST' && (api === '/api/link/login' || api === '/api/login')) {
    if (body.username !== cfg.username || body.password !== cfg.password) {
      sendJson(res, 401, { error: 'invalid username or password' });
      return;
    }
    const result = {
      protocol: cfg.protocol,
      version: cfg.loginVersion,
      instance_id: cfg.loginInstanceId,
      admin_path: admin,
      username: cfg.username,
    };
    if (api === '/api/link/login') {
      const token = randomText(16);
      tokens.add(token);
      sendJson(res, 200, envelope(Object.assign({ token, expires_in: 3600 }, result)));
    } else {
      const sid = randomText(16);
      sessions.add(sid);
      sendJson(res, 200, envelope(result), { 'Set-Cookie': sessionCookie(sid) });
    }
    return;
  }
  if (req.method === 'POST' && api === '/api/link/logout') {
    const auth = req.headers.authorization || '';
    if (!auth.startsWith('Bearer ') || !tokens.delete(auth.slice(7))) {
      sendJson(res, 401, { error: 'link token is not valid' });
      return;
    }
    sendJson(res, 200, envelope({ ok: true }));
    return;
  }
  if (req.method === 'POST' && api === '/api/logout') {
    const sid = parseCookies(req.headers.cookie).tavix_session;
    if (sid) sessions.delete(sid);
    sendJson(res, 200, envelope({ ok: true }), { 'Set-Cookie': sessionCookie('', 0) });
    return;
  }
  if (auth === 'none') {
    sendJson(res, 401, { error: 'not logged in' });
    return;
  }
  if (req.method === 'GET' && api === '/api/system/overview') {
    sendJson(
      res,
      200,
      envelope({
        generated_at: '2024-05-01T10:00:00Z',
        system: { hostname: 'fake-host', os_name: 'FakeOS' },
        metrics: { cpu: { percent: 12.5 }, memory: { percent: null } },
        disk_summary: { usage_percent: 0 },
      })
    );
    return;
  }
  // The account's terminal preferences, once a test has set them: its own
  // quick commands and the input that empties the prompt before one runs.
  if (cfg.terminalPrefs && (api === '/api/terminal/prefs' || api === '/api/terminal/commands')) {
    if (req.method === 'GET' && api === '/api/terminal/prefs') {
      sendJson(res, 200, envelope(cfg.terminalPrefs));
      return;
    }
    if (req.method === 'POST' && api === '/api/terminal/commands') {
      if (!Array.isArray(body.commands)) {
        sendJson(res, 400, { error: 'commands must be a list' });
        return;
      }
      cfg.terminalPrefs.commands = body.commands;
      sendJson(res, 200, envelope({ commands: body.commands }));
      return;
    }
  }
  if (req.method === 'POST' && api === '/api/terminal/ws-ticket') {
    const ticket = randomText(12);
    tickets.add(ticket);
    sendJson(res, 200, envelope({ ticket }));
    return;
  }
  // Any other API path echoes what it received, for pass-through tests.
  sendJson(res, 200, envelope({ method: req.method, path: api, query: url.search, body: bodyText, auth }));
}

function onRequest(req, res) {
  handle(req, res).catch((e) => {
    try {
      res.writeHead(500, { 'Content-Type': 'text/plain' });
      res.end(String(e));
    } catch (ignored) {}
  });
}

const wss = new WebSocketServer({ noServer: true, maxPayload: 4 * 1024 * 1024 });
wss.on('connection', (ws, req) => {
  ws.on('close', (code, reason) => stats.wsCloses.push({ code, reason: reason.toString() }));
  if (cfg.terminal === 'pty') return ptyTerminal(ws, new URL(req.url, 'http://fake').searchParams); // below
  ws.send('ready');
  ws.on('message', (data, isBinary) => {
    stats.wsMessages++;
    ws.send(data, { binary: isBinary });
  });
});

function onUpgrade(req, socket, head) {
  const url = new URL(req.url, 'http://fake');
  if (url.pathname.startsWith('/__proxy/')) return proxyUpgrade(req, socket, head, url); // reverse proxy routes, below
  const query = {};
  for (const [k, v] of url.searchParams) query[k] = v;
  stats.wsHandshakes.push({ path: url.pathname, search: url.search, query, rawHeaders: req.rawHeaders });
  const ticket = url.searchParams.get('ticket') || '';
  if (cfg.terminalRefusal) {
    const body = Buffer.from(cfg.terminalRefusal.body || '');
    socket.end(`HTTP/1.1 ${cfg.terminalRefusal.status || 403} Refused\r\nContent-Type: text/plain\r\nContent-Length: ${body.length}\r\nConnection: close\r\n\r\n` + body.toString('latin1'), 'latin1');
    return;
  }
  if (decoded(url.pathname) !== cfg.adminPath + '/api/terminal/ws' || !tickets.delete(ticket)) {
    socket.end('HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain\r\nContent-Length: 19\r\nConnection: close\r\n\r\nticket is not valid');
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => wss.emit('connection', ws, req));
}

let serverIsTLS = false;
let server;
let httpServer; // the server that speaks HTTP (behind the front listener for TLS)
let innerReady = Promise.resolve();
if (flags['tls-cert']) {
  serverIsTLS = true;
  const tlsServer = https.createServer({ cert: fs.readFileSync(flags['tls-cert']), key: fs.readFileSync(flags['tls-key']) }, onRequest);
  tlsServer.on('upgrade', onUpgrade);
  httpServer = tlsServer;
  tlsServer.keepAliveTimeout = 120000;
  tlsServer.on('tlsClientError', () => {});
  // The front listener looks at the first byte: a TLS handshake is piped on
  // to the HTTPS server on an inner port, anything else gets the plain-HTTP
  // answer. (Handing the socket itself to the TLS server would lose the byte
  // already read: it reads from the socket's handle, not its stream.)
  innerReady = new Promise((resolve) => tlsServer.listen(0, '127.0.0.1', resolve));
  server = net.createServer((socket) => {
    socket.once('data', (chunk) => {
      if (chunk[0] !== 0x16) {
        socket.end(PLAIN_HTTP_ANSWER);
        return;
      }
      socket.pause();
      const inner = net.connect(tlsServer.address().port, '127.0.0.1', () => {
        inner.write(chunk);
        socket.pipe(inner);
        inner.pipe(socket);
        socket.resume();
      });
      inner.on('error', () => socket.destroy());
      socket.on('error', () => inner.destroy());
      socket.on('close', () => inner.destroy());
      inner.on('close', () => socket.destroy());
    });
  });
} else {
  server = http.createServer(onRequest);
  httpServer = server;
  server.on('upgrade', onUpgrade);
  server.keepAliveTimeout = 120000;
}
server.on('connection', (socket) => {
  stats.connections.total++;
  stats.connections.open++;
  socket.on('close', () => stats.connections.open--);
  socket.on('error', () => {});
});

const control = http.createServer(async (req, res) => {
  const body = await readBody(req);
  if (req.method === 'GET' && req.url === '/__fake/stats') {
    sendJson(res, 200, stats);
    return;
  }
  if (req.method === 'POST' && req.url === '/__fake/config') {
    const patch = parseJsonBody(body);
    if (!patch || typeof patch !== 'object') {
      sendJson(res, 400, { error: 'config must be a JSON object' });
      return;
    }
    // Overrides and redirects merge per key; a null value removes one.
    for (const key of ['overrides', 'redirects']) {
      if (!patch[key]) continue;
      for (const [k, v] of Object.entries(patch[key])) {
        if (v === null) delete cfg[key][k];
        else cfg[key][k] = v;
      }
      delete patch[key];
    }
    if ('filesRoot' in patch) {
      if (fileService) fileService.close();
      fileService = patch.filesRoot ? new FileService(patch.filesRoot, envelope, sendJson) : null;
      delete patch.filesRoot;
    }
    Object.assign(cfg, patch);
    if (patch.keepAliveTimeoutMs) httpServer.keepAliveTimeout = patch.keepAliveTimeoutMs;
    sendJson(res, 200, cfg);
    return;
  }
  if (req.method === 'GET' && req.url === '/__fake/files-log') {
    sendJson(res, 200, fileService ? fileService.log : []);
    return;
  }
  // Drops every terminal websocket without a close frame, as a broken
  // network would; the shells keep running for a resume.
  if (req.method === 'POST' && req.url === '/__fake/terminal/drop') {
    let dropped = 0;
    for (const t of ptySessions.values()) {
      if (!t.ws) continue;
      t.ws.terminate();
      t.ws = null;
      dropped++;
    }
    sendJson(res, 200, { dropped });
    return;
  }
  if (req.method === 'POST' && req.url === '/__fake/release') {
    const released = heldRequests.splice(0);
    released.forEach((run) => run());
    sendJson(res, 200, { released: released.length });
    return;
  }
  if (req.method === 'POST' && req.url === '/__fake/reset') {
    cfg = startConfig();
    if (fileService) fileService.close();
    fileService = null;
    httpServer.keepAliveTimeout = 120000;
    resetStats();
    for (const t of ptySessions.values()) t.child.kill('SIGKILL');
    ptySessions.clear();
    tokens.clear();
    sessions.clear();
    tickets.clear();
    sendJson(res, 200, cfg);
    return;
  }
  sendJson(res, 404, { error: 'unknown control path' });
});

// ---------------------------------------------------------------------------
// Reverse proxy routes. Paths under /__proxy/ serve the launcher's reverse
// proxy tests: large bodies streamed both ways, answers held open until the
// test releases them, gzip, big HTML and a websocket whose first frame rides
// in the same packet as the 101.
//
//   POST /__proxy/upload              streams the body; answers {size, sha256}
//   GET  /__proxy/blob<any>?size=N[&type=T][&chunked=1][&cc=V]
//                                      N bytes of proxyPattern (below)
//   GET  /__proxy/hold?id=I[&type=T][&late=1]  first piece "first\n" (nothing,
//                                     not even the head, with late=1), then waits for
//   GET  /__proxy/release?id=I        which sends "second\n" and ends it
//   GET  /__proxy/gzip?body=B[&type=T] B gzip-encoded when the client asks
//   GET  /__proxy/page?size=N[&chunked=1]  an HTML page of N bytes with a body tag
//   GET  /__proxy/closed              the ids of held answers whose client
//                                     went away before the release
//   WS   /__proxy/ws                  "hello" with the 101, then echoes
//
// proxyPattern: a block of 1048573 bytes, byte k the low 8 bits of the k-th
// state of xorshift32 (13, 17, 5) from 2463534242, repeated.
const zlib = require('zlib');
const PATTERN_BLOCK = 1048573;
const proxyPattern = (() => {
  const b = Buffer.alloc(PATTERN_BLOCK);
  let x = 2463534242;
  for (let i = 0; i < PATTERN_BLOCK; i++) {
    x ^= x << 13; x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5; x >>>= 0;
    b[i] = x & 255;
  }
  return b;
})();
const held = new Map();
const closedHolds = [];

function writePattern(res, size, done) {
  let sent = 0;
  function more() {
    while (sent < size) {
      const offset = sent % PATTERN_BLOCK;
      const n = Math.min(size - sent, PATTERN_BLOCK - offset, 256 * 1024);
      const ok = res.write(proxyPattern.subarray(offset, offset + n));
      sent += n;
      if (!ok) {
        res.once('drain', more);
        return;
      }
    }
    done();
  }
  more();
}

function proxyRoute(req, res, url) {
  const p = url.pathname;
  const q = url.searchParams;
  if (p === '/__proxy/upload') {
    const hash = crypto.createHash('sha256');
    let size = 0;
    req.on('data', (c) => { size += c.length; hash.update(c); });
    req.on('end', () => sendJson(res, 200, { size, sha256: hash.digest('hex') }));
    return;
  }
  if (p.startsWith('/__proxy/blob')) {
    const size = Number(q.get('size') || '0');
    const headers = { 'Content-Type': q.get('type') || 'application/octet-stream' };
    if (q.get('cc')) headers['Cache-Control'] = q.get('cc');
    if (!q.get('chunked')) headers['Content-Length'] = size;
    res.writeHead(200, headers);
    if (req.method === 'HEAD') return res.end();
    writePattern(res, size, () => res.end());
    return;
  }
  if (p === '/__proxy/hold') {
    const id = q.get('id') || '';
    if (!q.get('late')) {
      res.writeHead(200, { 'Content-Type': q.get('type') || 'text/plain', 'Cache-Control': 'no-cache' });
      res.write('first\n');
    }
    held.set(id, res);
    res.on('close', () => {
      if (held.get(id) === res) {
        held.delete(id);
        closedHolds.push(id);
      }
    });
    return;
  }
  if (p === '/__proxy/release') {
    const id = q.get('id') || '';
    const h = held.get(id);
    held.delete(id);
    if (h) h.end('second\n');
    sendJson(res, 200, { released: !!h });
    return;
  }
  if (p === '/__proxy/closed') {
    sendJson(res, 200, { closed: closedHolds });
    return;
  }
  if (p === '/__proxy/gzip') {
    const body = Buffer.from(q.get('body') || '');
    const headers = { 'Content-Type': q.get('type') || 'text/html; charset=utf-8' };
    if (/\bgzip\b/.test(req.headers['accept-encoding'] || '')) {
      const packed = zlib.gzipSync(body);
      headers['Content-Encoding'] = 'gzip';
      headers['Content-Length'] = packed.length;
      res.writeHead(200, headers);
      res.end(packed);
    } else {
      headers['Content-Length'] = body.length;
      res.writeHead(200, headers);
      res.end(body);
    }
    return;
  }
  if (p === '/__proxy/page') {
    const size = Number(q.get('size') || '0');
    const head = '<!doctype html><html><head><title>big</title></head><body class="big">';
    const tail = '</body></html>';
    const fill = Math.max(0, size - head.length - tail.length);
    const headers = { 'Content-Type': 'text/html' };
    if (!q.get('chunked')) headers['Content-Length'] = head.length + fill + tail.length;
    res.writeHead(200, headers);
    res.write(head);
    res.write(Buffer.alloc(fill, 'x'));
    res.end(tail);
    return;
  }
  sendJson(res, 404, { error: 'unknown proxy route' });
}

const proxyWss = new WebSocketServer({ noServer: true });
function proxyUpgrade(req, socket, head, url) {
  stats.wsHandshakes.push({ path: url.pathname, search: url.search, query: {}, rawHeaders: req.rawHeaders });
  if (url.pathname !== '/__proxy/ws') {
    socket.end('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
    return;
  }
  // Corked, the 101 and the first frame leave in one write.
  socket.cork();
  proxyWss.handleUpgrade(req, socket, head, (ws) => {
    ws.send('hello');
    process.nextTick(() => socket.uncork());
    ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }));
  });
}

innerReady.then(() => {
  server.listen(0, '127.0.0.1', () => {
    control.listen(0, '127.0.0.1', () => {
      process.stdout.write(JSON.stringify({ port: server.address().port, controlPort: control.address().port }) + '\n');
    });
  });
});

// The test that started us may die without stopping us: leave when our
// parent changes.
const parentAtStart = process.ppid;
setInterval(() => {
  if (process.ppid !== parentAtStart) process.exit(0);
}, 500).unref();
process.on('SIGTERM', () => process.exit(0));

// ---------------------------------------------------------------------------
// Sign-in tests. `delays` in the behaviour settings ({"METHOD /path": ms})
// holds a request that long before it is answered as usual, so a test can
// change the launcher's state while the launcher waits on the remote. Each
// held request is counted under "HELD METHOD /path" as it arrives.
// `holds` ({"METHOD /path": true}) holds requests until POST /__fake/release,
// so a test can have many in flight at once without guessing a time.
{
  const target = httpServer;
  const handlers = target.listeners('request');
  target.removeAllListeners('request');
  target.on('request', (req, res) => {
    const key = `${req.method} ${new URL(req.url, 'http://fake').pathname}`;
    const delay = cfg.delays && cfg.delays[key];
    const held = cfg.holds && cfg.holds[key];
    const run = () => handlers.forEach((h) => h.call(target, req, res));
    if (!delay && !held) return run();
    stats.counts['HELD ' + key] = (stats.counts['HELD ' + key] || 0) + 1;
    if (held) heldRequests.push(run);
    else setTimeout(run, delay);
  });
}

// ---------------------------------------------------------------------------
// The terminal in "pty" mode: a shell on a pseudo-terminal (pty_shell.py
// beside this file) per terminal session, speaking the terminal protocol:
//
//   page -> remote  {"type":"input","data":TEXT}   {"type":"resize","cols":C,"rows":R}
//   remote -> page  {"type":"sid","data":ID}       the session id, to resume with
//                   {"type":"invalid"}             the sid asked for is unknown
//                   {"type":"output","data":TEXT,"offset":N[,"snap":true]}
//                   {"type":"exit"}                the shell ended
//
// A socket that goes away leaves its shell running; a new socket with
// sid=ID&offset=N gets the output after N, or all that is kept with "snap"
// when N is no longer kept. Offsets count UTF-16 units of the output.
const { spawn } = require('child_process');
const { StringDecoder } = require('string_decoder');
const pathModule = require('path');
const PTY_HELPER = pathModule.join(__dirname, 'pty_shell.py');
const PTY_KEEP = 256 * 1024;
const ptySessions = new Map();

function ptySend(ws, message) {
  if (ws && ws.readyState === 1) ws.send(JSON.stringify(message));
}

function newPtySession(cols, rows) {
  const id = randomText(12);
  const child = spawn('python3', [PTY_HELPER, String(cols || 80), String(rows || 24)], {
    stdio: ['pipe', 'pipe', 'inherit', 'pipe'],
  });
  const t = { id, child, kept: '', keptFrom: 0, end: 0, ws: null, exited: false };
  const decoder = new StringDecoder('utf8');
  child.stdout.on('data', (chunk) => {
    const text = decoder.write(chunk);
    if (!text) return;
    t.kept += text;
    t.end += text.length;
    if (t.kept.length > PTY_KEEP) {
      const cut = t.kept.length - PTY_KEEP;
      t.kept = t.kept.slice(cut);
      t.keptFrom += cut;
    }
    ptySend(t.ws, { type: 'output', data: text, offset: t.end });
  });
  child.on('error', () => {});
  child.stdin.on('error', () => {});
  child.stdio[3].on('error', () => {});
  child.on('exit', () => {
    t.exited = true;
    ptySessions.delete(id);
    if (t.ws) {
      ptySend(t.ws, { type: 'exit' });
      t.ws.close(1000);
    }
  });
  ptySessions.set(id, t);
  return t;
}

function ptyTerminal(ws, params) {
  const sid = params.get('sid') || '';
  const cols = Number(params.get('cols') || '0');
  const rows = Number(params.get('rows') || '0');
  let t = sid ? ptySessions.get(sid) : null;
  if (sid && !t) ptySend(ws, { type: 'invalid' });
  if (t) {
    if (t.ws && t.ws !== ws) t.ws.close(1000);
    t.ws = ws;
    ptySend(ws, { type: 'sid', data: t.id });
    const offset = Number(params.get('offset') || '0');
    if (offset >= t.keptFrom && offset <= t.end) {
      if (offset < t.end) ptySend(ws, { type: 'output', data: t.kept.slice(offset - t.keptFrom), offset: t.end });
    } else {
      ptySend(ws, { type: 'output', data: t.kept, offset: t.end, snap: true });
    }
    if (cols > 0 && rows > 0) t.child.stdio[3].write(`${cols} ${rows}\n`);
  } else {
    t = newPtySession(cols, rows);
    t.ws = ws;
    ptySend(ws, { type: 'sid', data: t.id });
  }
  ws.on('message', (data, isBinary) => {
    stats.wsMessages++;
    if (isBinary) return;
    let m;
    try {
      m = JSON.parse(data.toString('utf8'));
    } catch {
      return;
    }
    if (!m || typeof m !== 'object' || t.exited) return;
    if (m.type === 'input' && typeof m.data === 'string') t.child.stdin.write(m.data);
    if (m.type === 'resize' && m.cols > 0 && m.rows > 0) t.child.stdio[3].write(`${Math.floor(m.cols)} ${Math.floor(m.rows)}\n`);
  });
  ws.on('close', () => {
    if (t.ws === ws) t.ws = null;
  });
}

process.on('exit', () => {
  if (fileService) fileService.close();
  for (const t of ptySessions.values()) t.child.kill('SIGKILL');
});

// ---------------------------------------------------------------------------
// The file service calls that the launcher passes through, as far as the
// tests need them. Other file calls echo like any other API path.
//
//   POST .../api/files/upload        streams the body; answers {size, sha256}
//   GET  .../api/files/download?size=N   N bytes of proxyPattern, as an
//                                    attachment, with a cookie of its own
//
// With "filesRoot" set through /__fake/config, every file call is served by
// the file service of file_service.js on that folder instead; GET
// /__fake/files-log lists the upload parts, finish calls and permission
// changes it has seen.
function filesRoute(req, res, url) {
  const op = decoded(url.pathname).slice((cfg.adminPath + '/api/files/').length);
  if (fileService) {
    if (authOf(req) === 'none') sendJson(res, 401, { error: 'not logged in' });
    else fileService.handle(req, res, op, url);
    return true;
  }
  if (op !== 'upload' && op !== 'download') return false;
  if (authOf(req) === 'none') {
    sendJson(res, 401, { error: 'not logged in' });
    return true;
  }
  if (op === 'upload' && req.method === 'POST') {
    const hash = crypto.createHash('sha256');
    let size = 0;
    req.on('data', (c) => { size += c.length; hash.update(c); });
    req.on('end', () => sendJson(res, 200, envelope({ size, sha256: hash.digest('hex') })));
    return true;
  }
  if (op === 'download' && req.method === 'GET') {
    const size = Number(url.searchParams.get('size') || '0');
    res.writeHead(200, {
      'Content-Type': 'application/octet-stream',
      'Content-Length': size,
      'Content-Disposition': 'attachment; filename="blob.bin"',
      'Set-Cookie': 'download=1; Path=/',
      'Cache-Control': 'private',
    });
    writePattern(res, size, () => res.end());
    return true;
  }
  return false;
}
