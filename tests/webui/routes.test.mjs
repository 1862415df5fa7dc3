// Route and proxy form helpers that the server, SSH and settings forms share.
import assert from 'node:assert/strict';
import { before, describe, it } from 'node:test';

import { useLauncher, waitForBoot } from './support.mjs';

// One page for every test, since they only call into its script and forms.
let session;
let page;

useLauncher({
  async setup(rig) {
    session = await rig.openPage();
    page = session.page;
    await waitForBoot(page);
  },
  async teardown() {
    if (session) await session.close();
  },
});

function host(fn, ...args) {
  return page.evaluate(fn, ...args);
}

describe('normalizeRoutePolicy and routeRequestFields', () => {
  it('normalises routes and proxies as the launcher API expects them', async () => {
    const cases = [
      [{ mode: ' Proxy ', proxy: { scheme: 'SOCKS5', host: ' p.example ', port: '1081', username: ' u ', save_password: 1, secret_revision: 3 } }, undefined,
        { mode: 'proxy', proxy: { scheme: 'socks5', host: 'p.example', port: 1081, username: 'u', save_password: true, secret_revision: 3 } }],
      [{ mode: 'proxy', proxy: { scheme: 'socks5' } }, undefined,
        { mode: 'proxy', proxy: { scheme: 'socks5', host: '', port: 8080, username: '', save_password: false } }],
      [{ mode: 'proxy', proxy: { scheme: 'HTTPS', port: -1, secret_revision: 0 } }, undefined,
        { mode: 'proxy', proxy: { scheme: 'http', host: '', port: 8080, username: '', save_password: false } }],
      [{ mode: 'proxy', proxy: { port: Infinity, secret_revision: '4' } }, undefined,
        { mode: 'proxy', proxy: { scheme: 'http', host: '', port: 8080, username: '', save_password: false } }],
      [{ mode: 'bastion', bastion_entry_id: '  abc  ', proxy: { host: 'x' } }, undefined, { mode: 'bastion', bastion_entry_id: 'abc' }],
      [{ mode: 'DIRECT', proxy: { host: 'x' }, extra: 1 }, undefined, { mode: 'direct' }],
      [{ mode: 'tunnel' }, 'inherit', { mode: 'inherit' }],
      [null, undefined, { mode: 'direct' }],
      [undefined, 'proxy', { mode: 'proxy', proxy: { scheme: 'http', host: '', port: 8080, username: '', save_password: false } }],
    ];
    const results = await host((list) => list.map(([route, fallback]) => window.TavixHost.normalizeRoutePolicy(route, fallback)), cases);
    results.forEach((result, index) => assert.deepEqual(result, cases[index][2], `case ${index}`));
  });

  it('builds request fields that never carry a password for a non-proxy route', async () => {
    const result = await host(() => {
      const h = window.TavixHost;
      const proxy = { scheme: 'http', host: 'p', port: 3128, save_password: true };
      return {
        direct: h.routeRequestFields({ mode: 'direct', proxy }, 'typed secret', true),
        inherit: h.routeRequestFields({ mode: 'inherit' }, 'typed secret'),
        proxyFlag: h.routeRequestFields({ mode: 'proxy', proxy }, ' secret ', false),
        proxyOwnFlag: h.routeRequestFields({ mode: 'proxy', proxy }, 'secret'),
        proxyNoPassword: h.routeRequestFields({ mode: 'proxy', proxy: { host: 'p' } }),
      };
    });
    const proxy = { scheme: 'http', host: 'p', port: 3128, username: '', save_password: true };
    assert.deepEqual(result, {
      direct: { route: { mode: 'direct' }, proxy_password: '', proxy_save_password: false },
      inherit: { route: { mode: 'inherit' }, proxy_password: '', proxy_save_password: false },
      proxyFlag: { route: { mode: 'proxy', proxy }, proxy_password: ' secret ', proxy_save_password: false },
      proxyOwnFlag: { route: { mode: 'proxy', proxy }, proxy_password: 'secret', proxy_save_password: true },
      proxyNoPassword: {
        route: { mode: 'proxy', proxy: { scheme: 'http', host: 'p', port: 8080, username: '', save_password: false } },
        proxy_password: '',
        proxy_save_password: false,
      },
    });
  });
});

