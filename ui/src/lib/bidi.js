// Outside text (a video's title, a channel, a link, a path, an error from a tool or the network)
// may hold right-to-left letters or direction controls. Laid out as an isolate, it can neither
// reorder nor move the page's own text around it. In markup that is a <bdi> element (Isolated.jsx).
// A text that the page builds (a translated sentence, a message kept until it is shown) marks its
// outside pieces with FSI ... PDI, the same isolate in characters: shown, each piece becomes a <bdi>
// again, and a tooltip keeps the marks.

const FIRST_STRONG_ISOLATE = "\u2068";
const POP_DIRECTIONAL_ISOLATE = "\u2069";
const ISOLATE_MARKS = /[\u2066-\u2069]/;

// Characters that end a bidi paragraph. A paragraph's end ends every isolate open in it, the one
// around the text included, so an override after it would reorder the page's text that follows.
const PARAGRAPH_ENDS = /[\n\r\u001c-\u001e\u0085\u2029]/g;

// Outside text is shown to this many code points, then cut with an ellipsis: laying out, selecting
// or editing next to a text of megabytes that a site chose keeps a browser busy for minutes. The
// record keeps the whole text.
export const SHOWN_LENGTH = 300;
const ELLIPSIS = "\u2026";
// A tooltip shows more, but not a text of megabytes either: building it again at every render, and
// laying it out when it shows, would make typing and pointing slow.
export const TOOLTIP_LENGTH = 1000;

// A code point that belongs with the one before it: a combining mark (variation selectors among
// them), a skin-tone modifier, or anything after a zero-width joiner.
const JOINS_BEFORE = /^[\p{M}\u200d\u{1f3fb}-\u{1f3ff}]/u;
// How far a cut steps back to keep a letter with its marks. A longer run (Unicode's stream-safe form
// allows 30) is no letter anyone reads: it is cut inside.
const MARKS_KEPT = 32;

const isHigh = (unit) => unit >= 0xd800 && unit <= 0xdbff;
const isLow = (unit) => unit >= 0xdc00 && unit <= 0xdfff;
const isPair = (value, i) => isHigh(value.charCodeAt(i)) && isLow(value.charCodeAt(i + 1));
const joinsBefore = (value, i) => JOINS_BEFORE.test(value.slice(i, i + 2)) || value[i - 1] === "\u200d";
const previousStart = (value, i) => (i >= 2 && isPair(value, i - 2) ? i - 2 : i - 1);

// The text to its first `limit` code points and an ellipsis, never a surrogate pair in half, and the
// last letter kept whole with its marks or dropped with them. Reads no further than the cut.
export function shortened(text, limit = SHOWN_LENGTH) {
  const value = String(text ?? "");
  if (value.length <= limit) return value;
  let end = 0;
  for (let n = 0; n < limit && end < value.length; n += 1) end += isPair(value, end) ? 2 : 1;
  if (end >= value.length) return value;
  let cut = end;
  for (let n = 0; n < MARKS_KEPT && cut > 0 && joinsBefore(value, cut); n += 1) cut = previousStart(value, cut);
  if (joinsBefore(value, cut)) cut = end;
  return value.slice(0, cut) + ELLIPSIS;
}

// Outside text as it may be laid out inside an isolate of its own: cut to `limit` code points (see
// shortened), each paragraph end shown as a space, and the text's own isolate marks paired. A
// closing mark with no opening one before it would close the isolate around the text (browsers lay a
// <bdi> out with the same marks), and an opening mark left open would take in the page's text after
// it. Direction embeddings need nothing: the end of the isolate ends them. The cut comes first, so
// no mark it leaves open stays open.
export function confinedText(text, limit = SHOWN_LENGTH) {
  const value = shortened(text, limit).replace(PARAGRAPH_ENDS, " ");
  if (!ISOLATE_MARKS.test(value)) return value;
  let open = 0;
  let out = "";
  for (const ch of value) {
    if (ch === POP_DIRECTIONAL_ISOLATE) {
      if (open === 0) continue;
      open -= 1;
    } else if (ISOLATE_MARKS.test(ch)) {
      open += 1;
    }
    out += ch;
  }
  return out + POP_DIRECTIONAL_ISOLATE.repeat(open);
}

// Outside text put inside a text of the page's own, such as a translated sentence.
export function isolate(text, limit = SHOWN_LENGTH) {
  return `${FIRST_STRONG_ISOLATE}${confinedText(text, limit)}${POP_DIRECTIONAL_ISOLATE}`;
}

// A text built with isolate() as its pieces in order: { text, outside }, the outside pieces
// without the marks around them. The page's own texts hold no marks, and isolate() pairs the marks
// inside a piece, so each piece ends at the mark that pairs with its opening one.
export function isolatedPieces(text) {
  const value = String(text ?? "");
  const pieces = [];
  let depth = 0;
  let from = 0;
  for (let i = 0; i < value.length; i += 1) {
    const ch = value[i];
    if (depth === 0) {
      if (ch !== FIRST_STRONG_ISOLATE) continue;
      if (i > from) pieces.push({ text: value.slice(from, i), outside: false });
      from = i + 1;
      depth = 1;
    } else if (ch === POP_DIRECTIONAL_ISOLATE) {
      depth -= 1;
      if (depth > 0) continue;
      pieces.push({ text: value.slice(from, i), outside: true });
      from = i + 1;
    } else if (ISOLATE_MARKS.test(ch)) {
      depth += 1;
    }
  }
  if (from < value.length) pieces.push({ text: value.slice(from), outside: depth > 0 });
  return pieces;
}
