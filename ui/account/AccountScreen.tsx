import type { ReactNode } from "react";
import "./account.css";

/** The full-window dark backdrop with its blue glow and the centred card. */
export function AccountScreen({ children }: { children: ReactNode }) {
  return (
    <div className="account-screen">
      <div className="account-glow" aria-hidden="true" />
      <main className="account-card glass-card">{children}</main>
    </div>
  );
}
