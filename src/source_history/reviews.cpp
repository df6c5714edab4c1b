/*
 * Checks and normalizes AI review results, then upserts them into ai_review_results. It also saves
 * and lists candidate review intents. sanitize_ai_review trims, cuts and validates each field. It
 * derives the review key from the review settings and the review id from the candidate key plus
 * that key, both by hashing length-prefixed canonical parts. It turns the free-form JSON payloads
 * into bounded arrays and objects. store_ai_review binds the sanitized fields to one cached
 * upsert. Intents are upserted with a use count and read back inside one transaction, and they are
 * listed newest first.
 */
#include "source_history/reviews.hpp"

#include <algorithm>

#include "kit/hash.hpp"
#include "kit/text.hpp"
#include "source_history/ingest.hpp"
#include "source_history/ingest_detail.hpp"

namespace source_history {
namespace {

using detail::copy_scalar;
using detail::trimmed_cut;
using kit::json::Ordered;
using kit::json::Value;

// Character bound for ids, keys and settings such as profile, provider, model and prompt version;
// it also bounds JSON object keys.
constexpr std::size_t kKeyBound = 240;
// Character bound for the candidate key and the local source item id; canonical_value also cuts
// every key part to this length before hashing.
constexpr std::size_t kCandidateBound = 2048;
constexpr std::size_t kMetadataBound = 500;
// Of a JSON array, only the first this-many elements are kept; of an object, only the first
// this-many keys in sorted order. A container nested at depth 3 comes out empty, because its
// children would sit at depth 4.
constexpr std::size_t kJsonArrayBound = 12;
constexpr std::size_t kJsonObjectBound = 32;
constexpr int kJsonMaxDepth = 3;
// Byte limit on the serialized JSON. Output over it is replaced whole by the empty fallback rather
// than truncated.
constexpr std::size_t kReviewJsonMaxBytes = 16384;
constexpr std::size_t kIntentTextBound = 1000;

// Unlike non_blank_cut, a present but blank value is not turned into absent; it goes through
// trimmed_cut like any other value.
std::optional<std::string> trimmed_cut_optional(const std::optional<std::string>& s, std::size_t bound) {
    if (!s) return std::nullopt;
    return trimmed_cut(*s, bound);
}

// Absent, or blank after trimming: absent; otherwise trimmed and cut.
std::optional<std::string> non_blank_cut(const std::optional<std::string>& s, std::size_t bound) {
    if (!s || kit::text::is_blank(*s)) return std::nullopt;
    return trimmed_cut(*s, bound);
}

// Trims before the emptiness check, so an all-space value fails. The label is copied verbatim into
// the error: "profile_id is required." here versus "profile id is required." from
// sanitize_ai_review's field table.
std::expected<std::string, std::string> required(std::string_view value, std::string_view label, std::size_t bound) {
    std::string_view t = kit::text::trim_view(value);
    if (t.empty()) return std::unexpected(std::string(label) + " is required.");
    return kit::text::cut_chars(t, bound);
}

// The first `kJsonObjectBound` entries in ascending key order, keys trimmed and cut, empty keys dropped.
Value sanitize_object_entries(const Ordered& obj, int child_depth) {
    std::vector<const std::string*> keys;
    keys.reserve(obj.size());
    for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(&it.key());
    std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    if (keys.size() > kJsonObjectBound) keys.resize(kJsonObjectBound);
    Value out = Value::object();
    for (const std::string* key : keys) {
        std::string k = trimmed_cut(*key, kKeyBound);
        if (k.empty()) continue;
        if (auto v = sanitize_review_json_value(obj.at(*key), child_depth)) out[k] = std::move(*v);
    }
    return out;
}

// Elements dropped for depth are skipped rather than nulled, so later elements shift down and the
// array can be shorter than its input.
Value sanitize_array_elements(const Ordered& arr, int child_depth) {
    Value out = Value::array();
    std::size_t n = std::min(arr.size(), kJsonArrayBound);
    for (std::size_t i = 0; i < n; ++i) {
        if (auto v = sanitize_review_json_value(arr[i], child_depth)) out.push_back(std::move(*v));
    }
    return out;
}

// Absent or blank is a valid "no decision". Otherwise the trimmed word is matched
// case-insensitively (ASCII), and the stored form is always the lowercase table word: " Strong "
// becomes "strong". Any other word is an error, not a silent drop.
std::expected<std::optional<std::string>, std::string> normalize_decision(const std::optional<std::string>& d) {
    if (!d || kit::text::is_blank(*d)) return std::optional<std::string>{};
    std::string_view t = kit::text::trim_view(*d);
    for (const char* word : {"weak", "maybe", "strong", "reject"}) {
        if (kit::text::iequals_ascii(t, word)) return std::optional<std::string>(word);
    }
    return std::unexpected(std::string("AI review decision is invalid."));
}

// The conflict target is (candidate_key, review_key), so repeating a review with the same settings
// rewrites one row. A NULL incoming local_source_item_id or reviewed_at_ms keeps the stored one,
// and review_id and created_at_ms keep their first values. On ai_review_results, the
// report-verdict triggers refresh on changes to status, decision, score or times, and handle a
// change of local_source_item_id as a move.
constexpr const char* kReviewUpsertSql = R"SQL(
INSERT INTO ai_review_results (
  review_id, review_key, candidate_key, local_source_item_id, source_kind, group_id, profile_id,
  intent_hash, provider_id, model_id, prompt_version, generation_key, strictness, review_preset_id,
  status, decision, score, confidence, reason, matched_facts_json, missing_info_json, risk_flags_json,
  vertical_fields_json, reviewed_at_ms, created_at_ms, updated_at_ms)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20,
        ?21, ?22, ?23, ?24, ?25, ?26)
ON CONFLICT(candidate_key, review_key) DO UPDATE SET
  local_source_item_id = COALESCE(excluded.local_source_item_id, ai_review_results.local_source_item_id),
  source_kind = excluded.source_kind,
  group_id = excluded.group_id,
  profile_id = excluded.profile_id,
  intent_hash = excluded.intent_hash,
  provider_id = excluded.provider_id,
  model_id = excluded.model_id,
  prompt_version = excluded.prompt_version,
  generation_key = excluded.generation_key,
  strictness = excluded.strictness,
  review_preset_id = excluded.review_preset_id,
  status = excluded.status,
  decision = excluded.decision,
  score = excluded.score,
  confidence = excluded.confidence,
  reason = excluded.reason,
  matched_facts_json = excluded.matched_facts_json,
  missing_info_json = excluded.missing_info_json,
  risk_flags_json = excluded.risk_flags_json,
  vertical_fields_json = excluded.vertical_fields_json,
  reviewed_at_ms = COALESCE(excluded.reviewed_at_ms, ai_review_results.reviewed_at_ms),
  updated_at_ms = excluded.updated_at_ms
)SQL";

