/*
 * Reads the layout of the `public` schema from PostgreSQL's system catalogs and shares it as an
 * immutable Catalog. One query returns a single JSON document, which load turns into the object.
 * get loads on first use and then hands out the same object, while refresh replaces it once it is
 * at least a second old. Both hold mu_ throughout; load takes no lock itself. A replaced Catalog
 * lives on for callers that still hold its pointer.
 */
#include "schema_loader.hpp"

#include <stdexcept>

#include "db.hpp"

namespace hb {

namespace {

// One JSON document describing tables, foreign keys and functions of `public`.
const char *kSchemaQuery = R"SQL(
select json_build_object(
  'tables', coalesce((
    select json_agg(json_build_object(
      'name', c.relname,
      'columns', (select coalesce(json_agg(json_build_object(
                    'name', a.attname, 'type', format_type(a.atttypid, a.atttypmod)) order by a.attnum), '[]'::json)
                  from pg_attribute a
                  where a.attrelid = c.oid and a.attnum > 0 and not a.attisdropped)))
    from pg_class c
    where c.relnamespace = 'public'::regnamespace and c.relkind in ('r', 'v', 'm', 'f', 'p')), '[]'::json),
  'foreign_keys', coalesce((
    select json_agg(json_build_object(
      'name', k.conname,
      'table', cl.relname,
      'columns', (select json_agg(a.attname order by u.ord)
                  from unnest(k.conkey) with ordinality u(n, ord)
                  join pg_attribute a on a.attrelid = k.conrelid and a.attnum = u.n),
      'ref_table', rc.relname,
      'ref_columns', (select json_agg(a.attname order by u.ord)
                      from unnest(k.confkey) with ordinality u(n, ord)
                      join pg_attribute a on a.attrelid = k.confrelid and a.attnum = u.n)))
    from pg_constraint k
    join pg_class cl on cl.oid = k.conrelid
    join pg_class rc on rc.oid = k.confrelid
    where k.contype = 'f'
      and cl.relnamespace = 'public'::regnamespace
      and rc.relnamespace = 'public'::regnamespace), '[]'::json),
  'functions', coalesce((
    select json_agg(json_build_object(
      'name', p.proname,
      'return_type', format_type(p.prorettype, null),
      'returns_set', p.proretset,
      'params', (select coalesce(json_agg(json_build_object(
                    'name', coalesce(x.name, ''),
                    'type', format_type(x.typ, null),
                    'has_default', x.in_ord > p.pronargs - p.pronargdefaults) order by x.ord), '[]'::json)
                 from (select u.ord, u.typ, p.proargnames[u.ord] as name,
                              row_number() over (order by u.ord) as in_ord
                       from unnest(coalesce(p.proallargtypes, p.proargtypes::oid[])) with ordinality u(typ, ord)
                       where coalesce(p.proargmodes[u.ord], 'i') in ('i', 'b')) x)))
    from pg_proc p
    where p.pronamespace = 'public'::regnamespace and p.prokind = 'f'), '[]'::json)
)::text
)SQL";

}  // namespace

// Throws when the query fails: main then ends at startup, and during a request the server's
// exception handler answers 503.
std::shared_ptr<const Catalog> SchemaCache::load() {
  auto &conn = Connection::for_role(settings_, settings_.rest_role);
  auto r = conn.exec(kSchemaQuery);
  if (!r.ok()) throw std::runtime_error("schema query failed: " + r.error->message);
  auto doc = nlohmann::json::parse(r.get(0, 0));
  return std::make_shared<const Catalog>(Catalog::from_json(doc));
}

std::shared_ptr<const Catalog> SchemaCache::get() {
  std::lock_guard lock(mu_);
  // If load throws, current_ stays empty and the next call tries again.
  if (!current_) {
    current_ = load();
    loaded_at_ = std::chrono::steady_clock::now();
  }
  return current_;
}

std::shared_ptr<const Catalog> SchemaCache::refresh() {
  std::lock_guard lock(mu_);
  auto now = std::chrono::steady_clock::now();
  // Requests for names that do not exist also end up here, so the age limit keeps a burst of them
  // from running the query each time: 0.3 seconds after a load, the current catalog is returned as
  // it is.
  if (!current_ || now - loaded_at_ >= std::chrono::seconds(1)) {
    // A failed load throws before the assignment, so the previous catalog and its time stay in
    // use.
    current_ = load();
    loaded_at_ = now;
  }
  return current_;
}

}  // namespace hb
