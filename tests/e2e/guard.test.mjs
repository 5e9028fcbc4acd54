// The window against hostile content: frames cannot call commands, one call cannot end the
// program, only what the user clicked reaches the desktop opener, the main frame always shows
// the application; and the app log's export and other downloads are saved by the window into
// the download folder, each reported to the page.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { By } from 'selenium-webdriver';
import { eventually, installationCalls, launch, makeHome, readLines } from './harness.mjs';

describe('window guards', () => {
  let app;
  let home;
  let downloads;

  before(async () => {
    home = makeHome();
    // The XDG download folder, as a desktop's user-dirs file names it.
    downloads = path.join(home.home, '下载');
    fs.mkdirSync(home.env.XDG_CONFIG_HOME, { recursive: true });
    fs.writeFileSync(path.join(home.env.XDG_CONFIG_HOME, 'user-dirs.dirs'),
                     'XDG_DOWNLOAD_DIR="$HOME/下载"\n');
    app = await launch(home);
    await eventually(() => app.driver.executeScript('return !!window.__VELTRANE_INTERNALS__'));
  });

  after(async () => {
    if (app) await app.close();
    if (home) assert.deepEqual(installationCalls(home), [], 'no installation ran');
  });

  const envFile = () => {
    try {
      return fs.readFileSync(path.join(home.home, '.veltrane/env'), 'utf8');
    } catch {
      return '';
    }
  };

  test('frames and direct posts to the message handler cannot call commands', async () => {
    const got = await app.driver.executeAsyncScript(`
      const done = arguments[0];
      const results = {};
      const frames = [['SANDBOXED', 'allow-scripts'], ['PLAIN', null]];
      window.addEventListener('message', function onMessage(e) {
        if (!e.data || !e.data.e2eFrame) return;
        results[e.data.e2eFrame] = e.data.r;
        if (Object.keys(results).length === frames.length + 2) {
          window.removeEventListener('message', onMessage);
          done(results);
        }
      });
      const post = (name, r) => window.postMessage({ e2eFrame: name, r: String(r) }, '*');
      // From the top page itself, without the bridge: a text and an object.
      const h = window.webkit.messageHandlers.veltrane_ipc;
      h.postMessage(JSON.stringify({ cmd: 'save_env_value', args: { key: 'E2E_FROM_TOP', value: 'x' } }))
        .then((r) => post('TOP_TEXT', r), (e) => post('TOP_TEXT', e));
      h.postMessage({ cmd: 'save_env_value', args: { key: 'E2E_FROM_TOP_OBJECT', value: 'x' } })
        .then((r) => post('TOP_OBJECT', r), (e) => post('TOP_OBJECT', e));
      for (const [name, sandbox] of frames) {
        const f = document.createElement('iframe');
        if (sandbox) f.setAttribute('sandbox', sandbox);
        f.style.display = 'none';
        f.srcdoc = '<script>' +
          'const post = (r) => parent.postMessage({ e2eFrame: "' + name + '", r: String(r) }, "*");' +
          'const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.veltrane_ipc;' +
          'if (!h) post("no handler"); else h.postMessage(JSON.stringify({ cmd: "save_env_value", ' +
          'args: { key: "E2E_FROM_' + name + '", value: "x" } })).then(post, post);' +
          '<\\/script>';
        document.body.appendChild(f);
      }
    `);
    const refused = { ok: false, error: "only the application's own page may call commands" };
    const answers = Object.fromEntries(Object.entries(got).map(([k, v]) => {
      try {
        return [k, JSON.parse(v)];
      } catch {
        return [k, v];
      }
    }));
    assert.deepEqual(answers, { TOP_TEXT: refused, TOP_OBJECT: refused, SANDBOXED: refused, PLAIN: refused });
    assert.doesNotMatch(envFile(), /E2E_FROM/);
    // The page's own bridge still works.
    const r = await app.invoke('save_env_value', { key: 'E2E_FROM_BRIDGE', value: 'y' });
    assert.equal(r.ok, true, JSON.stringify(r));
    assert.match(envFile(), /E2E_FROM_BRIDGE/);
  });

  test('a call nested 100,000 deep or larger than the limit is refused and the program lives on', async () => {
    const pid = app.appPid();
    assert.ok(pid, 'program process found');
    const deep = await app.driver.executeAsyncScript(`
      const done = arguments[0];
      const depth = 100000;
      const text = '{"cmd":"save_env_value","args":{"key":"E2E_DEEP","value":' +
                   '['.repeat(depth) + ']'.repeat(depth) + '}}';
      // The page cannot build such a value itself (its own serialiser would give up first),
      // so the bridge is handed the text.
      const real = JSON.stringify;
      JSON.stringify = () => text;
      let call;
      try {
        call = window.__VELTRANE_INTERNALS__.invoke('save_env_value', {});
      } finally {
        JSON.stringify = real;
      }
      call.then((value) => done({ ok: true, value }), (error) => done({ ok: false, error }));
    `);
    assert.deepEqual(deep, {
      ok: false,
      error: 'invalid args `value` for command `save_env_value`: recursion limit exceeded',
    });
    const big = await app.driver.executeAsyncScript(`
      const done = arguments[0];
      window.__VELTRANE_INTERNALS__.invoke('get_official_providers', { pad: 'x'.repeat(17 * 1024 * 1024) })
        .then((value) => done({ ok: true }), (error) => done({ ok: false, error }));
    `);
    assert.equal(big.ok, false);
    assert.match(big.error, /^invalid args `args` for command `get_official_providers`: the call of \d+ bytes exceeds the limit of 16777216 bytes$/);
    assert.equal(app.appPid(), pid, 'the same program answers');
    const r = await app.invoke('get_official_providers', {});
    assert.equal(r.ok, true, JSON.stringify(r));
    assert.doesNotMatch(envFile(), /E2E_DEEP/);
  });

  test('the desktop opener gets only addresses the user clicked', async () => {
    const before = await app.driver.getCurrentUrl();
    // Without a user action: a hidden frame, window.open and a navigation by script.
    await app.driver.executeScript(`
      const f = document.createElement('iframe');
      f.style.display = 'none';
      f.src = 'https://example.net/hidden-frame';
      document.body.appendChild(f);
      window.open('https://example.net/script-open', '_blank');
      setTimeout(() => { window.location.href = 'https://example.net/script-navigation'; }, 0);
    `);
    await new Promise((r) => setTimeout(r, 500));
    // With one: a button that opens a window, a plain link.
    await app.driver.executeScript(`
      const box = document.createElement('div');
      box.style = 'position:fixed;top:10px;left:10px;z-index:99999;background:#fff;font-size:24px';
      box.innerHTML = '<button id="e2e-open">打开</button> <a id="e2e-plain" href="https://example.net/clicked-link">链接</a>';
      box.querySelector('button').onclick = () => window.open('https://example.net/clicked-open', '_blank');
      document.body.appendChild(box);`);
    await app.driver.findElement(By.id('e2e-open')).click();
    await app.driver.findElement(By.id('e2e-plain')).click();
    await eventually(() => {
      const opened = readLines(home.openLog);
      return opened.includes('https://example.net/clicked-open') &&
             opened.includes('https://example.net/clicked-link');
    }, 10000, 'the clicked addresses handed over');
    await new Promise((r) => setTimeout(r, 300));
    assert.deepEqual(readLines(home.openLog).filter((l) => l.includes('example.net')).sort(),
                     ['https://example.net/clicked-link', 'https://example.net/clicked-open']);
    assert.equal(await app.driver.getCurrentUrl(), before);
    assert.equal((await app.driver.getAllWindowHandles()).length, 1);
    await app.driver.executeScript(`document.getElementById('e2e-open').parentElement.remove();
      document.querySelectorAll('iframe').forEach((f) => f.remove());`);
    const log = fs.readFileSync(app.logFile, 'utf8');
    assert.match(log, /拒绝打开不是由用户操作发起的地址 https:\/\/example\.net\/script-open/);
  });

  test('the app log export is saved in the download folder, never over an earlier file', async () => {
    await app.driver.executeScript(`window.logStore.add({ timestamp: new Date(), level: 'warn',
      module: 'E2E', message: '导出测试 第一行', args: [{ n: 1 }] });`);
    await app.driver.findElement(By.xpath("//nav//button[contains(., '高级')]")).click();
    const exportButton = await eventually(
      async () => (await app.driver.findElements(By.css('button[title="导出日志"]')))[0], 10000,
      'the export button');
    const saved = () => (fs.existsSync(downloads) ? fs.readdirSync(downloads).sort() : []);
    await exportButton.click();
    await eventually(() => saved().length === 1, 15000, 'the exported file');
    const [first] = saved();
    assert.match(first, /^veltrane-helper-logs-\d{4}-\d{2}-\d{2}\.txt$/);
    const text = fs.readFileSync(path.join(downloads, first), 'utf8');
    assert.match(text, /^\[\d{2}:\d{2}:\d{2}\] \[WARN\] \[E2E\] 导出测试 第一行 \[\{"n":1\}\]$/m);
    for (const line of text.split('\n'))
      assert.match(line, /^\[\d{2}:\d{2}:\d{2}\] \[(DEBUG|INFO|WARN|ERROR)\] \[[^\]]+\] /);
    const note = await eventually(async () => {
      const el = await app.driver.findElements(By.css('[data-testid=app-log-export-note]'));
      return el.length && (await el[0].getText());
    }, 10000, 'where the file went');
    assert.equal(note, `日志已导出到 ${path.join(downloads, first)}`);

    await app.driver.executeScript(`window.logStore.add({ timestamp: new Date(), level: 'info',
      module: 'E2E', message: '导出测试 第二行', args: [] });`);
    await exportButton.click();
    await eventually(() => saved().length === 2, 15000, 'the second exported file');
    const second = saved().find((f) => f !== first);
    assert.equal(second, first.replace(/\.txt$/, ' (1).txt'));
    assert.match(fs.readFileSync(path.join(downloads, second), 'utf8'), /导出测试 第二行/);
    assert.equal(fs.readFileSync(path.join(downloads, first), 'utf8'), text, 'the first file is kept');
    await eventually(async () => (await app.driver.findElement(
      By.css('[data-testid=app-log-export-note]')).getText()).endsWith(second), 10000, 'the second note');
  });

  test('a long download name is shortened before its extension, and every download is reported', async () => {
    // A link the user clicks, saving a blob of the page's own with the given name; answers
    // the download-finished payload that follows.
    const download = async (name) => {
      await app.driver.executeAsyncScript(`
        const [name, done] = arguments;
        window.__e2eSaved = [];
        const listening = window.__e2eListening ||
          window.__VELTRANE__.event.listen('download-finished', (e) => window.__e2eSaved.push(e.payload));
        window.__e2eListening = listening;
        const a = document.createElement('a');
        a.id = 'e2e-download';
        a.textContent = 'save';
        a.download = name;
        a.href = URL.createObjectURL(new Blob(['长名字的文件'], { type: 'text/plain' }));
        a.style.cssText = 'position:fixed;top:8px;left:8px;z-index:99999;padding:24px;background:#fff';
        document.body.appendChild(a);
        listening.then(() => done(), () => done());`, name);
      await app.driver.findElement(By.id('e2e-download')).click();
      const [payload] = await eventually(
        async () => { const got = await app.driver.executeScript('return window.__e2eSaved;');
                      return got.length && got; }, 15000, 'download-finished');
      await app.driver.executeScript(`document.getElementById('e2e-download').remove();`);
      return payload;
    };

    const short = '中'.repeat(65) + '.txt';  // 199 bytes: 70 characters do not fit in 200 with ".txt"
    const saved = await download('中'.repeat(70) + '.txt');
    assert.deepEqual(saved, { fileName: short, path: path.join(downloads, short), error: null });
    assert.equal(fs.readFileSync(path.join(downloads, short), 'utf8'), '长名字的文件');

    // The download folder cannot be made: the failure is reported, nothing is saved.
    const aside = `${downloads}.aside`;
    fs.renameSync(downloads, aside);
    fs.writeFileSync(downloads, 'not a folder');
    try {
      const failed = await download('日志.txt');
      assert.equal(failed.fileName, '日志.txt');
      assert.equal(failed.path, null);
      assert.match(failed.error, /^无法创建下载目录 /);
    } finally {
      fs.rmSync(downloads);
      fs.renameSync(aside, downloads);
    }
  });

  test('the main frame sent to an empty document returns to the application', async () => {
    await app.driver.executeScript(`window.location.href = 'about:blank';`);
    await eventually(async () => {
      const url = await app.driver.getCurrentUrl();
      return url.startsWith('veltrane://localhost/') &&
             await app.driver.executeScript('return !!window.__VELTRANE_INTERNALS__');
    }, 20000, 'the application page again');
    const r = await app.invoke('get_official_providers', {});
    assert.equal(r.ok, true, JSON.stringify(r));
  });
});
