import { useEffect, useRef, useState } from "react";
import type { FormEvent } from "react";
import { useNavigate } from "react-router";
import { Building2, ChevronRight, Hash, Plus } from "lucide-react";
import { Logo } from "../common";
import { useAuthStore } from "../data/authStore";
import { outcomeOf, logOutcome } from "../data/outcomes";
import type { CallKey } from "../data/outcomes";
import { addMembership, createOrganization, joinOrganization, listOrganizations } from "../data/remote";
import type { OrganizationRow, Pair } from "../data/remote";
import { syncOrg } from "../data/sync";
import { setSelectedOrgId } from "../data/selectedOrg";
import { CODE_MAX_LENGTH, ORG_TEXTS as T } from "./texts";
import { AccountScreen } from "./AccountScreen";

type Mode = "list" | "join" | "create";

/** A message when the call failed, else null (the console line is written either way). */
function failure(call: CallKey, pair: Pair<unknown>): string | null {
  const outcome = outcomeOf(call, pair);
  logOutcome(outcome);
  return outcome.succeeded ? null : (outcome.message ?? "");
}

export function OrgSelect() {
  const user = useAuthStore((s) => s.user);
  const navigate = useNavigate();
  const [orgs, setOrgs] = useState<OrganizationRow[]>([]);
  const [mode, setMode] = useState<Mode>("list");
  const [code, setCode] = useState("");
  const [newName, setNewName] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  // The organisation whose sync failed after it was stored; the card then
  // offers a retry or going on with the data on this machine.
  const [unsynced, setUnsynced] = useState<string | null>(null);
  const sending = useRef(false);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  useEffect(() => {
    if (!user) {
      navigate("/login", { replace: true });
      return;
    }
    let live = true;
    void listOrganizations().then((pair) => {
      if (!live) return;
      if (failure("organizations.select", pair) === null) setOrgs(pair.data ?? []);
    });
    return () => {
      live = false;
    };
    // The list belongs to the user; a token refresh keeps the same id.
  }, [user?.id, navigate]); // eslint-disable-line react-hooks/exhaustive-deps

  const begin = (): boolean => {
    if (sending.current) return false;
    sending.current = true;
    setBusy(true);
    setError(null);
    return true;
  };

  const end = () => {
    sending.current = false;
    if (mounted.current) setBusy(false);
  };

  // Stores the organisation, pulls its data, opens the library.
  const enter = async (orgId: string) => {
    setSelectedOrgId(orgId);
    try {
      await syncOrg(orgId);
    } catch (err) {
      console.warn("[OrgSelect] sync falhou:", err);
      end();
      if (mounted.current) setUnsynced(orgId);
      return;
    }
    end();
    setUnsynced(null);
    navigate("/library");
  };

  const choose = (orgId: string) => {
    if (!begin()) return;
    void enter(orgId);
  };

  const join = async (event: FormEvent) => {
    event.preventDefault();
    if (!user) {
      setError(T.sessionExpired);
      return;
    }
    if (code.trim() === "" || !begin()) return;
    // The backend checks the code and writes the membership itself.
    const joined = await joinOrganization(code);
    const refused = failure("join_organization", joined);
    const orgId = joined.data?.id;
    if (refused !== null || !orgId) {
      setError(refused);
      end();
      return;
    }
    await enter(orgId);
  };

  const create = async (event: FormEvent) => {
    event.preventDefault();
    if (!user) {
      setError(T.sessionExpired);
      return;
    }
    const name = newName.trim();
    if (name === "" || !begin()) return;
    const created = await createOrganization(name, user.id);
    const refused = failure("organizations.insert", created);
    if (refused !== null || !created.data) {
      setError(refused);
      end();
      return;
    }
    const orgId = created.data.id;
    const noMember = failure("organization_members.insert:create", await addMembership(user.id, orgId));
    if (noMember !== null) {
      setError(noMember);
      end();
      return;
    }
    await enter(orgId);
  };

  const open = (next: Mode) => {
    setMode(next);
    setError(null);
  };

  return (
    <AccountScreen>
      <div className="account-brand">
        <Logo variant="mark" size={56} />
        <p className="account-kicker text-caps">{T.kicker}</p>
        <h1 className="account-heading">{T.heading}</h1>
        <p className="account-subtitle">{T.subtitle}</p>
      </div>

      {unsynced ? (
        <div className="account-panel">
          <p className="account-error" role="alert">
            {T.syncFailed}
          </p>
          <button
            type="button"
            className="btn-primary"
            disabled={busy}
            onClick={() => {
              if (begin()) void enter(unsynced);
            }}
          >
            {T.retrySync}
          </button>
          <button type="button" className="btn-secondary" disabled={busy} onClick={() => navigate("/library")}>
            {T.continueOffline}
          </button>
        </div>
      ) : mode === "list" ? (
        <div className="account-panel">
          {orgs.length > 0 && (
            <ul className="account-org-list">
              {orgs.map((org) => (
                <li key={org.id}>
                  <button type="button" className="account-org" disabled={busy} onClick={() => choose(org.id)}>
                    <Building2 size={18} aria-hidden="true" />
                    <span className="account-org-name">{org.name}</span>
                    <ChevronRight size={16} aria-hidden="true" />
                  </button>
                </li>
              ))}
            </ul>
          )}
          <button type="button" className="btn-secondary account-option" onClick={() => open("join")}>
            <Hash size={16} aria-hidden="true" />
            {T.joinWithCode}
          </button>
          <button type="button" className="btn-secondary account-option" onClick={() => open("create")}>
            <Plus size={16} aria-hidden="true" />
            {T.createOrg}
          </button>
        </div>
      ) : mode === "join" ? (
        <form className="account-panel" onSubmit={join} noValidate>
          <input
            className="field account-code"
            type="text"
            aria-label={T.codePlaceholder}
            placeholder={T.codePlaceholder}
            autoComplete="off"
            spellCheck={false}
            maxLength={CODE_MAX_LENGTH}
            value={code}
            onChange={(e) => setCode(e.target.value.toUpperCase().slice(0, CODE_MAX_LENGTH))}
          />
          {error && (
            <p className="account-error" role="alert">
              {error}
            </p>
          )}
          <button type="submit" className="btn-primary" disabled={busy || code.trim() === ""}>
            {T.join}
          </button>
          <button type="button" className="btn-secondary" disabled={busy} onClick={() => open("list")}>
            {T.back}
          </button>
        </form>
      ) : (
        <form className="account-panel" onSubmit={create} noValidate>
          <input
            className="field"
            type="text"
            aria-label={T.namePlaceholder}
            placeholder={T.namePlaceholder}
            autoComplete="organization"
            value={newName}
            onChange={(e) => setNewName(e.target.value)}
          />
          {error && (
            <p className="account-error" role="alert">
              {error}
            </p>
          )}
          <button type="submit" className="btn-primary" disabled={busy || newName.trim() === ""}>
            {T.create}
          </button>
          <button type="button" className="btn-secondary" disabled={busy} onClick={() => open("list")}>
            {T.back}
          </button>
        </form>
      )}
    </AccountScreen>
  );
}
