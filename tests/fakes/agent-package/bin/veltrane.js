#!/usr/bin/env node
// Fake agent command-line tool, installed from a local registry by the end-to-end tests.
// Never the real agent. It answers every command line the helper sends, with output shaped
// the way the helper reads it, and keeps its state where a real agent would:
//   ~/.veltrane/veltrane.json        plugins.installs / plugins.entries, gateway.mode, ...
//   ~/.veltrane/extensions/<id>/     the package.json of each installed plugin
//   ~/.veltrane/gateway.pid          the PID of a running gateway
// Each call is appended as one JSON line to $VELTRANE_FAKE_LOG when that is set.
// The gateway exits by itself after $VELTRANE_FAKE_GATEWAY_TTL seconds when that is set, so a
// test that dies never leaves it behind.
'use strict';

const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');

const VERSION = require('../package.json').version;
const argv = process.argv.slice(2);
const home = process.env.HOME || os.homedir();
const agentDir = path.join(home, '.veltrane');
const configFile = path.join(agentDir, 'veltrane.json');
const extensionsDir = path.join(agentDir, 'extensions');
const pidFile = path.join(agentDir, 'gateway.pid');

// Plugins that come with the agent itself; none of them is a channel plugin the helper ships.
const STOCK = [
  { id: 'memory-core', name: 'stock', version: VERSION, enabled: true },
  { id: 'whatsapp', name: 'stock', version: VERSION, enabled: false },
];

if (process.env.VELTRANE_FAKE_LOG) {
  fs.appendFileSync(process.env.VELTRANE_FAKE_LOG,
                    JSON.stringify({ argv, cwd: process.cwd(), pid: process.pid }) + '\n');
}

function fail(text, code = 1) {
  process.stderr.write(`Error: ${text}\n`);
  process.exit(code);
}

// The configuration: {} when missing; null when it is there but not JSON (never overwritten).
function readConfig() {
  let text;
  try {
    text = fs.readFileSync(configFile, 'utf8');
  } catch {
    return {};
  }
  try {
    const doc = JSON.parse(text);
    return doc && typeof doc === 'object' && !Array.isArray(doc) ? doc : null;
  } catch {
    return null;
  }
}

function writeWhole(file, text) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const tmp = `${file}.tmp.${process.pid}`;
  fs.writeFileSync(tmp, text);
  fs.renameSync(tmp, file);
}

function updateConfig(change) {
  const doc = readConfig();
  if (doc === null) fail(`config is invalid JSON: ${configFile}`);
  change(doc);
  writeWhole(configFile, JSON.stringify(doc, null, 2) + '\n');
}

function objectAt(doc, keys) {
  let node = doc;
  for (const k of keys) {
    if (!node[k] || typeof node[k] !== 'object' || Array.isArray(node[k])) node[k] = {};
    node = node[k];
  }
  return node;
}

function installedPlugins() {
  let ids = [];
  try {
    ids = fs.readdirSync(extensionsDir).sort();
  } catch {}
  const entries = (readConfig() || {}).plugins?.entries || {};
  const out = [];
  for (const id of ids) {
    try {
      const pkg = JSON.parse(fs.readFileSync(path.join(extensionsDir, id, 'package.json'), 'utf8'));
      out.push({ id, name: pkg.name, version: pkg.version, enabled: entries[id]?.enabled === true });
    } catch {}
  }
  return out;
}

// The files of a gzip-compressed tar archive (as `npm pack` makes it), by path.
function readTgz(file) {
  const data = zlib.gunzipSync(fs.readFileSync(file));
  const files = new Map();
  for (let off = 0; off + 512 <= data.length;) {
    const header = data.subarray(off, off + 512);
    if (header.every((b) => b === 0)) break;
    const field = (start, len) => header.subarray(start, start + len).toString('utf8').replace(/\0.*$/s, '');
    const name = (field(345, 155) ? `${field(345, 155)}/` : '') + field(0, 100);
    const size = parseInt(field(124, 12).trim() || '0', 8);
    const type = field(156, 1) || '0';
    if (type === '0') files.set(name, data.subarray(off + 512, off + 512 + size));
    off += 512 + Math.ceil(size / 512) * 512;
  }
  return files;
}

