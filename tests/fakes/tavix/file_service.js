// The remote instance's file service, on a folder of the test's choosing:
// listing, stat, read and write, the item operations, favourites, uploads in
// Base64 parts with the finish call that reports name conflicts, and
// downloads. Paths are the folder's real absolute paths; nothing outside the
// folder is reachable.
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const crypto = require('crypto');

function pad(n) {
  return String(n).padStart(2, '0');
}

function modTime(date) {
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())} ` +
    `${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}`;
}

function modeText(st) {
  const bits = st.mode & 0o777;
  const letters = 'rwxrwxrwx';
  let perm = '';
  for (let i = 0; i < 9; i++) perm += bits & (1 << (8 - i)) ? letters[i] : '-';
  let flags = '';
  if (st.isDirectory()) flags += 'd';
  if (st.isSymbolicLink()) flags += 'L';
  if (st.mode & 0o4000) flags += 'u';
  if (st.mode & 0o2000) flags += 'g';
  if (st.mode & 0o1000) flags += 't';
  return (flags || '-') + perm;
}

// Splits a multipart/form-data body into its fields (all text here).
function parseMultipart(body, contentType) {
  const match = /boundary=(?:"([^"]+)"|([^;]+))/i.exec(contentType || '');
  if (!match) return null;
  const boundary = Buffer.from(`--${match[1] || match[2]}`);
  const fields = {};
  let at = body.indexOf(boundary);
  while (at >= 0) {
    const start = at + boundary.length;
    if (body.slice(start, start + 2).toString() === '--') break;
    const next = body.indexOf(boundary, start);
    if (next < 0) break;
    const part = body.slice(start + 2, next - 2);
    const split = part.indexOf('\r\n\r\n');
    if (split >= 0) {
      const head = part.slice(0, split).toString('utf8');
      const name = /name="([^"]*)"/i.exec(head);
      if (name) fields[name[1]] = part.slice(split + 4).toString('utf8');
    }
    at = next;
  }
  return fields;
}

function readAll(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', () => resolve(Buffer.alloc(0)));
  });
}

class FileService {
  constructor(root, envelope, sendJson) {
    this.root = fs.realpathSync(root);
    this.envelope = envelope;
    this.sendJson = sendJson;
    this.favorites = [];
    this.uploads = new Map();
    // Part numbers and finish actions in order, for the tests to read.
    this.log = [];
    this.spool = fs.mkdtempSync(path.join(os.tmpdir(), 'fake-tavix-uploads-'));
  }

  close() {
    fs.rmSync(this.spool, { recursive: true, force: true });
  }

  inside(p) {
    const resolved = path.resolve(this.root, String(p || this.root));
    if (resolved !== this.root && !resolved.startsWith(this.root + path.sep)) {
      throw Object.assign(new Error('path outside the root'), { status: 403 });
    }
    return resolved;
  }

  entry(full) {
    const lst = fs.lstatSync(full);
    let st = lst;
    if (lst.isSymbolicLink()) {
      try { st = fs.statSync(full); } catch { st = lst; }
    }
    const name = path.basename(full);
    return {
      name,
      path: full,
      is_dir: st.isDirectory(),
      is_symlink: lst.isSymbolicLink(),
      size: st.size,
      mod_time: modTime(st.mtime),
      perm: (st.mode & 0o777).toString(8).padStart(4, '0'),
      hidden: name.startsWith('.'),
    };
  }

  ok(res, value) {
    this.sendJson(res, 200, this.envelope(value));
  }

  async handle(req, res, op, url) {
    try {
      await this.dispatch(req, res, op, url);
    } catch (e) {
      this.sendJson(res, e.status || 400, { code: e.code || 'file_error', error: e.message });
    }
  }

  async dispatch(req, res, op, url) {
    const q = url.searchParams;
    if (op === 'upload' && req.method === 'POST') return this.uploadPart(req, res);
    if (op === 'download' && req.method === 'GET') return this.download(res, q);
    const raw = await readAll(req);
    let body = {};
    if (raw.length) {
      try { body = JSON.parse(raw.toString('utf8')) || {}; } catch { body = {}; }
    }
    switch (`${req.method} ${op}`) {
      case 'GET list': {
        const dir = this.inside(q.get('path'));
        if (!fs.statSync(dir).isDirectory()) throw new Error('not a directory');
        const entries = fs.readdirSync(dir).map((n) => this.entry(path.join(dir, n)));
        return this.ok(res, {
          root_id: 'fs', root_name: 'fake', path: q.get('path') || dir, canonical: dir,
          parent: dir === this.root ? '' : path.dirname(dir), platform: 'linux', entries,
        });
      }
      case 'GET stat': {
        const full = this.inside(q.get('path'));
        const st = fs.lstatSync(full);
        const info = Object.assign(this.entry(full), {
          mode: modeText(st), mode_bits: st.mode & 0o7777, owner: 'tester', platform: 'linux',
          link_broken: false, link_target: st.isSymbolicLink() ? fs.readlinkSync(full) : '',
        });
        if (st.isDirectory()) {
          const names = fs.readdirSync(full);
          info.file_count = names.filter((n) => !fs.statSync(path.join(full, n)).isDirectory()).length;
          info.dir_count = names.length - info.file_count;
        }
        return this.ok(res, info);
      }
      case 'GET read': {
        const full = this.inside(q.get('path'));
        const content = fs.readFileSync(full, 'utf8');
        return this.ok(res, { path: full, size: Buffer.byteLength(content), content });
      }
      case 'POST write': {
        const full = this.inside(body.path);
        fs.writeFileSync(full, body.b64 ? Buffer.from(String(body.content || ''), 'base64') : String(body.content || ''));
        return this.ok(res, { path: full });
      }
      case 'POST mkdir':
        fs.mkdirSync(this.inside(body.path));
        return this.ok(res, { path: body.path });
      case 'POST touch':
        fs.closeSync(fs.openSync(this.inside(body.path), 'a'));
        return this.ok(res, { path: body.path });
      case 'POST rename': {
        const full = this.inside(body.path);
        const target = this.inside(path.join(path.dirname(full), path.basename(String(body.new_name || ''))));
        fs.renameSync(full, target);
        return this.ok(res, { path: target });
      }
      case 'POST delete':
        for (const p of body.paths || []) fs.rmSync(this.inside(p), { recursive: true, force: true });
        return this.ok(res, { deleted: (body.paths || []).length });
      case 'POST copy':
      case 'POST move': {
        const dest = this.inside(body.dest_dir);
        for (const p of body.paths || []) {
          const from = this.inside(p);
          const to = path.join(dest, path.basename(from));
          if (op === 'copy') fs.cpSync(from, to, { recursive: true });
          else fs.renameSync(from, to);
        }
        return this.ok(res, { count: (body.paths || []).length });
      }
      case 'GET users':
        return this.ok(res, { users: ['root', 'tester', 'www-data'] });
      case 'POST chmod': {
        const full = this.inside(body.path);
        const mode = parseInt(String(body.mode || ''), 8);
        if (!/^[0-7]{3,4}$/.test(String(body.mode || ''))) throw new Error('invalid mode');
        this.log.push({ chmod: { path: full, mode: body.mode, owner: body.owner, recursive: Boolean(body.recursive) } });
        const apply = (p) => {
          fs.chmodSync(p, mode);
          if (body.recursive && fs.lstatSync(p).isDirectory()) for (const n of fs.readdirSync(p)) apply(path.join(p, n));
        };
        apply(full);
        return this.ok(res, { path: full });
      }
      case 'GET favorites':
        return this.ok(res, { favorites: this.favorites });
      case 'POST favorites':
        this.favorites = Array.isArray(body.favorites) ? body.favorites : [];
        return this.ok(res, { favorites: this.favorites });
      case 'POST upload/finish':
        return this.finish(res, body);
      default:
        throw Object.assign(new Error(`unsupported file call ${req.method} ${op}`), { status: 404 });
    }
  }

  async uploadPart(req, res) {
    const raw = await readAll(req);
    const form = parseMultipart(raw, req.headers['content-type']);
    if (!form) throw new Error('expected a multipart form');
    let id = form.upload_id || '';
    if (!id) {
      id = crypto.randomBytes(8).toString('hex');
      const dir = this.inside(form.dir);
      const temp = path.join(this.spool, id);
      this.uploads.set(id, { dir, name: path.basename(String(form.name || '')), temp, next: 0, total: Number(form.parts_total) });
      fs.writeFileSync(temp, Buffer.alloc(0));
    }
    const upload = this.uploads.get(id);
    if (!upload) throw Object.assign(new Error('unknown upload'), { status: 404 });
    const partNo = Number(form.part_no);
    if (partNo !== upload.next) throw new Error(`part ${partNo} out of order`);
    const data = form.b64 === '1' ? Buffer.from(form.data || '', 'base64') : Buffer.from(form.data || '');
    fs.appendFileSync(upload.temp, data);
    upload.next += 1;
    this.log.push({ part: partNo, of: Number(form.parts_total), bytes: data.length, name: upload.name });
    return this.ok(res, { upload_id: id, received: upload.next });
  }

  finish(res, body) {
    const upload = this.uploads.get(String(body.upload_id || ''));
    if (!upload) throw Object.assign(new Error('unknown upload'), { status: 404 });
    const action = String(body.action || '');
    this.log.push({ finish: upload.name, action });
    const target = path.join(upload.dir, upload.name);
    const drop = () => {
      fs.rmSync(upload.temp, { force: true });
      this.uploads.delete(String(body.upload_id));
    };
    if (upload.next !== upload.total) throw new Error('upload is incomplete');
    if (action === 'cancel') {
      drop();
      return this.ok(res, { conflict: false, cancelled: true, name: upload.name });
    }
    if (action === 'skip') {
      drop();
      return this.ok(res, { conflict: false, skipped: true, name: upload.name });
    }
    let exists = null;
    try { exists = fs.lstatSync(target); } catch { exists = null; }
    let final = target;
    if (exists && action === 'keep') {
      const ext = path.extname(upload.name);
      const stem = upload.name.slice(0, upload.name.length - ext.length);
      for (let i = 1; fs.existsSync(final); i++) final = path.join(upload.dir, `${stem} (${i})${ext}`);
    } else if (exists && (action !== 'replace' || exists.isDirectory())) {
      return this.ok(res, { conflict: true, is_dir: exists.isDirectory(), name: upload.name });
    }
    fs.renameSync(upload.temp, final);
    this.uploads.delete(String(body.upload_id));
    return this.ok(res, { conflict: false, skipped: false, name: path.basename(final), path: final });
  }

  download(res, q) {
    const full = this.inside(q.get('path'));
    const st = fs.statSync(full);
    res.writeHead(200, {
      'Content-Type': 'application/octet-stream',
      'Content-Length': st.size,
      'Content-Disposition': `attachment; filename*=UTF-8''${encodeURIComponent(path.basename(full))}`,
    });
    fs.createReadStream(full).pipe(res);
  }
}

module.exports = { FileService };