// candidate_review_intent_from_row reads the columns by position in this order: prompt_version is
// column 6, strictness 7, use_count 11. Reordering this list means changing those indexes too.
constexpr const char* kIntentColumns =
    "intent_id, intent_hash, profile_id, intent_text, provider_id, model_id, prompt_version, strictness, "
    "review_preset_id, created_at_ms, updated_at_ms, use_count";

}  // namespace

// Accepts 0 through 100. An absent score passes through unchanged, and a score of 0 counts as
// present.
std::expected<std::optional<std::uint8_t>, std::string> validate_ai_review_score(std::optional<std::uint8_t> score) {
    if (score && *score > 100) return std::unexpected(std::string("AI review score is invalid."));
    return score;
}

// Same rule as the decision: absent or blank means none, and otherwise it must be low, medium or
// high in any ASCII case, stored in lowercase.
std::expected<std::optional<std::string>, std::string> normalize_ai_review_confidence(
    const std::optional<std::string>& confidence) {
    if (!confidence || kit::text::is_blank(*confidence)) return std::optional<std::string>{};
    std::string_view t = kit::text::trim_view(*confidence);
    for (const char* word : {"low", "medium", "high"}) {
        if (kit::text::iequals_ascii(t, word)) return std::optional<std::string>(word);
    }
    return std::unexpected(std::string("AI review confidence is invalid."));
}

std::optional<std::string> normalize_optional_report_metadata(const std::optional<std::string>& text) {
    return trimmed_cut_optional(text, kMetadataBound);
}

