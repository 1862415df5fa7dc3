// The dashboard frame (sidebar overviews, search, pagination, automatic page
// size, poll), the settings dialog and the about dialog.
//
// The server lists these tests need (23 servers, chosen states and check
// times) cannot come from a launcher without remote instances, nor chosen
// storage figures from a fresh data folder, so the dashboard and maintenance
// answers always come from the FakeLauncherAPI stand-in, shaped as the
// launcher writes them. The preferences endpoint comes from the stand-in only
// until the launcher serves it (see support.mjs).
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { FakeLauncherAPI, artefactPath, fixtureServers, pauseClock, serverView, useLauncher } from './support.mjs';

const PIN = 'dash-pin-1';

const rig = useLauncher({
  pin: PIN,
  // The storage figures are chosen ones, so maintenance stays with the stand-in.
  setup: ({ real }) => ['GET /maintenance', 'POST /maintenance/cleanup'].forEach((key) => real.delete(key)),
});
const fake = new FakeLauncherAPI();

function servers(count, make) {
  return fixtureServers(count, { name: (n) => `Tavix ${String(n).padStart(3, '0')}`, make });
}

function open(options = {}) {
  return rig.openUnlocked({ fake, ...options });
}

async function reload(page) {
  await page.evaluate(() => window.TavixHost.loadDashboard());
}

function rowNames(page) {
  return page.$$eval('#server-table-body tr .server-name', (list) => list.map((el) => el.textContent));
}

function pageNumbers(page) {
  return page.$$eval('#pagination-buttons .page-number', (list) => list.map((el) => Number(el.textContent)));
}

describe('pagination', () => {
  it('shows the rows of the chosen page and the five-page window', async () => {
    fake.servers = servers(23);
    const session = await open();
    const { page } = session;
    try {
      await page.waitForSelector('#server-table-body tr');
      await page.selectOption('#page-size', '10');
      assert.equal(await page.evaluate(() => localStorage.getItem('tavix-login-page-size')), '10');
      await page.click('#pagination-buttons [aria-label="第 3 页"]');
      assert.equal(await page.textContent('#pagination-summary'), '第 21-23 条 · 共 23 条 · 第 3/3 页');
      await page.screenshot({ path: artefactPath('tavix-dashboard.png') });
      assert.deepEqual(await rowNames(page), ['Tavix 021', 'Tavix 022', 'Tavix 023']);
      const disabled = await page.$$eval('#pagination-buttons [data-tooltip]', (list) => list.map((b) => `${b.getAttribute('aria-label')}:${b.disabled}`));
      assert.deepEqual(disabled, ['第一页:false', '上一页:false', '下一页:true', '最后一页:true']);

      fake.servers = servers(120);
      await reload(page);
      await page.click('#pagination-buttons [aria-label="最后一页"]');
      assert.deepEqual(await pageNumbers(page), [8, 9, 10, 11, 12]);
      assert.equal(await page.getAttribute('#pagination-buttons .is-current', 'aria-current'), 'page');
      await page.click('#pagination-buttons [aria-label="第一页"]');
      assert.deepEqual(await pageNumbers(page), [1, 2, 3, 4, 5]);

      // Arrow keys turn pages outside form fields only.
      await page.click('#pagination-summary');
      await page.keyboard.press('ArrowRight');
      await page.keyboard.press('ArrowRight');
      assert.equal(await page.textContent('#pagination-buttons .is-current'), '3');
      assert.deepEqual(await pageNumbers(page), [1, 2, 3, 4, 5]);
      await page.keyboard.press('ArrowRight');
      assert.deepEqual(await pageNumbers(page), [2, 3, 4, 5, 6]);
      await page.focus('#server-search');
      await page.keyboard.press('ArrowLeft');
      assert.equal(await page.textContent('#pagination-buttons .is-current'), '4');

      // A page that no longer exists becomes the last one that does.
      await page.click('#pagination-buttons [aria-label="最后一页"]');
      fake.servers = servers(15);
      await reload(page);
      assert.equal(await page.textContent('#pagination-summary'), '第 11-15 条 · 共 15 条 · 第 2/2 页');
    } finally {
      await session.close();
    }
  });

  it('fits the automatic page size to the table and keeps the first row in view on resize', async () => {
    fake.servers = servers(60);
    const session = await open({ viewport: { width: 1280, height: 900 } });
    const { page } = session;
    try {
      await page.waitForSelector('#server-table-body tr');
      await page.selectOption('#page-size', 'auto');
      const fit = () => page.evaluate(() => {
        const area = document.getElementById('server-table-scroll');
        const rows = document.querySelectorAll('#server-table-body tr');
        const rowHeight = rows[0].getBoundingClientRect().height;
        const fixed = area.querySelector('thead').getBoundingClientRect().height
          + document.getElementById('server-table-footer').getBoundingClientRect().height;
        return {
          rows: rows.length,
          overflows: area.scrollHeight > area.clientHeight,
          roomForOneMore: fixed + (rows.length + 1) * rowHeight <= area.clientHeight + 1,
          option: document.querySelector('#page-size option[value="auto"]').textContent,
        };
      });
      const tall = await fit();
      assert.ok(tall.rows > 3);
      assert.equal(tall.overflows, false);
      assert.equal(tall.roomForOneMore, false);
      assert.equal(tall.option, `自动（${tall.rows}）`);

      await page.click('#pagination-buttons [aria-label="第 2 页"]');
      const firstVisible = tall.rows + 1;
      await page.setViewportSize({ width: 1280, height: 560 });
      await page.waitForFunction((n) => document.querySelectorAll('#server-table-body tr').length < n, tall.rows);
      const short = await fit();
      assert.equal(short.overflows, false);
      assert.equal(short.roomForOneMore, false);
      const [from, to] = (await page.textContent('#pagination-summary')).match(/第 (\d+)-(\d+) 条/).slice(1).map(Number);
      assert.ok(from <= firstVisible && firstVisible <= to, `${from}-${to} holds row ${firstVisible}`);
    } finally {
      await session.close();
    }
  });
});

