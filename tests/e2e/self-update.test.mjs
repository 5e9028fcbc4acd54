// The self-update in the real window: the test build of the program checks a local HTTPS feed
// (certificate authority and minisign key made here), the banner offers the new version,
// "立即更新" downloads with progress, replaces the AppImage and relaunches it.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';
import { By } from 'selenium-webdriver';
import { TEST_BIN, eventually, launch, makeHome } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');

function run(program, args) {
  execFileSync(program, args, { stdio: ['ignore', 'pipe', 'pipe'] });
}

// Keys, certificates, the feed's files and the server.
async function startFeed(dir, packageContent, debContent) {
  const www = path.join(dir, 'www');
  fs.mkdirSync(www, { recursive: true });
  run('minisign', ['-G', '-W', '-p', path.join(dir, 'test.pub'), '-s', path.join(dir, 'test.key')]);
  run('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', path.join(dir, 'ca.key'),
                  '-out', path.join(dir, 'ca.pem'), '-days', '2', '-subj', '/CN=E2E Update CA']);
  run('openssl', ['req', '-newkey', 'rsa:2048', '-nodes', '-keyout', path.join(dir, 'server.key'),
                  '-out', path.join(dir, 'server.csr'), '-subj', '/CN=127.0.0.1']);
  fs.writeFileSync(path.join(dir, 'ext'), 'subjectAltName=IP:127.0.0.1\n');
  run('openssl', ['x509', '-req', '-in', path.join(dir, 'server.csr'), '-CA', path.join(dir, 'ca.pem'),
                  '-CAkey', path.join(dir, 'ca.key'), '-CAcreateserial', '-out',
                  path.join(dir, 'server.pem'), '-days', '2', '-extfile', path.join(dir, 'ext')]);
  const pkg = path.join(www, 'Veltrane_Helper-2.7.0.AppImage');
  fs.writeFileSync(pkg, packageContent);
  const sign = (file) => execFileSync(path.join(root, 'scripts/sign-update.sh'),
                                      [file, '2.7.0', path.join(dir, 'test.key')]).toString().trim();
  const signature = sign(pkg);
  const deb = path.join(www, 'veltrane-helper_2.7.0_amd64.deb');
  fs.writeFileSync(deb, debContent);
  const debSignature = sign(deb);
  const portFile = path.join(dir, 'port');
  const server = spawn(path.join(root, 'tests/fakes/update-feed'),
                       [www, '--cert', path.join(dir, 'server.pem'), '--key', path.join(dir, 'server.key'),
                        '--port-file', portFile, '--ttl', '600'], { stdio: 'ignore' });
  const port = await eventually(() => fs.existsSync(portFile) && fs.readFileSync(portFile, 'utf8'),
                                10000, 'the feed port');
  fs.writeFileSync(path.join(www, 'latest.json'), JSON.stringify({
    version: '2.7.0',
    notes: '新版本',
    pub_date: '2026-12-01T08:00:00Z',
    platforms: {
      'linux-x86_64-appimage': {
        url: `https://127.0.0.1:${port}/slow/Veltrane_Helper-2.7.0.AppImage`,
        signature,
      },
      'linux-x86_64-deb': {
        url: `https://127.0.0.1:${port}/slow/veltrane-helper_2.7.0_amd64.deb`,
        signature: debSignature,
      },
    },
  }));
  return {
    server,
    www,
    env: {
      VELTRANE_HELPER_TEST_UPDATE_ENDPOINT: `https://127.0.0.1:${port}/latest.json`,
      VELTRANE_HELPER_TEST_UPDATE_PUBKEY: Buffer.from(fs.readFileSync(path.join(dir, 'test.pub'))).toString('base64'),
      VELTRANE_HELPER_TEST_UPDATE_CA_FILE: path.join(dir, 'ca.pem'),
    },
  };
}

// The "new version": an ELF program with the AppImage type-2 mark (bytes 8 to 10) that records
// that it was started, and with which arguments; padded to 3 MB so the progress can be read.
function buildNewAppImage(dir, relaunchLog) {
  const src = path.join(dir, 'new-version.c');
  fs.writeFileSync(src, `#include <stdio.h>
int main(int argc, char** argv) {
  FILE* f = fopen(${JSON.stringify(relaunchLog)}, "a");
  if (!f) return 1;
  fputs("started ", f);
  for (int i = 1; i < argc; ++i) fprintf(f, i > 1 ? " %s" : "%s", argv[i]);
  fputc('\\n', f);
  return fclose(f) != 0;
}
`);
  const out = path.join(dir, 'new-version');
  run('cc', ['-o', out, src]);
  const elf = fs.readFileSync(out);
  elf[8] = 0x41;
  elf[9] = 0x49;
  elf[10] = 0x02;
  return Buffer.concat([elf, Buffer.alloc(3 * 1024 * 1024 - elf.length, '#')]);
}

