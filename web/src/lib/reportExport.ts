// The bytes of the two report exports: the CSV of the aggregated counts and a
// one-page PDF 1.4 that wraps a JPEG picture of the summary page. Built from
// the report model only, never from message texts.
import { dateKey, shortRange, type ReportModel } from "./reportModel";

export const PAGE_WIDTH = 595;
export const PAGE_HEIGHT = 842;
export const IMAGE_WIDTH = 1190;
export const IMAGE_HEIGHT = 1684;

export type ExportKind = "csv" | "pdf";

export function exportFileName(days: number, kind: ExportKind, now: number): string {
  return `tallowby-${shortRange(days)}-report-${dateKey(now)}.${kind}`;
}

const CSV_HEADER = "date,platform,group,keyword,matches";
const BOM = "\ufeff";

// A spreadsheet runs a cell that starts with one of these as a formula.
const FORMULA_START = /^[=+\-@\t\r]/;

function csvText(value: string): string {
  const safe = FORMULA_START.test(value) ? `'${value}` : value;
  return /[",\r\n]/.test(safe) ? `"${safe.replace(/"/g, '""')}"` : safe;
}

export function csvBytes(model: Pick<ReportModel, "rows">): Uint8Array {
  const lines = [CSV_HEADER];
  for (const r of model.rows) lines.push([r.day, r.platform, csvText(r.group), csvText(r.keyword), String(r.count)].join(","));
  return new TextEncoder().encode(BOM + lines.map((line) => `${line}\r\n`).join(""));
}

const JPEG_PREFIX = "data:image/jpeg;base64,";

// The JPEG bytes of a canvas's data URL. Only JPEG goes into the PDF: the
// image object declares DCT data, so anything else would make a broken file.
export function jpegBytes(dataUrl: string): Uint8Array {
  if (!dataUrl.startsWith(JPEG_PREFIX)) throw new Error("The page image is not JPEG data.");
  let binary: string;
  try {
    binary = atob(dataUrl.slice(JPEG_PREFIX.length));
  } catch {
    throw new Error("The page image is not valid Base64.");
  }
  const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
  if (bytes.length < 2 || bytes[0] !== 0xff || bytes[1] !== 0xd8) throw new Error("The page image is not JPEG data.");
  return bytes;
}

// A one-page PDF 1.4 whose page is the JPEG image scaled to A4, written byte
// by byte with its cross-reference table.
export function pdfBytes(jpeg: Uint8Array): Uint8Array {
  const encoder = new TextEncoder();
  const ascii = (text: string) => encoder.encode(text);
  const chunks: Uint8Array[] = [];
  let length = 0;
  const write = (bytes: Uint8Array) => {
    chunks.push(bytes);
    length += bytes.length;
  };
  const offsets: number[] = [];
  const object = (number: number, body: Array<string | Uint8Array>) => {
    offsets.push(length);
    write(ascii(`${number} 0 obj\n`));
    for (const piece of body) write(typeof piece === "string" ? ascii(piece) : piece);
    write(ascii("\nendobj\n"));
  };

  write(ascii("%PDF-1.4\n%\u00ff\u00ff\u00ff\u00ff\n"));
  const content = `q\n${PAGE_WIDTH} 0 0 ${PAGE_HEIGHT} 0 0 cm\n/Im0 Do\nQ`;
  object(1, ["<< /Type /Catalog /Pages 2 0 R >>"]);
  object(2, ["<< /Type /Pages /Kids [3 0 R] /Count 1 >>"]);
  object(3, [
    `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ${PAGE_WIDTH} ${PAGE_HEIGHT}] ` +
      "/Resources << /XObject << /Im0 4 0 R >> >> /Contents 5 0 R >>",
  ]);
  object(4, [
    `<< /Type /XObject /Subtype /Image /Width ${IMAGE_WIDTH} /Height ${IMAGE_HEIGHT} ` +
      `/ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode /Length ${jpeg.length} >>\nstream\n`,
    jpeg,
    "\nendstream",
  ]);
  object(5, [`<< /Length ${content.length} >>\nstream\n${content}\nendstream`]);

  const xref = length;
  const entries = offsets.map((o) => `${String(o).padStart(10, "0")} 00000 n \n`).join("");
  write(ascii(`xref\n0 ${offsets.length + 1}\n0000000000 65535 f \n${entries}`));
  write(ascii(`trailer\n<< /Size ${offsets.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`));

  const out = new Uint8Array(length);
  let at = 0;
  for (const c of chunks) {
    out.set(c, at);
    at += c.length;
  }
  return out;
}
