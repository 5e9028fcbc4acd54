// Start-up housekeeping of the agent directory, seen from outside the program.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { describe, test } from 'node:test';
import { BIN, makeHome } from './harness.mjs';

describe('start-up files', () => {
  test('copies left by writes killed half-way are removed, a fresh one and other files stay', () => {
    const home = makeHome(null, { ready: false });
    const dir = path.join(home.home, '.veltrane');
    fs.mkdirSync(dir, { mode: 0o700 });
    const old = new Date(Date.now() - 3600 * 1000);
    const names = ['.veltrane.json.tmp3fa9c0d2e1b4a5f6', '.env.tmp1c', '.veltrane.json.tmp77', 'veltrane.json', '.notes.tmp12'];
    for (const name of names) {
      fs.writeFileSync(path.join(dir, name), '{"apiKey":"sk-left-behind"}', { mode: 0o600 });
      if (name !== '.veltrane.json.tmp77') fs.utimesSync(path.join(dir, name), old, old);
    }
    // Without a display the program stops right after its start-up steps.
    const env = { ...process.env, ...home.env };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    const r = spawnSync(BIN, [], { env, encoding: 'utf8', timeout: 20000 });
    assert.equal(r.signal, 'SIGABRT', r.stderr);
    assert.deepEqual(fs.readdirSync(dir).sort(), ['.notes.tmp12', '.veltrane.json.tmp77', 'veltrane.json']);
  });
});
