// The lock screen: first PIN, unlock, focus keeping, locking and the PIN change.
// The tests share one launcher and run in order, as its PIN state carries over.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { FakeLauncherAPI, artefactPath, serverView, useLauncher, waitForBoot } from './support.mjs';

// No PIN yet: the first test sets it up.
const rig = useLauncher();
const fake = new FakeLauncherAPI();
let pin = 'first-pin-1';

function activeId(page) {
  return page.evaluate(() => (document.activeElement ? document.activeElement.id : ''));
}

async function errorLine(page) {
  await page.waitForSelector('#lock-panel .form-error:not([hidden])');
  return page.textContent('#lock-panel .form-error');
}

describe('lock screen', () => {
  it('sets up the first PIN and opens the workspace without a second unlock', async () => {
    const session = await rig.openPage({ fake });
    const { page } = session;
    try {
      await waitForBoot(page);
      assert.equal(await page.textContent('#lock-subtitle'), '首次使用前，请设置一个本机访问 PIN。');
      assert.equal(await page.textContent('#setup-form button[type="submit"]'), '创建并解锁');
      await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'setup-pin');

      await page.fill('#setup-pin', pin);
      await page.fill('#setup-confirm', `${pin}x`);
      await page.press('#setup-confirm', 'Enter');
      assert.equal(await errorLine(page), 'PIN 设置失败，请检查输入。');
      assert.equal(await page.isVisible('#lock-screen'), true);
      // The focus attempts after the error leave the keyboard in the field
      // the user went to: a timer set now fires after every one of them.
      assert.equal(await page.evaluate(() => {
        document.getElementById('setup-confirm').focus();
        return new Promise((resolve) => { window.setTimeout(() => resolve(document.activeElement.id), 1000); });
      }), 'setup-confirm');

      await page.fill('#setup-confirm', pin);
      const answer = page.waitForResponse((response) => response.url().includes('/pin/setup'))
        .then(async (response) => `${response.status()} ${await response.text()}`, (error) => error.message);
      await page.click('#setup-form button[type="submit"]');
      // Every later test needs this PIN: a refusal or no answer says why,
      // with the launcher's answer and what it logged.
      const outcome = await page.waitForSelector('#workspace:not([hidden]), #lock-panel .form-error:not([hidden])')
        .catch((error) => error);
      if (outcome instanceof Error || await page.isVisible('#lock-panel .form-error')) {
        const why = outcome instanceof Error ? outcome.message : await page.textContent('#lock-panel .form-error');
        assert.fail(`no workspace after the PIN set-up: ${why}\nanswer: ${await answer}\n${rig.launcher.log().slice(-4000)}`);
      }
      assert.equal(await page.isHidden('#lock-screen'), true);
      // An empty list: the focus goes to the button that adds a server.
      await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'empty-add-button');

      // The session cookie keeps the page unlocked across a reload.
      await page.reload();
      await page.waitForSelector('#workspace:not([hidden])');
      assert.deepEqual(session.problems.pageErrors, []);
      assert.deepEqual(await session.cspViolations(), []);
    } finally {
      await session.close();
    }
  });

  it('keeps the lock screen on a wrong PIN and unlocks with the right one', async () => {
    fake.servers = [serverView({ name: 'Alpha' }), serverView({ name: 'Beta' })];
    const session = await rig.openPage({ fake });
    const { page } = session;
    try {
      await waitForBoot(page);
      assert.equal(await page.textContent('#lock-subtitle'), '轻松管理 Tavix 高效轻量的桌面系统');
      assert.equal(await page.textContent('#unlock-form button[type="submit"]'), '解锁管理器');
      await page.screenshot({ path: artefactPath('tavix-lock-screen.png') });
      await page.fill('#unlock-pin', 'wrong-pin-0');
      await page.click('#unlock-form button[type="submit"]');
      assert.equal(await errorLine(page), 'PIN 不正确。');
      assert.equal(await page.isVisible('#lock-screen'), true);
      await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'unlock-pin');

      await page.fill('#unlock-pin', pin);
      await page.keyboard.press('Enter');
      await page.waitForSelector('#workspace:not([hidden])').catch(async (e) => {
        // What the page asked and showed, for a run that failed elsewhere.
        const calls = await page.evaluate(() => window.__apiCalls.join(', '));
        const line = await page.textContent('#lock-panel .form-error').catch(() => '');
        const field = await page.evaluate(() => {
          const el = document.querySelector('#unlock-pin');
          return el ? `length ${el.value.length}, focused ${document.activeElement === el}` : 'gone';
        });
        throw new Error(`${e.message}\nAPI calls: ${calls}\nerror line: ${line}\nPIN field: ${field}`);
      });
      await page.waitForFunction(() => document.activeElement
        && document.activeElement.matches('#server-table-body tr:first-child [data-action="connect"]'));
    } finally {
      await session.close();
    }
  });

  it('keeps the keyboard on the PIN field', async () => {
    const session = await rig.openPage({ fake });
    const { page } = session;
    try {
      await waitForBoot(page);
      await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'unlock-pin');
      await page.keyboard.type('abc');

      // A click elsewhere on the lock screen returns the caret to the end of
      // the field (and ends the focus attempts that followed the render).
      await page.evaluate(() => document.getElementById('unlock-pin').setSelectionRange(0, 0));
      await page.click('#lock-heading');
      assert.equal(await activeId(page), 'unlock-pin');
      assert.equal(await page.evaluate(() => document.getElementById('unlock-pin').selectionStart), 3);

      // Tab and Shift+Tab move only between the field and its button.
      const onButton = () => page.evaluate(() => document.activeElement === document.querySelector('#unlock-form button[type="submit"]'));
      await page.keyboard.press('Tab');
      assert.equal(await onButton(), true);
      await page.keyboard.press('Tab');
      assert.equal(await activeId(page), 'unlock-pin');
      await page.keyboard.press('Shift+Tab');
      assert.equal(await onButton(), true);
      await page.keyboard.press('Shift+Tab');
      assert.equal(await activeId(page), 'unlock-pin');

      // The desktop host's call after the window comes back does the same.
      await page.evaluate(() => {
        const field = document.getElementById('unlock-pin');
        field.setSelectionRange(0, 0);
        field.blur();
        window.TavixHost.focusLockPIN();
      });
      await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'unlock-pin');
      assert.equal(await page.evaluate(() => document.getElementById('unlock-pin').selectionEnd), 3);
    } finally {
      await session.close();
    }
  });

  it('locks from the top bar and the launcher refuses the old session', async () => {
    const session = await rig.openUnlocked({ fake }, pin);
    const { page } = session;
    try {
      await page.click('#lock-button');
      await page.waitForSelector('#lock-screen:not([hidden])');
      assert.equal(await errorLine(page), '管理器已锁定。');
      assert.equal(await page.isHidden('#workspace'), true);
      const code = await page.evaluate(() => window.TavixHost.api('/activity', { method: 'POST' }).then(() => 'ok', (e) => e.code));
      assert.equal(code, 'locked');
      assert.equal(await page.isVisible('#unlock-pin'), true);
    } finally {
      await session.close();
    }
  });

  it('changes the PIN in the settings, keeping errors in the form', async () => {
    const session = await rig.openUnlocked({ fake }, pin);
    const { page } = session;
    try {
      await page.click('#settings-button');
      await page.click('#settings-tab-security');
      assert.equal(await page.isVisible('#pin-change-form'), true);
      const next = 'second-pin-2';
      const formError = '#pin-change-form .form-error';

      await page.fill('#current-pin', pin);
      await page.fill('#new-pin', next);
      await page.fill('#confirm-new-pin', `${next}x`);
      await page.click('#pin-change-form button[type="submit"]');
      await page.waitForSelector(`${formError}:not([hidden])`);
      assert.equal(await page.textContent(formError), 'PIN 修改失败，请检查新 PIN。');
      assert.equal(await page.isVisible('.settings-modal'), true);

      await page.fill('#current-pin', 'not-the-pin');
      await page.fill('#confirm-new-pin', next);
      await page.click('#pin-change-form button[type="submit"]');
      await page.waitForFunction((sel) => document.querySelector(sel).textContent === 'PIN 不正确。', formError);

      await page.fill('#current-pin', pin);
      await page.click('#pin-change-form button[type="submit"]');
      await page.waitForSelector('#toast-root .toast:has-text("访问 PIN 已更新。")');
      assert.equal(await page.inputValue('#current-pin'), '');
      assert.equal(await page.isHidden(formError), true);
      pin = next;

      await page.click('#settings-lock-button');
      await page.waitForSelector('#unlock-pin');
      assert.equal(await page.$('.settings-modal'), null);
      await page.fill('#unlock-pin', pin);
      await page.press('#unlock-pin', 'Enter');
      await page.waitForSelector('#workspace:not([hidden])');
    } finally {
      await session.close();
    }
  });

  // Last: the launcher refuses every unlock for a while afterwards.
  it('tells the user to wait after too many wrong PINs', async () => {
    const session = await rig.openPage({ fake });
    const { page } = session;
    try {
      await waitForBoot(page);
      const texts = [];
      for (let attempt = 0; attempt < 6; attempt += 1) {
        await page.fill('#unlock-pin', `wrong-pin-${attempt}`);
        await page.press('#unlock-pin', 'Enter');
        await page.waitForSelector('#lock-panel .form-error:not([hidden])');
        await page.waitForSelector('#unlock-form button[type="submit"]:not([disabled])');
        texts.push(await page.textContent('#lock-panel .form-error'));
      }
      assert.deepEqual(texts, [...Array(5).fill('PIN 不正确。'), '尝试次数过多，请稍后再试。']);
    } finally {
      await session.close();
    }
  });
});
