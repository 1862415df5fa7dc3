// The page shell and the core services of the main script.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { FakeLauncherAPI, pauseClock, serverView, useLauncher, waitForBoot } from './support.mjs';

const PIN = 'shell-pin-1';

const rig = useLauncher({ pin: PIN });
const fake = new FakeLauncherAPI({
  servers: [
    serverView({ id: 'a'.repeat(32), name: 'Alpha' }),
    serverView({ id: 'b'.repeat(32), name: 'Beta' }),
  ],
});

function unlocked(options = {}) {
  return rig.openUnlocked({ fake, ...options });
}

describe('page load', () => {
  it('renders the shell under the content-security policy without errors', async () => {
    const session = await rig.openPage({ fake });
    const { page } = session;
    try {
      await waitForBoot(page);
      assert.equal(await page.title(), 'Tavix 管理器');
      assert.equal(await page.getAttribute('html', 'lang'), 'zh-CN');
      const scripts = await page.$$eval('script', (list) => list.map((s) => s.getAttribute('src')));
      assert.deepEqual(scripts, [
        '/lucide.min.js', '/xterm.js', '/addon-fit.js', '/addon-search.js', '/addon-web-links.js',
        '/permission-editor.js', '/terminal-files.js', '/ssh.js', '/terminal.js', '/app.js',
      ]);
      assert.equal(await page.isVisible('#lock-screen'), true);
      assert.equal(await page.isHidden('#workspace'), true);
      assert.equal(await page.textContent('#lock-foot'), 'Tavix 管理器 v0.1.31');
      assert.equal(await page.isVisible('#unlock-pin'), true);

      // Icons are drawn by the icon library into SVG elements.
      assert.ok(await page.$('#lock-panel svg.lucide-unlock-keyhole'));

      await page.fill('#unlock-pin', PIN);
      await page.press('#unlock-pin', 'Enter');
      await page.waitForSelector('#workspace:not([hidden])');
      await page.waitForSelector('#server-table-body tr');
      assert.equal(await page.textContent('#dashboard-tab'), 'Tavix总览');
      assert.equal(await page.textContent('#ssh-overview-tab'), 'SSH总览');
      assert.equal(await page.textContent('#session-count'), '连接 0 / 8');
      assert.equal(await page.textContent('#launcher-version'), '版本 0.1.31');
      assert.equal(await page.isHidden('#terminal-tab'), true);
      assert.equal(await page.isHidden('#ssh-terminal-tab'), true);
      assert.deepEqual(await page.$$eval('#dashboard-view .server-table thead th', (ths) => ths.slice(1).map((th) => th.textContent)),
        ['Tavix', '状态', 'Ping', 'CPU', '内存', '存储', '检测', '操作']);

      assert.deepEqual(session.problems.console, []);
      assert.deepEqual(session.problems.pageErrors, []);
      assert.deepEqual(await session.cspViolations(), []);

      // The detector itself sees a violation when one happens.
      await page.evaluate(() => {
        const el = document.createElement('div');
        el.setAttribute('onclick', 'void 0');
        document.body.append(el);
        el.click();
      });
      await page.waitForFunction(() => window.__cspViolations.length > 0);
    } finally {
      await session.close();
    }
  });

  it('offers a retry when the status cannot be read', async () => {
    const session = await rig.openPage({ fake, goto: false });
    const { page } = session;
    try {
      await page.route('**/api/status', (route) => route.fulfill({ status: 502, body: '' }));
      await page.goto(rig.launcher.url);
      await page.waitForSelector('#lock-panel .lock-failure');
      assert.equal(await page.textContent('#lock-subtitle'), '未能连接本机管理器服务');
      assert.equal(await page.textContent('#lock-panel .form-error'), '请求失败（HTTP 502）');
      await page.unroute('**/api/status');
      await page.click('#lock-panel button:has-text("重新尝试")');
      await page.waitForSelector('#unlock-pin');
    } finally {
      await session.close();
    }
  });
});

