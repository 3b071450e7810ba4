import { useEffect } from "react";

// Placeholder root until the application shell lands: it shows the product
// name and lets the splash go as soon as it has painted.
export function App() {
  useEffect(() => {
    window.dispatchEvent(new Event("harmonela-ready"));
  }, []);
  return (
    <main style={{ color: "#f3f4f6", fontFamily: "system-ui, sans-serif", padding: "1.5rem" }}>
      <h1 style={{ fontSize: 22, fontWeight: 600 }}>Harmonela</h1>
    </main>
  );
}
