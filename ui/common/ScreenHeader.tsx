import type { ReactNode } from "react";
import "./screenHeader.css";

export interface ScreenHeaderProps {
  /** Small capitals over the title ("BIBLIOTECA"). */
  kicker?: string;
  title: ReactNode;
  /** A line under the title; the title is then set smaller and bolder. */
  subtitle?: ReactNode;
  /** The screen's own class, for the space below the header. */
  className?: string;
  /** The screen's actions, at the right. */
  children?: ReactNode;
}

/** The top of a screen: what it is at the left, what can be done there at the right. */
export function ScreenHeader({ kicker, title, subtitle, className, children }: ScreenHeaderProps) {
  const classes = ["screen-header"];
  if (subtitle !== undefined) classes.push("with-subtitle");
  if (className) classes.push(className);
  return (
    <header className={classes.join(" ")}>
      <div>
        {kicker && <p className="text-caps screen-kicker">{kicker}</p>}
        <h1 className={subtitle !== undefined ? "screen-title screen-title-strong" : "text-h2 screen-title"}>{title}</h1>
        {subtitle !== undefined && <p className="screen-subtitle">{subtitle}</p>}
      </div>
      {children}
    </header>
  );
}
