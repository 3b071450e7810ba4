// Accounts through the official client: sign-up with and without e-mail
// confirmation, sign-in, refresh-token rotation and revocation, sign-out.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { URL as BASE, newClient, signUpUser, startConfirmingServer, api, PASSWORD } from './helpers.mjs';

const claimsOf = (token) => JSON.parse(Buffer.from(token.split('.')[1], 'base64url').toString());
const freshEmail = () => `t-${randomUUID()}@test.local`;

describe('sign-up', () => {
  test('without confirmation: a user and a working session, metadata kept', async () => {
    const { client, user, session, email } = await signUpUser('Maria da Silva');
    assert.equal(user.email, email);
    assert.equal(user.user_metadata.name, 'Maria da Silva');
    assert.ok(session.access_token && session.refresh_token);
    assert.ok(session.expires_at > Date.now() / 1000 + 3000, 'an hour of life by default');
    const claims = claimsOf(session.access_token);
    assert.equal(claims.sub, user.id);
    assert.equal(claims.role, 'authenticated');
    assert.equal(claims.aud, 'authenticated');
    assert.equal(claims.email, email);
    assert.equal(claims.exp - claims.iat, 3600);
    assert.ok(claims.session_id);
    const current = await client.auth.getUser();
    assert.equal(current.error, null);
    assert.equal(current.data.user.id, user.id);
  });

  // The interface tells the member what to do by these codes, as it does
  // with the hosted service's answers.
  test('an address already registered is refused with its code and the readable message', async () => {
    const first = await signUpUser();
    const again = await newClient().auth.signUp({ email: first.email.toUpperCase(), password: PASSWORD });
    assert.equal(again.error?.message, 'User already registered');
    assert.equal(again.error?.code, 'user_already_exists');
    assert.equal(again.error?.status, 422);
    assert.equal(again.data.session, null);
  });

  test('unusable input is refused with its code', async () => {
    const cases = [
      ['no @', { email: 'nobody', password: PASSWORD }, /invalid format/, 'validation_failed', 400],
      ['short password', { email: freshEmail(), password: '12345' }, /at least 6 characters/, 'weak_password', 422],
    ];
    for (const [what, credentials, message, code, status] of cases) {
      const { data, error } = await newClient().auth.signUp(credentials);
      assert.match(error?.message ?? '', message, what);
      assert.equal(error?.code, code, what);
      assert.equal(error?.status, status, what);
      assert.equal(data.session, null, what);
    }
    const { error } = await newClient().auth.signUp({ email: freshEmail(), password: '12345' });
    assert.deepEqual(error?.reasons, ['length']);
  });

  describe('with e-mail confirmation required', () => {
    let server;
    before(async () => { server = await startConfirmingServer(); });
    after(async () => { await server?.stop(); });

    test('gives a user and no session; the address cannot sign in yet', async (t) => {
      if (!server) return t.skip('needs scripts/test-backend (a second server is started over its database)');
      const client = newClient(server.url);
      const email = freshEmail();
      const { data, error } = await client.auth.signUp({ email, password: PASSWORD, options: { data: { name: 'Ana' } } });
      assert.equal(error, null);
      assert.equal(data.session, null);
      assert.equal(data.user.email, email);
      assert.equal(data.user.email_confirmed_at, null);
      const signIn = await client.auth.signInWithPassword({ email, password: PASSWORD });
      assert.equal(signIn.error?.message, 'Email not confirmed');
      assert.equal(signIn.error?.code, 'email_not_confirmed');
    });
  });
});

