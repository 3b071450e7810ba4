// The test build's hooks (window.__harmonelaTest), driven from a test.
import { waitFor } from "./harness.mjs";

/**
 * Runs `body`, the text of an async function's body, in the page, with `t` the
 * hooks and `args` the further arguments; answers its value or throws its error.
 */
export async function inPage(driver, body, ...args) {
  const out = await driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const args = Array.prototype.slice.call(arguments, 0, -1);
     const t = window.__harmonelaTest;
     (async (...args) => { ${body} })(...args)
       .then((value) => done({ value }), (e) => done({ error: String(e) + (e && e.stack ? "\\n" + e.stack : "") }));`,
    ...args,
  );
  if (out.error) throw new Error(`in page: ${out.error}`);
  return out.value;
}

/** Waits until the data side's hooks are in place. */
export async function dataHooksReady(driver) {
  await waitFor("the data hooks", () => driver.executeScript("return window.__harmonelaTest?.dataReady === true"), 15000);
}

/** Signs in through the page's own client and picks the organisation, as the sign-in and organisation screens do. */
export async function signInAndChoose(driver, who, church) {
  await dataHooksReady(driver);
  return inPage(
    driver,
    `const [email, password, church] = args;
     const { error } = await t.supabase.auth.signInWithPassword({ email, password });
     if (error) throw error;
     const { data, error: e2 } = await t.supabase.from("organizations").select("id, name");
     if (e2) throw e2;
     const org = church ? data.find((o) => o.name === church) : data[0];
     if (!org) throw new Error("no organisation " + church);
     t.setOrgId(org.id);
     await t.syncOrg(org.id);
     return org.id;`,
    who.email,
    who.password,
    church,
  );
}
