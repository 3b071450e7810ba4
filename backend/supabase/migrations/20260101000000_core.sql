-- Shared data of the churches: organisations and who belongs to them, the
-- song library with its ministries, and the services with their sections.
--
-- Who may see and change what is decided here, by row-level security, and in
-- the server functions (next migration), which check membership themselves.
-- The desktop client pulls changes by `updated_at`, so every change that a
-- client must see has to move the `updated_at` of a row it pulls.

-- Helpers that policies call live outside `public`, so the REST layer never
-- offers them as callable functions.
create schema if not exists private;
revoke all on schema private from public;
grant usage on schema private to anon, authenticated, service_role;

-- Tables -----------------------------------------------------------------

create table public.organizations (
  id         uuid primary key default gen_random_uuid(),
  name       text not null check (btrim(name) <> ''),
  -- Deleting the owner's account must not silently take a church's whole
  -- library with it.
  owner_id   uuid not null references auth.users(id) on delete restrict,
  created_at timestamptz not null default now(),
  updated_at timestamptz not null default clock_timestamp()
);
create index organizations_owner_id_idx on public.organizations (owner_id);

create table public.organization_members (
  org_id     uuid not null references public.organizations(id) on delete cascade,
  user_id    uuid not null references auth.users(id) on delete cascade,
  created_at timestamptz not null default now(),
  -- Joining twice is refused with a unique violation, which the client
  -- reports as a failed join.
  primary key (org_id, user_id)
);
create index organization_members_user_id_idx on public.organization_members (user_id);

create table public.org_invite_codes (
  -- The client upper-cases and trims what is typed and accepts at most 12
  -- characters, so a code stored any other way could never be entered.
  code       text primary key
             check (code = upper(btrim(code)) and char_length(code) between 4 and 12),
  org_id     uuid not null references public.organizations(id) on delete cascade,
  expires_at timestamptz,            -- null: never expires
  is_active  boolean not null default true,
  created_at timestamptz not null default now()
);
create index org_invite_codes_org_id_idx on public.org_invite_codes (org_id);

create table public.songs (
  id               uuid primary key default gen_random_uuid(),
  org_id           uuid not null references public.organizations(id) on delete cascade,
  youtube_url      text not null check (btrim(youtube_url) <> ''),
  title            text not null,
  artist           text not null,
  thumbnail_url    text,
  duration_seconds integer check (duration_seconds >= 0),
  song_type        text not null default 'normal'
                   check (song_type in ('normal', 'playback', 'instrumental', 'vs')),
  added_by         uuid default auth.uid() references auth.users(id) on delete set null,
  created_at       timestamptz not null default now(),
  updated_at       timestamptz not null default clock_timestamp(),
  -- One video is one song per library; the add-song flow relies on the
  -- unique violation to tell the user the song is already there.
  constraint songs_org_id_youtube_url_key unique (org_id, youtube_url)
);
create index songs_org_id_updated_at_idx on public.songs (org_id, updated_at);

create table public.groups (
  id          uuid primary key default gen_random_uuid(),
  org_id      uuid not null references public.organizations(id) on delete cascade,
  name        text not null check (btrim(name) <> ''),
  color_index integer not null default 0 check (color_index >= 0),
  created_at  timestamptz not null default now(),
  updated_at  timestamptz not null default clock_timestamp()
);
create index groups_org_id_updated_at_idx on public.groups (org_id, updated_at);

create table public.song_groups (
  song_id  uuid not null references public.songs(id) on delete cascade,
  group_id uuid not null references public.groups(id) on delete cascade,
  primary key (song_id, group_id)
);
create index song_groups_group_id_idx on public.song_groups (group_id);

create table public.playlists (
  id            uuid primary key default gen_random_uuid(),
  org_id        uuid not null references public.organizations(id) on delete cascade,
  name          text not null check (btrim(name) <> ''),
  scheduled_at  timestamptz,
  scheduled_end timestamptz,
  created_at    timestamptz not null default now(),
  updated_at    timestamptz not null default clock_timestamp(),
  -- Also guards direct writes; the functions answer "invalid_time_range"
  -- before it is reached.
  constraint playlists_time_range check (scheduled_end > scheduled_at)
);
create index playlists_org_id_updated_at_idx on public.playlists (org_id, updated_at);

