// The dashboard at the smallest window the launcher allows and at a common
// one: every row action and every tab stays where a mouse reaches it, cut
// texts carry their full text, and the poll never takes the keyboard focus.
//
// The rows (connected ones with long, alike names and proxy routes) come from
// the FakeLauncherAPI stand-in; the remote tabs from its connect replies.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { FakeLauncherAPI, artefactPath, fixtureId, fixtureServers, installSessionOrigins, useLauncher } from './support.mjs';

const PIN = 'layout-pin-1';

const rig = useLauncher({ pin: PIN });

const SIZES = [
  { width: 1040, height: 680 },
  { width: 1280, height: 820 },
];

function id(n) {
  return fixtureId(n, 'd');
}

const PROXY = { mode: 'proxy', proxy: { scheme: 'socks5', host: 'proxy-gateway-for-the-branch-office.example', port: 1080, save_password: false } };

function servers(count) {
  return fixtureServers(count, {
    fill: 'd',
    name: (n) => `Production cluster in the northern region node ${n}`,
    make: (i) => ({
      active: i < 3,
      route: PROXY,
      effective_policy: PROXY,
      status: { state: 'online', latency_ms: 12 + i, cpu_percent: 40, memory_percent: 50, disk_percent: 60 },
      // "30 秒" and the widest texts of the interval column.
      check_interval_seconds: [30, 3599, 3540, 3600][i % 4],
    }),
  });
}

async function open(fake, viewport) {
  const session = await rig.openUnlocked({ fake, viewport });
  session.origins = await installSessionOrigins(session.page, rig.launcher);
  await session.page.waitForSelector('#server-table-body tr');
  return session;
}

// What a user cannot click: controls outside the window or the table panel,
// or covered at their centre by something else.
function unreachableRowControls(page) {
  return page.evaluate(() => {
    const panel = document.getElementById('server-table-panel').getBoundingClientRect();
    const area = document.getElementById('server-table-scroll');
    const bad = [];
    document.querySelectorAll('#server-table-body tr [data-action]').forEach((el) => {
      // Rows below the fold are reached by scrolling the list down, never sideways.
      const row = el.closest('tr');
      area.scrollTop = row.offsetTop - area.clientHeight / 2;
      area.scrollLeft = 0;
      const r = el.getBoundingClientRect();
      const inside = r.width > 0 && r.left >= panel.left && r.right <= panel.right + 0.5
        && r.left >= 0 && r.right <= window.innerWidth;
      const hit = inside && el.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
      if (!hit) bad.push(`${el.closest('tr').getAttribute('data-server-id').slice(-2)}:${el.getAttribute('data-action')}` );
    });
    return bad;
  });
}

// A tab is reachable when, after the user scrolls the strip with the wheel,
// it shows inside the strip and nothing else covers it.
async function tabsOutOfReach(page) {
  const strip = await page.$('#tab-strip');
  const box = await strip.boundingBox();
  const ids = await page.$$eval('#tab-strip [role="tab"]:not([hidden]), #remote-tabs .remote-tab',
    (list) => list.map((el) => el.id || el.getAttribute('data-session-id')));
  const seen = new Set();
  const look = () => page.evaluate(() => {
    const area = document.getElementById('tab-strip').getBoundingClientRect();
    return Array.from(document.querySelectorAll('#tab-strip [role="tab"]:not([hidden]), #remote-tabs .remote-tab'))
      .filter((el) => {
        const r = el.getBoundingClientRect();
        if (r.left < area.left - 0.5 || r.right > area.right + 0.5) return false;
        return el.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
      })
      .map((el) => el.id || el.getAttribute('data-session-id'));
  });
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  for (let step = 0; step < 12; step += 1) {
    (await look()).forEach((key) => seen.add(key));
    if (ids.every((key) => seen.has(key))) break;
    const before = await strip.evaluate((el) => el.scrollLeft);
    await page.mouse.wheel(0, 200);
    // The wheel has been handled once the strip has moved or cannot move on.
    await page.waitForFunction((x) => {
      const el = document.getElementById('tab-strip');
      return el.scrollLeft !== x || el.scrollLeft + el.clientWidth >= el.scrollWidth - 1;
    }, before).catch(() => {});
  }
  return ids.filter((key) => !seen.has(key));
}

