// The main road in the real window, from an empty account to a running gateway, with the real
// Node.js archive and the real npm installing a fake agent from a local HTTPS registry that
// answers under the mirror's own host name. Runs only inside the namespace that
// tests/e2e/road/netns.sh prepares (tests/e2e/run.sh starts it; it needs root for `unshare`).
// Screenshots of each step go to $VH_E2E_OUT (default build/e2e-road).
import assert from 'node:assert/strict';
import { execFile, execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';
import { By } from 'selenium-webdriver';
import { WORK, eventually, launch, makeHome, readLines } from '../harness.mjs';
import { CHANNEL_PLUGINS, FEISHU_ONBOARDING, packAgent, packPlugins } from './packages.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../../..');
const NODE_ARCHIVE = path.join(root, 'resources/node-linux-x64.tar.gz');
const OUT = process.env.VH_E2E_OUT || path.join(root, 'build/e2e-road');
const HOSTS = (process.env.VH_ROAD_HOSTS || '').split(' ').filter(Boolean);
const API_KEY = 'sk-road-test-0123456789abcdef';

const skip = process.env.VH_ROAD_NETNS === '1'
  ? false
  : process.env.VH_ROAD_SKIP || 'run through tests/e2e/run.sh, which prepares the namespace';

// ---------------------------------------------------------------------------------------------
// Fixtures: packages, resource directories, certificate and registry.

const work = path.join(WORK || '/tmp', 'road');
const fixtures = {};

function makeCertificate(dir) {
  fs.mkdirSync(dir, { recursive: true });
  const run = (args) => execFileSync('openssl', args, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
  run(['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=Road Test CA',
       '-keyout', 'ca.key', '-out', 'ca.pem']);
  run(['req', '-newkey', 'rsa:2048', '-nodes', '-subj', `/CN=${HOSTS[0]}`,
       '-keyout', 'server.key', '-out', 'server.csr']);
  fs.writeFileSync(path.join(dir, 'san.ext'),
                   `subjectAltName=${[...HOSTS.map((h) => `DNS:${h}`), 'IP:127.0.0.1'].join(',')}\n`);
  run(['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
       '-days', '2', '-extfile', 'san.ext', '-out', 'server.pem']);
  return { ca: path.join(dir, 'ca.pem'), cert: path.join(dir, 'server.pem'), key: path.join(dir, 'server.key') };
}

// A resource directory as the program's resource lookup reads it: resources/ with the Node.js
// archive and, when asked, the plugin packages.
function makeResourceDir(dir, withPlugins) {
  fs.mkdirSync(path.join(dir, 'resources'), { recursive: true });
  fs.symlinkSync(NODE_ARCHIVE, path.join(dir, 'resources/node-linux-x64.tar.gz'));
  if (withPlugins) {
    fs.mkdirSync(path.join(dir, 'resources/plugins'));
    for (const f of [...CHANNEL_PLUGINS.map((p) => `plugins/${p.file}`), FEISHU_ONBOARDING.file])
      fs.copyFileSync(path.join(fixtures.packages, f), path.join(dir, 'resources', f));
  }
  return dir;
}

let registry = null;

// The registry on 127.0.0.1:443, HTTPS with the test's certificate, under the mirror's name.
async function startRegistry() {
  const portFile = path.join(work, `registry-port-${Date.now()}`);
  const child = spawn('python3', [
    path.join(root, 'tests/fakes/npm-registry'), fixtures.registryDir, '--port-file', portFile,
    '--port', '443', '--tls-cert', fixtures.tls.cert, '--tls-key', fixtures.tls.key,
    '--base-url', `https://${HOSTS[0]}`, '--ttl', '900',
  ], { stdio: ['ignore', 'ignore', 'inherit'] });
  await eventually(() => fs.existsSync(portFile), 15000, 'the registry to listen');
  registry = child;
}

async function stopRegistry() {
  if (!registry) return;
  const child = registry;
  registry = null;
  if (child.exitCode !== null) return;
  const exited = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  await exited;
}

// A session bus of the test's own, so that no bus or accessibility service is started on the
// program's behalf with its HOME (they would outlive it); it runs with a HOME of its own.
let bus = null;

async function startBus() {
  const busHome = path.join(work, 'bus-home');
  fs.mkdirSync(path.join(busHome, 'run'), { recursive: true, mode: 0o700 });
  const child = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], {
    env: { ...process.env, HOME: busHome, XDG_RUNTIME_DIR: path.join(busHome, 'run') },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  let out = '';
  child.stdout.on('data', (d) => (out += d));
  const address = await eventually(() => out.includes('\n') && out.split('\n')[0].trim(), 15000, 'the session bus');
  bus = { child, address, home: busHome };
}

async function stopBus() {
  if (!bus) return;
  const { child, home } = bus;
  bus = null;
  if (child.exitCode === null) {
    const exited = new Promise((r) => child.once('exit', r));
    child.kill('SIGTERM');
    await exited;
  }
  // Services the bus started end with it; any that lingers was started by this test.
  await eventually(() => processesOf(home).length === 0, 10000, 'the bus services to end').catch(() => {
    for (const p of processesOf(home)) process.kill(Number(p.split(' ')[0]), 'SIGTERM');
  });
}

const registryRequests = () => readLines(path.join(fixtures.registryDir, 'requests.log'));

// ---------------------------------------------------------------------------------------------
// Window helpers.

function screenshots(name) {
  const dir = path.join(OUT, name);
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  let n = 0;
  // The X screen, not WebDriver's page snapshot: that one can stall for good while the page
  // animates, and the driver's session with it.
  return async (app, step) => {
    const file = path.join(dir, `${String(++n).padStart(2, '0')}-${step}.png`);
    await new Promise((r) => setTimeout(r, 600));  // let the step's entry animation finish
    await new Promise((resolve) => {
      execFile('import', ['-window', 'root', file], { timeout: 20000 }, (err) => {
        if (err) console.log(`screenshot ${file} failed: ${err.message}`);
        resolve();
      });
    });
    return file;
  };
}

// A WebDriver call that has not answered in `ms` fails instead of holding the test for good.
function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => (timer = setTimeout(() => reject(new Error(`${what}: no answer in ${ms} ms`)), ms))),
  ]).finally(() => clearTimeout(timer));
}

