import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import { fileURLToPath } from "node:url";
import { absentClientParts } from "./index/clientParts";
import { earlyCalls } from "./index/earlyCalls";
import { woff2Only } from "./index/woff2Only";

const root = fileURLToPath(new URL("./index", import.meta.url));

function requiredSetting(name: string): string {
  return JSON.stringify(process.env[name] ?? "");
}

export default defineConfig({
  root,
  base: "/",
  publicDir: false,
  plugins: [react(), woff2Only(), earlyCalls()],
  resolve: { alias: absentClientParts() },
  define: {
    __HARMONELA_SUPABASE_URL__: requiredSetting("HARMONELA_SUPABASE_URL"),
    __HARMONELA_SUPABASE_ANON_KEY__: requiredSetting("HARMONELA_SUPABASE_ANON_KEY"),
    __HARMONELA_VERSION__: requiredSetting("HARMONELA_VERSION"),
    // Test builds expose hooks for the end-to-end tests; release builds drop them.
    __HARMONELA_AUTOMATION__: JSON.stringify(process.env.HARMONELA_AUTOMATION === "ON"),
  },
  build: {
    target: "safari15",
    assetsDir: "assets",
    // One style sheet. Scripts are split only where the code asks for it
    // with a dynamic import: what the first screen does not need (the
    // playback library, the test build's hooks) loads when it is first used.
    cssCodeSplit: false,
    modulePreload: false,
  },
});
