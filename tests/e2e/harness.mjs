// Starts the program through WebKitWebDriver with a private HOME and talks to its page.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Builder, Capabilities } from 'selenium-webdriver';

const here = path.dirname(fileURLToPath(import.meta.url));
export const BIN = process.env.VH_E2E_BIN;
export const WORK = process.env.VH_E2E_WORK;
// The test build of the program (its updater takes a local feed, key and CA from the
// environment); tests of the self-update run it instead of BIN.
export const TEST_BIN = process.env.VH_E2E_TEST_BIN;
if (!BIN || !WORK) throw new Error('run these tests through tests/e2e/run.sh');

let homes = 0;

export const FAKE_NODE_VERSION = 'v22.16.0';
export const FAKE_AGENT_VERSION = '2026.1.0';

// The sandbox node answers its version; every other call runs `body` (default: nothing).
export function writeSandboxNode(home, body = 'exit 0') {
  const nodeBin = path.join(home, '.veltrane/sandbox/node/bin');
  fs.mkdirSync(nodeBin, { recursive: true });
  fs.writeFileSync(path.join(nodeBin, 'node'),
                   `#!/bin/sh\ncase "$1" in -v|--version) echo ${FAKE_NODE_VERSION}; exit 0;; esac\n${body}\n`,
                   { mode: 0o755 });
}

// A sandbox that check_environment reports as ready: node >= 22.16 with npm beside it, the fake
// agent in the app directory listing the QQ, WeCom and DingTalk plugins (git comes from PATH).
// Nothing here installs anything: npm only records that it was called, so a test can prove
// that no installation started.
function prepareReadySandbox(home, env) {
  writeSandboxNode(home);
  const npmLog = path.join(home, 'npm-calls.log');
  fs.writeFileSync(path.join(home, '.veltrane/sandbox/node/bin/npm'),
                   `#!/bin/sh\nprintf '%s\\n' "$*" >>'${npmLog}'\nexit 1\n`, { mode: 0o755 });
  const agentBin = path.join(home, '.veltrane/sandbox/veltrane-app/node_modules/.bin');
  fs.mkdirSync(agentBin, { recursive: true });
  fs.copyFileSync(path.join(here, '../fakes/veltrane'), path.join(agentBin, 'veltrane'));
  fs.chmodSync(path.join(agentBin, 'veltrane'), 0o755);
  const scripts = path.join(home, 'agent-scripts');
  fs.mkdirSync(scripts, { recursive: true });
  fs.writeFileSync(path.join(scripts, '--version.stdout'), `${FAKE_AGENT_VERSION}\n`);
  fs.writeFileSync(path.join(scripts, 'plugins_list.stdout'), [
    'Plugins (3 loaded)',
    'qqbot         tamvero-qqbot 1.0.0        loaded',
    'wecom         bewlish-wecom 1.0.0        loaded',
    'ddingtalk     quenlibor-ddingtalk 1.0.0  loaded',
    '',
  ].join('\n'));
  // Any installation the agent were asked for fails loudly instead of doing anything.
  fs.writeFileSync(path.join(scripts, 'plugins_install.code'), '1');
  env.VELTRANE_FAKE_SCRIPTS = scripts;
  env.VELTRANE_FAKE_LOG = path.join(home, 'agent-calls.log');
  return { npmLog, agentLog: env.VELTRANE_FAKE_LOG };
}

