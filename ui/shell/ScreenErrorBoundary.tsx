import { Component } from "react";
import type { ReactNode } from "react";

/**
 * A screen that fails to render leaves a way out instead of an empty
 * window: reloading starts the application again on the same address (the
 * origin serves the index page for every route).
 */
export class ScreenErrorBoundary extends Component<{ children: ReactNode }, { failed: boolean }> {
  state = { failed: false };

  static getDerivedStateFromError() {
    return { failed: true };
  }

  render() {
    if (!this.state.failed) return this.props.children;
    return (
      <div className="not-found" role="alert">
        <p className="text-caps">Algo deu errado ao mostrar esta tela</p>
        <button type="button" onClick={() => window.location.reload()}>
          Recarregar
        </button>
      </div>
    );
  }
}
