// The server editor: target recognition, the connection test with its trust
// ticket, the certificate dialog and the repeat after a confirmation, clone
// and the saved-password display.
//
// The endpoints answer from the stand-in here, so each test can shape the
// launcher's answers (certificate questions included) and read the bodies
// the page sent; the end-to-end test talks to the launcher's own endpoints.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { FakeLauncherAPI, fail, ok, serverView, useLauncher } from './support.mjs';

const PIN = 'edit-pin-1';
const FP_NEW = 'A'.repeat(64);
const FP_OLD = 'B'.repeat(64);

const rig = useLauncher({ pin: PIN });

function certificateQuestion(code, extra = {}) {
  return fail(409, code, code === 'tls_certificate_mismatch'
    ? '服务器 TLS 证书与已信任指纹不一致，请核对变更后确认。'
    : '服务器 TLS 证书尚未受信任，请核对指纹后确认。', {
    origin: 'https://10.0.0.5:19188', expected_origin: '', subject: 'CN=<b>box</b>', issuer: 'CN=box',
    dns_names: null, not_before: '2025-01-01T00:00:00Z', not_after: '2026-01-01T00:00:00Z',
    fingerprint: FP_NEW, expected_fingerprint: '', system_trusted: false, ...extra,
  });
}

async function openEditor(page) {
  await page.click('#add-server-button');
  await page.waitForSelector('#server-form');
}

describe('target recognition', () => {
  it('sends a bare lower-case name as a Tavix ID and everything else as an address', async () => {
    const fake = new FakeLauncherAPI();
    const session = await rig.openUnlocked({ fake });
    const { page } = session;
    try {
      const cases = [
        ['Home-Box', { address: '', tavix_id: 'home-box' }],
        ['localhost', { address: 'localhost', tavix_id: '' }],
        ['home-box:19188', { address: 'home-box:19188', tavix_id: '' }],
        ['10.0.0.5', { address: '10.0.0.5', tavix_id: '' }],
        ['-box', { address: '-box', tavix_id: '' }],
      ];
      await openEditor(page);
      await page.fill('#server-name', 'x');
      await page.fill('#server-password', 'pw');
      for (const [typed, expected] of cases) {
        fake.requests.length = 0;
        await page.fill('#server-target', typed);
        await page.click('#server-test-button');
        await page.waitForSelector('.server-result:not([hidden])');
        const body = fake.calls('POST', '/servers/test')[0].body;
        assert.deepEqual({ address: body.address, tavix_id: body.tavix_id }, expected, typed);
      }
      await page.fill('#server-target', '  ');
      await page.click('#server-test-button');
      assert.equal(await page.textContent('.server-result-text'), '请填写 Tavix 地址或 Tavix ID。');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'server-target');
    } finally {
      await session.close();
    }
  });
});