describe('API wrapper', () => {
  it('turns answers into data or errors with code, status and detail', async () => {
    const session = await rig.openPage({ fake });
    const { page } = session;
    try {
      await waitForBoot(page);
      await page.route('**/api/probe/**', (route) => {
        const name = new URL(route.request().url()).pathname.split('/').pop();
        if (name === 'ok') {
          return route.fulfill({
            status: 200,
            contentType: 'application/json',
            body: JSON.stringify({ data: { echo: route.request().postDataJSON(), type: route.request().headers()['content-type'], accept: route.request().headers().accept }, ok: true }),
          });
        }
        if (name === 'empty') return route.fulfill({ status: 200, body: '' });
        if (name === 'form') {
          return route.fulfill({
            status: 200,
            contentType: 'application/json',
            body: JSON.stringify({ data: route.request().headers()['content-type'], ok: true }),
          });
        }
        if (name === 'gateway') return route.fulfill({ status: 502, contentType: 'text/html', body: '<h1>Bad gateway</h1>' });
        if (name === 'detail') {
          return route.fulfill({
            status: 409,
            contentType: 'application/json',
            body: JSON.stringify({ code: 'tls_certificate_unknown', detail: { origin: 'https://x' }, error: 'trust?', ok: false, status: 409 }),
          });
        }
        return route.abort('connectionrefused');
      });

      const results = await page.evaluate(async () => {
        const run = async (path, options) => {
          try {
            return { data: await window.TavixHost.api(path, options) };
          } catch (error) {
            return { message: error.message, code: error.code, status: error.status, detail: error.detail };
          }
        };
        const form = new FormData();
        form.append('a', '1');
        return {
          ok: await run('/probe/ok', { method: 'POST', body: { x: 1 } }),
          empty: await run('/probe/empty'),
          form: await run('/probe/form', { method: 'POST', body: form }),
          gateway: await run('/probe/gateway'),
          detail: await run('/probe/detail', { method: 'POST', body: {} }),
          network: await run('/probe/down'),
          missing: await run('/no-such-endpoint'),
        };
      });

      assert.deepEqual(results.ok, { data: { echo: { x: 1 }, type: 'application/json', accept: 'application/json' } });
      assert.deepEqual(results.empty, { data: undefined });
      assert.match(results.form.data, /^multipart\/form-data; boundary=/);
      assert.deepEqual(results.gateway, { message: '请求失败（HTTP 502）', code: 'request_failed', status: 502, detail: null });
      assert.deepEqual(results.detail, { message: 'trust?', code: 'tls_certificate_unknown', status: 409, detail: { origin: 'https://x' } });
      assert.deepEqual(results.network, { message: '本机管理器服务暂时无法连接。', code: undefined, status: undefined, detail: undefined });
      // The launcher's own answer for a path it does not know.
      assert.deepEqual(results.missing, { message: 'launcher API endpoint not found', code: 'not_found', status: 404, detail: null });
    } finally {
      await session.close();
    }
  });

  it('shows the lock screen once when an answer says the launcher is locked', async () => {
    const session = await unlocked();
    const { page } = session;
    try {
      await page.route('**/api/probe/locked', (route) => route.fulfill({
        status: 401,
        contentType: 'application/json',
        body: JSON.stringify({ code: 'locked', error: 'launcher is locked', ok: false, status: 401 }),
      }));
      await page.evaluate(() => {
        window.__lockRenders = 0;
        new MutationObserver(() => { window.__lockRenders += 1; })
          .observe(document.getElementById('lock-panel'), { childList: true });
      });
      const codes = await page.evaluate(() => Promise.all([1, 2].map(() => window.TavixHost.api('/probe/locked')
        .then(() => 'resolved', (error) => error.code))));
      assert.deepEqual(codes, ['locked', 'locked']);
      assert.equal(await page.isVisible('#lock-screen'), true);
      assert.equal(await page.isHidden('#workspace'), true);
      assert.equal(await page.textContent('#lock-panel .form-error'), '管理器已自动锁定，请重新输入 PIN。');
      assert.equal(await page.evaluate(() => window.__lockRenders), 1);
    } finally {
      await session.close();
    }
  });
});

