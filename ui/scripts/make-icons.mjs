// Draws the brand mark (a golden trophy with a dark star between two yellow
// square brackets, on a transparent background) and writes it with the page
// icons into public/. Plain Node, no packages: shapes are rasterised with
// 4×4 supersampling and written as PNG; the .ico holds PNG images.
// Run: node scripts/make-icons.mjs
import { writeFileSync } from "node:fs";
import { deflateSync } from "node:zlib";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const out = join(dirname(fileURLToPath(import.meta.url)), "..", "public");

// Shapes on a 256×256 design grid, painted in this order. The raster icons
// and the vector logos are drawn from the same geometry.
const BRACKET = [245, 197, 24];
const GOLD_TOP = [255, 214, 74];
const GOLD_LOW = [214, 146, 0];
const STAR = [26, 18, 6];
const GOLD_FROM_Y = 48;
const GOLD_TO_Y = 210;

// Rectangles as [x0, y0, x1, y1], right and bottom edges excluded.
const BRACKET_RECTS = [
  [14, 36, 32, 220], [14, 36, 60, 54], [14, 202, 60, 220],
  [224, 36, 242, 220], [196, 36, 242, 54], [196, 202, 242, 220],
];
// Handles: the parts of two rings outside the cup's sides, between the
// x bounds of `clip`.
const HANDLE_RINGS = [
  { cx: 84, cy: 92, r0: 14, r1: 24, clip: [0, 100] },
  { cx: 172, cy: 92, r0: 14, r1: 24, clip: [156, 256] },
];
const CUP_RECTS = [[72, 48, 184, 62], [119, 140, 137, 182], [84, 196, 172, 210]];
// The bowl: the lower half of an ellipse.
const BOWL = { cx: 128, cy: 60, rx: 50, ry: 88 };
const CUP_BASE = [[100, 182], [156, 182], [164, 196], [92, 196]];

const rect = ([x0, y0, x1, y1]) => (x, y) => x >= x0 && x < x1 && y >= y0 && y < y1;
const union = (...fs) => (x, y) => fs.some((f) => f(x, y));
const ring = ({ cx, cy, r0, r1, clip: [from, to] }) => (x, y) => {
  const d = Math.hypot(x - cx, y - cy);
  return x > from && x < to && d >= r0 && d <= r1;
};
const bowl = (x, y) => y >= BOWL.cy && ((x - BOWL.cx) / BOWL.rx) ** 2 + ((y - BOWL.cy) / BOWL.ry) ** 2 <= 1;
const polygon = (pts) => (x, y) => {
  let inside = false;
  for (let i = 0, j = pts.length - 1; i < pts.length; j = i++) {
    const [xi, yi] = pts[i];
    const [xj, yj] = pts[j];
    if (yi > y !== yj > y && x < ((xj - xi) * (y - yi)) / (yj - yi) + xi) inside = !inside;
  }
  return inside;
};
const starPoints = (cx, cy, ro, ri) =>
  Array.from({ length: 10 }, (_, k) => {
    const r = k % 2 === 0 ? ro : ri;
    const a = -Math.PI / 2 + (k * Math.PI) / 5;
    return [cx + r * Math.cos(a), cy + r * Math.sin(a)];
  });
const STAR_POINTS = starPoints(128, 98, 27, 11);

const brackets = union(...BRACKET_RECTS.map(rect));
const handles = union(...HANDLE_RINGS.map(ring));
const cup = union(...CUP_RECTS.map(rect), bowl, polygon(CUP_BASE));
const star = polygon(STAR_POINTS);

const gold = (y) => {
  const t = Math.min(1, Math.max(0, (y - GOLD_FROM_Y) / (GOLD_TO_Y - GOLD_FROM_Y)));
  return GOLD_TOP.map((c, i) => Math.round(c + (GOLD_LOW[i] - c) * t));
};

const layers = [
  [brackets, () => BRACKET],
  [union(handles, cup), gold],
  [star, () => STAR],
];

