'use strict';
// Drives the official Node.js Nacos naming client (npm nacos-naming) against nacos-sim: it
// registers instances with clusters and metadata, lists them back as sent, is notified of a
// change through its subscription, and beats. Exits 0 when every check holds, 1 otherwise.
//
//   node interop.js /path/to/nacos-sim

const { spawn } = require('child_process');
const http = require('http');
const readline = require('readline');
const { NacosNamingClient } = require('nacos-naming');

const simBin = process.argv[2];
const deadline = (ms) => Date.now() + ms;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function fail(msg) {
  console.error('FAIL: ' + msg);
  process.exit(1);
}

function check(cond, msg) {
  if (!cond) fail(msg);
  console.log('ok: ' + msg);
}

// The sim prints its port alone on its first line.
function startSim() {
  const sim = spawn(simBin, ['--port', '0', '--cache-millis', '500'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  return new Promise((resolve, reject) => {
    const rl = readline.createInterface({ input: sim.stdout });
    const timer = setTimeout(() => reject(new Error('no port line within 10 s')), 10000);
    rl.once('line', (line) => {
      clearTimeout(timer);
      const port = Number(line.trim());
      if (!Number.isInteger(port) || port <= 0) reject(new Error('bad port line: ' + line));
      rl.on('line', () => {});
      resolve({ sim, port });
    });
    sim.once('exit', (code) => reject(new Error('nacos-sim exited with ' + code)));
  });
}

function admin(port, path) {
  return new Promise((resolve, reject) => {
    http
      .get({ host: '127.0.0.1', port, path, timeout: 5000 }, (res) => {
        let body = '';
        res.on('data', (c) => (body += c));
        res.on('end', () => resolve(JSON.parse(body)));
      })
      .on('error', reject);
  });
}

async function waitFor(what, pred, ms) {
  const end = deadline(ms);
  while (Date.now() < end) {
    if (await pred()) return;
    await sleep(100);
  }
  fail(what + ' within ' + ms + ' ms');
}

const quiet = {
  info() {},
  debug() {},
  log() {},
  warn: (...a) => console.warn('nacos-naming warn:', ...a),
  error: (...a) => console.error('nacos-naming error:', ...a),
};

async function main() {
  const { sim, port } = await startSim();
  const errors = [];
  const client = new NacosNamingClient({
    logger: quiet,
    serverList: '127.0.0.1:' + port,
    namespace: 'public',
  });
  client.on('error', (e) => errors.push(e));
  await client.ready();

  const svc = 'interop-svc';
  await client.registerInstance(svc, {
    ip: '127.0.0.1',
    port: 9001,
    clusterName: 'DEFAULT',
    metadata: { proto: 'rpc', zone: 'a' },
  });
  await client.registerInstance(svc, { ip: '127.0.0.1', port: 9002, clusterName: 'c2', weight: 2 });

  const stored = (await admin(port, '/sim/instances')).instances.filter(
    (i) => i.serviceName === 'DEFAULT_GROUP@@' + svc,
  );
  check(stored.length === 2, 'the sim holds both registered instances');
  const first = stored.find((i) => i.port === 9001);
  check(first && first.metadata.proto === 'rpc' && first.metadata.zone === 'a',
    'metadata is stored as sent');

  const all = await client.getAllInstances(svc, 'DEFAULT_GROUP', '', false);
  check(all.length === 2, 'getAllInstances lists both instances');
  const h1 = all.find((h) => h.port === 9001);
  check(h1 && h1.clusterName === 'DEFAULT' && h1.metadata.proto === 'rpc', 'the DEFAULT host comes back with its cluster and metadata');
  const h2 = all.find((h) => h.port === 9002);
  check(h2 && h2.clusterName === 'c2' && h2.weight === 2, 'the c2 host comes back with its cluster and weight');

  const c2 = await client.getAllInstances(svc, 'DEFAULT_GROUP', 'c2', false);
  check(c2.length === 1 && c2[0].port === 9002, 'a cluster filter lists only that cluster');

  const healthy = await client.selectInstances(svc, 'DEFAULT_GROUP', '', true, false);
  check(healthy.length === 2, 'selectInstances(healthy) lists both instances');

  // Subscription: the listener hears the current list, then a change.
  const seen = [];
  client.subscribe({ serviceName: svc, clusters: 'DEFAULT' }, (hosts) => seen.push(hosts));
  await waitFor('the listener hears the first list', () => seen.length >= 1, 10000);
  check(seen[0].length === 1 && seen[0][0].port === 9001, 'the first list has the DEFAULT host');
  await client.registerInstance(svc, { ip: '127.0.0.1', port: 9003, clusterName: 'DEFAULT' });
  await waitFor('the listener hears the new instance',
    () => seen.some((hosts) => hosts.some((h) => h.port === 9003)), 10000);
  console.log('ok: the listener is notified of the change');

  // Beats: nacos-naming sends its first beat about 10 s after it started.
  await waitFor('a heartbeat arrives', async () =>
    (await admin(port, '/sim/requests')).requests.some((r) => r.path === '/nacos/v1/ns/instance/beat'), 20000);
  console.log('ok: heartbeats arrive');

  await client.deregisterInstance(svc, { ip: '127.0.0.1', port: 9001, clusterName: 'DEFAULT' });
  await waitFor('the deregistered instance is gone', async () =>
    !(await admin(port, '/sim/instances')).instances.some((i) => i.port === 9001), 5000);
  console.log('ok: deregistration removes the instance');

  check(errors.length === 0, 'the client reported no error' + (errors.length ? ': ' + errors[0] : ''));
  if (typeof client.close === 'function') await client.close();
  sim.kill('SIGTERM');
  console.log('PASS: nacos-naming works against nacos-sim');
  process.exit(0);
}

main().catch((e) => fail(e && e.stack ? e.stack : String(e)));