function pluginsCommand(sub, rest) {
  if (sub === 'list') {
    const all = [...STOCK, ...installedPlugins()];
    const lines = all.map((p) => `${p.id.padEnd(14)}${p.name.padEnd(24)}${p.version.padEnd(10)}${p.enabled ? 'loaded' : 'disabled'}`);
    process.stdout.write(`Plugins (${all.filter((p) => p.enabled).length}/${all.length} loaded)\n${lines.join('\n')}\n`);
    return;
  }
  if (sub === 'install') {
    const source = rest[0];
    if (!source) fail('plugins install needs a package path');
    if (!fs.existsSync(source)) fail(`path not found: ${source}`);
    let files;
    try {
      files = readTgz(source);
    } catch (e) {
      fail(`not a plugin package: ${source} (${e.message})`);
    }
    const pkgData = files.get('package/package.json');
    const manifestData = files.get('package/veltrane.plugin.json');
    if (!pkgData || !manifestData) fail(`not a plugin package (no veltrane.plugin.json): ${source}`);
    const pkg = JSON.parse(pkgData.toString('utf8'));
    const { id } = JSON.parse(manifestData.toString('utf8'));
    process.stdout.write(`Installing ${pkg.name}@${pkg.version} from ${source}\n`);
    const dir = path.join(extensionsDir, id);
    fs.rmSync(dir, { recursive: true, force: true });
    for (const [name, body] of files) {
      const target = path.join(dir, name.replace(/^package\//, ''));
      if (!target.startsWith(dir + path.sep)) continue;
      fs.mkdirSync(path.dirname(target), { recursive: true });
      fs.writeFileSync(target, body);
    }
    updateConfig((doc) => {
      objectAt(doc, ['plugins', 'installs'])[id] = {
        source: 'archive', sourcePath: source, installPath: dir, version: pkg.version,
        installedAt: new Date().toISOString(),
      };
    });
    process.stdout.write(`Installed plugin: ${id}\nRestart the gateway to load plugins.\n`);
    return;
  }
  if (sub === 'enable') {
    const id = rest[0];
    if (!id) fail('plugins enable needs a plugin id');
    if (!STOCK.some((p) => p.id === id) && !installedPlugins().some((p) => p.id === id))
      fail(`plugin not found: ${id}`);
    updateConfig((doc) => {
      objectAt(doc, ['plugins', 'entries', id]).enabled = true;
    });
    process.stdout.write(`Enabled plugin "${id}". Restart the gateway to apply.\n`);
    return;
  }
  fail(`unknown plugins command: ${sub}`);
}

function gatewayPid() {
  try {
    const pid = Number(fs.readFileSync(pidFile, 'utf8').trim());
    if (!pid) return null;
    process.kill(pid, 0);
    return pid;
  } catch {
    return null;
  }
}

function runGateway(port) {
  const log = (text) => process.stdout.write(`${new Date().toISOString()} [gateway] ${text}\n`);
  const plugins = installedPlugins().filter((p) => p.enabled).map((p) => p.id);
  const server = http.createServer((req, res) => {
    log(`${req.method} ${req.url}`);
    if (req.url.startsWith('/health')) {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ ok: true, pid: process.pid }));
      return;
    }
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end('<!doctype html><title>Veltrane Gateway</title><h1>Veltrane Gateway</h1>\n');
  });
  const stop = (signal) => {
    log(`received ${signal}; shutting down`);
    try {
      if (fs.readFileSync(pidFile, 'utf8').trim() === String(process.pid)) fs.rmSync(pidFile);
    } catch {}
    server.close();
    process.exit(0);
  };
  process.on('SIGTERM', () => stop('SIGTERM'));
  process.on('SIGINT', () => stop('SIGINT'));
  server.on('error', (e) => {
    process.stderr.write(`${new Date().toISOString()} [gateway] failed to start: ${e.message}\n`);
    process.exit(1);
  });
  log(`starting veltrane ${VERSION} (pid ${process.pid}, mode ${(readConfig() || {}).gateway?.mode ?? 'unset'})`);
  server.listen(port, '127.0.0.1', () => {
    writeWhole(pidFile, `${process.pid}\n`);
    log(`listening on ws://127.0.0.1:${port}`);
    log(`plugins loaded: ${plugins.length ? plugins.join(', ') : 'none'}`);
  });
  setInterval(() => log('heartbeat'), 5000).unref();
  const ttl = Number(process.env.VELTRANE_FAKE_GATEWAY_TTL || 0);
  if (ttl > 0) setTimeout(() => stop('ttl'), ttl * 1000).unref();
  // The server keeps the process alive until a signal ends it.
}

function stopGateway() {
  const pid = gatewayPid();
  if (!pid) {
    process.stdout.write('Gateway is not running.\n');
    return;
  }
  process.kill(pid, 'SIGTERM');
  const deadline = Date.now() + 5000;
  const wait = () => {
    if (!gatewayPid()) {
      process.stdout.write(`Gateway stopped (pid ${pid}).\n`);
      return;
    }
    if (Date.now() > deadline) fail(`gateway (pid ${pid}) did not stop`);
    setTimeout(wait, 50);
  };
  wait();
}

function gatewayPort() {
  const port = Number((readConfig() || {}).gateway?.port);
  return port > 0 ? port : 18789;
}

function health(timeoutMs) {
  const started = Date.now();
  const socket = net.connect({ host: '127.0.0.1', port: gatewayPort() });
  socket.setTimeout(timeoutMs);
  socket.on('connect', () => {
    process.stdout.write(`Gateway: reachable (${Date.now() - started}ms)\n`);
    socket.destroy();
  });
  const down = (why) => {
    socket.destroy();
    fail(`gateway not reachable: ${why}`);
  };
  socket.on('timeout', () => down(`timeout after ${timeoutMs}ms`));
  socket.on('error', (e) => down(e.code || e.message));
}

