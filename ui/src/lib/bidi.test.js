import { describe, expect, it } from "vitest";
import { SHOWN_LENGTH, TOOLTIP_LENGTH, confinedText, isolate, isolatedPieces, shortened } from "./bidi.js";

const LRI = "\u2066";
const RLI = "\u2067";
const FSI = "\u2068";
const PDI = "\u2069";
const RLO = "\u202e";
const PS = "\u2029";
const NEL = "\u0085";

describe("confinedText", () => {
  it.each([
    ["plain text stays", "Kênh Thử", "Kênh Thử"],
    ["embeddings and overrides stay: the isolate around them ends them", `Chan${RLO}`, `Chan${RLO}`],
    ["a closing mark with nothing to close is dropped", `Chan${PDI}${RLO}x`, `Chan${RLO}x`],
    ["paired marks stay", `a${RLI}b${PDI}c`, `a${RLI}b${PDI}c`],
    ["an opening mark left open is closed at the end", `${FSI}a${LRI}b`, `${FSI}a${LRI}b${PDI}${PDI}`],
    ["a closing mark before its opening one", `${PDI}a${RLI}`, `a${RLI}${PDI}`],
    ["nothing at all", undefined, ""],
    ["a number", 42, "42"],
    // A paragraph's end would end the isolate around the text and let the override after it out.
    ["a paragraph separator", `C${PS}${RLO}evil`, `C ${RLO}evil`],
    ["a next-line", `C${NEL}${RLO}evil`, `C ${RLO}evil`],
    ["a file, group and record separator", `a\u001cb\u001dc\u001ed`, "a b c d"],
    ["a line feed and a carriage return, each a space", `a\nb\rc\r\nd`, "a b c  d"],
    ["at the start and at the end", `${PS}${RLO}x${NEL}`, ` ${RLO}x `],
    ["several in a row", `x${PS}${PS}${NEL}\u001c${RLO}y`, `x    ${RLO}y`],
    ["with a stray closing mark before and after", `C${PDI}${PS}${RLO}e${NEL}${PDI}`, `C ${RLO}e `],
    ["inside an isolate of the text's own", `${RLI}a${PS}${RLO}b`, `${RLI}a ${RLO}b${PDI}`],
    // These end no paragraph: a line separator, tabs and the unit separator stay.
    ["characters that end no paragraph", "a\u2028b\tc\u000bd\u001fe", "a\u2028b\tc\u000bd\u001fe"],
  ])("%s", (_, text, expected) => {
    expect(confinedText(text)).toBe(expected);
  });
});

describe("the shown length of outside text", () => {
  const N = SHOWN_LENGTH;
  const a = (n) => "a".repeat(n);
  const EMOJI = "\u{1f600}";
  const ACUTE = "\u0301";
  const ZWJ = "\u200d";
  const FAMILY = `\u{1f469}${ZWJ}\u{1f467}`;
  const MIB = 1 << 20;
  it.each([
    ["a short text stays", "Kênh Thử", "Kênh Thử"],
    ["a text exactly at the bound stays", a(N), a(N)],
    ["one over the bound is cut", a(N + 1), `${a(N)}…`],
    ["code points count, not code units", EMOJI.repeat(N), EMOJI.repeat(N)],
    ["a surrogate pair ending at the bound stays whole", `${a(N - 1)}${EMOJI}b`, `${a(N - 1)}${EMOJI}…`],
    ["a surrogate pair past the bound goes whole", `${a(N)}${EMOJI}`, `${a(N)}…`],
    ["a letter whose mark is past the bound goes with it", `${a(N - 1)}e${ACUTE}x`, `${a(N - 1)}…`],
    ["a letter whose marks fit stays with them", `${a(N - 2)}e${ACUTE}x`, `${a(N - 2)}e${ACUTE}…`],
    ["a joined emoji across the bound goes whole", `${a(N - 2)}${FAMILY}`, `${a(N - 2)}…`],
    ["64 KiB of combining marks are cut inside the run", `a${ACUTE.repeat(64 * 1024)}`, `a${ACUTE.repeat(N - 1)}…`],
    ["one unbroken word of 1 MiB", "x".repeat(MIB), `${"x".repeat(N)}…`],
    ["nothing at all", undefined, ""],
  ])("%s", (_, text, expected) => {
    const cut = shortened(text);
    expect(cut).toBe(expected);
    expect(cut).not.toMatch(/[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/);
  });

  // Cut before the bidi rule: what is shown ends its own isolates and holds no paragraph end.
  it.each([
    ["paragraph ends before the bound show as spaces", `${PS.repeat(N + 5)}${RLO}`, `${" ".repeat(N)}…`],
    ["an isolate the cut leaves open is closed", `${a(N - 2)}${RLI}bc${PDI}`, `${a(N - 2)}${RLI}b…${PDI}`],
    ["a closing mark past the bound closes nothing inside", `${PDI}${RLI}${"x".repeat(MIB)}${PDI}`, `${RLI}${"x".repeat(N - 2)}…${PDI}`],
    ["a paragraph end at the bound and an override after it", `${a(N - 1)}${NEL}${RLO}`, `${a(N - 1)} …`],
  ])("%s", (_, text, expected) => {
    expect(confinedText(text)).toBe(expected);
  });

  it("is what an isolate holds; a tooltip's isolate holds more", () => {
    expect(isolate(a(N + 1))).toBe(`${FSI}${a(N)}…${PDI}`);
    expect(isolate(`${a(N)}${PS}`, TOOLTIP_LENGTH)).toBe(`${FSI}${a(N)} ${PDI}`);
    expect(isolate("x".repeat(MIB), TOOLTIP_LENGTH)).toBe(`${FSI}${"x".repeat(TOOLTIP_LENGTH)}…${PDI}`);
  });
});

describe("isolate", () => {
  it("wraps the confined text in a first-strong isolate", () => {
    expect(isolate(`x${PDI}${RLO}`)).toBe(`${FSI}x${RLO}${PDI}`);
    expect(isolate(`x${PS}${RLO}\r\n`)).toBe(`${FSI}x ${RLO}  ${PDI}`);
  });
});

describe("isolatedPieces", () => {
  const own = (text) => ({ text, outside: false });
  const outside = (text) => ({ text, outside: true });
  it.each([
    ["a text of the page's own", "Lỗi lưu cài đặt: ", [own("Lỗi lưu cài đặt: ")]],
    ["a sentence around one piece", `Lỗi: ${isolate("boom")}.`, [own("Lỗi: "), outside("boom"), own(".")]],
    ["two pieces side by side", `${isolate("a")}${isolate("b")} x`, [outside("a"), outside("b"), own(" x")]],
    // The piece's own marks stay inside it; its stray closing mark was dropped by isolate().
    ["a piece with marks of its own", `v ${isolate(`${RLI}x${PDI}${PDI}${RLO}`)} w`, [own("v "), outside(`${RLI}x${PDI}${RLO}`), own(" w")]],
    ["an empty piece", `a${isolate("")}b`, [own("a"), outside(""), own("b")]],
    ["nothing", "", []],
  ])("%s", (_, text, pieces) => {
    expect(isolatedPieces(text)).toEqual(pieces);
  });
});