// The depth counts nesting below the top-level container, which is sanitized with children at
// depth 1. Any value above kJsonMaxDepth is dropped by returning nothing. Strings are trimmed and
// cut to kMetadataBound characters. Containers recurse with depth plus one, and other scalars go
// to copy_scalar.
std::optional<Value> sanitize_review_json_value(const Ordered& value, int depth) {
    if (depth > kJsonMaxDepth) return std::nullopt;
    if (value.is_string()) return Value(trimmed_cut(value.get_ref<const std::string&>(), kMetadataBound));
    if (value.is_array()) return sanitize_array_elements(value, depth + 1);
    if (value.is_object()) return sanitize_object_entries(value, depth + 1);
    return copy_scalar(value);
}

// Input that is not an array gives "[]" instead of an error, so a malformed payload never blocks
// storing the review.
std::string sanitize_review_json_array(const Ordered& value) {
    if (!value.is_array()) return serialize_bounded_review_json(Value::array(), "[]");
    return serialize_bounded_review_json(sanitize_array_elements(value, 0), "[]");
}

std::string sanitize_review_json_object(const Ordered& value) {
    if (!value.is_object()) return serialize_bounded_review_json(Value::object(), "{}");
    return serialize_bounded_review_json(sanitize_object_entries(value, 0), "{}");
}

// Any exception from dump, or a text over kReviewJsonMaxBytes bytes, yields the fallback, so the
// stored column holds either the full sanitized JSON or the caller's empty literal.
std::string serialize_bounded_review_json(const Value& value, std::string_view fallback) {
    try {
        std::string text = kit::json::dump(value);
        if (text.size() > kReviewJsonMaxBytes) return std::string(fallback);
        return text;
    } catch (const std::exception&) {
        return std::string(fallback);
    }
}

// The length prefix keeps joined parts from running together: "ab" then "c" gives "2:ab" and
// "1:c", while "a" then "bc" gives "1:a" and "2:bc". The length is the byte size after trimming
// and cutting, so "  gpt " becomes "3:gpt".
std::string canonical_value(std::string_view text) {
    std::string v = trimmed_cut(text, kCandidateBound);
    return std::to_string(v.size()) + ":" + v;
}

// Absent, blank and present stay distinct in the key ("strictness:<null>", "strictness:<empty>",
// "strictness:3:low"). A value spelled "<null>" gets a length prefix and cannot collide with the
// absent marker.
std::string canonical_optional_key_part(std::string_view label, const std::optional<std::string>& text) {
    if (!text) return std::string(label) + ":<null>";
    if (kit::text::is_blank(*text)) return std::string(label) + ":<empty>";
    return std::string(label) + ":" + canonical_value(*text);
}

// Only the review settings go into the key: profile, intent, provider, model, prompt, strictness
// and preset. The candidate key, generation key, status and verdict are left out, so a new review
// of the same candidate under the same settings lands on the same row through the upsert's
// conflict target.
std::string source_history_ai_review_key(const SanitizedAiReviewUpsert& r) {
    std::string text = "v1";
    auto add_part = [&](std::string_view label, std::string_view value) {
        text += "|";
        text += label;
        text += ":";
        text += canonical_value(value);
    };
    add_part("profile", r.profile_id);
    add_part("intent", r.intent_hash);
    add_part("provider", r.provider_id);
    add_part("model", r.model_id);
    add_part("prompt", r.prompt_version);
    text += "|" + canonical_optional_key_part("strictness", r.strictness);
    text += "|" + canonical_optional_key_part("preset", r.review_preset_id);
    return hash_parts({text});
}

// The id depends only on the candidate key and the review key, so the same pair always yields the
// same id, which is why the upsert never needs to update review_id.
std::string source_history_ai_review_id(std::string_view candidate_key, std::string_view review_key) {
    std::string text = "v1|candidate:" + canonical_value(candidate_key) + "|review:" + canonical_value(review_key);
    return "review_" + hash_parts({text});
}

