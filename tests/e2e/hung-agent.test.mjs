// An agent whose version and plugin list never answer: the start-up screen gives way once the
// program stops those runs, and closing the window meanwhile leaves none of them behind.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { By } from 'selenium-webdriver';
import { eventually, launch, makeHome, readLines } from './harness.mjs';

function hungHome() {
  const home = makeHome();
  for (const key of ['--version', 'plugins_list'])
    fs.writeFileSync(path.join(home.env.VELTRANE_FAKE_SCRIPTS, `${key}.hang`), '');
  home.pids = path.join(home.home, 'hung.pids');
  return home;
}

// Each hung run and the child it started, as the fake wrote them.
function hungPids(home) {
  return readLines(home.pids).flatMap((l) => l.split(' ')).map(Number);
}

function gone(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) === 'Z';
  } catch {
    return true;
  }
}

const bodyText = (app) => app.driver.findElement(By.css('body')).getText();

describe('an agent that never answers', () => {
  test('closing the window during the hung start-up check leaves no run of the agent behind', async () => {
    const home = hungHome();
    const app = await launch(home, { VELTRANE_FAKE_PIDS: home.pids });
    try {
      await eventually(() => hungPids(home).length === 4, 20000, 'the two hung runs');
      assert.match(await bodyText(app), /正在启动\.\.\./);
    } finally {
      await app.close();
    }
    const started = hungPids(home);
    await eventually(() => started.every(gone), 10000, `no hung run left (${started})`);
  });

  test('after the bound the start-up screen gives way', async () => {
    const home = hungHome();
    const app = await launch(home, { VELTRANE_FAKE_PIDS: home.pids });
    try {
      await eventually(() => hungPids(home).length === 4, 20000, 'the two hung runs');
      await eventually(async () => !/正在启动\.\.\./.test(await bodyText(app)), 40000, 'the start-up screen to go');
    } finally {
      await app.close();
    }
  });
});