const bodyText = (app) =>
  withTimeout(app.driver.executeScript('return document.body.innerText'), 20000, 'body text');

// Clicks the first shown and enabled button whose text holds `text` (is `text`, when `exact`)
// or whose title is `text`.
async function clickButton(app, text, { timeout = 15000, exact = false } = {}) {
  const match = exact ? `normalize-space(.)='${text}'` : `contains(normalize-space(.), '${text}')`;
  const xpath = `//button[${match} or @title='${text}']`;
  const button = await eventually(async () => {
    for (const b of await app.driver.findElements(By.xpath(xpath)))
      if ((await b.isDisplayed()) && (await b.isEnabled())) return b;
    return null;
  }, timeout, `the button ${text}`);
  await button.click();
}

// What the wizard shows: each component row's text, the open log panel, an open dialog.
const wizardView = (app) => withTimeout(app.driver.executeScript(`
  const rows = {};
  for (const e of document.querySelectorAll('[data-testid^="component-"]')) rows[e.dataset.testid.slice(10)] = e.innerText;
  const dialog = document.querySelector('[role="dialog"]');
  return { rows, log: document.querySelector('[data-testid="install-log"]')?.innerText ?? '',
           body: document.body.innerText, dialog: dialog ? dialog.innerText : null };`), 20000, 'wizard view');