// Checks run in a fixed order, and the first failure's message is returned. The review key must be
// computed only after every setting it reads has been normalized, and the review id only after the
// review key.
std::expected<SanitizedAiReviewUpsert, std::string> sanitize_ai_review(const SourceHistoryAiReviewUpsert& in) {
    SanitizedAiReviewUpsert out;
    auto candidate = required(in.candidate_key, "candidate key", kCandidateBound);
    if (!candidate) return std::unexpected(candidate.error());
    out.candidate_key = std::move(*candidate);
    out.local_source_item_id = trimmed_cut_optional(in.local_source_item_id, kCandidateBound);
    out.source_kind = normalize_source_kind(in.source_kind);

    // Each entry holds references into the input and the output, so the loop writes straight into
    // out without copying field by field.
    struct Field {
        const std::string& value;
        const char* label;
        std::string& target;
    };
    const Field fields[] = {
        {in.group_id, "group id", out.group_id},
        {in.profile_id, "profile id", out.profile_id},
        {in.intent_hash, "intent hash", out.intent_hash},
        {in.provider_id, "provider id", out.provider_id},
        {in.model_id, "model id", out.model_id},
        {in.prompt_version, "prompt version", out.prompt_version},
        {in.generation_key, "generation key", out.generation_key},
    };
    for (const Field& f : fields) {
        auto v = required(f.value, f.label, kKeyBound);
        if (!v) return std::unexpected(v.error());
        f.target = std::move(*v);
    }
    out.strictness = trimmed_cut_optional(in.strictness, kKeyBound);
    out.review_preset_id = trimmed_cut_optional(in.review_preset_id, kKeyBound);

    // Trimmed and lowercased before the check, so " Reviewed " is accepted as "reviewed"; only
    // "reviewed" and "failed" pass.
    std::string status = kit::text::ascii_lower(kit::text::trim_view(in.status));
    if (status != "reviewed" && status != "failed") {
        return std::unexpected(std::string("AI review status is invalid."));
    }
    out.status = std::move(status);

    auto decision = normalize_decision(in.decision);
    if (!decision) return std::unexpected(decision.error());
    out.decision = std::move(*decision);
    auto confidence = normalize_ai_review_confidence(in.confidence);
    if (!confidence) return std::unexpected(confidence.error());
    out.confidence = std::move(*confidence);
    auto score = validate_ai_review_score(in.score);
    if (!score) return std::unexpected(score.error());
    out.score = *score;
    // A "reviewed" result needs both a decision and a score. A "failed" result may carry either or
    // neither, and they are kept if given.
    if (out.status == "reviewed" && (!out.decision || !out.score)) {
        return std::unexpected(std::string("Reviewed AI results require decision and score."));
    }

    out.reason = normalize_optional_report_metadata(in.reason);
    out.review_key = source_history_ai_review_key(out);
    out.review_id = source_history_ai_review_id(out.candidate_key, out.review_key);
    out.matched_facts_json = sanitize_review_json_array(in.matched_facts);
    out.missing_info_json = sanitize_review_json_array(in.missing_info);
    out.risk_flags_json = sanitize_review_json_array(in.risk_flags);
    out.vertical_fields_json = sanitize_review_json_object(in.vertical_fields);
    out.reviewed_at_ms = in.reviewed_at_ms;
    out.recorded_at_ms = in.recorded_at_ms;
    return out;
}