-- One row per song per section. A section has no row of its own: it exists
-- while one of its songs does, and its ministry and label are carried by
-- each of its rows. `position` orders the rows over the whole service.
create table public.playlist_songs (
  playlist_id   uuid not null references public.playlists(id) on delete cascade,
  section_id    uuid not null,
  song_id       uuid not null references public.songs(id) on delete cascade,
  position      integer not null check (position >= 1),
  group_id      uuid references public.groups(id) on delete set null,
  section_label text,
  primary key (playlist_id, section_id, song_id),
  -- Deferrable so that a renumbering UPDATE is checked once the whole
  -- statement is done, not row by row while positions are being swapped.
  constraint playlist_songs_position_key unique (playlist_id, position)
    deferrable initially immediate
);
create index playlist_songs_song_id_idx on public.playlist_songs (song_id);
create index playlist_songs_group_id_idx on public.playlist_songs (group_id);

-- Keeping rows within one organisation --------------------------------------

-- Foreign keys only say that the song and the ministry exist; these say they
-- belong to the same church. Rows the caller cannot see read as missing here,
-- and row-level security then refuses the write.
create function private.check_song_group_org() returns trigger
language plpgsql
set search_path = public, pg_temp
as $$
declare
  v_song_org  uuid;
  v_group_org uuid;
begin
  select org_id into v_song_org from songs where id = new.song_id;
  select org_id into v_group_org from groups where id = new.group_id;
  if v_song_org <> v_group_org then
    raise exception 'song and ministry belong to different organizations'
      using errcode = '23514';
  end if;
  return new;
end
$$;

create trigger song_groups_same_org
  before insert or update on public.song_groups
  for each row execute function private.check_song_group_org();

create function private.check_playlist_song_org() returns trigger
language plpgsql
set search_path = public, pg_temp
as $$
declare
  v_playlist_org uuid;
begin
  select org_id into v_playlist_org from playlists where id = new.playlist_id;
  if exists (select 1 from songs where id = new.song_id and org_id <> v_playlist_org)
     or exists (select 1 from groups where id = new.group_id and org_id <> v_playlist_org) then
    raise exception 'service entry refers to another organization''s song or ministry'
      using errcode = '23514';
  end if;
  return new;
end
$$;

create trigger playlist_songs_same_org
  before insert or update on public.playlist_songs
  for each row execute function private.check_playlist_song_org();

-- updated_at -------------------------------------------------------------

-- clock_timestamp(), not now(): a row becomes visible when its transaction
-- commits, and a client records the end of its pull as its next starting
-- point. Stamping as late as possible keeps the window in which a slow
-- transaction's change could fall behind that point as small as it can be.
create function private.set_updated_at() returns trigger
language plpgsql
as $$
begin
  new.updated_at := clock_timestamp();
  return new;
end
$$;

create trigger organizations_set_updated_at before update on public.organizations
  for each row execute function private.set_updated_at();
create trigger songs_set_updated_at before update on public.songs
  for each row execute function private.set_updated_at();
create trigger groups_set_updated_at before update on public.groups
  for each row execute function private.set_updated_at();
create trigger playlists_set_updated_at before update on public.playlists
  for each row execute function private.set_updated_at();

-- A song's ministries are pulled whole, but the client drops a song's local
-- links only when it re-applies the song row, so any change to the links
-- must also move the song's updated_at.
create function private.touch_songs_from_links() returns trigger
language plpgsql
security definer
set search_path = public, pg_temp
as $$
begin
  if tg_op = 'INSERT' then
    update songs set updated_at = clock_timestamp()
     where id in (select song_id from new_links);
  elsif tg_op = 'DELETE' then
    update songs set updated_at = clock_timestamp()
     where id in (select song_id from old_links);
  else
    update songs set updated_at = clock_timestamp()
     where id in (select song_id from new_links union select song_id from old_links);
  end if;
  return null;
end
$$;

create trigger song_groups_touch_songs_ins after insert on public.song_groups
  referencing new table as new_links
  for each statement execute function private.touch_songs_from_links();
create trigger song_groups_touch_songs_upd after update on public.song_groups
  referencing new table as new_links old table as old_links
  for each statement execute function private.touch_songs_from_links();
create trigger song_groups_touch_songs_del after delete on public.song_groups
  referencing old table as old_links
  for each statement execute function private.touch_songs_from_links();

-- Positions ----------------------------------------------------------------

-- Positions are 1..n over the whole service, without gaps or repeats, after
-- every change. This closes the gaps while keeping the current order; ties
-- (which the unique constraint forbids anyway) fall back to a fixed order.
create function private.renumber_playlist(p_playlist_id uuid) returns void
language sql
set search_path = public, pg_temp
as $$
  update playlist_songs ps
     set position = o.rn
    from (select section_id, song_id,
                 row_number() over (order by position, section_id, song_id) as rn
            from playlist_songs
           where playlist_id = p_playlist_id) o
   where ps.playlist_id = p_playlist_id
     and ps.section_id = o.section_id
     and ps.song_id = o.song_id
     and ps.position <> o.rn
