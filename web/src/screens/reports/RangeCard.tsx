import type { ReportModel } from "../../lib/reportModel";
import { MAX_RANGE_DAYS, RANGE_PRESETS } from "../../lib/reportModel";

// The range of both views: six presets and a slider from one day to 16 weeks.
export function RangeCard({ model, days, onDays }: { model: ReportModel; days: number; onDays: (days: number) => void }) {
  return (
    <section className="card report-range-card" aria-label="Report range">
      <div className="report-range-head">
        <div>
          <h3 className="label">Report range</h3>
          <strong>{model.rangeLabel}</strong>
        </div>
        <span className="note">
          {model.fromLabel} – {model.toLabel}
        </span>
      </div>
      <div className="report-range-presets" role="group" aria-label="Report range presets">
        {RANGE_PRESETS.map((preset) => (
          <button
            key={preset.label}
            type="button"
            className={preset.days === days ? "is-selected" : undefined}
            onClick={() => onDays(preset.days)}
          >
            {preset.label}
          </button>
        ))}
      </div>
      <div className="report-range-slider">
        <span>1d</span>
        <input
          type="range"
          aria-label="Report range in days"
          min={1}
          max={MAX_RANGE_DAYS}
          step={1}
          value={days}
          onChange={(e) => onDays(e.currentTarget.valueAsNumber)}
        />
        <span>16w</span>
      </div>
    </section>
  );
}
