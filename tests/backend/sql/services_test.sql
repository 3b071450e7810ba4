-- Rules of the server functions for services, sections and songs, checked
-- straight in the database (no HTTP): positions, sections, errors, and the
-- updated_at moves that the client's incremental pull depends on.
--
-- A service is written as a text of entries in position order, "a1 a2 b3":
-- the letter is the section (section ids begin with it), the digit the song
-- (songs are titled S1..S9). Run by run.sh on a fresh database; any failed
-- expectation raises and stops the run.

\set ON_ERROR_STOP 1
set client_min_messages = warning;

insert into auth.users (id, email) values
  ('00000000-0000-4000-8000-0000000000a1', 'member@test'),
  ('00000000-0000-4000-8000-0000000000b2', 'outsider@test');
insert into organizations (id, name, owner_id) values
  ('0000000a-0000-4000-8000-000000000000', 'Church', '00000000-0000-4000-8000-0000000000a1'),
  ('0000000b-0000-4000-8000-000000000000', 'Other church', '00000000-0000-4000-8000-0000000000b2');
insert into organization_members (org_id, user_id) values
  ('0000000a-0000-4000-8000-000000000000', '00000000-0000-4000-8000-0000000000a1'),
  ('0000000b-0000-4000-8000-000000000000', '00000000-0000-4000-8000-0000000000b2');
insert into songs (org_id, youtube_url, title, artist)
select '0000000a-0000-4000-8000-000000000000', 'https://www.youtube.com/watch?v=' || rpad('S' || n, 11, '0'), 'S' || n, 'Artist'
  from generate_series(1, 9) n;
insert into songs (org_id, youtube_url, title, artist) values
  ('0000000b-0000-4000-8000-000000000000', 'https://www.youtube.com/watch?v=' || rpad('X', 11, '0'), 'Foreign', 'Artist');
insert into groups (id, org_id, name) values
  ('00000001-0000-4000-8000-000000000000', '0000000a-0000-4000-8000-000000000000', 'Louvor'),
  ('00000002-0000-4000-8000-000000000000', '0000000a-0000-4000-8000-000000000000', 'Jovens'),
  ('00000009-0000-4000-8000-000000000000', '0000000b-0000-4000-8000-000000000000', 'Foreign');

create function pg_temp.act_as(p_user text) returns void language sql as $$
  select set_config('request.jwt.claims',
    json_build_object('sub', case p_user when 'member' then '00000000-0000-4000-8000-0000000000a1'
                                         else '00000000-0000-4000-8000-0000000000b2' end,
                      'role', 'authenticated')::text, false)::text;
  select null::void
$$;

create function pg_temp.song(p_n int) returns uuid language sql as $$
  select id from songs where title = 'S' || p_n
$$;

create function pg_temp.section(p_letter text) returns uuid language sql as $$
  select (p_letter || '0000000-0000-4000-8000-000000000000')::uuid
$$;

-- A new service in the church holding the given entries; section 'a' is a
-- Louvor section, the others are free-named after their letter.
create function pg_temp.service(p_entries text) returns uuid language plpgsql as $$
declare
  v_id uuid;
begin
  insert into playlists (org_id, name) values ('0000000a-0000-4000-8000-000000000000', 'Culto')
  returning id into v_id;
  insert into playlist_songs (playlist_id, section_id, song_id, position, group_id, section_label)
  select v_id, pg_temp.section(left(e, 1)), pg_temp.song(right(e, 1)::int), i,
         case when left(e, 1) = 'a' then '00000001-0000-4000-8000-000000000000'::uuid end,
         case when left(e, 1) <> 'a' then upper(left(e, 1)) end
    from unnest(string_to_array(p_entries, ' ')) with ordinality as t(e, i)
   where p_entries <> '';
  return v_id;
end
$$;

-- The service's entries in position order, after checking that positions
-- are exactly 1..n and that every section's rows agree on ministry and label.
create function pg_temp.entries(p_id uuid) returns text language plpgsql as $$
declare
  v_positions int[];