// Follows an installation until `done(view)` holds: opens the log panel once, keeps every text
// each row showed and the longest log seen, and takes one screenshot while it runs.
async function followInstallation(app, shot, done, timeout) {
  const seen = { rows: {}, log: '', view: null };
  let opened = false;
  let shotTaken = false;
  const deadline = Date.now() + timeout;
  while (Date.now() < deadline) {
    const view = await wizardView(app);
    seen.view = view;
    for (const [k, t] of Object.entries(view.rows)) (seen.rows[k] ||= new Set()).add(t.split('\n')[1] ?? t);
    if (view.log.length > seen.log.length) seen.log = view.log;
    if (done(view)) return seen;
    if (!opened && view.body.includes('显示运行日志')) {
      opened = true;
      await clickButton(app, '显示运行日志').catch(() => {});
    }
    if (!shotTaken && opened && view.log.includes('正在安装 Veltrane')) {
      shotTaken = true;
      await shot(app, 'installing');
    }
    await new Promise((r) => setTimeout(r, 150));
  }
  throw new Error(`the installation did not end in ${timeout} ms; last view: ${JSON.stringify(seen.view)}`);
}

async function acceptDisclaimer(app, shot) {
  await eventually(async () => (await bodyText(app)).includes('重要提示与免责声明'), 30000, 'the disclaimer');
  await shot(app, 'disclaimer');
  await clickButton(app, '我已阅读并理解，确认安装');
}

// Every process whose environment names this HOME: the program, its web processes, the
// agent's runs and the gateway.
function processesOf(home) {
  const found = [];
  for (const pid of fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    if (Number(pid) === process.pid) continue;
    try {
      const env = fs.readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0');
      if (env.includes(`HOME=${home}`))
        found.push(`${pid} ${fs.readFileSync(`/proc/${pid}/cmdline`, 'latin1').replaceAll('\0', ' ')}`);
    } catch {}
  }
  return found;
}

function listenersOn(port) {
  try {
    return execFileSync('lsof', ['-ti', `:${port}`], { encoding: 'utf8' }).split('\n').filter(Boolean);
  } catch {
    return [];
  }
}

function appEnv(home, resourceDir, extra = {}) {
  return {
    VELTRANE_HELPER_RESOURCE_DIR: resourceDir,
    NODE_EXTRA_CA_CERTS: fixtures.tls.ca,
    DBUS_SESSION_BUS_ADDRESS: bus.address,
    VELTRANE_FAKE_LOG: path.join(home.home, 'agent-calls.log'),
    VELTRANE_FAKE_GATEWAY_TTL: '900',
    // The harness sends every other HTTPS request to a dead proxy; the mirror's names lead to the
    // local registry inside this namespace.
    no_proxy: ['127.0.0.1', 'localhost', ...HOSTS].join(','),
    NO_PROXY: ['127.0.0.1', 'localhost', ...HOSTS].join(','),
    ...extra,
  };
}

const agentCalls = (home) => readLines(path.join(home.home, 'agent-calls.log')).map((l) => JSON.parse(l).argv.join(' '));

// ---------------------------------------------------------------------------------------------

