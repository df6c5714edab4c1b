#pragma once
// Recording a source-status report against its slot (with adoption of an
// unknown Telegram group into the lowest free slot), and the workspace changes
// that move or drop slot-keyed runtime records. The operations are AppState
// methods (source_status.cpp) run with the AppState lock held by the caller.
#include <cstdint>
#include <vector>

#include "state/records.hpp"

namespace state {

// Reports of a removed group's window are ignored this long.
inline constexpr std::uint64_t kRemovedGroupIgnoreMs = 300'000;
// An adopted group's name keeps at most this many characters.
inline constexpr std::size_t kAdoptedGroupNameChars = 80;

struct SourceStatusOutcome {
    // Review jobs collected from the report (queued by the caller after the lock).
    std::vector<CandidateReviewQueueItem> review_items;
    bool matched = false;
    std::uint8_t slot = 0;        // meaningful only when matched
    bool config_changed = false;  // a group adopted or a group's browser filled in
};

}  // namespace state
