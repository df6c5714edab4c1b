import { useMemo } from "react";
import type { RecentMatch } from "../../data/types";
import { matchLink } from "../../lib/display";
import { aiBadge, attributedKeyword, orderFeed } from "../../lib/feed";
import { feedBits, feedItemKey, matchAge } from "../../lib/slotCard";

interface Props {
  matches: RecentMatch[];
  order: string;
  reviewOn: boolean;
  keywords: string[];
  sourceKind: string;
  expanded: boolean;
  onOpen: (url: string) => void;
}

// The recent matches of a card in feed order. Texts from the extension are
// shown as text.
export function MatchFeed({ matches, order, reviewOn, keywords, sourceKind, expanded, onOpen }: Props) {
  const ordered = useMemo(() => orderFeed(matches, order), [matches, order]);
  const now = Date.now();
  return (
    <div className={`slot-feed ${expanded ? "is-expanded" : "is-compact"}`}>
      {ordered.map((match, i) => {
        const keyword = attributedKeyword(match, keywords);
        const badge = aiBadge(match, reviewOn);
        const link = matchLink(sourceKind, typeof match.link === "string" ? match.link : null);
        const owner = typeof match.ownerLink === "string" && match.ownerLink.trim() !== "" ? match.ownerLink.trim() : null;
        const reason = match.aiReviewStatus === "reviewed" && typeof match.aiReason === "string" ? match.aiReason : "";
        return (
          <div className="feed-item" key={feedItemKey(match, i)}>
            <div className="feed-title">
              <span>
                {keyword} | {matchAge(match, now)}
              </span>
              {badge && <span className={`feed-ai-badge is-${badge.tone}`}>{badge.text}</span>}
            </div>
            <div className="feed-text">{typeof match.text === "string" ? match.text : ""}</div>
            {reason !== "" && <div className="feed-ai-reason">{reason}</div>}
            <div className="feed-bits">{feedBits(match, keyword)}</div>
            {(link.target || owner) && (
              <div className="feed-actions">
                <button
                  type="button"
                  className="feed-link"
                  title={link.title}
                  disabled={!link.target}
                  onClick={() => link.target && onOpen(link.target)}
                >
                  {link.label}
                </button>
                {owner && (
                  <button type="button" className="feed-link" onClick={() => onOpen(owner)}>
                    Owner
                  </button>
                )}
              </div>
            )}
          </div>
        );
      })}
    </div>
  );
}