function flag(name) {
  const i = argv.indexOf(name);
  return i >= 0 ? argv[i + 1] : undefined;
}

function setDotted(doc, key, raw) {
  let value = raw;
  try {
    value = JSON.parse(raw);
  } catch {}
  const keys = key.split('.');
  objectAt(doc, keys.slice(0, -1))[keys[keys.length - 1]] = value;
}

function primaryModel(doc) {
  const m = doc.agents?.defaults?.model;
  return typeof m === 'string' ? m : typeof m?.primary === 'string' ? m.primary : null;
}

function channelsOf(doc) {
  const ch = doc.channels && typeof doc.channels === 'object' ? doc.channels : {};
  return Object.entries(ch).filter(([, v]) => v && typeof v === 'object');
}

function main() {
  const [cmd, sub, ...rest] = argv;
  switch (cmd) {
    case '--version':
    case '-V':
      process.stdout.write(`${VERSION}\n`);
      return;
    case 'plugins':
      return pluginsCommand(sub, rest);
    case 'gateway':
      if (sub === 'stop') return stopGateway();
      if (sub === '--port') {
        const port = Number(rest[0]);
        if (!(port > 0 && port < 65536)) fail(`invalid port: ${rest[0]}`);
        return runGateway(port);
      }
      return fail(`unknown gateway command: ${sub}`);
    case 'health':
      return health(Number(flag('--timeout')) || 10000);
    case 'config':
      if (sub !== 'set' || rest.length < 2) fail('usage: veltrane config set <key> <value>');
      updateConfig((doc) => setDotted(doc, rest[0], rest[1]));
      process.stdout.write(`Updated ${rest[0]}. Restart the gateway to apply.\n`);
      return;
    case 'doctor': {
      const doc = readConfig();
      const lines = ['Veltrane doctor', `✓ Node ${process.version}`];
      if (doc === null) lines.push(`✗ Config invalid: ${configFile} is not JSON`);
      else lines.push(fs.existsSync(configFile) ? `✓ Config: ${configFile}` : '! Config missing (run setup)');
      lines.push(`${gatewayPid() ? '✓' : '!'} Gateway: ${gatewayPid() ? `running (pid ${gatewayPid()})` : 'not running'}`);
      lines.push(`✓ Plugins: ${installedPlugins().length} installed`);
      process.stdout.write(lines.join('\n') + '\n');
      return;
    }
    case 'agent': {
      const doc = readConfig() || {};
      const model = primaryModel(doc);
      if (!model) fail('no model configured (agents.defaults.model)');
      const provider = model.split('/')[0];
      if (!doc.models?.providers?.[provider]?.apiKey && provider !== 'ollama')
        fail(`No API key found for provider "${provider}"`);
      process.stdout.write(`[${model}] OK\n`);
      return;
    }
    case 'channels':
      if (sub === 'status') {
        const doc = readConfig() || {};
        const lines = [`Gateway ${gatewayPid() ? 'reachable' : 'not reachable'}.`, 'Channels:'];
        // Each line names the channel and the id of the plugin that serves it.
        const labels = { feishu: 'Feishu (veltrane-lark)', 'veltrane-lark': 'Feishu (veltrane-lark)',
                         qqbot: 'QQ Bot (qqbot)', wecom: 'WeCom (wecom)', ddingtalk: 'DingTalk (ddingtalk)' };
        for (const [id, v] of channelsOf(doc)) {
          const enabled = v.enabled === false ? 'disabled' : 'enabled';
          lines.push(`- ${labels[id] || id} default: ${enabled}, configured, running`);
        }
        if (lines.length === 2) lines.push('(no channels configured)');
        process.stdout.write(lines.join('\n') + '\n');
        return;
      }
      if (sub === 'login') {
        process.stdout.write(`Starting ${flag('--channel')} login...\nScan the QR code with your phone.\n█▀▀▀▀▀█ ▄▀ █▀▀▀▀▀█\n█ ███ █ ▀▄ █ ███ █\nWaiting for the link...\nLinked.\n`);
        return;
      }
      return fail(`unknown channels command: ${sub}`);
    case 'message': {
      if (sub !== 'send') fail(`unknown message command: ${sub}`);
      const channel = flag('--channel');
      const configured = channelsOf(readConfig() || {}).some(([id]) => id === channel);
      const reply = configured
        ? { ok: true, channel, target: flag('--target'), messageId: `fake-${Date.now()}` }
        : { ok: false, channel, error: `channel not configured: ${channel}` };
      process.stdout.write(JSON.stringify(reply, null, 2) + '\n');
      if (!configured) process.exitCode = 1;
      return;
    }
    default:
      fail(`unknown command '${cmd ?? ''}'. See 'veltrane --help'.`);
  }
}

main();
