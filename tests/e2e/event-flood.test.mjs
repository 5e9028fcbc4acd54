// An installer that floods its output: the program makes it wait for the page instead of queueing
// every line, so its memory stays flat, the page keeps answering and the last lines still arrive
// in order, before the installer's exit.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { eventually, launch, makeHome, writeSandboxNode } from './harness.mjs';

// Far above what a few thousand events on their way take, far below what queueing millions does.
const MAX_GROWTH_KB = 200 * 1024;
const LAST_LINES = 20;

function residentKb(pid) {
  const m = /^VmRSS:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) : 0;
}

describe('flooding installer output', () => {
  let app;
  let home;

  before(async () => {
    home = makeHome();
    // The Feishu onboarding (run through the sandbox node) writes as fast as it can for a few
    // seconds (the last line may be cut short), then a few numbered lines, and ends.
    writeSandboxNode(home.home, [
      'timeout 4 yes "flood line"; echo',
      `i=1; while [ $i -le ${LAST_LINES} ]; do echo "last line $i"; i=$((i+1)); done`,
      'exit 0',
    ].join('\n'));
    const resources = path.join(home.home, 'app-resources');
    fs.mkdirSync(path.join(resources, 'resources'), { recursive: true });
    fs.writeFileSync(path.join(resources, 'resources/larksuite-veltrane-lark-tools.tgz'), '');
    app = await launch(home, { VELTRANE_HELPER_RESOURCE_DIR: resources });
    await eventually(() => app.driver.executeScript('return !!window.__VELTRANE__'));
  });

  after(async () => {
    if (app) await app.close();
  });

  test('memory stays bounded, the page answers, the last lines arrive in order before the exit', async (t) => {
    const pid = app.appPid();
    assert.ok(pid, 'the program runs');
    const start = residentKb(pid);
    let peak = start;
    let killed = false;
    // Sampled beside the page calls, which a frozen page would hold up; a program running away
    // is stopped at once rather than left to take the machine's memory.
    const sampler = setInterval(() => {
      try {
        peak = Math.max(peak, residentKb(pid));
      } catch {
        return;
      }
      if (peak - start > MAX_GROWTH_KB && !killed) {
        killed = true;
        process.kill(pid, 'SIGKILL');
      }
    }, 50);
    let started;
    let state;
    try {
      started = await app.driver.executeAsyncScript(`
        const done = arguments[0];
        const V = window.__VELTRANE__;
        const s = window.__flood = { floods: 0, tail: [], strays: [], exit: null, exitTail: null };
        V.event.listen('feishu-install-log', (e) => {
          const line = e.payload;
          if ('flood line'.startsWith(line)) {
            s.floods++;
            if (s.tail.length) s.strays.push('flood after ' + s.tail[s.tail.length - 1]);
          } else if (/^last line \\d+$/.test(line)) {
            s.tail.push(line);
          } else if (s.strays.length < 10) {
            s.strays.push(line);
          }
        }).then(() => V.event.listen('feishu-install-exit', (e) => {
          s.exit = e.payload;
          s.exitTail = s.tail.slice();
        })).then(() => V.core.invoke('start_feishu_interactive_install'))
          .then(() => done('started'), (err) => done(String(err)));
      `);
      if (started === 'started') {
        state = await eventually(async () => {
          if (killed) return { killed };
          const s = await app.driver.executeScript('return window.__flood');
          return s.exit !== null && s;
        }, 120000, 'the installer exit');
      }
    } catch (e) {
      if (!killed) throw e;  // a killed program fails the page calls: the memory is the cause
    } finally {
      clearInterval(sampler);
    }
    const grown = `resident memory grew by ${Math.round((peak - start) / 1024)} MB`;
    assert.ok(!killed && peak - start <= MAX_GROWTH_KB, `${grown} while the installer flooded`);
    assert.equal(started, 'started');
    t.diagnostic(`${grown}; ${state.floods} flood lines`);
    const lastLines = Array.from({ length: LAST_LINES }, (_, i) => `last line ${i + 1}`);
    assert.deepEqual(state.exitTail, lastLines, 'every last line, in order, before the exit');
    assert.deepEqual(state.strays, []);
    assert.equal(state.exit, '安装完成');
    assert.ok(state.floods > 10000, `the installer flooded (${state.floods} lines)`);
    assert.deepEqual(await app.invoke('plugin:app|name', {}), { ok: true, value: 'Veltrane Helper' });
  });
});
