-- Server functions: editing and deleting songs, and every change to services
-- and their sections.
--
-- They run as the owner (SECURITY DEFINER, so row-level security does not
-- apply inside) and therefore check membership themselves. Answers are an
-- envelope: {"ok":true}, {"ok":true,"id":...} or {"ok":false,"error":code}
-- with code one of forbidden, not_found, invalid_time_range,
-- already_in_section. The client reads that envelope for most calls; for
-- update_song and the three reorderings it only looks at whether the call
-- failed, so those raise instead of answering ok:false:
--   42501 forbidden, P0002 not found, 22023 unusable parameter,
--   23505 the song is already in the target section.
--
-- Position rules (positions are the order over the whole service):
--   * After every change positions are exactly 1..n, no gaps, no repeats.
--   * A song added to an existing section goes right after that section's
--     last song; a song that opens a new section goes to the end of the
--     service. An existing section keeps its ministry and label; the ones
--     passed in only describe a new section.
--   * move_playlist_song puts the row at p_to_position of the whole-service
--     order (a place past the end means the end) and gives it the target
--     section's ministry and label.
--   * move_playlist_section puts the section's rows, in their order, as one
--     block before the section that is p_target_index-th among the others
--     (past the last one: at the end). With p_merge_into_section_id the
--     section's songs are instead appended, in order, after the last song of
--     that section and take its ministry and label; a song already there is
--     dropped, and the moved section ceases to exist. The merged section
--     stays where it is; p_target_index is then only checked.
--   * reorder_playlist_songs gives the rows named by p_song_ids the places
--     those same rows occupy now, in the order of the list; a song listed
--     twice names its rows in position order; rows not named, and ids that
--     name no row, are left alone.
--   * Deleting rows (a song, a section, a song deleted from the library)
--     closes the gaps; that is done by the trigger on playlist_songs.
--
-- Concurrency: every function that changes a service's entries first locks
-- the service's row (FOR UPDATE), so changes to one service run one after
-- the other and each sees the previous one's positions.

create function private.rpc_ok() returns jsonb
language sql immutable
as $$ select jsonb_build_object('ok', true) $$;

create function private.rpc_error(p_code text) returns jsonb
language sql immutable
as $$ select jsonb_build_object('ok', false, 'error', p_code) $$;

-- Locks the service row (see "Concurrency" above) and checks the caller's
-- membership. error is null when the caller may go on, else the envelope's
-- code.
create function private.lock_playlist(p_playlist_id uuid, out org_id uuid, out error text)
language plpgsql
set search_path = public, pg_temp
as $$
begin
  select p.org_id into org_id from playlists p where p.id = p_playlist_id for update;
  if not found then
    error := 'not_found';
  elsif not private.is_org_member(org_id) then
    error := 'forbidden';
  end if;
end
$$;

-- The same for the functions whose callers only notice a failed call.
create function private.lock_playlist_or_raise(p_playlist_id uuid) returns uuid
language plpgsql
set search_path = public, pg_temp
as $$
declare
  v record;
begin
  select * into v from private.lock_playlist(p_playlist_id);
  if v.error = 'not_found' then
    raise exception using errcode = 'P0002', message = 'not_found',
      detail = format('service %s does not exist', p_playlist_id);
  elsif v.error = 'forbidden' then
    raise exception using errcode = '42501', message = 'forbidden',
      detail = 'not a member of the service''s organization';
  end if;
  return v.org_id;
end
$$;

revoke all on function private.rpc_ok(), private.rpc_error(text),
  private.lock_playlist(uuid), private.lock_playlist_or_raise(uuid) from public;

-- Songs --------------------------------------------------------------------

