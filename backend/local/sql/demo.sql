-- Demo data for trying the application on one machine: the church "Igreja
-- Esperança" with a member, an invitation code, four ministries, a library of
-- about thirty songs and services today, later this week and last week; and a
-- second church with its own member, code and songs, to show that neither
-- sees the other.
--
-- Run with psql as the cluster's superuser after the migrations:
--   psql -v ON_ERROR_STOP=1 -v demo_password=... -f demo.sql
-- Safe to run again: the members' password follows the setting, everything
-- else is created only when its church does not exist yet, so changes made
-- while trying the application are kept.

\set ON_ERROR_STOP 1
\if :{?demo_password}
\else
  do $$ begin raise exception 'demo.sql needs the psql variable demo_password'; end $$;
\endif

set client_min_messages = warning;
-- Handed to the block below through a setting (psql variables do not reach
-- inside dollar quotes); SET echoes nothing of the value.
set harmonela.demo_password = :'demo_password';

do $demo$
declare
  v_password text := current_setting('harmonela.demo_password');
  -- Stable ids, so that a second run finds what the first one made.
  v_demo_user  uuid := '5e0d0000-0000-4000-8000-000000000001';
  v_other_user uuid := '5e0d0000-0000-4000-8000-000000000002';
  v_esperanca  uuid := '5e0d0000-0000-4000-8000-0000000000e1';
  v_alianca    uuid := '5e0d0000-0000-4000-8000-0000000000a1';
  v_today      timestamptz := date_trunc('hour', now());
