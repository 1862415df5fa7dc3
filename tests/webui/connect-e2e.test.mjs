// A new user's path against the real launcher and the fake Tavix instance
// behind a self-signed certificate, with no stand-in anywhere: add the
// server, trust its certificate during the test, save without a second
// question, connect, work in the admin UI inside the tab, see the figures of
// the background refresh on the dashboard, and disconnect.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { artefactPath, useLauncherAndInstance } from './support.mjs';

const SCREENSHOT = artefactPath('tavix-workspace-tab.png');

const rig = useLauncherAndInstance({ pin: 'e2e-pin-1', tls: true });

describe('a new user adds, trusts and connects the fake instance', () => {
  it('tests with a certificate confirmation, saves without a second question and works in the tab', async () => {
    const session = await rig.openUnlocked();
    const { page } = session;
    const created = [];
    page.on('request', (request) => {
      if (request.method() === 'POST' && new URL(request.url()).pathname === '/api/servers') created.push(request.postDataJSON());
    });
    try {
      await page.click('#empty-add-button');
      await page.fill('#server-name', '测试实例');
      await page.fill('#server-target', `https://127.0.0.1:${rig.instance.port}`);
      await page.fill('#server-password', 'secret');
      await page.check('#server-save-password');
      await page.selectOption('#server-interval', '10');
      await page.click('#server-test-button');
      await page.waitForSelector('.ssh-hostkey-modal');
      assert.equal(await page.textContent('.ssh-hostkey-modal .modal-title'), '確認 HTTPS 憑證');
      const fingerprint = await page.textContent('.ssh-fingerprint-box code');
      assert.match(fingerprint, /^[0-9A-F]{64}$/);
      await page.click('[data-tls-trust]');
      await page.waitForSelector('.server-result.is-success');
      assert.match(await page.textContent('.server-result-text'), /^连接成功：版本 1\.2\.3，延迟 \d+ ms$/);

      await page.click('#server-save-button');
      await page.waitForSelector('#toast-root .toast:has-text("已新增“测试实例”。")');
      assert.equal(await page.$('.ssh-hostkey-modal'), null, 'the ticket spared a second question');
      assert.equal(created.length, 1);
      assert.equal(created[0].tls_trust_ticket.length, 48);
      const dashboard = await page.evaluate(async () => (await (await fetch('/api/dashboard')).json()).data);
      assert.equal(dashboard.servers.length, 1);
      const stored = dashboard.servers[0];
      assert.equal(stored.tls_fingerprint, fingerprint);
      await page.waitForSelector('#server-table-body tr');

      // The saved password lets the launcher sign in on its own: the row
      // gets the instance's figures without a workspace.
      await page.waitForFunction(() => document.querySelector('#server-table-body .metric-value')?.textContent === '12.5%');

      await page.click('#server-table-body [data-action="connect"]');
      await page.waitForSelector('.remote-tab.is-active');
      const frame = page.frameLocator('.remote-frame-wrap.is-active iframe');
      await frame.locator('#mainPage').waitFor();
      await page.waitForFunction(() => document.querySelector('.remote-loading-title')?.textContent === '连接成功');
      assert.deepEqual(await page.$$eval('.remote-step-state', (l) => l.map((el) => el.textContent)), ['完成', '完成', '完成', '完成']);
      await page.waitForSelector('.remote-loading', { state: 'detached' });
      assert.equal(await frame.locator('h1').textContent(), 'Remote admin');
      await page.screenshot({ path: SCREENSHOT });

      // The injected script reports input inside the frame, which the page
      // never sees, so a busy user is not locked out.
      await page.evaluate(() => {
        window.__frameMessages = [];
        window.addEventListener('message', (event) => window.__frameMessages.push(event.data && event.data.type));
      });
      await frame.locator('h1').click();
      await page.waitForFunction(() => window.__frameMessages.includes('tavix-workspace-activity'));

      await page.click('.remote-tab.is-active .remote-tab-close');
      await page.waitForSelector('.remote-tab', { state: 'detached' });
      await page.waitForFunction((p) => window.__apiCalls.includes(`POST ${p}`), `/api/servers/${stored.id}/disconnect`);
      assert.equal(await page.isVisible('#dashboard-view'), true);
      const after = await page.evaluate(async () => (await (await fetch('/api/dashboard')).json()).data);
      assert.equal(after.active_count, 0);
      assert.equal(after.servers[0].active, false);
      assert.deepEqual(session.problems.pageErrors, []);
    } finally {
      await session.close();
    }
  });
});
