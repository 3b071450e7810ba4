// Placeholder root until the application shell lands. It does not report
// "harmonela-ready": the page's fallback timer removes the splash.
export function App() {
  return (
    <main style={{ color: "#f3f4f6", fontFamily: "system-ui, sans-serif", padding: "1.5rem" }}>
      <h1 style={{ fontSize: 22, fontWeight: 600 }}>Harmonela</h1>
    </main>
  );
}