describe('test, certificate and save', () => {
  it('confirms a certificate, saves with the ticket, and asks again once the address changed', async () => {
    const fake = new FakeLauncherAPI();
    let tests = 0;
    fake.stub('POST', '/servers/test', (body) => {
      tests += 1;
      if (!body.observed_fingerprint) return certificateQuestion('tls_certificate_unknown');
      return ok({
        connected: true, address: 'https://10.0.0.5:19188/@admin', base_url: 'https://10.0.0.5:19188', admin_path: '/@admin',
        entry_query: '', version: '1.2.3', instance_id: 'i', latency_ms: 9, tls_origin: 'https://10.0.0.5:19188',
        tls_fingerprint: FP_NEW, tls_trust_ticket: 't'.repeat(48),
      });
    });
    fake.stub('POST', '/servers', (body) => {
      if (body.tls_trust_ticket || body.observed_fingerprint) return ok(serverView({ name: body.name }));
      return certificateQuestion('tls_certificate_unknown');
    });
    const session = await rig.openUnlocked({ fake });
    const { page } = session;
    try {
      await openEditor(page);
      await page.fill('#server-name', '家里');
      await page.fill('#server-target', '10.0.0.5');
      await page.fill('#server-password', 'pw');
      await page.click('#server-test-button');
      await page.waitForSelector('.ssh-hostkey-modal');
      await page.waitForFunction(() => document.activeElement && document.activeElement.matches('[data-tls-cancel]'));
      const dialog = await page.evaluate(() => {
        const modal = document.querySelector('.ssh-hostkey-modal');
        return {
          title: modal.querySelector('.modal-title').textContent,
          origin: modal.querySelector('.ssh-hostkey-origin').textContent,
          rows: Array.from(modal.querySelectorAll('.ssh-key-row')).map((r) => `${r.children[0].textContent}=${r.children[1].textContent}`),
          markup: Boolean(modal.querySelector('.ssh-key-row b')),
          boxes: Array.from(modal.querySelectorAll('.ssh-fingerprint-box')).map((b) => b.textContent),
          editorOpen: Boolean(document.getElementById('server-form')),
        };
      });
      assert.equal(dialog.title, '確認 HTTPS 憑證');
      assert.equal(dialog.origin, 'https://10.0.0.5:19188');
      assert.equal(dialog.rows[0], '主體=CN=<b>box</b>');
      assert.equal(dialog.markup, false);
      assert.equal(dialog.rows.length, 3);
      assert.deepEqual(dialog.boxes, [`服务器提供的 SPKI SHA-256${FP_NEW}`]);
      assert.equal(dialog.editorOpen, true);
      await page.click('[data-tls-trust]');
      await page.waitForSelector('.server-result.is-success');
      assert.equal(await page.textContent('.server-result-text'), '连接成功：版本 1.2.3，延迟 9 ms');
      assert.equal(await page.inputValue('#server-target'), 'https://10.0.0.5:19188/@admin');
      assert.equal(fake.calls('POST', '/servers/test')[1].body.observed_fingerprint, FP_NEW);

      await page.click('#server-save-button');
      await page.waitForSelector('#toast-root .toast:has-text("已新增“家里”。")');
      const saved = fake.calls('POST', '/servers')[0].body;
      assert.equal(saved.tls_trust_ticket, 't'.repeat(48));
      assert.equal(saved.tls_fingerprint, FP_NEW);
      assert.equal(saved.observed_fingerprint, undefined);
      assert.equal(await page.$('.ssh-hostkey-modal'), null);
      assert.equal(tests, 2);

      // A changed address drops the test's trust: the save meets the
      // question, and the confirmed repeat carries no stale ticket.
      fake.requests.length = 0;
      await openEditor(page);
      await page.fill('#server-name', 'second');
      await page.fill('#server-target', '10.0.0.5');
      await page.fill('#server-password', 'pw');
      await page.click('#server-test-button');
      await page.click('[data-tls-trust]');
      await page.waitForSelector('.server-result.is-success');
      await page.fill('#server-target', 'https://10.0.0.6:19188/@admin');
      await page.click('#server-save-button');
      await page.waitForSelector('.ssh-hostkey-modal');
      const first = fake.calls('POST', '/servers')[0].body;
      assert.equal(first.tls_trust_ticket, undefined);
      assert.equal(first.tls_fingerprint, '');
      await page.click('[data-tls-trust]');
      await page.waitForSelector('#toast-root .toast:has-text("已新增“second”。")');
      const repeat = fake.calls('POST', '/servers')[1].body;
      assert.equal(repeat.observed_fingerprint, FP_NEW);
      assert.equal('tls_trust_ticket' in repeat, false);
    } finally {
      await session.close();
    }
  });

  it('asks about a changed certificate with both fingerprints and cancels on Escape', async () => {
    const server = serverView({ name: 'pinned', tls_origin: 'https://10.0.0.5:19188', tls_fingerprint: FP_OLD });
    const fake = new FakeLauncherAPI({ servers: [server] });
    const mismatch = () => certificateQuestion('tls_certificate_mismatch', {
      expected_origin: 'https://10.0.0.5:19188', expected_fingerprint: FP_OLD, dns_names: ['a.lan', 'b.lan'],
    });
    fake.stub('PUT', `/servers/${server.id}`, (body) => (body.replace_existing ? ok(server) : mismatch()));
    const session = await rig.openUnlocked({ fake });
    const { page } = session;
    try {
      await page.click('#server-table-body [data-action="edit"]');
      await page.waitForSelector('#server-form');
      assert.equal(await page.getAttribute('#server-password', 'placeholder'), '已保存；留空表示保留现有密码');
      await page.click('#server-save-button');
      await page.waitForSelector('.ssh-hostkey-modal');
      assert.equal(await page.textContent('.ssh-hostkey-modal .modal-title'), 'HTTPS 憑證已變更');
      assert.deepEqual(await page.$$eval('.ssh-fingerprint-box', (l) => l.map((b) => b.textContent)), [
        `目前信任的 SPKI SHA-256${FP_OLD}`, `服务器提供的 SPKI SHA-256${FP_NEW}`,
      ]);
      assert.ok((await page.textContent('.ssh-key-details')).includes('DNS 名稱a.lan, b.lan'));
      await page.keyboard.press('Escape');
      assert.equal(await page.$('.ssh-hostkey-modal'), null);
      assert.equal(await page.isVisible('#server-form'), true, 'the editor stays open');
      await page.waitForSelector('.server-result.is-error');
      assert.equal(await page.textContent('.server-result-text'), '服务器 TLS 证书与已信任指纹不一致，请核对变更后确认。');

      await page.click('#server-save-button');
      await page.click('[data-tls-trust]');
      await page.waitForSelector('#toast-root .toast:has-text("已更新“pinned”。")');
      const repeat = fake.calls('PUT', `/servers/${server.id}`).at(-1).body;
      assert.deepEqual(
        [repeat.observed_fingerprint, repeat.expected_origin, repeat.expected_fingerprint, repeat.replace_existing],
        [FP_NEW, 'https://10.0.0.5:19188', FP_OLD, true],
      );
      // The stored pin went along, since the address was unchanged.
      assert.equal(repeat.tls_fingerprint, FP_OLD);
    } finally {
      await session.close();
    }
  });
});

