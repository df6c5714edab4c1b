// Clearing a group's candidate reviews: its queued review jobs and every review
// record under the group's key prefix. The prefix always uses the source word
// "telegram", so records of a group of another source are not matched; queued
// jobs are matched by group id whatever their source.
#include <deque>
#include <utility>

#include "state/app_state.hpp"
#include "state/review_keys.hpp"

namespace state {

void AppState::clear_candidate_reviews_for_group(std::string_view group_id) {
    const std::string prefix = candidate_review_key_prefix(config::GroupSource::telegram(), group_id);
    std::erase_if(runtime.candidate_reviews,
                  [&](const auto& entry) { return std::string_view(entry.first).starts_with(prefix); });
    std::erase_if(runtime.candidate_review_queue,
                  [&](const CandidateReviewQueueItem& item) { return item.group_id == group_id; });
}

}  // namespace state
