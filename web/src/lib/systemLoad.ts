// What the system-load card shows for one snapshot: the level chip, the
// summary, the three meters, the busiest applications and the facts line.
import type { LoadPressure, SystemLoadSnapshot } from "../data/types";
import { formatBytes, relativeTime } from "./display";

export function clampPercent(x: number): number {
  if (!Number.isFinite(x)) return 0;
  return Math.min(100, Math.max(0, x));
}

export function loadTone(percent: number): LoadPressure {
  if (percent >= 85) return "high";
  if (percent >= 60) return "moderate";
  return "low";
}

export const PRESSURE_LABEL: Record<LoadPressure, string> = { low: "Light", moderate: "Busy", high: "Heavy" };

export function memoryPercent(s: SystemLoadSnapshot): number {
  return s.memoryTotalBytes === 0 ? 0 : clampPercent((s.memoryUsedBytes / s.memoryTotalBytes) * 100);
}

export function loadSummary(s: SystemLoadSnapshot): { title: string; sentence: string } {
  const level = s.memoryStatusLevel;
  if (typeof level === "number" && level >= 3) {
    return { title: "Memory under pressure", sentence: "The system is tight right now. Pausing heavy apps should help." };
  }
  if (level === 2) {
    return { title: "Memory getting tight", sentence: "Memory is getting busy, but the app can still monitor normally." };
  }
  if (s.pressure === "high") {
    return {
      title: "Heavy load, system still OK",
      sentence: "The machine is working hard, but memory pressure is still under control.",
    };
  }
  if (s.pressure === "moderate" || memoryPercent(s) >= 50) {
    return { title: "Busy but manageable", sentence: "Plenty is open, but there is still room to work." };
  }
  return { title: "Comfortable load", sentence: "CPU and memory are in a normal range." };
}

export interface Meter {
  label: string;
  value: string;
  // The bar's fill, in whole percent as the figures read: a sample that
  // would move it less leaves it, and the screen, as it is.
  percent: number;
  tone: LoadPressure;
}

export function loadMeters(s: SystemLoadSnapshot): Meter[] {
  const load = clampPercent(s.loadPercent);
  const cpu = clampPercent(s.cpuPercent);
  const memory = memoryPercent(s);
  return [
    { label: "System load", value: `${load.toFixed(0)}%`, percent: Math.round(load), tone: s.pressure },
    { label: "CPU total", value: `${cpu.toFixed(0)}%`, percent: Math.round(cpu), tone: loadTone(cpu) },
    {
      label: "Memory used",
      value: `${formatBytes(s.memoryUsedBytes)} / ${formatBytes(s.memoryTotalBytes)}`,
      percent: Math.round(memory),
      tone: loadTone(memory),
    },
  ];
}

export function memoryBreakdown(s: SystemLoadSnapshot): Array<[string, string]> {
  return [
    ["Apps", formatBytes(s.memoryAppBytes)],
    ["System", formatBytes(s.memoryWiredBytes)],
    ["Compressed", formatBytes(s.memoryCompressedBytes)],
    ["Free", formatBytes(s.memoryFreeBytes)],
  ];
}

// A CPU percent as cores: "<0.1 cores", "3.2 cores", "1.0 core", "12 cores".
export function coresText(percent: number): string {
  if (!Number.isFinite(percent)) return "0 cores";
  const cores = Math.max(0, percent) / 100;
  if (cores < 0.1) return "<0.1 cores";
  const text = cores >= 10 ? cores.toFixed(0) : cores.toFixed(1);
  return `${text} ${text === "1.0" ? "core" : "cores"}`;
}

export function processCountText(n: number): string {
  return `${n} ${n === 1 ? "process" : "processes"}`;
}

export interface ActivityLine {
  label: string;
  note: string;
  figure: string;
}

export function busyCores(s: SystemLoadSnapshot): ActivityLine[] {
  return s.topCpuConsumers
    .filter((c) => c.cpuPercent > 0)
    .slice(0, 2)
    .map((c) => ({ label: c.label, note: processCountText(c.processCount), figure: coresText(c.cpuPercent) }));
}

export function busyMemory(s: SystemLoadSnapshot): ActivityLine[] {
  return s.topMemoryConsumers
    .filter((c) => c.memoryBytes > 0)
    .slice(0, 2)
    .map((c) => ({ label: c.label, note: processCountText(c.processCount), figure: formatBytes(c.memoryBytes) }));
}

export function memoryStatusText(level: number | null | undefined): string | null {
  if (level === null || level === undefined) return null;
  if (level <= 1) return "System memory OK";
  if (level === 2) return "System memory tight";
  return "System memory critical";
}

export function loadFacts(s: SystemLoadSnapshot, now: number = Date.now()): string[] {
  const status = memoryStatusText(s.memoryStatusLevel);
  return [
    ...(status ? [status] : []),
    `Swap ${formatBytes(s.swapUsedBytes)}`,
    `Reclaimable ${formatBytes(s.memoryReclaimableBytes)}`,
    `Helper ${formatBytes(s.helperMemoryBytes)}`,
    `Updated ${relativeTime(s.generatedAt, now)}`,
  ];
}