describe('route labels and the route badge', () => {
  const managerProxy = { mode: 'proxy', proxy: { scheme: 'http', host: 'proxy.lan', port: 3128 } };

  it('labels the route a record actually uses', async () => {
    const cases = [
      [{ mode: 'inherit' }, managerProxy, true, '管理器 HTTP 代理'],
      [{ mode: 'inherit' }, managerProxy, false, '管理器 HTTP'],
      [{ mode: 'proxy' }, { mode: 'proxy', proxy: { scheme: 'socks5' } }, true, 'SOCKS5 代理'],
      [{ mode: 'bastion', bastion_entry_id: 'x' }, { mode: 'bastion', bastion_entry_id: 'x' }, true, '经跳板机'],
      [{ mode: 'inherit' }, { mode: 'direct' }, true, '管理器直连'],
      [{ mode: 'direct' }, null, true, '直连'],
    ];
    const labels = await host((list) => list.map(([route, effective, suffix]) => window.TavixHost
      .effectiveRouteLabel(route, effective, { includeManagerProxySuffix: suffix })), cases);
    assert.deepEqual(labels, cases.map((entry) => entry[3]));
  });

  it('draws an inherited proxy as a dashed badge with both routes in its tooltip', async () => {
    const badges = await host((proxy) => {
      const draw = (view) => {
        const line = window.TavixHost.createRouteStatus(view);
        return {
          lineClass: line.className,
          parts: Array.from(line.children).map((el) => ({
            className: el.className, text: el.textContent, tooltip: el.getAttribute('data-tooltip'),
          })),
        };
      };
      return {
        inherited: draw({ route: { mode: 'inherit' }, effective_policy: proxy }),
        viaPolicy: draw({ policy: { mode: 'bastion', bastion_entry_id: 'e' }, reconnect_required: true }),
        plain: draw({}),
      };
    }, managerProxy);
    assert.deepEqual(badges.inherited, {
      lineClass: 'route-line',
      parts: [{
        className: 'route-badge is-proxy is-inherited',
        text: '管理器 HTTP',
        tooltip: '连接配置：跟随管理器\n实际连接：HTTP proxy.lan:3128',
      }],
    });
    assert.deepEqual(badges.viaPolicy.parts, [
      { className: 'route-badge is-bastion', text: '经跳板机', tooltip: '连接配置：经跳板机\n实际连接：经跳板机' },
      {
        className: 'route-reconnect',
        text: '需重新连接',
        tooltip: '连接配置已变更，当前会话仍使用旧路由；请重新连接以应用新配置。',
      },
    ]);
    assert.deepEqual(badges.plain.parts, [{ className: 'route-badge is-direct', text: '直连', tooltip: '连接配置：直连\n实际连接：直连' }]);

    const style = await host((proxy) => {
      const line = window.TavixHost.createRouteStatus({ route: { mode: 'inherit' }, effective_policy: proxy });
      document.body.append(line);
      const css = getComputedStyle(line.firstChild);
      const out = { border: css.borderTopStyle, color: css.color, radius: css.borderTopLeftRadius };
      line.remove();
      return out;
    }, managerProxy);
    assert.deepEqual(style, { border: 'dashed', color: 'rgb(217, 189, 124)', radius: '999px' });
  });
});

