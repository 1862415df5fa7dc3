// The server list: rows, row actions, the context menu, drag ordering within
// the favourite group, hiding all addresses and opening a server in the
// default browser.
//
// The rows come from the stand-in dashboard (chosen states and figures that
// a launcher without remote instances cannot produce), so the servers
// endpoints the rows call answer from the stand-in too (see support.mjs).
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { FakeLauncherAPI, fail, fixtureId, ok, serverView, useLauncher } from './support.mjs';

const PIN = 'list-pin-1';

const rig = useLauncher({ pin: PIN });

function id(n) {
  return fixtureId(n, 'a');
}

async function open(fake, options = {}) {
  const session = await rig.openUnlocked({ fake, ...options });
  await session.page.waitForSelector('#server-table-body tr');
  return session;
}

function row(n) {
  return `#server-table-body tr[data-server-id="${id(n)}"]`;
}

describe('server rows', () => {
  it('draws state, version, metrics, ping and address as the record says', async () => {
    const fake = new FakeLauncherAPI({
      servers: [
        serverView({
          id: id(1),
          name: '<img src=x onerror=alert(1)>',
          check_interval_seconds: 30,
          background_metrics: true,
          status: {
            state: 'online', version: 'v1.2.0', ping_ms: 12, cpu_percent: 0.05, memory_percent: 140,
            disk_percent: 70, metrics_cached: true, metrics_observed_at: '2025-03-04T05:06:07Z', message: 'all good',
          },
        }),
        serverView({
          id: id(2), name: 'beta', address_hidden: true,
          status: { state: 'auth_error', version: '1.2.0-beta.2', latency_ms: 0, disk_percent: 90 },
        }),
        serverView({ id: id(3), name: 'gamma', address: '', tavix_id: 'home-box', status: { state: 'sleepy', version: '1.2.0-beta.1' } }),
        serverView({ id: id(4), name: 'delta', status: { state: 'unknown', latency_ms: null } }),
      ],
    });
    fake.latestVersion = 'v1.2.0';
    const session = await open(fake);
    const { page } = session;
    try {
      const facts = await page.evaluate(() => Array.from(document.querySelectorAll('#server-table-body tr')).map((tr) => {
        const q = (sel) => tr.querySelector(sel);
        return {
          name: q('.server-name').textContent,
          markup: Boolean(q('.server-name img')),
          version: q('.server-version').textContent,
          versionClass: q('.server-version').className,
          versionTip: q('.server-version').getAttribute('data-tooltip'),
          address: q('.server-address').textContent,
          masked: q('.server-address').classList.contains('is-masked'),
          pill: `${q('.status-pill').textContent}|${q('.status-pill').className}`,
          ping: q('.ping-value').textContent,
          pingTip: q('.ping-value').getAttribute('data-tooltip'),
          metrics: Array.from(tr.querySelectorAll('.col-metric')).map((td) => td.querySelector('.metric-value')?.textContent ?? td.textContent),
          bars: Array.from(tr.querySelectorAll('.metric-fill')).map((bar) => `${bar.style.width}${bar.classList.contains('high') ? ' high' : ''}${bar.classList.contains('warn') ? ' warn' : ''}`),
          cachedTip: q('.metric')?.getAttribute('data-tooltip') || '',
          actions: Array.from(tr.querySelectorAll('.col-actions [data-action]')).map((b) => b.getAttribute('aria-label') || b.textContent),
          title: tr.title,
        };
      }));
      const [first, second, third, fourth] = facts;
      assert.equal(first.name, '<img src=x onerror=alert(1)>');
      assert.equal(first.markup, false);
      assert.equal(first.version, '1.2.0');
      assert.match(first.versionClass, /is-latest/);
      assert.equal(first.versionTip, '远端版本 1.2.0 · 当前为最新版');
      assert.equal(first.pill, '可用|status-pill is-online');
      assert.equal(first.ping, '12 ms');
      assert.deepEqual(first.metrics, ['<0.1%', '100%', '70%']);
      assert.deepEqual(first.bars, ['0.05%', '100% high', '70% warn']);
      assert.match(first.cachedTip, /^资源指标来自上次采集 · 2025\/3\/4 /);
      assert.equal(first.title, 'all good');
      assert.deepEqual(first.actions, ['隐藏地址', '连接', '打开终端', '清除旧资料并刷新全部资料', '编辑 Tavix', '删除 Tavix']);

      assert.equal(second.address, '****');
      assert.equal(second.masked, true);
      assert.match(second.versionClass, /is-outdated/);
      assert.equal(second.versionTip, '远端版本 1.2.0-beta.2 · 有新版本可用（最新 1.2.0）');
      assert.equal(second.pill, '密码错误|status-pill is-auth_error');
      assert.equal(second.ping, '0 ms');
      assert.equal(second.pingTip, 'Ping 不可用，暂显示 HTTP 往返延时');
      assert.equal(second.actions[0], '显示地址');

      assert.equal(third.address, 'Tavix ID: home-box');
      assert.equal(third.pill, 'sleepy|status-pill is-warning');
      assert.equal(fourth.version, '--');
      assert.equal(fourth.versionTip, '尚未获取远端版本');
      assert.equal(fourth.ping, '--');
      assert.deepEqual(await session.cspViolations(), []);
    } finally {
      await session.close();
    }
  });

  it('compares versions with pre-releases and shows unknown freshness without a latest version', async () => {
    const fake = new FakeLauncherAPI({
      servers: [serverView({ id: id(1), status: { version: '1.2.0-beta.2' } })],
    });
    const session = await open(fake);
    const { page } = session;
    try {
      const tip = async (latest) => {
        fake.latestVersion = latest;
        await page.evaluate(() => window.TavixHost.loadDashboard());
        return page.getAttribute(`${row(1)} .server-version`, 'data-tooltip');
      };
      assert.equal(await tip('1.2.0-beta.1'), '远端版本 1.2.0-beta.2 · 当前为最新版');
      assert.equal(await tip('1.2.0'), '远端版本 1.2.0-beta.2 · 有新版本可用（最新 1.2.0）');
      assert.equal(await tip('1.2.0-beta.10'), '远端版本 1.2.0-beta.2 · 有新版本可用（最新 1.2.0-beta.10）');
      assert.equal(await tip('1.2.0-alpha'), '远端版本 1.2.0-beta.2 · 当前为最新版');
      assert.equal(await tip(''), '远端版本 1.2.0-beta.2 · 暂未获取最新版本信息');
    } finally {
      await session.close();
    }
  });
});

