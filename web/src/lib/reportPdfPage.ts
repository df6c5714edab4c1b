// The PDF export's page, drawn on a 2D canvas in A4 points (595 × 842) with
// the origin at the top left and text hung from its top. The caller scales
// the canvas (twice the page size) before drawing.
import type { ReportModel } from "./reportModel";
import { sourceLabel } from "./savedMatches";

// The part of a 2D canvas context that the page uses.
export type PageCanvas = Pick<
  CanvasRenderingContext2D,
  | "fillStyle"
  | "strokeStyle"
  | "lineWidth"
  | "font"
  | "textBaseline"
  | "fillRect"
  | "fillText"
  | "measureText"
  | "beginPath"
  | "moveTo"
  | "lineTo"
  | "quadraticCurveTo"
  | "closePath"
  | "arc"
  | "fill"
  | "stroke"
>;

export type PageModel = Pick<
  ReportModel,
  | "fromLabel"
  | "toLabel"
  | "rangeLabel"
  | "total"
  | "groupCount"
  | "keywordCount"
  | "bucketMode"
  | "busiestBucket"
  | "chartTitle"
  | "chartBuckets"
  | "topGroups"
  | "topKeywords"
  | "sources"
>;

const SANS = "Hanken Grotesk, -apple-system, BlinkMacSystemFont, Segoe UI, sans-serif";
const MONO = "JetBrains Mono, SF Mono, ui-monospace, monospace";

const C = {
  background: "#f8faf6",
  ink: "#17211a",
  muted: "#6e7a6c",
  chartNumber: "#526051",
  green: "#56b071",
  tan: "#d2b48c",
  panel: "#ffffff",
  border: "#dfe7dc",
  track: "#e4ebe1",
  chipFill: "#fff5df",
  chipBorder: "#dfcda8",
};

const sans = (size: number, bold = false) => `${bold ? "700 " : ""}${size}px ${SANS}`;

export interface ChartBar {
  x: number;
  width: number;
  height: number;
  hot: boolean;
}

export interface ChartLayout {
  gap: number;
  fontSize: number;
  bars: ChartBar[];
}

export const CHART_LEFT = 78;
export const CHART_BASELINE = 338;

export function chartLayout(model: Pick<PageModel, "chartBuckets" | "busiestBucket">): ChartLayout {
  const n = model.chartBuckets.length;
  const gap = n > 8 ? 5 : 12;
  const width = (440 - gap * (n - 1)) / n;
  const largest = Math.max(1, ...model.chartBuckets.map((b) => b.count));
  return {
    gap,
    fontSize: n > 8 ? 9 : 11,
    bars: model.chartBuckets.map((b, i) => ({
      x: CHART_LEFT + i * (width + gap),
      width,
      height: Math.max(3, Math.round((b.count / largest) * 76)),
      hot: b === model.busiestBucket,
    })),
  };
}

export interface Chip {
  x: number;
  y: number;
  width: number;
  text: string;
}

// Keyword chips left to right, wrapping before x = 520.
export function keywordChips(keywords: PageModel["topKeywords"], measure: (text: string) => number): Chip[] {
  const chips: Chip[] = [];
  let x = 72;
  let y = 594;
  for (const k of keywords.slice(0, 10)) {
    const text = `${k.name}  ${k.count}`;
    const width = Math.min(190, Math.ceil(measure(text)) + 22);
    if (x + width > 520) {
      x = 72;
      y += 28;
    }
    chips.push({ x, y, width, text });
    x += width + 8;
  }
  return chips;
}

// The text as drawn within `max` points: whole when it fits, else cut at the
// end with "…" (at least one character kept).
export function cutToWidth(text: string, max: number, measure: (text: string) => number): string {
  if (measure(text) <= max) return text;
  const chars = Array.from(text);
  while (chars.length > 1 && measure(`${chars.join("")}…`) > max) chars.pop();
  return `${chars.join("")}…`;
}