-- The editor sends the song's stored video, picture, length and author along
-- with the edit. They are not changed here: a song's video is its identity
-- in the library and its author is history, so only title, artist, type and
-- ministries are edited. p_org_id must name the song's own organisation.
create function public.update_song(
  p_song_id          uuid,
  p_org_id           uuid,
  p_youtube_url      text    default null,
  p_thumbnail_url    text    default null,
  p_duration_seconds integer default null,
  p_added_by         uuid    default null,
  p_title            text    default null,
  p_artist           text    default null,
  p_song_type        text    default null,
  p_group_ids        uuid[]  default null
) returns jsonb
language plpgsql
security definer
set search_path = public, pg_temp
as $$
declare
  v_org uuid;
begin
  -- NO KEY UPDATE, not UPDATE: adding this song to a service meanwhile only
  -- needs a key-share lock on it and must not wait for the edit.
  select org_id into v_org from songs where id = p_song_id for no key update;
  if not found then
    raise exception using errcode = 'P0002', message = 'not_found',
      detail = format('song %s does not exist', p_song_id);
  end if;
  if not private.is_org_member(v_org) then
    raise exception using errcode = '42501', message = 'forbidden',
      detail = 'not a member of the song''s organization';
  end if;
  if p_org_id is distinct from v_org then
    raise exception using errcode = '22023', message = 'song belongs to another organization';
  end if;
  if p_title is null or btrim(p_title) = '' then
    raise exception using errcode = '22023', message = 'title is required';
  end if;
  if p_artist is null then
    raise exception using errcode = '22023', message = 'artist is required';
  end if;
  if exists (select 1 from unnest(p_group_ids) as g(id)
              where g.id is null
                 or not exists (select 1 from groups where groups.id = g.id and org_id = v_org)) then
    raise exception using errcode = '22023', message = 'ministry is not one of the organization''s';
  end if;

  update songs
     set title = btrim(p_title),
         artist = btrim(p_artist),
         song_type = coalesce(p_song_type, 'normal')
   where id = p_song_id;

  delete from song_groups
   where song_id = p_song_id
     and group_id <> all (coalesce(p_group_ids, '{}'));
  insert into song_groups (song_id, group_id)
  select distinct p_song_id, g.id from unnest(p_group_ids) as g(id)
  on conflict do nothing;

  return private.rpc_ok();
end
$$;

create function public.delete_song(p_song_id uuid) returns jsonb
language plpgsql
security definer
set search_path = public, pg_temp
as $$
declare
  v_org uuid;
begin
  select org_id into v_org from songs where id = p_song_id;
  if not found then
    return private.rpc_error('not_found');
  end if;
  if not private.is_org_member(v_org) then
    return private.rpc_error('forbidden');
  end if;
  -- The song leaves every service it is in and those services are
  -- renumbered; take their locks first, in a fixed order, like every other
  -- change to a service does.
  perform 1 from playlists
    where id in (select playlist_id from playlist_songs where song_id = p_song_id)
    order by id
    for update;
  delete from songs where id = p_song_id;
  if not found then
    return private.rpc_error('not_found');
  end if;
  return private.rpc_ok();
end
$$;

-- Services -------------------------------------------------------------------

create function public.create_playlist(
  p_org_id        uuid,
  p_name          text,
  p_scheduled_at  timestamptz default null,
  p_scheduled_end timestamptz default null
) returns jsonb
language plpgsql
security definer
set search_path = public, pg_temp
as $$
declare
  v_id uuid;
begin
  if not exists (select 1 from organizations where id = p_org_id) then
    return private.rpc_error('not_found');
  end if;
  if not private.is_org_member(p_org_id) then
    return private.rpc_error('forbidden');
  end if;
  if p_scheduled_end <= p_scheduled_at then
    return private.rpc_error('invalid_time_range');
  end if;
  if p_name is null or btrim(p_name) = '' then
    raise exception using errcode = '22023', message = 'name is required';
  end if;
  insert into playlists (org_id, name, scheduled_at, scheduled_end)
  values (p_org_id, btrim(p_name), p_scheduled_at, p_scheduled_end)
  returning id into v_id;
  return jsonb_build_object('ok', true, 'id', v_id);
end
$$;