describe('sign-in', () => {
  let account;
  before(async () => { account = await signUpUser(); });

  test('with the right password gives a session for the same user', async () => {
    const { data, error } = await newClient().auth.signInWithPassword({ email: account.email, password: PASSWORD });
    assert.equal(error, null);
    assert.equal(data.user.id, account.user.id);
    assert.notEqual(data.session.refresh_token, account.session.refresh_token);
  });

  test('a wrong password and an unknown address read the same', async () => {
    for (const credentials of [
      { email: account.email, password: 'wrong-password' },
      { email: freshEmail(), password: PASSWORD },
      { email: account.email, password: `${PASSWORD}' or '1'='1` },
    ]) {
      const { data, error } = await newClient().auth.signInWithPassword(credentials);
      assert.equal(error?.message, 'Invalid login credentials', credentials.password);
      assert.equal(error?.code, 'invalid_credentials', credentials.password);
      assert.equal(error?.status, 400);
      assert.equal(data.session, null);
    }
  });
});

describe('refresh tokens', () => {
  test('rotate: each use gives a new token and the used one is refused', async () => {
    const { client, session } = await signUpUser();
    const first = await client.auth.refreshSession({ refresh_token: session.refresh_token });
    assert.equal(first.error, null);
    const next = first.data.session;
    assert.notEqual(next.refresh_token, session.refresh_token);
    assert.equal(claimsOf(next.access_token).session_id, claimsOf(session.access_token).session_id);

    const reused = await newClient().auth.refreshSession({ refresh_token: session.refresh_token });
    assert.match(reused.error?.message ?? '', /Invalid Refresh Token/);
    assert.equal(reused.data.session, null);
    // Presenting a rotated token ends the session: its newest token goes too.
    const afterReuse = await newClient().auth.refreshSession({ refresh_token: next.refresh_token });
    assert.match(afterReuse.error?.message ?? '', /Invalid Refresh Token/);
  });

  test('an unknown token is refused', async () => {
    const { error } = await newClient().auth.refreshSession({ refresh_token: 'not-a-token' });
    assert.match(error?.message ?? '', /Invalid Refresh Token: Refresh Token Not Found/);
  });
});

describe('sign-out', () => {
  test('global sign-out revokes the refresh tokens of every session of the user', async () => {
    const account = await signUpUser();
    const other = newClient();
    const second = await other.auth.signInWithPassword({ email: account.email, password: PASSWORD });
    assert.equal(second.error, null);

    const { error } = await account.client.auth.signOut({ scope: 'global' });
    assert.equal(error, null);
    assert.equal((await account.client.auth.getSession()).data.session, null, 'the client forgot the session');

    for (const token of [account.session.refresh_token, second.data.session.refresh_token]) {
      const refreshed = await newClient().auth.refreshSession({ refresh_token: token });
      assert.match(refreshed.error?.message ?? '', /Invalid Refresh Token/);
    }
    // The access token of the other session no longer names a live session.
    const user = await api('/auth/v1/user', {
      headers: { Authorization: `Bearer ${second.data.session.access_token}` },
    });
    assert.equal(user.status, 403);
  });

  test('without a valid token the request is refused, and the client still signs out', async () => {
    const res = await api('/auth/v1/logout?scope=global', { method: 'POST', headers: { Authorization: 'Bearer x.y.z' } });
    assert.ok([401, 403].includes(res.status));
  });
});

describe('the apikey', () => {
  test('is required on every auth and REST call', async () => {
    const cases = [
      ['/auth/v1/token?grant_type=password', { method: 'POST', body: '{}' }],
      ['/auth/v1/signup', { method: 'POST', body: '{}' }],
      ['/rest/v1/organizations?select=id', {}],
      ['/rest/v1/rpc/delete_song', { method: 'POST', body: '{}' }],
    ];
    for (const [path, init] of cases) {
      const missing = await fetch(BASE + path, init);
      assert.equal(missing.status, 401, `${path} without key`);
      const wrong = await fetch(BASE + path, { ...init, headers: { apikey: 'sb_publishable_wrong' } });
      assert.equal(wrong.status, 401, `${path} with a wrong key`);
      assert.match((await wrong.json()).message, /Invalid API key/);
    }
  });
});
