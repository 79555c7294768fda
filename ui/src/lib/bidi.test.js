import { describe, expect, it } from "vitest";
import { balanceIsolates, isolate, isolatedPieces } from "./bidi.js";

const LRI = "\u2066";
const RLI = "\u2067";
const FSI = "\u2068";
const PDI = "\u2069";
const RLO = "\u202e";

describe("balanceIsolates", () => {
  it.each([
    ["plain text stays", "Kênh Thử", "Kênh Thử"],
    ["embeddings and overrides stay: the isolate around them ends them", `Chan${RLO}`, `Chan${RLO}`],
    ["a closing mark with nothing to close is dropped", `Chan${PDI}${RLO}x`, `Chan${RLO}x`],
    ["paired marks stay", `a${RLI}b${PDI}c`, `a${RLI}b${PDI}c`],
    ["an opening mark left open is closed at the end", `${FSI}a${LRI}b`, `${FSI}a${LRI}b${PDI}${PDI}`],
    ["a closing mark before its opening one", `${PDI}a${RLI}`, `a${RLI}${PDI}`],
    ["nothing at all", undefined, ""],
    ["a number", 42, "42"],
  ])("%s", (_, text, expected) => {
    expect(balanceIsolates(text)).toBe(expected);
  });
});

describe("isolate", () => {
  it("wraps the balanced text in a first-strong isolate", () => {
    expect(isolate(`x${PDI}${RLO}`)).toBe(`${FSI}x${RLO}${PDI}`);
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