begin
  select coalesce(array_agg(position order by position), '{}') into v_positions
    from playlist_songs where playlist_id = p_id;
  if v_positions <> array(select generate_series(1, cardinality(v_positions))) then
    raise exception 'positions are not 1..n: %', v_positions;
  end if;
  if exists (select 1 from playlist_songs where playlist_id = p_id group by section_id
              having count(distinct (group_id, section_label)) > 1) then
    raise exception 'a section whose rows disagree on ministry or label';
  end if;
  return coalesce(string_agg(left(ps.section_id::text, 1) || substr(s.title, 2), ' ' order by ps.position), '')
    from playlist_songs ps join songs s on s.id = ps.song_id
   where ps.playlist_id = p_id;
end
$$;

create function pg_temp.expect(p_actual anyelement, p_expected anyelement, p_what text) returns void
language plpgsql as $$
begin
  if p_actual is distinct from p_expected then
    raise exception '%: expected %, got %', p_what, p_expected, p_actual;
  end if;
end
$$;

create function pg_temp.expect_error(p_sql text, p_sqlstate text, p_what text) returns void
language plpgsql as $$
declare
  v_succeeded boolean := false;
begin
  begin
    execute p_sql;
    v_succeeded := true;
  exception
    when others then
      if sqlstate <> p_sqlstate then
        raise exception '%: expected SQLSTATE %, got % (%)', p_what, p_sqlstate, sqlstate, sqlerrm;
      end if;
  end;
  if v_succeeded then
    raise exception '%: expected SQLSTATE %, but the call succeeded', p_what, p_sqlstate;
  end if;
end
$$;

do $$ begin perform pg_temp.act_as('member'); end $$;

-- add_song_to_playlist ----------------------------------------------------------

do $$
declare
  v uuid := pg_temp.service('a1 a2 b3');
begin
  -- Into an existing section: after its last song, whatever section follows.
  perform pg_temp.expect(add_song_to_playlist(v, pg_temp.song(4), pg_temp.section('a')),
                         '{"ok":true}'::jsonb, 'add to section a');
  perform pg_temp.expect(pg_temp.entries(v), 'a1 a2 a4 b3', 'add goes after the section''s last song');
  -- A new section is born at the end, described by the parameters.
  perform pg_temp.expect(add_song_to_playlist(v, pg_temp.song(5), pg_temp.section('c'),
                                              '00000002-0000-4000-8000-000000000000', null),
                         '{"ok":true}'::jsonb, 'add opening section c');
  perform pg_temp.expect(pg_temp.entries(v), 'a1 a2 a4 b3 c5', 'new section at the end');
  -- An existing section keeps its own ministry and label.
  perform add_song_to_playlist(v, pg_temp.song(6), pg_temp.section('b'), null, 'Ignored');
  perform pg_temp.expect((select section_label from playlist_songs
                           where playlist_id = v and song_id = pg_temp.song(6)), 'B', 'label of existing section');
  -- The same song may sit in two sections, but only once in each.
  perform pg_temp.expect(add_song_to_playlist(v, pg_temp.song(1), pg_temp.section('b')),
                         '{"ok":true}'::jsonb, 'same song in another section');
  perform pg_temp.expect(add_song_to_playlist(v, pg_temp.song(1), pg_temp.section('a')),
                         '{"ok":false,"error":"already_in_section"}'::jsonb, 'same song twice in a section');
  perform pg_temp.expect(pg_temp.entries(v), 'a1 a2 a4 b3 b6 b1 c5', 'after the additions');
  -- Songs and ministries of another church do not exist here.
  perform pg_temp.expect(add_song_to_playlist(v, (select id from songs where title = 'Foreign'), pg_temp.section('a')),
                         '{"ok":false,"error":"not_found"}'::jsonb, 'foreign song');
  perform pg_temp.expect(add_song_to_playlist(v, pg_temp.song(7), pg_temp.section('d'),
                                              '00000009-0000-4000-8000-000000000000'),
                         '{"ok":false,"error":"not_found"}'::jsonb, 'foreign ministry');
  perform pg_temp.expect(add_song_to_playlist(gen_random_uuid(), pg_temp.song(7), pg_temp.section('a')),
                         '{"ok":false,"error":"not_found"}'::jsonb, 'missing service');
  perform pg_temp.act_as('outsider');
  perform pg_temp.expect(add_song_to_playlist(v, pg_temp.song(7), pg_temp.section('a')),
                         '{"ok":false,"error":"forbidden"}'::jsonb, 'outsider adds');
  perform pg_temp.act_as('member');
