-- What the hosted platform already provides before our migrations run:
-- request roles, the auth schema with its users and tokens, auth.uid() and
-- friends, the storage bucket table and the crypto extension. Applied as the
-- cluster's superuser on a fresh local database, and again on every start, so
-- every statement here must be safe to repeat.

set client_min_messages = warning;

-- Roles ------------------------------------------------------------------

do $$
declare
  r record;
begin
  for r in
    select * from (values
      ('anon',                   false, false, false),
      ('authenticated',          false, false, false),
      ('service_role',           false, false, true),
      ('authenticator',          true,  true,  false),
      ('supabase_auth_admin',    true,  false, false),
      ('supabase_storage_admin', true,  false, false)
    ) as t(name, login, noinherit, bypassrls)
  loop
    if not exists (select 1 from pg_roles where rolname = r.name) then
      execute format('create role %I', r.name);
    end if;
    execute format('alter role %I %s %s %s', r.name,
                   case when r.login then 'login' else 'nologin' end,
                   case when r.noinherit then 'noinherit' else 'inherit' end,
                   case when r.bypassrls then 'bypassrls' else 'nobypassrls' end);
  end loop;
end
$$;

-- The REST connection logs in as authenticator and switches, per request, to
-- the role named by the caller's token; NOINHERIT keeps it powerless until then.
grant anon, authenticated, service_role to authenticator;

-- Extensions live in their own schema, as on the hosted project, so that
-- bcrypt is extensions.crypt() in both places.
create schema if not exists extensions;
create extension if not exists pgcrypto with schema extensions;
grant usage on schema extensions to anon, authenticated, service_role, supabase_auth_admin;

do $$
begin
  execute format('alter database %I set search_path = "$user", public, extensions',
                 current_database());
end
$$;

-- Auth -------------------------------------------------------------------

create schema if not exists auth;

create table if not exists auth.users (
  id                   uuid primary key default gen_random_uuid(),
  aud                  text not null default 'authenticated',
  role                 text not null default 'authenticated',
  email                text unique,
  encrypted_password   text,
  email_confirmed_at   timestamptz,
  confirmation_sent_at timestamptz,
  last_sign_in_at      timestamptz,
  raw_app_meta_data    jsonb not null default '{}'::jsonb,
  raw_user_meta_data   jsonb not null default '{}'::jsonb,
  created_at           timestamptz not null default now(),
  updated_at           timestamptz not null default now()
);
-- The server lower-cases addresses; this also stops two spellings of one
-- address from becoming two accounts if something else writes the table.
create unique index if not exists users_email_lower_key on auth.users (lower(email));

create table if not exists auth.sessions (
  id         uuid primary key default gen_random_uuid(),
  user_id    uuid not null references auth.users(id) on delete cascade,
  created_at timestamptz not null default now(),
  updated_at timestamptz not null default now()
);
create index if not exists sessions_user_id_idx on auth.sessions (user_id);

-- Only a digest of each refresh token is kept, so a copy of the table cannot
-- be replayed. A token is used once: rotation revokes it and stores its child
-- with `parent` pointing back, so a replayed parent can end the whole session.
create table if not exists auth.refresh_tokens (
  id         bigserial primary key,
  token_hash text not null unique,
  user_id    uuid not null references auth.users(id) on delete cascade,
  session_id uuid not null references auth.sessions(id) on delete cascade,
  parent     text,
  revoked    boolean not null default false,
  created_at timestamptz not null default now(),
  updated_at timestamptz not null default now()
);
create index if not exists refresh_tokens_user_id_idx on auth.refresh_tokens (user_id);
create index if not exists refresh_tokens_session_id_idx on auth.refresh_tokens (session_id);

-- The claims of the request's token, set per transaction by the REST layer.
-- An unset or empty setting means "no token": every helper then yields null.
create or replace function auth.jwt() returns jsonb
language sql stable
as $$
  select nullif(current_setting('request.jwt.claims', true), '')::jsonb
$$;

create or replace function auth.uid() returns uuid
language sql stable
as $$
  select nullif(auth.jwt() ->> 'sub', '')::uuid
$$;

create or replace function auth.role() returns text
language sql stable
as $$
  select nullif(auth.jwt() ->> 'role', '')
$$;

alter schema auth owner to supabase_auth_admin;
alter table auth.users owner to supabase_auth_admin;
alter table auth.sessions owner to supabase_auth_admin;
alter table auth.refresh_tokens owner to supabase_auth_admin;
alter sequence auth.refresh_tokens_id_seq owner to supabase_auth_admin;

-- Request roles may call the claim helpers (row-level policies use them) but
-- never touch the account tables.
grant usage on schema auth to anon, authenticated, service_role;
revoke all on all tables in schema auth from anon, authenticated;
grant execute on function auth.jwt(), auth.uid(), auth.role() to anon, authenticated, service_role;

-- Storage ----------------------------------------------------------------

create schema if not exists storage;

create table if not exists storage.buckets (
  id         text primary key,
  name       text not null,
  public     boolean not null default false,
  created_at timestamptz not null default now(),
  updated_at timestamptz not null default now()
);

grant usage on schema storage to supabase_storage_admin, service_role;
grant select on storage.buckets to supabase_storage_admin;
grant all on storage.buckets to service_role;

-- Public schema ----------------------------------------------------------

-- As on the hosted project, request roles get broad default privileges on
-- whatever the migrations create; the migrations narrow them table by table
-- and row-level security decides the rest.
grant usage on schema public to anon, authenticated, service_role;
alter default privileges in schema public grant all on tables    to anon, authenticated, service_role;
alter default privileges in schema public grant all on sequences to anon, authenticated, service_role;
alter default privileges in schema public grant all on functions to anon, authenticated, service_role;
