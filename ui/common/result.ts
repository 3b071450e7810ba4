// How the media operations answer: a value, or the sentence that says why
// not. Callers test `ok` first; nothing here throws for a failure.
export type Result<T> = { ok: true; value: T } | { ok: false; error: string };

export function ok<T>(value: T): Result<T> {
  return { ok: true, value };
}

export function failure(error: string): { ok: false; error: string } {
  return { ok: false, error };
}

/** The text of a caught error: its message, or the thing itself as text. */
export function messageOf(err: unknown): string {
  if (err instanceof Error) return err.message;
  return String(err);
}
