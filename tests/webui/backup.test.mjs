// The backup dialogs: an export that downloads, the page's own checks
// before any request, an import that is inspected, reviewed and committed
// against the launcher, texts from a backup shown as text, and a closed
// dialog that gives its token back.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { describe, it } from 'node:test';

import { useLauncher } from './support.mjs';

const PIN = 'backup-pin-1';
const rig = useLauncher({ pin: PIN });

async function openStorageTab(page) {
  await page.click('#settings-button');
  await page.click('#settings-tab-storage');
}

async function errorText(page) {
  await page.waitForSelector('.backup-modal .form-error:not([hidden])');
  return page.textContent('.backup-modal .form-error');
}

describe('backup dialogs', () => {
  it('exports commands without a password and imports the file back', async () => {
    const session = await rig.openUnlocked();
    const { page } = session;
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'tavix-backup-'));
    try {
      await openStorageTab(page);
      await page.click('#config-export-button');
      await page.waitForSelector('#backup-export-form');
      // Desktops and SSH hosts are checked at first: no password is refused here.
      const callsBefore = await page.evaluate(() => window.__apiCalls.length);
      await page.click('button[form="backup-export-form"]');
      assert.equal(await errorText(page), '选择 Tavix 或 SSH 主机时，请设置至少 8 个字符的备份密码。');
      assert.equal(await page.evaluate(() => window.__apiCalls.length), callsBefore);
      for (const key of ['desktops', 'ssh', 'preferences']) {
        await page.uncheck(`#backup-export-form input[value="${key}"]`);
      }
      const [download] = await Promise.all([
        page.waitForEvent('download'),
        page.click('button[form="backup-export-form"]'),
      ]);
      assert.match(download.suggestedFilename(), /^Tavix-backup-\d{8}-\d{6}\.tavix\.zip$/);
      const file = path.join(folder, download.suggestedFilename());
      await download.saveAs(file);
      // The storage tab's own figures may toast first; look for ours.
      await page.waitForFunction(() => Array.from(document.querySelectorAll('.toast'))
        .some((t) => /^备份已下载：Tavix-backup-.*\.tavix\.zip（.+）。$/.test(t.textContent)));

      await openStorageTab(page);
      await page.click('#config-import-button');
      await page.waitForSelector('#backup-import-form');
      await page.click('button[form="backup-import-form"]');
      assert.equal(await errorText(page), '请选择要导入的备份文件。');
      await page.setInputFiles('#backup-import-file', file);
      await page.click('button[form="backup-import-form"]');
      await page.waitForSelector('.backup-review:not([hidden])');
      assert.equal(await page.textContent('.backup-summary .chip'), '未加密');
      assert.match(await page.textContent('.backup-category small'), /^0 条全局命令。/);
      await page.click('.backup-mode input[value="replace"]');
      await page.click('button[form="backup-import-form"]');
      assert.equal(await errorText(page), '覆盖导入需要输入当前访问 PIN。');
      await page.fill('#backup-import-pin', PIN);
      await page.click('button[form="backup-import-form"]');
      await page.waitForSelector('.backup-modal', { state: 'detached' });
      await page.waitForFunction(() => Array.from(document.querySelectorAll('.toast'))
        .some((t) => t.textContent === '所选配置已应用。'));
    } finally {
      fs.rmSync(folder, { recursive: true, force: true });
      await session.close();
    }
  });

  it('shows manifest texts as text and cancels the token when the dialog closes', async () => {
    const session = await rig.openUnlocked();
    const { page } = session;
    const cancelled = [];
    try {
      await page.route('**/api/config/import/inspect', (route) => route.fulfill({
        status: 200,
        contentType: 'application/json',
        body: JSON.stringify({
          ok: true,
          data: {
            app_version: '<img src=x id=injected>',
            categories: [{ key: 'commands', count: 3 }, { key: '<b>unknown</b>', count: 1 }],
            created_at: '2026-01-02T03:04:05Z',
            credentials_included: false,
            encrypted: true,
            expires_at: '2026-01-02T03:09:05Z',
            format_version: 2,
            token: 'tok-123',
          },
        }),
      }));
      await page.route('**/api/config/import/cancel', (route) => {
        cancelled.push(JSON.parse(route.request().postData()));
        return route.fulfill({ status: 200, contentType: 'application/json', body: '{"ok":true,"data":{"cancelled":true}}' });
      });
      // Choosers are caught from here on: the browser is told so only some
      // time after the first listener, and a key pressed before that would
      // open one nobody sees.
      page.on('filechooser', () => {});
      await openStorageTab(page);
      await page.click('#config-import-button');
      await page.waitForSelector('#backup-import-form');
      // The drop zone is a button for the keyboard: Enter and Space open the chooser.
      for (const key of ['Enter', 'Space']) {
        await page.focus('.backup-drop-zone');
        const [chooser] = await Promise.all([page.waitForEvent('filechooser', { timeout: 10000 }), page.keyboard.press(key)]);
        assert.equal(await chooser.element().evaluate((el) => el.id), 'backup-import-file', key);
        await chooser.setFiles([]);
      }
      // Two files at once are refused; a name in capitals is accepted.
      await page.evaluate(() => {
        const zone = document.querySelector('.backup-drop-zone');
        const transfer = new DataTransfer();
        transfer.items.add(new File(['a'], 'a.zip'));
        transfer.items.add(new File(['b'], 'b.zip'));
        zone.dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
      });
      assert.equal(await errorText(page), '每次只能导入一个备份文件。');
      await page.setInputFiles('#backup-import-file', { name: 'BACKUP.ZIP', mimeType: 'application/zip', buffer: Buffer.from('PK') });
      assert.equal(await page.getAttribute('.backup-drop-zone', 'title'), 'BACKUP.ZIP');
      await page.click('button[form="backup-import-form"]');
      await page.waitForSelector('.backup-review:not([hidden])');
      assert.equal(await page.locator('#injected').count(), 0);
      assert.match(await page.textContent('.backup-version'), /<img src=x id=injected>/);
      assert.equal(await page.locator('.backup-category').count(), 1);
      assert.match(await page.textContent('.backup-category small'), /^3 条全局命令。/);
      await page.keyboard.press('Escape');
      await page.waitForSelector('.backup-modal', { state: 'detached' });
      await page.waitForFunction(() => window.__apiCalls.includes('POST /api/config/import/cancel'));
      assert.deepEqual(cancelled, [{ token: 'tok-123' }]);
    } finally {
      await session.close();
    }
  });
});
