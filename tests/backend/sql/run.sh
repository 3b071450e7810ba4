#!/bin/sh
# Runs the SQL tests of this folder on a throw-away PostgreSQL cluster:
# platform stand-in, migrations, the demo data (twice, to show it can be
# re-applied), then every *_test.sql, each on a fresh database.
# Needs the PostgreSQL 15 server binaries; as root, the cluster runs as the
# postgres user.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
bin=${PG_BIN:-/usr/lib/postgresql/15/bin}

work=$(mktemp -d /tmp/harmonela-sql-test.XXXXXX)
as_owner() { "$@"; }
if [ "$(id -u)" = 0 ]; then
  chown postgres "$work"
  as_owner() { su postgres -s /bin/sh -c "$(printf '%s ' "$@")"; }
fi
cleanup() {
  as_owner "$bin/pg_ctl" -D "$work/data" -m immediate stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

as_owner "$bin/initdb" -D "$work/data" -A trust -U postgres >"$work/initdb.log" 2>&1 ||
  { cat "$work/initdb.log"; exit 1; }
as_owner "$bin/pg_ctl" -D "$work/data" -w -l "$work/log" \
  -o "'-k $work -c listen_addresses= -c fsync=off'" start >/dev/null

psql_db() {
  db=$1; shift
  "$bin/psql" -X -q -h "$work" -U postgres -d "$db" -v ON_ERROR_STOP=1 "$@"
}

fresh_db() {
  psql_db postgres -c "set client_min_messages = warning" -c "drop database if exists $1" -c "create database $1"
  psql_db "$1" -f "$root/backend/local/sql/platform.sql"
  psql_db "$1" -f "$root/backend/local/sql/platform.sql"
  for m in "$root"/backend/supabase/migrations/*.sql; do
    psql_db "$1" -f "$m"
  done
}

fresh_db demo
psql_db demo -v demo_password=demo-test-pw -f "$root/backend/local/sql/demo.sql"
psql_db demo -v demo_password=demo-test-pw -f "$root/backend/local/sql/demo.sql"
echo "demo.sql: applied twice"

status=0
for t in "$here"/*_test.sql; do
  fresh_db t
  if ! psql_db t -f "$t"; then
    echo "FAILED: $(basename "$t")"
    status=1
  fi
done
exit $status
