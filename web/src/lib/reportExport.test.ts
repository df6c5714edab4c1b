import { describe, expect, it } from "vitest";
import { csvBytes, exportFileName, jpegBytes, pdfBytes } from "./reportExport";
import type { ReportRow } from "./reportModel";

const latin1 = (bytes: Uint8Array) => Array.from(bytes, (b) => String.fromCharCode(b)).join("");
const utf8 = (bytes: Uint8Array) => new TextDecoder("utf-8", { ignoreBOM: true }).decode(bytes);

describe("file name", () => {
  const jan5 = new Date(2025, 0, 5, 22, 30).getTime();
  it.each<[number, "csv" | "pdf", string]>([
    [7, "csv", "tallowby-1w-report-2025-01-05.csv"],
    [10, "pdf", "tallowby-10d-report-2025-01-05.pdf"],
    [1, "csv", "tallowby-1d-report-2025-01-05.csv"],
    [14, "pdf", "tallowby-2w-report-2025-01-05.pdf"],
    [112, "csv", "tallowby-16w-report-2025-01-05.csv"],
  ])("%i days as %s", (days, kind, name) => {
    expect(exportFileName(days, kind, jan5)).toBe(name);
  });
});

describe("CSV bytes", () => {
  const r = (group: string, keyword: string, count = 1): ReportRow => ({ day: "2025-01-05", platform: "telegram", group, keyword, count });

  it("is the BOM and the header line alone for an empty report", () => {
    expect(Array.from(csvBytes({ rows: [] }))).toEqual([
      0xef, 0xbb, 0xbf, ...Array.from(new TextEncoder().encode("date,platform,group,keyword,matches\r\n")),
    ]);
  });

  it("quotes commas, quotes and line breaks, and ends every line with CR LF", () => {
    const bytes = csvBytes({
      rows: [r("Rentals, Berlin", 'say "hi"', 3), r("Plain", "two\nlines"), r("Ünïcode ✓", "ok", 12), r("cr\rhere", "(no keyword)")],
    });
    expect(utf8(bytes)).toBe(
      "\ufeffdate,platform,group,keyword,matches\r\n" +
        '2025-01-05,telegram,"Rentals, Berlin","say ""hi""",3\r\n' +
        '2025-01-05,telegram,Plain,"two\nlines",1\r\n' +
        "2025-01-05,telegram,Ünïcode ✓,ok,12\r\n" +
        '2025-01-05,telegram,"cr\rhere",(no keyword),1\r\n',
    );
  });

  it.each<[string, string]>([
    ["=HYPERLINK(\"x\")", '"\'=HYPERLINK(""x"")"'],
    ["+1", "'+1"],
    ["-2+3", "'-2+3"],
    ["@SUM(A1)", "'@SUM(A1)"],
    ["\tTab", "'\tTab"],
    ["\rcr", "\"'\rcr\""],
    ["=a,b", "\"'=a,b\""],
    ["a=b", "a=b"],
    ["rent-a-car", "rent-a-car"],
  ])("neutralises a cell a spreadsheet would run: %j", (value, cell) => {
    const line = utf8(csvBytes({ rows: [r(value, value)] })).split("\r\n")[1];
    expect(line).toBe(`2025-01-05,telegram,${cell},${cell},1`);
  });
});

describe("PDF bytes", () => {
  const jpeg = Uint8Array.from([0xff, 0xd8, ...Array.from({ length: 996 }, (_, i) => (i * 37) % 256), 0xff, 0xd9]);
  const pdf = pdfBytes(jpeg);
  const text = latin1(pdf);

  it("starts with the version line and the eight-byte binary marker", () => {
    expect(Array.from(pdf.slice(0, 19))).toEqual([
      ...Array.from(new TextEncoder().encode("%PDF-1.4\n%")),
      0xc3, 0xbf, 0xc3, 0xbf, 0xc3, 0xbf, 0xc3, 0xbf, 0x0a,
    ]);
  });

  it("lists each object's offset in a table of 20-byte entries found by startxref", () => {
    const startxref = Number(/startxref\n(\d+)\n%%EOF\n$/.exec(text)![1]);
    expect(text.slice(startxref, startxref + 9)).toBe("xref\n0 6\n");
    const table = text.slice(startxref + 9, text.indexOf("trailer\n", startxref));
    expect(table.length).toBe(6 * 20);
    const entries = Array.from({ length: 6 }, (_, i) => table.slice(i * 20, i * 20 + 20));
    expect(entries[0]).toBe("0000000000 65535 f \n");
    const offsets = entries.slice(1).map((e) => {
      expect(e).toMatch(/^\d{10} 00000 n \n$/);
      return Number(e.slice(0, 10));
    });
    expect(offsets.slice(0, 4)).toEqual([19, 68, 125, 255]);
    offsets.forEach((o, i) => expect(text.slice(o, o + 8)).toBe(`${i + 1} 0 obj\n`));
    expect(offsets[4]).toBe(255 + text.slice(255).indexOf("endstream\nendobj\n") + "endstream\nendobj\n".length);
    expect(text.slice(text.indexOf("trailer"))).toBe(`trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n${startxref}\n%%EOF\n`);
  });

  it("carries the JPEG bytes unchanged with their length, and a 30-byte page content", () => {
    const head = "/Filter /DCTDecode /Length 1000 >>\nstream\n";
    const at = text.indexOf(head) + head.length;
    expect(text).toContain("/Width 1190 /Height 1684 /ColorSpace /DeviceRGB /BitsPerComponent 8 ");
    expect(Array.from(pdf.slice(at, at + jpeg.length))).toEqual(Array.from(jpeg));
    expect(text.slice(at + jpeg.length, at + jpeg.length + 11)).toBe("\nendstream\n");
    expect(text).toContain("5 0 obj\n<< /Length 30 >>\nstream\nq\n595 0 0 842 0 0 cm\n/Im0 Do\nQ\nendstream\nendobj\n");
    expect(text).toContain("/MediaBox [0 0 595 842] /Resources << /XObject << /Im0 4 0 R >> >> /Contents 5 0 R >>");
  });
});

describe("JPEG data", () => {
  const b64 = (bytes: number[]) => btoa(String.fromCharCode(...bytes));

  it("takes the bytes of a JPEG data URL", () => {
    expect(Array.from(jpegBytes(`data:image/jpeg;base64,${b64([0xff, 0xd8, 0xff, 0xd9])}`))).toEqual([0xff, 0xd8, 0xff, 0xd9]);
  });

  it.each([
    ["a PNG data URL", `data:image/png;base64,${b64([0x89, 0x50, 0x4e, 0x47])}`],
    ["JPEG-labelled PNG bytes", `data:image/jpeg;base64,${b64([0x89, 0x50, 0x4e, 0x47])}`],
    ["an empty image", "data:image/jpeg;base64,"],
    ["the empty data URL of a zero-sized canvas", "data:,"],
    ["broken Base64", "data:image/jpeg;base64,%%%"],
  ])("refuses %s", (_what, url) => {
    expect(() => jpegBytes(url)).toThrow(/^The page image is not/);
  });
});
