// "Nova seção": a ministry's section or a free-named one. Nothing is sent:
// the section exists on this screen only until its first song is added.
import { Mic, Music } from "lucide-react";
import { useEffect, useState } from "react";
import { DIALOG_WIDTHS, DialogFrame } from "../common";
import { getDb } from "../data/db";
import { selectedOrgId } from "../data/selectedOrg";
import { SELECT_GROUP_COLORS_BY_ORG_BY_NAME } from "../data/statements";
import { newSectionId } from "../data/remote";
import { ministryColor } from "./palette";
import type { DraftSection, Ministry } from "./sections";

export interface NewSectionDialogProps {
  onCreate: (draft: DraftSection) => void;
  onClose: () => void;
}

type Tab = "ministry" | "avulso";

export function NewSectionDialog({ onCreate, onClose }: NewSectionDialogProps) {
  const [tab, setTab] = useState<Tab>("ministry");
  const [name, setName] = useState("");
  const [ministries, setMinistries] = useState<Ministry[] | null>(null);

  useEffect(() => {
    let alive = true;
    void (async () => {
      try {
        const db = await getDb();
        const rows = await db.select<Ministry>(SELECT_GROUP_COLORS_BY_ORG_BY_NAME, [selectedOrgId() ?? ""]);
        if (alive) setMinistries(rows);
      } catch (err) {
        console.error("[NewSectionDialog] load falhou:", err);
        if (alive) setMinistries([]);
      }
    })();
    return () => {
      alive = false;
    };
  }, []);

  const create = (draft: Omit<DraftSection, "sectionId">) => {
    onCreate({ sectionId: newSectionId(), ...draft });
    onClose();
  };

  const trimmed = name.trim();
  const createAvulso = () => {
    if (trimmed !== "") create({ type: "avulso", groupId: null, label: trimmed });
  };

  return (
    <DialogFrame title="Nova seção" onClose={onClose} width={DIALOG_WIDTHS.newSection}>
      <div className="new-section-tabs" role="tablist">
        <button type="button" role="tab" aria-selected={tab === "ministry"} onClick={() => setTab("ministry")}>
          Ministério
        </button>
        <button type="button" role="tab" aria-selected={tab === "avulso"} onClick={() => setTab("avulso")}>
          Avulso
        </button>
      </div>
      {tab === "ministry" ? (
        <div className="new-section-ministries" role="tabpanel">
          {ministries !== null && ministries.length === 0 && <p className="new-section-empty">Nenhum ministério criado ainda.</p>}
          {ministries?.map((m) => {
            const color = ministryColor(m.color_index);
            return (
              <button
                key={m.id}
                type="button"
                className="new-section-ministry"
                onClick={() => create({ type: "group", groupId: m.id, label: m.name })}
              >
                <span className="new-section-tile" style={{ background: color.gradient }} aria-hidden="true">
                  <Music size={14} color={color.icon} />
                </span>
                <span>{m.name}</span>
              </button>
            );
          })}
        </div>
      ) : (
        <form
          className="new-section-avulso"
          role="tabpanel"
          onSubmit={(e) => {
            e.preventDefault();
            createAvulso();
          }}
        >
          <label className="new-section-name">
            <span className="new-section-name-label">Nome da seção</span>
            <span className="new-section-field">
              <Mic size={16} aria-hidden="true" />
              <input
                className="field"
                placeholder="Ex.: Cantora Maria, Solo Pastor João…"
                value={name}
                autoFocus
                onChange={(e) => setName(e.target.value)}
              />
            </span>
          </label>
          <button type="submit" className="btn-primary" disabled={trimmed === ""}>
            Criar seção
          </button>
        </form>
      )}
    </DialogFrame>
  );
}