describe('clone, saved password and the remember box', () => {
  it('fills a clone from the clone source, fetches a saved password once, and ties the interval to remembering', async () => {
    const route = { mode: 'proxy', proxy: { scheme: 'http', host: 'p.lan', port: 3128, save_password: true, secret_revision: 1 } };
    const server = serverView({
      name: 'src', favorite: true, address_hidden: true, background_metrics: true, check_interval_seconds: 300, route,
    });
    const fake = new FakeLauncherAPI({ servers: [server] });
    fake.stub('GET', `/servers/${server.id}/clone-source`, () => ok({ server, password: 'pw-1', proxy_password: 'pp-1' }));
    fake.stub('GET', `/servers/${server.id}/password`, () => ok({ password: 'stored-pw' }));
    const session = await rig.openUnlocked({ fake });
    const { page } = session;
    try {
      await page.click('#server-table-body .server-name', { button: 'right' });
      await page.click('#context-menu-root [data-action="clone"]');
      await page.waitForFunction(() => document.getElementById('server-password')?.value === 'pw-1');
      assert.equal(await page.textContent('#server-modal-title'), '新增 Tavix');
      assert.equal(await page.inputValue('#server-interval'), '300');
      assert.equal(await page.inputValue('#server-proxy-password'), 'pp-1');
      await page.fill('#server-name', 'copy');
      await page.click('#server-save-button');
      await page.waitForSelector('#toast-root .toast:has-text("已新增“copy”。")');
      const body = fake.calls('POST', '/servers')[0].body;
      assert.deepEqual(
        [body.password, body.favorite, body.address_hidden, body.proxy_password, body.route.proxy.port, body.check_interval_seconds, body.background_metrics],
        ['pw-1', true, true, 'pp-1', 3128, 300, true],
      );

      await page.click('#server-table-body [data-action="edit"]');
      await page.waitForSelector('#server-form');
      await page.click('#server-password-toggle');
      await page.waitForFunction(() => document.getElementById('server-password').type === 'text');
      assert.equal(await page.inputValue('#server-password'), 'stored-pw');
      await page.click('#server-password-toggle');
      await page.click('#server-password-toggle');
      assert.equal(fake.calls('GET', `/servers/${server.id}/password`).length, 1);

      await page.uncheck('#server-save-password');
      assert.equal(await page.inputValue('#server-interval'), '0');
      assert.equal(await page.isDisabled('#server-interval'), true);
      await page.check('#server-save-password');
      assert.equal(await page.inputValue('#server-interval'), '300');
    } finally {
      await session.close();
    }
  });

  it('tests an edited server through its proxy with the saved proxy password and no revision of it', async () => {
    const route = { mode: 'proxy', proxy: { scheme: 'http', host: 'p.lan', port: 3128, username: 'u', save_password: true, secret_revision: 3 } };
    const server = serverView({ name: 'proxied', save_password: true, has_saved_password: true, route });
    const fake = new FakeLauncherAPI({ servers: [server] });
    fake.stub('POST', '/servers/test', () => ok({
      connected: true, address: 'http://10.0.0.5:19188/@admin', base_url: 'http://10.0.0.5:19188', admin_path: '/@admin',
      entry_query: '', version: '1.2.3', instance_id: 'i', latency_ms: 9, tls_origin: '', tls_fingerprint: '', tls_trust_ticket: '',
    }));
    const session = await rig.openUnlocked({ fake });
    const { page } = session;
    try {
      await page.click('#server-table-body [data-action="edit"]');
      await page.waitForSelector('#server-form');
      await page.click('#server-test-button');
      await page.waitForSelector('.server-result:not([hidden])');
      // The body the launcher's connection test must accept as it is: the
      // route as the form holds it, no typed proxy password, the save flag on.
      const body = fake.calls('POST', '/servers/test')[0].body;
      assert.equal(body.server_id, server.id);
      assert.deepEqual(body.route, { mode: 'proxy', proxy: { scheme: 'http', host: 'p.lan', port: 3128, username: 'u', save_password: true } });
      assert.equal(body.proxy_password, '');
      assert.equal(body.proxy_save_password, true);
    } finally {
      await session.close();
    }
  });

  it('requires a password to remember and to test', async () => {
    const fake = new FakeLauncherAPI();
    const session = await rig.openUnlocked({ fake });
    const { page } = session;
    try {
      await openEditor(page);
      assert.equal(await page.inputValue('#server-username'), 'admin');
      assert.equal(await page.inputValue('#server-interval'), '30');
      await page.fill('#server-name', 'n');
      await page.fill('#server-target', '10.0.0.9');
      await page.click('#server-test-button');
      assert.equal(await page.textContent('.server-result-text'), '请先填写连接密码。');
      await page.click('#server-save-button');
      await page.waitForFunction(() => document.querySelector('.server-result-text').textContent === '选择记住密码时，必须输入连接密码。');
      assert.equal(fake.calls('POST', '/servers').length + fake.calls('POST', '/servers/test').length, 0);
    } finally {
      await session.close();
    }
  });
});
