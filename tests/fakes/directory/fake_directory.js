#!/usr/bin/env node
// A stand-in for the Tavix ID directory service, for tests of the launcher's
// ID lookup. The launcher asks
//
//   GET /api/v1/resolve/<id>   Accept: application/json
//
// and expects a JSON object {"id", "status", "origin"}; "active" with an
// origin is the usable answer.
//
// Answers come from a table given with --answers FILE, a JSON object keyed
// by id whose values are
//   {"http": 200, "json": {...}}          that object as the body
//   {"http": 200, "json": {...}, "size": N}  the object padded to exactly N bytes
//   {"http": 503, "body": "text"}         the text as the body ("" for none)
// An id that is not in the table gets 404 {"id": id, "status": "not_found"}.
//
// GET /__fake/requests lists the resolve requests seen so far (method, url,
// headers). It listens on 127.0.0.1 on a port the system chooses and prints
// one JSON line: {"port": N}.
'use strict';

const http = require('http');
const fs = require('fs');

function flag(name) {
  const i = process.argv.indexOf('--' + name);
  return i >= 0 ? process.argv[i + 1] : undefined;
}

const answers = flag('answers') ? JSON.parse(fs.readFileSync(flag('answers'), 'utf8')) : {};
const seen = [];
const prefix = '/api/v1/resolve/';

function padded(object, size) {
  const bare = JSON.stringify(Object.assign({}, object, { pad: '' }));
  return JSON.stringify(Object.assign({}, object, { pad: 'x'.repeat(Math.max(0, size - bare.length)) }));
}

const server = http.createServer((req, res) => {
  if (req.method === 'GET' && req.url === '/__fake/requests') {
    res.writeHead(200, { 'Content-Type': 'application/json', Connection: 'close' });
    res.end(JSON.stringify(seen));
    return;
  }
  seen.push({ method: req.method, url: req.url, headers: req.headers });
  if (req.method !== 'GET' || !req.url.startsWith(prefix)) {
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    res.end('not found\n');
    return;
  }
  const id = decodeURIComponent(req.url.slice(prefix.length));
  const answer = answers[id];
  if (!answer) {
    res.writeHead(404, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ id, status: 'not_found' }));
    return;
  }
  let body;
  if (answer.json !== undefined) {
    body = answer.size ? padded(answer.json, answer.size) : JSON.stringify(answer.json);
  } else {
    body = answer.body || '';
  }
  res.writeHead(answer.http || 200, {
    'Content-Type': answer.json !== undefined ? 'application/json' : 'text/html',
    'Content-Length': Buffer.byteLength(body),
  });
  res.end(body);
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');
});
