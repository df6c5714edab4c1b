// The candidate-review job queue: which recent matches become review jobs, the
// bounded queue the review worker drains, and the per-candidate review records
// the interface shows. A review belongs to a generation (the digest of the
// group's review setup): a candidate is reviewed once per generation.
#include <algorithm>
#include <unordered_set>

#include "kit/text.hpp"
#include "source_history/ingest.hpp"
#include "state/app_state.hpp"
#include "state/review_keys.hpp"
#include "state/review_queue.hpp"

namespace state {
namespace {

// Walks the slot assignments in order and returns the first one with this slot number, or null
// when none has it. If two assignments share a number, the first one wins.
const config::SlotAssign* slot_by_number(const config::Config& c, std::uint8_t slot) {
    for (const auto& s : c.slots)
        if (s.slot == slot) return &s;
    return nullptr;
}

// Returns the first group with exactly this id, or null. The id is not trimmed or normalized
// before it is compared.
const config::Group* group_by_id(const config::Config& c, std::string_view id) {
    for (const auto& g : c.groups)
        if (g.id == id) return &g;
    return nullptr;
}

// The group's source, else the one its address implies, else Telegram.
config::GroupSource group_source(const config::Group& g) {
    // An explicit source wins. A group with no source falls back to the source its URL maps to. If
    // the URL gives no monitor target, or the target maps to no source, the group is treated as
    // Telegram.
    if (g.source) return *g.source;
    if (auto target = config::monitor_target_for_url(g.url)) {
        if (auto s = config::source_for_monitor_target(*target)) return *s;
    }
    return config::GroupSource::telegram();
}

// Prune, clear and drop match records by the Telegram prefix whatever the
// group's source (the queue itself is matched by group id).
std::string record_prefix(std::string_view group_id) {
    return candidate_review_key_prefix(config::GroupSource::telegram(), group_id);
}

// Turns an unset value and a blank one into the same fallback. For example, "  " and no value both
// give "default", so they produce the same generation text.
std::string trimmed_or(const std::optional<std::string>& value, std::string_view fallback) {
    if (value) {
        std::string t = kit::text::trim(*value);
        if (!t.empty()) return t;
    }
    return std::string(fallback);
}

// The row id of the same post in the source history, when it can be derived.
std::optional<std::string> local_item_id(const config::GroupSource& source, std::string_view group_id,
                                         const kit::json::Value& match) {
    // Each step can fail: the match may not compact into an ingest item, or the item may give no
    // dedupe method and key. Either failure leaves the job without a local item id.
    const std::string kind = source_history::normalize_source_kind(source.storage_text());
    const std::string group = source_history::partition_group_id(group_id);
    auto item = source_history::compact_ingest_item(kit::json::to_ordered(match), kind, 0);
    if (!item) return std::nullopt;
    auto dedupe = source_history::dedupe_for_item(kind, group, *item);
    if (!dedupe) return std::nullopt;
    return source_history::local_source_item_id(kind, group, dedupe->method, dedupe->key);
}

}  // namespace

// Returns nothing in four cases: the group's review switch is missing or off, the chosen profile
// has no review settings, the trimmed intent is shorter than three characters, or no provider is
// selected. The profile named by the switch is used only when the trimmed name matches a profile
// that is not archived and has a known kind. Otherwise the default profile is used.
std::optional<CandidateReviewGeneration> AppState::candidate_review_generation_for_group(
    std::string_view group_id) const {
    auto slot_it = config.ai_candidate_review_slots.find(std::string(group_id));
    if (slot_it == config.ai_candidate_review_slots.end() || !slot_it->second.enabled) return std::nullopt;

    std::string profile_id = kDefaultReviewProfileId;
    if (const auto& wanted = slot_it->second.profile_id) {
        const std::string trimmed = kit::text::trim(*wanted);
        for (const auto& p : config.ai_local_profiles) {
            if (p.id == trimmed && !p.archived_at && p.kind != config::AiLocalProfileKind::Unknown) {
                profile_id = *wanted;
                break;
            }
        }
    }

    auto profile_it = config.ai_candidate_review_profiles.find(profile_id);
    if (profile_it == config.ai_candidate_review_profiles.end()) return std::nullopt;
    const auto& profile = profile_it->second;
    const std::string intent = kit::text::trim(profile.intent_text);
    // The length is counted in characters. An intent of "ok" therefore disables review for the
    // group, even though its switch is on.
    if (kit::text::char_count(intent) < 3) return std::nullopt;

    const config::AiProviderConfig* provider = config::select_review_provider(config.ai_providers, profile.provider_id);
    if (!provider) return std::nullopt;

    const std::string strictness = trimmed_or(profile.strictness, "default");
    const std::string preset = trimmed_or(profile.review_preset_id, "default");
    const std::string intent_hash = stable_hash(normalized_ai_review_text(intent));
    std::string text;
    // The generation text joins seven parts with newlines: prompt version, profile, provider id,
    // model, strictness, preset and intent hash. Changing any one of them changes generation_key.
    // Candidates already reviewed under the old key then count as not reviewed and can be queued
    // again.
    for (std::string_view line : {std::string_view(kCandidateReviewPromptVersion), std::string_view(profile_id),
                                  std::string_view(provider->id), std::string_view(provider->model),
                                  std::string_view(strictness), std::string_view(preset),
                                  std::string_view(intent_hash)}) {
        // The newline goes only between parts, so the text has no leading separator.
        if (!text.empty()) text += '\n';
        text += line;
    }

    CandidateReviewGeneration g;
    g.generation_key = stable_hash(text);
    g.intent_hash = intent_hash;
    g.provider = *provider;
    g.intent_text = intent;
    g.profile_id = profile_id;
    // The raw optional values are kept here. The "default" fallbacks are used only inside the
    // hashed text.
    g.strictness = profile.strictness;
    g.review_preset_id = profile.review_preset_id;
    return g;
}

// True only when the candidate's record carries this exact generation key. The record's status
// does not matter: a Queued, Reviewing, Reviewed or Failed record all block a new job.
bool AppState::candidate_review_has_generation(std::string_view candidate_key,
                                               std::string_view generation_key) const {
    auto it = runtime.candidate_reviews.find(std::string(candidate_key));
    return it != runtime.candidate_reviews.end() && it->second.generation_key &&
           *it->second.generation_key == generation_key;
}

namespace {
// A linear scan of the queue, matching on both the candidate key and the generation. A queued job
// from another generation does not count.
bool queue_holds(const std::deque<CandidateReviewQueueItem>& queue, std::string_view key, std::string_view gen) {
    return std::any_of(queue.begin(), queue.end(), [&](const CandidateReviewQueueItem& q) {
        return q.candidate_key == key && q.generation_key == gen;
    });
}
}  // namespace

// Builds at most kReviewJobsPerReport (3) jobs from one report, taking the recent matches in array
// order. It changes no state. It returns an empty list when the slot is unassigned, the group is
// unknown, review has no current generation, or the matches are not an array.
std::vector<CandidateReviewQueueItem> AppState::collect_candidate_review_candidates_for_slot(
    std::uint8_t slot, const SourceDetail& detail, std::uint64_t now_ms) const {
    std::vector<CandidateReviewQueueItem> out;
    const config::SlotAssign* assign = slot_by_number(config, slot);
    if (!assign) return out;
    const config::Group* group = group_by_id(config, assign->group_id);
    if (!group) return out;
    auto generation = candidate_review_generation_for_group(group->id);
    if (!generation) return out;
    const config::GroupSource source = group_source(*group);
    if (!detail.recent_matches.value().is_array()) return out;

    for (const kit::json::Value& match : detail.recent_matches.value()) {
        // The cap is checked before each match, so skipped matches do not use it up. A report of
        // ten matches, where the first four are already reviewed, still yields up to three jobs.
        if (out.size() >= kReviewJobsPerReport) break;
        auto key = candidate_review_key_for_match(group->id, source, match);
        if (!key) continue;
        auto text = match_item_string(match, kMatchTextKeys);
        if (!text) continue;
        // The post text is trimmed and then cut to kReviewTextMaxChars. A post that is empty after
        // trimming is skipped.
        std::string post = kit::text::cut_chars(kit::text::trim(*text), kReviewTextMaxChars);
        if (post.empty()) continue;
        const std::string& gen = generation->generation_key;
        if (candidate_review_has_generation(*key, gen) || queue_holds(runtime.candidate_review_queue, *key, gen))
            continue;
        // The same post can appear twice in one report. Neither copy is in the records or the
        // queue yet, so duplicates are also checked against this batch.
        if (std::any_of(out.begin(), out.end(), [&](const CandidateReviewQueueItem& q) {
                return q.candidate_key == *key && q.generation_key == gen;
            }))
            continue;

        CandidateReviewQueueItem item;
        item.candidate_key = *key;
        item.group_id = group->id;
        item.source = source;
        // This may stay unset when no history row id can be derived.
        item.local_source_item_id = local_item_id(source, group->id, match);
        item.candidate_alias = std::string(kCandidateAlias);
        item.intent_text = generation->intent_text;
        item.text = std::move(post);
        item.matched_keyword = match_item_string(match, kMatchKeywordKeys);
        item.card_label = group->name;
        if (auto link = match_item_string(match, kMatchLinkKeys)) {
            // The link is trimmed and cut, and it is set only when something remains.
            std::string cut = kit::text::cut_chars(kit::text::trim(*link), kReviewLinkMaxChars);
            if (!cut.empty()) item.link = std::move(cut);
        }
        item.provider = generation->provider;
        item.provider_id = generation->provider.id;
        item.model_id = generation->provider.model;
        item.profile_id = generation->profile_id;
        item.intent_hash = generation->intent_hash;
        item.prompt_version = std::string(kCandidateReviewPromptVersion);
        item.generation_key = gen;
        item.strictness = generation->strictness;
        item.review_preset_id = generation->review_preset_id;
        // When the job is submitted, this timestamp becomes the updated_at_ms of its Queued
        // record.
        item.queued_at_ms = now_ms;
        out.push_back(std::move(item));
    }
    return out;
}

// Repeats the record and queue check, because the same items may be submitted twice or collected
// before other jobs were queued. Each accepted item gets a Queued record, which replaces any older
// record for the candidate, such as a Reviewed one from an earlier generation. The count returned
// is taken before trimming, so it can include jobs the trim then drops.
std::size_t AppState::submit_candidate_review_queue_items(std::vector<CandidateReviewQueueItem> items) {
    auto& queue = runtime.candidate_review_queue;
    std::size_t accepted = 0;
    for (auto& item : items) {
        if (candidate_review_has_generation(item.candidate_key, item.generation_key) ||
            queue_holds(queue, item.candidate_key, item.generation_key))
            continue;
        CandidateReviewRuntimeEntry entry;
        entry.status = CandidateReviewStatus::Queued;
        entry.generation_key = item.generation_key;
        entry.updated_at_ms = item.queued_at_ms;
        runtime.candidate_reviews[item.candidate_key] = std::move(entry);
        queue.push_back(std::move(item));
        ++accepted;
    }

    // Keep the first jobs of each group, then the newest jobs overall.
    std::deque<CandidateReviewQueueItem> kept;
    std::vector<CandidateReviewQueueItem> set_aside;
    std::unordered_map<std::string, std::size_t> per_group;
    for (auto& item : queue) {
        // The post-increment means the fourth job of a group sees a count of 3 and is set aside.
        // New jobs sit at the back, so a group that already has 3 queued jobs gets no new ones.
        if (per_group[item.group_id]++ < kReviewJobsPerGroup) kept.push_back(std::move(item));
        else set_aside.push_back(std::move(item));
    }
    // The kept jobs stay in queue order, so the front jobs are the oldest and they are dropped
    // first.
    while (kept.size() > kReviewQueueCap) {
        set_aside.push_back(std::move(kept.front()));
        kept.pop_front();
    }
    // A dropped job's record is erased only while it is still the Queued record of that
    // generation. That lets a later report collect the candidate again.
    for (const auto& item : set_aside) {
        auto it = runtime.candidate_reviews.find(item.candidate_key);
        if (it != runtime.candidate_reviews.end() && it->second.status == CandidateReviewStatus::Queued &&
            it->second.generation_key == item.generation_key) {
            runtime.candidate_reviews.erase(item.candidate_key);
        }
    }
    queue = std::move(kept);
    return accepted;
}

std::optional<CandidateReviewQueueItem> AppState::claim_next_candidate_review_job() {
    auto& queue = runtime.candidate_review_queue;
    // With no records at all, no queued job can have a matching Queued record, so the whole queue
    // is discarded at once.
    if (runtime.candidate_reviews.empty()) {
        queue.clear();
        return std::nullopt;
    }
    // Jobs are popped from the front. A job is discarded when its record is missing, is no longer
    // Queued, or belongs to another generation. The first valid job is marked Reviewing and
    // returned. The result is empty once the queue runs dry.
    while (!queue.empty()) {
        CandidateReviewQueueItem item = std::move(queue.front());
        queue.pop_front();
        auto it = runtime.candidate_reviews.find(item.candidate_key);
        if (it != runtime.candidate_reviews.end() && it->second.status == CandidateReviewStatus::Queued &&
            it->second.generation_key == item.generation_key) {
            CandidateReviewRuntimeEntry* entry = runtime.candidate_reviews.find_for_change(item.candidate_key);
            entry->status = CandidateReviewStatus::Reviewing;
            entry->updated_at_ms = config::now_ms();
            return item;
        }
    }
    return std::nullopt;
}

// Returns false and writes nothing in two cases. The first is when the record is gone or now
// belongs to another generation. The second is when the group's current setup yields a different
// generation than the job's, or none. Otherwise the record becomes Reviewed or Failed and the
// group's records are pruned.
bool AppState::complete_candidate_review_job(const CandidateReviewQueueItem& job,
                                             const CandidateReviewOutcome& outcome) {
    auto it = runtime.candidate_reviews.find(job.candidate_key);
    if (it == runtime.candidate_reviews.end() || it->second.generation_key != job.generation_key) return false;
    auto current = candidate_review_generation_for_group(job.group_id);
    if (!current || current->generation_key != job.generation_key) return false;

    const std::uint64_t now = config::now_ms();
    auto& entry = *runtime.candidate_reviews.find_for_change(job.candidate_key);
    // A failed review clears the score, decision and reviewed time, so no result from an earlier
    // attempt is left beside the error.
    if (const auto* error = std::get_if<std::string>(&outcome)) {
        entry.status = CandidateReviewStatus::Failed;
        entry.score.reset();
        entry.decision.reset();
        entry.reviewed_at_ms.reset();
        entry.reason = cap_ai_review_reason(*error);
    } else {
        const auto& verdict = std::get<CandidateReviewVerdict>(outcome);
        entry.status = CandidateReviewStatus::Reviewed;
        // The score is clamped to kMaxReviewScore, so a reported 150 is stored as 100.
        entry.score = std::min(verdict.score, kMaxReviewScore);
        entry.decision = normalize_candidate_review_decision(verdict.decision);
        entry.reason = cap_ai_review_reason(verdict.reason);
        entry.reviewed_at_ms = now;
    }
    entry.updated_at_ms = now;
    prune_candidate_reviews_for_group(job.group_id);
    return true;
}

// Gathers the records under the group's key prefix. When they exceed kReviewRecordsPerGroup, it
// sorts them by updated_at_ms and erases the oldest. With 203 records, the 3 oldest are removed.
// Records of any status can go. A Queued one removed this way makes its job be discarded when it
// is claimed.
void AppState::prune_candidate_reviews_for_group(std::string_view group_id) {
    const std::string prefix = record_prefix(group_id);
    std::vector<std::pair<std::uint64_t, std::string>> records;
    for (const auto& [key, entry] : runtime.candidate_reviews) {
        if (key.starts_with(prefix)) records.emplace_back(entry.updated_at_ms, key);
    }
    if (records.size() <= kReviewRecordsPerGroup) return;
    // A stable sort keeps the map's iteration order among records with the same timestamp.
    std::stable_sort(records.begin(), records.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    const std::size_t excess = records.size() - kReviewRecordsPerGroup;
    for (std::size_t i = 0; i < excess; ++i) runtime.candidate_reviews.erase(records[i].second);
}

// Removes every record under the group prefix and every queued job of the group, whatever its
// status.
void AppState::clear_candidate_reviews_for_group(std::string_view group_id) {
    const std::string prefix = record_prefix(group_id);
    runtime.candidate_reviews.erase_if([&](const auto& kv) { return kv.first.starts_with(prefix); });
    std::erase_if(runtime.candidate_review_queue,
                  [&](const CandidateReviewQueueItem& q) { return q.group_id == group_id; });
}

// Removes the group's queued jobs and every record that is not Reviewed or Failed, so finished
// results stay visible. A job already being reviewed then completes with false, because its record
// is gone.
void AppState::drop_pending_candidate_reviews_for_group(std::string_view group_id) {
    const std::string prefix = record_prefix(group_id);
    std::erase_if(runtime.candidate_review_queue,
                  [&](const CandidateReviewQueueItem& q) { return q.group_id == group_id; });
    runtime.candidate_reviews.erase_if([&](const auto& kv) {
        return kv.first.starts_with(prefix) && kv.second.status != CandidateReviewStatus::Reviewed &&
               kv.second.status != CandidateReviewStatus::Failed;
    });
}

void AppState::clear_all_candidate_reviews() {
    runtime.candidate_reviews.clear();
    runtime.candidate_review_queue.clear();
}

// Uses the first slot assigned to the group and that slot's last reported detail. It returns 0
// when the group has no slot or the slot has not reported.
std::size_t AppState::enqueue_candidate_reviews_for_group_from_runtime(std::string_view group_id) {
    const config::SlotAssign* assign = nullptr;
    for (const auto& s : config.slots) {
        if (s.group_id == group_id) {
            assign = &s;
            break;
        }
    }
    if (!assign) return 0;
    auto detail = runtime.source_details.find(assign->slot);
    if (detail == runtime.source_details.end()) return 0;
    auto items = collect_candidate_review_candidates_for_slot(assign->slot, detail->second, config::now_ms());
    return submit_candidate_review_queue_items(std::move(items));
}

// Runs the enqueue for every group whose review switch is on and returns the total number of jobs
// accepted.
std::size_t AppState::enqueue_candidate_reviews_for_enabled_runtime_feeds() {
    std::vector<std::string> enabled;
    for (const auto& [group_id, settings] : config.ai_candidate_review_slots) {
        if (settings.enabled) enabled.push_back(group_id);
    }
    std::size_t total = 0;
    for (const auto& group_id : enabled) total += enqueue_candidate_reviews_for_group_from_runtime(group_id);
    return total;
}

// Returns nothing when the matches are not an array or no element needs a mark. The array is
// copied only at the first element that changes. Record keys are built with the Telegram source
// here.
std::optional<kit::json::Value> AppState::marked_recent_matches(std::string_view group_id, bool review_enabled,
                                                                const kit::json::Value& recent_matches) const {
    if (!recent_matches.is_array()) return std::nullopt;
    const config::GroupSource telegram = config::GroupSource::telegram();
    std::optional<kit::json::Value> marked;  // copied at the first element that changes
    for (std::size_t i = 0; i < recent_matches.size(); ++i) {
        const kit::json::Value& reported = recent_matches[i];
        if (!reported.is_object()) continue;
        auto key = candidate_review_key_for_match(group_id, telegram, reported);
        const CandidateReviewRuntimeEntry* record = nullptr;
        if (key) {
            auto it = runtime.candidate_reviews.find(*key);
            if (it != runtime.candidate_reviews.end()) record = &it->second;
        }
        // With review off, only matches that already have a record are marked. With review on,
        // every object match gets a status, which is Unscored when there is no record.
        if (!record && !review_enabled) continue;
        if (!marked) marked = recent_matches;
        kit::json::Value& match = (*marked)[i];
        match["aiReviewStatus"] =
            std::string(candidate_review_status_name(record ? record->status : CandidateReviewStatus::Unscored));
        // The score, decision, reason and reviewed time are written only when the record holds
        // them.
        if (!record) continue;
        if (record->score) match["aiScore"] = *record->score;
        if (record->decision) match["aiDecision"] = *record->decision;
        if (record->reason) match["aiReason"] = *record->reason;
        if (record->reviewed_at_ms) match["aiReviewedAtMs"] = *record->reviewed_at_ms;
    }
    return marked;
}

}  // namespace state
