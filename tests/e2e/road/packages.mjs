// The packages of the main-road test, made with `npm pack` from sources written here (the fake
// agent's from tests/fakes/agent-package): the agent that a local registry serves, the four
// channel plugins and the Feishu onboarding tool that a resource directory holds.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const AGENT_SOURCE = path.join(here, '../../fakes/agent-package');

// Package file names the program looks up, the npm package behind each and the plugin id the
// fake agent reads from the package's veltrane.plugin.json.
export const CHANNEL_PLUGINS = [
  { file: 'tamvero-qqbot.tgz', name: 'tamvero-qqbot', id: 'qqbot' },
  { file: 'bewlish-wecom.tgz', name: 'bewlish-wecom', id: 'wecom' },
  { file: 'quenlibor-ddingtalk.tgz', name: 'quenlibor-ddingtalk', id: 'ddingtalk' },
  { file: 'k4rvel-tresk-feishu.tgz', name: 'k4rvel-tresk-feishu', id: 'veltrane-lark' },
];
export const FEISHU_ONBOARDING = {
  file: 'larksuite-veltrane-lark-tools.tgz',
  name: '@larksuite/veltrane-lark-tools',
};

function write(file, text, mode = 0o644) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text, { mode });
}

// `npm pack` of source directories into `dest`; npm keeps its cache and logs under `work`.
function npmPack(dirs, dest, work) {
  const npmHome = path.join(work, 'npm-home');
  fs.mkdirSync(npmHome, { recursive: true });
  const out = execFileSync('npm', ['pack', '--pack-destination', dest, ...dirs], {
    env: {
      ...process.env,
      HOME: npmHome,
      npm_config_cache: path.join(npmHome, 'cache'),
      npm_config_userconfig: '/dev/null',
      npm_config_update_notifier: 'false',
      npm_config_loglevel: 'error',
    },
    encoding: 'utf8',
  });
  return out.split('\n').map((l) => l.trim()).filter((l) => l.endsWith('.tgz'));
}

// The agent package as `npm pack` makes it, in `dest`; gives its file name.
export function packAgent(dest, work) {
  fs.mkdirSync(dest, { recursive: true });
  const [file] = npmPack([AGENT_SOURCE], dest, work);
  return file;
}

// The channel plugins (into `pluginDir`) and the Feishu onboarding tool (into `toolDir`), each
// renamed to the file name the program looks for.
export function packPlugins(pluginDir, toolDir, work) {
  const src = path.join(work, 'plugin-src');
  const out = path.join(work, 'plugin-out');
  fs.mkdirSync(out, { recursive: true });
  const dirs = [];
  for (const p of CHANNEL_PLUGINS) {
    const dir = path.join(src, p.name);
    write(path.join(dir, 'package.json'), JSON.stringify({
      name: p.name, version: '1.0.0', main: 'index.js', license: 'MIT',
      description: `fake ${p.id} channel plugin for tests`,
    }, null, 2));
    write(path.join(dir, 'veltrane.plugin.json'), JSON.stringify({ id: p.id, channels: [p.id] }));
    write(path.join(dir, 'index.js'), `module.exports = { id: ${JSON.stringify(p.id)}, register() {} };\n`);
    dirs.push(dir);
  }
  const tool = path.join(src, 'lark-tools');
  write(path.join(tool, 'package.json'), JSON.stringify({
    name: FEISHU_ONBOARDING.name, version: '1.0.0', license: 'MIT',
    bin: { 'feishu-plugin-onboard': 'bin/onboard.js' },
  }, null, 2));
  write(path.join(tool, 'bin/onboard.js'),
        "#!/usr/bin/env node\nprocess.stdout.write('? 请选择操作 (Use arrow keys)\\n❯ 创建新机器人\\n');\n" +
        "process.stdin.once('data', () => { process.stdout.write('完成\\n'); process.exit(0); });\n",
        0o755);
  dirs.push(tool);

  const files = npmPack(dirs, out, work);
  fs.mkdirSync(pluginDir, { recursive: true });
  fs.mkdirSync(toolDir, { recursive: true });
  for (const p of CHANNEL_PLUGINS) {
    const made = files.find((f) => f === `${p.name}-1.0.0.tgz`);
    fs.renameSync(path.join(out, made), path.join(pluginDir, p.file));
  }
  const made = files.find((f) => f.startsWith('larksuite-veltrane-lark-tools-'));
  fs.renameSync(path.join(out, made), path.join(toolDir, FEISHU_ONBOARDING.file));
}