end
$$;

-- move_playlist_song ------------------------------------------------------------

do $$
declare
  c record;
  v uuid;
begin
  for c in select * from (values
    -- start,         song, from, to,  position, expected
    ('a1 a2 a3',       3,   'a',  'a', 1,        'a3 a1 a2'),
    ('a1 a2 a3',       1,   'a',  'a', 2,        'a2 a1 a3'),
    ('a1 a2 a3',       1,   'a',  'a', 99,       'a2 a3 a1'),
    ('a1 a2 b3',       2,   'a',  'b', 2,        'a1 b2 b3'),
    ('a1 a2 b3 b4',    1,   'a',  'b', 4,        'a2 b3 b4 b1'),
    ('a1 b2 b3',       1,   'a',  'a', 3,        'b2 b3 a1')
  ) as t(start, song, from_s, to_s, pos, expected)
  loop
    v := pg_temp.service(c.start);
    perform pg_temp.expect(
      move_playlist_song(v, pg_temp.song(c.song), pg_temp.section(c.from_s), pg_temp.section(c.to_s), c.pos),
      '{"ok":true}'::jsonb, 'move ' || c.start);
    perform pg_temp.expect(pg_temp.entries(v), c.expected,
      format('move of %s%s in "%s" to %s at %s', c.from_s, c.song, c.start, c.to_s, c.pos));
  end loop;

  -- A song moved into a section takes its ministry and label.
  v := pg_temp.service('a1 b2');
  perform move_playlist_song(v, pg_temp.song(2), pg_temp.section('b'), pg_temp.section('a'), 1);
  perform pg_temp.expect((select (group_id, section_label)::text from playlist_songs
                           where playlist_id = v and song_id = pg_temp.song(2)),
                         (select (group_id, section_label)::text from playlist_songs
                           where playlist_id = v and song_id = pg_temp.song(1)),
                         'moved row takes the target section''s ministry and label');

  v := pg_temp.service('a1 a2 b1');
  perform pg_temp.expect_error(format('select move_playlist_song(%L, %L, %L, %L, 1)', v, pg_temp.song(1),
    pg_temp.section('a'), pg_temp.section('b')), '23505', 'move into a section that has the song');
  perform pg_temp.expect_error(format('select move_playlist_song(%L, %L, %L, %L, 0)', v, pg_temp.song(2),
    pg_temp.section('a'), pg_temp.section('a')), '22023', 'position 0');
  perform pg_temp.expect_error(format('select move_playlist_song(%L, %L, %L, %L, 1)', v, pg_temp.song(2),
    pg_temp.section('b'), pg_temp.section('a')), 'P0002', 'song not in the source section');
  perform pg_temp.expect_error(format('select move_playlist_song(%L, %L, %L, %L, 1)', v, pg_temp.song(2),
    pg_temp.section('a'), pg_temp.section('f')), 'P0002', 'missing target section');
  perform pg_temp.expect_error(format('select move_playlist_song(%L, %L, %L, %L, 1)', gen_random_uuid(),
    pg_temp.song(2), pg_temp.section('a'), pg_temp.section('a')), 'P0002', 'missing service');
  perform pg_temp.act_as('outsider');
  perform pg_temp.expect_error(format('select move_playlist_song(%L, %L, %L, %L, 1)', v, pg_temp.song(2),
    pg_temp.section('a'), pg_temp.section('a')), '42501', 'outsider moves a song');
  perform pg_temp.act_as('member');
  perform pg_temp.expect(pg_temp.entries(v), 'a1 a2 b1', 'refused moves change nothing');