describe('row actions', () => {
  it('quick-edits with the whole stored record and hides all addresses one by one', async () => {
    const route = { mode: 'proxy', proxy: { scheme: 'socks5', host: 'p.lan', port: 1080, username: 'u', save_password: true, secret_revision: 2 } };
    const fake = new FakeLauncherAPI({
      servers: [
        serverView({ id: id(1), name: 'one', note: 'n', tls_origin: 'https://x:1', tls_fingerprint: 'AB', route }),
        serverView({ id: id(2), name: 'two', address_hidden: true }),
        serverView({ id: id(3), name: 'three' }),
      ],
    });
    const session = await open(fake);
    const { page } = session;
    try {
      await page.click(`${row(1)} [data-action="favorite"]`);
      await page.waitForSelector('#toast-root .toast:has-text("已更新收藏状态。")');
      assert.deepEqual(fake.calls('PUT', `/servers/${id(1)}`)[0].body, {
        name: 'one', address: '192.0.2.10:19188', tavix_id: '', admin_path: '/@admin', username: 'admin',
        save_password: true, background_metrics: false, favorite: true, note: 'n', address_hidden: false,
        check_interval_seconds: 0, tls_origin: 'https://x:1', tls_fingerprint: 'AB',
        route: { mode: 'proxy', proxy: { scheme: 'socks5', host: 'p.lan', port: 1080, username: 'u', save_password: true, secret_revision: 2 } },
        proxy_password: '', proxy_save_password: true,
      });
      // The favourite moves to the top of the list.
      await page.waitForFunction((first) => document.querySelector('#server-table-body tr').getAttribute('data-server-id') === first, id(1));

      assert.equal(await page.getAttribute('#address-visibility-button', 'aria-label'), '隐藏全部地址');
      fake.requests.length = 0;
      await page.click('#address-visibility-button');
      await page.waitForSelector('#toast-root .toast:has-text("已隐藏全部 Tavix 地址。")');
      const puts = fake.calls('PUT', /^\/servers\/[0-9a-f]+$/);
      assert.deepEqual(puts.map((p) => [p.path, p.body.address_hidden]), [[`/servers/${id(1)}`, true], [`/servers/${id(3)}`, true]]);
      await page.waitForFunction(() => document.getElementById('address-visibility-button').getAttribute('aria-label') === '显示全部地址');
      assert.equal(await page.getAttribute('#address-visibility-button', 'aria-pressed'), 'true');

      // A failure stops the loop and says why.
      fake.requests.length = 0;
      fake.stub('PUT', /^\/servers\/[0-9a-f]+$/, () => fail(500, 'store_failed', '写入失败'));
      await page.click('#address-visibility-button');
      await page.waitForSelector('#toast-root .toast.is-error:has-text("写入失败")');
      assert.equal(fake.calls('PUT', /^\/servers\/[0-9a-f]+$/).length, 1);
    } finally {
      await session.close();
    }
  });

  it('deletes after confirmation and reports refresh results', async () => {
    const fake = new FakeLauncherAPI({
      servers: [serverView({ id: id(1), name: 'alpha' }), serverView({ id: id(2), name: 'beta' })],
    });
    const session = await open(fake);
    const { page } = session;
    try {
      await page.click(`${row(1)} [data-action="delete"]`);
      await page.waitForSelector('#confirm-message');
      assert.equal(await page.textContent('#confirm-message'), '确定要删除“alpha”吗？已保存凭据也会从本机加密凭据库中一并移除。');
      await page.click('[data-confirm-cancel]');
      assert.equal(fake.calls('DELETE', `/servers/${id(1)}`).length, 0);
      await page.click(`${row(1)} [data-action="delete"]`);
      await page.click('[data-confirm-accept]');
      await page.waitForSelector('#toast-root .toast:has-text("已删除“alpha”。")');
      await page.waitForFunction(() => document.querySelectorAll('#server-table-body tr').length === 1);

      const results = [
        [{ state: 'online', authenticated: true }, '已清除旧资料并重新获取「beta」的连接、CPU、内存及硬盘信息。', 'is-success'],
        [{ state: 'online', authenticated: false, message: '未登录' }, '已清除旧资料并重新连接「beta」；未登录', 'is-error'],
        [{ state: 'offline', message: '' }, '未能刷新「beta」。', 'is-error'],
        [{ state: 'error', message: '证书错误' }, '证书错误', 'is-error'],
      ];
      for (const [status, text, kind] of results) {
        fake.stubs = [];
        fake.stub('POST', `/servers/${id(2)}/refresh`, () => ok(status));
        await page.click(`${row(2)} [data-action="refresh"]`);
        await page.waitForSelector(`#toast-root .toast.${kind}:has-text("${text}")`);
      }
    } finally {
      await session.close();
    }
  });

  it('offers the row actions in a context menu', async () => {
    const fake = new FakeLauncherAPI({ servers: [serverView({ id: id(1), name: 'alpha', address_hidden: true })] });
    const session = await open(fake);
    const { page } = session;
    try {
      await page.click(`${row(1)} .server-address`, { button: 'right' });
      const labels = await page.$$eval('#context-menu-root > *', (list) => list.map((el) => el.textContent || '|'));
      assert.deepEqual(labels, ['连接', '终端', '从浏览器打开', '编辑', '新建克隆', '刷新', '显示地址', '|', '删除']);
      await page.click('#context-menu-root [data-action="edit"]');
      await page.waitForSelector('#server-modal-title');
      assert.equal(await page.textContent('#server-modal-title'), '编辑 Tavix');
      assert.equal(await page.isHidden('#context-menu-root'), true);
    } finally {
      await session.close();
    }
  });
});