// Texts the table cuts short must carry their full text as a tooltip.
function cutTextsWithoutTitle(page) {
  return page.evaluate(() => Array.from(document.querySelectorAll(
    '#server-table-body .server-name, #server-table-body .route-badge, #server-table-body .server-address, #remote-tabs .tab-label',
  )).filter((el) => el.scrollWidth > el.clientWidth + 1
    && !(el.getAttribute('title') || el.getAttribute('data-tooltip') || '').includes(el.textContent))
    .map((el) => `${el.className}:${el.textContent}`));
}

// Cells and headings of short figures have no tooltip: they must show whole.
function cutFigures(page) {
  return page.evaluate(() => Array.from(document.querySelectorAll(
    '#server-table-body td.col-interval, .server-table thead th',
  )).filter((el) => el.scrollWidth > el.clientWidth + 1)
    .map((el) => `${el.className}:${el.textContent}`));
}

describe('the smallest window', () => {
  for (const viewport of SIZES) {
    it(`keeps every row action and tab reachable at ${viewport.width}x${viewport.height}`, async () => {
      const fake = new FakeLauncherAPI({ servers: servers(8) });
      const session = await open(fake, viewport);
      const { page } = session;
      try {
        await page.selectOption('#page-size', '10');
        // Remote tabs for the first connected servers fill the strip.
        for (let n = 4; n <= 8; n += 1) {
          await page.evaluate(() => window.TavixHost.activateView('dashboard'));
          await page.click(`#server-table-body tr[data-server-id="${id(n)}"] [data-action="connect"]`);
          await page.waitForSelector(`#remote-tabs [data-session-id="${id(n)}"]`);
        }
        await page.evaluate(() => window.TavixHost.activateView('dashboard'));
        await page.waitForSelector('#server-table-body tr .is-connected');
        // Toasts cover the corner only for a while; the layout is what is checked.
        await page.evaluate(() => document.querySelectorAll('#toast-root .toast').forEach((el) => el.remove()));
        assert.deepEqual(await unreachableRowControls(page), []);
        assert.deepEqual(await cutTextsWithoutTitle(page), []);
        assert.deepEqual(await cutFigures(page), []);
        await page.screenshot({ path: artefactPath(`tavix-dashboard-${viewport.width}x${viewport.height}.png`) });
        assert.deepEqual(await tabsOutOfReach(page), []);
      } finally {
        await session.close();
      }
    });
  }
});

describe('focus across a poll', () => {
  it('keeps a focused row control, or the one in its place, focused when the rows are drawn again', async () => {
    const fake = new FakeLauncherAPI({ servers: servers(4) });
    const session = await open(fake, SIZES[0]);
    const { page } = session;
    const poll = () => page.evaluate(() => window.TavixHost.loadDashboard({ silent: true }));
    const focused = () => page.evaluate(() => {
      const el = document.activeElement;
      const row = el && el.closest('tr[data-server-id]');
      return row ? `${row.getAttribute('data-server-id')}:${el.getAttribute('data-action')}` : el.tagName;
    });
    try {
      await page.focus(`#server-table-body tr[data-server-id="${id(2)}"] [data-action="edit"]`);
      await poll();
      assert.equal(await focused(), `${id(2)}:edit`);
      await page.focus('#pagination-buttons [aria-label="第 1 页"]');
      await poll();
      assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), '第 1 页');
      await page.focus(`#server-table-body tr[data-server-id="${id(2)}"] [data-action="edit"]`);

      // The focused row went away: its successor's control takes the focus.
      fake.servers.splice(1, 1);
      await poll();
      await page.waitForFunction(() => document.querySelectorAll('#server-table-body tr').length === 3);
      assert.equal(await focused(), `${id(3)}:edit`);

      // After an unlock the first connect button gets the focus, and keeps it.
      await page.click('#lock-button');
      await page.waitForSelector('#unlock-pin');
      await page.fill('#unlock-pin', PIN);
      await page.press('#unlock-pin', 'Enter');
      await page.waitForFunction(() => document.activeElement?.getAttribute('data-action') === 'connect');
      await poll();
      assert.equal(await focused(), `${id(1)}:connect`);
    } finally {
      await session.close();
    }
  });
});
