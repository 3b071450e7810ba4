import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import { absentClientParts } from "./index/clientParts";

export default defineConfig({
  plugins: [react()],
  resolve: { alias: absentClientParts() },
  define: {
    __HARMONELA_SUPABASE_URL__: JSON.stringify("http://127.0.0.1:54321"),
    __HARMONELA_SUPABASE_ANON_KEY__: JSON.stringify("test-anon-key"),
    __HARMONELA_VERSION__: JSON.stringify("0.6.0"),
    __HARMONELA_AUTOMATION__: JSON.stringify(false),
  },
  test: {
    environment: "jsdom",
    include: ["**/*.test.{ts,tsx}"],
    exclude: ["node_modules/**"],
    setupFiles: ["./vitest.setup.ts"],
    // A test that waits on nothing ends in milliseconds; the margin is for a
    // machine busy with other builds, where a fresh import of a screen's
    // modules alone can take seconds.
    testTimeout: 15_000,
    hookTimeout: 20_000,
    // Through the bundler, so that the client resolves its parts as the
    // application build does.
    server: { deps: { inline: ["@supabase/supabase-js"] } },
  },
});
