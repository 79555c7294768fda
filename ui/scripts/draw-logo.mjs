// Draws the application logo (993 x 993 RGBA PNG): a rounded square in a red-to-amber gradient
// with a white play mark over a download tray. Run: node scripts/draw-logo.mjs public/logo.png
import { writeFileSync } from "node:fs";
import { deflateSync } from "node:zlib";

const SIZE = 993;
const RADIUS = 220;
const SAMPLES = 3; // per axis, for smooth edges

function insideRoundedSquare(x, y) {
  const cx = Math.min(Math.max(x, RADIUS), SIZE - RADIUS);
  const cy = Math.min(Math.max(y, RADIUS), SIZE - RADIUS);
  return (x - cx) ** 2 + (y - cy) ** 2 <= RADIUS ** 2;
}

// Play triangle pointing right, centred a little above the middle.
const TRI = [
  [390, 250],
  [390, 590],
  [680, 420],
];
function insideTriangle(x, y) {
  const sign = (a, b) => (x - b[0]) * (a[1] - b[1]) - (a[0] - b[0]) * (y - b[1]);
  const d1 = sign(TRI[0], TRI[1]);
  const d2 = sign(TRI[1], TRI[2]);
  const d3 = sign(TRI[2], TRI[0]);
  return !((d1 < 0 || d2 < 0 || d3 < 0) && (d1 > 0 || d2 > 0 || d3 > 0));
}

function insideTray(x, y) {
  const inBar = (x0, x1, y0, y1) => x >= x0 && x <= x1 && y >= y0 && y <= y1;
  return inBar(270, 723, 730, 780) || inBar(270, 320, 640, 780) || inBar(673, 723, 640, 780);
}

function background(x, y) {
  const t = (x + y) / (2 * SIZE);
  return [239 + (245 - 239) * t, 68 + (158 - 68) * t, 68 + (11 - 68) * t];
}

const raw = Buffer.alloc(SIZE * (SIZE * 4 + 1));
for (let y = 0; y < SIZE; y++) {
  const row = y * (SIZE * 4 + 1);
  raw[row] = 0; // no filter
  for (let x = 0; x < SIZE; x++) {
    let cover = 0;
    let white = 0;
    for (let sy = 0; sy < SAMPLES; sy++) {
      for (let sx = 0; sx < SAMPLES; sx++) {
        const px = x + (sx + 0.5) / SAMPLES;
        const py = y + (sy + 0.5) / SAMPLES;
        if (!insideRoundedSquare(px, py)) continue;
        cover++;
        if (insideTriangle(px, py) || insideTray(px, py)) white++;
      }
    }
    const n = SAMPLES * SAMPLES;
    const [r, g, b] = background(x, y);
    const w = cover ? white / cover : 0;
    const o = row + 1 + x * 4;
    raw[o] = Math.round(r + (255 - r) * w);
    raw[o + 1] = Math.round(g + (255 - g) * w);
    raw[o + 2] = Math.round(b + (255 - b) * w);
    raw[o + 3] = Math.round((255 * cover) / n);
  }
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const byte of buf) c = CRC_TABLE[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, "ascii");
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

const ihdr = Buffer.alloc(13);
ihdr.writeUInt32BE(SIZE, 0);
ihdr.writeUInt32BE(SIZE, 4);
ihdr[8] = 8; // bit depth
ihdr[9] = 6; // RGBA
const png = Buffer.concat([
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
  chunk("IHDR", ihdr),
  chunk("IDAT", deflateSync(raw, { level: 9 })),
  chunk("IEND", Buffer.alloc(0)),
]);
writeFileSync(process.argv[2] ?? "public/logo.png", png);