end
$$;

-- move_playlist_section -----------------------------------------------------------

do $$
declare
  c record;
  v uuid;
begin
  for c in select * from (values
    -- start,               section, index, merge into, expected
    ('a1 b2 c3',             'a',    3,     null,       'b2 c3 a1'),
    ('a1 b2 c3',             'c',    1,     null,       'c3 a1 b2'),
    ('a1 a2 b3 c4 c5',       'a',    2,     null,       'b3 a1 a2 c4 c5'),
    ('a1 b2 c3',             'b',    99,    null,       'a1 c3 b2'),
    ('a1 b2 c3',             'b',    2,     null,       'a1 b2 c3'),
    -- Merging appends after the target's last song; duplicates are dropped;
    -- the merged section stays where the target is.
    ('a1 a2 b3 c4 c2',       'c',    2,     'a',        'a1 a2 a4 b3'),
    ('a1 b2 b3 c4',          'a',    1,     'b',        'b2 b3 b1 c4')
  ) as t(start, section, idx, merge_into, expected)
  loop
    v := pg_temp.service(c.start);
    perform pg_temp.expect(
      move_playlist_section(v, pg_temp.section(c.section), c.idx, pg_temp.section(c.merge_into)),
      '{"ok":true}'::jsonb, 'section move ' || c.start);
    perform pg_temp.expect(pg_temp.entries(v), c.expected,
      format('move of section %s in "%s" to %s (merge into %s)', c.section, c.start, c.idx, c.merge_into));
  end loop;

  v := pg_temp.service('a1 b2');
  perform pg_temp.expect_error(format('select move_playlist_section(%L, %L, 1, %L)', v, pg_temp.section('a'),
    pg_temp.section('a')), '22023', 'merge into itself');
  perform pg_temp.expect_error(format('select move_playlist_section(%L, %L, 1, %L)', v, pg_temp.section('a'),
    pg_temp.section('f')), 'P0002', 'merge into a missing section');
  perform pg_temp.expect_error(format('select move_playlist_section(%L, %L, 1)', v, pg_temp.section('f')),
    'P0002', 'missing section');
  perform pg_temp.expect_error(format('select move_playlist_section(%L, %L, 0)', v, pg_temp.section('a')),
    '22023', 'index 0');
  perform pg_temp.act_as('outsider');
  perform pg_temp.expect_error(format('select move_playlist_section(%L, %L, 2)', v, pg_temp.section('a')),
    '42501', 'outsider moves a section');
  perform pg_temp.act_as('member');
end
$$;

-- reorder_playlist_songs ------------------------------------------------------------

do $$
declare
  c record;
  v uuid;
begin
  for c in select * from (values
    ('a1 a2 a3 b4',   '{3,1,2,4}',  'a3 a1 a2 b4'),
    -- Only the named rows trade places; the others keep theirs.
    ('a1 a2 a3 b4',   '{4,1}',      'b4 a2 a3 a1'),
    -- A song in two sections: the k-th mention names its k-th row.
    ('a1 a2 b1 b3',   '{2,1,3,1}',  'a2 a1 b3 b1'),
    -- Ids of songs that are not in the service are ignored.
    ('a1 a2',         '{9,2,1}',    'a2 a1'),
    ('a1 a2',         '{}',         'a1 a2')
  ) as t(start, songs, expected)
  loop
    v := pg_temp.service(c.start);
    perform pg_temp.expect(
      reorder_playlist_songs(v, array(select pg_temp.song(n) from unnest(c.songs::int[]) with ordinality as u(n, i) order by i)),
      '{"ok":true}'::jsonb, 'reorder ' || c.start);
    perform pg_temp.expect(pg_temp.entries(v), c.expected, format('reorder of "%s" by %s', c.start, c.songs));
  end loop;

  perform pg_temp.act_as('outsider');
  perform pg_temp.expect_error(format('select reorder_playlist_songs(%L, %L)', v, array[pg_temp.song(1)]),
    '42501', 'outsider reorders');
  perform pg_temp.act_as('member');
  perform pg_temp.expect_error(format('select reorder_playlist_songs(%L, %L)', gen_random_uuid(), array[pg_temp.song(1)]),
    'P0002', 'reorder of a missing service');
