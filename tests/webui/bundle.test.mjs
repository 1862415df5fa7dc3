// The launcher serves the page scripts exactly as bundled from the modules
// under src/webui/page, so the embedded copies never drift from the sources.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { PAGE_SCRIPTS, buildPageScript } from '../../src/webui/bundle.mjs';
import { launcherRequest, startLauncher } from './support.mjs';

let launcher;
before(async () => {
  launcher = await startLauncher();
});
after(async () => {
  if (launcher) await launcher.stop();
});

describe('page scripts', () => {
  it('are the bundles of the current sources, with their source maps', async () => {
    for (const name of Object.keys(PAGE_SCRIPTS)) {
      const built = await buildPageScript(name);
      for (const file of [name, `${name}.map`]) {
        const served = await launcherRequest(launcher, 'GET', `/${file}`);
        assert.equal(served.status, 200, file);
        assert.ok(served.text === Buffer.from(built[file]).toString('utf8'), `${file} differs from its bundle`);
      }
      assert.match(Buffer.from(built[name]).toString('utf8'), new RegExp(`//# sourceMappingURL=${name}\\.map\\n$`));
    }
  });
});