create function public.update_playlist(
  p_id            uuid,
  p_name          text,
  p_scheduled_at  timestamptz default null,
  p_scheduled_end timestamptz default null
) returns jsonb
language plpgsql
security definer
set search_path = public, pg_temp
as $$
declare
  v_org uuid;
  v_error text;
begin
  select * into v_org, v_error from private.lock_playlist(p_id);
  if v_error is not null then
    return private.rpc_error(v_error);
  end if;
  if p_scheduled_end <= p_scheduled_at then
    return private.rpc_error('invalid_time_range');
  end if;
  if p_name is null or btrim(p_name) = '' then
    raise exception using errcode = '22023', message = 'name is required';
  end if;
  update playlists
     set name = btrim(p_name),
         scheduled_at = p_scheduled_at,
         scheduled_end = p_scheduled_end
   where id = p_id;
  return private.rpc_ok();
end
$$;

create function public.delete_playlist(p_id uuid) returns jsonb
language plpgsql
security definer
set search_path = public, pg_temp
as $$
declare
  v_org uuid;
  v_error text;
begin
  select * into v_org, v_error from private.lock_playlist(p_id);
  if v_error is not null then
    return private.rpc_error(v_error);
  end if;
  delete from playlists where id = p_id;
  return private.rpc_ok();
end
$$;

-- Sections and their songs -----------------------------------------------------

create function public.add_song_to_playlist(
  p_playlist_id   uuid,
  p_song_id       uuid,
  p_section_id    uuid,
  p_group_id      uuid default null,
  p_section_label text default null
) returns jsonb
language plpgsql
security definer
set search_path = public, pg_temp
as $$
declare
  v_org      uuid;
  v_error    text;
  v_group    uuid;
  v_label    text;
  v_position integer;
begin
  select * into v_org, v_error from private.lock_playlist(p_playlist_id);
  if v_error is not null then
    return private.rpc_error(v_error);
  end if;
  if p_section_id is null then
    raise exception using errcode = '22023', message = 'section id is required';
  end if;
  if not exists (select 1 from songs where id = p_song_id and org_id = v_org) then
    return private.rpc_error('not_found');
  end if;

  select group_id, section_label into v_group, v_label
    from playlist_songs
   where playlist_id = p_playlist_id and section_id = p_section_id
   order by position
   limit 1;

  if found then
    if exists (select 1 from playlist_songs
                where playlist_id = p_playlist_id
                  and section_id = p_section_id
                  and song_id = p_song_id) then
      return private.rpc_error('already_in_section');
    end if;
    select max(position) + 1 into v_position
      from playlist_songs
     where playlist_id = p_playlist_id and section_id = p_section_id;
    update playlist_songs
       set position = position + 1
     where playlist_id = p_playlist_id and position >= v_position;
  else
    -- The section is born with this song, described by the parameters.
    if p_group_id is not null
       and not exists (select 1 from groups where id = p_group_id and org_id = v_org) then
      return private.rpc_error('not_found');
    end if;
    v_group := p_group_id;
    v_label := nullif(btrim(p_section_label), '');
    select coalesce(max(position), 0) + 1 into v_position
      from playlist_songs
     where playlist_id = p_playlist_id;
  end if;

  insert into playlist_songs (playlist_id, section_id, song_id, position, group_id, section_label)
  values (p_playlist_id, p_section_id, p_song_id, v_position, v_group, v_label);
  return private.rpc_ok();
end
$$;

create function public.remove_song_from_playlist(
  p_playlist_id uuid,
  p_section_id  uuid,
  p_song_id     uuid
) returns jsonb
language plpgsql
security definer
set search_path = public, pg_temp
as $$
declare
  v_org uuid;
  v_error text;
begin
  select * into v_org, v_error from private.lock_playlist(p_playlist_id);
  if v_error is not null then
    return private.rpc_error(v_error);
  end if;
  delete from playlist_songs
   where playlist_id = p_playlist_id and section_id = p_section_id and song_id = p_song_id;
  if not found then
    return private.rpc_error('not_found');
  end if;
  return private.rpc_ok();
end
$$;