// An AppImage's tree as its runtime mounts it: the program under $APPDIR/usr/bin.
function makeAppDir(home, name) {
  const appDir = path.join(home, name);
  fs.mkdirSync(path.join(appDir, 'usr/bin'), { recursive: true });
  const exe = path.join(appDir, 'usr/bin/veltrane-helper');
  fs.copyFileSync(TEST_BIN, exe);
  fs.chmodSync(exe, 0o755);
  return { appDir, exe };
}

function openBanner(app) {
  return eventually(async () => {
    const found = await app.driver.findElements(By.css('[data-testid=app-update-banner]'));
    return found.length === 1 && found[0];
  }, 30000, 'the application update banner');
}

// Presses "立即更新" and records in window.__bannerTexts every text the banner shows from then
// on, however briefly. Gives the button.
async function pressUntilStarted(app, banner) {
  await app.driver.executeScript(`
    const el = document.querySelector('[data-testid=app-update-banner]');
    window.__bannerTexts = [];
    new MutationObserver(() => window.__bannerTexts.push(el.innerText))
      .observe(el, { subtree: true, childList: true, characterData: true });`);
  // The banner slides in from above, and a click during the slide may land beside the button:
  // click until the banner starts changing (a click once the download runs does nothing).
  const button = await banner.findElement(By.xpath(".//button[contains(., '立即更新')]"));
  await eventually(async () => {
    try {
      await button.click();
    } catch {}
    await new Promise((r) => setTimeout(r, 300));
    return app.driver.executeScript('return window.__bannerTexts.length > 0');
  }, 15000, 'the download to start');
  return button;
}

// Waits for the relaunch while keeping the banner texts read before the page went away.
async function installFromBanner(app, relaunchLog) {
  const banner = await eventually(async () => {
    const found = await app.driver.findElements(By.css('[data-testid=app-update-banner]'));
    return found.length === 1 && found[0];
  }, 30000, 'the application update banner');
  // innerText: WebDriver's element text is empty while the banner still slides in.
  const text = await app.driver.executeScript('return arguments[0].innerText', banner);
  assert.match(text, /发现青鹭管家新版本 2\.7\.0/);
  assert.match(text, /当前版本: 2\.6\.1/);
  await pressUntilStarted(app, banner);
  let texts = [];
  await eventually(async () => {
    try {
      texts = (await app.driver.executeScript('return window.__bannerTexts')) ?? texts;
    } catch {}
    return fs.existsSync(relaunchLog);
  }, 60000, 'the relaunched new version');
  assert.ok(texts.some((t) => /正在下载 \d+\.\d \/ 3\.0 MB/.test(t)),
            `download progress shown: ${texts.join(' | ')}`);
  assert.match(fs.readFileSync(relaunchLog, 'utf8'), /^started /);
}

