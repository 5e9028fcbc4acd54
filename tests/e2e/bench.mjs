// Benchmark of the window (not a test; figures are printed, nothing is asserted). Run through
// scripts/bench.sh, which provides the display, a private network namespace and the helpers.
//
// Launches this program and a floor window (tests/bench/window/floor_window.c: GTK + WebKit and
// an empty page) one after the other, VH_BENCH_RUNS times each, and prints the medians:
//   - launch -> shown: the moment the screen shows the window's ready content (the program's
//     main layout: grey frame, white sidebar and panel; the floor's page), seen by paint_watch;
//   - launch -> front end mounted: the front end's first command call (check_environment);
//   - idle CPU of the process tree (program, web and network processes, reaped children such as
//     probes), in % of one core, with no gateway and with a listener on the gateway's port;
//   - memory of the process tree: its resident pages counted once (shared ones too), the sum of
//     the processes' unique (USS), proportional (PSS) and resident (RSS) sizes;
// then the bridge's round trips (one call at a time, 100 at once) under WebDriver.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { BIN, launch, makeHome } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const RUNS = Number(process.env.VH_BENCH_RUNS || 8);
const IDLE_MS = Number(process.env.VH_BENCH_IDLE_S || 9) * 1000;
const FLOOR = process.env.VH_BENCH_FLOOR;
const WATCH = process.env.VH_BENCH_WATCH;
const LISTEN = process.env.VH_BENCH_LISTEN === '1';  // a private network: port 18789 is ours
const GPU = process.env.VH_BENCH_GPU || '';           // "always"/"never": both windows use it
// Another build of the program (an earlier commit) launched in the same turns, for a before and
// after under the same load.
const BASELINE = process.env.VH_BENCH_BASELINE_BIN || '';
const LISTENER = path.join(here, '../fakes/listener');
const TICK_MS = 10;  // USER_HZ on Linux

// Window-relative points and colours of the ready content. The program's main layout: the
// grey frame (gray-100) around the white sidebar and the white main panel. The floor's page
// has the same grey everywhere.
const MAIN_LAYOUT = ['6,6,f3f4f6', '60,700,ffffff', '700,700,ffffff'];
const SHOWN = {
  program: MAIN_LAYOUT,
  baseline: MAIN_LAYOUT,
  floor: ['6,6,f3f4f6', '60,700,f3f4f6', '700,700,f3f4f6'],
};

const nowNs = () => process.hrtime.bigint();
const msSince = (t0, t) => Number(t - t0) / 1e6;

function tree(pid) {
  const out = [pid];
  let tasks = [];
  try { tasks = fs.readdirSync(`/proc/${pid}/task`); } catch { return out; }
  for (const t of tasks) {
    let kids = '';
    try { kids = fs.readFileSync(`/proc/${pid}/task/${t}/children`, 'utf8'); } catch {}
    for (const k of kids.split(/\s+/).filter(Boolean).map(Number)) out.push(...tree(k));
  }
  return out;
}

// CPU time in ms of the processes. The tick counts of /proc/<pid>/stat are too coarse for an
// idle window (one tick in 9 s is 0.11 % of a core), so the time of each thread comes from its
// scheduler statistics in nanoseconds; reaped children (probes) are only known in ticks. A
// thread that ends inside the window loses its share of the window (the ticks would lose less,
// but idle threads do not end within the windows).
function cpuMs(pids) {
  const out = new Map();
  for (const pid of pids) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const threads = new Map();
      for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
        try {
          const ns = Number(fs.readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').split(' ')[0]);
          threads.set(tid, ns / 1e6);
        } catch {}
      }
      out.set(pid, { threads, children: (Number(f[13]) + Number(f[14])) * TICK_MS });
    } catch {}
  }
  return out;
}

// ms used between two readings of cpuMs for one process; a process that started counts from 0.
function usedMs(after, before) {
  let d = after.children - (before?.children ?? 0);
  for (const [tid, ms] of after.threads) d += ms - (before?.threads.get(tid) ?? 0);
  return d;
}

