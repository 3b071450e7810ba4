-- Which song links the database stores: every form that names one video on
-- YouTube's five hosts (the previous release stores links as they were
-- pasted), and nothing that could send yt-dlp anywhere else. Each link is
-- inserted by a signed-in member through the table, as the client does, so
-- the rule is checked where it matters, grants included. Then: a library
-- holding links stored before the rule still takes the migration, reads and
-- deletes them. Run by run.sh on a fresh database; any failed expectation
-- raises and stops the run.

\set ON_ERROR_STOP 1
set client_min_messages = warning;

insert into auth.users (id, email) values ('00000000-0000-4000-8000-0000000000a1', 'member@test');
insert into organizations (id, name, owner_id) values
  ('0000000a-0000-4000-8000-000000000000', 'Church', '00000000-0000-4000-8000-0000000000a1');
insert into organization_members (org_id, user_id) values
  ('0000000a-0000-4000-8000-000000000000', '00000000-0000-4000-8000-0000000000a1');

create temp table link_cases (link text, accepted boolean, why text);
grant select on link_cases to authenticated;

insert into link_cases values
  -- Accepted.
  ('https://www.youtube.com/watch?v=dQw4w9WgXcQ', true, 'the canonical link'),
  ('http://www.youtube.com/watch?v=dQw4w9WgXcQ', true, 'plain http'),
  ('https://youtube.com/watch?v=a-b_c-d_e-f', true, 'bare host; an id with - and _'),
  ('https://m.youtube.com/watch?v=dQw4w9WgXcQ&pp=ygUGbG91dm9y%3D%3D', true, 'mobile host, escaped parameter'),
  ('https://music.youtube.com/watch?v=dQw4w9WgXcQ&list=RDAMVMdQw4w9WgXcQ', true, 'music host, with its radio list'),
  ('https://www.youtube.com/watch?feature=share&v=dQw4w9WgXcQ', true, 'v after another parameter'),
  ('https://www.youtube.com/watch?v=dQw4w9WgXcQ&t=42s#comments', true, 'more parameters and a fragment'),
  ('https://youtu.be/dQw4w9WgXcQ', true, 'short link'),
  ('https://youtu.be/dQw4w9WgXcQ?si=Ab_9-xYz&t=42', true, 'short link as shared, with its query'),
  ('https://www.youtube.com/shorts/dQw4w9WgXcQ?feature=share', true, 'Shorts'),
  ('https://youtube.com/embed/dQw4w9WgXcQ?rel=0', true, 'embed'),
  ('https://www.youtube.com/v/dQw4w9WgXcQ', true, 'old embed'),
  ('HTTPS://WWW.YouTube.COM/watch?v=dQw4w9WgXcQ', true, 'scheme and host in capitals, as pasted'),
  -- Refused: not YouTube.
  ('https://vimeo.com/watch?v=dQw4w9WgXcQ', false, 'another host'),
  ('https://www.youtube-nocookie.com/embed/dQw4w9WgXcQ', false, 'a sixth YouTube host'),
  ('https://studio.youtube.com/watch?v=dQw4w9WgXcQ', false, 'another subdomain'),
  ('https://youtube.com.evil.net/watch?v=dQw4w9WgXcQ', false, 'look-alike: YouTube''s name in front'),
  ('https://evilyoutube.com/watch?v=dQw4w9WgXcQ', false, 'look-alike: YouTube''s name at the end'),
  ('https://youtu.be.evil.net/dQw4w9WgXcQ', false, 'look-alike short host'),
  ('https://youtube.com./watch?v=dQw4w9WgXcQ', false, 'host with a trailing dot'),
  -- Refused: a link that parsers may read as another host.
  ('https://user@www.youtube.com/watch?v=dQw4w9WgXcQ', false, 'user info'),
  ('https://www.youtube.com@evil.net/watch?v=dQw4w9WgXcQ', false, 'user info that is YouTube''s name'),
  ('https://www.youtube.com/watch?v=dQw4w9WgXcQ&next=@evil.net', false, '@ in the query'),
  ('https://www.youtube.com:443/watch?v=dQw4w9WgXcQ', false, 'port'),
  ('https://www.youtube.com:8080/watch?v=dQw4w9WgXcQ', false, 'another port'),
  ('https://evil.net\@www.youtube.com/watch?v=dQw4w9WgXcQ', false, 'backslash in the host'),
  ('https://www.youtube.com\watch?v=dQw4w9WgXcQ', false, 'backslash for the slash'),
  ('https://www.youtube.com/watch?v=dQw4w9WgXcQ&x=\', false, 'backslash in the query'),
  -- Refused: blanks, control and other characters.
  (' https://youtu.be/dQw4w9WgXcQ', false, 'leading blank'),
  ('https://youtu.be/dQw4w9WgXcQ ', false, 'trailing blank'),
  (E'https://youtu.be/dQw4w9WgXcQ\n', false, 'trailing line break'),
  ('https://youtu.be/dQw4w9WgXcQ ?t=1', false, 'blank inside'),
  (E'https://www.you\ttube.com/watch?v=dQw4w9WgXcQ', false, 'tab inside the host'),
  (E'https://www.youtube.com/watch?v=dQw4w9WgXcQ\n--exec=x', false, 'line break before an option'),
  (E'https://youtu.be/dQw4w9WgXcQ?t=\x01', false, 'control character'),
  (E'https://youtu.be/dQw4w9WgXcQ?t=\x7f', false, 'delete character'),
  ('https://www.youtube.com/watch?v=dQw4w9WgXcQ&q=canção', false, 'letters outside ASCII'),
  ('https://www.ｙoutube.com/watch?v=dQw4w9WgXcQ', false, 'full-width letter in the host'),
  ('https://www.youtube.com/watch?v=dQw4w9WgXcQ&x=%zz', false, 'a broken escape'),
  -- Refused: other schemes, or none.
  ('ftp://www.youtube.com/watch?v=dQw4w9WgXcQ', false, 'ftp'),
  ('file:///www.youtube.com/watch?v=dQw4w9WgXcQ', false, 'file'),
  ('javascript://www.youtube.com/%0aalert(1)', false, 'javascript'),
  ('ytsearch:www.youtube.com/watch?v=dQw4w9WgXcQ', false, 'a yt-dlp search prefix'),
  ('www.youtube.com/watch?v=dQw4w9WgXcQ', false, 'no scheme'),
  ('//www.youtube.com/watch?v=dQw4w9WgXcQ', false, 'scheme-relative'),
  ('https:/www.youtube.com/watch?v=dQw4w9WgXcQ', false, 'one slash'),
  -- Refused: YouTube, but no single video.
  ('https://www.youtube.com/', false, 'the home page'),
  ('https://youtu.be/', false, 'short host without an id'),
  ('https://www.youtube.com/playlist?list=PLx0sYbCqOb8TBPRdmBHs5Iftvv9TPboYG', false, 'playlist'),
  ('https://www.youtube.com/watch?list=PLx0sYbCqOb8TBPRdmBHs5Iftvv9TPboYG', false, 'watch page with only a list'),
  ('https://www.youtube.com/embed/videoseries?list=PLx0sYbCqOb8TBPRdmBHs5Iftvv9TPboYG', false, 'embedded playlist'),
  ('https://www.youtube.com/@igrejaesperanca', false, 'channel by handle'),
  ('https://www.youtube.com/channel/UCx0sYbCqOb8TBPRdmBHs5If', false, 'channel by id'),
  ('https://www.youtube.com/results?search_query=louvor', false, 'search page'),
  ('https://www.youtube.com/watch#v=dQw4w9WgXcQ', false, 'v only in the fragment'),
  ('https://www.youtube.com/watch?av=dQw4w9WgXcQ', false, 'a parameter ending in v'),
  ('https://www.youtube.com/live/dQw4w9WgXcQ', false, 'a path form not listed'),
  -- Refused: not an 11-character id.
  ('https://www.youtube.com/watch?v=dQw4w9WgXc', false, '10 characters'),
  ('https://www.youtube.com/watch?v=dQw4w9WgXcQQ', false, '12 characters'),
  ('https://youtu.be/dQw4w9WgXcQ/', false, 'short link, id then a slash'),
  ('https://www.youtube.com/shorts/dQw4w9WgXcQx', false, 'Shorts, 12 characters'),
  ('https://www.youtube.com/watch?v=dQw4w9WgX.Q', false, 'a dot in the id'),
  ('https://www.youtube.com/watch?v=%64Qw4w9WgXcQ', false, 'an escaped id'),
  ('https://www.youtube.com/watch?v=dQw4w9WgXcQ&x=' || repeat('a', 2048), false, 'longer than 2048 characters');

-- Each link inserted by the member, each in its own subtransaction.
set role authenticated;
set request.jwt.claims = '{"sub": "00000000-0000-4000-8000-0000000000a1", "role": "authenticated"}';
do $$
declare
  c record;
  v_state text;
  v_constraint text;
  v_wrong text[] := '{}';
begin
  for c in select * from link_cases loop
    v_state := null;
    begin
      insert into songs (org_id, youtube_url, title, artist)
      values ('0000000a-0000-4000-8000-000000000000', c.link, c.why, 'A');
    exception when others then
      get stacked diagnostics v_state = returned_sqlstate, v_constraint = constraint_name;
    end;
    if c.accepted and v_state is not null then
      v_wrong := v_wrong || format('%s (%s): refused with %s', c.why, left(c.link, 80), v_state);
    elsif not c.accepted and v_state is null then
      v_wrong := v_wrong || format('%s (%s): stored', c.why, left(c.link, 80));
    elsif not c.accepted and (v_state <> '23514' or v_constraint <> 'songs_youtube_url_names_video') then
      v_wrong := v_wrong || format('%s: refused with %s (%s), not by the link rule', c.why, v_state, v_constraint);
    end if;
  end loop;
  if cardinality(v_wrong) > 0 then
    raise exception E'links judged wrongly:\n%', array_to_string(v_wrong, E'\n');
  end if;
end
$$;
reset role;
reset request.jwt.claims;

-- A library that holds links stored before the rule: the migration still
-- applies, and those rows are read and deleted as before.
drop trigger songs_youtube_url_names_video on songs;
drop function private.songs_link_names_video();
drop function private.is_youtube_video_link(text);
insert into songs (id, org_id, youtube_url, title, artist) values
  ('5000000a-0000-4000-8000-000000000000', '0000000a-0000-4000-8000-000000000000',
   'https://www.youtube.com/live/dQw4w9WgXcQ?si=x', 'Old live link', 'A'),
  ('5000000b-0000-4000-8000-000000000000', '0000000a-0000-4000-8000-000000000000',
   'https://www.youtube.com:443/watch?v=dQw4w9WgXcQ', 'Old link with a port', 'A');
\ir ../../../backend/supabase/migrations/20261218140000_song_link_names_video.sql

set role authenticated;
set request.jwt.claims = '{"sub": "00000000-0000-4000-8000-0000000000a1", "role": "authenticated"}';
do $$
declare
  v_titles text[];
  v_state text;
begin
  select array_agg(title order by title) into v_titles
    from songs where id in ('5000000a-0000-4000-8000-000000000000', '5000000b-0000-4000-8000-000000000000');
  if v_titles is distinct from array['Old link with a port', 'Old live link'] then
    raise exception 'old links are not readable: %', v_titles;
  end if;
  -- Only a written link is checked: an old link's song is still edited.
  perform update_song('5000000a-0000-4000-8000-000000000000', '0000000a-0000-4000-8000-000000000000',
                      p_title => 'Renamed', p_artist => 'A');
  if not exists (select 1 from songs where id = '5000000a-0000-4000-8000-000000000000' and title = 'Renamed') then
    raise exception 'an old link''s song could not be edited';
  end if;
  delete from songs where id = '5000000a-0000-4000-8000-000000000000';
  if found is not true or exists (select 1 from songs where id = '5000000a-0000-4000-8000-000000000000') then
    raise exception 'an old link''s song could not be deleted';
  end if;
end
$$;
reset role;

-- A link written over an old one (no member may; the owner can) is checked
-- like a new song's.
do $$
begin
  update songs set youtube_url = 'https://evil.example/watch?v=dQw4w9WgXcQ'
   where id = '5000000b-0000-4000-8000-000000000000';
  raise exception 'a link written over an old one was not checked';
exception when check_violation then
  null;
end
$$;

