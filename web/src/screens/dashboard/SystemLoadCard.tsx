import { memo, useEffect, useRef, type CSSProperties } from "react";
import type { LoadPressure, SystemLoadSnapshot } from "../../data/types";
import {
  PRESSURE_LABEL,
  busyCores,
  busyMemory,
  loadFacts,
  loadMeters,
  loadSummary,
  memoryBreakdown,
  type ActivityLine,
} from "../../lib/systemLoad";

// How loaded the machine is: the level, a plain-words summary, three meters,
// where the memory goes, the busiest applications and a line of facts. It is
// drawn again only for a new snapshot, not whenever the Dashboard is (each
// runtime picture), so its "Updated" age is that of the latest answer.
export const SystemLoadCard = memo(function SystemLoadCard({ snapshot }: { snapshot: SystemLoadSnapshot | null }) {
  if (!snapshot) {
    return (
      <div className="card system-card">
        <div className="system-head">
          <h3>System load</h3>
          <span className="system-pressure">Waiting</span>
        </div>
        <p className="hint">Waiting for the local helper to report CPU and memory load.</p>
      </div>
    );
  }

  const summary = loadSummary(snapshot);
  const cores = busyCores(snapshot);
  const memory = busyMemory(snapshot);
  return (
    <div className={`card system-card system-card-${snapshot.pressure}`}>
      <div className="system-head">
        <h3>System load</h3>
        <span className={`system-pressure pressure-${snapshot.pressure}`}>{PRESSURE_LABEL[snapshot.pressure]}</span>
      </div>
      <div className="system-content">
        <div className="system-primary">
          <div className="system-block system-summary">
            <strong>{summary.title}</strong>
            <p>{summary.sentence}</p>
          </div>
          <div className="system-block load-stack">
            {loadMeters(snapshot).map((m) => (
              <div className="load-meter" key={m.label}>
                <div className="load-meter-top">
                  <span>{m.label}</span>
                  <strong>{m.value}</strong>
                </div>
                <div className="load-track">
                  <LoadFill percent={m.percent} tone={m.tone} />
                </div>
              </div>
            ))}
          </div>
        </div>
        <div className="system-secondary">
          <div className="system-block system-breakdown" role="group" aria-label="Memory breakdown">
            {memoryBreakdown(snapshot).map(([name, size]) => (
              <div className="system-fact" key={name}>
                <span>{name}</span>
                <strong>{size}</strong>
              </div>
            ))}
          </div>
          {(cores.length > 0 || memory.length > 0) && (
            <div className="system-block system-activity">
              <ActivityList title="Busy cores" lines={cores} />
              <ActivityList title="Memory" lines={memory} />
            </div>
          )}
        </div>
      </div>
      <div className="system-facts">
        {loadFacts(snapshot).map((fact) => (
          <span key={fact}>{fact}</span>
        ))}
      </div>
    </div>
  );
});

// A meter's bar. A new figure mounts a new bar that slides from the figure
// shown before; the first one shows its figure at once.
function LoadFill({ percent, tone }: { percent: number; tone: LoadPressure }) {
  const shown = useRef(percent);
  const from = shown.current;
  useEffect(() => {
    shown.current = percent;
  }, [percent]);
  return (
    <div
      key={percent}
      className={`load-fill pressure-${tone}${from === percent ? "" : " sliding"}`}
      style={{ "--from": `${from}%`, "--fill": `${percent}%` } as CSSProperties}
    />
  );
}

function ActivityList({ title, lines }: { title: string; lines: ActivityLine[] }) {
  if (lines.length === 0) return null;
  return (
    <div>
      <div className="system-activity-title">{title}</div>
      <ul>
        {lines.map((line, i) => (
          <li key={`${line.label}-${i}`}>
            <span className="name">
              {line.label}
              <small>{line.note}</small>
            </span>
            <span className="figure">{line.figure}</span>
          </li>
        ))}
      </ul>
    </div>
  );
}
