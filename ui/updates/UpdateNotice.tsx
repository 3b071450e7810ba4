import { type ReactNode, useEffect, useRef, useState } from "react";
import { Download, LoaderCircle, RotateCw, X } from "lucide-react";
import { HostError } from "../host/core";
import { relaunch } from "../host/processControl";
import { checkForUpdate, downloadUpdate, installUpdate, releaseResource, type Update } from "../host/updater";
import { usePlayerStore } from "../player";
import { INITIAL_PROGRESS, percent, progressLine, received, started, type DownloadProgress } from "./progress";
import "./updates.css";

export const FIRST_CHECK_DELAY_MS = 5_000;
export const RECHECK_INTERVAL_MS = 3_600_000;
export const BUSY_RETRY_MS = 300_000;

const INSTALL_FAILED = "Não foi possível aplicar a atualização. Tente reiniciar manualmente.";
const SOMETHING_WENT_WRONG = "Algo deu errado. Tente novamente.";

export type NoticeState =
  | { kind: "idle" }
  | { kind: "available"; update: Update }
  | ({ kind: "downloading"; update: Update } & DownloadProgress)
  | { kind: "downloaded"; update: Update; bytesRid: number }
  | { kind: "installing" }
  | { kind: "error"; message: string };

// Failures of the interface's own making carry a sentence; the host's arrive
// as plain text and get the general one.
function messageOf(err: unknown): string {
  return err instanceof Error && !(err instanceof HostError) ? err.message : SOMETHING_WENT_WRONG;
}

/**
 * Offers a newer version in the bottom-right corner: checks 5 s after it
 * appears and then hourly (never while a song plays), downloads with
 * progress on request, installs and restarts. One per signed-in session.
 */
export function UpdateNotice() {
  const [state, setStateNow] = useState<NoticeState>({ kind: "idle" });
  const current = useRef<NoticeState>(state);
  const alive = useRef(false);
  const checking = useRef(false);
  const dismissed = useRef(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  // Host resources this notice holds (the offer, the downloaded bytes).
  const held = useRef(new Set<number>());

  const setState = (next: NoticeState) => {
    current.current = next;
    setStateNow(next);
  };
  const hold = (rid: number) => held.current.add(rid);
  const release = (...rids: number[]) => {
    for (const rid of rids) {
      if (held.current.delete(rid)) void releaseResource(rid);
    }
  };

  const schedule = (ms: number) => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      timer.current = null;
      void check();
    }, ms);
  };

  const check = async () => {
    if (checking.current || !alive.current || dismissed.current || current.current.kind !== "idle") return;
    if (usePlayerStore.getState().isPlaying) {
      schedule(BUSY_RETRY_MS);
      return;
    }
    checking.current = true;
    try {
      const update = await checkForUpdate();
      if (!alive.current) {
        if (update) void releaseResource(update.rid);
        return;
      }
      if (update) {
        hold(update.rid);
        setState({ kind: "available", update });
        return;
      }
      schedule(RECHECK_INTERVAL_MS);
    } catch (err) {
      console.error("[updater] check falhou:", err);
      if (alive.current) schedule(RECHECK_INTERVAL_MS);
    } finally {
      checking.current = false;
    }
  };

  useEffect(() => {
    alive.current = true;
    schedule(FIRST_CHECK_DELAY_MS);
    return () => {
      alive.current = false;
      if (timer.current !== null) clearTimeout(timer.current);
      timer.current = null;
      release(...held.current);
    };
    // Once per notice: the schedule lives as long as the notice.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const download = async () => {
    const now = current.current;
    if (now.kind !== "available") return;
    const update = now.update;
    setState({ kind: "downloading", update, ...INITIAL_PROGRESS });
    try {
      const bytesRid = await downloadUpdate(update, (event) => {
        const s = current.current;
        if (!alive.current || s.kind !== "downloading") return;
        // "Finished" only says the bytes are in: the card changes when the
        // download call answers, after the signature check.
        if (event.event === "Started") setState({ ...s, ...started(event.data.contentLength) });
        else if (event.event === "Progress") setState({ ...s, ...received(s, event.data.chunkLength) });
      });
      hold(bytesRid);
      if (!alive.current) return release(bytesRid, update.rid);
      setState({ kind: "downloaded", update, bytesRid });
    } catch (err) {
      console.error("[updater] download falhou:", err);
      release(update.rid);
      if (alive.current) setState({ kind: "error", message: messageOf(err) });
    }
  };

  const install = async () => {
    const now = current.current;
    if (now.kind !== "downloaded") return;
    setState({ kind: "installing" });
    try {
      await installUpdate(now.update, now.bytesRid);
      held.current.delete(now.bytesRid);
      held.current.delete(now.update.rid);
      await relaunch();
    } catch (err) {
      console.error("[updater] install/relaunch falhou:", err);
      release(now.bytesRid, now.update.rid);
      if (alive.current) setState({ kind: "error", message: INSTALL_FAILED });
    }
  };

  const dismiss = () => {
    const now = current.current;
    if (now.kind !== "available" && now.kind !== "downloaded") return;
    dismissed.current = true;
    release(...held.current);
    setState({ kind: "idle" });
  };

  return <NoticeCard state={state} onDownload={download} onInstall={install} onDismiss={dismiss} />;
}

