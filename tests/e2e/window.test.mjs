// The window, its page and the bridge, driven through WebKitWebDriver.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { after, before, describe, test } from 'node:test';
import { By } from 'selenium-webdriver';
import { BIN, eventually, installationCalls, launch, makeHome, readLines, writeSandboxNode } from './harness.mjs';

describe('window and bridge', () => {
  let app;
  let home;

  before(async () => {
    home = makeHome();
    // The sandbox node also runs the Feishu onboarding, so a command emits events from its workers.
    writeSandboxNode(home.home, 'echo "onboarding 进行中"\necho "warning on stderr" >&2\nexit 0');
    const resources = path.join(home.home, 'app-resources');
    fs.mkdirSync(path.join(resources, 'resources'), { recursive: true });
    fs.writeFileSync(path.join(resources, 'resources/larksuite-veltrane-lark-tools.tgz'), '');
    // A session bus address nobody answers on: no desktop notification service.
    app = await launch(home, { VELTRANE_HELPER_RESOURCE_DIR: resources,
                               DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(home.home, 'no-bus')}` });
  });

  after(async () => {
    if (app) await app.close();
    if (home) assert.deepEqual(installationCalls(home), [], 'no installation ran');
  });

  test('the page loads from the embedded front end and shows the version', async () => {
    const url = await app.driver.getCurrentUrl();
    assert.match(url, /^veltrane:\/\/localhost\//);
    const shown = await eventually(async () => {
      const el = await app.driver.findElement(By.id('app-version'));
      const text = await el.getText();
      return text.includes('2.6.1') && text;
    }, 20000, 'the version on the page');
    assert.match(shown, /2\.6\.1/);
    const size = await app.driver.executeScript('return [window.innerWidth, window.innerHeight]');
    assert.deepEqual(size, [1200, 800]);
  });

  test('the window resizes but not below 900 x 600', async () => {
    const inner = () => app.driver.executeScript('return [window.innerWidth, window.innerHeight]');
    await app.driver.manage().window().setRect({ width: 1000, height: 700 });
    await eventually(async () => (await inner())[0] === 1000, 5000, 'a resize to 1000 x 700');
    await app.driver.manage().window().setRect({ width: 500, height: 400 });
    await eventually(async () => (await inner())[0] !== 1000, 5000, 'a second resize');
    assert.deepEqual(await inner(), [900, 600]);
    await app.driver.manage().window().setRect({ width: 1200, height: 800 });
  });

  test('the program ignores SIGPIPE and wrote its start line once', async () => {
    const pid = app.appPid();
    assert.ok(pid, 'program process found');
    const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
    const ignored = BigInt('0x' + status.match(/^SigIgn:\s*([0-9a-f]+)/m)[1]);
    assert.equal((ignored >> 12n) & 1n, 1n, 'SIGPIPE (13) ignored');
    const log = fs.readFileSync(app.logFile, 'utf8');
    assert.equal(log.split('🐚 Veltrane Helper 启动').length - 1, 1);
    assert.match(log, /info +veltrane_helper\] 🐚 Veltrane Helper 启动/);
  });

  test('the global interface is there before the page runs', async () => {
    const kinds = await app.driver.executeScript(`return [
      typeof window.__VELTRANE__.core.invoke, typeof window.__VELTRANE__.event.listen,
      typeof window.__VELTRANE__.event.unlisten, typeof window.__VELTRANE_INTERNALS__.transformCallback,
      window.__VELTRANE_INTERNALS__.metadata.currentWindow.label]`);
    assert.deepEqual(kinds, ['function', 'function', 'function', 'function', 'main']);
    const version = await app.driver.executeAsyncScript(
      'const done = arguments[0]; window.__VELTRANE__.app.getVersion().then(done, done);');
    assert.equal(version, '2.6.1');
  });

  test('an application command answers through the bridge', async () => {
    const r = await app.invoke('get_official_providers', {});
    assert.equal(r.ok, true, JSON.stringify(r));
    assert.ok(Array.isArray(r.value) && r.value.length > 0);
  });

  test('unknown commands, bad arguments and refused plugin commands reject with the exact texts', async () => {
    const cases = [
      ['get_log', {}, 'Command get_log not found'],
      ['GET_LOGS', {}, 'Command GET_LOGS not found'],
      ['check_port_in_use', { port: 70000 },
       'invalid args `port` for command `check_port_in_use`: invalid value: integer `70000`, expected u16'],
      ['save_env_value', { key: 'A' },
       'invalid args `value` for command `save_env_value`: command save_env_value missing required key value'],
      ['plugin:clipboard-manager|read_text', {},
       'Command plugin:clipboard-manager|read_text not allowed by ACL'],
      ['plugin:app|Version', {}, 'Command plugin:app|Version not allowed by ACL'],
    ];
    for (const [cmd, args, text] of cases) {
      const r = await app.invoke(cmd, args);
      assert.deepEqual(r, { ok: false, error: text, type: 'string' }, cmd);
    }
  });

  test('plugin commands: identity answers, the file system holds no path, an unreachable feed and a missing notification service are errors', async () => {
    assert.deepEqual(await app.invoke('plugin:app|name', {}), { ok: true, value: 'Veltrane Helper' });
    assert.deepEqual(await app.invoke('plugin:app|identifier', {}),
                     { ok: true, value: 'com.veltrane.helper' });
    const fsRead = await app.invoke('plugin:fs|read_file', { path: '/etc/hostname' });
    assert.equal(fsRead.ok, false);
    assert.match(fsRead.error, /^forbidden path: \/etc\/hostname/);
    const update = await app.invoke('plugin:updater|check', {});
    assert.equal(update.ok, false);
    // The cause only: the page and the log add what failed.
    assert.match(update.error, /^无法连接更新服务器/);
    const granted = await app.invoke('plugin:notification|is_permission_granted', {});
    assert.deepEqual(granted, { ok: true, value: false });
    const notified = await app.invoke('plugin:notification|notify', { options: { title: 't' } });
    assert.equal(notified.ok, false);
    assert.match(notified.error, /^发送通知失败：/);
    assert.deepEqual(await app.invoke('plugin:app|bundle_type', {}), { ok: true, value: null });
    const badOpen = await app.invoke('plugin:shell|open', { path: 'file:///etc/passwd' });
    assert.equal(badOpen.ok, false);
    assert.match(badOpen.error, /failed regex validation/);
  });

  test('a failed check on the settings page says "检查更新失败" once, then the cause', async () => {
    await app.driver.findElement(By.xpath("//nav//button[contains(., '设置')]")).click();
    const button = await eventually(async () => {
      const found = await app.driver.findElements(By.xpath("//button[contains(., '检查更新')]"));
      return found.length === 1 && found[0];
    }, 10000, 'the check button');
    await button.click();
    const text = await eventually(async () => {
      const found = await app.driver.findElements(By.css('[data-testid=update-info]'));
      return found.length === 1 && (await found[0].getText());
    }, 30000, 'the check result');
    assert.match(text, /^检查更新失败: 无法连接更新服务器/);
    assert.equal(text.split('检查更新失败').length, 2, text);
    await app.driver.findElement(By.xpath("//nav//button[contains(., '概览')]")).click();
  });

  test('events emitted on command workers reach the page listeners', async () => {
    const got = await app.driver.executeAsyncScript(`
      const done = arguments[0];
      const V = window.__VELTRANE__;
      const logs = [];
      let logId;
      V.event.listen('feishu-install-log', (e) => logs.push(e.payload)).then((id) => {
        logId = id;
        return V.event.listen('feishu-install-exit', async (e) => {
          await V.event.unlisten(logId);
          done({ logs, exit: e.payload, event: e.event, idType: typeof e.id });
        });
      }).then(() => V.core.invoke('start_feishu_interactive_install'))
        .catch((err) => done({ error: String(err) }));
    `);
    assert.equal(got.error, undefined, JSON.stringify(got));
    assert.equal(got.event, 'feishu-install-exit');
    assert.equal(got.exit, '安装完成');
    assert.equal(got.idType, 'number');
    assert.ok(got.logs.some((l) => l.includes('onboarding 进行中')), JSON.stringify(got.logs));
    assert.ok(got.logs.includes('warning on stderr'), JSON.stringify(got.logs));
  });

  test('page events: emit reaches listeners until they unlisten', async () => {
    const got = await app.driver.executeAsyncScript(`
      const done = arguments[0];
      const V = window.__VELTRANE__;
      const seen = [];
      (async () => {
        const a = await V.event.listen('e2e-ping', (e) => seen.push(['a', e.payload]));
        const b = await V.event.listen('e2e-ping', (e) => seen.push(['b', e.payload]));
        await V.event.emit('e2e-ping', { n: 1 });
        await new Promise((r) => setTimeout(r, 200));
        await V.event.unlisten(a);
        await V.event.emit('e2e-ping', { n: 2 });
        await new Promise((r) => setTimeout(r, 200));
        await V.event.unlisten(b);
        await V.event.emit('e2e-ping', { n: 3 });
        await new Promise((r) => setTimeout(r, 200));
        done(seen);
      })().catch((e) => done(String(e)));
    `);
    assert.deepEqual(got, [['a', { n: 1 }], ['b', { n: 1 }], ['b', { n: 2 }]]);
  });

  test('assets: unknown paths give the index page, a missing file under /assets/ is a 404', async () => {
    const got = await app.driver.executeAsyncScript(`
      const done = arguments[0];
      (async () => {
        const script = document.querySelector('script[type=module]').getAttribute('src');
        const js = await fetch(script);
        const route = await fetch('/settings/advanced');
        const missing = await fetch('/assets/index-missing.js');
        done({ js: [js.status, js.headers.get('content-type')], route: [route.status, (await route.text()).includes('id="root"')],
               missing: missing.status });
      })().catch((e) => done(String(e)));
    `);
    assert.deepEqual(got, { js: [200, 'text/javascript'], route: [200, true], missing: 404 });
  });

  test('a target=_blank link opens through the desktop handler and the window stays', async () => {
    const before = await app.driver.getCurrentUrl();
    await app.driver.executeScript(`
      const a = document.createElement('a');
      a.id = 'e2e-link'; a.href = 'https://example.com/docs#e2e'; a.target = '_blank';
      a.innerHTML = '<span id="e2e-link-text">文档</span>';
      a.style = 'position:fixed;top:10px;left:10px;z-index:99999;font-size:24px;background:#fff';
      document.body.appendChild(a);`);
    await app.driver.findElement(By.id('e2e-link-text')).click();
    await eventually(() => readLines(home.openLog).includes('https://example.com/docs#e2e'), 10000,
                     'the fake xdg-open');
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(readLines(home.openLog).filter((l) => l === 'https://example.com/docs#e2e').length, 1,
                 'opened exactly once');
    assert.equal(await app.driver.getCurrentUrl(), before);
    assert.equal((await app.driver.getAllWindowHandles()).length, 1);
  });

  test('window.open and navigation to outside addresses on a click go to the desktop handler, never the window', async () => {
    const before = await app.driver.getCurrentUrl();
    await app.driver.executeScript(`
      const box = document.createElement('div');
      box.style = 'position:fixed;top:60px;left:10px;z-index:99999;background:#fff;font-size:24px';
      box.innerHTML = '<button id="e2e-win">窗口</button> <button id="e2e-mail">邮件</button> <button id="e2e-file">文件</button>';
      box.querySelector('#e2e-win').onclick = () => window.open('https://example.org/opened', '_blank');
      box.querySelector('#e2e-mail').onclick = () => { window.location.href = 'mailto:team@example.com'; };
      box.querySelector('#e2e-file').onclick = () => { window.location.href = 'file:///etc/passwd'; };
      document.body.appendChild(box);`);
    await app.driver.findElement(By.id('e2e-win')).click();
    await eventually(() => readLines(home.openLog).includes('https://example.org/opened'), 10000,
                     'window.open handed over');
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(readLines(home.openLog).filter((l) => l === 'https://example.org/opened').length, 1,
                 'opened exactly once');
    await app.driver.findElement(By.id('e2e-mail')).click();
    await eventually(() => readLines(home.openLog).includes('mailto:team@example.com'), 10000,
                     'mailto handed over');
    await app.driver.findElement(By.id('e2e-file')).click();
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(await app.driver.getCurrentUrl(), before);
    assert.ok(!readLines(home.openLog).some((l) => l.startsWith('file:')));
    assert.equal((await app.driver.getAllWindowHandles()).length, 1);
    await app.driver.executeScript(`document.getElementById('e2e-win').parentElement.remove();`);
  });
});

describe('start-up', () => {
  test('a bad log filter only warns; without a display the program stops with the abort signal', () => {
    const home = makeHome();
    const env = { ...process.env, ...home.env, VELTRANE_HELPER_LOG: 'info,veltrane_helper=loud' };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    const r = spawnSync(BIN, [], { env, encoding: 'utf8', timeout: 20000 });
    assert.equal(r.signal, 'SIGABRT', r.stderr);
    const lines = r.stderr.split('\n');
    const warning = lines.findIndex((l) => /^warning: .*loud.*, ignoring it$/.test(l));
    const start = lines.findIndex((l) => l.includes('🐚 Veltrane Helper 启动'));
    const fatal = lines.findIndex((l) => l.startsWith('运行应用程序时发生错误'));
    assert.ok(warning >= 0 && start > warning && fatal > start, r.stderr);
    assert.match(lines[fatal + 1], /^  at .*host\.cpp:\d+:\d+$/);
  });
});

describe('site data', () => {
  // Leaves through the process plugin, as the front end's exit does, and waits for the end.
  async function exitThroughPage(app) {
    const pid = app.appPid();
    await app.driver.executeScript(
      `window.__VELTRANE_INTERNALS__.invoke('plugin:process|exit', { code: 0 });`)
      .catch(() => {}); // the window may be gone before the script's answer
    await eventually(() => !fs.existsSync(`/proc/${pid}`), 10000, 'the program to exit');
  }

  // Starts the program, stores a value in the page's localStorage and leaves as the page does.
  async function storeLevelAndExit(home) {
    const app = await launch(home);
    try {
      await eventually(() => app.driver.executeScript('return !!window.__VELTRANE_INTERNALS__'));
      await app.driver.executeScript(`localStorage.setItem('LOG_LEVEL', 'debug');`);
      await exitThroughPage(app);
    } finally {
      await app.close();
    }
  }

  test('localStorage survives a restart (data directory derived from the identifier)', async () => {
    const home = makeHome();
    await storeLevelAndExit(home);
    assert.ok(fs.existsSync(path.join(home.env.XDG_DATA_HOME, 'com.veltrane.helper')));
    const app = await launch(home);
    try {
      assert.deepEqual(installationCalls(home), [], 'no installation ran');
      const level = await eventually(
        () => app.driver.executeScript(`return localStorage.getItem('LOG_LEVEL')`), 10000,
        'the stored level');
      assert.equal(level, 'debug');
    } finally {
      await app.close();
    }
  });

  test('relative XDG data and cache variables are ignored: site data stays in the home', async () => {
    const home = makeHome();
    // Relative to the working directory the program starts in, they point into the test's home.
    const beside = path.join(home.home, 'beside-cwd');
    home.env.XDG_DATA_HOME = path.relative(process.cwd(), path.join(beside, 'data'));
    home.env.XDG_CACHE_HOME = path.relative(process.cwd(), path.join(beside, 'cache'));
    await storeLevelAndExit(home);
    assert.ok(fs.existsSync(path.join(home.home, '.local/share/com.veltrane.helper')),
              'site data under ~/.local/share');
    assert.ok(!fs.existsSync(beside), 'nothing written relative to the working directory');
  });
});

describe('restart', () => {
  test('two restart calls in a row start one new instance, not two', async () => {
    const home = makeHome();
    // A copy of the program that is replaced, once running, by a script that logs its starts.
    const installed = path.join(home.home, 'usr/bin/veltrane-helper');
    fs.mkdirSync(path.dirname(installed), { recursive: true });
    fs.copyFileSync(BIN, installed);
    fs.chmodSync(installed, 0o755);
    const started = path.join(home.home, 'started.log');
    const app = await launch(home, {}, { binary: installed });
    try {
      await eventually(() => app.driver.executeScript('return !!window.__VELTRANE_INTERNALS__'));
      fs.writeFileSync(`${installed}.new`, `#!/bin/sh\necho started >> '${started}'\n`, { mode: 0o755 });
      fs.renameSync(`${installed}.new`, installed);
      const pid = app.appPid();
      await app.driver.executeScript(
        `const I = window.__VELTRANE_INTERNALS__;
         I.invoke('plugin:process|restart', {}).catch(() => {});
         I.invoke('plugin:process|restart', {}).catch(() => {});`).catch(() => {});
      await eventually(() => !fs.existsSync(`/proc/${pid}`), 10000, 'the program to exit');
      await eventually(() => fs.existsSync(started), 10000, 'the new instance');
      await new Promise((r) => setTimeout(r, 1000));
    } finally {
      await app.close();
    }
    assert.deepEqual(readLines(started), ['started']);
  });
});
