// The SSH entry editor and the connect flow against the real launcher and
// real sshd instances: adding an entry with a tested first-seen key, the
// host-key dialogs (a first-seen key, a key changed by a reinstalled host,
// a bastion's own key), the credentials prompt whose "保存凭据" keeps the
// secret, a host reached through a bastion, a clone whose source is gone,
// and the list at the smallest window.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { startSshd } from './sshd.mjs';
import { artefactPath, pageAPI, useLauncherAndSshd } from './support.mjs';

const PIN = 'ssh-editor-pin-1';

const rig = useLauncherAndSshd({ pin: PIN });

async function entryNamed(page, name) {
  const answer = await pageAPI(page, 'GET', '/ssh/entries');
  return answer.body.data.entries.find((entry) => entry.name === name);
}

const row = (name) => `#ssh-table-body tr:has(.server-name:text-is("${name}"))`;

async function waitForToast(page, text) {
  await page.waitForFunction((t) => Array.from(document.querySelectorAll('#toast-root .toast-text'))
    .some((el) => el.textContent === t), text);
}

async function fillEditor(page, fields) {
  await page.fill('#ssh-name', fields.name);
  if (fields.route) await page.selectOption('#ssh-route-mode', fields.route);
  await page.fill('#ssh-host', fields.host);
  await page.fill('#ssh-port', String(fields.port));
  await page.fill('#ssh-username', fields.username);
  if (fields.password !== undefined) await page.fill('#ssh-password', fields.password);
  if (fields.saveSecret === false) await page.uncheck('#ssh-save-secret');
}

// The launcher holds the host's connection and the row shows it.
async function connectedInList(page, name) {
  await page.waitForFunction(async (entryName) => {
    const answer = await (await fetch('/api/ssh/entries')).json();
    return answer.data.entries.some((entry) => entry.name === entryName && entry.active === true);
  }, name);
  await page.waitForSelector(`${row(name)}[data-connected="true"]`, { state: 'attached' });
  // A connect shows the host's terminal; the list is one tab away.
  await page.click('#ssh-overview-tab');
  await page.waitForSelector('#ssh-overview:not([hidden])');
}

// Answers the first-seen dialog for the entry named.
async function trustFirstSeen(page, name, fingerprint) {
  await page.waitForSelector('[data-hostkey-trust]');
  assert.equal(await page.textContent('#ssh-hostkey-title'), '确认主机指纹');
  assert.equal(await page.textContent('.ssh-hostkey-modal .modal-subtitle'), `首次连接“${name}”。`);
  assert.equal(await page.textContent('.ssh-hostkey-modal .ssh-fingerprint-box code'), fingerprint);
  await page.click('[data-hostkey-trust]');
  await page.waitForSelector('.ssh-hostkey-modal', { state: 'detached' });
}