// A fresh HOME with its XDG directories, the file the fake xdg-open writes to and (unless
// `ready` is false) a ready sandbox, so the front end opens its main layout and never the
// set-up wizard, which would start a real installation at once.
export function makeHome(name = null, { ready = true } = {}) {
  // Each test file runs in its own process: a name of its own keeps their homes apart.
  const home = name ? path.join(WORK, name) : fs.mkdtempSync(path.join(WORK, `home${++homes}-`));
  const env = {
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_DATA_HOME: path.join(home, '.local/share'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    XDG_STATE_HOME: path.join(home, '.local/state'),
    XDG_RUNTIME_DIR: path.join(home, 'run'),
    VH_E2E_OPEN_LOG: path.join(home, 'opened.log'),
  };
  for (const d of Object.values(env)) if (!d.endsWith('.log')) fs.mkdirSync(d, { recursive: true, mode: 0o700 });
  const logs = ready ? prepareReadySandbox(home, env) : { npmLog: null, agentLog: null };
  return { home, env, openLog: env.VH_E2E_OPEN_LOG, ...logs };
}

// The calls that would mean an installation started: any npm run, any agent plugin install.
export function installationCalls(homeInfo) {
  const npm = homeInfo.npmLog ? readLines(homeInfo.npmLog) : [];
  const agent = (homeInfo.agentLog ? readLines(homeInfo.agentLog) : [])
    .map((l) => JSON.parse(l).argv)
    .filter((argv) => argv.includes('install'))
    .map((argv) => argv.join(' '));
  return [...npm.map((l) => `npm ${l}`), ...agent.map((l) => `veltrane ${l}`)];
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function waitForDriver(port, child) {
  const deadline = Date.now() + 15000;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`WebKitWebDriver exited (${child.exitCode})`);
    try {
      const res = await fetch(`http://127.0.0.1:${port}/status`);
      if (res.ok) return;
    } catch {}
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('WebKitWebDriver did not answer');
}

// The program's environment: the test's HOME, the fakes first on PATH, and `extraEnv` on top.
function programEnv(homeInfo, extraEnv) {
  return {
    ...process.env,
    ...homeInfo.env,
    PATH: `${path.join(here, 'fakes')}:${process.env.PATH}`,
    // The release program's update check must never reach the real feed: every HTTPS request
    // off this machine goes to a proxy that is not there (local servers stay reachable).
    https_proxy: 'http://127.0.0.1:9',
    HTTPS_PROXY: 'http://127.0.0.1:9',
    no_proxy: '127.0.0.1,localhost',
    NO_PROXY: '127.0.0.1,localhost',
    ...extraEnv,
  };
}

// Launches the program under WebKitWebDriver. `extraEnv` is added to the program's environment;
// `binary` replaces the program under test.
export async function launch(homeInfo, extraEnv = {}, { binary = BIN } = {}) {
  const port = await freePort();
  const env = programEnv(homeInfo, extraEnv);
  const logFile = path.join(homeInfo.home, `driver-${port}.log`);
  const out = fs.openSync(logFile, 'a');
  const child = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: ['ignore', out, out] });
  fs.closeSync(out);
  let driver;
  try {
    await waitForDriver(port, child);
    const caps = new Capabilities();
    caps.setBrowserName('veltrane-helper');
    caps.set('webkitgtk:browserOptions', { binary, args: [] });
    driver = await new Builder()
      .usingServer(`http://127.0.0.1:${port}`)
      .withCapabilities(caps)
      .build();
    await driver.manage().setTimeouts({ script: 30000 });
  } catch (e) {
    // A driver left running would keep the test process alive for ever.
    if (child.exitCode === null) child.kill('SIGTERM');
    throw new Error(`${e.message} (driver log: ${logFile})`);
  }
  return {
    driver,
    logFile,
    // The program's PID: the child of WebKitWebDriver named veltrane-helper.
    appPid() {
      return descendants(child.pid).find((pid) => {
        try {
          return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim() === 'veltrane-helper';
        } catch {
          return false;
        }
      });
    },
    // Calls the bridge the way the front end does; gives {ok, value} or {ok: false, error}.
    invoke(cmd, args) {
      return driver.executeAsyncScript(
        `const done = arguments[arguments.length - 1];
         window.__VELTRANE_INTERNALS__.invoke(arguments[0], arguments[1]).then(
           (value) => done({ ok: true, value: value === undefined ? null : value }),
           (error) => done({ ok: false, error, type: typeof error }));`,
        cmd,
        args,
      );
    },
    async close() {
      try {
        await driver.quit();
      } catch {}
      const exited = new Promise((r) => (child.exitCode !== null ? r() : child.once('exit', r)));
      child.kill('SIGTERM');
      await exited;
    },
  };
}

// Starts the program itself, not under automation (WebDriver ends its session, and with it the
// program, when the page process dies). The test build runs the file named by
// VELTRANE_HELPER_TEST_PAGE_SCRIPT in its page, which stands in for the test's own calls.
export function launchPlain(homeInfo, extraEnv = {}, { binary = TEST_BIN } = {}) {
  const env = programEnv(homeInfo, extraEnv);
  delete env.WEBKIT_INSPECTOR_SERVER;
  const logFile = path.join(homeInfo.home, 'program.log');
  const out = fs.openSync(logFile, 'a');
  const child = spawn(binary, [], { env, stdio: ['ignore', out, out] });
  fs.closeSync(out);
  const exited = new Promise((r) => child.once('exit', r));
  return {
    pid: child.pid,
    logFile,
    // The program's children and theirs (the page and network processes among them).
    descendants: () => descendants(child.pid),
    async close() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      await exited;
    },
  };
}

export function descendants(pid) {
  const out = [];
  let tasks = [];
  try {
    tasks = fs.readdirSync(`/proc/${pid}/task`);
  } catch {
    return out;
  }
  for (const t of tasks) {
    let kids = '';
    try {
      kids = fs.readFileSync(`/proc/${pid}/task/${t}/children`, 'utf8');
    } catch {}
    for (const k of kids.split(/\s+/).filter(Boolean).map(Number)) out.push(k, ...descendants(k));
  }
  return out;
}

// Polls `fn` until it returns a truthy value.
export async function eventually(fn, timeoutMs = 15000, what = 'condition') {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for ${what} (last: ${last})`);
}

export function readLines(file) {
  try {
    return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean);
  } catch {
    return [];
  }
}