// Parameter numbers follow the VALUES list of kReviewUpsertSql. The recorded time fills both
// created_at_ms and updated_at_ms, but on conflict only updated_at_ms takes it. A missing score or
// review time is bound as NULL, so the upsert keeps the stored review time.
std::expected<void, std::string> store_ai_review(db::Connection& conn, const SourceHistoryAiReviewUpsert& review) {
    auto s = sanitize_ai_review(review);
    if (!s) return std::unexpected(s.error());
    auto st = conn.cached(kReviewUpsertSql);
    if (!st) return std::unexpected(st.error());
    db::Statement& q = **st;
    q.bind_text(1, s->review_id);
    q.bind_text(2, s->review_key);
    q.bind_text(3, s->candidate_key);
    q.bind_optional_text(4, s->local_source_item_id);
    q.bind_text(5, s->source_kind);
    q.bind_text(6, s->group_id);
    q.bind_text(7, s->profile_id);
    q.bind_text(8, s->intent_hash);
    q.bind_text(9, s->provider_id);
    q.bind_text(10, s->model_id);
    q.bind_text(11, s->prompt_version);
    q.bind_text(12, s->generation_key);
    q.bind_optional_text(13, s->strictness);
    q.bind_optional_text(14, s->review_preset_id);
    q.bind_text(15, s->status);
    q.bind_optional_text(16, s->decision);
    if (s->score) q.bind_int(17, *s->score);
    else q.bind_null(17);
    q.bind_optional_text(18, s->confidence);
    q.bind_optional_text(19, s->reason);
    q.bind_text(20, s->matched_facts_json);
    q.bind_text(21, s->missing_info_json);
    q.bind_text(22, s->risk_flags_json);
    q.bind_text(23, s->vertical_fields_json);
    if (s->reviewed_at_ms) q.bind_time(24, *s->reviewed_at_ms);
    else q.bind_null(24);
    q.bind_time(25, s->recorded_at_ms);
    q.bind_time(26, s->recorded_at_ms);
    return q.run();
}

// Reads columns 0 to 3 as required text, 4, 5, 7 and 8 as optional text, 6 (prompt version) as
// required, and 9 to 11 as integers converted by db::from_sql_int. The first unreadable column
// fails the whole record.
std::expected<SourceHistoryCandidateReviewIntentRecord, std::string> candidate_review_intent_from_row(
    const db::Statement& row) {
    SourceHistoryCandidateReviewIntentRecord r;
    std::string* texts[] = {&r.intent_id, &r.intent_hash, &r.profile_id, &r.intent_text};
    for (int i = 0; i < 4; ++i) {
        auto t = row.text_at(i);
        if (!t) return std::unexpected(t.error());
        *texts[i] = std::move(*t);
    }
    std::pair<int, std::optional<std::string>*> optional_texts[] = {
        {4, &r.provider_id}, {5, &r.model_id}, {7, &r.strictness}, {8, &r.review_preset_id}};
    for (auto& [col, target] : optional_texts) {
        auto t = row.optional_text_at(col);
        if (!t) return std::unexpected(t.error());
        *target = std::move(*t);
    }
    auto prompt = row.text_at(6);
    if (!prompt) return std::unexpected(prompt.error());
    r.prompt_version = std::move(*prompt);
    std::pair<int, std::uint64_t*> ints[] = {{9, &r.created_at_ms}, {10, &r.updated_at_ms}, {11, &r.use_count}};
    for (auto& [col, target] : ints) {
        auto v = row.int_at(col);
        if (!v) return std::unexpected(v.error());
        *target = db::from_sql_int(*v);
    }
    return r;
}