$$;

-- Any change to a service's entries moves the service's updated_at, so that
-- a client re-applies the service and replaces its local entries, also when
-- the last entry went away. Deletions - including those cascaded from a
-- deleted song - also close the gaps they leave.
create function private.after_playlist_songs_change() returns trigger
language plpgsql
security definer
set search_path = public, pg_temp
as $$
begin
  if tg_op = 'INSERT' then
    update playlists set updated_at = clock_timestamp()
     where id in (select playlist_id from new_entries);
  elsif tg_op = 'UPDATE' then
    update playlists set updated_at = clock_timestamp()
     where id in (select playlist_id from new_entries
                  union select playlist_id from old_entries);
  else
    -- Same lock order as the server functions: the service row first.
    perform 1 from playlists
      where id in (select playlist_id from old_entries)
      order by id
      for update;
    perform private.renumber_playlist(p.id)
       from playlists p
      where p.id in (select distinct playlist_id from old_entries);
    update playlists set updated_at = clock_timestamp()
     where id in (select playlist_id from old_entries);
  end if;
  return null;
end
$$;

create trigger playlist_songs_after_ins after insert on public.playlist_songs
  referencing new table as new_entries
  for each statement execute function private.after_playlist_songs_change();
create trigger playlist_songs_after_upd after update on public.playlist_songs
  referencing new table as new_entries old table as old_entries
  for each statement execute function private.after_playlist_songs_change();
create trigger playlist_songs_after_del after delete on public.playlist_songs
  referencing old table as old_entries
  for each statement execute function private.after_playlist_songs_change();

-- Membership helpers for the policies ---------------------------------------

-- SECURITY DEFINER so that a policy on organization_members can ask about
-- memberships without recursing into its own policy. An owner counts as a
-- member even before (or without) a membership row.
create function private.my_org_ids() returns setof uuid
language sql stable
security definer
set search_path = public, pg_temp
as $$
  select org_id from organization_members where user_id = auth.uid()
  union
  select id from organizations where owner_id = auth.uid()
$$;

create function private.is_org_member(p_org_id uuid) returns boolean
language sql stable
security definer
set search_path = public, pg_temp
as $$
  select exists (select 1 from private.my_org_ids() m where m = p_org_id)
$$;

create function private.is_org_owner(p_org_id uuid) returns boolean
language sql stable
security definer
set search_path = public, pg_temp
as $$
  select exists (select 1 from organizations where id = p_org_id and owner_id = auth.uid())
$$;

create function private.org_has_open_invite(p_org_id uuid) returns boolean
language sql stable
security definer
set search_path = public, pg_temp
as $$
  select exists (select 1 from org_invite_codes
                  where org_id = p_org_id
                    and is_active
                    and (expires_at is null or expires_at > now()))
$$;

revoke all on all functions in schema private from public;
grant execute on function private.my_org_ids(), private.is_org_member(uuid),
  private.is_org_owner(uuid), private.org_has_open_invite(uuid)
  to authenticated, service_role;

-- Privileges ---------------------------------------------------------------

-- The hosted project grants request roles everything by default; narrow that
-- to what clients may do. Columns that the database fills in (ids, times,
-- provenance) cannot be written by clients at all.
revoke all on public.organizations, public.organization_members, public.org_invite_codes,
  public.songs, public.groups, public.song_groups, public.playlists, public.playlist_songs
  from anon, authenticated;
grant all on public.organizations, public.organization_members, public.org_invite_codes,
  public.songs, public.groups, public.song_groups, public.playlists, public.playlist_songs
  to service_role;

grant select, delete on public.organizations to authenticated;
grant insert (name, owner_id), update (name) on public.organizations to authenticated;

grant select, delete on public.organization_members to authenticated;
grant insert (org_id, user_id) on public.organization_members to authenticated;

grant select, delete on public.org_invite_codes to authenticated;
grant insert (code, org_id, expires_at, is_active), update (expires_at, is_active)
  on public.org_invite_codes to authenticated;

grant select, delete on public.songs to authenticated;
grant insert (org_id, youtube_url, title, artist, thumbnail_url, duration_seconds, song_type, added_by),
      update (title, artist, thumbnail_url, duration_seconds, song_type)
  on public.songs to authenticated;

