import { Link } from "react-router";

/** Stands in for a screen that is not built yet. */
export function ScreenPlaceholder({ title }: { title: string }) {
  return (
    <section className="screen-placeholder">
      <h1 className="text-h2">{title}</h1>
    </section>
  );
}

export function ManagePlaceholder() {
  return <div style={{ padding: "1.5rem" }}>Organização</div>;
}

/** What an address that no route knows shows. */
export function NotFound() {
  return (
    <div className="not-found">
      <p className="text-caps">Página não encontrada</p>
      <Link to="/library">Voltar para a biblioteca</Link>
    </div>
  );
}