// The intent text is trimmed and cut to 1000 characters. Profile and prompt version are required,
// and blank optional settings become absent. The intent hash is taken over detail::normalize_text
// of the text, so texts that normalize alike share a hash. The intent id hashes every setting,
// with "<null>" for absent ones, so the same intent under different settings is saved separately.
std::expected<SourceHistoryCandidateReviewIntentRecord, std::string> store_candidate_review_intent(
    db::Connection& conn, const SourceHistoryCandidateReviewIntentUpsert& in) {
    std::string intent_text = trimmed_cut(in.intent_text, kIntentTextBound);
    if (intent_text.empty()) return std::unexpected(std::string("Candidate Review intent is empty."));
    auto profile = required(in.profile_id, "profile_id", kKeyBound);
    if (!profile) return std::unexpected(profile.error());
    auto provider = non_blank_cut(in.provider_id, kKeyBound);
    auto model = non_blank_cut(in.model_id, kKeyBound);
    auto prompt = required(in.prompt_version, "prompt_version", kKeyBound);
    if (!prompt) return std::unexpected(prompt.error());
    auto strictness = non_blank_cut(in.strictness, kKeyBound);
    auto preset = non_blank_cut(in.review_preset_id, kKeyBound);

    std::string intent_hash = kit::hash::sha256_hex(detail::normalize_text(intent_text));
    auto or_null = [](const std::optional<std::string>& v) -> std::string_view {
        return v ? std::string_view(*v) : std::string_view("<null>");
    };
    std::string intent_id = "candidate_review_intent_" +
                            hash_parts({*profile, intent_hash, or_null(provider), or_null(model), *prompt,
                                        or_null(strictness), or_null(preset)});

    // The upsert and its read-back are one transaction: when the read-back fails
    // (a lock held elsewhere, say), the upsert goes too, so saving again counts once.
    using Result = std::expected<SourceHistoryCandidateReviewIntentRecord, std::string>;
    return db::in_transaction(conn, [&]() -> Result {
        {
            // created_at_ms and updated_at_ms both start from ?10, and use_count starts at 1. A
            // repeat save of the same intent_id keeps created_at_ms, replaces the settings and
            // text, and adds 1 to use_count. intent_hash and profile_id are not updated, since the
            // id is derived from them.
            auto st = conn.cached(std::string("INSERT INTO candidate_review_intents (") + kIntentColumns +
                                  ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?10, 1) "
                                  "ON CONFLICT(intent_id) DO UPDATE SET "
                                  "intent_text = excluded.intent_text, provider_id = excluded.provider_id, "
                                  "model_id = excluded.model_id, prompt_version = excluded.prompt_version, "
                                  "strictness = excluded.strictness, review_preset_id = excluded.review_preset_id, "
                                  "updated_at_ms = excluded.updated_at_ms, "
                                  "use_count = candidate_review_intents.use_count + 1");
            if (!st) return std::unexpected(st.error());
            db::Statement& q = **st;
            q.bind_text(1, intent_id);
            q.bind_text(2, intent_hash);
            q.bind_text(3, *profile);
            q.bind_text(4, intent_text);
            q.bind_optional_text(5, provider);
            q.bind_optional_text(6, model);
            q.bind_text(7, *prompt);
            q.bind_optional_text(8, strictness);
            q.bind_optional_text(9, preset);
            q.bind_time(10, in.saved_at_ms);
            if (auto r = q.run(); !r) return std::unexpected(r.error());
        }

        // Read back in the same transaction, so the returned record shows the incremented
        // use_count and the stored created_at_ms.
        auto st = conn.cached(std::string("SELECT ") + kIntentColumns +
                              " FROM candidate_review_intents WHERE intent_id = ?1");
        if (!st) return std::unexpected(st.error());
        (*st)->bind_text(1, intent_id);
        auto row = (*st)->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::unexpected(std::string("Saved candidate review intent could not be read back."));
        return candidate_review_intent_from_row(**st);
    });
}

// A blank profile means no profile filter. A limit of 0 becomes 20, and other limits are capped at
// 50: 80 returns at most 50 rows, 5 at most 5.
std::expected<std::vector<SourceHistoryCandidateReviewIntentRecord>, std::string> load_candidate_review_intents(
    db::Connection& conn, const std::optional<std::string>& profile_id, std::uint64_t limit) {
    std::optional<std::string> profile;
    if (profile_id && !kit::text::is_blank(*profile_id)) profile = trimmed_cut(*profile_id, kKeyBound);
    std::uint64_t n = limit == 0 ? 20 : std::min<std::uint64_t>(limit, 50);

    // The limit's placeholder number depends on whether the profile is bound (?2 with a profile,
    // ?1 without), so the two SQL texts are cached as separate statements. Ties on updated_at_ms
    // are broken by intent_id, descending.
    std::string sql = std::string("SELECT ") + kIntentColumns + " FROM candidate_review_intents" +
                      (profile ? " WHERE profile_id = ?1" : "") +
                      " ORDER BY updated_at_ms DESC, intent_id DESC LIMIT " + (profile ? "?2" : "?1");
    auto st = conn.cached(sql);
    if (!st) return std::unexpected(st.error());
    db::Statement& q = **st;
    int next = 1;
    if (profile) q.bind_text(next++, *profile);
    q.bind_int(next, static_cast<std::int64_t>(n));

    std::vector<SourceHistoryCandidateReviewIntentRecord> out;
    // The first failed step or unreadable row discards the rows gathered so far and returns only
    // the error.
    while (true) {
        auto row = q.step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto rec = candidate_review_intent_from_row(q);
        if (!rec) return std::unexpected(rec.error());
        out.push_back(std::move(*rec));
    }
    return out;
}

}  // namespace source_history
