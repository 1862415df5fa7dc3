// The connect flow and the workspace tabs: loading steps, the client-state
// reset, the frame and its messages, the tab menu, the password prompt, the
// tab limit, failures, closing and the resume loader.
//
// Connect and disconnect answer from the stand-in for the fixture servers,
// and the per-session origins are stood in by installSessionOrigins (one-time
// entry tickets, reset endpoint, a page that speaks like the injected
// bootstrap), so each test can shape replies and failures at will. The
// end-to-end test (connect-e2e) uses the real ones.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import {
  FakeLauncherAPI, fail, fixtureId, fixtureServers, installSessionOrigins, ok, pauseClock, until, useLauncher,
} from './support.mjs';

const PIN = 'work-pin-1';

const rig = useLauncher({ pin: PIN });

function id(n) {
  return fixtureId(n, 'c');
}

function servers(count, make) {
  return fixtureServers(count, { fill: 'c', name: (n) => `S${n}`, make });
}

async function open(fake, behaviour, options = {}) {
  const session = await rig.openUnlocked({ fake, ...options });
  session.origins = await installSessionOrigins(session.page, rig.launcher, behaviour);
  await session.page.waitForSelector('#server-table-body tr');
  return session;
}

function tab(n) {
  return `#remote-tabs [data-session-id="${id(n)}"]`;
}

function frameOf(page, n) {
  return page.frameLocator(`.remote-frame-wrap[data-session-id="${id(n)}"] iframe`);
}

function steps(page, n) {
  return page.$$eval(`.remote-frame-wrap[data-session-id="${id(n)}"] .remote-step`,
    (list) => list.map((li) => `${li.getAttribute('data-step')}:${li.querySelector('.remote-step-state').textContent}`));
}

