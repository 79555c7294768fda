import { describe, expect, it } from "vitest";
import { confinedText, isolate, isolatedPieces } from "./bidi.js";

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