describe('SSH editor and connect flow', () => {
  let session;
  let page;

  it('adds an entry tested with a confirmed first-seen key, then connects through the key dialog and the credentials prompt', async () => {
    session = await rig.openUnlocked({ viewport: { width: 1280, height: 820 } });
    page = session.page;
    await page.click('#ssh-overview-tab');
    await page.waitForSelector('#ssh-empty:not([hidden])');
    await page.click('#ssh-add-button');
    assert.equal(await page.textContent('#ssh-editor-title'), '新增 SSH');
    assert.equal(await page.textContent('#ssh-editor-subtitle'), '凭据可以选择保存到本机加密凭据库。');
    await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'ssh-name');
    // Typed for the test only: the entry keeps no secret.
    await fillEditor(page, {
      name: '测试主机', host: '127.0.0.1', port: rig.sshd.port, username: rig.sshd.user, password: rig.sshd.password, saveSecret: false,
    });
    assert.equal(await page.isVisible('#ssh-private-key'), false);

    await page.click('#ssh-test-button');
    await page.waitForSelector('[data-test-trust]');
    assert.equal(await page.textContent('#ssh-editor-result .ssh-result-fingerprint'), rig.sshd.fingerprint);
    assert.equal(await page.textContent('[data-test-trust]'), '确认并继续测试');
    await page.click('[data-test-trust]');
    await page.waitForSelector('#ssh-editor-result.is-success');
    assert.match(await page.textContent('#ssh-editor-result'), /^连接成功，延迟 \d+ ms。主机指纹：SHA256:/);

    await page.click('#ssh-save-button');
    await waitForToast(page, 'SSH 条目已新增');
    await page.waitForSelector(row('测试主机'));
    const saved = await entryNamed(page, '测试主机');
    // The key confirmed in the test of a new entry is not pinned by it.
    assert.equal(saved.host_key_fingerprint, undefined);
    assert.equal(saved.has_saved_secret, false);

    // Without a saved secret the prompt comes first; the typed password
    // then meets the host's first-seen key.
    await page.dblclick(`${row('测试主机')} .server-name`);
    await page.waitForSelector('#ssh-credentials-password');
    assert.equal(await page.textContent('#ssh-credentials-title'), '需要 SSH 凭据');
    assert.equal(await page.isChecked('#ssh-credentials-save'), true);
    // Nothing was refused yet, so there is nothing to explain.
    assert.equal(await page.$('[data-credentials-reason]'), null);
    await page.fill('#ssh-credentials-password', rig.sshd.password);
    await page.click('[data-credentials-submit]');
    await trustFirstSeen(page, '测试主机', rig.sshd.fingerprint);
    // The connected host's terminal is where the user lands.
    await page.waitForSelector('#ssh-terminal-tab[aria-selected="true"]');
    await connectedInList(page, '测试主机');
    await page.waitForFunction(async () => {
      const answer = await (await fetch('/api/ssh/entries')).json();
      return answer.data.entries.some((entry) => entry.name === '测试主机' && entry.has_saved_secret === true);
    });
    const connected = await entryNamed(page, '测试主机');
    assert.equal(connected.host_key_fingerprint, rig.sshd.fingerprint);
    assert.equal(connected.save_secret, true);
  });

  it('asks before replacing the key of a host that came back with a new one', async () => {
    const entry = await entryNamed(page, '测试主机');
    assert.equal((await pageAPI(page, 'POST', `/ssh/entries/${entry.id}/disconnect`)).status, 200);
    const oldFingerprint = rig.sshd.fingerprint;
    await rig.sshd.stop();
    rig.sshd = await startSshd({ port: rig.sshd.port });
    assert.notEqual(rig.sshd.fingerprint, oldFingerprint);
    assert.equal((await entryNamed(page, '测试主机')).active, false);

    await page.click(`${row('测试主机')} [data-action="connect"]`);
    await page.waitForSelector('[data-hostkey-replace]');
    assert.equal(await page.textContent('#ssh-mismatch-title'), '主机指纹已变化');
    assert.deepEqual(await page.$$eval('.ssh-key-compare .ssh-fingerprint-box', (boxes) => boxes.map((box) => [
      box.querySelector('.ssh-fingerprint-label').textContent, box.querySelector('code').textContent])),
    [['已信任', oldFingerprint], ['当前返回', rig.sshd.fingerprint]]);
    // The password saved from the prompt logs in: no prompt this time.
    await page.click('[data-hostkey-replace]');
    await connectedInList(page, '测试主机');
    assert.equal(await page.$('#ssh-credentials-password'), null);
    assert.equal((await entryNamed(page, '测试主机')).host_key_fingerprint, rig.sshd.fingerprint);
  });

  it('reaches a host through a bastion, pinning the bastion\'s own key to the bastion', async () => {
    const hidden = await startSshd();
    const bastion = await startSshd({ allowTcpForwarding: true, permitOpen: [`127.0.0.1:${hidden.port}`] });
    try {
      const created = await pageAPI(page, 'POST', '/ssh/entries', {
        name: '跳板机', host: '127.0.0.1', port: bastion.port, username: bastion.user, auth_type: 'password',
        password: bastion.password, save_secret: true, route: { mode: 'direct' },
      });
      assert.equal(created.status, 200, JSON.stringify(created.body));
      await page.evaluate(() => window.TavixSSH.reload());
      await page.waitForSelector(row('跳板机'));

      await page.click('#ssh-add-button');
      await fillEditor(page, {
        name: '内网主机', route: 'bastion', host: '127.0.0.1', port: hidden.port, username: hidden.user, password: hidden.password,
      });
      // Direct entries with a saved secret are offered: the first host
      // saved its password from the prompt.
      assert.deepEqual(await page.$$eval('#ssh-bastion option', (options) => options.map((o) => o.textContent).slice(1)),
        [`测试主机 - ${rig.sshd.user}@127.0.0.1:${rig.sshd.port}`, `跳板机 - ${bastion.user}@127.0.0.1:${bastion.port}`]);
      await page.selectOption('#ssh-bastion', created.body.data.id);
      await page.click('#ssh-save-button');
      await waitForToast(page, 'SSH 条目已新增');
      await page.waitForSelector(row('内网主机'));

      await page.click(`${row('内网主机')} [data-action="connect"]`);
      await trustFirstSeen(page, '跳板机', bastion.fingerprint);
      await trustFirstSeen(page, '内网主机', hidden.fingerprint);
      await connectedInList(page, '内网主机');
      assert.equal((await entryNamed(page, '跳板机')).host_key_fingerprint, bastion.fingerprint);
      assert.equal((await entryNamed(page, '内网主机')).host_key_fingerprint, hidden.fingerprint);
      assert.match(hidden.log(), /Accepted (password|keyboard-interactive)/);
    } finally {
      await bastion.stop();
      await hidden.stop();
    }
  });

  it('edits an entry, and clones it from the row menu with its saved secret and pinned key', async () => {
    await page.click(`${row('测试主机')} [data-action="edit"]`);
    assert.equal(await page.textContent('#ssh-editor-title'), '编辑 SSH');
    assert.equal(await page.textContent('#ssh-editor-subtitle'), '凭据留空表示保留当前已保存的密码或私钥。');
    assert.equal(await page.textContent('#ssh-password-hint'), '已保存，留空则保留');
    await page.fill('#ssh-note', 'rack 4');
    await page.click('#ssh-save-button');
    await waitForToast(page, 'SSH 条目已保存');
    const edited = await entryNamed(page, '测试主机');
    assert.equal(edited.note, 'rack 4');
    assert.equal(edited.has_saved_secret, true);

    await page.click(`${row('测试主机')} .server-name`, { button: 'right' });
    assert.deepEqual(await page.$$eval('#ssh-context-menu .context-item', (items) => items.map((item) => item.textContent)),
      ['切换到终端', '新建终端', '编辑', '新建克隆', '连接测试', '隐藏地址', '收藏并置顶', '删除']);
    await page.click('#ssh-context-menu .context-item:has-text("新建克隆")');
    assert.equal(await page.textContent('#ssh-editor-title'), '新增 SSH');
    await page.waitForFunction((password) => document.getElementById('ssh-password').value === password, rig.sshd.password);
    await page.fill('#ssh-name', '测试主机 克隆');
    await page.click('#ssh-save-button');
    await waitForToast(page, 'SSH 条目已新增');
    const clone = await entryNamed(page, '测试主机 克隆');
    assert.notEqual(clone.id, edited.id);
    assert.equal(clone.host_key_fingerprint, rig.sshd.fingerprint);
    assert.equal(clone.has_saved_secret, true);
    assert.equal(clone.note, 'rack 4');
  });

  it('says so in the clone dialog when the source is gone, and fills in no secret', async () => {
    // Another window deletes the entry while this list still shows it.
    const made = await pageAPI(page, 'POST', '/ssh/entries', {
      name: '将被删除', host: '127.0.0.1', port: rig.sshd.port, username: rig.sshd.user, password: rig.sshd.password,
      save_secret: true,
    });
    assert.equal(made.status, 200, JSON.stringify(made.body));
    await page.evaluate(() => window.TavixSSH.reload());
    await page.waitForSelector(row('将被删除'));
    const removed = await pageAPI(page, 'DELETE', `/ssh/entries/${made.body.data.id}`);
    assert.equal(removed.status, 200, JSON.stringify(removed.body));

    await page.click(`${row('将被删除')} .server-name`, { button: 'right' });
    await page.click('#ssh-context-menu .context-item:has-text("新建克隆")');
    await page.waitForSelector('#ssh-editor-result.is-error:not([hidden])');
    assert.equal(await page.textContent('#ssh-editor-result .server-result-text'), 'SSH 条目不存在');
    assert.equal(await page.inputValue('#ssh-password'), '');
    await page.click('.modal [data-modal-close]');
    await page.waitForSelector('#ssh-editor-result', { state: 'detached' });
  });

  it('stays quiet when a refused login\'s prompt is cancelled, and blames a refused bastion instead of prompting', async () => {
    const create = async (fields) => {
      const answer = await pageAPI(page, 'POST', '/ssh/entries', {
        host: '127.0.0.1', port: rig.sshd.port, username: rig.sshd.user, auth_type: 'password', password: 'wrong password',
        save_secret: true, ...fields,
      });
      assert.equal(answer.status, 200, JSON.stringify(answer.body));
      const trusted = await pageAPI(page, 'POST', `/ssh/entries/${answer.body.data.id}/trust-host-key`, { fingerprint: rig.sshd.fingerprint });
      assert.equal(trusted.status, 200, JSON.stringify(trusted.body));
      return answer.body.data;
    };
    const refused = await create({ name: '错误密码', route: { mode: 'direct' } });
    const jump = await create({ name: '错误跳板', route: { mode: 'direct' } });
    await create({ name: '经错误跳板', route: { mode: 'bastion', bastion_entry_id: jump.id } });
    await page.evaluate(() => window.TavixSSH.reload());
    await page.waitForSelector(row('经错误跳板'));
    await page.evaluate(() => document.querySelectorAll('#toast-root .toast').forEach((el) => el.remove()));

    // The saved password is refused, and so is the one typed next: each
    // time the prompt says why it is back.
    await page.click(`${row('错误密码')} [data-action="connect"]`);
    for (const attempt of ['saved', 'typed']) {
      const prompt = await page.waitForSelector('#ssh-credentials-password');
      assert.match(await page.textContent('[data-credentials-reason]'), /^SSH 认证失败，/, attempt);
      if (attempt === 'typed') break;
      await page.fill('#ssh-credentials-password', 'another wrong password');
      await page.click('[data-credentials-submit]');
      // This prompt leaves before the answer to its password brings the next.
      await prompt.waitForElementState('hidden');
    }
    await page.click('.modal [data-modal-close]:has-text("取消")');
    await page.click(`${row('经错误跳板')} [data-action="connect"]`);
    await page.waitForFunction(() => document.querySelector('#toast-root .toast.is-error'));
    const errors = await page.$$eval('#toast-root .toast.is-error .toast-text', (items) => items.map((item) => item.textContent));
    assert.equal(errors.length, 1, JSON.stringify(errors));
    assert.match(errors[0], /^跳板机「错误跳板」SSH 认证失败/);
    assert.equal(await page.$('#ssh-credentials-password'), null);
    assert.equal((await entryNamed(page, refused.name)).active, false);
  });

  it('keeps the list within the smallest window', async () => {
    await page.setViewportSize({ width: 1040, height: 680 });
    await page.waitForFunction(() => document.getElementById('ssh-table-scroll').clientWidth < 900);
    const layout = await page.evaluate(() => {
      const scroll = document.getElementById('ssh-table-scroll');
      const outside = Array.from(document.querySelectorAll('.ssh-toolbar button, .ssh-toolbar input, #ssh-table-body [data-action]'))
        .filter((el) => {
          const r = el.getBoundingClientRect();
          return r.width === 0 || r.left < 0 || r.right > window.innerWidth || r.bottom > window.innerHeight;
        })
        .map((el) => el.id || el.getAttribute('data-action'));
      return { overflow: scroll.scrollWidth - scroll.clientWidth, outside };
    });
    assert.equal(layout.overflow, 0);
    assert.deepEqual(layout.outside, []);
    // The search field's hint is read whole: typed as a value (which shows
    // the field's clear button too), the same text does not scroll.
    const hint = await page.evaluate(() => {
      const input = document.getElementById('ssh-search');
      input.value = input.placeholder;
      const fits = { text: input.value, scrollWidth: input.scrollWidth, clientWidth: input.clientWidth };
      input.value = '';
      return fits;
    });
    assert.ok(hint.scrollWidth <= hint.clientWidth, JSON.stringify(hint));
    await page.screenshot({ path: artefactPath('tavix-ssh-list-1040x680.png') });
    await session.close();
  });
});
