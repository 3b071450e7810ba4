-- Invitation codes cannot be guessed by trying them one after the other.
--
-- Codes may be as short as 4 characters, and join_organization answered any
-- number of tries. Now each member has at most ten wrong codes an hour: the
-- wrong ones are written down, and a member with ten or more in the last
-- hour gets {"ok":false,"error":"too_many_attempts"} without the code being
-- looked at, so that a right code then is not told apart from a wrong one.
-- The window slides: an hour after a wrong try, it no longer counts. A
-- refusal for too many tries is not written down, or a member who keeps
-- trying would never get out. A success clears nothing: joining a church of
-- one's own must not buy more guesses. Fresh accounts to get round the limit
-- are held back by the auth service's own sign-up limits.

-- One row per wrong code: an unknown or switched-off code, or an expired one
-- (which also tells a guesser that the code exists). Out of the REST layer's
-- reach: its schema is not served, no client role has any right on it, and
-- row-level security is on without a policy. Only join_organization, which
-- runs as the owner, reads and writes it.
create table private.join_failures (
  user_id   uuid not null references auth.users(id) on delete cascade,
  failed_at timestamptz not null default now()
);
create index join_failures_user_id_failed_at_idx on private.join_failures (user_id, failed_at);
revoke all on private.join_failures from public, anon, authenticated;
alter table private.join_failures enable row level security;

-- Answers as before, plus
--   {"ok":false,"error":"too_many_attempts"}  ten wrong codes within the hour
create or replace function public.join_organization(p_code text) returns jsonb
language plpgsql
security definer
set search_path = public, pg_temp
as $$
declare
  v_user     uuid := auth.uid();
  v_invite   record;
  v_failures integer;
begin
  if v_user is null then
    return private.rpc_error('forbidden');
  end if;
  -- One try at a time per member: tries sent together would otherwise each
  -- count the failures before any of them is written, and all get through.
  perform pg_advisory_xact_lock(hashtext('join_organization'), hashtext(v_user::text));
  -- Only the last hour counts; older rows are dropped on the way.
  delete from private.join_failures
   where user_id = v_user and failed_at <= now() - interval '1 hour';
  select count(*) into v_failures
    from private.join_failures
   where user_id = v_user;
  if v_failures >= 10 then
    return private.rpc_error('too_many_attempts');
  end if;

  -- KEY SHARE: the church cannot be deleted, nor the code removed, between
  -- this check and the insert below.
  select org_id, expires_at, is_active into v_invite
    from org_invite_codes
   where code = upper(btrim(coalesce(p_code, '')))
     for key share;
  -- The failure row is written and the answer returned, not raised, so the
  -- row is kept with the call's transaction.
  if not found or not v_invite.is_active then
    insert into private.join_failures (user_id) values (v_user);
    return private.rpc_error('invalid_code');
  end if;
  if v_invite.expires_at is not null and v_invite.expires_at <= now() then
    insert into private.join_failures (user_id) values (v_user);
    return private.rpc_error('expired_code');
  end if;
  insert into organization_members (org_id, user_id)
  values (v_invite.org_id, v_user)
  on conflict (org_id, user_id) do nothing;
  if not found then
    return private.rpc_error('already_member');
  end if;
  return jsonb_build_object('ok', true, 'id', v_invite.org_id);
end
$$;
