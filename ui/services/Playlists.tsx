import { AutoDownloadSwitch, WeekPrepLine } from "../media/WeekPrep";
import { EvenLoudnessSwitch } from "../player/EvenLoudnessSwitch";
import { startTransition, useCallback, useEffect, useMemo, useRef, useState, type CSSProperties, type ReactNode } from "react";
import { useNavigate } from "react-router";
import { Calendar, CalendarX, ChevronDown, ChevronRight, Clock, Music, Pencil, Plus, Trash2 } from "lucide-react";
import { ActionMenu, ScreenHeader, Tooltip } from "../common";
import type { ActionMenuItem } from "../common";
import { useOnline } from "../data/online";
import { selectedOrgId } from "../data/selectedOrg";
import { loadAudioFolder, useAudioFolder } from "../media/audioFolder";
import { showToast } from "../common/toastStore";
import { PlaylistFormModal } from "./PlaylistFormModal";
import { formatServiceDate, formatSongCount, formatTimeRange, formatWeekday, serviceColor, serviceStatusLabel } from "./schedule";
import { deleteService } from "./serviceChanges";
import type { EditedService } from "./serviceForm";
import { groupServices, readServiceList, withCounts } from "./servicesList";
import type { ServiceEntry, ServiceListData } from "./servicesList";
import "./services.css";

/** Toast after a deletion whose sync failed: the service is gone here, other changes may not have arrived. */
export const DELETED_UNSYNCED = {
  title: "Culto excluído",
  body: "Não foi possível sincronizar agora; a lista pode estar desatualizada.",
} as const;

type FormState = { open: false } | { open: true; playlist: EditedService | null };

/**
 * Upcoming rows in the list's first drawing: more than the tallest window
 * shows; the others are mounted right after it is drawn, so the screen
 * appears at the cost of a screenful of cards, not of a whole season's.
 */
export const FIRST_ROWS = 20;

function useRowsShown(total: number): number {
  const [all, setAll] = useState(false);
  useEffect(() => {
    if (!all && total > FIRST_ROWS) startTransition(() => setAll(true));
  }, [all, total]);
  return all ? total : Math.min(total, FIRST_ROWS);
}

/** The organisation's agenda: today's services as cards, upcoming ones as rows, past ones folded away. */
export function Playlists() {
  const orgId = selectedOrgId();
  const online = useOnline();
  const navigate = useNavigate();
  const [data, setData] = useState<ServiceListData | null>(null);
  const files = useAudioFolder((s) => s.files);
  const [pastOpen, setPastOpen] = useState(false);
  const [form, setForm] = useState<FormState>({ open: false });
  // The failure of the last deletion attempt, shown in that card's menu until it closes.
  const [deleteError, setDeleteError] = useState<{ id: string; message: string } | null>(null);
  // Loads overlap (a save's reload while the first is still reading); only
  // the newest one asked may write the screen.
  const generation = useRef(0);

  const load = useCallback(async () => {
    const mine = ++generation.current;
    try {
      // The counts need the folder's picture; both are read before the list
      // is drawn, so it never shows counts that then jump.
      const [read] = await Promise.all([readServiceList(orgId), loadAudioFolder()]);
      if (mine === generation.current) setData(read);
    } catch (err) {
      console.error("[Playlists] load falhou:", err);
    }
  }, [orgId]);

  useEffect(() => {
    void load();
    return () => {
      // Answers arriving after the screen has gone are dropped.
      generation.current++;
    };
  }, [load]);

  const groups = useMemo(() => {
    if (!data) return null;
    return groupServices(withCounts(data, (songId) => files.has(songId)));
  }, [data, files]);
  const upcomingShown = useRowsShown(groups?.upcoming.length ?? 0);

  const openService = (id: string) => void navigate(`/services/${id}`);
  const openNew = () => setForm({ open: true, playlist: null });

  /** Answers false to keep the menu's confirmation open with the failure. */
  const remove = async (service: ServiceEntry): Promise<boolean> => {
    setDeleteError(null);
    const answer = await deleteService(service.id);
    if (answer.kind === "refused") {
      setDeleteError({ id: service.id, message: answer.message });
      return false;
    }
    if (answer.syncError !== null) showToast("info", DELETED_UNSYNCED.title, DELETED_UNSYNCED.body);
    // The local row is gone either way: the reload shows the service leaving.
    await load();
    return true;
  };

  const onMenuOpenChange = (service: ServiceEntry, open: boolean) => {
    if (!open) setDeleteError((e) => (e?.id === service.id ? null : e));
  };

  const menuItems = (service: ServiceEntry): ActionMenuItem[] => [
    {
      key: "edit",
      label: " Editar",
      icon: <Pencil size={14} aria-hidden="true" />,
      needsNetwork: true,
      onSelect: () => setForm({ open: true, playlist: service }),
    },
    {
      key: "delete",
      label: " Excluir",
      icon: <Trash2 size={14} aria-hidden="true" />,
      needsNetwork: true,
      destructive: {
        question: "Excluir este culto? Essa ação não pode ser desfeita.",
        confirmLabel: "Excluir",
        busyLabel: "Excluindo…",
        error: deleteError?.id === service.id ? deleteError.message : undefined,
      },
      onSelect: () => remove(service),
    },
  ];

  const newButton = (
    <button type="button" className="services-new" onClick={openNew} disabled={!online}>
      <Plus size={16} aria-hidden="true" />
      Novo culto
    </button>
  );

  return (
    <section className="services-screen">
      <ScreenHeader kicker="CULTOS" title="Sua agenda" className="services-header">
        {online ? newButton : <Tooltip text="Sem conexão">{<span className="tooltip-anchor">{newButton}</span>}</Tooltip>}
      </ScreenHeader>
      <div className="week-prep-head">
        <div className="services-switches">
          <AutoDownloadSwitch />
          <EvenLoudnessSwitch />
        </div>
        <WeekPrepLine />
      </div>

      {groups && (
        <>
          {groups.today.length > 0 && (
            <ServiceGroup title="HOJE" className="services-today">
              {groups.today.map((s) => (
                <TodayCard key={s.id} service={s} onOpen={openService} items={menuItems(s)} onMenuOpenChange={onMenuOpenChange} />
              ))}
            </ServiceGroup>
          )}
          {groups.upcoming.length > 0 && (
            <ServiceGroup title="EM BREVE" className="services-rows">
              {groups.upcoming.slice(0, upcomingShown).map((s) => (
                <RowCard key={s.id} service={s} onOpen={openService} items={menuItems(s)} onMenuOpenChange={onMenuOpenChange} />
              ))}
            </ServiceGroup>
          )}
          {groups.today.length === 0 && groups.upcoming.length === 0 && (
            <div className="services-empty">
              <CalendarX size={48} aria-hidden="true" />
              <p>Nenhum culto agendado.</p>
              {online && (
                <button type="button" className="services-empty-link" onClick={openNew}>
                  Criar primeiro culto
                </button>
              )}
            </div>
          )}
          {groups.past.length > 0 && (
            <div className="services-group">
              <button
                type="button"
                className="services-past-toggle text-caps"
                aria-expanded={pastOpen}
                onClick={() => setPastOpen((o) => !o)}
              >
                {pastOpen ? <ChevronDown size={14} aria-hidden="true" /> : <ChevronRight size={14} aria-hidden="true" />}
                {`PASSADOS · ${groups.past.length}`}
              </button>
              {pastOpen && (
                <div className="services-rows services-past">
                  {groups.past.map((s) => (
                    <RowCard key={s.id} service={s} onOpen={openService} items={menuItems(s)} onMenuOpenChange={onMenuOpenChange} />
                  ))}
                </div>
              )}
            </div>
          )}
        </>
      )}

      <PlaylistFormModal
        open={form.open}
        playlist={form.open ? form.playlist : null}
        onClose={() => setForm({ open: false })}
        onSaved={() => void load()}
      />
    </section>
  );
}

