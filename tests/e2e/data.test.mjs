// The data layer in the real application against the backend stand-in: sign
// in through the application's own client, sync an organisation into the
// cache file, and start again on the same home with the session restored from
// the secret store without asking the backend.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { createClient } from "@supabase/supabase-js";
import { launchApp, removeHome, stopDisplay } from "./harness.mjs";
import { dataHooksReady, inPage } from "./hooks.mjs";
import { BACKEND_URL, DEMO, KEY, startStandIn } from "./standin.mjs";

const ORG_NAME = "Igreja Esperança";

function sqliteJson(file, query) {
  const out = execFileSync("sqlite3", ["-readonly", "-json", file, query], { encoding: "utf8" });
  return out.trim() ? JSON.parse(out) : [];
}

function authRequests(log) {
  return log.split("\n").filter((l) => /^\S+ \/auth\/v1\//.test(l));
}

// Every file under `dir` whose bytes contain `needle`.
function filesHolding(dir, needle) {
  const hits = [];
  const walk = (d) => {
    for (const e of readdirSync(d, { withFileTypes: true })) {
      const p = join(d, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.isFile()) {
        try {
          if (readFileSync(p).includes(needle)) hits.push(p);
        } catch {}
      }
    }
  };
  walk(dir);
  return hits;
}

describe("data layer in the application", () => {
  let backend;
  let first; // the first application session, whose home is kept for the restart
  let home;
  let orgId;
  let session; // what the first session stored
  let expectedSongs;

  before(async () => {
    backend = await startStandIn({ logRequests: true, log: (m) => console.log(`# ${m}`) });
    // What the backend holds for the demo member, read with a client of the test's own.
    const own = createClient(BACKEND_URL, KEY, { auth: { persistSession: false, autoRefreshToken: false } });
    const { error } = await own.auth.signInWithPassword(DEMO);
    assert.equal(error, null);
    const org = await own.from("organizations").select("id").eq("name", ORG_NAME).single();
    assert.equal(org.error, null);
    orgId = org.data.id;
    const songs = await own.from("songs").select("id, title, artist, song_type").eq("org_id", orgId).order("id");
    assert.equal(songs.error, null);
    expectedSongs = songs.data;
    assert.ok(expectedSongs.length > 0, "the demo organisation has songs");
  });

  after(async () => {
    await first?.close();
    if (home) removeHome(home);
    stopDisplay();
    await backend?.stop();
  });

  test("signs in, syncs the organisation and leaves its songs in the cache file", async () => {
    first = await launchApp({ keepHome: true });
    home = first.env;
    const { driver } = first;
    await dataHooksReady(driver);

    const signedIn = await inPage(
      driver,
      `const { data, error } = await t.supabase.auth.signInWithPassword({ email: args[0], password: args[1] });
       if (error) throw error;
       t.setOrgId(args[2]);
       await t.syncOrg(args[2]);
       return { user: data.session.user.email, refresh: data.session.refresh_token,
                access: data.session.access_token, lastSync: await t.getLastSync(args[2]),
                storage: Object.keys(localStorage).map((k) => [k, localStorage.getItem(k)]) };`,
      DEMO.email,
      DEMO.password,
      orgId,
    );
    session = signedIn;
    assert.equal(signedIn.user, DEMO.email);
    assert.match(signedIn.lastSync, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);

    // The songs, read from the database file itself rather than through the page.
    const dbFile = join(home.XDG_CONFIG_HOME, "com.harmonela.app", "harmonela.db");
    assert.ok(existsSync(dbFile), dbFile);
    const cached = sqliteJson(
      dbFile,
      `SELECT id, title, artist, song_type FROM songs WHERE org_id = '${orgId}' ORDER BY id`,
    );
    assert.deepEqual(cached, expectedSongs);
    const recorded = sqliteJson(dbFile, `SELECT value FROM sync_metadata WHERE key = 'last_sync_${orgId}'`);
    assert.deepEqual(recorded, [{ value: signedIn.lastSync }]);
    // The sync's song read (all ten columns) came gzip-encoded and was
    // decoded in the page: the rows above prove the decoding.
    const songReads = backend.log().split("\n").filter((l) => l.startsWith("GET /rest/v1/songs?select=id%2Corg_id%2Cyoutube_url"));
    assert.ok(songReads.length > 0 && songReads.every((l) => l.endsWith(" 200 gzip")), songReads.join("\n"));

    // The organisation is in the page's storage; no token is.
    const storage = new Map(signedIn.storage);
    assert.equal(storage.get("harmonela_org_id"), orgId);
    for (const [k, v] of signedIn.storage) {
      assert.ok(!v.includes(signedIn.refresh) && !v.includes(signedIn.access), `local storage key ${k} holds a token`);
    }
  });

  test("keeps the session in a file only the user can read, and nowhere else", async () => {
    assert.ok(session, "needs the signed-in session of the test before");
    // The test's environment has no session bus, so no Secret Service: the file fallback.
    const secrets = join(home.XDG_CONFIG_HOME, "com.harmonela.app", "session-secrets.json");
    assert.ok(existsSync(secrets), secrets);
    assert.equal(statSync(secrets).mode & 0o777, 0o600);
    const text = readFileSync(secrets, "utf8");
    assert.ok(text.includes(session.refresh), "the secrets file holds the refresh token");

    // Once the web view has written its storage out (the session is closed),
    // no other file of the home holds either token.
    await first.close();
    first = null;
    for (const token of [session.refresh, session.access]) {
      assert.deepEqual(filesHolding(home.HOME, token), [secrets]);
    }
  });

  test("a restart on the same home is signed in without asking the backend", async () => {
    assert.ok(session, "needs the signed-in session of the tests before");
    const before = authRequests(backend.log());
    // The first session's sign-in is in the log, so the log does see auth requests.
    assert.ok(before.some((l) => l.startsWith("POST /auth/v1/token?grant_type=password ")), before.join("\n"));

    first = await launchApp({ home, keepHome: true });
    const { driver } = first;
    await dataHooksReady(driver);
    const restored = await inPage(
      driver,
      `const { data, error } = await t.supabase.auth.getSession();
       if (error) throw error;
       return data.session && { user: data.session.user.email, refresh: data.session.refresh_token,
                                orgId: t.getOrgId(), songs: (await t.dbSelect("SELECT id FROM songs WHERE org_id = ?", [args[0]])).length };`,
      orgId,
    );
    assert.deepEqual(restored, {
      user: DEMO.email,
      refresh: session.refresh,
      orgId,
      songs: expectedSongs.length,
    });
    // The server logs a request once answered; give a late one time to show.
    await new Promise((r) => setTimeout(r, 1000));
    assert.deepEqual(authRequests(backend.log()), before);

    // And the restored session is one the backend accepts.
    const count = await inPage(
      driver,
      `const { data, error } = await t.supabase.from("songs").select("id").eq("org_id", args[0]);
       if (error) throw error;
       return data.length;`,
      orgId,
    );
    assert.equal(count, expectedSongs.length);
  });
});