describe('connecting', () => {
  it('opens the workspace in a tab, resets the client state once, and listens only to the session frame', async () => {
    const fake = new FakeLauncherAPI({ servers: servers(1) });
    const session = await open(fake, { ready: false });
    const { page } = session;
    try {
      await page.click('#server-table-body [data-action="connect"]');
      await page.waitForSelector(`${tab(1)}.is-active`);
      await page.waitForSelector('#toast-root .toast:has-text("已连接到“S1”。")');
      const frame = page.locator(`.remote-frame-wrap[data-session-id="${id(1)}"] iframe`);
      await frame.waitFor({ state: 'attached' });
      assert.equal(await frame.getAttribute('referrerpolicy'), 'no-referrer');
      assert.equal(await frame.getAttribute('allow'), 'clipboard-read; clipboard-write; fullscreen');
      assert.equal(await frame.getAttribute('title'), 'S1 远程工作区');
      await frameOf(page, 1).locator('#mainPage').waitFor();
      assert.deepEqual(session.origins.resets.map((r) => [r.id, r.method, r.origin]),
        [[id(1), 'POST', `http://app.tavix.localhost:${rig.launcher.port}`]]);
      assert.equal(session.origins.entries.length, 1);
      assert.equal(session.origins.entries[0].referer, '');
      assert.equal(await page.textContent('#session-count'), '连接 1 / 8');
      assert.equal(fake.calls('POST', `/servers/${id(1)}/connect`).length, 1);

      // Without the ready message the panel stays at the last step.
      assert.deepEqual(await steps(page, 1), ['prepare:完成', 'authenticate:完成', 'proxy:完成', 'workspace:进行中']);
      await page.evaluate(() => window.postMessage({ type: 'tavix-workspace-ready' }, '*'));
      await page.waitForTimeout(100);
      assert.deepEqual(await steps(page, 1), ['prepare:完成', 'authenticate:完成', 'proxy:完成', 'workspace:进行中']);

      await frame.evaluate((el) => el.contentWindow.postMessage('poke', '*'));
      const inner = page.frames().find((f) => f.url().includes('tavix.localhost') && f !== page.mainFrame());
      await inner.evaluate(() => parent.postMessage({ type: 'tavix-workspace-ready' }, '*'));
      await page.waitForFunction(() => document.querySelector('.remote-loading-title')?.textContent === '连接成功');
      assert.deepEqual(await steps(page, 1), ['prepare:完成', 'authenticate:完成', 'proxy:完成', 'workspace:完成']);
      await page.waitForSelector('.remote-loading', { state: 'detached' });
      assert.deepEqual(await session.cspViolations(), []);
    } finally {
      await session.close();
    }
  });

  it('counts input reported by the session frame as activity, never the poll or other windows', async () => {
    // A status that keeps the poll at its fast rate the whole time.
    const fake = new FakeLauncherAPI({
      servers: servers(1, () => ({ background_metrics: true, check_interval_seconds: 30, status: { state: 'unknown' } })),
    });
    // Each dashboard answer carries its number, so the test can see when the
    // page has taken in the latest.
    let answers = 0;
    fake.stub('GET', '/dashboard', () => {
      answers += 1;
      fake.servers[0].status = { ...fake.servers[0].status, latency_ms: answers };
      return undefined;
    });
    const session = await open(fake, { ready: true }, { clock: true });
    const { page } = session;
    const pings = () => page.evaluate(() => window.__apiCalls.filter((call) => call === 'POST /api/activity').length);
    const polls = () => page.evaluate(() => window.__apiCalls.filter((call) => call === 'GET /api/dashboard').length);
    const answered = (n) => page.waitForFunction(([server, count]) => {
      const status = window.TavixHost.serverByID(server)?.status;
      return status?.latency_ms === count;
    }, [id(1), n]);
    try {
      await page.click('#server-table-body [data-action="connect"]');
      await page.waitForSelector('.remote-loading', { state: 'detached' });
      await pauseClock(page);
      // Past the ping's own spacing, so only what follows decides.
      await page.clock.runFor(60000);
      const before = await pings();
      // A poll plans the next one only when its answer is in: once the page
      // holds that answer, the clock moves in small steps until the next
      // poll has gone out.
      for (let i = 0; i < 5; i += 1) {
        const n = await polls();
        await answered(n);
        for (let step = 0; step < 40 && (await polls()) === n; step += 1) await page.clock.runFor(500);
        assert.ok((await polls()) > n, 'the poll went on');
      }
      assert.equal(await pings(), before, 'polls alone are no sign of a user');

      await page.evaluate(() => window.postMessage({ type: 'tavix-workspace-activity' }, '*'));
      await page.waitForTimeout(200);
      assert.equal(await pings(), before, 'only a session frame speaks for the user');

      const inner = page.frames().find((f) => f.url().includes('tavix.localhost') && f !== page.mainFrame());
      await inner.evaluate(() => parent.postMessage({ type: 'tavix-workspace-activity' }, '*'));
      await page.waitForFunction((n) => window.__apiCalls.filter((call) => call === 'POST /api/activity').length === n + 1,
        before);
    } finally {
      await session.close();
    }
  });

  it('reloads and opens in the browser through fresh entry URLs, resetting only for a new key', async () => {
    const fake = new FakeLauncherAPI({ servers: servers(1) });
    const session = await open(fake, {}, { host: true });
    const { page } = session;
    const tabMenu = async (action) => {
      await page.click(`${tab(1)} .remote-tab-main`, { button: 'right' });
      await page.click(`#context-menu-root [data-action="${action}"]`);
    };
    try {
      await page.dblclick('#server-table-body .server-address');
      await page.waitForSelector('.remote-loading', { state: 'detached' });
      const labels = async () => {
        await page.click(`${tab(1)} .remote-tab-main`, { button: 'right' });
        const list = await page.$$eval('#context-menu-root > *', (l) => l.map((el) => el.textContent || '|'));
        await page.keyboard.press('Escape');
        return list;
      };
      assert.deepEqual(await labels(), ['刷新页面', '从浏览器打开', '重新连接', '|', '关闭连接']);

      // The old frame stays on the screen until the refresh replaces it: each
      // refresh is known done by its entry request.
      await tabMenu('tab-refresh');
      await until('the first refresh\'s entry', () => session.origins.entries.length >= 2);
      await page.waitForFunction(() => document.querySelectorAll('.remote-loading').length === 0
        && document.querySelector('.remote-frame'));
      await frameOf(page, 1).locator('#mainPage').waitFor();
      await page.waitForFunction(() => !document.querySelector('.remote-loading'));
      assert.equal(session.origins.entries.length, 2);
      assert.equal(session.origins.resets.length, 1, 'the key was applied already');

      fake.resetKey = 2000;
      await tabMenu('tab-refresh');
      await until('the second refresh\'s entry', () => session.origins.entries.length >= 3);
      await page.waitForFunction(() => !document.querySelector('.remote-loading'));
      await frameOf(page, 1).locator('#mainPage').waitFor();
      assert.equal(session.origins.resets.length, 2);
      assert.equal(session.origins.entries.length, 3);

      await tabMenu('tab-open-browser');
      await page.waitForFunction(() => window.__hostMessages.some((m) => m.startsWith('tavix:open-external:')));
      const message = await page.evaluate(() => window.__hostMessages.find((m) => m.startsWith('tavix:open-external:')));
      const opened = new URL(message.slice('tavix:open-external:'.length));
      assert.equal(opened.hostname, `s${id(1)}.tavix.localhost`);
      const used = session.origins.entries.map((e) => e.ticket);
      assert.ok(!used.includes(opened.searchParams.get('ticket')), 'the browser gets a ticket the frame never used');
      assert.deepEqual(session.origins.rejectedTickets, []);
      assert.equal(fake.connects, 4);
    } finally {
      await session.close();
    }
  });

  it('starts one request for a double click and refuses a ninth session without asking', async () => {
    const fake = new FakeLauncherAPI({ servers: servers(9) });
    fake.stub('POST', new RegExp(`^/servers/(${id(1)})/connect$`), async () => {
      await new Promise((resolve) => setTimeout(resolve, 300));
      return ok(fake.connectReply(fake.servers[0]));
    });
    const session = await open(fake);
    const { page } = session;
    try {
      const first = `#server-table-body tr[data-server-id="${id(1)}"] [data-action="connect"]`;
      // The first click shows the new tab at once, so both clicks land
      // before the page has moved on.
      await page.$eval(first, (button) => {
        button.click();
        button.click();
      });
      await page.waitForSelector('#toast-root .toast:has-text("已连接到“S1”。")');
      assert.equal(fake.calls('POST', `/servers/${id(1)}/connect`).length, 1);

      await page.evaluate(async (ids) => {
        for (const one of ids) await window.TavixHost.connectServer(window.TavixHost.serverByID(one));
      }, [2, 3, 4, 5, 6, 7, 8].map(id));
      assert.equal(await page.textContent('#session-count'), '连接 8 / 8');
      await page.evaluate((nine) => window.TavixHost.connectServer(window.TavixHost.serverByID(nine)), id(9));
      await page.waitForSelector('#toast-root .toast:has-text("同时最多只能连接 8 个 Tavix；保存条目数量不限。")');
      assert.equal(fake.calls('POST', `/servers/${id(9)}/connect`).length, 0);
      assert.equal(await page.$$eval('#remote-tabs [role="tab"]', (l) => l.length), 8);
    } finally {
      await session.close();
    }
  });
});

