// The page process dies while an installer floods its output: the window keeps making the
// installer wait instead of queueing its lines for a page that is gone, loads the page again,
// and a second flood into the new page stays as flat as the first.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { eventually, launchPlain, makeHome, writeSandboxNode } from './harness.mjs';

// Far above what a few thousand events on their way take, far below what queueing every line
// of a flood does (about 1.3 KB a line).
const MAX_GROWTH_KB = 100 * 1024;
const CHUNK_LINES = 20000;
// Lines written after the kill, and into the new page: 200,000 each.
const CHUNKS = 10;

function residentKb(pid) {
  const m = /^VmRSS:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) : 0;
}

// The peak resident memory above the level at `start()`; a program running away is stopped at
// once rather than left to take the machine's memory.
function memoryWatch(pid) {
  let base = 0;
  let peak = 0;
  let killed = false;
  const timer = setInterval(() => {
    let now;
    try {
      now = residentKb(pid);
    } catch {
      return;
    }
    peak = Math.max(peak, now);
    if (base && peak - base > MAX_GROWTH_KB && !killed) {
      killed = true;
      process.kill(pid, 'SIGKILL');
    }
  }, 50);
  return {
    start() {
      base = peak = residentKb(pid);
    },
    get killed() {
      return killed;
    },
    grownMb: () => Math.round((peak - base) / 1024),
    withinBound: () => !killed && peak - base <= MAX_GROWTH_KB,
    stop: () => clearInterval(timer),
  };
}

describe('page process killed during a flood', () => {
  let app;
  let runs;

  before(() => {
    const home = makeHome();
    runs = path.join(home.home, 'runs');
    fs.mkdirSync(runs);
    // Each onboarding run takes the next directory runs/N and writes "flood line" in chunks
    // (one line in runs/N/chunks per chunk written) until runs/N/stop exists or its output
    // is gone.
    writeSandboxNode(home.home, [
      `n=1; while ! mkdir '${runs}'/$n 2>/dev/null; do n=$((n+1)); done`,
      `while [ ! -e '${runs}'/$n/stop ]; do`,
      `  yes "flood line" | head -n ${CHUNK_LINES} || exit 1`,
      `  echo >>'${runs}'/$n/chunks`,
      'done',
      'exit 0',
    ].join('\n'));
    const resources = path.join(home.home, 'app-resources');
    fs.mkdirSync(path.join(resources, 'resources'), { recursive: true });
    fs.writeFileSync(path.join(resources, 'resources/larksuite-veltrane-lark-tools.tgz'), '');
    // Every page the window loads listens to the installer's lines and starts the onboarding,
    // asking again while an earlier run still goes on.
    const pageScript = path.join(home.home, 'page-script.js');
    fs.writeFileSync(pageScript, `(function () {
      const V = window.__VELTRANE__;
      let lines = 0;
      const start = () => V.core.invoke('start_feishu_interactive_install')
        .catch(() => setTimeout(start, 200));
      V.event.listen('feishu-install-log', () => { lines++; }).then(start);
    })();`);
    app = launchPlain(home, {
      VELTRANE_HELPER_RESOURCE_DIR: resources,
      VELTRANE_HELPER_TEST_PAGE_SCRIPT: pageScript,
    });
  });

  after(async () => {
    for (const n of fs.existsSync(runs ?? '') ? fs.readdirSync(runs) : [])
      fs.writeFileSync(path.join(runs, n, 'stop'), '');
    if (app) await app.close();
  });

  const chunks = (n) => {
    try {
      return fs.readFileSync(path.join(runs, String(n), 'chunks'), 'utf8').length;
    } catch {
      return 0;
    }
  };
  const pageProcesses = () => app.descendants().filter((pid) => {
    try {
      return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim().startsWith('WebKitWebProces');
    } catch {
      return false;
    }
  });

  test('memory stays bounded, the page comes back and a second flood stays flat', async (t) => {
    await eventually(() => chunks(1) >= 2, 60000, 'the first flood');
    const watch = memoryWatch(app.pid);
    try {
      watch.start();
      const [page, ...others] = pageProcesses();
      assert.ok(page && others.length === 0, `one page process (${[page, ...others]})`);
      process.kill(page, 'SIGKILL');
      const killedAt = chunks(1);
      await eventually(() => watch.killed || chunks(1) >= killedAt + CHUNKS, 120000,
                       'the flood after the kill');
      assert.ok(watch.withinBound(),
                `resident memory grew by ${watch.grownMb()} MB after the page process died`);
      t.diagnostic(`after the kill: grew by ${watch.grownMb()} MB`);

      // The first run ends; the page loaded again starts the second.
      fs.writeFileSync(path.join(runs, '1', 'stop'), '');
      await eventually(() => fs.existsSync(path.join(runs, '2')), 60000, 'the page loaded again');
      assert.ok(pageProcesses().length === 1, 'a new page process');
      watch.start();
      await eventually(() => watch.killed || chunks(2) >= CHUNKS, 120000, 'the second flood');
      assert.ok(watch.withinBound(),
                `resident memory grew by ${watch.grownMb()} MB during the flood into the new page`);
      t.diagnostic(`second flood: grew by ${watch.grownMb()} MB`);
    } finally {
      watch.stop();
    }
  });
});