describe('main road', { skip }, () => {
  const started = Date.now();

  before(async () => {
    assert.ok(fs.existsSync(NODE_ARCHIVE), `${NODE_ARCHIVE} is missing (scripts/pack-node.sh)`);
    assert.ok(HOSTS.length > 0, 'VH_ROAD_HOSTS names the mirror');
    fs.rmSync(work, { recursive: true, force: true });
    fs.mkdirSync(work, { recursive: true });
    fixtures.registryDir = path.join(work, 'registry');
    fixtures.agentFile = packAgent(fixtures.registryDir, work);
    fixtures.packages = path.join(work, 'packages');
    packPlugins(path.join(fixtures.packages, 'plugins'), fixtures.packages, work);
    fixtures.tls = makeCertificate(path.join(work, 'tls'));
    fixtures.fullResources = makeResourceDir(path.join(work, 'resources-full'), true);
    fixtures.bareResources = makeResourceDir(path.join(work, 'resources-bare'), false);
    await startBus();
  });

  after(async () => {
    await stopRegistry();
    await stopBus();
    const seconds = ((Date.now() - started) / 1000).toFixed(1);
    console.log(`main road run time: ${seconds} s (screenshots in ${OUT})`);
  });

  test('offline: the installation fails in one npm attempt, says so, and the next run completes',
       { timeout: 300000 }, async () => {
    const home = makeHome('road-offline', { ready: false });
    const shot = screenshots('offline');
    // npm's own fetch retries, made short so that the failure comes quickly.
    const app = await launch(home, appEnv(home, fixtures.fullResources, {
      npm_config_fetch_retry_mintimeout: '500', npm_config_fetch_retry_maxtimeout: '1000',
    }));
    try {
      await acceptDisclaimer(app, shot);
      const seen = await followInstallation(app, shot, (v) => v.dialog !== null, 180000);
      await shot(app, 'failed');
      const { body } = seen.view;
      assert.match(body, /安装遇到问题/);
      assert.match(body, /Veltrane 安装失败，退出码: Some\(1\)/);
      // No trace of a GitHub network failure: no retry, one npm attempt.
      assert.equal((seen.log.match(/正在安装 Veltrane \(\d\/5\)/g) || []).length, 1, seen.log);
      assert.match(seen.log, /ECONNREFUSED|ENOTFOUND|network/i, 'npm says why');
      assert.ok([...seen.rows.veltrane].some((t) => t.includes('Veltrane 安装失败')), [...seen.rows.veltrane].join(' | '));

      // The registry comes back: the next run starts from what the failed one left behind.
      await startRegistry();
      await clickButton(app, '重新运行安装');
      await eventually(async () => (await wizardView(app)).dialog === null, 10000, 'the dialog to close');
      const again = await followInstallation(app, shot, (v) => v.body.includes('环境就绪！') || v.dialog !== null, 180000);
      assert.equal(again.view.dialog, null, again.view.body);
      assert.ok(again.log.includes('正在安装 Veltrane (1/5)'), again.log);
      await eventually(async () => (await bodyText(app)).includes('服务状态与快捷操作'), 30000, 'the main layout');
      await shot(app, 'main-layout');
      assert.ok(fs.existsSync(path.join(home.home, '.veltrane/sandbox/veltrane-app/node_modules/.bin/veltrane')));
    } finally {
      await app.close();
      await stopRegistry();
    }
    await eventually(() => processesOf(home.home).length === 0, 15000, 'no process left')
      .catch(() => assert.deepEqual(processesOf(home.home), []));
  });

  test('empty account to a running gateway with a primary model, then stopped', { timeout: 400000 }, async () => {
    await startRegistry();
    const home = makeHome('road-main', { ready: false });
    const shot = screenshots('main');
    const app = await launch(home, appEnv(home, fixtures.fullResources));
    try {
      // Wizard: disclaimer, one-click installation, ready.
      await acceptDisclaimer(app, shot);
      const seen = await followInstallation(app, shot, (v) => v.body.includes('环境就绪！') || v.dialog !== null, 240000);
      assert.equal(seen.view.dialog, null, seen.view.body);
      await shot(app, 'ready');
      // The rows moved with the installer's progress before they were ready.
      const moved = (key) => [...(seen.rows[key] || [])].filter((t) => t !== '已就绪' && t !== '进行中...');
      assert.ok(moved('nodejs').length > 0, `nodejs row: ${[...(seen.rows.nodejs || [])]}`);
      assert.ok(moved('veltrane').length > 0, `veltrane row: ${[...(seen.rows.veltrane || [])]}`);
      // The log showed npm's own lines.
      assert.match(seen.log, /added 1 package/, seen.log);
      assert.ok(registryRequests().some((r) => r.startsWith('/veltrane')), registryRequests().join(' '));

      // Main layout on the dashboard.
      await eventually(async () => (await bodyText(app)).includes('服务状态与快捷操作'), 30000, 'the main layout');
      await eventually(async () => (await bodyText(app)).includes('veltrane 已停止'), 15000, 'the stopped gateway');
      await shot(app, 'dashboard');

      // Start the gateway from the dashboard card.
      await clickButton(app, '启动服务');
      await eventually(async () => /veltrane 运行中[\s\S]*占用内存 \d+\.\d MB/.test(await bodyText(app)), 30000,
                       'the running gateway with its memory');
      await shot(app, 'gateway-running');
      const pid = fs.readFileSync(path.join(home.home, '.veltrane/gateway.pid'), 'utf8').trim();
      assert.deepEqual(listenersOn(18789), [pid]);
      const status = await app.invoke('get_service_status', {});
      assert.equal(String(status.value.pid), pid, JSON.stringify(status));
      // The agent's other answers, read as the program reads them.
      assert.deepEqual(await app.invoke('check_port_in_use', { port: 18789 }), { ok: true, value: true });
      const doctor = (await app.invoke('run_doctor', {})).value;
      const envFile = fs.existsSync(path.join(home.home, '.veltrane/env'));
      assert.deepEqual(doctor.map((d) => [d.name, d.passed]), [
        ['Veltrane 安装', true], ['Node.js', true], ['配置文件', true], ['环境变量', envFile],
        ['Veltrane Doctor', true]], JSON.stringify(doctor));
      assert.match(doctor[4].message, /Gateway: running \(pid \d+\)/);
      assert.equal((await app.invoke('get_system_info', {})).value.veltrane_version, '2026.1.0\n');
      // The detailed card of the advanced page shows the PID.
      await clickButton(app, '高级', { exact: true });
      await eventually(async () => new RegExp(`进程 ID\\s+${pid}\\b`).test(await bodyText(app)), 15000,
                       `the PID ${pid} on the advanced page`);
      await shot(app, 'gateway-pid');
      const gatewayLog = fs.readFileSync(path.join(home.home, '.veltrane/logs/gateway.log'), 'utf8');
      assert.match(gatewayLog, /listening on ws:\/\/127\.0\.0\.1:18789/);
      assert.match(gatewayLog, /plugins loaded: ddingtalk, qqbot, wecom/);

      // A provider from a preset, with a key: it becomes the primary model.
      await clickButton(app, 'AI 配置');
      await clickButton(app, '添加第一个模型', { timeout: 20000 });
      await clickButton(app, 'DeepSeek');
      const key = await eventually(() => app.driver.findElement(By.css('input[aria-label="API Key"]')), 10000, 'the key field');
      await key.sendKeys(API_KEY);
      await shot(app, 'provider-dialog');
      await clickButton(app, '添加', { exact: true });
      await eventually(async () => (await bodyText(app)).includes('已添加并自动应用模型: DeepSeek V3.2，服务已重启'),
                       60000, 'the added provider');
      await shot(app, 'provider-added');

      // Another of its models made primary from the provider card.
      await eventually(async () => !(await bodyText(app)).includes('已添加并自动应用模型'), 10000, 'the toast to go');
      await clickButton(app, 'DeepSeek');
      await clickButton(app, 'DeepSeek V3.2 Reasoning');
      await clickButton(app, '切换并应用');
      await eventually(async () => (await bodyText(app)).includes('已切换并应用，服务已重启'), 60000, 'the new primary');
      await eventually(async () => (await bodyText(app)).includes('deepseek/deepseek-reasoner'), 10000, 'the primary bar');
      await shot(app, 'primary-set');

      const config = JSON.parse(fs.readFileSync(path.join(home.home, '.veltrane/veltrane.json'), 'utf8'));
      const provider = config.models.providers.deepseek;
      assert.equal(provider.apiKey, API_KEY);
      assert.equal(provider.baseUrl, 'https://api.deepseek.com');
      assert.deepEqual(provider.models.map((m) => m.id), ['deepseek-chat', 'deepseek-reasoner']);
      const primary = config.agents.defaults.model;
      assert.equal(typeof primary === 'string' ? primary : primary.primary, 'deepseek/deepseek-reasoner');
      assert.deepEqual(Object.keys(config.agents.defaults.models).sort(),
                       ['deepseek/deepseek-chat', 'deepseek/deepseek-reasoner']);
      assert.deepEqual([...config.plugins.allow].sort(), ['ddingtalk', 'qqbot', 'wecom']);
      assert.deepEqual(Object.keys(config.plugins.installs).sort(), ['ddingtalk', 'qqbot', 'wecom']);
      assert.equal(config.gateway.mode, 'local');
      // The key is in the configuration only, never in the program's logs.
      for (const f of fs.readdirSync(path.join(home.home, '.veltrane/logs')))
        assert.ok(!fs.readFileSync(path.join(home.home, '.veltrane/logs', f), 'utf8').includes(API_KEY), f);

      // The connection test runs the agent with the new primary model.
      await clickButton(app, '测试', { exact: true });
      await eventually(async () => (await bodyText(app)).includes('连接成功'), 30000, 'the connection test');

      // Back on the dashboard: the restarted gateway runs with the model; stop it.
      await clickButton(app, '概览');
      await eventually(async () => /veltrane 运行中[\s\S]*deepseek-reasoner/.test(await bodyText(app)), 30000,
                       'the dashboard with the running gateway and the model');
      const restartedPid = fs.readFileSync(path.join(home.home, '.veltrane/gateway.pid'), 'utf8').trim();
      await clickButton(app, '停止服务');
      await eventually(async () => (await bodyText(app)).includes('veltrane 已停止'), 30000, 'the stopped gateway');
      await shot(app, 'gateway-stopped');
      assert.deepEqual(listenersOn(18789), []);
      assert.ok(!fs.existsSync(`/proc/${restartedPid}`), `gateway ${restartedPid} has ended`);
      assert.deepEqual(await app.invoke('check_port_in_use', { port: 18789 }), { ok: true, value: false });

      const calls = agentCalls(home);
      for (const p of CHANNEL_PLUGINS.slice(0, 3)) {
        assert.ok(calls.some((c) => c.startsWith('plugins install ') && c.endsWith(`/${p.file}`)), `${p.file}: ${calls}`);
        assert.ok(calls.includes(`plugins enable ${p.id}`), `enable ${p.id}`);
      }
      assert.ok(calls.includes('gateway --port 18789'));
      assert.ok(calls.includes('gateway stop'));
    } finally {
      await app.close();
    }
    await eventually(() => processesOf(home.home).length === 0, 15000, 'no process left')
      .catch(() => assert.deepEqual(processesOf(home.home), []));
  });

  test('without the plugin packages the wizard names the missing package, and 重新自检 runs again',
       { timeout: 300000 }, async () => {
    if (!registry) await startRegistry();
    const home = makeHome('road-noplugins', { ready: false });
    const shot = screenshots('no-plugins');
    const app = await launch(home, appEnv(home, fixtures.bareResources));
    try {
      await acceptDisclaimer(app, shot);
      const first = await followInstallation(app, shot, (v) => v.dialog !== null, 240000);
      await shot(app, 'retry-dialog');
      assert.match(first.view.body, /未找到本地 QQ 插件包 \(tamvero-qqbot\.tgz\)，请检查 resources 目录/);
      assert.match(first.log, /QQ 插件安装失败，3 秒后重试 \(2\/2\)/);
      // The dialog itself tells what is missing and where it belongs; it blames no network.
      assert.match(first.view.dialog, /tamvero-qqbot\.tgz/);
      assert.match(first.view.dialog, /resources/);
      assert.doesNotMatch(first.view.dialog, /网络波动/);

      await clickButton(app, '取消', { exact: true });
      await eventually(async () => (await wizardView(app)).dialog === null, 10000, 'the dialog to close');
      const packuments = registryRequests().filter((r) => r.startsWith('/veltrane')).length;
      await clickButton(app, '重新自检');
      const second = await followInstallation(app, shot, (v) => v.dialog !== null, 240000);
      await shot(app, 'retry-dialog-again');
      assert.match(second.view.body, /tamvero-qqbot\.tgz/);
      // The second run skipped what the first finished: no new npm installation.
      assert.equal(registryRequests().filter((r) => r.startsWith('/veltrane')).length, packuments);
      assert.ok(second.view.rows.veltrane.includes('已就绪'), second.view.rows.veltrane);
    } finally {
      await app.close();
    }
    await eventually(() => processesOf(home.home).length === 0, 15000, 'no process left')
      .catch(() => assert.deepEqual(processesOf(home.home), []));
  });
});
