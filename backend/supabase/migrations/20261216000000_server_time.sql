-- The backend's own clock, for the desktop client's sync: it reads this time
-- before its reads and pulls from it on the next run, so a changed row is
-- never judged by the client's clock, which may be wrong.
create function public.server_time() returns timestamptz
  language sql
  set search_path = pg_catalog
as $$
  select clock_timestamp()
$$;

revoke all on function public.server_time() from public, anon;
grant execute on function public.server_time() to authenticated;