describe('self-update', () => {
  let feed;
  let home;
  let relaunchLog;
  let newContent;
  let debContent;
  const apps = [];

  before(async () => {
    assert.ok(TEST_BIN && fs.existsSync(TEST_BIN), `the test build of the program is built (${TEST_BIN})`);
    home = makeHome('self-update');
    const dir = path.join(home.home, 'feed');
    fs.mkdirSync(dir, { recursive: true });
    relaunchLog = path.join(home.home, 'relaunched.log');
    newContent = buildNewAppImage(dir, relaunchLog);
    debContent = '!<arch>\ndebian-binary   \n' + 'd'.repeat(3 * 1024 * 1024);
    feed = await startFeed(dir, newContent, debContent);
  });

  after(async () => {
    for (const app of apps) await app.close();
    if (feed) feed.server.kill('SIGTERM');
  });

  test('AppImage: the banner offers 2.7.0; 立即更新 shows progress, replaces the file and relaunches it', async () => {
    fs.rmSync(relaunchLog, { force: true });
    const dir = path.join(home.home, 'Applications');
    fs.mkdirSync(dir, { recursive: true });
    const appImage = path.join(dir, 'Veltrane_Helper.AppImage');
    fs.writeFileSync(appImage, '#!/bin/sh\necho old\n', { mode: 0o755 });
    // What a download cut off by a crash left a minute ago: swept at the start.
    const leftover = path.join(dir, '.Veltrane_Helper.AppImage.update-Ab12Cd');
    fs.writeFileSync(leftover, 'partial', { mode: 0o600 });
    const minuteAgo = new Date(Date.now() - 60000);
    fs.utimesSync(leftover, minuteAgo, minuteAgo);
    const { appDir, exe } = makeAppDir(home.home, 'AppDir');
    const app = await launch(home, { ...feed.env, APPIMAGE: appImage, APPDIR: appDir }, { binary: exe });
    apps.push(app);
    assert.deepEqual(await app.invoke('plugin:app|bundle_type', {}), { ok: true, value: 'appimage' });
    await installFromBanner(app, relaunchLog);
    assert.ok(fs.readFileSync(appImage).equals(newContent), 'the AppImage was replaced');
    assert.equal(fs.statSync(appImage).mode & 0o777, 0o755);
    assert.deepEqual(fs.readdirSync(dir), ['Veltrane_Helper.AppImage']);
  });

  test('AppImage: quitting during the download leaves nothing beside the AppImage', async () => {
    const dir = path.join(home.home, 'Quitting');
    fs.mkdirSync(dir, { recursive: true });
    const appImage = path.join(dir, 'Veltrane_Helper.AppImage');
    fs.writeFileSync(appImage, '#!/bin/sh\necho old\n', { mode: 0o755 });
    const manifest = path.join(feed.www, 'latest.json');
    const original = fs.readFileSync(manifest, 'utf8');
    // A package that trickles in: the download is still under way when the program quits.
    fs.writeFileSync(manifest, original.replace('/slow/Veltrane_Helper', '/trickle/Veltrane_Helper'));
    try {
      const { appDir, exe } = makeAppDir(home.home, 'QuittingAppDir');
      const app = await launch(home, { ...feed.env, APPIMAGE: appImage, APPDIR: appDir }, { binary: exe });
      apps.push(app);
      const banner = await openBanner(app);
      const button = await banner.findElement(By.xpath(".//button[contains(., '立即更新')]"));
      await eventually(async () => {
        try {
          await button.click();
        } catch {}
        return fs.readdirSync(dir).length === 2;
      }, 15000, 'the download to start beside the AppImage');
      const pid = app.appPid();
      assert.ok(pid, 'the program is running');
      await app.invoke('plugin:process|exit', {}).catch(() => {});
      await eventually(() => !fs.existsSync(`/proc/${pid}`), 15000, 'the program to end');
    } finally {
      fs.writeFileSync(manifest, original);
    }
    assert.deepEqual(fs.readdirSync(dir), ['Veltrane_Helper.AppImage']);
    assert.equal(fs.readFileSync(appImage, 'utf8'), '#!/bin/sh\necho old\n');
  });

  test('a copy started from inside another AppImage is not taken for that AppImage', async () => {
    // A terminal shipped as an AppImage hands its APPIMAGE and APPDIR to what it starts.
    const other = path.join(home.home, 'Terminal.AppImage');
    fs.writeFileSync(other, 'the other program\n', { mode: 0o755 });
    const app = await launch(home, { ...feed.env, APPIMAGE: other, APPDIR: path.join(home.home, '.mount_term') },
                             { binary: TEST_BIN });
    apps.push(app);
    // This build runs from its tree: no package installed it, so it says where to get 2.7.0.
    assert.deepEqual(await app.invoke('plugin:app|bundle_type', {}), { ok: true, value: null });
    const checked = await app.invoke('plugin:updater|check', {});
    assert.equal(checked.ok, false);
    assert.match(checked.error, /无法自行更新/);
    assert.equal(fs.readFileSync(other, 'utf8'), 'the other program\n');
  });

  // An "installed" copy of the program that dpkg owns; the fake pkexec records each call and
  // upgrades it by renaming a new program over it, as dpkg does, or, while `refuse` exists,
  // says the administrator prompt was cancelled (exit 126).
  function fakeDebInstall(name) {
    const base = path.join(home.home, name);
    const prefix = path.join(base, 'usr/bin');
    fs.mkdirSync(prefix, { recursive: true });
    const installed = path.join(prefix, 'veltrane-helper');
    fs.copyFileSync(TEST_BIN, installed);
    fs.chmodSync(installed, 0o755);
    const bin = path.join(base, 'fake-bin');
    fs.mkdirSync(bin, { recursive: true });
    const pkexecLog = path.join(base, 'pkexec.log');
    const received = path.join(base, 'pkexec-package');
    const refuse = path.join(base, 'refuse');
    fs.writeFileSync(path.join(bin, 'dpkg-query'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
    fs.writeFileSync(path.join(bin, 'pkexec'), [
      '#!/bin/sh',
      `printf '%s\\n' "$@" >> '${pkexecLog}'`,
      `if [ -e '${refuse}' ]; then rm -f '${refuse}'; exit 126; fi`,
      `cp "$3" '${received}'`,
      `printf '#!/bin/sh\\nprintf "started %%s\\\\n" "$*" >> ${relaunchLog}\\n' > '${installed}.new'`,
      `chmod 755 '${installed}.new'`,
      `mv -f '${installed}.new' '${installed}'`,
      '',
    ].join('\n'), { mode: 0o755 });
    const env = { ...feed.env, PATH: `${bin}:${path.join(here, 'fakes')}:${process.env.PATH}` };
    return { installed, env, pkexecLog, received, refuse };
  }

  test('Debian package: pkexec dpkg -i gets the verified package, the replaced program is relaunched', async () => {
    fs.rmSync(relaunchLog, { force: true });
    const deb = fakeDebInstall('deb');
    const app = await launch(home, deb.env, { binary: deb.installed });
    apps.push(app);
    assert.deepEqual(await app.invoke('plugin:app|bundle_type', {}), { ok: true, value: 'deb' });
    await installFromBanner(app, relaunchLog);
    const args = fs.readFileSync(deb.pkexecLog, 'utf8').split('\n');
    assert.deepEqual(args.slice(0, 2), ['dpkg', '-i']);
    assert.equal(fs.readFileSync(deb.received, 'latin1'), debContent);
    assert.ok(!fs.existsSync(args[2]), 'the downloaded package is removed after the installation');
  });

  test('Debian package: a cancelled administrator prompt is shown, and 立即更新 again installs', async () => {
    fs.rmSync(relaunchLog, { force: true });
    const deb = fakeDebInstall('deb-cancelled');
    fs.writeFileSync(deb.refuse, '');
    const app = await launch(home, deb.env, { binary: deb.installed });
    apps.push(app);
    const banner = await openBanner(app);
    const button = await pressUntilStarted(app, banner);
    const error = await eventually(async () => {
      const found = await app.driver.findElements(By.css('[data-testid=app-update-error]'));
      return found.length === 1 && found[0];
    }, 60000, 'the failure in the banner');
    assert.equal(await app.driver.executeScript('return arguments[0].innerText', error),
                 '更新安装失败: 未获得管理员授权，安装已取消');
    assert.ok(await button.isEnabled(), '立即更新 can be pressed again');
    const [first] = fs.readFileSync(deb.pkexecLog, 'utf8').split('\n').slice(2, 3);
    assert.ok(!fs.existsSync(path.dirname(first)), 'the refused package is removed with its directory');
    await installFromBanner(app, relaunchLog);
    const args = fs.readFileSync(deb.pkexecLog, 'utf8').trim().split('\n');
    assert.deepEqual([args.length, args[3], args[4]], [6, 'dpkg', '-i']);
    assert.equal(fs.readFileSync(deb.received, 'latin1'), debContent);
    assert.ok(!fs.existsSync(path.dirname(args[5])), 'the downloaded package is removed after the installation');
  });

  test("Debian package: the updater's own install, refused once, downloads again and installs", async () => {
    const deb = fakeDebInstall('deb-install-again');
    fs.writeFileSync(deb.refuse, '');
    const app = await launch(home, deb.env, { binary: deb.installed });
    apps.push(app);
    const checked = await app.invoke('plugin:updater|check', {});
    assert.equal(checked.ok, true, checked.error);
    const rid = { rid: checked.value.rid };
    assert.deepEqual(await app.invoke('plugin:updater|download', rid), { ok: true, value: null });
    assert.deepEqual(await app.invoke('plugin:updater|install', rid),
                     { ok: false, error: '未获得管理员授权，安装已取消', type: 'string' });
    assert.deepEqual(await app.invoke('plugin:updater|install', rid), { ok: true, value: null });
    const args = fs.readFileSync(deb.pkexecLog, 'utf8').trim().split('\n');
    assert.deepEqual([args.length, args[3], args[4]], [6, 'dpkg', '-i']);
    assert.equal(fs.readFileSync(deb.received, 'latin1'), debContent);
    for (const file of [args[2], args[5]]) assert.ok(!fs.existsSync(path.dirname(file)), `${file} is removed`);
  });
});