begin
  if v_password is null or v_password = '' then
    raise exception 'the demo password must not be empty';
  end if;

  -- Members. A password that still matches is left alone: rehashing on every
  -- start would only cost time.
  insert into auth.users (id, email, encrypted_password, email_confirmed_at, raw_user_meta_data)
  values
    (v_demo_user,  'demo@harmonela.local',  extensions.crypt(v_password, extensions.gen_salt('bf')),
     now(), '{"name": "Membro Demonstração"}'),
    (v_other_user, 'outra@harmonela.local', extensions.crypt(v_password, extensions.gen_salt('bf')),
     now(), '{"name": "Membro Nova Aliança"}')
  on conflict (id) do update
    set encrypted_password = excluded.encrypted_password,
        updated_at = now()
    where users.encrypted_password is distinct from
          extensions.crypt(v_password, users.encrypted_password);

  if not exists (select 1 from public.organizations where id = v_esperanca) then
    insert into public.organizations (id, name, owner_id)
    values (v_esperanca, 'Igreja Esperança', v_demo_user);

    insert into public.groups (id, org_id, name, color_index)
    select md5('demo:group:' || name)::uuid, v_esperanca, name, color_index
      from (values ('Louvor', 0), ('Jovens', 1), ('Infantil', 3), ('Coral', 2)) as g(name, color_index);

    -- Video ids are made from the title: the right shape, stable across runs.
    insert into public.songs (id, org_id, youtube_url, title, artist, thumbnail_url,
                              duration_seconds, song_type, added_by, created_at)
    select md5('demo:song:' || s.title)::uuid,
           v_esperanca,
           'https://www.youtube.com/watch?v=' || v.video,
           s.title, s.artist,
           'https://i.ytimg.com/vi/' || v.video || '/hqdefault.jpg',
           s.seconds, s.song_type, v_demo_user,
           now() - make_interval(days => s.n)
      from (values
        ( 1, 'Ressuscita-me',                          'Aline Barros',        318, 'normal'),
        ( 2, 'Lugar Secreto',                          'Gabriela Rocha',      402, 'normal'),
        ( 3, 'Deus de Promessas',                      'Davi Sacer',          287, 'normal'),
        ( 4, 'Raridade',                               'Anderson Freire',     296, 'normal'),
        ( 5, 'Aquieta Minh''alma',                     'Ministério Zoe',      354, 'normal'),
        ( 6, 'Oceanos (Onde Meus Pés Podem Falhar)',   'Ana Nóbrega',         521, 'normal'),
        ( 7, 'Me Atraiu',                              'Gabriela Rocha',      389, 'normal'),
        ( 8, 'Ninguém Explica Deus',                   'Preto no Branco',     305, 'normal'),
        ( 9, 'Bondade de Deus',                        'Isaias Saad',         347, 'normal'),
        (10, 'Faz Chover',                             'Fernandinho',         331, 'normal'),
        (11, 'Galileu',                                'Fernandinho',         364, 'normal'),
        (12, 'Todavia Me Alegrarei',                   'Samuel Messias',      298, 'normal'),
        (13, 'Sonda-me, Usa-me',                       'Aline Barros',        276, 'normal'),
        (14, 'Aclame ao Senhor',                       'Diante do Trono',     312, 'normal'),
        (15, 'Preciso de Ti',                          'Diante do Trono',     335, 'normal'),
        (16, 'Restitui',                               'Toque no Altar',      349, 'normal'),
        (17, 'Santo Espírito',                         'Laura Souguellis',    413, 'normal'),
        (18, 'Deus Cuida de Mim',                      'Kleber Lucas',        284, 'normal'),
        (19, 'Fruto do Espírito',                      'Aline Barros & Cia',  158, 'normal'),
        (20, 'Dança do Pinguim',                       'Aline Barros & Cia',  174, 'normal'),
        (21, 'Raridade (Playback)',                    'Anderson Freire',     296, 'playback'),
        (22, 'Consagração (Playback)',                 'Aline Barros',        301, 'playback'),
        (23, 'Deus é Deus (Playback)',                 'Delino Marçal',       342, 'playback'),
        (24, 'Vitória no Deserto (Playback)',          'Aline Barros',        289, 'playback'),
        (25, 'Grandioso És Tu (Instrumental)',         'Hinário Cristão',     224, 'instrumental'),
        (26, 'Porque Ele Vive (Instrumental)',         'Harpa Cristã',        241, 'instrumental'),
        (27, 'Rude Cruz (Instrumental)',               'Harpa Cristã',        236, 'instrumental'),
        (28, 'Nada Além do Sangue (VS)',               'Fernandinho',         318, 'vs'),
        (29, 'Quão Grande é o Meu Deus (VS)',          'Soraya Moraes',       327, 'vs'),
        (30, 'Teus Sonhos (VS)',                       'Fernandinho',         309, 'vs')
      ) as s(n, title, artist, seconds, song_type)
      cross join lateral (
        select substr(translate(encode(decode(md5('demo:video:' || s.title), 'hex'), 'base64'),
                                '+/', '-_'), 1, 11) as video
      ) v;

    insert into public.song_groups (song_id, group_id)
    select md5('demo:song:' || l.title)::uuid, md5('demo:group:' || l.ministry)::uuid
      from (values
        ('Ressuscita-me', 'Louvor'), ('Lugar Secreto', 'Louvor'), ('Deus de Promessas', 'Louvor'),
        ('Raridade', 'Louvor'), ('Aquieta Minh''alma', 'Louvor'),
        ('Oceanos (Onde Meus Pés Podem Falhar)', 'Louvor'), ('Oceanos (Onde Meus Pés Podem Falhar)', 'Jovens'),
        ('Me Atraiu', 'Jovens'), ('Ninguém Explica Deus', 'Jovens'), ('Bondade de Deus', 'Louvor'),
        ('Bondade de Deus', 'Jovens'), ('Faz Chover', 'Jovens'), ('Galileu', 'Louvor'),
        ('Todavia Me Alegrarei', 'Louvor'), ('Aclame ao Senhor', 'Coral'), ('Preciso de Ti', 'Coral'),
        ('Restitui', 'Louvor'), ('Santo Espírito', 'Jovens'), ('Fruto do Espírito', 'Infantil'),
        ('Dança do Pinguim', 'Infantil'), ('Deus Cuida de Mim', 'Infantil'),
        ('Grandioso És Tu (Instrumental)', 'Coral'), ('Porque Ele Vive (Instrumental)', 'Coral'),
        ('Rude Cruz (Instrumental)', 'Coral'), ('Raridade (Playback)', 'Louvor'),
        ('Nada Além do Sangue (VS)', 'Louvor')
      ) as l(title, ministry);

    insert into public.playlists (id, org_id, name, scheduled_at, scheduled_end)
    select md5('demo:service:' || name)::uuid, v_esperanca, name, v_today + starts, v_today + starts + lasts
      from (values
        ('Culto de Celebração',      interval '-7 days',           interval '2 hours'),
        ('Culto da Família',         interval '0',                 interval '2 hours'),
        ('Culto de Jovens',          interval '2 days 1 hour',     interval '2 hours 30 minutes'),
        ('Culto de Oração',          interval '4 days -2 hours',   interval '1 hour 30 minutes')
      ) as p(name, starts, lasts);

    -- Sections: a ministry's (ministry named, no label) or a free-named one
    -- (label, no ministry); positions run over the whole service.
    insert into public.playlist_songs (playlist_id, section_id, song_id, position, group_id, section_label)
    select md5('demo:service:' || e.service)::uuid,
           md5('demo:section:' || e.service || ':' || e.section)::uuid,
           md5('demo:song:' || e.title)::uuid,
           row_number() over (partition by e.service order by e.n),
           case when e.is_ministry then md5('demo:group:' || e.section)::uuid end,
           case when not e.is_ministry then e.section end
      from (values
        ( 1, 'Culto da Família',    true,  'Louvor',           'Ressuscita-me'),
        ( 2, 'Culto da Família',    true,  'Louvor',           'Lugar Secreto'),
        ( 3, 'Culto da Família',    true,  'Louvor',           'Deus de Promessas'),
        ( 4, 'Culto da Família',    true,  'Louvor',           'Bondade de Deus'),
        ( 4.5, 'Culto da Família',  true,  'Louvor',           'Aquieta Minh''alma'),
        ( 5, 'Culto da Família',    true,  'Infantil',         'Fruto do Espírito'),
        ( 6, 'Culto da Família',    true,  'Infantil',         'Dança do Pinguim'),
        ( 7, 'Culto da Família',    false, 'Solo Pastora Ana', 'Raridade (Playback)'),
        ( 8, 'Culto da Família',    false, 'Ofertório',        'Porque Ele Vive (Instrumental)'),
        (10, 'Culto de Jovens',     true,  'Jovens',           'Me Atraiu'),
        (11, 'Culto de Jovens',     true,  'Jovens',           'Ninguém Explica Deus'),
        (12, 'Culto de Jovens',     true,  'Jovens',           'Faz Chover'),
        (13, 'Culto de Jovens',     true,  'Jovens',           'Santo Espírito'),
        (14, 'Culto de Jovens',     false, 'Ministração',      'Nada Além do Sangue (VS)'),
        (15, 'Culto de Oração',     true,  'Coral',            'Preciso de Ti'),
        (16, 'Culto de Oração',     false, 'Momento de Oração', 'Rude Cruz (Instrumental)'),
        (17, 'Culto de Celebração', true,  'Coral',            'Aclame ao Senhor'),
        (18, 'Culto de Celebração', true,  'Coral',            'Grandioso És Tu (Instrumental)'),
        (19, 'Culto de Celebração', true,  'Louvor',           'Galileu'),
        (20, 'Culto de Celebração', true,  'Louvor',           'Todavia Me Alegrarei'),
        (21, 'Culto de Celebração', false, 'Solo Irmão Paulo',  'Consagração (Playback)')
      ) as e(n, service, is_ministry, section, title);
  end if;

  if not exists (select 1 from public.organizations where id = v_alianca) then
    insert into public.organizations (id, name, owner_id)
    values (v_alianca, 'Comunidade Nova Aliança', v_other_user);

    insert into public.groups (id, org_id, name, color_index)
    values (md5('demo:alianca:group:Adoração')::uuid, v_alianca, 'Adoração', 4);

    insert into public.songs (id, org_id, youtube_url, title, artist, duration_seconds, song_type, added_by)
    select md5('demo:alianca:song:' || s.title)::uuid, v_alianca,
           'https://www.youtube.com/watch?v=' ||
             substr(translate(encode(decode(md5('demo:video:' || s.title), 'hex'), 'base64'),
                              '+/', '-_'), 1, 11),
           s.title, s.artist, s.seconds, 'normal', v_other_user
      from (values
        ('A Ele a Glória',   'Diante do Trono', 297),
        ('Jeová Jireh',      'Aline Barros',    268),
        -- Also in the other church's library: the same video may be in both.
        ('Ressuscita-me',    'Aline Barros',    318)
      ) as s(title, artist, seconds);

    insert into public.song_groups (song_id, group_id)
    select id, md5('demo:alianca:group:Adoração')::uuid
      from public.songs where org_id = v_alianca;

    insert into public.playlists (id, org_id, name, scheduled_at, scheduled_end)
    values (md5('demo:alianca:service')::uuid, v_alianca, 'Culto de Domingo',
            v_today + interval '3 days', v_today + interval '3 days 2 hours');

    insert into public.playlist_songs (playlist_id, section_id, song_id, position, group_id)
    select md5('demo:alianca:service')::uuid, md5('demo:alianca:section')::uuid, id,
           row_number() over (order by title), md5('demo:alianca:group:Adoração')::uuid
      from public.songs where org_id = v_alianca;
  end if;

  -- Memberships and codes may be removed while trying things; put them back.
  insert into public.organization_members (org_id, user_id)
  values (v_esperanca, v_demo_user), (v_alianca, v_other_user)
  on conflict do nothing;

  insert into public.org_invite_codes (code, org_id, expires_at, is_active)
  values ('ESPERANCA26', v_esperanca, null, true),
         ('ALIANCA26',   v_alianca,   null, true)
  on conflict (code) do nothing;
end
$demo$;

reset harmonela.demo_password;
