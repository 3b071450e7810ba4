import { useEffect } from "react";
import { startCustomScrollbars } from "./customScroll";

/** Keeps custom scroll bars on every "styled-scroll" element while mounted. */
export function useCustomScrollbars(): void {
  useEffect(() => startCustomScrollbars(), []);
}