describe('sidebar, filters and search', () => {
  it('counts, filters, searches and explains an empty list', async () => {
    fake.activeCount = 2;
    fake.servers = [
      serverView({ name: 'Office', address: 'office.lan:19188', status: { state: 'online' }, check_interval_seconds: 300 }),
      serverView({ name: 'Lab', favorite: true, check_interval_seconds: 0 }),
      serverView({ name: 'Home', address: '', base_url: '', tavix_id: 'home-box-7', favorite: true, status: { state: 'online' }, check_interval_seconds: 90 }),
      serverView({ name: 'Edge <img src=x>', username: 'Operator' }),
    ];
    const session = await open();
    const { page } = session;
    try {
      await page.waitForSelector('#server-table-body tr');
      assert.deepEqual(await rowNames(page), ['Lab', 'Home', 'Office', 'Edge <img src=x>']);
      assert.equal(await page.$('#server-table-body img'), null);
      const counts = await page.$$eval('#tavix-side-nav .side-count', (list) => list.map((el) => el.textContent));
      assert.deepEqual(counts, ['4', '2', '2']);
      assert.equal(await page.textContent('#tavix-summary-active'), '2');
      assert.equal(await page.textContent('#tavix-summary-interval'), '90 秒');
      assert.deepEqual(await page.$$eval('#ssh-side-nav .side-label', (list) => list.map((el) => el.textContent)),
        ['所有 SSH', '我的收藏', '已连接']);

      await page.click('#tavix-side-nav [data-filter="online"]');
      assert.deepEqual(await rowNames(page), ['Home', 'Office']);
      assert.equal(await page.getAttribute('#tavix-side-nav [data-filter="online"]', 'aria-pressed'), 'true');
      await page.click('#tavix-side-nav [data-filter="all"]');

      await page.fill('#server-search', '  HOME-BOX  ');
      await page.waitForFunction(() => document.querySelectorAll('#server-table-body tr').length === 1);
      assert.deepEqual(await rowNames(page), ['Home']);
      await page.fill('#server-search', 'operator');
      await page.waitForFunction(() => document.querySelector('#server-table-body .server-name')?.textContent.startsWith('Edge'));

      await page.fill('#server-search', 'nothing-like-this');
      await page.waitForSelector('#empty-state:not([hidden])');
      assert.equal(await page.textContent('#empty-title'), '找不到符合项目');
      assert.equal(await page.textContent('#empty-copy'), '请调整搜索词或左侧筛选条件。');
      assert.equal(await page.isHidden('#empty-add-button'), true);
      assert.equal(await page.isHidden('#server-table-footer'), true);

      // A filter choice from another view returns to the dashboard.
      await page.fill('#server-search', '');
      await page.click('#ssh-overview-tab');
      await page.click('#tavix-side-nav [data-filter="favorites"]');
      assert.equal(await page.isVisible('#dashboard-view'), true);
      await page.waitForFunction(() => document.querySelectorAll('#server-table-body tr').length === 2);

      fake.servers = fake.servers.map((server) => ({ ...server, check_interval_seconds: 0 }));
      await reload(page);
      assert.equal(await page.textContent('#tavix-summary-interval'), '关闭');
      fake.servers = [];
      await reload(page);
      assert.equal(await page.textContent('#tavix-summary-interval'), '--');
      assert.equal(await page.textContent('#empty-title'), '尚未新增 Tavix');
      assert.equal(await page.textContent('#empty-copy'), '保存常用的 Tavix 远程地址，日后即可快速连接。');
      assert.equal(await page.isVisible('#empty-add-button'), true);
    } finally {
      fake.activeCount = 0;
      await session.close();
    }
  });
});