create function public.rename_playlist_section(
  p_playlist_id uuid,
  p_section_id  uuid,
  p_new_label   text
) returns jsonb
language plpgsql
security definer
set search_path = public, pg_temp
as $$
declare
  v_org uuid;
  v_error text;
begin
  select * into v_org, v_error from private.lock_playlist(p_playlist_id);
  if v_error is not null then
    return private.rpc_error(v_error);
  end if;
  if p_new_label is null or btrim(p_new_label) = '' then
    raise exception using errcode = '22023', message = 'label is required';
  end if;
  update playlist_songs
     set section_label = btrim(p_new_label)
   where playlist_id = p_playlist_id and section_id = p_section_id;
  if not found then
    return private.rpc_error('not_found');
  end if;
  return private.rpc_ok();
end
$$;

create function public.delete_playlist_section(
  p_playlist_id uuid,
  p_section_id  uuid
) returns jsonb
language plpgsql
security definer
set search_path = public, pg_temp
as $$
declare
  v_org uuid;
  v_error text;
begin
  select * into v_org, v_error from private.lock_playlist(p_playlist_id);
  if v_error is not null then
    return private.rpc_error(v_error);
  end if;
  delete from playlist_songs
   where playlist_id = p_playlist_id and section_id = p_section_id;
  if not found then
    return private.rpc_error('not_found');
  end if;
  return private.rpc_ok();
end
$$;

-- Reordering -------------------------------------------------------------------
-- Each of these computes a sort key for every row of the service and writes
-- row_number() over that key in one UPDATE, so the unique position
-- constraint only ever sees the finished order.

create type private.order_key as (section_id uuid, song_id uuid, moved boolean, k numeric);

-- Positions 1..n in the order of the keys; the rows marked moved also take the
-- target section, ministry and label. Rows whose place does not change are
-- left untouched.
create function private.apply_order(
  p_playlist_id   uuid,
  p_keys          private.order_key[],
  p_to_section_id uuid default null,
  p_group         uuid default null,
  p_label         text default null
) returns void
language sql
set search_path = public, pg_temp
as $$
  with ranked as (
    select section_id, song_id, moved, row_number() over (order by k) as new_position
      from unnest(p_keys)
  )
  update playlist_songs ps
     set position      = r.new_position,
         section_id    = case when r.moved then p_to_section_id else ps.section_id end,
         group_id      = case when r.moved then p_group else ps.group_id end,
         section_label = case when r.moved then p_label else ps.section_label end
    from ranked r
   where ps.playlist_id = p_playlist_id
     and ps.section_id = r.section_id
     and ps.song_id = r.song_id
     and (r.moved or ps.position <> r.new_position)
$$;

revoke all on function private.apply_order(uuid, private.order_key[], uuid, uuid, text) from public;

create function public.move_playlist_song(
  p_playlist_id     uuid,
  p_song_id         uuid,
  p_from_section_id uuid,
  p_to_section_id   uuid,
  p_to_position     integer
) returns jsonb
language plpgsql
security definer
set search_path = public, pg_temp
as $$
declare
  v_group uuid;
  v_label text;
  v_count integer;
  v_to    integer;
