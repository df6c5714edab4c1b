// The two downloads of the Overview: the bytes are built in the page and then
// saved by the desktop command into the Downloads folder, or, in preview
// mode, handed to the browser as an ordinary download.
import { invokeShell } from "../../data/shell";
import {
  csvBytes,
  exportFileName,
  IMAGE_HEIGHT,
  IMAGE_WIDTH,
  jpegBytes,
  PAGE_HEIGHT,
  PAGE_WIDTH,
  pdfBytes,
} from "../../lib/reportExport";
import type { ReportModel } from "../../lib/reportModel";
import { drawReportPage } from "../../lib/reportPdfPage";
import { failureMessage } from "../../lib/savedMatches";

type SetNotice = (text?: string | null) => void;

async function saveExport(fileName: string, bytes: Uint8Array, mediaType: string, isDesktop: boolean, setNotice: SetNotice) {
  if (isDesktop) {
    const { path } = await invokeShell<{ path: string }>("save_report_export", {
      input: { fileName, bytes: Array.from(bytes) },
    });
    setNotice(`Saved export: ${path}`);
    return;
  }
  const url = URL.createObjectURL(new Blob([bytes as BlobPart], { type: mediaType }));
  const link = document.createElement("a");
  link.href = url;
  link.download = fileName;
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

export async function exportCsv(model: ReportModel, isDesktop: boolean, setNotice: SetNotice): Promise<void> {
  try {
    const name = exportFileName(model.selectedDays, "csv", Date.now());
    await saveExport(name, csvBytes(model), "text/csv;charset=utf-8", isDesktop, setNotice);
  } catch (err) {
    setNotice(`CSV export failed: ${failureMessage(err)}`);
  }
}

async function pagePicture(model: ReportModel): Promise<Uint8Array> {
  await document.fonts?.ready;
  const canvas = document.createElement("canvas");
  canvas.width = IMAGE_WIDTH;
  canvas.height = IMAGE_HEIGHT;
  const ctx = canvas.getContext("2d");
  if (!ctx) throw new Error("Could not create PDF canvas");
  ctx.scale(IMAGE_WIDTH / PAGE_WIDTH, IMAGE_HEIGHT / PAGE_HEIGHT);
  drawReportPage(ctx, model);
  return jpegBytes(canvas.toDataURL("image/jpeg", 0.92));
}

export async function exportPdf(model: ReportModel, isDesktop: boolean, setNotice: SetNotice): Promise<void> {
  try {
    const name = exportFileName(model.selectedDays, "pdf", Date.now());
    await saveExport(name, pdfBytes(await pagePicture(model)), "application/pdf", isDesktop, setNotice);
  } catch (err) {
    setNotice(`PDF export failed: ${failureMessage(err)}`);
  }
}
