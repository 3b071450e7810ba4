import { describe, expect, it } from "vitest";
import { capitalizeName, isValidEmail } from "./names";

const local = (n: number) => "a".repeat(n);

describe("isValidEmail", () => {
  it.each([
    ["one-letter domain, a dot, two letters", "ana@a.br", true],
    ["domain with two dots", "ana@igreja.org.br", true],
    ["dots before the @", "ana.clara@igreja.com", true],
    ["surrounding white space is trimmed", "  ana@igreja.com \t", true],
    ["64 characters before the @", `${local(64)}@igreja.com`, true],
    ["65 characters before the @", `${local(65)}@igreja.com`, false],
    ["domain without a dot", "ana@localhost", false],
    ["a space before the @", "ana @igreja.com", false],
    ["nothing before the @", "@igreja.com", false],
    ["ends in the dot", "ana@igreja.", false],
    ["two @", "ana@b@igreja.com", false],
    ["white space inside the domain", "ana@igre ja.com", false],
    ["empty", "", false],
  ])("%s", (_case, text, valid) => {
    expect(isValidEmail(text)).toBe(valid);
  });

  it("limits the whole address to 320 characters after trimming", () => {
    // 64 + "@" + 251 + "." + 3 = 320; one more character in the domain makes 321.
    const at320 = `${local(64)}@${"b".repeat(251)}.com`;
    const at321 = `${local(64)}@${"b".repeat(252)}.com`;
    expect(at320).toHaveLength(320);
    expect(isValidEmail(`  ${at320}  `)).toBe(true);
    expect(isValidEmail(at321)).toBe(false);
  });
});

describe("capitalizeName", () => {
  it.each([
    ["  maria  DA silva E souza ", "Maria da Silva e Souza"],
    ["DE souza", "De Souza"],
    ["joão y maria", "João y Maria"],
    ["ana-clara", "Ana-clara"],
    ["ÉRICA DOS SANTOS", "Érica dos Santos"],
    ["pedro du pont di maria do carmo das dores des", "Pedro du Pont di Maria do Carmo das Dores des"],
    ["josé\tda\ncosta", "José da Costa"],
    ["   ", ""],
    ["", ""],
  ])("%j → %j", (input, expected) => {
    expect(capitalizeName(input)).toBe(expected);
  });
});