describe('dashboard poll', () => {
  it('polls fast while a status is pending, at the next due check otherwise, and not at all without one', async () => {
    // Every answer names its server after the request's number, so the test
    // can wait until the page has drawn its latest answer (and planned the
    // next poll) before it moves the clock.
    let make = () => ({ background_metrics: true, check_interval_seconds: 30, status: { state: 'unknown' } });
    fake.servers = (n) => [serverView({ name: `load ${n}`, ...make() })];
    const session = await open({ clock: true });
    const { page } = session;
    // Counted in the page: a poll starts its request inside the timer.
    const loads = () => page.evaluate(() => window.__apiCalls.filter((call) => call === 'GET /api/dashboard').length);
    const settled = () => page.waitForFunction(() => {
      const n = window.__apiCalls.filter((call) => call === 'GET /api/dashboard').length;
      return document.querySelector('#server-table-body .server-name')?.textContent === `load ${n}`;
    }, null, { polling: 50 });
    const pageNow = () => page.evaluate(() => Date.now());
    try {
      await page.waitForSelector('#server-table-body tr');
      await pauseClock(page);
      // The poll planned before the pause is due within 1.5 s; from its
      // answer on, the clock stands still between the test's steps.
      await page.clock.runFor(1500);
      await settled();

      let before = await loads();
      await page.clock.runFor(1499);
      assert.equal(await loads(), before);
      await page.clock.runFor(1);
      assert.equal(await loads(), before + 1);
      await settled();

      // A server whose password was refused never keeps the poll going,
      // even with a check that would be due.
      const checked = new Date((await pageNow()) - 5000).toISOString();
      make = () => ({ background_metrics: true, check_interval_seconds: 10, status: { state: 'auth_error', checked_at: checked } });
      await page.clock.runFor(1500);
      await settled();
      assert.equal(await page.textContent('#server-table-body .status-pill'), '密码错误');
      before = await loads();
      await page.clock.runFor(60000);
      assert.equal(await loads(), before);

      // Nor does one whose background checks are suspended, though it has
      // no status yet.
      make = () => ({ background_metrics: true, check_interval_seconds: 30, background_check_suspended: true, status: { state: 'unknown' } });
      await page.evaluate(() => window.TavixHost.loadDashboard());
      await settled();
      before = await loads();
      await page.clock.runFor(60000);
      assert.equal(await loads(), before);

      // An online server is asked for again when its next check falls due.
      const seen = new Date((await pageNow()) - 25000).toISOString();
      make = () => ({ background_metrics: true, check_interval_seconds: 30, status: { state: 'online', authenticated: true, checked_at: seen } });
      await page.evaluate(() => window.TavixHost.loadDashboard());
      await settled();
      before = await loads();
      await page.clock.runFor(4900);
      assert.equal(await loads(), before);
      await page.clock.runFor(200);
      assert.equal(await loads(), before + 1);
    } finally {
      await session.close();
    }
  });
});

