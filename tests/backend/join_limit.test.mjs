// Guessing invitation codes: a member has ten wrong codes an hour, counted
// on the backend; then even the right code is refused with
// "too_many_attempts" until the oldest wrong one is an hour old.
import { test, describe, before } from 'node:test';
import assert from 'node:assert/strict';
import { must, newChurch, newCode } from './churches.mjs';
import { ownerSession, ownerSql, signUpUser } from './helpers.mjs';

const refused = (error) => ({ ok: false, error });
const TOO_MANY = refused('too_many_attempts');

describe('join_organization, tries per member', () => {
  let church;
  let code;

  before(async () => {
    church = await newChurch('Igreja do Código');
    code = newCode();
    must(await church.client.from('org_invite_codes').insert({ code, org_id: church.orgId }), 'code');
  });

  const join = async (who, typed) => must(await who.client.rpc('join_organization', { p_code: typed }), `join ${typed}`);
  const memberships = async (who) => must(await who.client.from('organization_members').select('org_id')
    .eq('user_id', who.user.id), 'own memberships');

  // Ten wrong ones: unknown, switched off and expired codes all count.
  async function failTenTimes(who) {
    const off = newCode();
    const expired = newCode();
    must(await church.client.from('org_invite_codes').insert([
      { code: off, org_id: church.orgId, is_active: false, expires_at: null },
      { code: expired, org_id: church.orgId, is_active: true, expires_at: new Date(Date.now() - 60_000).toISOString() },
    ]), 'wrong codes');
    const answers = [];
    for (const typed of [off, expired, ...Array.from({ length: 8 }, () => newCode('X'))]) answers.push(await join(who, typed));
    assert.deepEqual(answers, [refused('invalid_code'), refused('expired_code'), ...Array(8).fill(refused('invalid_code'))]);
  }

  test('after ten wrong codes the right one is refused, and another member is unaffected', async () => {
    const guesser = await signUpUser('Adivinho');
    await failTenTimes(guesser);
    assert.deepEqual(await join(guesser, code), TOO_MANY, 'the right code, not looked at');
    assert.deepEqual(await join(guesser, newCode('X')), TOO_MANY, 'a wrong one, likewise');
    assert.deepEqual(await memberships(guesser), [], 'nothing written');

    const other = await signUpUser('Visitante');
    assert.deepEqual(await join(other, newCode('X')), refused('invalid_code'));
    assert.deepEqual(await join(other, code), { ok: true, id: church.orgId });
  });

  test('nine wrong codes still leave the right one', async () => {
    const member = await signUpUser('Distraído');
    for (let i = 0; i < 9; i += 1) assert.deepEqual(await join(member, newCode('X')), refused('invalid_code'));
    assert.deepEqual(await join(member, code), { ok: true, id: church.orgId });
    // Joining is no way to earn more tries.
    assert.deepEqual(await join(member, newCode('X')), refused('invalid_code'));
    assert.deepEqual(await join(member, code), TOO_MANY);
  });

  test('tries sent all at once are counted one by one', async (t) => {
    if (!ownerSession) return t.skip('needs scripts/test-backend (it knows the data folder)');
    const guesser = await signUpUser('Apressado');
    // The table held for a moment, so that every try is under way when the
    // first may go on: without one try at a time, each would count the
    // failures before the others had written theirs.
    const holder = ownerSession(`begin;
      lock table private.join_failures in share row exclusive mode;
      \\echo held
      select pg_sleep(1);
      commit;`);
    const released = new Promise((resolve) => holder.once('exit', resolve));
    await Promise.race([new Promise((resolve) => holder.stdout.once('data', resolve)), released]);
    const answers = await Promise.all(Array.from({ length: 15 }, () => join(guesser, newCode('X'))));
    assert.equal(await released, 0, 'the holding session ended well');
    const tally = answers.reduce((n, a) => ({ ...n, [a.error]: (n[a.error] ?? 0) + 1 }), {});
    assert.deepEqual(tally, { invalid_code: 10, too_many_attempts: 5 });
    assert.deepEqual(await join(guesser, code), TOO_MANY);
  });

  test('a wrong code stops counting an hour after it was tried', async (t) => {
    if (!ownerSql) return t.skip('needs scripts/test-backend (it knows the data folder)');
    const guesser = await signUpUser('Paciente');
    await failTenTimes(guesser);
    // One try just past the hour, the other nine just inside it.
    ownerSql(`
      update private.join_failures f
         set failed_at = now() - case when f.ctid = (select min(ctid) from private.join_failures
                                                     where user_id = '${guesser.user.id}')
                                      then interval '61 minutes' else interval '59 minutes' end
       where f.user_id = '${guesser.user.id}';`);
    assert.deepEqual(await join(guesser, code), { ok: true, id: church.orgId }, 'nine in the hour');
    assert.deepEqual(await memberships(guesser), [{ org_id: church.orgId }]);
    assert.deepEqual(await join(guesser, newCode('X')), refused('invalid_code'), 'the tenth in the hour');
    assert.deepEqual(await join(guesser, newCode('X')), TOO_MANY);
  });
});
