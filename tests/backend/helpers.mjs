// Where the backend tests find the local stand-in, and small helpers to drive
// it with the official client.
//
// One stand-in serves the whole run: `scripts/test-backend` starts a fresh one
// (temporary data folder, a free port), exports the variables below, runs
// `node --test tests/backend/` and stops it whatever the outcome. Run by hand
// without that script, the tests talk to a stand-in already started with
// `scripts/backend start` on the default address.
//
//   HARMONELA_TEST_BACKEND_URL   address (default http://127.0.0.1:54321)
//   HARMONELA_TEST_BACKEND_KEY   publishable key (default sb_publishable_harmonela_local_dev)
//   HARMONELA_TEST_BACKEND_DIR   its data folder (server.conf inside)  } only to start a second
//   HARMONELA_TEST_BACKEND_BIN   the server binary                      } server (startConfirmingServer)
//
// Exports:
//   URL, ANON_KEY (also KEY)   address and publishable key
//   newClient()                a client that keeps its session in memory and never refreshes by itself
//   signUpUser(name?)          a new signed-in user: { client, user, session, email, password }
//   api(path, init?)           fetch of URL + path carrying the apikey (raw requests, hostile input)
//   startConfirmingServer()    a second server over the same database that requires e-mail
//                              confirmation at sign-up: { url, stop() }; null when the run was not
//                              started by scripts/test-backend (no data folder or binary known)
//   startServer(...flags)      the same with other settings, e.g. startServer('--max-rows', '3')
//   ownerSql                   ownerSql(sql) runs SQL as the database's owner and gives its output
//                              (unaligned, tuples only), to reach what no client may, such as
//                              moving stored times back; null when the data folder is not known
//   ownerSession               ownerSession(sql) the same without waiting: the psql child, for SQL
//                              that holds a lock while requests run; null likewise
import { execFileSync, spawn } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { existsSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { createClient } from '@supabase/supabase-js';

export const URL = process.env.HARMONELA_TEST_BACKEND_URL ?? 'http://127.0.0.1:54321';
export const ANON_KEY = process.env.HARMONELA_TEST_BACKEND_KEY ?? 'sb_publishable_harmonela_local_dev';
export const KEY = ANON_KEY;
export const PASSWORD = 'senha-de-teste-1';

export function newClient(url = URL) {
  return createClient(url, ANON_KEY, { auth: { persistSession: false, autoRefreshToken: false } });
}

export async function signUpUser(name = 'Teste') {
  const client = newClient();
  const email = `t-${randomUUID()}@test.local`;
  const { data, error } = await client.auth.signUp({ email, password: PASSWORD, options: { data: { name } } });
  if (error) throw new Error(`sign-up: ${error.message}`);
  if (!data.session) throw new Error('sign-up gave no session: the test stand-in must not require confirmation');
  return { client, user: data.user, session: data.session, email, password: PASSWORD };
}

export function api(pathAndQuery, init = {}) {
  const headers = { apikey: ANON_KEY, ...(init.headers ?? {}) };
  return fetch(URL + pathAndQuery, { ...init, headers });
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export async function startServer(...flags) {
  const dir = process.env.HARMONELA_TEST_BACKEND_DIR;
  const bin = process.env.HARMONELA_TEST_BACKEND_BIN;
  if (!dir || !bin || !existsSync(bin)) return null;
  const port = await freePort();
  const child = spawn(bin, ['--config', path.join(dir, 'server.conf'), '--port', String(port), ...flags],
    { stdio: ['ignore', 'ignore', 'inherit'] });
  const url = `http://127.0.0.1:${port}`;
  const stop = () => new Promise((resolve) => {
    if (child.exitCode !== null) return resolve();
    child.once('exit', resolve);
    child.kill('SIGTERM');
  });
  for (let i = 0; i < 100; i += 1) {
    if (child.exitCode !== null) throw new Error(`the second server exited with ${child.exitCode}`);
    try {
      if ((await fetch(`${url}/health`)).ok) return { url, stop };
    } catch { /* not listening yet */ }
    await new Promise((r) => setTimeout(r, 50));
  }
  await stop();
  throw new Error('the second server did not come up');
}

// Straight into the cluster through its socket folder, as scripts/backend
// does; trust on that socket admits only the cluster's owner (and root).
const psql = process.env.HARMONELA_TEST_BACKEND_DIR && [
  path.join(process.env.HARMONELA_PG_BIN ?? '/usr/lib/postgresql/15/bin', 'psql'),
  ['-X', '-q', '-tA', '-h', path.join(process.env.HARMONELA_TEST_BACKEND_DIR, 'run'), '-U', 'postgres',
    '-d', 'harmonela', '-v', 'ON_ERROR_STOP=1', '-f', '-'],
];

export const ownerSql = psql
  ? (sql) => execFileSync(...psql, { input: sql, encoding: 'utf8', stdio: ['pipe', 'pipe', 'inherit'] })
  : null;

export const ownerSession = psql
  ? (sql) => {
    const child = spawn(...psql, { stdio: ['pipe', 'pipe', 'inherit'] });
    child.stdin.end(sql);
    return child;
  }
  : null;

export function startConfirmingServer() {
  return startServer('--confirm-email');
}
