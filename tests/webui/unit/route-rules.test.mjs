// Route and proxy form rules, and what the server editor's fields mean.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import {
  effectiveRouteLabel, normalizeRoutePolicy, routeRequestFields, routeStatusTitle,
} from '../../../src/webui/page/forms/route-rules.js';
import {
  normalizeExternalURL, readConnectionTarget, serverManagementURL, serverUpdatePayload,
} from '../../../src/webui/page/core/server-records.js';

const httpProxy = { scheme: 'http', host: 'proxy.lan', port: 3128, username: '', save_password: false };

describe('route policies', () => {
  it('normalises what the launcher or a form gives', () => {
    const cases = [
      [undefined, 'direct', { mode: 'direct' }],
      [{ mode: 'bogus' }, 'inherit', { mode: 'inherit' }],
      [{ mode: ' Bastion ', bastion_entry_id: ' e1 ' }, 'direct', { mode: 'bastion', bastion_entry_id: 'e1' }],
      [{ mode: 'proxy', proxy: { scheme: 'SOCKS5', host: ' h ', port: '1080', username: ' u ', save_password: 1, secret_revision: 3 } },
        'direct', { mode: 'proxy', proxy: { scheme: 'socks5', host: 'h', port: 1080, username: 'u', save_password: true, secret_revision: 3 } }],
      [{ mode: 'proxy', proxy: { scheme: 'ftp', port: 0, secret_revision: -1 } },
        'direct', { mode: 'proxy', proxy: { scheme: 'http', host: '', port: 8080, username: '', save_password: false } }],
    ];
    for (const [route, fallback, want] of cases) assert.deepEqual(normalizeRoutePolicy(route, fallback), want, JSON.stringify(route));
  });

  it('sends a proxy password only with a proxy route', () => {
    assert.deepEqual(routeRequestFields({ mode: 'direct' }, 'secret', true),
      { route: { mode: 'direct' }, proxy_password: '', proxy_save_password: false });
    const saved = { mode: 'proxy', proxy: { ...httpProxy, save_password: true } };
    assert.equal(routeRequestFields(saved).proxy_save_password, true);
    assert.equal(routeRequestFields(saved, 'pw', false).proxy_save_password, false);
    assert.equal(routeRequestFields(saved, 'pw').proxy_password, 'pw');
  });

  it('describes the route in use, and where it came from', () => {
    const proxy = { mode: 'proxy', proxy: httpProxy };
    const cases = [
      [{ mode: 'inherit' }, proxy, {}, '管理器 HTTP 代理'],
      [{ mode: 'inherit' }, proxy, { includeManagerProxySuffix: false }, '管理器 HTTP'],
      [{ mode: 'proxy', proxy: { ...httpProxy, scheme: 'socks5' } }, { mode: 'proxy', proxy: { ...httpProxy, scheme: 'socks5' } }, {}, 'SOCKS5 代理'],
      [{ mode: 'inherit' }, undefined, {}, '管理器直连'],
      [{ mode: 'direct' }, { mode: 'direct' }, {}, '直连'],
      [{ mode: 'bastion' }, { mode: 'bastion' }, {}, '经跳板机'],
    ];
    for (const [route, effective, options, want] of cases) {
      assert.equal(effectiveRouteLabel(route, effective, options), want, JSON.stringify([route, effective]));
    }
    assert.equal(routeStatusTitle({ mode: 'inherit' }, proxy), '连接配置：跟随管理器\n实际连接：HTTP proxy.lan:3128');
  });
});

describe('server records', () => {
  it('reads the address field as a Tavix ID only when it can be nothing else', () => {
    const cases = [
      ['', null],
      ['  ', null],
      [' My-Box1 ', { address: '', tavix_id: 'my-box1' }],
      ['localhost', { address: 'localhost', tavix_id: '' }],
      ['ab', { address: 'ab', tavix_id: '' }],
      ['box-', { address: 'box-', tavix_id: '' }],
      ['192.168.1.5', { address: '192.168.1.5', tavix_id: '' }],
      ['https://box.example/@admin', { address: 'https://box.example/@admin', tavix_id: '' }],
    ];
    for (const [text, want] of cases) assert.deepEqual(readConnectionTarget(text), want, text);
  });

  it('builds the external management address from the reached base', () => {
    const cases = [
      [{ base_url: 'https://h.example:8443/' }, 'https://h.example:8443/@admin'],
      [{ base_url: 'http://h.example', admin_path: 'panel/', entry_query: '?k=v' }, 'http://h.example/panel?k=v'],
      [{ base_url: 'http://h.example', admin_path: '//evil.example' }, ''],
      [{ base_url: 'http://h.example', admin_path: '/a#b' }, ''],
      [{ base_url: 'ftp://h.example' }, ''],
      [{ base_url: 'not a url' }, ''],
    ];
    for (const [server, want] of cases) assert.equal(serverManagementURL(server), want, JSON.stringify(server));
    assert.equal(normalizeExternalURL(' https://a.example/p '), 'https://a.example/p');
    assert.equal(normalizeExternalURL('https://u:p@a.example/'), '');
    assert.equal(normalizeExternalURL('javascript:alert(1)'), '');
    assert.equal(normalizeExternalURL('https://a.example/#x'), '');
  });

  it('repeats every stored setting in an update and keeps a saved proxy password', () => {
    const server = {
      id: 's1', name: 'Box', address: 'box.lan', username: 'admin', save_password: true, background_metrics: true,
      check_interval_seconds: 60, route: { mode: 'proxy', proxy: { ...httpProxy, save_password: true } },
    };
    const body = serverUpdatePayload(server, { favorite: true });
    assert.equal(body.favorite, true);
    assert.equal(body.name, 'Box');
    assert.equal(body.check_interval_seconds, 60);
    assert.equal(body.note, '');
    assert.deepEqual(body.route, { mode: 'proxy', proxy: { ...httpProxy, save_password: true } });
    assert.equal(body.proxy_password, '');
    assert.equal(body.proxy_save_password, true);
  });
});