end
$$;

-- Removing, renaming, deleting --------------------------------------------------------

do $$
declare
  v uuid := pg_temp.service('a1 a2 b3 b1 c4');
  w uuid;
begin
  perform pg_temp.expect(remove_song_from_playlist(v, pg_temp.section('a'), pg_temp.song(1)),
                         '{"ok":true}'::jsonb, 'remove a1');
  perform pg_temp.expect(pg_temp.entries(v), 'a2 b3 b1 c4', 'only that section''s row goes');
  perform pg_temp.expect(remove_song_from_playlist(v, pg_temp.section('a'), pg_temp.song(1)),
                         '{"ok":false,"error":"not_found"}'::jsonb, 'remove twice');

  perform pg_temp.expect(rename_playlist_section(v, pg_temp.section('b'), '  Solo  '),
                         '{"ok":true}'::jsonb, 'rename b');
  perform pg_temp.expect((select array_agg(distinct section_label) from playlist_songs
                           where playlist_id = v and section_id = pg_temp.section('b')),
                         array['Solo'], 'every row of the section renamed, trimmed');
  perform pg_temp.expect(rename_playlist_section(v, pg_temp.section('f'), 'X'),
                         '{"ok":false,"error":"not_found"}'::jsonb, 'rename a missing section');
  perform pg_temp.expect_error(format('select rename_playlist_section(%L, %L, %L)', v, pg_temp.section('b'), '  '),
                               '22023', 'rename to blanks');

  perform pg_temp.expect(delete_playlist_section(v, pg_temp.section('b')), '{"ok":true}'::jsonb, 'delete b');
  perform pg_temp.expect(pg_temp.entries(v), 'a2 c4', 'section gone, gaps closed');
  perform pg_temp.expect(delete_playlist_section(v, pg_temp.section('b')),
                         '{"ok":false,"error":"not_found"}'::jsonb, 'delete b twice');

  -- Deleting a song from the library closes the gaps in every service.
  w := pg_temp.service('b3 a4 c5');
  perform pg_temp.expect(delete_song(pg_temp.song(4)), '{"ok":true}'::jsonb, 'delete song 4');
  perform pg_temp.expect(pg_temp.entries(v), 'a2', 'service v without song 4');
  perform pg_temp.expect(pg_temp.entries(w), 'b3 c5', 'service w without song 4');
  perform pg_temp.expect(delete_song(gen_random_uuid()), '{"ok":false,"error":"not_found"}'::jsonb, 'delete missing song');

  perform pg_temp.act_as('outsider');
  perform pg_temp.expect(remove_song_from_playlist(v, pg_temp.section('a'), pg_temp.song(2)),
                         '{"ok":false,"error":"forbidden"}'::jsonb, 'outsider removes');
  perform pg_temp.expect(rename_playlist_section(v, pg_temp.section('a'), 'X'),
                         '{"ok":false,"error":"forbidden"}'::jsonb, 'outsider renames');
  perform pg_temp.expect(delete_playlist_section(v, pg_temp.section('a')),
                         '{"ok":false,"error":"forbidden"}'::jsonb, 'outsider deletes a section');
  perform pg_temp.expect(delete_song(pg_temp.song(2)), '{"ok":false,"error":"forbidden"}'::jsonb, 'outsider deletes a song');
  perform pg_temp.expect(delete_playlist(v), '{"ok":false,"error":"forbidden"}'::jsonb, 'outsider deletes a service');
  perform pg_temp.act_as('member');

  perform pg_temp.expect(delete_playlist(v), '{"ok":true}'::jsonb, 'delete service');
  perform pg_temp.expect((select count(*) from playlist_songs where playlist_id = v), 0::bigint, 'entries gone with the service');
  perform pg_temp.expect(delete_playlist(v), '{"ok":false,"error":"not_found"}'::jsonb, 'delete service twice');