export function drawReportPage(ctx: PageCanvas, model: PageModel): void {
  const measure = (text: string) => ctx.measureText(text).width;
  const text = (value: string, x: number, y: number, font: string, color: string, max?: number) => {
    ctx.font = font;
    ctx.fillStyle = color;
    ctx.fillText(max === undefined ? value : cutToWidth(value, max, measure), x, y);
  };
  const box = (x: number, y: number, w: number, h: number, radius: number, fill: string, border?: string) => {
    const r = Math.min(radius, w / 2, h / 2);
    ctx.beginPath();
    ctx.moveTo(x + r, y);
    ctx.lineTo(x + w - r, y);
    ctx.quadraticCurveTo(x + w, y, x + w, y + r);
    ctx.lineTo(x + w, y + h - r);
    ctx.quadraticCurveTo(x + w, y + h, x + w - r, y + h);
    ctx.lineTo(x + r, y + h);
    ctx.quadraticCurveTo(x, y + h, x, y + h - r);
    ctx.lineTo(x, y + r);
    ctx.quadraticCurveTo(x, y, x + r, y);
    ctx.closePath();
    ctx.fillStyle = fill;
    ctx.fill();
    if (border) {
      ctx.lineWidth = 1;
      ctx.strokeStyle = border;
      ctx.stroke();
    }
  };
  const dot = (x: number, y: number, radius: number, color: string) => {
    ctx.beginPath();
    ctx.arc(x, y, radius, 0, Math.PI * 2);
    ctx.fillStyle = color;
    ctx.fill();
  };
  const panel = (title: string, x: number, y: number, w: number, h: number) => {
    box(x, y, w, h, 12, C.panel, C.border);
    text(title.toUpperCase(), x + 22, y + 20, sans(11, true), C.muted);
  };
  const empty = (value: string, x: number, y: number) => text(value, x, y, sans(12), C.muted);
  const centred = (value: string, centre: number, y: number) => ctx.fillText(value, centre - measure(value) / 2, y);

  ctx.textBaseline = "top";
  ctx.fillStyle = C.background;
  ctx.fillRect(0, 0, 595, 842);

  // Header.
  dot(54, 55, 7, C.green);
  text("tallowby · Activity report", 70, 43, sans(21, true), C.ink);
  text(
    `${model.fromLabel} – ${model.toLabel} · ${model.rangeLabel.toLowerCase()}: ${model.total} matches`,
    50,
    78,
    sans(13),
    C.muted,
  );
  ctx.fillStyle = C.green;
  ctx.fillRect(50, 106, 58, 3);
  ctx.fillStyle = C.tan;
  ctx.fillRect(112, 106, 24, 3);

  // Tiles.
  const busiest = model.busiestBucket;
  const tiles: Array<[string, string, string]> = [
    [String(model.total), "matches in report", "#2f8b54"],
    [String(model.groupCount), "active groups", "#9a7a4f"],
    [String(model.keywordCount), "keywords fired", "#a47732"],
    [
      busiest ? busiest.shortLabel : "—",
      busiest ? `busiest ${model.bucketMode} (${busiest.count})` : `busiest ${model.bucketMode}`,
      "#987923",
    ],
  ];
  const tileWidth = (495 - 3 * 10) / 4;
  tiles.forEach(([value, label, color], i) => {
    const x = 50 + i * (tileWidth + 10);
    box(x, 130, tileWidth, 72, 10, C.panel, C.border);
    text(value, x + 14, 143, sans(24, true), color, tileWidth - 28);
    text(label, x + 14, 178, sans(12), C.muted, tileWidth - 28);
  });

  // Chart.
  panel(model.chartTitle, 50, 226, 495, 150);
  const chart = chartLayout(model);
  ctx.font = `${chart.fontSize}px ${MONO}`;
  chart.bars.forEach((bar, i) => {
    const bucket = model.chartBuckets[i];
    box(bar.x, CHART_BASELINE - bar.height, bar.width, bar.height, 4, bar.hot ? C.tan : C.green);
    if (bucket.count > 0) {
      ctx.fillStyle = C.chartNumber;
      centred(String(bucket.count), bar.x + bar.width / 2, 242);
    }
    ctx.fillStyle = C.muted;
    centred(bucket.shortLabel, bar.x + bar.width / 2, 350);
  });

  // Top groups.
  panel("Top groups", 50, 400, 495, 130);
  if (model.topGroups.length === 0) {
    empty("No matches in this report yet.", 72, 444);
  } else {
    const first = model.topGroups[0].count;
    model.topGroups.slice(0, 6).forEach((g, k) => {
      const y = 438 + 15 * k;
      text(g.name, 72, y, sans(11.5), C.ink, 210);
      box(310, y + 4, 160, 7, 4, C.track);
      box(310, y + 4, Math.max(3, Math.round((g.count / first) * 160)), 7, 4, C.tan);
      ctx.font = sans(11.5, true);
      ctx.fillStyle = C.ink;
      ctx.fillText(String(g.count), 515 - measure(String(g.count)), y);
    });
  }

  // Top keywords.
  panel("Top keywords", 50, 554, 495, 92);
  if (model.topKeywords.length === 0) {
    empty("No keywords fired in this report.", 72, 598);
  } else {
    ctx.font = sans(11);
    for (const chip of keywordChips(model.topKeywords, measure)) {
      box(chip.x, chip.y, chip.width, 22, 11, C.chipFill, C.chipBorder);
      text(chip.text, chip.x + 11, chip.y + 5, sans(11), C.ink, chip.width - 22);
    }
  }

  // Sources.
  panel("Sources", 50, 670, 495, 64);
  if (model.sources.length === 0) {
    empty("—", 72, 710);
  } else {
    ctx.font = sans(12);
    let x = 72;
    for (const s of model.sources) {
      const label = `${sourceLabel(s.kind)}: ${s.count}`;
      dot(x + 4, 710, 4, C.green);
      text(label, x + 14, 704, sans(12), C.ink);
      x += 24 + measure(label);
    }
  }

  // Footer.
  ctx.beginPath();
  ctx.moveTo(50, 770);
  ctx.lineTo(545, 770);
  ctx.lineWidth = 1;
  ctx.strokeStyle = C.border;
  ctx.stroke();
  text(
    "Generated locally from report counts (group, keyword, time). Full message text is not included.",
    50,
    790,
    sans(10.5),
    C.muted,
  );
}
