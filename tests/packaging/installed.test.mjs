// The program as a package installs it (unpacked from the .deb by tests/packaging/check.sh):
// it opens its window and its one-click installation finds the Node.js runtime that the
// package ships, in the resource directory beside its bin directory.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { after, before, describe, test } from 'node:test';
import { BIN, eventually, launch, makeHome } from '../e2e/harness.mjs';

describe('installed package', () => {
  let app;
  let home;

  before(async () => {
    assert.match(BIN, /\/usr\/bin\/veltrane-helper$/, 'runs the unpacked package');
    home = makeHome();
    // Only the program's own location may lead it to its resources.
    app = await launch(home, { VELTRANE_HELPER_RESOURCE_DIR: '', APPDIR: '', VELTRANE_HELPER_LOG: 'debug' });
  });

  after(async () => {
    if (app) await app.close();
  });

  test('the window opens on the embedded front end', async () => {
    const title = await eventually(async () => (await app.driver.getTitle()) || false, 20000, 'the page title');
    assert.equal(title, 'Veltrane Helper');
    const version = await app.invoke('plugin:app|version', {});
    assert.deepEqual(version, { ok: true, value: '2.6.1' });
  });

  test('the installation unpacks the shipped Node.js runtime into the sandbox', async () => {
    // The main layout is up (the sandbox was ready); now the sandbox loses its Node.js, so the
    // installation has to take the runtime from the package. The agent stays installed, so no
    // npm run is needed, and its plugins are listed as present.
    const nodeDir = path.join(home.home, '.veltrane/sandbox/node');
    fs.rmSync(nodeDir, { recursive: true, force: true });
    const result = await app.invoke('install_all_components', { registry: null });
    assert.equal(result.ok, true, JSON.stringify(result));
    assert.equal(result.value.success, true);

    const ran = spawnSync(path.join(nodeDir, 'bin/node'), ['-v'], { encoding: 'utf8' });
    assert.equal(ran.status, 0, ran.stderr);
    const shipped = spawnSync('tar', ['-tzf', path.join(path.dirname(BIN), '../lib/veltrane-helper/resources/node-linux-x64.tar.gz')],
                              { encoding: 'utf8', maxBuffer: 64 << 20 });
    const top = shipped.stdout.split('\n')[0].split('/')[0];
    assert.equal(`node-${ran.stdout.trim()}-linux-x64`, top, 'the runtime is the packaged one');
    assert.ok(fs.existsSync(path.join(nodeDir, 'bin/npm')), 'npm came with it');
  });
});