end
$$;

-- Services ------------------------------------------------------------------------------

do $$
declare
  r jsonb;
  c constant uuid := '0000000a-0000-4000-8000-000000000000';
begin
  r := create_playlist(c, '  Culto de Domingo ', '2026-03-01T19:00:00Z', '2026-03-01T21:00:00Z');
  perform pg_temp.expect(r ->> 'ok', 'true', 'create');
  perform pg_temp.expect((select (name, scheduled_at, scheduled_end)::text from playlists where id = (r ->> 'id')::uuid),
    ('Culto de Domingo', '2026-03-01T19:00:00Z'::timestamptz, '2026-03-01T21:00:00Z'::timestamptz)::text,
    'created service, name trimmed');
  perform pg_temp.expect(create_playlist(c, 'X', '2026-03-01T19:00:00Z', '2026-03-01T19:00:00Z'),
    '{"ok":false,"error":"invalid_time_range"}'::jsonb, 'create with end = start');
  perform pg_temp.expect(update_playlist((r ->> 'id')::uuid, 'Y', '2026-03-01T19:00:00Z', '2026-03-01T18:00:00Z'),
    '{"ok":false,"error":"invalid_time_range"}'::jsonb, 'update with end before start');
  perform pg_temp.expect(update_playlist((r ->> 'id')::uuid, 'Culto da Noite', '2026-03-01T20:00:00Z', '2026-03-01T22:00:00Z'),
    '{"ok":true}'::jsonb, 'update');
  perform pg_temp.expect((select name from playlists where id = (r ->> 'id')::uuid), 'Culto da Noite', 'updated name');
  perform pg_temp.expect(update_playlist(gen_random_uuid(), 'Y', null, null),
    '{"ok":false,"error":"not_found"}'::jsonb, 'update a missing service');
  perform pg_temp.expect(create_playlist(gen_random_uuid(), 'X', null, null),
    '{"ok":false,"error":"not_found"}'::jsonb, 'create in a missing church');
  perform pg_temp.expect(create_playlist('0000000b-0000-4000-8000-000000000000', 'X', null, null),
    '{"ok":false,"error":"forbidden"}'::jsonb, 'create in another church');
  perform pg_temp.act_as('outsider');
  perform pg_temp.expect(update_playlist((r ->> 'id')::uuid, 'Y', null, null),
    '{"ok":false,"error":"forbidden"}'::jsonb, 'outsider updates');
  perform pg_temp.act_as('member');
end
$$;

-- update_song -------------------------------------------------------------------------------

do $$
declare
  s uuid := pg_temp.song(8);
  c constant uuid := '0000000a-0000-4000-8000-000000000000';
  louvor constant uuid := '00000001-0000-4000-8000-000000000000';
  jovens constant uuid := '00000002-0000-4000-8000-000000000000';
  links text;
