-- Joining a church only with its invitation code.
--
-- Until now joining read the code's row as a plain table read and then
-- inserted the membership row, so every signed-in user could read every
-- active code and insert a membership into any church that had one, without
-- knowing its code. Now the code is checked, and the membership written, by
-- one server function; codes are readable only by their own church, and a
-- membership row is written by a client only for a church it owns (the
-- creation of a church).

-- Answers, as the other server functions do, an envelope:
--   {"ok":true,"id":<the church's id>}  joined
--   {"ok":false,"error":"invalid_code"}    no such code, or switched off
--   {"ok":false,"error":"expired_code"}    active but past its expires_at
--   {"ok":false,"error":"already_member"}  nothing written
--   {"ok":false,"error":"forbidden"}       no signed-in user
-- An unknown and a switched-off code answer alike, so a guesser learns
-- nothing about codes a church has withdrawn. Expiry is judged by the
-- database's clock, not the caller's. The code is compared as the join field
-- produces it: trimmed and upper-cased.
create function public.join_organization(p_code text) returns jsonb
language plpgsql
security definer
set search_path = public, pg_temp
as $$
declare
  v_user   uuid := auth.uid();
  v_invite record;
begin
  if v_user is null then
    return private.rpc_error('forbidden');
  end if;
  -- KEY SHARE: the church cannot be deleted, nor the code removed, between
  -- this check and the insert below.
  select org_id, expires_at, is_active into v_invite
    from org_invite_codes
   where code = upper(btrim(coalesce(p_code, '')))
     for key share;
  if not found then
    return private.rpc_error('invalid_code');
  end if;
  if not v_invite.is_active then
    return private.rpc_error('invalid_code');
  end if;
  if v_invite.expires_at is not null and v_invite.expires_at <= now() then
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

revoke all on function public.join_organization(text) from public, anon;
grant execute on function public.join_organization(text) to authenticated, service_role;

-- Codes: only the church's own members see them (the owner hands them out).
drop policy org_invite_codes_select on public.org_invite_codes;
create policy org_invite_codes_select on public.org_invite_codes for select to authenticated
  using (org_id in (select private.my_org_ids()));

-- Memberships: a client writes only its own row into a church it owns, which
-- is what creating a church does; everyone else joins through
-- join_organization above.
drop policy organization_members_insert on public.organization_members;
create policy organization_members_insert on public.organization_members for insert to authenticated
  with check (user_id = (select auth.uid()) and private.is_org_owner(org_id));

-- Only the old insert policy asked whether a church had an open code.
drop function private.org_has_open_invite(uuid);
