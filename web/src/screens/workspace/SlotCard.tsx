import { useState } from "react";
import { useHelper } from "../../data/HelperProvider";
import { errorText } from "../../data/shell";
import type { SlotView } from "../../data/types";
import { slotStatusLabel } from "../../lib/display";
import { feedOrderMode } from "../../lib/feed";
import { filterValue, historyLabel } from "../../lib/filterForm";
import {
  STATUS_PILL,
  browserBadge,
  commandInFlight,
  controlLine,
  expandLabel,
  filterSummary,
  focusState,
  monitorLine,
  reviewSettings,
  slotIsOpen,
} from "../../lib/slotCard";
import { AiReviewControl } from "./AiReviewControl";
import { FilterEditor, useFilterEditing } from "./FilterEditor";
import { MatchFeed } from "./MatchFeed";
import type { ReorderProps } from "./useReorder";

interface Props {
  slot: SlotView;
  onEdit: () => void;
  reorder?: ReorderProps;
}

// One active Telegram slot: what the extension last reported for its group
// and the controls for it. Every change goes through the data layer; filter,
// feed and monitoring changes are queued for the extension.
export function SlotCard({ slot, onEdit, reorder }: Props) {
  const helper = useHelper();
  const { config, setNotice } = helper;
  const [filtersShown, setFiltersShown] = useState(false);
  const [expanded, setExpanded] = useState(false);
  const [removeArmed, setRemoveArmed] = useState(false);
  const target = slot.monitorTarget ?? undefined;
  const filters = useFilterEditing(slot.source, (merged) =>
    helper.queueTermCommand("set_filter_profile", filterValue(merged), target).then(
      () => true,
      (err) => {
        setNotice(errorText(err));
        return false;
      },
    ),
  );
  if (!config) return null;

  const settings = reviewSettings(config, slot.groupId);
  const reviewOn = settings?.enabled === true;
  const order = feedOrderMode(settings?.sortMode, reviewOn);
  const source = slot.source;
  const matches = source?.recentMatches ?? [];
  const inFlight = (kind: string) => commandInFlight(slot.control, kind);
  const line = controlLine(slot.control);
  const badge = browserBadge(slot.browser);
  const sourceKind = slot.sourceKind ?? "telegram";
  const focus = focusState(slot);
  const monitoring = monitorLine(source?.metrics, Date.now());

  // Each window action reports its failure behind its own label.
  const act = (label: string, action: () => Promise<unknown>) => () => {
    action().catch((err) => setNotice(`${label} failed: ${errorText(err)}`));
  };
  const queue = (kind: string) => () => {
    helper.queueTermCommand(kind, "", target).catch((err) => setNotice(errorText(err)));
  };
  const remove = () => {
    if (!removeArmed) {
      setRemoveArmed(true);
      return;
    }
    act("Remove", () => helper.removeGroup(slot.groupId))();
  };

  const className = `card slot-card${reorder?.state === "dragging" ? " is-dragging" : reorder?.state === "over" ? " is-drag-over" : ""}`;

  return (
    <article className={className} {...reorder?.cardProps}>
      <div className="slot-head">
        <div className="slot-identity">
          {reorder && (
            <button type="button" className="slot-drag-handle" aria-label={`Move ${slot.name}`} {...reorder.handleProps} />
          )}
          <span className={`browser-badge browser-${slot.browser}`} title={badge.title}>
            {badge.text}
          </span>
        </div>
        <span className={`pill ${STATUS_PILL[slot.status] ?? ""}`}>
          <span className="dot" />
          {slotStatusLabel(slot.status)}
        </span>
        <div className="slot-source-row">
          <span className={`source-badge source-${sourceKind}`} title="Telegram monitor">
            Telegram group
          </span>
        </div>
      </div>
      <h3 className="slot-name" title={slot.name}>
        {slot.name}
      </h3>
      <div className="slot-url" title={slot.url}>
        {slot.url}
      </div>
      {slot.status !== "never_opened" && <p className="slot-detail">{slot.detail}</p>}

      {target && (
        <div className="slot-monitor-action">
          {slot.status === "active" ? (
            <CommandButton
              className="btn btn-danger btn-sm"
              busy={inFlight("stop_monitoring")}
              busyLabel="Stopping..."
              onClick={queue("stop_monitoring")}
            >
              Stop monitoring
            </CommandButton>
          ) : (
            <CommandButton
              className="btn btn-signal btn-sm"
              title="Opens this group when needed and arms monitoring when the extension reports in."
              busy={inFlight("start_monitoring")}
              busyLabel="Starting..."
              onClick={queue("start_monitoring")}
            >
              Start monitoring
            </CommandButton>
          )}
          {line && <p className={line.className}>{line.text}</p>}
        </div>
      )}

      {source && (
        <>
          <div className="filter-summary">
            {filterSummary(source, historyLabel(filters.reported.lookbackMs)).map((part) => (
              <span key={part}>{part}</span>
            ))}
            <button type="button" className="feed-toggle" onClick={() => setFiltersShown((v) => !v)}>
              {filtersShown ? "Hide filters" : "Edit filters"}
            </button>
          </div>
          {filtersShown && <FilterEditor editing={filters} inFlight={inFlight("set_filter_profile")} />}
          <div className="feed-head feed-head-row">
            <span>Recent Matches{matches.length > 0 ? ` (${matches.length})` : ""}</span>
            <div className="feed-head-actions">
              {matches.length > 0 && (
                <button type="button" className="feed-toggle" onClick={() => setExpanded((v) => !v)}>
                  {expandLabel(expanded, matches.length)}
                </button>
              )}
              {target && matches.length > 0 && (
                <CommandButton
                  className="feed-toggle feed-toggle-danger"
                  busy={inFlight("clear_feed")}
                  busyLabel="Clearing..."
                  onClick={queue("clear_feed")}
                >
                  Clear feed
                </CommandButton>
              )}
            </div>
          </div>
          {matches.length > 0 ? (
            <MatchFeed
              matches={matches}
              order={order}
              reviewOn={reviewOn}
              keywords={source.keywords ?? []}
              sourceKind={sourceKind}
              expanded={expanded}
              onOpen={(url) => helper.openExternal(url).catch(() => {})}
            />
          ) : (
            <div className="feed-empty">No matches recorded yet.</div>
          )}
        </>
      )}

      <AiReviewControl config={config} groupId={slot.groupId} review={{ on: reviewOn, order }} />

      <div className="slot-meta">
        <span title={monitoring.title ?? undefined}>{monitoring.text}</span>
      </div>

      <div className="slot-actions">
        <button
          type="button"
          className="btn btn-signal btn-sm"
          onClick={act("Open", () => (slotIsOpen(slot) ? helper.focusSlot(slot.slot) : helper.launchSlot(slot.slot)))}
        >
          Open
        </button>
        <button
          type="button"
          className="btn btn-ghost btn-sm"
          disabled={!focus.enabled}
          title={focus.title}
          onClick={act("Focus", () => helper.focusSlot(slot.slot))}
        >
          Focus
        </button>
        <button type="button" className="btn btn-warm btn-sm" onClick={act("Standby", () => helper.setStandby(slot.groupId, true))}>
          Standby
        </button>
        <span className="spacer" />
        <button type="button" className="btn btn-ghost btn-sm" onClick={onEdit}>
          Edit
        </button>
        <button
          type="button"
          className={removeArmed ? "btn btn-danger btn-sm" : "btn btn-ghost btn-sm"}
          title={removeArmed ? "Click again to remove this source." : undefined}
          onClick={remove}
          onBlur={() => setRemoveArmed(false)}
        >
          Remove
        </button>
      </div>
    </article>
  );
}

// A button that queues a command for the extension: disabled, with its busy
// label, while a command of its kind is in flight for the slot.
function CommandButton(props: {
  className: string;
  title?: string;
  busy: boolean;
  busyLabel: string;
  onClick: () => void;
  children: string;
}) {
  return (
    <button type="button" className={props.className} title={props.title} disabled={props.busy} onClick={props.onClick}>
      {props.busy ? props.busyLabel : props.children}
    </button>
  );
}
