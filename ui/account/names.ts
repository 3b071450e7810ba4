// Checks and tidying of what a person types into the sign-in forms.

const LOCALE = "pt-BR";

// Local part: 1–64 characters; domain: text, a dot, text (each 1–255), so a
// domain needs at least one dot and may carry several. White space and "@"
// are excluded everywhere. The `u` flag counts characters, not UTF-16 units.
const EMAIL = /^[^\s@]{1,64}@[^\s@]{1,255}\.[^\s@]{1,255}$/u;

export function isValidEmail(text: string): boolean {
  const value = text.trim();
  if (Array.from(value).length > 320) return false;
  return EMAIL.test(value);
}

// Particles of Portuguese (and Spanish) names that stay in lower case after
// the first word.
const PARTICLES = new Set(["da", "de", "di", "do", "du", "das", "des", "dos", "e", "y"]);

function upperFirst(word: string): string {
  const [first = "", ...rest] = Array.from(word);
  return first.toLocaleUpperCase(LOCALE) + rest.join("");
}

/** "  maria  DA silva E souza " → "Maria da Silva e Souza". */
export function capitalizeName(text: string): string {
  const words = text
    .trim()
    .toLocaleLowerCase(LOCALE)
    .split(/\s+/u)
    .filter((w) => w !== "");
  return words.map((w, i) => (i > 0 && PARTICLES.has(w) ? w : upperFirst(w))).join(" ");
}
