// First, so that the stored session is being read while the rest of the
// code is evaluated (the backend client asks for it as it is made).
import "../data/client";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "../common/styles";
import "../host/core";
import { App } from "../shell/App";

if (__HARMONELA_AUTOMATION__) void import("../data/automation");
if (__HARMONELA_AUTOMATION__) void import("../shell/automation");
if (__HARMONELA_AUTOMATION__) void import("../media/automation");
if (__HARMONELA_AUTOMATION__) void import("../media/addSongAutomation");

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