describe('friendlyError', () => {
  const TABLE = {
    locked: '管理器已锁定，请重新解锁。',
    invalid_pin: 'PIN 不正确。',
    pin_locked: '尝试次数过多，请稍后再试。',
    pin_setup_failed: 'PIN 设置失败，请检查输入。',
    pin_change_failed: 'PIN 修改失败，请检查新 PIN。',
    password_required: '此 Tavix 需要密码。',
    login_rejected: 'Tavix 拒绝了登录信息，请检查账户及密码。',
    credential_rejected: '已保存的密码已失效，请输入新密码。',
    password_not_saved: '该 Tavix 没有可显示的已保存密码。',
    session_capacity: '同时最多只能连接 8 个 Tavix；保存条目数量不限。',
    probe_failed: '未能连接 Tavix，请检查地址及网络。',
    connect_failed: '远程登录失败，请检查 Tavix 状态。',
    certificate_failed: '未能读取 TLS 证书。',
    cross_origin_request: '请求来源不受信任，请重新打开管理器。',
    invalid_server_order: '排序数据已过期，已重新载入 Tavix 列表。',
    backup_password_required: '该备份包含受保护数据，请输入备份密码。',
    invalid_backup_password: '备份密码不正确或不符合密码规则。',
    invalid_backup: '备份文件无效、已损坏或不是受支持的 Tavix 备份。',
    unsupported_backup_version: '该备份由更新版本的 Tavix 创建，请升级管理器后再导入。',
    backup_too_large: '备份文件超过 64 MiB，无法导入。',
    invalid_backup_selection: '请至少选择一个可导入的数据类型。',
    import_token_expired: '本次导入已失效，请重新选择备份文件。',
    credential_failed: '无法写入本机加密凭据库，导入未生效。',
    ssh_secret_failed: '无法写入 SSH 凭据，导入未生效。',
    credential_missing: '部分已保存凭据无法读取，无法生成完整备份。',
    storage_failed: '无法保存导入配置，本机数据未变。',
    proxy_config_failed: '代理配置无效，请检查协议、地址、端口及密码。',
    proxy_secret_failed: '无法写入代理密码，代理配置未保存。',
    route_config_failed: '连接代理无效，请检查代理或跳板机设置。',
    bastion_secret_missing: '跳板机缺少已保存凭据，无法经它连接。',
  };

  it('maps every listed code, else the message, else a fallback', async () => {
    const session = await rig.openPage({ fake });
    try {
      const texts = await session.page.evaluate((codes) => {
        const out = {};
        codes.forEach((code) => {
          const error = new Error('server text');
          error.code = code;
          out[code] = window.TavixHost.friendlyError(error);
        });
        const other = new Error('launcher API endpoint not found');
        other.code = 'not_found';
        out['(other code)'] = window.TavixHost.friendlyError(other);
        out['(inherited name)'] = window.TavixHost.friendlyError(Object.assign(new Error('own'), { code: 'toString' }));
        out['(no message)'] = window.TavixHost.friendlyError(Object.assign(new Error(''), { code: 'x' }));
        out['(nothing)'] = window.TavixHost.friendlyError(undefined);
        return out;
      }, Object.keys(TABLE));
      assert.equal(Object.keys(TABLE).length, 30);
      assert.deepEqual(texts, {
        ...TABLE,
        '(other code)': 'launcher API endpoint not found',
        '(inherited name)': 'own',
        '(no message)': '操作失败，请再试一次。',
        '(nothing)': '操作失败，请再试一次。',
      });
    } finally {
      await session.close();
    }
  });
});