describe('passwords', () => {
  it('asks for a password, asks again after a rejection, and drops a saved password the user unticks', async () => {
    const fake = new FakeLauncherAPI({
      servers: servers(2, (i) => ({ has_saved_password: i === 1, save_password: i === 1, background_metrics: i === 1, check_interval_seconds: i === 1 ? 30 : 0 })),
    });
    fake.stub('POST', `/servers/${id(1)}/connect`, (body) => (body.password === 'right'
      ? ok(fake.connectReply(fake.servers[0]))
      : fail(401, 'login_rejected', 'remote API returned HTTP 401')));
    fake.stub('POST', `/servers/${id(2)}/connect`, () => fail(409, 'credential_rejected', 'the saved password was rejected: no'));
    const session = await open(fake);
    const { page } = session;
    try {
      await page.click(`#server-table-body tr[data-server-id="${id(1)}"] [data-action="connect"]`);
      await page.waitForSelector('#password-prompt-form');
      assert.equal(fake.calls('POST', `/servers/${id(1)}/connect`).length, 0);
      await page.waitForFunction(() => document.activeElement.id === 'prompt-password');
      assert.equal(await page.isChecked('#prompt-remember'), false);
      assert.equal(await page.textContent('#password-prompt-form .check-title'), '在本机加密凭据库中记住此密码');
      await page.fill('#prompt-password', 'wrong');
      await page.click('#password-prompt-form ~ .modal-footer button[type="submit"]');
      await page.waitForSelector('#password-prompt-form .form-error:not([hidden])');
      assert.equal(await page.textContent('#password-prompt-form .form-error'), 'Tavix 拒绝了登录信息，请检查账户及密码。');
      assert.equal(await page.getAttribute(tab(1), 'aria-label'), 'S1，连接失败');
      await page.fill('#prompt-password', 'right');
      await page.click('#password-prompt-form ~ .modal-footer button[type="submit"]');
      await page.waitForSelector('#toast-root .toast:has-text("已连接到“S1”。")');
      assert.equal(fake.calls('PUT', `/servers/${id(1)}`).length, 0, 'nothing to save or drop');
      assert.equal(await page.getAttribute(tab(1), 'aria-label'), 'S1');

      await page.evaluate(() => window.TavixHost.activateView('dashboard'));
      await page.click(`#server-table-body tr[data-server-id="${id(2)}"] [data-action="connect"]`);
      await page.waitForSelector('#password-prompt-form');
      assert.equal(await page.textContent('#password-prompt-form .form-error'), '已保存的密码已失效，请输入新密码。');
      assert.equal(await page.isChecked('#prompt-remember'), true);
      fake.stubs.shift();
      await page.uncheck('#prompt-remember');
      await page.fill('#prompt-password', 'typed');
      await page.click('#password-prompt-form ~ .modal-footer button[type="submit"]');
      await page.waitForSelector('#toast-root .toast:has-text("已连接到“S2”。")');
      const put = fake.calls('PUT', `/servers/${id(2)}`)[0];
      assert.deepEqual([put.body.password, put.body.save_password, put.body.background_metrics], ['typed', false, false]);
      const order = fake.requests.map((r) => `${r.method} ${r.path}`).filter((k) => k.includes(id(2)));
      assert.deepEqual(order.slice(-2), [`PUT /servers/${id(2)}`, `POST /servers/${id(2)}/connect`]);
      assert.equal(fake.calls('POST', `/servers/${id(2)}/connect`).at(-1).body.password, 'typed');
    } finally {
      await session.close();
    }
  });
});