// % of one core the tree used over `ms`. A process that ended during the window is counted in
// its parent's reaped time; one that started counts from zero.
// `by` gets the share of each process name (the program, WebKitWebProcess, ...); `root` the
// share of the launched process itself.
async function idleCpu(pid, ms, by = {}, root = {}) {
  const before = cpuMs(tree(pid));
  await sleep(ms);
  const after = cpuMs(tree(pid));
  let used = 0;
  for (const [p, t] of after) {
    const d = usedMs(t, before.get(p));
    used += d;
    if (p === pid) root.share = (d / ms) * 100;
    let name = '?';
    try { name = fs.readFileSync(`/proc/${p}/comm`, 'utf8').trim(); } catch {}
    by[name] = (by[name] ?? 0) + (d / ms) * 100;
  }
  return (used / ms) * 100;
}
const shares = (by) => Object.entries(by).filter(([, v]) => v > 0)
  .map(([k, v]) => `${k} ${v.toFixed(2)}`).join(', ');

function memory(pid) {
  let uss = 0, pss = 0, rss = 0;
  for (const p of tree(pid)) {
    let text = '';
    try { text = fs.readFileSync(`/proc/${p}/smaps_rollup`, 'utf8'); } catch { continue; }
    const kb = (key) => Number((text.match(new RegExp(`^${key}:\\s*(\\d+)`, 'm')) || [0, 0])[1]);
    uss += kb('Private_Clean') + kb('Private_Dirty');
    pss += kb('Pss');
    rss += kb('Rss');
  }
  return { uss: uss / 1024, pss: pss / 1024, rss: rss / 1024 };
}

// Resident memory of the tree counted once: the distinct physical pages that any of its
// processes maps (shared libraries and shared memory once, as the machine pays for them).
// Needs the page frame numbers of /proc/<pid>/pagemap, which only root can read; null otherwise.
function treeUnique(pid) {
  const frames = new Set();
  const buf = Buffer.alloc(1 << 20);
  for (const p of tree(pid)) {
    let smaps = '';
    let fd = -1;
    try {
      smaps = fs.readFileSync(`/proc/${p}/smaps`, 'utf8');
      fd = fs.openSync(`/proc/${p}/pagemap`, 'r');
    } catch { if (fd >= 0) fs.closeSync(fd); continue; }
    try {
      let range = null;
      for (const line of smaps.split('\n')) {
        const head = line.match(/^([0-9a-f]+)-([0-9a-f]+) /);
        if (head) { range = [parseInt(head[1], 16) / 4096, parseInt(head[2], 16) / 4096]; continue; }
        if (!range || !line.startsWith('Rss:') || /^Rss:\s+0 kB/.test(line)) continue;
        for (let page = range[0]; page < range[1];) {
          const n = Math.min(range[1] - page, buf.length / 8);
          const got = fs.readSync(fd, buf, 0, n * 8, page * 8);
          for (let i = 0; i < got / 8; i++) {
            const high = buf.readUInt32LE(i * 8 + 4);
            if (!(high & 0x80000000)) continue;  // not present
            const pfn = buf.readUInt32LE(i * 8) + (high & 0x7fffff) * 2 ** 32;
            if (pfn === 0) return null;  // frame numbers hidden: not root
            frames.add(pfn);
          }
          page += n;
        }
        range = null;
      }
    } finally { fs.closeSync(fd); }
  }
  return (frames.size * 4096) / (1 << 20);
}

function startListener() {
  const ready = path.join(process.env.VH_E2E_WORK, `listener-${process.pid}-${Date.now()}`);
  const child = spawn(LISTENER, ['--port', '18789', '--ready-file', ready, '--ttl', '600'], { stdio: 'ignore' });
  return { child, ready };
}

