// Two sessions of the real launcher in Chromium, both against the fake Tavix
// instance: a remote page on one session host cannot reach the other session
// with fetch, image loads or writes (Chromium sends the other session's
// cookie along, the host is of the same site), while each session's own
// pages keep working.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { useLauncherAndInstance } from './support.mjs';

const rig = useLauncherAndInstance({ pin: 'sibling-pin-1' });

async function remotePaths() {
  return (await rig.instance.stats()).requests.map((r) => r.path);
}

describe('sibling sessions', () => {
  it('a session page can neither script nor load from another session, and its own requests go through', async () => {
    const session = await rig.openUnlocked();
    const { page, context } = session;
    try {
      // Two servers on the same instance, each with a session of its own.
      const entries = await page.evaluate(async (target) => {
        const urls = [];
        for (const name of ['甲', '乙']) {
          const created = await (await fetch('/api/servers', {
            method: 'POST',
            headers: { 'Content-Type': 'application/json' },
            body: JSON.stringify({ name, address: target, password: 'secret', save_password: true }),
          })).json();
          if (!created.ok) throw new Error(JSON.stringify(created));
          const connected = await (await fetch(`/api/servers/${created.data.id}/connect`, {
            method: 'POST',
            headers: { 'Content-Type': 'application/json' },
            body: '{}',
          })).json();
          if (!connected.ok) throw new Error(JSON.stringify(connected));
          urls.push(connected.data.url);
        }
        return urls;
      }, `http://127.0.0.1:${rig.instance.port}`);

      const pageA = await context.newPage();
      await pageA.goto(entries[0]);
      await pageA.waitForSelector('#mainPage');
      const pageB = await context.newPage();
      await pageB.goto(entries[1]);
      await pageB.waitForSelector('#mainPage');
      const originA = new URL(pageA.url()).origin;
      assert.notEqual(originA, new URL(pageB.url()).origin);

      // From B's page: a CORS read, a blind load, an image, a blind write.
      const outcomes = await pageB.evaluate(async (a) => {
        const out = {};
        const attempt = async (key, run) => {
          try {
            out[key] = await run();
          } catch (e) {
            out[key] = 'failed';
          }
        };
        await attempt('read', async () => (await fetch(`${a}/@admin/sibling-read`, { credentials: 'include' })).status);
        await attempt('blind', async () => (await fetch(`${a}/@admin/sibling-blind`, { credentials: 'include', mode: 'no-cors' })).type);
        await attempt('write', async () => (await fetch(`${a}/@admin/sibling-write`, {
          method: 'POST', credentials: 'include', mode: 'no-cors', body: 'x',
        })).type);
        out.image = await new Promise((resolve) => {
          const img = new Image();
          img.onload = () => resolve('load');
          img.onerror = () => resolve('error');
          img.src = `${a}/@admin/sibling-image.png`;
        });
        return out;
      }, originA);
      assert.equal(outcomes.read, 'failed');
      assert.equal(outcomes.image, 'error');

      // A's own page writes and reads as before.
      const own = await pageA.evaluate(async () => {
        const write = await fetch('/@admin/own-write', { method: 'POST', body: 'x' });
        const read = await fetch('/@admin/own-read');
        return [write.status, read.status];
      });
      assert.notEqual(own[0], 403);
      assert.notEqual(own[1], 403);

      const seen = await remotePaths();
      assert.ok(seen.some((p) => p.endsWith('/own-write')), 'own write reached the remote');
      assert.ok(seen.some((p) => p.endsWith('/own-read')), 'own read reached the remote');
      assert.deepEqual(seen.filter((p) => p.includes('sibling-')), [], 'nothing of the sibling reached the remote');
    } finally {
      await session.close();
    }
  });
});
