import { useHelper } from "../../data/HelperProvider";
import type { ReportMatchRow } from "../../data/types";
import { matchLink } from "../../lib/display";
import { aiBadge, failureMessage, matchFacts, matchText, matchTime, selectLabel } from "../../lib/savedMatches";

// One saved match: selection, keyword and time, text, facts, AI verdict and link.
export function SavedMatchRow({
  row,
  selected,
  expanded,
  onToggleSelected,
  onToggleExpanded,
}: {
  row: ReportMatchRow;
  selected: boolean;
  expanded: boolean;
  onToggleSelected: () => void;
  onToggleExpanded: () => void;
}) {
  const { openExternal, setNotice } = useHelper();
  const text = matchText(row.text, expanded);
  const badge = aiBadge(row);
  const link = matchLink(row.sourceKind, row.link);
  const open = () => {
    if (!link.target) return;
    openExternal(link.target).catch((err) => setNotice(`Could not open link: ${failureMessage(err)}`));
  };

  return (
    <article className={selected ? "saved-match-row is-selected" : "saved-match-row"}>
      <div className="saved-match-select">
        <input type="checkbox" aria-label={selectLabel(row)} checked={selected} onChange={onToggleSelected} />
      </div>
      <div className="saved-match-main">
        <div className="saved-match-title">
          <strong>{row.matchedKeyword || "match"}</strong>
          <time>{matchTime(row.lastSeenMs)}</time>
        </div>
        <p>{text.text}</p>
        {text.long && (
          <button type="button" className="saved-match-expand" onClick={onToggleExpanded}>
            {expanded ? "Show less" : "Show full"}
          </button>
        )}
        <div className="saved-match-meta">
          {matchFacts(row).map((fact, i) => (
            <span key={i}>{fact}</span>
          ))}
        </div>
      </div>
      <div className="saved-match-review">
        <span className={badge.className}>{badge.text}</span>
        {row.aiReason && <p>{row.aiReason}</p>}
        <button type="button" className="btn btn-ghost btn-sm" title={link.title} disabled={!link.target} onClick={open}>
          {link.target ? link.label : "No link"}
        </button>
      </div>
    </article>
  );
}
