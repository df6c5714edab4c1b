#pragma once
// Matched posts reported by the browser extension, bounded and keyed the same
// way wherever they are used: the ingest batch stored by the history worker,
// and the review candidates collected by the runtime state, so both name the
// very same stored row.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/json.hpp"

namespace source_history {

// One matched post, every value bounded. Texts (all but `raw_item_json`) are
// trimmed and never empty when present.
struct SourceHistoryIngestItem {
    std::optional<std::string> source_item_id;  // 2,048 characters
    std::optional<std::string> dedupe_link;     // 2,048 characters; keys only, never stored
    std::optional<std::string> text;            // 12,000 characters
    std::optional<std::string> link;            // 2,048 characters
    std::optional<std::string> matched_keyword;  // 240 characters
    std::optional<std::string> raw_item_json;    // 16,384 bytes
    std::uint64_t observed_at_ms = 0;
    bool text_truncated = false;
    bool link_truncated = false;
    bool matched_keyword_truncated = false;
    bool raw_item_json_truncated = false;
};

inline constexpr std::size_t kMaxBatchItems = 1000;

struct SourceHistoryIngestBatch {
    std::string source_kind;  // already normalised
    std::string group_id;     // as the caller gave it (partitioned by the worker)
    std::vector<SourceHistoryIngestItem> items;  // 1 to 1,000
    std::uint64_t observed_at_ms = 0;
    std::optional<std::uint8_t> slot;

    // The usable posts among the first 1,000 elements of a report's
    // `recentMatches`; nothing when the value is not an array or none is usable.
    static std::optional<SourceHistoryIngestBatch> from_recent_matches(std::string_view source_kind,
                                                                        std::string_view group_id,
                                                                        std::optional<std::uint8_t> slot,
                                                                        const kit::json::Ordered& recent_matches);
};

struct DedupeKey {
    std::string method;  // "source_item_id", "link" or "text_fingerprint"
    std::string key;     // 64 hex digits
};

// 1 to 32 characters of a-z, 0-9, "_", "-", else "unknown".
std::string normalize_source_kind(std::string_view kind);
// The group id when it is a safe token (1-64 of A-Z a-z 0-9 _ -), else "group_" + digest.
std::string partition_group_id(std::string_view group_id);
// One match object compacted with every bound; nothing when it is not an
// object or has no id, link or text.
std::optional<SourceHistoryIngestItem> compact_ingest_item(const kit::json::Ordered& match,
                                                           std::string_view normalized_source_kind,
                                                           std::uint64_t default_observed_at_ms);
// By source item id, else by link, else by the fingerprint of the normalised text.
std::optional<DedupeKey> dedupe_for_item(std::string_view source_kind, std::string_view group_id,
                                         const SourceHistoryIngestItem& item);
// "local_source_item_" + digest of (kind, group, method, key): the stored row's id.
std::string local_source_item_id(std::string_view source_kind, std::string_view group_id,
                                 std::string_view dedupe_method, std::string_view dedupe_key);
// SHA-256 over "v1" and each part behind a 0x00 byte, as 64 lower-case hex digits.
std::string hash_parts(std::initializer_list<std::string_view> parts);

}  // namespace source_history