begin
  perform pg_temp.expect(update_song(s, c, p_title => ' Novo título ', p_artist => ' Alguém ',
                                     p_song_type => 'playback', p_group_ids => array[louvor, jovens]),
                         '{"ok":true}'::jsonb, 'update song');
  perform pg_temp.expect((select (title, artist, song_type)::text from songs where id = s),
                         ('Novo título', 'Alguém', 'playback')::text, 'edited fields, trimmed');
  select string_agg(group_id::text, ',' order by group_id) into links from song_groups where song_id = s;
  perform pg_temp.expect(links, louvor || ',' || jovens, 'ministries set');
  perform update_song(s, c, p_title => 'T', p_artist => 'A', p_song_type => 'normal', p_group_ids => array[jovens]);
  select string_agg(group_id::text, ',') into links from song_groups where song_id = s;
  perform pg_temp.expect(links, jovens::text, 'ministries replaced');
  perform update_song(s, c, p_title => 'T', p_artist => 'A', p_song_type => 'normal', p_group_ids => null);
  perform pg_temp.expect((select count(*) from song_groups where song_id = s), 0::bigint, 'null: no ministries');
  -- Identity fields travel along but are not changed.
  perform update_song(s, c, 'https://elsewhere', 'https://pic', 1, null, 'T', 'A', 'normal', null);
  perform pg_temp.expect((select youtube_url from songs where id = s), 'https://www.youtube.com/watch?v=S8000000000', 'video unchanged');

  perform pg_temp.expect_error(format('select update_song(%L, %L, p_title => %L, p_artist => %L, p_song_type => %L, p_group_ids => %L)',
    s, c, 'T', 'A', 'normal', array['00000009-0000-4000-8000-000000000000']), '22023', 'another church''s ministry');
  perform pg_temp.expect_error(format('select update_song(%L, %L, p_title => %L, p_artist => %L)',
    s, '0000000b-0000-4000-8000-000000000000', 'T', 'A'), '22023', 'song named with another church');
  perform pg_temp.expect_error(format('select update_song(%L, %L, p_title => %L, p_artist => %L, p_song_type => %L)',
    s, c, 'T', 'A', 'rock'), '23514', 'unknown song type');
  perform pg_temp.expect_error(format('select update_song(%L, %L, p_title => %L, p_artist => %L)',
    gen_random_uuid(), c, 'T', 'A'), 'P0002', 'missing song');
  perform pg_temp.act_as('outsider');
  perform pg_temp.expect_error(format('select update_song(%L, %L, p_title => %L, p_artist => %L)',
    s, c, 'T', 'A'), '42501', 'outsider edits');
  perform pg_temp.act_as('member');
end
$$;

-- updated_at moves with every change a client must pull ---------------------------------------

create function pg_temp.moves(p_sql text, p_table text, p_id uuid) returns boolean language plpgsql as $$
declare
  v_before timestamptz;
  v_after timestamptz;
begin
  execute format('select updated_at from %I where id = $1', p_table) into v_before using p_id;
  execute p_sql;
  execute format('select updated_at from %I where id = $1', p_table) into v_after using p_id;
  return v_after > v_before;
end
$$;

do $$
declare
  v uuid := pg_temp.service('a1 b2');
  s uuid := pg_temp.song(3);
  louvor constant uuid := '00000001-0000-4000-8000-000000000000';
  c record;
begin
  for c in select * from (values
    (format('select add_song_to_playlist(%L, %L, %L)', v, s, pg_temp.section('a')), 'playlists', v, 'adding a song'),
    (format('select move_playlist_song(%L, %L, %L, %L, 1)', v, s, pg_temp.section('a'), pg_temp.section('a')), 'playlists', v, 'moving a song'),
    (format('select rename_playlist_section(%L, %L, %L)', v, pg_temp.section('b'), 'Novo'), 'playlists', v, 'renaming a section'),
    (format('select remove_song_from_playlist(%L, %L, %L)', v, pg_temp.section('a'), s), 'playlists', v, 'removing a song'),
    (format('delete from songs where id = %L', pg_temp.song(2)), 'playlists', v, 'a song of the service deleted from the library'),
    (format('select delete_playlist_section(%L, %L)', v, pg_temp.section('a')), 'playlists', v, 'deleting the last section'),
    (format('insert into song_groups values (%L, %L)', s, louvor), 'songs', s, 'linking a ministry'),
    (format('delete from song_groups where song_id = %L', s), 'songs', s, 'unlinking a ministry'),
    (format('insert into song_groups values (%L, %L)', s, louvor), 'songs', s, 'linking again'),
    (format('delete from groups where id = %L', louvor), 'songs', s, 'deleting the linked ministry'),
    (format('update groups set name = %L', 'Novo'), 'groups', '00000002-0000-4000-8000-000000000000'::uuid, 'renaming a ministry')
  ) as t(sql, tbl, id, what)
  loop
    if not pg_temp.moves(c.sql, c.tbl, c.id) then
      raise exception '% did not move %.updated_at', c.what, c.tbl;
    end if;
  end loop;
end
$$;

\echo 'services_test: all expectations met'