describe('proxy fieldset', () => {
  before(async () => {
    await host((html) => {
      const box = document.createElement('div');
      box.id = 'proxy-host-box';
      // Above the lock screen, which covers the page while it is locked.
      box.style.cssText = 'position:fixed;inset:0;z-index:100;padding:20px;background:#0d1116';
      box.innerHTML = html;
      document.body.append(box);
    }, await host(() => window.TavixHost.proxyFieldsetHTML('test-proxy')));
  });

  it('builds the panel with its fields and ids', async () => {
    const shape = await host(() => {
      const panel = document.querySelector('[data-proxy-panel="test-proxy"]');
      return {
        className: panel.className,
        fields: Array.from(panel.querySelectorAll('[data-proxy-field]')).map((el) => `${el.getAttribute('data-proxy-field')}#${el.id}`),
        labels: Array.from(panel.querySelectorAll('.field-label')).map((el) => el.textContent),
        schemes: Array.from(panel.querySelectorAll('select option')).map((o) => `${o.value}:${o.textContent}`),
        port: [panel.querySelector('#test-proxy-port').min, panel.querySelector('#test-proxy-port').max, panel.querySelector('#test-proxy-port').value],
        toggle: panel.querySelector('[data-proxy-password-toggle]').getAttribute('aria-label'),
      };
    });
    assert.deepEqual(shape, {
      className: 'route-proxy-panel span-2 is-hidden',
      fields: ['scheme#test-proxy-scheme', 'port#test-proxy-port', 'host#test-proxy-host', 'username#test-proxy-username',
        'save_password#test-proxy-save-password', 'password#test-proxy-password'],
      labels: ['代理协议', '代理端口', '代理主机', '代理用户名（可选）', '代理密码（可选）'],
      schemes: ['http:HTTP', 'socks5:SOCKS5'],
      port: ['1', '65535', '8080'],
      toggle: '显示代理密码',
    });
  });

  it('fills, enables, binds once and reads the panel', async () => {
    const box = '#proxy-host-box';
    await host(() => {
      const h = window.TavixHost;
      const root = document.getElementById('proxy-host-box');
      root.querySelector('#test-proxy-password').value = 'left over';
      h.setProxyFieldsetValues(root, 'test-proxy', { scheme: 'socks5', host: 'p.lan', port: 1080, username: 'me', save_password: true });
      h.bindProxyFieldset(root, 'test-proxy');
      h.bindProxyFieldset(root, 'test-proxy');
      h.setProxyFieldsetEnabled(root, 'test-proxy', true);
    });
    assert.equal(await page.inputValue(`${box} #test-proxy-password`), '');
    assert.equal(await page.getAttribute(`${box} #test-proxy-password`, 'placeholder'), '已保存；留空则保留');
    assert.equal(await page.isVisible(`${box} [data-proxy-panel]`), true);

    // Switching the scheme moves only the default ports.
    await page.selectOption(`${box} #test-proxy-scheme`, 'http');
    assert.equal(await page.inputValue(`${box} #test-proxy-port`), '8080');
    await page.selectOption(`${box} #test-proxy-scheme`, 'socks5');
    assert.equal(await page.inputValue(`${box} #test-proxy-port`), '1080');
    await page.fill(`${box} #test-proxy-port`, '3128');
    await page.selectOption(`${box} #test-proxy-scheme`, 'http');
    assert.equal(await page.inputValue(`${box} #test-proxy-port`), '3128');

    // Bound twice, one click still shows the password once.
    await page.click(`${box} [data-proxy-password-toggle]`);
    assert.equal(await page.getAttribute(`${box} #test-proxy-password`, 'type'), 'text');
    assert.equal(await page.getAttribute(`${box} [data-proxy-password-toggle]`, 'aria-pressed'), 'true');
    assert.equal(await page.getAttribute(`${box} [data-proxy-password-toggle]`, 'data-tooltip'), '隐藏代理密码');
    assert.ok(await page.$(`${box} [data-proxy-password-toggle] svg.lucide-eye-off`));
    await page.click(`${box} [data-proxy-password-toggle]`);
    assert.equal(await page.getAttribute(`${box} #test-proxy-password`, 'type'), 'password');

    await page.fill(`${box} #test-proxy-host`, '  proxy.example  ');
    await page.fill(`${box} #test-proxy-password`, ' pass word ');
    const read = await host(() => window.TavixHost.readProxyFieldset(document.getElementById('proxy-host-box'), 'test-proxy'));
    assert.deepEqual(read, {
      proxy: { scheme: 'http', host: 'proxy.example', port: 3128, username: 'me', save_password: true },
      password: ' pass word ',
    });

    const disabled = await host(() => {
      const root = document.getElementById('proxy-host-box');
      window.TavixHost.setProxyFieldsetEnabled(root, 'test-proxy', false);
      window.TavixHost.setProxyFieldsetValues(root, 'test-proxy', { save_password: false });
      return {
        hidden: root.querySelector('[data-proxy-panel]').classList.contains('is-hidden'),
        allDisabled: Array.from(root.querySelectorAll('[data-proxy-field], [data-proxy-password-toggle]')).every((el) => el.disabled),
        placeholder: root.querySelector('#test-proxy-password').placeholder,
        missing: window.TavixHost.readProxyFieldset(root, 'no-such-prefix'),
      };
    });
    assert.deepEqual(disabled, {
      hidden: true,
      allDisabled: true,
      placeholder: '代理无需认证时可留空',
      missing: { proxy: { scheme: 'http', host: '', port: 8080, username: '', save_password: false }, password: '' },
    });
  });
});