describe('toasts, busy buttons and dialogs', () => {
  it('keeps three toasts, shows text as text, and fades them on time', async () => {
    const session = await rig.openPage({ fake, clock: true });
    const { page } = session;
    try {
      await waitForBoot(page);
      await pauseClock(page);
      await page.evaluate(() => {
        window.TavixHost.toast('<b>one</b>');
        window.TavixHost.toast('two', 'error');
        window.TavixHost.toast('three');
        window.TavixHost.toast('<b>four</b>');
      });
      const toasts = await page.$$eval('#toast-root .toast', (list) => list.map((t) => ({
        text: t.textContent, error: t.classList.contains('is-error'), icon: t.querySelector('svg').getAttribute('data-lucide'),
        markup: Boolean(t.querySelector('b')),
      })));
      assert.deepEqual(toasts, [
        { text: 'two', error: true, icon: 'circle-alert', markup: false },
        { text: 'three', error: false, icon: 'circle-check', markup: false },
        { text: '<b>four</b>', error: false, icon: 'circle-check', markup: false },
      ]);

      const leaving = () => page.$$eval('#toast-root .toast', (list) => list.map((t) => t.classList.contains('is-leaving')));
      await page.clock.runFor(3200);
      assert.deepEqual(await leaving(), [false, true, true]);
      await page.clock.runFor(180);
      assert.equal(await page.$$eval('#toast-root .toast', (list) => list.length), 1);
      await page.clock.runFor(5200 - 3380);
      await page.clock.runFor(180);
      assert.equal(await page.$$eval('#toast-root .toast', (list) => list.length), 0);
    } finally {
      await session.close();
    }
  });

  it('marks a button busy and restores it', async () => {
    const session = await rig.openPage({ fake });
    const { page } = session;
    try {
      await waitForBoot(page);
      const result = await page.evaluate(() => {
        const button = document.createElement('button');
        button.innerHTML = '<span class="x">保存</span>';
        document.body.append(button);
        const host = window.TavixHost;
        host.setBusy(button, true, '保存中');
        host.setBusy(button, true, '仍在保存');
        const busy = { disabled: button.disabled, text: button.textContent, spinner: Boolean(button.querySelector('svg.lucide-loader-circle')) };
        host.setBusy(button, false);
        host.setBusy(null, true);
        return { busy, after: button.innerHTML, disabled: button.disabled };
      });
      assert.deepEqual(result, {
        busy: { disabled: true, text: '仍在保存', spinner: true },
        after: '<span class="x">保存</span>',
        disabled: false,
      });
    } finally {
      await session.close();
    }
  });

  it('runs one modal at a time with Escape, close buttons and its close hook', async () => {
    const session = await rig.openPage({ fake });
    const { page } = session;
    try {
      await waitForBoot(page);
      await page.evaluate(() => {
        window.__closed = [];
        window.__first = window.TavixHost.openModal(
          '<div class="modal"><p>a</p><input id="m-first" hidden><input id="m-input"><button data-modal-close id="m-close">x</button></div>',
          { onClose: () => window.__closed.push('first') },
        );
      });
      await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'm-input');
      await page.evaluate(() => window.TavixHost.openModal('<div class="modal"><button data-modal-close id="m2">x</button></div>',
        { onClose: () => window.__closed.push('second') }));
      assert.deepEqual(await page.evaluate(() => window.__closed), ['first']);
      assert.equal(await page.$$eval('#modal-root .modal', (list) => list.length), 1);
      await page.click('#m2');
      await page.evaluate(() => window.__first.close());
      assert.deepEqual(await page.evaluate(() => window.__closed), ['first', 'second']);

      await page.evaluate(() => window.TavixHost.openModal('<div class="modal"><button>x</button></div>',
        { onClose: () => window.__closed.push('third') }));
      await page.keyboard.press('Escape');
      assert.deepEqual(await page.evaluate(() => window.__closed), ['first', 'second', 'third']);
      assert.equal(await page.$('#modal-root .modal-backdrop'), null);
    } finally {
      await session.close();
    }
  });

  it('resolves a confirmation once, with true only for its confirm button', async () => {
    const session = await rig.openPage({ fake });
    const { page } = session;
    try {
      await waitForBoot(page);
      const ask = () => page.evaluate(() => {
        window.__answer = window.TavixHost.confirmDialog('删除 <i>x</i>', '确定要删除“<b>甲</b>”吗？', '删除', true);
      });

      await ask();
      await page.waitForFunction(() => document.activeElement && document.activeElement.textContent === '取消');
      assert.equal(await page.textContent('#modal-root .modal-title'), '删除 <i>x</i>');
      assert.equal(await page.textContent('#modal-root .confirm-message'), '确定要删除“<b>甲</b>”吗？');
      assert.equal(await page.textContent('#modal-root .modal-subtitle'), '此操作需要确认');
      assert.equal(await page.getAttribute('[data-confirm-accept]', 'class'), 'button danger');
      await page.click('[data-confirm-accept]');
      assert.equal(await page.evaluate(() => window.__answer), true);

      await ask();
      await page.keyboard.press('Escape');
      assert.equal(await page.evaluate(() => window.__answer), false);

      await ask();
      await page.click('[data-confirm-cancel]');
      assert.equal(await page.evaluate(() => window.__answer), false);

      await ask();
      await page.evaluate(() => window.TavixHost.openModal('<div class="modal"></div>'));
      assert.equal(await page.evaluate(() => window.__answer), false);
    } finally {
      await session.close();
    }
  });
});