function ServiceGroup({ title, className, children }: { title: string; className: string; children: ReactNode }) {
  return (
    <div className="services-group">
      <h2 className="text-caps services-group-title">{title}</h2>
      <div className={className}>{children}</div>
    </div>
  );
}

interface CardProps {
  service: ServiceEntry;
  onOpen: (id: string) => void;
  items: ActionMenuItem[];
  onMenuOpenChange: (service: ServiceEntry, open: boolean) => void;
}

function downloadedText(service: ServiceEntry): string {
  return `${service.downloaded}/${service.total} baixadas`;
}

/**
 * What both kinds of card share: a click (or Enter) anywhere but the menu
 * opens the service; the menu shows while the card is hovered or the menu is
 * open (the stylesheet reads `menu-open`).
 */
function CardShell({
  service,
  onOpen,
  items,
  onMenuOpenChange,
  className,
  style,
  onColour = false,
  children,
}: CardProps & { className: string; style?: CSSProperties; onColour?: boolean; children: ReactNode }) {
  const [menuOpen, setMenuOpen] = useState(false);
  return (
    <div
      className={`${className}${menuOpen ? " menu-open" : ""}`}
      style={style}
      data-service-id={service.id}
      role="link"
      tabIndex={0}
      onClick={() => onOpen(service.id)}
      onKeyDown={(e) => {
        if (e.key === "Enter" && e.target === e.currentTarget) onOpen(service.id);
      }}
    >
      {children}
      <div className="service-card-menu">
        <ActionMenu
          items={items}
          triggerClassName={onColour ? "on-colour" : undefined}
          onOpenChange={(open) => {
            setMenuOpen(open);
            onMenuOpenChange(service, open);
          }}
        />
      </div>
    </div>
  );
}

function TodayCard(props: CardProps) {
  const { service } = props;
  const color = serviceColor(service.id);
  return (
    <CardShell {...props} className="service-today-card" style={{ background: color.gradient }} onColour>
      <div className="service-today-tile">
        <Calendar size={26} color={color.icon} aria-hidden="true" />
      </div>
      <div className="service-today-text">
        <p className="service-today-status">
          <span className="service-today-badge">HOJE</span>
          {serviceStatusLabel(service.scheduled_at, service.scheduled_end)}
        </p>
        <h3 className="service-today-name">{service.name}</h3>
        <p className="service-today-when">
          {formatWeekday(service.scheduled_at)} · {formatTimeRange(service.scheduled_at, service.scheduled_end)}
        </p>
        <p className="service-today-songs">
          <Music size={13} aria-hidden="true" />
          {formatSongCount(service.total)}
          {service.total > 0 && <span className="service-counts"> · {downloadedText(service)}</span>}
        </p>
      </div>
    </CardShell>
  );
}

function RowCard(props: CardProps) {
  const { service } = props;
  const color = serviceColor(service.id);
  return (
    <CardShell {...props} className="service-row-card">
      <div className="service-row-tile" style={{ background: color.gradient }}>
        <Calendar size={20} color={color.icon} aria-hidden="true" />
      </div>
      <div className="service-row-text">
        <h3 className="service-row-name">{service.name}</h3>
        <p className="service-row-when">
          {formatServiceDate(service.scheduled_at)} · <Clock size={11} aria-hidden="true" />{" "}
          {formatTimeRange(service.scheduled_at, service.scheduled_end)}
          {service.total > 0 && <span className="service-counts"> · {downloadedText(service)}</span>}
        </p>
      </div>
    </CardShell>
  );
}
