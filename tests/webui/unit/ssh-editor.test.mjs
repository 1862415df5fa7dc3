// What the SSH entry editor sends and offers, without a page: the entry
// input for new, edited and cloned entries, the bastion choices, and which
// entry a host-key question is about.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import {
  bastionCandidates, bastionLabel, buildEntryInput, hostKeySubject,
} from '../../../src/webui/page/ssh/editor/input.js';

const form = (overrides = {}) => ({
  name: ' 生产 ', host: ' 10.0.0.5 ', port: '', username: ' root ', authType: 'password', saveSecret: true,
  favorite: false, note: ' note ', password: '', privateKey: '', passphrase: '', routeMode: 'direct', bastionID: '',
  ...overrides,
});

describe('SSH entry input', () => {
  it('trims the texts, defaults the port and keeps the note as typed', () => {
    const input = buildEntryInput(form());
    assert.deepEqual(input, {
      name: '生产', host: '10.0.0.5', port: 22, username: 'root', auth_type: 'password', save_secret: true, favorite: false,
      note: ' note ', route: { mode: 'direct' }, proxy_password: '', proxy_save_password: false,
    });
    assert.equal(buildEntryInput(form({ port: '2222' })).port, 2222);
  });

  it('sends only the secrets of the chosen method, and for an edit only what was typed', () => {
    const editing = { id: 'e1' };
    const cases = [
      ['new key entry, nothing typed', form({ authType: 'private_key' }), {}, { private_key: '', passphrase: '' }],
      ['edited key entry, nothing typed', form({ authType: 'private_key' }), { editing }, {}],
      ['edited key entry, key typed', form({ authType: 'private_key', privateKey: 'KEY' }), { editing }, { private_key: 'KEY' }],
      ['password typed', form({ password: 'pw', privateKey: 'KEY' }), {}, { password: 'pw' }],
      ['password not typed', form(), { editing }, {}],
    ];
    for (const [label, values, context, want] of cases) {
      const input = buildEntryInput(values, context);
      const secrets = Object.fromEntries(['password', 'private_key', 'passphrase']
        .filter((key) => key in input).map((key) => [key, input[key]]));
      assert.deepEqual(secrets, want, label);
      assert.equal(input.entry_id, context.editing ? 'e1' : undefined, label);
    }
  });

  it('keeps a clone\'s pinned key only while host and port are the source\'s, and states an accepted key', () => {
    const source = { id: 's', host: '10.0.0.5', port: 22, host_key_fingerprint: 'SHA256:abc' };
    assert.equal(buildEntryInput(form(), { cloneSource: source }).host_key_fingerprint, 'SHA256:abc');
    assert.equal(buildEntryInput(form({ port: '2200' }), { cloneSource: source }).host_key_fingerprint, undefined);
    assert.equal(buildEntryInput(form({ host: '10.0.0.6' }), { cloneSource: source }).host_key_fingerprint, undefined);
    assert.equal(buildEntryInput(form()).host_key_fingerprint, undefined);
    assert.equal(buildEntryInput(form(), { acceptFingerprint: 'SHA256:new' }).accept_fingerprint, 'SHA256:new');
    assert.equal('accept_fingerprint' in buildEntryInput(form()), false);
  });

  it('describes the route: a proxy with its password and save flag, or a bastion', () => {
    const proxy = { proxy: { scheme: 'socks5', host: 'proxy.example', port: 1080, username: 'u', save_password: true }, password: 'ppw' };
    const viaProxy = buildEntryInput(form({ routeMode: 'proxy', proxy }));
    assert.deepEqual(viaProxy.route, { mode: 'proxy', proxy: { scheme: 'socks5', host: 'proxy.example', port: 1080, username: 'u', save_password: true } });
    assert.equal(viaProxy.proxy_password, 'ppw');
    assert.equal(viaProxy.proxy_save_password, true);
    assert.deepEqual(buildEntryInput(form({ routeMode: 'bastion', bastionID: 'b1' })).route, { mode: 'bastion', bastion_entry_id: 'b1' });
    assert.deepEqual(buildEntryInput(form({ routeMode: 'inherit' })).route, { mode: 'inherit' });
  });
});

describe('SSH bastion choices', () => {
  it('offers other direct entries that save their secret and have one saved', () => {
    const entries = [
      { id: 'self', name: 'Self', route: { mode: 'direct' }, save_secret: true, has_saved_secret: true },
      { id: 'ok', name: 'Jump', username: 'ops', host: 'jump.example', port: 22, route: { mode: 'direct' }, save_secret: true, has_saved_secret: true },
      { id: 'proxy', route: { mode: 'proxy', proxy: { host: 'p' } }, save_secret: true, has_saved_secret: true },
      { id: 'hop', route: { mode: 'bastion', bastion_entry_id: 'ok' }, save_secret: true, has_saved_secret: true },
      { id: 'inherit', route: { mode: 'inherit' }, save_secret: true, has_saved_secret: true },
      { id: 'nosecret', route: { mode: 'direct' }, save_secret: true, has_saved_secret: false },
      { id: 'nosave', route: { mode: 'direct' }, save_secret: false, has_saved_secret: true },
    ];
    const offered = bastionCandidates(entries, 'self');
    assert.deepEqual(offered.map((entry) => entry.id), ['ok']);
    assert.equal(bastionLabel(offered[0]), 'Jump - ops@jump.example:22');
    assert.deepEqual(bastionCandidates(entries, '').map((entry) => entry.id), ['self', 'ok']);
  });

  it('pins a host-key question to the entry the launcher names', () => {
    const entries = [{ id: 't', name: 'Target' }, { id: 'b', name: 'Bastion' }];
    assert.equal(hostKeySubject(entries[0], { role: 'target', entry_id: 't' }, entries).name, 'Target');
    assert.equal(hostKeySubject(entries[0], { role: 'bastion', entry_id: 'b' }, entries).name, 'Bastion');
    assert.equal(hostKeySubject(entries[0], {}, entries).name, 'Target');
    assert.deepEqual(hostKeySubject(entries[0], { role: 'bastion', entry_id: 'gone' }, entries), { id: 'gone', name: '跳板机' });
  });
});
