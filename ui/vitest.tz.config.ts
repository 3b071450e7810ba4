import { defineConfig } from "vitest/config";
import base from "./vitest.config";

// The schedule model does calendar arithmetic in the machine's zone, so its
// tests run again under zones with daylight-saving changes (São Paulo had
// them until 2019; Berlin still has them). Each project runs in its own
// workers, whose environment carries TZ before any date code runs.
const ZONES = ["America/Sao_Paulo", "Europe/Berlin"];

export default defineConfig({
  test: {
    projects: ZONES.map((zone) => ({
      ...base,
      test: {
        ...base.test,
        name: zone,
        include: ["services/schedule.test.ts", "media/weekDownloads.test.ts"],
        env: { TZ: zone },
      },
    })),
  },
});