begin
  perform private.lock_playlist_or_raise(p_playlist_id);
  if p_to_section_id is null or p_to_position is null or p_to_position < 1 then
    raise exception using errcode = '22023', message = 'target section and a position from 1 are required';
  end if;
  if not exists (select 1 from playlist_songs
                  where playlist_id = p_playlist_id
                    and section_id = p_from_section_id
                    and song_id = p_song_id) then
    raise exception using errcode = 'P0002', message = 'not_found',
      detail = 'the song is not in that section';
  end if;

  select group_id, section_label into v_group, v_label
    from playlist_songs
   where playlist_id = p_playlist_id
     and section_id = p_to_section_id
     and not (section_id = p_from_section_id and song_id = p_song_id)
   order by position
   limit 1;
  if not found then
    if p_to_section_id <> p_from_section_id then
      raise exception using errcode = 'P0002', message = 'not_found',
        detail = 'the target section does not exist';
    end if;
    -- Alone in its own section: it keeps what it has.
    select group_id, section_label into v_group, v_label
      from playlist_songs
     where playlist_id = p_playlist_id and section_id = p_from_section_id and song_id = p_song_id;
  end if;

  if p_to_section_id <> p_from_section_id
     and exists (select 1 from playlist_songs
                  where playlist_id = p_playlist_id
                    and section_id = p_to_section_id
                    and song_id = p_song_id) then
    raise exception using errcode = '23505', message = 'already_in_section';
  end if;

  select count(*) into v_count from playlist_songs where playlist_id = p_playlist_id;
  v_to := least(p_to_position, v_count);

  -- The others keep their order as 1..n-1; the moved row slides in just
  -- before the one now at v_to, which leaves it at v_to.
  perform private.apply_order(p_playlist_id, array(
    select row(section_id, song_id, false,
               (row_number() over (order by position, section_id, song_id))::numeric)::private.order_key
      from playlist_songs
     where playlist_id = p_playlist_id
       and not (section_id = p_from_section_id and song_id = p_song_id)
    union all
    select row(p_from_section_id, p_song_id, true, v_to - 0.5)::private.order_key
  ), p_to_section_id, v_group, v_label);

  return private.rpc_ok();
end
$$;

create function public.move_playlist_section(
  p_playlist_id            uuid,
  p_section_id             uuid,
  p_target_index           integer,
  p_merge_into_section_id  uuid default null
) returns jsonb
language plpgsql
security definer
set search_path = public, pg_temp
as $$
declare
  v_group   uuid;
  v_label   text;
  v_count   integer;
  v_after   integer;
  v_anchor  integer;
begin
  perform private.lock_playlist_or_raise(p_playlist_id);
  if p_target_index is null or p_target_index < 1 then
    raise exception using errcode = '22023', message = 'target index from 1 is required';
  end if;
  select count(*) into v_count
    from playlist_songs
   where playlist_id = p_playlist_id and section_id = p_section_id;
  if v_count = 0 then
    raise exception using errcode = 'P0002', message = 'not_found',
      detail = 'the section does not exist';
  end if;

  if p_merge_into_section_id is not null then
    if p_merge_into_section_id = p_section_id then
      raise exception using errcode = '22023', message = 'a section cannot be merged into itself';
    end if;
    select group_id, section_label into v_group, v_label
      from playlist_songs
     where playlist_id = p_playlist_id and section_id = p_merge_into_section_id
     order by position
     limit 1;
    if not found then
      raise exception using errcode = 'P0002', message = 'not_found',
        detail = 'the section to merge into does not exist';
    end if;

    delete from playlist_songs d
     where d.playlist_id = p_playlist_id
       and d.section_id = p_section_id
       and exists (select 1 from playlist_songs t
                    where t.playlist_id = p_playlist_id
                      and t.section_id = p_merge_into_section_id
                      and t.song_id = d.song_id);
    select count(*) into v_count
      from playlist_songs
     where playlist_id = p_playlist_id and section_id = p_section_id;
    select max(position) into v_after
      from playlist_songs
     where playlist_id = p_playlist_id and section_id = p_merge_into_section_id;

    -- Keys between the target's last row and the next integer: right after it.
    perform private.apply_order(p_playlist_id, array(
      select row(section_id, song_id, section_id = p_section_id,
                 case when section_id = p_section_id
                      then v_after + (row_number() over (partition by section_id = p_section_id
                                                         order by position))::numeric / (v_count + 1)
                      else position::numeric
                 end)::private.order_key
        from playlist_songs
       where playlist_id = p_playlist_id
    ), p_merge_into_section_id, v_group, v_label);
    return private.rpc_ok();
  end if;

  -- A section's place is that of its first row. The anchor is the first row
  -- of the section that the moved one goes before; none means the end.
  select first_position into v_anchor
    from (select min(position) as first_position
            from playlist_songs
           where playlist_id = p_playlist_id and section_id <> p_section_id
           group by section_id
           order by 1
          offset p_target_index - 1
           limit 1) s;
  if v_anchor is null then
    select coalesce(max(position), 0) + 1 into v_anchor
      from playlist_songs
     where playlist_id = p_playlist_id;
  end if;

  perform private.apply_order(p_playlist_id, array(
    select row(section_id, song_id, false,
               case when section_id = p_section_id
                    then v_anchor - 1 + (row_number() over (partition by section_id = p_section_id
                                                            order by position))::numeric / (v_count + 1)
                    else position::numeric
               end)::private.order_key
      from playlist_songs
     where playlist_id = p_playlist_id
  ));
  return private.rpc_ok();
