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
  test('leaving during the hung start-up check leaves no run of the agent behind', async () => {
    const home = hungHome();
    const app = await launch(home, { VELTRANE_FAKE_PIDS: home.pids });
    try {
      await eventually(() => hungPids(home).length === 4, 20000, 'the two hung runs');
      assert.match(await bodyText(app), /正在启动\.\.\./);
      // Through the process plugin, as the front end leaves (and as a closed window ends the
      // main loop): WebDriver's own close kills the program outright once its session ends.
      const pid = app.appPid();
      await app.driver.executeScript(`window.__VELTRANE_INTERNALS__.invoke('plugin:process|exit', { code: 0 });`)
        .catch(() => {}); // the window may be gone before the script's answer
      await eventually(() => !fs.existsSync(`/proc/${pid}`), 10000, 'the program to exit');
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
      // Not ready (no version, no plugins found): the set-up wizard, waiting for the user.
      assert.match(await bodyText(app), /环境检测与安装向导/);
    } finally {
      await app.close();
    }
  });
});
