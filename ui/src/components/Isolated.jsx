import { confinedText, isolatedPieces } from "../lib/bidi.js";

// Outside text shown among the page's own texts, as an isolate of its own direction.
export default function Isolated({ text }) {
  return <bdi>{confinedText(text)}</bdi>;
}

// A text built with isolate(): the page's own pieces as they are, each outside piece in a <bdi>.
export function IsolatedPieces({ text }) {
  return isolatedPieces(text).map((piece, i) => (piece.outside ? <bdi key={i}>{piece.text}</bdi> : piece.text));
}