end
$$;

create function public.reorder_playlist_songs(
  p_playlist_id uuid,
  p_song_ids    uuid[]
) returns jsonb
language plpgsql
security definer
set search_path = public, pg_temp
as $$
begin
  perform private.lock_playlist_or_raise(p_playlist_id);
  if p_song_ids is null then
    raise exception using errcode = '22023', message = 'song ids are required';
  end if;

  -- The k-th mention of a song in the list names its k-th row by position.
  with wanted as (
    select t.song_id, t.ord,
           row_number() over (partition by t.song_id order by t.ord) as occurrence
      from unnest(p_song_ids) with ordinality as t(song_id, ord)
  ), entries as (
    select section_id, song_id, position,
           row_number() over (partition by song_id order by position) as occurrence
      from playlist_songs
     where playlist_id = p_playlist_id
  ), named as (
    select e.section_id, e.song_id, e.position, w.ord
      from entries e
      join wanted w on w.song_id = e.song_id and w.occurrence = e.occurrence
  ), slots as (
    select position, row_number() over (order by position) as i from named
  ), assigned as (
    select n.section_id, n.song_id, s.position as new_position
      from (select section_id, song_id, row_number() over (order by ord) as i from named) n
      join slots s on s.i = n.i
  )
  update playlist_songs ps
     set position = a.new_position
    from assigned a
   where ps.playlist_id = p_playlist_id
     and ps.section_id = a.section_id
     and ps.song_id = a.song_id
     and ps.position <> a.new_position;
  return private.rpc_ok();
end
$$;

-- Signed-in users only; the functions decide the rest.
revoke all on function
  public.update_song(uuid, uuid, text, text, integer, uuid, text, text, text, uuid[]),
  public.delete_song(uuid),
  public.create_playlist(uuid, text, timestamptz, timestamptz),
  public.update_playlist(uuid, text, timestamptz, timestamptz),
  public.delete_playlist(uuid),
  public.add_song_to_playlist(uuid, uuid, uuid, uuid, text),
  public.remove_song_from_playlist(uuid, uuid, uuid),
  public.rename_playlist_section(uuid, uuid, text),
  public.delete_playlist_section(uuid, uuid),
  public.move_playlist_song(uuid, uuid, uuid, uuid, integer),
  public.move_playlist_section(uuid, uuid, integer, uuid),
  public.reorder_playlist_songs(uuid, uuid[])
  from public, anon;
grant execute on function
  public.update_song(uuid, uuid, text, text, integer, uuid, text, text, text, uuid[]),
  public.delete_song(uuid),
  public.create_playlist(uuid, text, timestamptz, timestamptz),
  public.update_playlist(uuid, text, timestamptz, timestamptz),
  public.delete_playlist(uuid),
  public.add_song_to_playlist(uuid, uuid, uuid, uuid, text),
  public.remove_song_from_playlist(uuid, uuid, uuid),
  public.rename_playlist_section(uuid, uuid, text),
  public.delete_playlist_section(uuid, uuid),
  public.move_playlist_song(uuid, uuid, uuid, uuid, integer),
  public.move_playlist_section(uuid, uuid, integer, uuid),
  public.reorder_playlist_songs(uuid, uuid[])
  to authenticated, service_role;
