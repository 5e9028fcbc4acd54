// Benchmark of the window shell (not a test): launch to first answer, bridge round trips, memory
// and idle CPU of the program and its WebKit processes, with and without accelerated
// compositing. Run through scripts/bench.sh, which provides the display.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { performance } from 'node:perf_hooks';
import { BIN, launch, makeHome } from './harness.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const RUNS = Number(process.env.VH_BENCH_RUNS || 3);

const modes = [
  { name: 'default (policy chosen by the program)', env: {}, unset: ['WEBKIT_DISABLE_COMPOSITING_MODE', 'VELTRANE_HELPER_GPU'] },
  { name: 'compositing off (policy never)', env: { VELTRANE_HELPER_GPU: 'never', WEBKIT_DISABLE_COMPOSITING_MODE: '1' }, unset: [] },
  { name: 'accelerated compositing (policy always)', env: { VELTRANE_HELPER_GPU: 'always' }, unset: ['WEBKIT_DISABLE_COMPOSITING_MODE'] },
];

function tree(pid) {
  const out = [pid];
  for (const t of fs.readdirSync(`/proc/${pid}/task`)) {
    let kids = '';
    try { kids = fs.readFileSync(`/proc/${pid}/task/${t}/children`, 'utf8'); } catch {}
    for (const k of kids.split(/\s+/).filter(Boolean).map(Number)) out.push(...tree(k));
  }
  return out;
}

function memory(pid) {
  const read = (f) => { try { return fs.readFileSync(f, 'utf8'); } catch { return ''; } };
  const kb = (text, key) => Number((text.match(new RegExp(`^${key}:\\s*(\\d+)`, 'm')) || [0, 0])[1]);
  const status = read(`/proc/${pid}/status`);
  return {
    name: read(`/proc/${pid}/comm`).trim(),
    rss: kb(status, 'VmRSS'),
    pss: kb(read(`/proc/${pid}/smaps_rollup`), 'Pss'),
  };
}

function cpuTicks(pids) {
  let total = 0;
  for (const pid of pids) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      total += Number(fields[11]) + Number(fields[12]);
    } catch {}
  }
  return total;
}

function modeEnv(mode, home) {
  const env = { ...process.env, ...home.env, ...mode.env, VELTRANE_HELPER_LOG: 'info,veltrane_helper::host=debug' };
  for (const k of mode.unset) delete env[k];
  return env;
}

// Launch directly, time until the page's first bridge call is answered, then measure memory and
// idle CPU once it has settled.
async function launchOnce(mode, home) {
  const t0 = performance.now();
  const child = spawn(BIN, [], { env: modeEnv(mode, home), stdio: ['ignore', 'ignore', 'pipe'] });
  let firstAnswer = null;
  let buffer = '';
  child.stderr.on('data', (d) => {
    buffer += d;
    if (firstAnswer === null && buffer.includes('invoke plugin:app|version')) firstAnswer = performance.now() - t0;
  });
  const deadline = Date.now() + 30000;
  while (firstAnswer === null && Date.now() < deadline && child.exitCode === null) await sleep(5);
  await sleep(4000);
  const pids = tree(child.pid);
  const mem = pids.map(memory);
  const c0 = cpuTicks(pids);
  await sleep(5000);
  const idleCpu = (cpuTicks(pids) - c0) / 100 / 5 * 100;  // percent of one core
  const exited = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  await exited;
  return { firstAnswer, mem, idleCpu };
}

async function roundTrips(mode) {
  const home = makeHome();
  const extra = { ...mode.env };
  for (const k of mode.unset) extra[k] = '';
  const app = await launch(home, extra);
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
          const t = performance.now();
          await Promise.all(Array.from({ length: 100 }, () => I.invoke(cmd, {})));
          out[cmd] = { one: stats(one), hundred: performance.now() - t };
        }
        done(out);
      })().catch((e) => done(String(e)));`);
  } finally {
    await app.close();
  }
}

const f = (x) => (x === null || x === undefined ? 'n/a' : x.toFixed(1));
for (const mode of modes) {
  console.log(`\n== ${mode.name}`);
  const home = makeHome();
  const runs = [];
  for (let i = 0; i < RUNS; i++) runs.push(await launchOnce(mode, home));
  runs.forEach((r, i) => {
    const rss = r.mem.reduce((a, m) => a + m.rss, 0) / 1024;
    const pss = r.mem.reduce((a, m) => a + m.pss, 0) / 1024;
    console.log(`launch ${i + 1}${i === 0 ? ' (fresh HOME)' : ''}: first answer ${f(r.firstAnswer)} ms; ` +
      `RSS ${f(rss)} MB, PSS ${f(pss)} MB [${r.mem.map((m) => `${m.name} ${f(m.rss / 1024)}`).join(', ')}]; ` +
      `idle CPU ${f(r.idleCpu)} %`);
  });
  const rt = await roundTrips(mode);
  if (typeof rt === 'string') console.log(`round trips failed: ${rt}`);
  else for (const [cmd, s] of Object.entries(rt))
    console.log(`${cmd}: one at a time median ${f(s.one.median)} ms, p95 ${f(s.one.p95)} ms; 100 at once ${f(s.hundred)} ms`);
}