describe('navigation, keys and menus', () => {
  it('swallows F5, switches views with Alt+D and keeps the browser menu only in text fields', async () => {
    const session = await unlocked();
    const { page } = session;
    try {
      await page.waitForSelector('#server-table-body tr');
      await page.evaluate(() => { window.__stillHere = true; });
      await page.keyboard.press('F5');
      await page.waitForTimeout(200);
      assert.equal(await page.evaluate(() => window.__stillHere), true);

      await page.click('#ssh-overview-tab');
      assert.equal(await page.isVisible('#ssh-view'), true);
      assert.equal(await page.getAttribute('#ssh-overview-tab', 'aria-selected'), 'true');
      const revision = await page.evaluate(() => window.TavixHost.navigationRevision());
      await page.keyboard.press('Alt+d');
      assert.equal(await page.isVisible('#dashboard-view'), true);
      assert.equal(await page.isHidden('#ssh-view'), true);
      assert.equal(await page.getAttribute('#dashboard-tab', 'aria-selected'), 'true');
      assert.equal(await page.getAttribute('#ssh-overview-tab', 'aria-selected'), 'false');
      assert.equal(await page.evaluate(() => window.TavixHost.navigationRevision()), revision + 1);
      // No remote desktops are open: Alt with a digit does nothing.
      await page.keyboard.press('Alt+1');
      assert.equal(await page.isVisible('#dashboard-view'), true);

      const prevented = await page.evaluate(() => {
        const fire = (el) => !el.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 10, clientY: 10 }));
        const checkbox = document.createElement('input');
        checkbox.type = 'checkbox';
        document.querySelector('.toolbar').append(checkbox);
        return {
          search: fire(document.getElementById('server-search')),
          checkbox: fire(checkbox),
          toolbar: fire(document.querySelector('.toolbar')),
          menuAfterToolbar: !document.getElementById('context-menu-root').hidden,
        };
      });
      assert.deepEqual(prevented, { search: false, checkbox: true, toolbar: true, menuAfterToolbar: false });
    } finally {
      await session.close();
    }
  });

  it('drives the context menu by keys and closes it from outside', async () => {
    const session = await unlocked();
    const { page } = session;
    try {
      await page.waitForSelector('#server-table-body tr');
      await page.click('#server-table-body tr:first-child .server-name', { button: 'right' });
      await page.waitForFunction(() => document.activeElement && document.activeElement.classList.contains('context-item'));
      const items = await page.$$eval('#context-menu-root .context-item', (list) => list.length);
      assert.ok(items >= 2);
      const focusedIndex = () => page.evaluate(() => Array.from(document.querySelectorAll('#context-menu-root .context-item'))
        .indexOf(document.activeElement));
      assert.equal(await focusedIndex(), 0);
      await page.keyboard.press('ArrowUp');
      assert.equal(await focusedIndex(), items - 1);
      await page.keyboard.press('ArrowDown');
      assert.equal(await focusedIndex(), 0);
      await page.keyboard.press('End');
      assert.equal(await focusedIndex(), items - 1);
      await page.keyboard.press('Home');
      assert.equal(await focusedIndex(), 0);
      await page.keyboard.press('Escape');
      assert.equal(await page.isHidden('#context-menu-root'), true);
      assert.equal(await page.$$eval('#context-menu-root > *', (list) => list.length), 0);

      await page.click('#server-table-body tr:first-child .server-name', { button: 'right' });
      assert.equal(await page.isVisible('#context-menu-root'), true);
      await page.mouse.click(5, 400);
      assert.equal(await page.isHidden('#context-menu-root'), true);

      // A right click on a row while a dialog is open opens no menu.
      await page.evaluate(() => window.TavixHost.openModal('<div class="modal"><p>x</p></div>'));
      await page.evaluate(() => document.querySelector('#server-table-body tr .server-name')
        .dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true })));
      assert.equal(await page.isHidden('#context-menu-root'), true);
    } finally {
      await session.close();
    }
  });

  it('reports terminal focus to the desktop host only on change', async () => {
    const session = await unlocked({ host: true });
    const { page } = session;
    try {
      await page.evaluate(() => {
        document.getElementById('dashboard-view').hidden = true;
        document.getElementById('terminal-view').hidden = false;
        const surface = document.createElement('div');
        surface.className = 'xterm';
        surface.style.height = '200px';
        // Like the terminal library: the screen takes the pointer, the hidden
        // text area takes the keyboard focus.
        surface.innerHTML = '<div class="xterm-screen" id="term-screen" style="height:200px"></div>'
          + '<textarea class="xterm-helper-textarea" id="term-input"></textarea>';
        document.getElementById('terminal-root').append(surface);
        surface.addEventListener('mousedown', (event) => {
          event.preventDefault();
          document.getElementById('term-input').focus();
        });
      });
      await page.click('#term-screen');
      await page.click('#term-screen');
      await page.click('#session-count');
      await page.evaluate(() => document.getElementById('term-input').focus());
      await page.waitForFunction(() => window.__hostMessages.length >= 3);
      await page.evaluate(() => document.getElementById('term-input').blur());
      await page.waitForFunction(() => window.__hostMessages.length >= 4);
      assert.deepEqual(await page.evaluate(() => window.__hostMessages), [
        'tavix:terminal-focus:1', 'tavix:terminal-focus:0', 'tavix:terminal-focus:1', 'tavix:terminal-focus:0',
      ]);
    } finally {
      await session.close();
    }
  });

  it('remembers the collapsed sidebar', async () => {
    const session = await unlocked();
    const { page } = session;
    try {
      assert.equal(await page.getAttribute('#sidebar-toggle', 'aria-expanded'), 'true');
      await page.click('#sidebar-toggle');
      assert.equal(await page.getAttribute('#sidebar-toggle', 'aria-expanded'), 'false');
      assert.equal(await page.getAttribute('#sidebar-toggle', 'aria-label'), '展开侧边栏');
      assert.ok(await page.$('#sidebar-toggle svg.lucide-panel-left-open'));
      assert.equal(await page.evaluate(() => localStorage.getItem('tavix-login-sidebar-collapsed')), '1');
      await page.reload();
      await waitForBoot(page);
      assert.equal(await page.getAttribute('#sidebar-toggle', 'aria-expanded'), 'false');
      assert.equal(await page.getAttribute('#sidebar-toggle', 'data-tooltip'), '展开侧边栏');
    } finally {
      await session.close();
    }
  });

  it('pings activity at most once per interval on input', async () => {
    const session = await unlocked();
    const { page } = session;
    try {
      const pings = [];
      page.on('request', (request) => {
        if (request.url().endsWith('/api/activity')) pings.push(request.method());
      });
      await page.mouse.click(600, 30);
      await page.keyboard.press('Shift');
      await page.mouse.wheel(0, 40);
      await page.waitForTimeout(300);
      assert.deepEqual(pings, ['POST']);
    } finally {
      await session.close();
    }
  });
});
