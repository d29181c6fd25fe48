// Starts the Nx server simulator, a copy of the rivo executable pointed at it, and a headless
// Chromium driven by playwright-core, each in a temporary folder of its own.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const repo = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../..');
export const adminUser = 'admin';
export const adminPassword = 'Sim-Admin-1';
export const plainUser = 'operator';
export const plainPassword = 'Sim-User-1';

function need(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (the path of the built executable)`);
  return value;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function firstLine(child) {
  let text = '';
  for await (const chunk of child.stdout) {
    text += chunk;
    const nl = text.indexOf('\n');
    if (nl >= 0) return text.slice(0, nl).trim();
  }
  throw new Error('no line on standard output');
}

async function waitForHttp(url, child, limitMs = 30000) {
  const end = Date.now() + limitMs;
  while (Date.now() < end) {
    if (child.exitCode !== null) throw new Error(`process ended with status ${child.exitCode}`);
    try {
      await fetch(url);
      return;
    } catch {
      await new Promise((r) => setTimeout(r, 50));
    }
  }
  throw new Error(`${url} does not answer`);
}

async function stop(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = once(child, 'exit');
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
  await exited;
  clearTimeout(timer);
}

// The default simulator fixture with camera names changed by `rename` (id -> name).
export function fixtureWith(dir, rename, extraDevices = []) {
  const fixture = JSON.parse(fs.readFileSync(path.join(repo, 'tools/nxsim/fixtures/default.json'), 'utf8'));
  for (const device of fixture.devices) if (rename[device.id] !== undefined) device.name = rename[device.id];
  fixture.devices.push(...extraDevices);
  const file = path.join(dir, 'fixture.json');
  fs.writeFileSync(file, JSON.stringify(fixture));
  return file;
}

// `configure` may change the config.json that rivo starts with (by default the simulator's
// administrator account): it gets the object and returns the one to write.
export async function startStack({ fixture, version, configure } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'rivo-e2e-'));
  const stack = { dir, children: [] };
  try {
    fs.mkdirSync(path.join(dir, 'storage'));
    const simArgs = ['--port', '0', '--storage-dir', path.join(dir, 'storage')];
    if (fixture) simArgs.push('--fixture', fixture(dir));
    if (version) simArgs.push('--version', version);
    const sim = spawn(need('NXSIM_BIN'), simArgs, { stdio: ['ignore', 'pipe', fs.openSync(path.join(dir, 'sim.log'), 'w')] });
    stack.children.push(sim);
    stack.simPort = Number(await firstLine(sim));
    stack.simUrl = `https://127.0.0.1:${stack.simPort}/`;

    const home = path.join(dir, 'rivo');
    fs.mkdirSync(path.join(home, 'etc'), { recursive: true });
    fs.copyFileSync(need('RIVO_BIN'), path.join(home, 'rivo'));
    fs.chmodSync(path.join(home, 'rivo'), 0o755);
    stack.port = await freePort();
    const config = {
      Port: String(stack.port), NxPort: String(stack.simPort), Username: adminUser, Password: adminPassword,
    };
    fs.writeFileSync(path.join(home, 'etc', 'config.json'), JSON.stringify(configure ? configure(config) : config));
    stack.home = home;
    stack.base = `http://127.0.0.1:${stack.port}`;
    await spawnRivo(stack);

    stack.context = await chromium.launchPersistentContext(path.join(dir, 'browser'), {
      executablePath: '/usr/bin/chromium',
      headless: true,
      acceptDownloads: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
    return stack;
  } catch (err) {
    await stopStack(stack);
    throw err;
  }
}

async function spawnRivo(stack) {
  const log = fs.openSync(path.join(stack.dir, 'rivo.log'), 'a');
  const rivo = spawn(path.join(stack.home, 'rivo'), [], { cwd: stack.home, stdio: ['ignore', log, log] });
  stack.children.push(rivo);
  stack.rivo = rivo;
  await waitForHttp(`${stack.base}/memory-stats`, rivo);
}

// Stops rivo gracefully and starts it again on the same folder and port.
export async function restartRivo(stack) {
  await stop(stack.rivo);
  stack.children = stack.children.filter((c) => c !== stack.rivo);
  await spawnRivo(stack);
}

export async function stopStack(stack) {
  if (stack.context) await stack.context.close();
  for (const child of stack.children.reverse()) await stop(child);
  const shots = process.env.RIVO_E2E_SCREENSHOTS;
  if (!shots) fs.rmSync(stack.dir, { recursive: true, force: true });
}

// A call of the simulator's control interface "/_sim/" (HTTPS with a self-signed certificate,
// so the check is switched off for these calls); the answer's JSON.
export async function simCall(stack, what, { method = 'GET', body } = {}) {
  const https = await import('node:https');
  return new Promise((resolve, reject) => {
    const req = https.request(`${stack.simUrl}_sim/${what}`, {
      method, rejectUnauthorized: false, headers: body ? { 'Content-Type': 'application/json' } : {},
    }, (res) => {
      let text = '';
      res.on('data', (c) => { text += c; });
      res.on('end', () => resolve(text ? JSON.parse(text) : null));
    });
    req.on('error', reject);
    req.end(body ? JSON.stringify(body) : undefined);
  });
}

export const simInfo = (stack) => simCall(stack, 'info');

export async function login(page, stack, user, password) {
  await page.goto(`${stack.base}/login.html?login`);
  await page.fill('#username', user);
  await page.fill('#password', password);
  await Promise.all([page.waitForURL(`${stack.base}/login.html`), page.click('#login-form button[type=submit]')]);
}

export async function screenshot(page, name) {
  const dir = process.env.RIVO_E2E_SCREENSHOTS;
  if (dir) await page.screenshot({ path: path.join(dir, `${name}.png`), fullPage: true });
}

// Two rules of the default fixture: "Office motion popup" (on) and "Night recording" (off).
export const office = 'a1b2c3d4-1111-4aaa-8bbb-000000000001';
export const night = 'a1b2c3d4-1111-4aaa-8bbb-000000000002';

// "on"/"off" of the office and night rules in the simulator.
export async function ruleStates(stack) {
  const rules = await simCall(stack, 'rules');
  const state = (id) => (rules.find((r) => r.id.replace(/[{}]/g, '').toLowerCase() === id).legacy.disabled ? 'off' : 'on');
  return [state(office), state(night)];
}

// Polls `what` until `check` accepts its value or `limitMs` passed; the last value.
export async function until(what, check, limitMs) {
  const end = Date.now() + limitMs;
  for (;;) {
    const value = await what();
    if (check(value) || Date.now() > end) return value;
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Saves a rule group through the page's form: [rule id, wanted state] per member.
export async function saveGroup(page, stack, name, members) {
  let form = `profile_name=${name}`;
  for (const [id, on] of members) form += `&rule_include=${id}${on ? `&rule_enable=${id}` : ''}`;
  const res = await page.request.post(`${stack.base}/profiles.html`, {
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, data: form,
  });
  if (res.status() !== 200) throw new Error(`saving rule group ${name} answered ${res.status()}`);
}
