-- Releases of the desktop application: the update manifest (latest.json) and
-- the signed archives it points to. Public, because the updater fetches them
-- before anyone signs in; the archives are trusted for their signature, not
-- for where they come from. Only the project's own tooling uploads.
insert into storage.buckets (id, name, public)
values ('app-releases', 'app-releases', true)
on conflict (id) do nothing;
