#pragma once
// The learning store: ai-learning.json beside the settings, its tolerant
// reading, atomic writing and cap, and the summary, clearing and per-profile
// purge that the interface reaches.
//
// Every file operation runs under the store lock, which guards no data; the
// AppState lock, when both are held, is always taken first.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ai_learning/records.hpp"
#include "kit/json.hpp"
#include "kit/poison_mutex.hpp"

namespace ai_learning {

using StoreLock = kit::PoisonMutex<std::monostate>;

inline constexpr std::size_t kMaxStoredEvents = 5000;

struct AiLearningStore {
    std::uint32_t schema_version = 1;
    std::vector<AiLearningStoredEvent> events;  // oldest first
    bool operator==(const AiLearningStore&) const = default;
};

struct AiLearningSummary {
    bool enabled = false;
    std::uint64_t event_count = 0;
    std::string status;  // "off", "new", "learning" or "personalized"
    std::optional<std::string> last_updated_at;
    kit::json::Ordered to_json() const;
};

struct ClearLearningResult {
    bool existed = false;
    bool removed = false;
    kit::json::Ordered to_json() const;
};

// The file's JSON form: pretty, two-space indent, no trailing line break.
std::string serialize_store(const AiLearningStore& store);
// The strict reader of the whole file text; none when it does not fit.
std::optional<AiLearningStore> parse_store(std::string_view text);

// ---- with the store lock held by the caller ----------------------------------------------

// The stored events; a missing file is an empty store, and an unreadable one
// (or one of another schema) is moved aside and counts as empty. Never fails.
AiLearningStore read_store_unlocked(const std::filesystem::path& path);

// As above, for a caller that will write the store back: fails, instead of
// answering an empty store, when the file is there but could neither be read
// nor moved aside (or its state cannot be asked), so that it is never written over.
std::expected<AiLearningStore, std::string> read_store_for_update_unlocked(const std::filesystem::path& path);

// Renames the file to "ai-learning.corrupt.<UTC time>.<uuid>.json" beside it;
// nothing to do when there is no file.
std::expected<void, std::string> move_store_aside(const std::filesystem::path& path);

// Atomic replacement through "<name>.json.tmp": a failure keeps the old file
// and leaves no temporary file.
std::expected<void, std::string> write_store_unlocked(const std::filesystem::path& path, const AiLearningStore& store);

// Keeps the newest kMaxStoredEvents events, in order.
void trim_store(AiLearningStore& store);

// ---- taking the store lock themselves ---------------------------------------------------------

std::expected<AiLearningSummary, std::string> learning_summary(bool enabled, const std::filesystem::path& path,
                                                               StoreLock& lock);
std::expected<ClearLearningResult, std::string> clear_learning(const std::filesystem::path& path, StoreLock& lock);
// Removes the events of the (trimmed, checked) profile id; the number removed.
// An unreadable store fails and stays untouched.
std::expected<std::size_t, std::string> purge_profile_learning_events(std::string_view profile_id,
                                                                     const std::filesystem::path& path,
                                                                     StoreLock& lock);

// ---- time texts --------------------------------------------------------------------------------

// RFC 3339 date-time with an offset, as (seconds since the epoch, nanoseconds); none when it does not parse.
struct Instant {
    std::int64_t seconds = 0;
    std::uint32_t nanos = 0;
    auto operator<=>(const Instant&) const = default;
};
std::optional<Instant> parse_rfc3339(std::string_view text);
// "2026-03-01T09:15:02.123Z"
std::string rfc3339_utc_ms(std::uint64_t epoch_ms);

}  // namespace ai_learning
