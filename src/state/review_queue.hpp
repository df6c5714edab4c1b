#pragma once
// The bounded candidate-review job queue and its review records, kept in the
// runtime state. The operations are AppState methods (review_queue.cpp) run
// with the AppState lock held by the caller; this header holds their bounds and
// the outcome type that the review worker hands to the completion.
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

namespace state {

// At most this many jobs are collected from one report.
inline constexpr std::size_t kReviewJobsPerReport = 3;
// At most this many queued jobs per group, and in the whole queue.
inline constexpr std::size_t kReviewJobsPerGroup = 3;
inline constexpr std::size_t kReviewQueueCap = 12;
// Review records kept per group.
inline constexpr std::size_t kReviewRecordsPerGroup = 200;
inline constexpr std::uint8_t kMaxReviewScore = 100;
// The profile used when a group's review switch names no usable one.
inline constexpr const char* kDefaultReviewProfileId = "profile_default";

// What a provider answered for one candidate (the parts the queue records).
struct CandidateReviewVerdict {
    std::string decision;
    std::uint8_t score = 0;
    std::string reason;
};

// The verdict, or the error text of a failed review.
using CandidateReviewOutcome = std::variant<CandidateReviewVerdict, std::string>;

}  // namespace state
