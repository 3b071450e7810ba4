import { Calendar, House, LayoutGrid, LogOut, Music } from "lucide-react";
import { useRef } from "react";
import { NavLink, useNavigate } from "react-router";
import { Logo } from "../common";
import { useAuthStore } from "../data/authStore";
import { focusContent } from "./contentFocus";
import { NextServiceCard } from "./NextServiceCard";
import { selectedOrgId } from "../data/selectedOrg";
import { useAppVersion, useCardReadAhead, useNextService, useOrgName } from "./sidebarData";

const NAV = [
  { to: "/library", label: "Biblioteca", Icon: Music },
  { to: "/ministries", label: "Ministérios", Icon: LayoutGrid },
  { to: "/services", label: "Cultos", Icon: Calendar },
] as const;

export function Sidebar() {
  const navigate = useNavigate();
  const orgId = selectedOrgId();
  const next = useNextService(orgId);
  useCardReadAhead(orgId, next);
  const orgName = useOrgName(orgId);
  const version = useAppVersion();
  // Where focus goes when the next-service card it was on goes away.
  const servicesLink = useRef<HTMLAnchorElement>(null);

  return (
    <aside className="sidebar" aria-label="Barra lateral">
      <div className="sidebar-glow" aria-hidden="true" />
      <div className="sidebar-logo">
        <Logo variant="lockup" size={18} />
      </div>
      <nav className="sidebar-nav">
        {NAV.map(({ to, label, Icon }) => (
          <NavLink
            key={to}
            to={to}
            ref={to === "/services" ? servicesLink : undefined}
            className={({ isActive }) => (isActive ? "nav-item active" : "nav-item")}
            onClick={focusContent}
          >
            <Icon size={16} aria-hidden="true" />
            <span>{label}</span>
          </NavLink>
        ))}
      </nav>
      {next && (
        <NextServiceCard
          next={next}
          onOpen={(id) => {
            void navigate(`/services/${id}`);
            focusContent();
          }}
          focusWhenGone={() => servicesLink.current}
        />
      )}
      <div className="sidebar-fill" />
      {orgName !== null && (
        <div className="org-card">
          <span className="org-tile" aria-hidden="true">
            <House size={13} />
          </span>
          <span className="org-name">{orgName}</span>
        </div>
      )}
      <button type="button" className="sign-out" onClick={() => void useAuthStore.getState().signOut()}>
        <LogOut size={16} aria-hidden="true" />
        <span>Sair</span>
      </button>
      {version !== null && <div className="app-version">v{version}</div>}
    </aside>
  );
}