describe('failures and closing', () => {
  it('shows a failed connect in its tab, closes it without a disconnect, and hands the focus to the last tab', async () => {
    const fake = new FakeLauncherAPI({ servers: servers(3) });
    fake.stub('POST', `/servers/${id(1)}/connect`, () => fail(502, 'connect_failed', 'dial tcp: refused'));
    const session = await open(fake);
    const { page } = session;
    try {
      await page.evaluate((one) => window.TavixHost.connectServer(window.TavixHost.serverByID(one)), id(1));
      await page.waitForSelector(`${tab(1)}.is-failed`);
      assert.equal(await page.textContent('.remote-loading-title'), '连接失败');
      assert.equal(await page.textContent('.remote-loading-error'), '远程登录失败，请检查 Tavix 状态。');
      assert.deepEqual(await steps(page, 1), ['prepare:完成', 'authenticate:失败', 'proxy:等待', 'workspace:等待']);
      assert.equal(await page.getAttribute(`${tab(1)} .remote-tab-close`, 'aria-label'), '关闭失败标签 S1');
      await page.click('.remote-loading-actions button:has-text("关闭标签")');
      await page.waitForSelector(tab(1), { state: 'detached' });
      assert.equal(await page.isVisible('#dashboard-view'), true);

      for (const n of [2, 3]) {
        await page.evaluate((one) => window.TavixHost.connectServer(window.TavixHost.serverByID(one)), id(n));
      }
      await page.click(`${tab(2)} .remote-tab-main`);
      assert.equal(await page.getAttribute(`${tab(2)} .remote-tab-close`, 'aria-label'), '断开并关闭 S2');
      await page.click(`${tab(2)} .remote-tab-close`);
      await page.waitForSelector(`${tab(3)}.is-active`);
      await page.waitForFunction((path) => window.__apiCalls.includes(`POST ${path}`), `/api/servers/${id(2)}/disconnect`);
      assert.equal(fake.calls('POST', `/servers/${id(1)}/disconnect`).length, 0);
      assert.equal(await page.textContent('#session-count'), '连接 1 / 8');
    } finally {
      await session.close();
    }
  });
});

describe('resume loader', () => {
  it('covers a desktop the user comes back to until the frame has repainted, or until the fallback', async () => {
    const fake = new FakeLauncherAPI({ servers: servers(1) });
    const session = await open(fake, { repaint: 'stale' }, { clock: true });
    const { page } = session;
    const inner = () => page.frames().find((f) => f.url().includes('/.tavix/enter'));
    const hidden = () => page.isHidden('.remote-resume');
    try {
      await page.click('#server-table-body [data-action="connect"]');
      await page.waitForSelector('.remote-loading', { state: 'detached' });
      assert.equal(await hidden(), true);
      await pauseClock(page);

      // The frame answers with an old request id: the cover stays up until
      // the fallback (2.2 s), then fades (0.6 s).
      await page.click('#dashboard-tab');
      await page.click(`${tab(1)} .remote-tab-main`);
      await page.waitForSelector('.remote-resume:not([hidden])');
      assert.equal(await page.getAttribute('.remote-resume', 'aria-label'), '正在恢复远程桌面');
      assert.deepEqual(await inner().evaluate(() => window.__repaintRequests.slice()), ['resume-1']);
      await page.clock.runFor(2199);
      assert.equal(await hidden(), false);
      await page.clock.runFor(1 + 600);
      assert.equal(await hidden(), true);

      // The matching answer takes it away at once: only the fade is left.
      await page.click('#dashboard-tab');
      await page.click(`${tab(1)} .remote-tab-main`);
      await page.waitForSelector('.remote-resume:not([hidden])');
      await inner().evaluate(() => parent.postMessage({ type: 'tavix-resume-repaint-ready', requestId: 'resume-2' }, '*'));
      await page.waitForSelector('.remote-resume.is-leaving');
      await page.clock.runFor(600);
      assert.equal(await hidden(), true);
    } finally {
      await session.close();
    }
  });
});
