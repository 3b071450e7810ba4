-- A song's link must name one YouTube video.
--
-- Any member writes a song's youtube_url, and every member's client hands it
-- to yt-dlp. The client now stores only https://www.youtube.com/watch?v=<id>
-- and rebuilds that form from the id before running a tool, but the previous
-- release stores the link as it was pasted (trimmed, "https://" added when it
-- had no scheme) and gives that text to the tool as it is. So the database
-- accepts the canonical link and the other forms that name one video on the
-- five YouTube hosts, and nothing else: no other or look-alike host, no user
-- info, no port, no backslash, no blank or control character, no other
-- scheme, no playlist or channel without a video.
--
-- Accepted, with http or https, scheme and host in any case:
--   <host>/watch?…v=<id>…        host youtube.com, www., m. or music.youtube.com
--   <host>/shorts/<id>, /embed/<id>, /v/<id>   same hosts
--   youtu.be/<id>
-- each with an optional query (watch: more parameters around v) and
-- fragment made only of the characters a URL's query may hold unescaped, or
-- percent escapes; "@" is not among them, so no part of the link can be read
-- as user info by any URL parser. <id> is exactly 11 of [A-Za-z0-9_-], and
-- "videoseries" (11 letters) is YouTube's name for a playlist, not a video.
-- At most 2048 characters: a share link is a few hundred at most.
create function private.is_youtube_video_link(p_link text) returns boolean
language sql
immutable
parallel safe
as $fn$
  select coalesce((
    -- Scheme and host are compared without regard to case, as URLs are;
    -- ASCII only, since lower() could fold other letters into ASCII ones.
    select char_length(p_link) <= 2048
       and (translate(m[1], 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz') || m[2])
           ~ $re$^https?://(?:(?:(?:www|m|music)\.)?youtube\.com/(?:watch\?(?:(?:[A-Za-z0-9._~!$&'()*+,;=:/?-]|%[0-9A-Fa-f]{2})*&)?v=(?!videoseries)[A-Za-z0-9_-]{11}(?:&(?:[A-Za-z0-9._~!$&'()*+,;=:/?-]|%[0-9A-Fa-f]{2})*)?|(?:shorts|embed|v)/(?!videoseries)[A-Za-z0-9_-]{11}(?:\?(?:[A-Za-z0-9._~!$&'()*+,;=:/?-]|%[0-9A-Fa-f]{2})*)?)|youtu\.be/(?!videoseries)[A-Za-z0-9_-]{11}(?:\?(?:[A-Za-z0-9._~!$&'()*+,;=:/?-]|%[0-9A-Fa-f]{2})*)?)(?:#(?:[A-Za-z0-9._~!$&'()*+,;=:/?-]|%[0-9A-Fa-f]{2})*)?$$re$
      from regexp_match(p_link, '^([^/]*//[^/?#]*)(.*)$') as m
  ), false)
$fn$;

revoke all on function private.is_youtube_video_link(text) from public;
-- The constraint below runs it with the rights of whoever writes the row.
grant execute on function private.is_youtube_video_link(text) to authenticated, service_role;

-- Checked when a link is written: a new song, or a change of the link
-- itself (no client may change it today). A trigger rather than a CHECK
-- constraint, even one added NOT VALID: PostgreSQL checks a constraint again
-- on every change to a row, so a song stored before this rule with a link it
-- refuses could no longer be renamed, nor have its ministries changed, nor
-- lose a ministry that is deleted. Rows stored before stay readable,
-- editable and deletable; the interface refuses to hand their links to a
-- tool. They are found with
--   select id, org_id, youtube_url from songs
--    where not private.is_youtube_video_link(youtube_url);
-- The refusal carries the constraint's name and code (23514), as a CHECK
-- would.
create function private.songs_link_names_video() returns trigger
language plpgsql
as $fn$
begin
  if (tg_op = 'INSERT' or new.youtube_url is distinct from old.youtube_url)
     and not private.is_youtube_video_link(new.youtube_url) then
    raise exception using
      errcode = 'check_violation',
      constraint = 'songs_youtube_url_names_video',
      table = 'songs',
      message = 'new row for relation "songs" violates check constraint "songs_youtube_url_names_video"';
  end if;
  return new;
end
$fn$;

revoke all on function private.songs_link_names_video() from public;

create trigger songs_youtube_url_names_video
  before insert or update of youtube_url on public.songs
  for each row execute function private.songs_link_names_video();
