import { describe, expect, it } from "vitest";
import type { ChartBucket, ReportModel } from "./reportModel";
import { chartLayout, cutToWidth, drawReportPage, keywordChips, type PageCanvas } from "./reportPdfPage";

// Every character is 6 points wide.
const measure = (text: string) => Array.from(text).length * 6;

// Records the text drawn and the rounded boxes filled, with the font and
// colour in force at the time.
function recorder() {
  const texts: Array<{ text: string; x: number; y: number; font: string; fill: string }> = [];
  const boxes: Array<{ x: number; y: number; w: number; h: number; fill: string }> = [];
  let path: Array<[number, number]> = [];
  const ctx = {
    fillStyle: "",
    strokeStyle: "",
    lineWidth: 1,
    font: "",
    textBaseline: "alphabetic",
    fillRect() {},
    fillText(text: string, x: number, y: number) {
      texts.push({ text, x, y, font: ctx.font, fill: String(ctx.fillStyle) });
    },
    measureText: (text: string) => ({ width: measure(text) }),
    beginPath() {
      path = [];
    },
    moveTo(x: number, y: number) {
      path.push([x, y]);
    },
    lineTo(x: number, y: number) {
      path.push([x, y]);
    },
    quadraticCurveTo(_cx: number, _cy: number, x: number, y: number) {
      path.push([x, y]);
    },
    closePath() {},
    arc() {},
    fill() {
      if (path.length < 4) return;
      const xs = path.map((p) => p[0]);
      const ys = path.map((p) => p[1]);
      const x = Math.min(...xs);
      const y = Math.min(...ys);
      boxes.push({ x, y, w: Math.max(...xs) - x, h: Math.max(...ys) - y, fill: String(ctx.fillStyle) });
    },
    stroke() {},
  };
  return { ctx: ctx as unknown as PageCanvas, texts, boxes };
}

const buckets = (counts: number[]): ChartBucket[] =>
  counts.map((count, i) => ({ key: `k${i}`, label: `L${i}`, shortLabel: `S${i}`, count }));

function pageModel(over: Partial<ReportModel> = {}): ReportModel {
  return {
    selectedDays: 7,
    rangeLabel: "Last 7 days",
    fromLabel: "Mar 14",
    toLabel: "Mar 20",
    bucketMode: "day",
    chartTitle: "Matches by day",
    chartBuckets: buckets([0, 0, 0, 0, 0, 0, 0]),
    busiestBucket: null,
    topGroups: [],
    topKeywords: [],
    groupCount: 0,
    keywordCount: 0,
    sources: [],
    rows: [],
    total: 0,
    ...over,
  };
}

describe("chart layout", () => {
  it.each<[number, number, number]>([
    [1, 12, 11],
    [7, 12, 11],
    [8, 12, 11],
    [9, 5, 9],
    [14, 5, 9],
    [16, 5, 9],
  ])("%i bars stand %i apart with %i-point numbers, filling 440 points", (n, gap, fontSize) => {
    const layout = chartLayout({ chartBuckets: buckets(Array(n).fill(1)), busiestBucket: null });
    expect([layout.gap, layout.fontSize]).toEqual([gap, fontSize]);
    const last = layout.bars[n - 1];
    expect(layout.bars[0].x).toBe(78);
    expect(last.x + last.width).toBeCloseTo(518, 9);
  });

  it("scales bars to the largest count, at least 3 points, the busiest one hot", () => {
    const b = buckets([0, 2, 4, 1]);
    const layout = chartLayout({ chartBuckets: b, busiestBucket: b[2] });
    expect(layout.bars.map((bar) => [bar.height, bar.hot])).toEqual([
      [3, false],
      [38, false],
      [76, true],
      [19, false],
    ]);
  });
});

describe("text fitting", () => {
  it.each<[string, number, string]>([
    ["Rentals", 42, "Rentals"],
    ["Rentals Berlin", 42, "Rental…"],
    ["Rentals", 5, "R…"],
  ])("%s in %i points", (text, max, drawn) => {
    expect(cutToWidth(text, max, measure)).toBe(drawn);
  });

  it("lays keyword chips out left to right, at most 190 wide, wrapping before x = 520", () => {
    const chips = keywordChips(
      [
        { name: "x".repeat(60), count: 9 },
        { name: "studio", count: 4 },
        { name: "y".repeat(30), count: 2 },
        { name: "loft", count: 1 },
      ],
      measure,
    );
    expect(chips.map((c) => [c.x, c.y, c.width])).toEqual([
      [72, 594, 190],
      [270, 594, 76],
      [72, 622, 190],
      [270, 622, 64],
    ]);
  });
});

describe("page drawing", () => {
  it("draws an empty report with its empty panels, zero tiles and 3-point bars", () => {
    const { ctx, texts, boxes } = recorder();
    drawReportPage(ctx, pageModel());
    const drawn = texts.map((t) => t.text);
    expect(drawn).toEqual(
      expect.arrayContaining([
        "tallowby · Activity report",
        "Mar 14 – Mar 20 · last 7 days: 0 matches",
        "No matches in this report yet.",
        "No keywords fired in this report.",
        "busiest day",
        "MATCHES BY DAY",
      ]),
    );
    expect(drawn.filter((t) => t === "—")).toHaveLength(2); // busiest tile and sources
    expect(drawn.filter((t) => t === "0")).toHaveLength(3);
    const bars = boxes.filter((b) => b.y + b.h === 338);
    expect(bars.map((b) => b.h)).toEqual(Array(7).fill(3));
  });

  it("cuts long group names to 210 points and draws at most six groups and ten keyword chips", () => {
    const { ctx, texts } = recorder();
    const groups = Array.from({ length: 8 }, (_, i) => ({ name: `${"Group ".repeat(10)}${i}`, count: 8 - i }));
    const keywords = Array.from({ length: 12 }, (_, i) => ({ name: `kw${i}`, count: 12 - i }));
    drawReportPage(ctx, pageModel({ topGroups: groups, topKeywords: keywords, groupCount: 8, keywordCount: 12 }));
    const names = texts.filter((t) => t.x === 72 && t.y >= 438 && t.y < 530);
    expect(names).toHaveLength(6);
    for (const n of names) {
      expect(n.text.endsWith("…")).toBe(true);
      expect(measure(n.text)).toBeLessThanOrEqual(210);
    }
    const counts = texts.filter((t) => t.font.startsWith("700 11.5px") && t.y >= 438 && t.y < 530);
    expect(counts.map((c) => [c.text, c.x + measure(c.text)])).toEqual(
      [8, 7, 6, 5, 4, 3].map((n) => [String(n), 515]),
    );
    expect(texts.filter((t) => /^kw\d+ {2}\d+$/.test(t.text))).toHaveLength(10);
  });
});
