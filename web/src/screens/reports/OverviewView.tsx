import { useHelper } from "../../data/HelperProvider";
import type { ReportModel } from "../../lib/reportModel";
import { sourceLabel } from "../../lib/savedMatches";
import { EmptyReport } from "./EmptyReport";
import { exportCsv, exportPdf } from "./exportFiles";
import { ProofTiles } from "./ProofTiles";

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
        <section className="card report-panel">
          <h3>Top keywords</h3>
          {model.topKeywords.length === 0 ? (
            <EmptyReport title="No keywords fired yet" body="Keyword performance starts once matches arrive." />
          ) : (
            <div className="report-chip-row">
              {model.topKeywords.slice(0, 12).map((k) => (
                <span key={k.name} className="report-chip">
                  {k.name} <strong>{k.count}</strong>
                </span>
              ))}
            </div>
          )}
        </section>
      </div>

      <section className="card report-panel source-report-card">
        <h3>Telegram activity</h3>
        {model.sources.length === 0 ? (
          <EmptyReport title="No Telegram activity yet" body="Telegram totals will appear here after matches." />
        ) : (
          <div className="report-chip-row">
            {model.sources.map((s) => (
              <span key={s.kind} className={`report-chip source-${s.kind}`}>
                {sourceLabel(s.kind)} <strong>{s.count}</strong>
              </span>
            ))}
          </div>
        )}
      </section>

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