describe('drag ordering', () => {
  it('moves a server only within its favourite group and restores the order on failure', async () => {
    const fake = new FakeLauncherAPI({
      servers: [
        serverView({ id: id(1), name: 'fav-a', favorite: true }),
        serverView({ id: id(2), name: 'fav-b', favorite: true }),
        serverView({ id: id(3), name: 'plain-c' }),
        serverView({ id: id(4), name: 'plain-d' }),
      ],
    });
    const session = await open(fake);
    const { page } = session;
    const names = () => page.$$eval('#server-table-body .server-name', (list) => list.map((el) => el.textContent));
    const drag = async (from, to, where) => {
      const box = await page.locator(row(to)).boundingBox();
      await page.dragAndDrop(`${row(from)} .drag-handle`, row(to), {
        targetPosition: { x: 200, y: where === 'after' ? box.height - 6 : 6 },
      });
    };
    try {
      // Onto the other group: refused.
      await drag(1, 4, 'after');
      assert.deepEqual(await names(), ['fav-a', 'fav-b', 'plain-c', 'plain-d']);
      assert.equal(fake.calls('PUT', '/servers/order').length, 0);

      // Dragging from anywhere but the handle starts nothing.
      await page.dragAndDrop(`${row(3)} .server-name`, row(4));
      assert.equal(fake.calls('PUT', '/servers/order').length, 0);

      await drag(4, 3, 'before');
      assert.deepEqual(await names(), ['fav-a', 'fav-b', 'plain-d', 'plain-c']);
      assert.deepEqual(fake.calls('PUT', '/servers/order')[0].body, { server_ids: [id(1), id(2), id(4), id(3)] });

      fake.stub('PUT', '/servers/order', () => fail(400, 'invalid_server_order', 'server order is invalid'));
      await drag(1, 2, 'after');
      await page.waitForSelector('#toast-root .toast:has-text("排序数据已过期，已重新载入 Tavix 列表。")');
      assert.deepEqual(await names(), ['fav-a', 'fav-b', 'plain-d', 'plain-c']);
      assert.equal(await page.$$eval('#server-table-body tr.drop-before, #server-table-body tr.drop-after, #server-table-body tr.is-dragging', (l) => l.length), 0);
    } finally {
      await session.close();
    }
  });
});

