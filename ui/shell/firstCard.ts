// What a signed-in start leaves until the side bar's first read of the next
// service has settled. The page has one thread: the backend client's code
// (and, in the test build, the automation hooks) is fetched and evaluated
// there, and an answer the card waits for, already on its way back from the
// host, is read only after that evaluation. None of it is needed for the
// first screen: the session is renewed in the background and the screens
// read the local copy.

/** The longest the start's other work waits for the card's first read. */
export const FIRST_CARD_WAIT_MS = 400;

export interface FirstCardGate {
  /** The side bar's first read has settled: drawn, no service, or failed. */
  settled: () => void;
  /**
   * Resolves once the first read has settled, or `waitMs` after the first
   * caller asked, whichever comes first; at once after either.
   */
  after: () => Promise<void>;
}

export function createFirstCardGate(waitMs: number = FIRST_CARD_WAIT_MS): FirstCardGate {
  let open: () => void = () => {};
  const opened = new Promise<void>((resolve) => (open = resolve));
  let timer: ReturnType<typeof setTimeout> | null = null;
  let done = false;
  const settled = () => {
    if (done) return;
    done = true;
    if (timer !== null) clearTimeout(timer);
    open();
  };
  return {
    settled,
    after: () => {
      // A start whose side bar never reads (signed out, no organisation)
      // holds nothing for longer than the wait.
      if (!done && timer === null) timer = setTimeout(settled, waitMs);
      return opened;
    },
  };
}

const gate = createFirstCardGate();

/** Told by the side bar when its first read of the next service has settled. */
export const firstCardSettled: () => void = gate.settled;

/** Waits for the side bar's first read (at most `FIRST_CARD_WAIT_MS` from the first ask). */
export const afterFirstCard: () => Promise<void> = gate.after;