interface CardProps {
  state: NoticeState;
  onDownload: () => void;
  onInstall: () => void;
  onDismiss: () => void;
}

function Card({ icon, children }: { icon: ReactNode; children: ReactNode }) {
  return (
    <aside className="update-notice" aria-label="Atualização" aria-live="polite">
      {icon}
      {children}
    </aside>
  );
}

function Body({ title, text, children }: { title: string; text?: string; children?: ReactNode }) {
  return (
    <div className="update-notice-body">
      <p className="update-notice-title">{title}</p>
      {text !== undefined && <p className="update-notice-text">{text}</p>}
      {children}
    </div>
  );
}

function NoticeCard({ state, onDownload, onInstall, onDismiss }: CardProps) {
  const spinner = (tone: string) => (
    <LoaderCircle className={`update-notice-icon ${tone} animate-spin-smooth`} size={20} aria-hidden="true" />
  );
  switch (state.kind) {
    case "available":
      return (
        <Card icon={<Download className="update-notice-icon brand" size={20} aria-hidden="true" />}>
          <Body title={`Nova versão ${state.update.version} disponível`} text="Atualização recomendada">
            <div className="update-notice-actions">
              <button type="button" className="update-button primary" onClick={onDownload}>
                Atualizar agora
              </button>
              <button type="button" className="update-button" onClick={onDismiss}>
                Mais tarde
              </button>
            </div>
          </Body>
          <button type="button" className="update-notice-close" aria-label="Fechar" onClick={onDismiss}>
            <X size={16} aria-hidden="true" />
          </button>
        </Card>
      );
    case "downloading": {
      const p = percent(state);
      return (
        <Card icon={spinner("brand")}>
          <Body title={`Baixando ${state.update.version}…`}>
            <div className="update-progress" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(p)}>
              <div className="update-progress-fill" style={{ width: `${p}%` }} />
            </div>
            <p className="update-notice-text update-progress-line">{progressLine(state)}</p>
          </Body>
        </Card>
      );
    }
    case "installing":
      return (
        <Card icon={spinner("success")}>
          <Body title="Aplicando atualização…" text="O app vai reiniciar em instantes." />
        </Card>
      );
    case "downloaded":
      return (
        <Card icon={<RotateCw className="update-notice-icon success" size={20} aria-hidden="true" />}>
          <Body title="Pronto pra atualizar" text={`Reinicie pra usar a versão ${state.update.version}.`}>
            <div className="update-notice-actions">
              <button type="button" className="update-button primary success" onClick={onInstall}>
                Reiniciar agora
              </button>
              <button type="button" className="update-button" onClick={onDismiss}>
                Depois
              </button>
            </div>
          </Body>
        </Card>
      );
    default:
      return null;
  }
}