describe('settings and about', () => {
  it('saves preferences with the route chosen by the proxy switch', async () => {
    fake.servers = [];
    fake.preferences = {
      auto_lock_minutes: 30,
      start_minimized: true,
      close_to_tray: false,
      route: { mode: 'direct', proxy: { scheme: '', host: '', port: 0, save_password: false } },
    };
    const session = await open();
    const { page } = session;
    const bodies = [];
    page.on('request', (request) => {
      if (request.method() === 'PUT' && new URL(request.url()).pathname === '/api/preferences') bodies.push(request.postDataJSON());
    });
    const saved = () => bodies;
    try {
      await page.click('#settings-button');
      await page.waitForSelector('.settings-modal');
      assert.equal(await page.inputValue('#auto-lock'), '30');
      assert.equal(await page.isChecked('#close-to-tray'), false);
      assert.equal(await page.getAttribute('#manager-proxy-enabled', 'aria-checked'), 'false');
      assert.equal(await page.isHidden('[data-proxy-panel="manager-proxy"]'), true);

      // Proxy fields filled in, then the switch turned off again: still direct.
      await page.click('#manager-proxy-enabled');
      await page.fill('#manager-proxy-host', 'proxy.lan');
      await page.fill('#manager-proxy-password', 'secret');
      await page.click('#manager-proxy-enabled');
      await page.selectOption('#auto-lock', '5');
      await page.click('#preferences-form button[type="submit"]');
      await page.waitForSelector('#toast-root .toast:has-text("已更新偏好设置。")');
      assert.deepEqual(saved().at(-1), {
        auto_lock_minutes: 5,
        start_minimized: true,
        close_to_tray: false,
        route: { mode: 'direct' },
        proxy_password: '',
        proxy_save_password: false,
      });

      await page.click('#manager-proxy-enabled');
      assert.equal(await page.getAttribute('#manager-proxy-enabled', 'aria-checked'), 'true');
      await page.selectOption('#manager-proxy-scheme', 'socks5');
      await page.check('#manager-proxy-save-password');
      await page.check('#close-to-tray');
      // The first save's toast may be gone by the time the second comes, so
      // the second is told apart by being new.
      await page.$$eval('#toast-root .toast', (list) => list.forEach((toast) => { toast.dataset.seen = ''; }));
      await page.click('#preferences-form button[type="submit"]');
      await page.waitForSelector('#toast-root .toast:not([data-seen]):has-text("已更新偏好设置。")');
      assert.deepEqual(saved().at(-1), {
        auto_lock_minutes: 5,
        start_minimized: true,
        close_to_tray: true,
        route: { mode: 'proxy', proxy: { scheme: 'socks5', host: 'proxy.lan', port: 1080, username: '', save_password: true } },
        proxy_password: 'secret',
        proxy_save_password: true,
      });

      // A refused save is a toast with the launcher's text.
      await page.route('**/api/preferences', (route) => route.fulfill({
        status: 400,
        contentType: 'application/json',
        body: JSON.stringify({ code: 'proxy_config_failed', error: 'proxy host is required', ok: false, status: 400 }),
      }));
      await page.click('#preferences-form button[type="submit"]');
      await page.waitForSelector('#toast-root .toast.is-error:has-text("代理配置无效，请检查协议、地址、端口及密码。")');

      // The dialog opens again from the stored answer.
      await page.keyboard.press('Escape');
      assert.equal(await page.$('.settings-modal'), null);
      await page.click('#settings-button');
      assert.equal(await page.getAttribute('#manager-proxy-enabled', 'aria-checked'), 'true');
      assert.equal(await page.inputValue('#manager-proxy-port'), '1080');
      assert.equal(await page.getAttribute('#manager-proxy-password', 'placeholder'), '已保存；留空则保留');
    } finally {
      await session.close();
    }
  });

  it('switches tabs by keys and shows storage figures with a two-click cleanup', async () => {
    fake.maintenance = {
      cache_bytes: 1572864, cache_files: 12345, temp_bytes: 2048, temp_files: 3,
      cache_limit_bytes: 536870912, cache_max_age_seconds: 2592000,
    };
    fake.freedBytes = 524288;
    const session = await open({ clock: true });
    const { page } = session;
    const cleanups = () => fake.requests.filter((r) => r.path === '/maintenance/cleanup').map((r) => r.body.mode);
    try {
      await page.click('#settings-button');
      await page.waitForSelector('.settings-modal');
      await page.focus('#settings-tab-general');
      await page.keyboard.press('ArrowRight');
      assert.equal(await page.getAttribute('#settings-tab-storage', 'aria-selected'), 'true');
      await page.keyboard.press('End');
      assert.equal(await page.getAttribute('#settings-tab-security', 'aria-selected'), 'true');
      assert.equal(await page.isVisible('#pin-change-form'), true);
      await page.keyboard.press('ArrowRight');
      assert.equal(await page.getAttribute('#settings-tab-general', 'aria-selected'), 'true');
      await page.keyboard.press('ArrowLeft');
      await page.keyboard.press('Home');
      await page.keyboard.press('ArrowRight');
      assert.deepEqual(await page.$$eval('[data-settings-tab]', (tabs) => tabs.map((t) => t.tabIndex)), [-1, 0, -1]);
      assert.equal(await page.isVisible('#maintenance-cache-size'), true);

      assert.equal(await page.textContent('#maintenance-cache-size'), '1.5 MiB');
      assert.equal(await page.textContent('#maintenance-cache-files'), '12,345 个文件 · 上限 512 MiB');
      assert.equal(await page.textContent('#maintenance-temp-size'), '2.0 KiB');
      assert.equal(await page.textContent('#maintenance-temp-files'), '3 个文件');

      const temp = '#cleanup-temp-button';
      await page.click(temp);
      assert.equal(await page.textContent(temp), '再次点击确认');
      assert.deepEqual(cleanups(), []);
      await page.clock.runFor(4000);
      assert.equal(await page.textContent(temp), '清理临时文件');

      await page.click(temp);
      await page.click(temp);
      await page.waitForSelector('#toast-root .toast:has-text("已释放 512 KiB。")');
      assert.deepEqual(cleanups(), ['temp']);

      fake.freedBytes = 0;
      await page.click('#cleanup-cache-button');
      await page.click('#cleanup-cache-button');
      await page.waitForSelector('#toast-root .toast:has-text("没有可清理的项目。")');
      assert.deepEqual(cleanups(), ['temp', 'cache']);
    } finally {
      await session.close();
    }
  });

  it('shows the error for storage figures it cannot read', async () => {
    const session = await open();
    const { page } = session;
    try {
      await page.route('**/api/maintenance', (route) => route.fulfill({
        status: 404,
        contentType: 'application/json',
        body: JSON.stringify({ code: 'not_found', error: 'launcher API endpoint not found', ok: false, status: 404 }),
      }));
      await page.click('#settings-button');
      await page.waitForSelector('#toast-root .toast.is-error:has-text("launcher API endpoint not found")');
      assert.equal(await page.textContent('#maintenance-cache-size'), '无法读取');
      assert.equal(await page.textContent('#maintenance-temp-size'), '无法读取');
    } finally {
      await session.close();
    }
  });

  it('shows the product name and version in the about dialog', async () => {
    const session = await open();
    const { page } = session;
    try {
      await page.click('#about-button');
      await page.waitForSelector('.about-modal');
      assert.equal(await page.textContent('.about-title'), 'Tavix');
      assert.equal(await page.textContent('.about-version'), 'Tavix 管理器 v0.1.31');
      await page.waitForFunction(() => document.activeElement && document.activeElement.textContent === '关闭');
      await page.keyboard.press('Enter');
      assert.equal(await page.$('.about-modal'), null);
    } finally {
      await session.close();
    }
  });
});