function draw(size) {
  const px = new Uint8Array(size * size * 4);
  const n = 4;
  for (let py = 0; py < size; py++) {
    for (let pxi = 0; pxi < size; pxi++) {
      let r = 0, g = 0, b = 0, a = 0;
      for (let sy = 0; sy < n; sy++) {
        for (let sx = 0; sx < n; sx++) {
          const x = ((pxi + (sx + 0.5) / n) * 256) / size;
          const y = ((py + (sy + 0.5) / n) * 256) / size;
          let colour = null;
          for (const [inside, paint] of layers) if (inside(x, y)) colour = paint(y);
          if (colour) {
            r += colour[0];
            g += colour[1];
            b += colour[2];
            a += 1;
          }
        }
      }
      const o = (py * size + pxi) * 4;
      if (a > 0) {
        px[o] = Math.round(r / a);
        px[o + 1] = Math.round(g / a);
        px[o + 2] = Math.round(b / a);
        px[o + 3] = Math.round((a / (n * n)) * 255);
      }
    }
  }
  return px;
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
function png(size) {
  const px = draw(size);
  const raw = Buffer.alloc(size * (size * 4 + 1));
  for (let y = 0; y < size; y++) {
    raw[y * (size * 4 + 1)] = 0;
    Buffer.from(px.buffer, y * size * 4, size * 4).copy(raw, y * (size * 4 + 1) + 1);
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 6; // RGBA
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(raw, { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}
function ico(sizes) {
  const images = sizes.map(png);
  const head = Buffer.alloc(6 + 16 * images.length);
  head.writeUInt16LE(0, 0);
  head.writeUInt16LE(1, 2);
  head.writeUInt16LE(images.length, 4);
  let offset = head.length;
  images.forEach((img, i) => {
    const e = 6 + 16 * i;
    head[e] = sizes[i] >= 256 ? 0 : sizes[i];
    head[e + 1] = sizes[i] >= 256 ? 0 : sizes[i];
    head.writeUInt16LE(1, e + 4); // planes
    head.writeUInt16LE(32, e + 6); // bits per pixel
    head.writeUInt32LE(img.length, e + 8);
    head.writeUInt32LE(offset, e + 12);
    offset += img.length;
  });
  return Buffer.concat([head, ...images]);
}

// The logo as vector images, for uses outside the page (no page refers to
// them): in colour, and in one colour (currentColor) with the star cut out.
const hex = (rgb) => "#" + rgb.map((c) => c.toString(16).padStart(2, "0")).join("");
const num = (v) => String(Math.round(v * 100) / 100);
function svg(mono) {
  const rects = (list, fill) =>
    list.map(([x0, y0, x1, y1]) => `<rect x="${x0}" y="${y0}" width="${x1 - x0}" height="${y1 - y0}"${fill}/>`);
  const points = (pts) => pts.map(([x, y]) => `${num(x)},${num(y)}`).join(" ");
  const bracketFill = mono ? "" : ` fill="${hex(BRACKET)}"`;
  const cupFill = mono ? "" : ` fill="url(#gold)"`;
  const { cx, cy, rx, ry } = BOWL;
  const cupShapes = [
    ...HANDLE_RINGS.map(
      (h, i) =>
        `<circle cx="${h.cx}" cy="${h.cy}" r="${(h.r0 + h.r1) / 2}" fill="none" stroke="${mono ? "currentColor" : "url(#gold)"}" stroke-width="${h.r1 - h.r0}" clip-path="url(#handle${i})"/>`,
    ),
    ...rects(CUP_RECTS, cupFill),
    `<path d="M${cx - rx} ${cy}A${rx} ${ry} 0 0 0 ${cx + rx} ${cy}Z"${cupFill}/>`,
    `<polygon points="${points(CUP_BASE)}"${cupFill}/>`,
  ];
  const defs = [
    ...HANDLE_RINGS.map((h, i) => `<clipPath id="handle${i}"><rect x="${h.clip[0]}" y="0" width="${h.clip[1] - h.clip[0]}" height="256"/></clipPath>`),
    mono
      ? `<mask id="star"><rect width="256" height="256" fill="#fff"/><polygon points="${points(STAR_POINTS)}" fill="#000"/></mask>`
      : `<linearGradient id="gold" gradientUnits="userSpaceOnUse" x1="0" y1="${GOLD_FROM_Y}" x2="0" y2="${GOLD_TO_Y}"><stop offset="0" stop-color="${hex(GOLD_TOP)}"/><stop offset="1" stop-color="${hex(GOLD_LOW)}"/></linearGradient>`,
  ];
  const body = mono
    ? [...rects(BRACKET_RECTS, ""), `<g mask="url(#star)">`, ...cupShapes, `</g>`]
    : [...rects(BRACKET_RECTS, bracketFill), ...cupShapes, `<polygon points="${points(STAR_POINTS)}" fill="${hex(STAR)}"/>`];
  return [
    `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 256 256" width="256" height="256"${mono ? ' fill="currentColor"' : ""}>`,
    `<title>VorlaneStudio</title>`,
    `<defs>${defs.join("")}</defs>`,
    ...body,
    `</svg>`,
    "",
  ].join("\n");
}

writeFileSync(join(out, "logo.png"), png(256));
writeFileSync(join(out, "logo-512.png"), png(512));
writeFileSync(join(out, "favicon-32.png"), png(32));
writeFileSync(join(out, "apple-touch-icon.png"), png(180));
writeFileSync(join(out, "favicon.ico"), ico([16, 32, 48]));
writeFileSync(join(out, "logo.svg"), svg(false));
writeFileSync(join(out, "logo-mono.svg"), svg(true));