describe('open in the default browser', () => {
  it('hands the management URL to the desktop host, resolves Tavix IDs and refuses unusable addresses', async () => {
    const fake = new FakeLauncherAPI({
      servers: [
        serverView({ id: id(1), name: 'plain', base_url: 'https://host.example:8443/', admin_path: 'panel/', entry_query: '?k=v' }),
        serverView({ id: id(2), name: 'by-id', address: '', base_url: '', tavix_id: 'home-box' }),
        serverView({ id: id(3), name: 'bad', base_url: 'ftp://host.example', tavix_id: '' }),
      ],
    });
    fake.stub('POST', `/servers/${id(2)}/management-url`, () => ok({ url: 'https://resolved.example:19188/@admin' }));
    const session = await open(fake, { host: true });
    const { page } = session;
    const openFrom = async (n) => {
      await page.click(`${row(n)} .server-name`, { button: 'right' });
      await page.click('#context-menu-root [data-action="open-browser"]');
    };
    try {
      await openFrom(1);
      await openFrom(2);
      await page.waitForFunction(() => window.__hostMessages.filter((m) => m.startsWith('tavix:open-external:')).length === 2);
      assert.deepEqual(await page.evaluate(() => window.__hostMessages.filter((m) => m.startsWith('tavix:open-external:'))), [
        'tavix:open-external:https://host.example:8443/panel?k=v',
        'tavix:open-external:https://resolved.example:19188/@admin',
      ]);
      await openFrom(3);
      await page.waitForSelector('#toast-root .toast:has-text("该 Tavix 尚未解析出可用的管理入口地址。")');

      fake.stubs = [];
      fake.stub('POST', `/servers/${id(2)}/management-url`, () => fail(502, 'resolve_failed', 'lookup failed'));
      await openFrom(2);
      await page.waitForSelector('#toast-root .toast:has-text("无法解析 Tavix ID 管理入口，请检查该 ID 是否在线，以及当前网络连接。")');
    } finally {
      await session.close();
    }
  });

  it('opens a new browser tab outside the desktop host', async () => {
    const fake = new FakeLauncherAPI({ servers: [serverView({ id: id(1), base_url: 'http://198.51.100.7:19188' })] });
    const session = await open(fake);
    const { page, context } = session;
    try {
      await context.route('http://198.51.100.7:19188/**', (r) => r.fulfill({ status: 200, contentType: 'text/html', body: 'admin' }));
      const opened = context.waitForEvent('page');
      await page.click(`${row(1)} .server-name`, { button: 'right' });
      await page.click('#context-menu-root [data-action="open-browser"]');
      const tab = await opened;
      await tab.waitForLoadState();
      assert.equal(tab.url(), 'http://198.51.100.7:19188/@admin');
      assert.equal(await tab.evaluate(() => window.opener), null);
    } finally {
      await session.close();
    }
  });
});