async function launchOnce(kind, home) {
  const isProgram = kind !== 'floor';
  const env = isProgram
    ? { ...process.env, ...home.env, PATH: `${path.join(here, 'fakes')}:${process.env.PATH}`,
        VELTRANE_HELPER_LOG: 'info,veltrane_helper::host=debug' }
    : { ...process.env };
  if (GPU) env.VELTRANE_HELPER_GPU = GPU;
  if (GPU === 'always') delete env.WEBKIT_DISABLE_COMPOSITING_MODE;
  const t0 = nowNs();
  const watch = spawn(WATCH, ['--timeout', '30', ...SHOWN[kind]], { stdio: ['ignore', 'pipe', 'inherit'] });
  const child = isProgram
    ? spawn(kind === 'baseline' ? BASELINE : BIN, [], { env, stdio: ['ignore', 'ignore', 'pipe'] })
    : spawn(FLOOR, GPU ? ['--gpu', GPU] : [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let mounted = null;
  let buffer = '';
  child.stderr.on('data', (d) => {
    if (mounted !== null) return;
    buffer += d;
    if (buffer.includes('invoke check_environment')) mounted = msSince(t0, nowNs());
  });
  let seenAt = '';
  watch.stdout.on('data', (d) => { seenAt += d; });
  const watchCode = await new Promise((r) => watch.once('exit', r));
  const shown = watchCode === 0 ? msSince(t0, BigInt(seenAt.trim())) : null;

  // Settled: the start-up checks (agent update after 2 s, app update after 4 s) are over.
  await sleep(5000);
  const byStopped = {}, byListening = {}, rootStopped = {}, rootListening = {};
  const idleStopped = await idleCpu(child.pid, IDLE_MS, byStopped, rootStopped);
  const mem = { ...memory(child.pid), unique: treeUnique(child.pid) };
  let idleListening = null;
  if (LISTEN) {
    const listener = startListener();
    for (let i = 0; i < 200 && !fs.existsSync(listener.ready); i++) await sleep(50);
    await sleep(3500);  // one status poll sees the gateway
    idleListening = await idleCpu(child.pid, IDLE_MS, byListening, rootListening);
    listener.child.kill('SIGTERM');
    await new Promise((r) => (listener.child.exitCode !== null ? r() : listener.child.once('exit', r)));
  }
  const exited = new Promise((r) => (child.exitCode !== null ? r() : child.once('exit', r)));
  child.kill('SIGTERM');
  await exited;
  return { shown, mounted, idleStopped, idleListening, byStopped, byListening,
           selfStopped: rootStopped.share ?? null, selfListening: LISTEN ? rootListening.share ?? null : null,
           ...mem };
}

const median = (xs) => {
  const v = xs.filter((x) => x !== null && x !== undefined && !Number.isNaN(x)).sort((a, b) => a - b);
  if (v.length === 0) return null;
  const m = Math.floor(v.length / 2);
  return v.length % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
};
const fmt = (x, digits = 1) => (x === null || x === undefined ? 'n/a' : x.toFixed(digits));

async function windowTable() {
  const home = makeHome();
  const kinds = BASELINE ? ['floor', 'program', 'baseline'] : ['floor', 'program'];
  const results = Object.fromEntries(kinds.map((k) => [k, []]));
  console.log(`${RUNS} launches each, interleaved; idle windows ${IDLE_MS / 1000} s` +
              `${LISTEN ? '' : ' (no private network: the listening window is skipped)'}` +
              `${GPU ? `; GPU policy ${GPU}` : ''}`);
  // One launch of each first, not counted: files in the page cache for both.
  for (const kind of kinds) await launchOnce(kind, home);
  for (let i = 0; i < RUNS; i++) {
    const order = [...kinds.slice(i % kinds.length), ...kinds.slice(0, i % kinds.length)];
    for (const kind of order) {
      const r = await launchOnce(kind, home);
      results[kind].push(r);
      console.log(`  ${kind.padEnd(8)} ${i + 1}: shown ${fmt(r.shown, 0)} ms, mounted ${fmt(r.mounted, 0)} ms, ` +
                  `idle ${fmt(r.idleStopped, 2)} / ${fmt(r.idleListening, 2)} %, ` +
                  `unique ${fmt(r.unique)} USS ${fmt(r.uss)} PSS ${fmt(r.pss)} RSS ${fmt(r.rss)} MB\n` +
                  `            idle by process (stopped | listening): ${shares(r.byStopped)} | ${shares(r.byListening)}`);
    }
  }
  for (const kind of kinds)
    for (const r of results[kind]) {
      r.webStopped = r.byStopped.WebKitWebProces ?? 0;
      r.webListening = LISTEN ? r.byListening.WebKitWebProces ?? 0 : null;
    }
  const m = (kind, key) => median(results[kind].map((r) => r[key]));
  const ratio = (key, kind = 'program') => {
    const p = m(kind, key), f = m('floor', key);
    return p === null || f === null || f === 0 ? 'n/a' : `${(p / f).toFixed(2)} ×`;
  };
  const rows = [
    ['launch -> shown (ms)', 'shown', 0, '<= 1.15 x floor'],
    ['launch -> front end mounted (ms)', 'mounted', 0, '-'],
    ['idle CPU, gateway stopped (%)', 'idleStopped', 2, '<= 0.5 %'],
    ['idle CPU, gateway listening (%)', 'idleListening', 2, '<= 0.5 %'],
    ['  of it the program itself, stopped (%)', 'selfStopped', 3, '-'],
    ['  of it the program itself, listening (%)', 'selfListening', 3, '-'],
    ['  of it the web process, stopped (%)', 'webStopped', 2, '-'],
    ['  of it the web process, listening (%)', 'webListening', 2, '-'],
    ['resident memory of the tree, pages counted once (MB)', 'unique', 1, '<= 235 MB'],
    ['sum of the processes\' USS (MB)', 'uss', 1, '-'],
    ['PSS of the tree (MB)', 'pss', 1, '-'],
    ['RSS of the tree (MB)', 'rss', 1, '-'],
  ];
  const base = BASELINE ? ' baseline | ratio |' : '';
  console.log('\n| median of ' + RUNS + ' | this program | floor | ratio |' + base + ' goal |');
  console.log('|---|---|---|---|' + (BASELINE ? '---|---|' : '') + '---|');
  for (const [label, key, digits, goal] of rows) {
    const b = BASELINE ? ` ${fmt(m('baseline', key), digits)} | ${ratio(key, 'baseline')} |` : '';
    console.log(`| ${label} | ${fmt(m('program', key), digits)} | ${fmt(m('floor', key), digits)} | ${ratio(key)} |${b} ${goal} |`);
  }
  if (BASELINE) console.log(`(baseline: ${BASELINE})`);
}

async function roundTrips() {
  const home = makeHome();
  const app = await launch(home, GPU ? { VELTRANE_HELPER_GPU: GPU } : {});
  try {
    return await app.driver.executeAsyncScript(`
      const done = arguments[0];
      const I = window.__VELTRANE_INTERNALS__;
      const stats = (xs) => { xs.sort((a, b) => a - b);
        return { median: xs[Math.floor(xs.length / 2)], p95: xs[Math.floor(xs.length * 0.95)] }; };
      (async () => {
        const out = {};
        for (const cmd of ['plugin:app|version', 'get_official_providers']) {
          for (let i = 0; i < 20; i++) await I.invoke(cmd, {});
          const one = [];
          for (let i = 0; i < 200; i++) { const t = performance.now(); await I.invoke(cmd, {}); one.push(performance.now() - t); }
          const hundred = [];
          for (let i = 0; i < 5; i++) {
            const t = performance.now();
            await Promise.all(Array.from({ length: 100 }, () => I.invoke(cmd, {})));
            hundred.push(performance.now() - t);
          }
          out[cmd] = { one: stats(one), hundred: stats(hundred).median };
        }
        done(out);
      })().catch((e) => done(String(e)));`);
  } finally {
    await app.close();
  }
}

if (!BIN || !FLOOR || !WATCH) throw new Error('run this through scripts/bench.sh');
await windowTable();
if (process.env.VH_BENCH_ROUND_TRIPS !== '0') {
  console.log('\nBridge round trips (WebDriver session):');
  const rt = await roundTrips();
  if (typeof rt === 'string') console.log(`round trips failed: ${rt}`);
  else for (const [cmd, s] of Object.entries(rt))
    console.log(`  ${cmd}: one at a time median ${fmt(s.one.median, 2)} ms, p95 ${fmt(s.one.p95, 2)} ms; ` +
                `100 at once (median of 5) ${fmt(s.hundred)} ms`);
}
