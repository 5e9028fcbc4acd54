// The application root in the real window: a ready sandbox opens the main layout (never the
// set-up wizard), pages switch, the header's service pill follows the page, and the update
// checks at start stay quiet.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { By } from 'selenium-webdriver';
import { eventually, installationCalls, launch, makeHome } from './harness.mjs';

describe('main layout', () => {
  let app;
  let home;

  before(async () => {
    home = makeHome();
    app = await launch(home);
  });

  after(async () => {
    if (app) await app.close();
    if (home) assert.deepEqual(installationCalls(home), [], 'no installation ran');
  });

  // innerText: WebDriver's element text leaves out truncated (overflow-hidden) lines.
  const bodyText = () => app.driver.executeScript('return document.body.innerText');

  test('a ready sandbox reports ready and the main layout opens on the dashboard', async () => {
    const env = await app.invoke('check_environment', {});
    assert.equal(env.ok, true, JSON.stringify(env));
    assert.equal(env.value.ready, true, JSON.stringify(env.value));
    assert.equal(env.value.node_version, 'v22.16.0');

    await eventually(async () => (await bodyText()).includes('服务状态与快捷操作'), 20000,
                     'the dashboard header');
    const text = await bodyText();
    for (const label of ['青鹭管家', '概览', 'AI 配置', '消息渠道', '高级', '设置', '使用帮助'])
      assert.ok(text.includes(label), `sidebar shows ${label}`);
    assert.equal((await app.driver.findElements(By.css('[data-testid=splash]'))).length, 0);
    // The dashboard has its own status card; the header has no pill there.
    assert.equal((await app.driver.findElements(By.css('[data-testid=service-pill]'))).length, 0);
    await eventually(async () => /veltrane (运行中|已停止)/.test(await bodyText()), 15000,
                     'the status card after the first poll');
  });

  test('the sidebar switches pages and the header pill shows off the dashboard', async () => {
    await app.driver.findElement(By.xpath("//nav//button[contains(., 'AI 配置')]")).click();
    await eventually(async () => (await bodyText()).includes('配置 AI 提供商和模型'), 10000,
                     'the AI page header');
    await eventually(
      async () => (await app.driver.findElements(By.css('[data-testid=service-pill]'))).length === 1,
      10000, 'the service pill');
    const pill = await app.driver.findElement(By.css('[data-testid=service-pill]')).getText();
    assert.match(pill, /运行中|已停止/);

    await app.driver.findElement(By.xpath("//nav//button[contains(., '概览')]")).click();
    await eventually(async () => (await bodyText()).includes('服务状态与快捷操作'), 10000,
                     'back on the dashboard');
    assert.equal((await app.driver.findElements(By.css('[data-testid=service-pill]'))).length, 0);
  });

  test('the start-up update checks stay quiet: no banner, no installation', async () => {
    // The agent check runs after 2 s, the application check after 4 s (its plugin fails in
    // this build); give both time to answer.
    await new Promise((r) => setTimeout(r, 5500));
    for (const id of ['agent-update-banner', 'app-update-banner'])
      assert.equal((await app.driver.findElements(By.css(`[data-testid=${id}]`))).length, 0, id);
    const logs = await app.driver.executeScript(
      'return window.logStore.getAll().filter((e) => e.module === "App").map((e) => e.level + " " + e.message)');
    assert.ok(logs.includes('debug 应用更新检测失败'), JSON.stringify(logs));
    assert.ok(logs.includes('info 更新检查结果'), JSON.stringify(logs));
    assert.ok(!logs.some((l) => l.startsWith('error')), JSON.stringify(logs));
    assert.deepEqual(installationCalls(home), []);
    assert.ok(!fs.existsSync(path.join(home.home, '.veltrane/sandbox/node/lib')),
              'nothing was unpacked into the sandbox');
  });
});
