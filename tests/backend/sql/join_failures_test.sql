-- The wrong invitation codes a member has tried are the backend's own
-- record: no client role can read them, write them or wipe them (were it
-- possible, a guesser would clear the count between tries). Run by run.sh on
-- a fresh database; any failed expectation raises and stops the run.

\set ON_ERROR_STOP 1
set client_min_messages = warning;

insert into auth.users (id, email) values ('00000000-0000-4000-8000-0000000000a1', 'member@test');
insert into private.join_failures (user_id) values ('00000000-0000-4000-8000-0000000000a1');

set role authenticated;
set request.jwt.claims = '{"sub": "00000000-0000-4000-8000-0000000000a1", "role": "authenticated"}';
do $$
declare
  v_statement text;
  v_reached text[] := '{}';
begin
  foreach v_statement in array array[
    'select count(*) from private.join_failures',
    'insert into private.join_failures (user_id) values (auth.uid())',
    'update private.join_failures set failed_at = now() - interval ''1 day''',
    'delete from private.join_failures',
    'truncate private.join_failures'
  ] loop
    begin
      execute v_statement;
      v_reached := v_reached || v_statement;
    exception when insufficient_privilege then
      null;
    end;
  end loop;
  if cardinality(v_reached) > 0 then
    raise exception E'a member reached the failed tries:\n%', array_to_string(v_reached, E'\n');
  end if;
end
$$;
reset role;
reset request.jwt.claims;

do $$
begin
  if (select count(*) from private.join_failures) <> 1 then
    raise exception 'the failed tries changed under a member';
  end if;
end
$$;
