// The SSH list against the real launcher and a real sshd: rows with the
// figures collected from a connected host, paging, filters and search,
// favourites, masked addresses, ordering by drag and drop, and deletion.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { artefactPath, pageAPI, useLauncherAndSshd } from './support.mjs';

const PIN = 'ssh-list-pin-1';
// Ports where nothing listens: these entries are never reached.
const IDLE_PORT_BASE = 40100;

const rig = useLauncherAndSshd({ pin: PIN });

async function createEntry(page, fields) {
  const answer = await pageAPI(page, 'POST', '/ssh/entries', {
    port: 22, username: 'nobody', auth_type: 'password', save_secret: false, route: { mode: 'direct' }, ...fields,
  });
  assert.equal(answer.status, 200, JSON.stringify(answer.body));
  return answer.body.data;
}

async function listedEntries(page) {
  const answer = await pageAPI(page, 'GET', '/ssh/entries');
  return answer.body.data.entries;
}

const rowNames = (page) => page.$$eval('#ssh-table-body tr .server-name', (cells) => cells.map((cell) => cell.textContent));
const row = (name) => `#ssh-table-body tr:has(.server-name:text-is("${name}"))`;

async function waitForToast(page, text) {
  await page.waitForFunction((t) => Array.from(document.querySelectorAll('#toast-root .toast-text'))
    .some((el) => el.textContent === t), text);
}

async function waitForRows(page, names) {
  await page.waitForFunction((expected) => JSON.stringify(Array.from(document.querySelectorAll('#ssh-table-body tr .server-name'))
    .map((cell) => cell.textContent)) === JSON.stringify(expected), names).catch(async (error) => {
    error.message += `\nrows: ${JSON.stringify(await rowNames(page))}`;
    throw error;
  });
}

const idleName = (n) => `主机 ${String(n).padStart(2, '0')}`;