grant select, delete on public.groups to authenticated;
grant insert (org_id, name, color_index), update (name, color_index) on public.groups to authenticated;

grant select, insert, delete on public.song_groups to authenticated;

grant select, delete on public.playlists to authenticated;
grant insert (org_id, name, scheduled_at, scheduled_end),
      update (name, scheduled_at, scheduled_end)
  on public.playlists to authenticated;

-- Entries change only through the server functions, which are what keeps
-- positions 1..n and sections whole; clients read them.
grant select on public.playlist_songs to authenticated;

-- Row-level security -------------------------------------------------------

alter table public.organizations        enable row level security;
alter table public.organization_members enable row level security;
alter table public.org_invite_codes     enable row level security;
alter table public.songs                enable row level security;
alter table public.groups               enable row level security;
alter table public.song_groups          enable row level security;
alter table public.playlists            enable row level security;
alter table public.playlist_songs       enable row level security;

-- `(select auth.uid())` and `in (select private.my_org_ids())` are evaluated
-- once per statement rather than once per row.

create policy organizations_select on public.organizations for select to authenticated
  using (owner_id = (select auth.uid()) or id in (select private.my_org_ids()));
create policy organizations_insert on public.organizations for insert to authenticated
  with check (owner_id = (select auth.uid()));
create policy organizations_update on public.organizations for update to authenticated
  using (owner_id = (select auth.uid()))
  with check (owner_id = (select auth.uid()));
create policy organizations_delete on public.organizations for delete to authenticated
  using (owner_id = (select auth.uid()));

create policy organization_members_select on public.organization_members for select to authenticated
  using (user_id = (select auth.uid()) or org_id in (select private.my_org_ids()));
-- Only oneself, and only into a church one owns or that has an open
-- invitation code. The row carries no code, so this cannot check that the
-- joiner knows the code; see the invitation code policy below.
create policy organization_members_insert on public.organization_members for insert to authenticated
  with check (user_id = (select auth.uid())
              and (private.is_org_owner(org_id) or private.org_has_open_invite(org_id)));
create policy organization_members_delete on public.organization_members for delete to authenticated
  using (user_id = (select auth.uid()) or private.is_org_owner(org_id));

-- Joining reads the code's row before the reader is a member, so active
-- codes must be readable by every signed-in user: the policy cannot see the
-- filter, only the row. Expired ones stay readable so the client can say
-- "expired" rather than "invalid"; inactive ones only to the church itself.
create policy org_invite_codes_select on public.org_invite_codes for select to authenticated
  using (is_active or org_id in (select private.my_org_ids()));
create policy org_invite_codes_insert on public.org_invite_codes for insert to authenticated
  with check (private.is_org_owner(org_id));
create policy org_invite_codes_update on public.org_invite_codes for update to authenticated
  using (private.is_org_owner(org_id))
  with check (private.is_org_owner(org_id));
create policy org_invite_codes_delete on public.org_invite_codes for delete to authenticated
  using (private.is_org_owner(org_id));

create policy songs_select on public.songs for select to authenticated
  using (org_id in (select private.my_org_ids()));
create policy songs_insert on public.songs for insert to authenticated
  with check (org_id in (select private.my_org_ids())
              and (added_by is null or added_by = (select auth.uid())));
create policy songs_update on public.songs for update to authenticated
  using (org_id in (select private.my_org_ids()))
  with check (org_id in (select private.my_org_ids()));
create policy songs_delete on public.songs for delete to authenticated
  using (org_id in (select private.my_org_ids()));

create policy groups_member on public.groups for all to authenticated
  using (org_id in (select private.my_org_ids()))
  with check (org_id in (select private.my_org_ids()));

create policy playlists_member on public.playlists for all to authenticated
  using (org_id in (select private.my_org_ids()))
  with check (org_id in (select private.my_org_ids()));

create policy song_groups_member on public.song_groups for all to authenticated
  using (song_id in (select s.id from public.songs s
                      where s.org_id in (select private.my_org_ids())))
  with check (song_id in (select s.id from public.songs s
                           where s.org_id in (select private.my_org_ids()))
              and group_id in (select g.id from public.groups g
                                where g.org_id in (select private.my_org_ids())));

create policy playlist_songs_member on public.playlist_songs for all to authenticated
  using (playlist_id in (select p.id from public.playlists p
                          where p.org_id in (select private.my_org_ids())))
  with check (playlist_id in (select p.id from public.playlists p
                               where p.org_id in (select private.my_org_ids())));
