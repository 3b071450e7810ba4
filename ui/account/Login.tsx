import { useRef, useState } from "react";
import type { FormEvent } from "react";
import { useNavigate } from "react-router";
import { Logo } from "../common";
import { useAuthStore } from "../data/authStore";
import { signInWithPassword, signUp } from "../data/remote";
import { serviceMessage } from "../data/serviceMessages";
import { capitalizeName, isValidEmail } from "./names";
import { LOGIN_TEXTS as T } from "./texts";
import { AccountScreen } from "./AccountScreen";

type Mode = "signIn" | "signUp";

export interface LoginProps {
  /** Runs once a session is in the store; by default the organisation choice opens in place of this screen. */
  onSuccess?: () => void;
}

export function Login({ onSuccess }: LoginProps) {
  const navigate = useNavigate();
  const [mode, setMode] = useState<Mode>("signIn");
  const [name, setName] = useState("");
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [emailError, setEmailError] = useState<string | null>(null);
  const [formError, setFormError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const sending = useRef(false);
  const nameRef = useRef<HTMLInputElement>(null);
  const emailRef = useRef<HTMLInputElement>(null);
  const passwordRef = useRef<HTMLInputElement>(null);

  const signingUp = mode === "signUp";

  const switchMode = () => {
    setMode(signingUp ? "signIn" : "signUp");
    setEmailError(null);
    setFormError(null);
  };

  const checkEmail = () => {
    if (email.trim() === "") setEmailError(null);
    else setEmailError(isValidEmail(email) ? null : T.errors.badEmail);
  };

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (sending.current) return;
    // Every shown field is required. The form does its own check rather than
    // the web view's, whose bubble would not speak Portuguese.
    const empty = [signingUp ? nameRef : null, emailRef, passwordRef].find((r) => r?.current && r.current.value === "");
    if (empty) {
      empty.current?.focus();
      return;
    }
    setFormError(null);
    if (!isValidEmail(email)) {
      setEmailError(T.errors.badEmail);
      return;
    }
    const address = email.trim();
    let fullName = "";
    if (signingUp) {
      fullName = capitalizeName(name);
      if (fullName === "") {
        setFormError(T.errors.noName);
        return;
      }
      setName(fullName);
    }
    sending.current = true;
    setBusy(true);
    const { data, error } = signingUp
      ? await signUp(address, password, fullName)
      : await signInWithPassword(address, password);
    sending.current = false;
    setBusy(false);
    if (error) {
      // The service's own words stay in the log; the member reads what to do.
      console.warn(signingUp ? "[Login] criar conta falhou:" : "[Login] entrar falhou:", error);
      setFormError(serviceMessage(error, signingUp ? T.errors.signUpFailed : T.errors.signInFailed));
      return;
    }
    const session = data?.session ?? null;
    if (!session) {
      setFormError(signingUp ? T.errors.confirmEmail : T.errors.noSession);
      return;
    }
    useAuthStore.getState().setSession(session);
    if (onSuccess) onSuccess();
    else navigate("/org", { replace: true });
  };

  const switchLine = T.switchLine[mode];

  return (
    <AccountScreen>
      <div className="account-brand">
        <Logo variant="mark" size={64} />
        <h1 className="account-title">{T.heading}</h1>
        <p className="account-tagline">{T.tagline}</p>
      </div>
      <p className="account-kicker text-caps">{T.kicker[mode]}</p>
      <p className="account-subtitle">{T.subtitle[mode]}</p>
      <form className="account-form" onSubmit={submit} noValidate>
        {signingUp && (
          <label className="account-label">
            <span>{T.labels.name}</span>
            <input
              ref={nameRef}
              className="field"
              type="text"
              name="name"
              autoComplete="name"
              required
              value={name}
              onChange={(e) => setName(e.target.value)}
              onBlur={() => setName(capitalizeName(name))}
            />
          </label>
        )}
        <div className="account-label">
          <label htmlFor="login-email">{T.labels.email}</label>
          <input
            id="login-email"
            ref={emailRef}
            className={emailError ? "field invalid" : "field"}
            type="email"
            name="email"
            autoComplete="email"
            required
            aria-invalid={emailError ? true : undefined}
            aria-describedby={emailError ? "login-email-error" : undefined}
            value={email}
            onChange={(e) => {
              setEmail(e.target.value);
              if (emailError) setEmailError(null);
            }}
            onBlur={checkEmail}
          />
          {emailError && (
            <span id="login-email-error" className="account-field-error" role="alert">
              {emailError}
            </span>
          )}
        </div>
        <label className="account-label">
          <span>{T.labels.password}</span>
          <input
            ref={passwordRef}
            className="field"
            type="password"
            name="password"
            autoComplete={signingUp ? "new-password" : "current-password"}
            required
            value={password}
            onChange={(e) => setPassword(e.target.value)}
          />
        </label>
        {formError && (
          <p className="account-error" role="alert">
            {formError}
          </p>
        )}
        <button type="submit" className="btn-primary account-submit" disabled={busy}>
          {busy ? T.submit.busy : T.submit[mode]}
        </button>
      </form>
      <p className="account-switch">
        {switchLine.lead}
        <button type="button" className="account-link" onClick={switchMode}>
          {switchLine.link}
        </button>
      </p>
    </AccountScreen>
  );
}