describe('SSH list', () => {
  let session;
  let page;
  let connectedID;

  it('starts empty, then lists entries with the figures of a connected host, pages, filters and searches', async () => {
    session = await rig.openUnlocked({ viewport: { width: 1280, height: 820 } });
    page = session.page;
    await page.click('#ssh-overview-tab');
    await page.waitForSelector('#ssh-empty:not([hidden])');
    assert.equal(await page.textContent('#ssh-empty-title'), '尚未添加 SSH');
    assert.equal(await page.isVisible('#ssh-empty-add'), true);

    const { sshd } = rig;
    const real = await createEntry(page, {
      name: 'sshd 主机', host: '127.0.0.1', port: sshd.port, username: sshd.user, password: sshd.password, save_secret: true,
    });
    connectedID = real.id;
    const trusted = await pageAPI(page, 'POST', `/ssh/entries/${real.id}/trust-host-key`, { fingerprint: sshd.fingerprint });
    assert.equal(trusted.status, 200, JSON.stringify(trusted.body));
    const connected = await pageAPI(page, 'POST', `/ssh/entries/${real.id}/connect`, {});
    assert.equal(connected.status, 200, JSON.stringify(connected.body));
    for (let n = 1; n <= 11; n += 1) await createEntry(page, { name: idleName(n), host: '127.0.0.1', port: IDLE_PORT_BASE + n });

    await page.selectOption('#ssh-page-size', '10');
    await page.evaluate(() => window.TavixSSH.reload());
    await page.waitForFunction(() => document.querySelectorAll('#ssh-table-body tr').length === 10);
    assert.equal(await page.textContent('#ssh-summary'), '共 12 个 SSH 条目，第 1 / 2 页 · SSH 连接 1 / 8');

    // The connected host: marked, with the system and figures it reported.
    const hostRow = row('sshd 主机');
    assert.equal(await page.getAttribute(hostRow, 'data-connected'), 'true');
    const system = await page.textContent(`${hostRow} .ssh-system-name`);
    assert.ok(!['待采集', '不可用'].includes(system), system);
    const metrics = await page.$$eval(`${hostRow} td.col-metric`, (cells) => cells.map((cell) => cell.textContent));
    assert.match(metrics[1], /%$/, `memory: ${metrics[1]}`);
    assert.match(metrics[2], /%$/, `disk: ${metrics[2]}`);
    assert.equal(await page.getAttribute(`${hostRow} td.col-metric:nth-of-type(6) .metric-fill`, 'style') !== null, true);
    // A host never reached has nothing collected.
    assert.equal(await page.textContent(`${row(idleName(1))} .ssh-system-name`), '待采集');
    assert.deepEqual(await page.$$eval(`${row(idleName(1))} td.col-metric`, (cells) => cells.map((cell) => cell.textContent)),
      ['--', '--', '--']);

    // Paging by button and by arrow key, with the ellipsis-free buttons of two pages.
    assert.deepEqual(await page.$$eval('#ssh-pagination > *', (items) => items.map((el) => el.getAttribute('aria-label') || el.textContent)),
      ['上一页', '第 1 页', '第 2 页', '下一页']);
    await page.click('#ssh-pagination [aria-label="下一页"]');
    await page.waitForFunction(() => document.querySelectorAll('#ssh-table-body tr').length === 2);
    assert.equal(await page.textContent('#ssh-summary'), '共 12 个 SSH 条目，第 2 / 2 页 · SSH 连接 1 / 8');
    await page.click('#ssh-summary');
    await page.keyboard.press('ArrowLeft');
    await page.waitForFunction(() => document.querySelectorAll('#ssh-table-body tr').length === 10);

    // Search by name and by port; the filter of connected hosts.
    await page.fill('#ssh-search', '主机 1');
    await waitForRows(page, [idleName(10), idleName(11)]);
    await page.fill('#ssh-search', String(IDLE_PORT_BASE + 5));
    await waitForRows(page, [idleName(5)]);
    await page.fill('#ssh-search', 'no such host');
    await page.waitForSelector('#ssh-empty:not([hidden])');
    assert.equal(await page.textContent('#ssh-empty-title'), '没有匹配的 SSH');
    assert.equal(await page.isVisible('#ssh-empty-add'), false);
    assert.equal(await page.textContent('#ssh-summary'), '共 0 个 SSH 条目 · SSH 连接 1 / 8');
    await page.fill('#ssh-search', '');
    await page.click('#ssh-filter-tabs [data-ssh-filter="active"]');
    await waitForRows(page, ['sshd 主机']);
    assert.equal(await page.textContent('#ssh-nav-online-count'), '1');
    assert.equal(await page.textContent('#ssh-nav-all-count'), '12');
    await page.click('#ssh-side-nav [data-filter="all"]');
    await page.waitForFunction(() => document.querySelectorAll('#ssh-table-body tr').length === 10);

    await page.evaluate(() => document.activeElement && document.activeElement.blur());
    await page.screenshot({ path: artefactPath('tavix-ssh-list.png') });
  });

  it('keeps favourites first, masks addresses across reloads, orders by drag within a group and deletes', async () => {
    await page.selectOption('#ssh-page-size', '30');
    await page.waitForFunction(() => document.querySelectorAll('#ssh-table-body tr').length === 12);

    await page.click(`${row(idleName(5))} [data-action="favorite"]`);
    await waitForToast(page, '已收藏并置顶');
    assert.equal((await rowNames(page))[0], idleName(5));
    assert.equal((await listedEntries(page)).find((entry) => entry.name === idleName(5)).favorite, true);
    assert.equal(await page.textContent('#ssh-nav-favorite-count'), '1');

    // A favourite dropped among the others stays where it is; a row moved
    // within its group is saved in that place.
    const orderCalls = () => page.evaluate(() => window.__apiCalls.filter((call) => call === 'PUT /api/ssh/entries/order').length);
    await page.dragAndDrop(`${row(idleName(5))} .drag-handle`, row(idleName(2)), { targetPosition: { x: 40, y: 5 } });
    await page.dragAndDrop(`${row(idleName(3))} .drag-handle`, row('sshd 主机'), { targetPosition: { x: 40, y: 5 } });
    await waitForToast(page, 'SSH 条目顺序已保存');
    assert.equal(await orderCalls(), 1);
    const expected = [idleName(5), idleName(3), 'sshd 主机', idleName(1), idleName(2), idleName(4), idleName(6),
      idleName(7), idleName(8), idleName(9), idleName(10), idleName(11)];
    assert.deepEqual(await rowNames(page), expected);
    assert.deepEqual((await listedEntries(page)).map((entry) => entry.name), expected);

    // One masked address, then all of them; the choice outlives a reload.
    await page.click(`${row(idleName(2))} [data-action="toggle-address"]`);
    assert.equal(await page.textContent(`${row(idleName(2))} .server-address`), '****');
    // The launcher stays unlocked, so the reloaded page opens on the workspace.
    await page.reload();
    await page.waitForSelector('#workspace:not([hidden])');
    await page.click('#ssh-overview-tab');
    await page.waitForSelector(`${row(idleName(2))} .server-address.is-masked`);
    // The host the launcher kept connected is brought back quietly, and the
    // list stays where the user is.
    await page.waitForFunction((id) => window.__apiCalls.includes(`POST /api/ssh/entries/${id}/connect`), connectedID);
    await page.waitForSelector(`${row('sshd 主机')}[data-connected="true"]`);
    assert.equal(await page.isVisible('#ssh-overview'), true);
    assert.equal(await page.getAttribute('#ssh-overview-tab', 'aria-selected'), 'true');
    assert.equal(await page.textContent(`${row(idleName(1))} .server-address`), `127.0.0.1:${IDLE_PORT_BASE + 1}`);
    await page.click('#ssh-hide-all');
    await page.waitForFunction(() => Array.from(document.querySelectorAll('#ssh-table-body .server-address'))
      .every((cell) => cell.textContent === '****'));
    assert.equal(await page.getAttribute('#ssh-hide-all', 'aria-label'), '显示全部地址');
    await page.click('#ssh-hide-all');
    await page.waitForFunction(() => !document.querySelector('#ssh-table-body .server-address.is-masked'));

    await page.click(`${row(idleName(4))} [data-action="delete"]`);
    assert.equal(await page.textContent('#confirm-message'), `确定删除“${idleName(4)}”吗？正在运行的 SSH 主机也会断开。`);
    await page.click('[data-confirm-accept]');
    await waitForToast(page, 'SSH 条目已删除');
    assert.equal(await page.$(row(idleName(4))), null);
    assert.equal((await listedEntries(page)).some((entry) => entry.name === idleName(4)), false);
    assert.deepEqual(session.problems.pageErrors, []);
    await session.close();
  });
});
