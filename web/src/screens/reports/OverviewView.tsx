import { useHelper } from "../../data/HelperProvider";
import type { ReportModel } from "../../lib/reportModel";
import { sourceLabel } from "../../lib/savedMatches";
import { EmptyReport } from "./EmptyReport";
import { exportCsv, exportPdf } from "./exportFiles";
import { ProofTiles } from "./ProofTiles";

interface Chip {
  key: string;
  label: string;
  count: number;
  className?: string;
}

// A report panel of counted chips, or its empty block.
function ChipPanel(props: { title: string; chips: Chip[]; empty: [title: string, body: string]; className?: string }) {
  const { title, chips, empty, className } = props;
  return (
    <section className={className ? `card report-panel ${className}` : "card report-panel"}>
      <h3>{title}</h3>
      {chips.length === 0 ? (
        <EmptyReport title={empty[0]} body={empty[1]} />
      ) : (
        <div className="report-chip-row">
          {chips.map((c) => (
            <span key={c.key} className={c.className ? `report-chip ${c.className}` : "report-chip"}>
              {c.label} <strong>{c.count}</strong>
            </span>
          ))}
        </div>
      )}
    </section>
  );
}

const barHeight = (count: number, largest: number) => Math.max(3, Math.round((count / largest) * 112));

export function OverviewView({ model, error }: { model: ReportModel; error: string | null }) {
  const { isDesktop, setNotice } = useHelper();
  const busiest = model.busiestBucket;
  const largest = Math.max(1, ...model.chartBuckets.map((b) => b.count));
  const firstGroup = model.topGroups[0]?.count ?? 1;

  return (
    <>
      {error && (
        <div className="saved-history-error" role="alert">
          {error}
        </div>
      )}
      <ProofTiles
        tiles={[
          [model.total, "matches in report", "green"],
          [model.groupCount, "active groups", "warm"],
          [model.keywordCount, "keywords fired", "cream"],
          [
            busiest ? busiest.shortLabel : "—",
            busiest ? `busiest ${model.bucketMode} (${busiest.count})` : `busiest ${model.bucketMode}`,
            "gold",
          ],
        ]}
      />

      <section className="card report-panel weekly-report-card">
        <h3>{model.chartTitle}</h3>
        <div className="weekly-chart">
          {model.chartBuckets.map((b) => (
            <div key={b.key} className="weekly-col" title={`${b.label}: ${b.count}`}>
              <span className="weekly-val">{b.count > 0 ? b.count : ""}</span>
              <i className={b === busiest ? "weekly-bar hot" : "weekly-bar"} style={{ height: barHeight(b.count, largest) }} />
              <span className="weekly-lab">{b.shortLabel}</span>
            </div>
          ))}
        </div>
      </section>

      <div className="report-two-col">
        <section className="card report-panel">
          <h3>Top groups</h3>
          {model.topGroups.length === 0 ? (
            <EmptyReport title="No group activity yet" body="Groups will appear here after matches are reported." />
          ) : (
            <ul className="top-group-list">
              {model.topGroups.slice(0, 8).map((g) => (
                <li key={g.name}>
                  <span className="g-name" title={g.name}>
                    {g.name}
                  </span>
                  <span className="g-bar">
                    <i style={{ width: `${Math.max(3, Math.round((g.count / firstGroup) * 100))}%` }} />
                  </span>
                  <strong className="g-count">{g.count}</strong>
                </li>
              ))}
            </ul>
          )}
        </section>
        <ChipPanel
          title="Top keywords"
          chips={model.topKeywords.slice(0, 12).map((k) => ({ key: k.name, label: k.name, count: k.count }))}
          empty={["No keywords fired yet", "Keyword performance starts once matches arrive."]}
        />
      </div>

      <ChipPanel
        title="Telegram activity"
        className="source-report-card"
        chips={model.sources.map((src) => ({
          key: src.kind,
          label: sourceLabel(src.kind),
          count: src.count,
          className: `source-${src.kind}`,
        }))}
        empty={["No Telegram activity yet", "Telegram totals will appear here after matches."]}
      />

      <section className="card report-panel report-download-card">
        <h3>Take it with you</h3>
        <div className="report-downloads">
          <button type="button" className="btn btn-signal" onClick={() => void exportCsv(model, isDesktop, setNotice)}>
            Download CSV
          </button>
          <button type="button" className="btn btn-warm" onClick={() => void exportPdf(model, isDesktop, setNotice)}>
            Download PDF
          </button>
        </div>
      </section>
    </>
  );
}
