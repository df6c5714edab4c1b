#pragma once
// The persisted settings record (`config.json`) and the rules that every module
// applies to it: group addresses and monitor targets, API port candidates, the
// active-window limit, slot reordering and the local AI profiles.
//
// `Config` is a plain value: copying it is the deep copy handed to the interface,
// and `==` compares every member. It has no lock of its own; the live record is
// only touched under the AppState lock.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kit/json.hpp"

namespace config {

// ---- fixed values ------------------------------------------------------------

inline constexpr std::uint16_t kDefaultApiPort = 17872;
inline constexpr std::uint8_t kDefaultActiveLimit = 18;
inline constexpr std::size_t kApplyHistoryCap = 50;
inline constexpr std::string_view kDefaultProfileId = "profile_default";
inline constexpr std::string_view kDefaultProfileName = "Default";
inline constexpr std::size_t kMaxLocalProfiles = 100;
inline constexpr std::size_t kMaxProfileNameChars = 60;
// The Telegram Web client; group addresses must begin with it followed by "/".
inline constexpr std::string_view kTelegramWebOrigin = "https://web.telegram.org";
// The OpenRouter API base address (providers of kind openRouter use it).
inline constexpr std::string_view kOpenRouterApiBaseUrl = "https://openrouter.ai/api/v1";

// ---- enumerations ----------------------------------------------------------------

enum class Browser : std::uint8_t { System, Chrome, Firefox, Edge, Brave };
// "system", "chrome", "firefox", "edge", "brave".
std::string_view browser_name(Browser b);
// Exact lower-case name only (settings text and desktop command arguments).
std::optional<Browser> browser_from_name(std::string_view name);
// Display label: "System default", "Chrome", "Firefox", "Edge", "Brave".
std::string_view browser_label(Browser b);

enum class AiLocalProfileKind : std::uint8_t { Default, Custom, Unknown };
std::string_view profile_kind_name(AiLocalProfileKind k);  // "default", "custom", "unknown"
// "default" and "custom" exactly; every other text is Unknown.
AiLocalProfileKind profile_kind_from_name(std::string_view name);

enum class AiProviderKind : std::uint8_t { OpenAi, Anthropic, OpenRouter, OpenAiCompatible };
std::string_view provider_kind_name(AiProviderKind k);  // "openAi", "anthropic", "openRouter", "openAiCompatible"
std::optional<AiProviderKind> provider_kind_from_name(std::string_view name);

enum class AiJobMode : std::uint8_t { Manual, Auto };
std::string_view job_mode_name(AiJobMode m);  // "manual", "auto"
std::optional<AiJobMode> job_mode_from_name(std::string_view name);

// Source kind of a group: telegram, facebook, or another stored lower-case text.
struct GroupSource {
    enum class Kind : std::uint8_t { Telegram, Facebook, Other };
    Kind kind = Kind::Telegram;
    std::string other;  // only for Kind::Other

    static GroupSource telegram() { return {Kind::Telegram, {}}; }
    static GroupSource facebook() { return {Kind::Facebook, {}}; }
    // Stored form: trimmed, ASCII lower-cased; none when nothing is left.
    static std::optional<GroupSource> from_storage_text(std::string_view text);
    // Extension and interface form: only telegram or facebook, else none.
    static std::optional<GroupSource> from_source_text(std::string_view text);
    // "telegram", "facebook" or the other kind's text.
    std::string_view storage_text() const;

    bool operator==(const GroupSource&) const = default;
};

// ---- records ---------------------------------------------------------------------

struct Group {
    std::string id;
    std::string name;
    std::string url;
    std::optional<GroupSource> source;
    std::optional<Browser> browser;
    std::uint64_t created_at = 0;
    bool operator==(const Group&) const = default;
};

struct SlotAssign {
    std::uint8_t slot = 0;
    std::string group_id;
    bool standby = false;
    bool operator==(const SlotAssign&) const = default;
};

// One configured AI provider. Its key lives in the credential store, never here.
struct AiProviderConfig {
    std::string id;
    AiProviderKind kind = AiProviderKind::OpenAi;
    std::string label;
    std::string model;
    std::optional<std::string> base_url;
    bool enabled = false;
    bool is_default = false;
    bool has_secret = false;
    std::uint64_t created_at = 0;
    std::uint64_t updated_at = 0;
    bool operator==(const AiProviderConfig&) const = default;
};

// The filter of one group.
struct AiFilterProfile {
    std::vector<std::string> keywords;
    std::vector<std::string> negative_keywords;
    std::string match_mode = "any";
    std::string price_min;
    std::string price_max;
    std::optional<std::uint64_t> lookback_ms;
    bool operator==(const AiFilterProfile&) const = default;
};

struct AiApplyAuditResult {
    bool success = false;
    std::optional<std::string> rejected_reason;
    bool operator==(const AiApplyAuditResult&) const = default;
};

// One audit record of an applied AI filter draft.
struct AiApplyHistoryRecord {
    std::uint8_t schema_version = 1;
    std::optional<std::string> policy_version;
    std::optional<std::string> profile_id;
    std::string id;
    std::string timestamp;  // decimal milliseconds as text
    std::string mode;
    std::string provider_id;
    std::optional<std::string> draft_id;
    std::optional<std::string> draft_title;
    std::optional<std::string> draft_goal;
    std::vector<std::string> selected_group_ids;
    bool previous_profile_known = false;
    std::optional<std::map<std::string, AiFilterProfile>> previous_profiles;
    kit::json::Ordered next_profile;  // kept as stored
    std::vector<std::string> queued_command_ids;
    std::vector<std::string> pending_delivery_group_ids;
    AiApplyAuditResult result;
    bool operator==(const AiApplyHistoryRecord&) const = default;
};

struct AiAssistantJobModes {
    AiJobMode group_selection = AiJobMode::Manual;
    AiJobMode filter_drafting = AiJobMode::Manual;
    AiJobMode candidate_review = AiJobMode::Manual;
    bool operator==(const AiAssistantJobModes&) const = default;
};

struct AiLearningSettings {
    bool enabled = false;
    bool operator==(const AiLearningSettings&) const = default;
};

struct AiLocalProfile {
    std::string id;
    std::string name;
    AiLocalProfileKind kind = AiLocalProfileKind::Unknown;
    std::uint64_t created_at = 0;
    std::uint64_t updated_at = 0;
    std::optional<std::uint64_t> archived_at;
    bool operator==(const AiLocalProfile&) const = default;
};

struct CandidateReviewSlotSettings {
    bool enabled = false;
    std::optional<std::string> profile_id;
    std::optional<std::string> sort_mode;
    bool operator==(const CandidateReviewSlotSettings&) const = default;
};

struct CandidateReviewProfileSettings {
    std::string intent_text;
    std::optional<std::uint64_t> updated_at_ms;
    std::optional<std::string> provider_id;
    std::optional<std::string> strictness;
    std::optional<std::string> review_preset_id;
    bool operator==(const CandidateReviewProfileSettings&) const = default;
};

// The reply of the local-profile commands.
struct AiProfileState {
    std::vector<AiLocalProfile> profiles;           // not archived: default kind first, then newest update
    std::vector<AiLocalProfile> archived_profiles;  // archived custom profiles, newest archive first
    std::string active_profile_id;
    bool operator==(const AiProfileState&) const = default;
    kit::json::Ordered to_json() const;  // {"profiles", "archivedProfiles", "activeProfileId"}
};

// ---- clock and default builders ---------------------------------------------------

// Milliseconds since the Unix epoch (platform clock); 0 before the epoch.
std::uint64_t now_ms();

// One profile "profile_default" named "Default", kind default, both times now (one clock read).
std::vector<AiLocalProfile> default_ai_local_profiles();
std::string default_active_ai_profile_id();
// One entry "profile_default" with every member at its default.
std::map<std::string, CandidateReviewProfileSettings> default_candidate_review_profiles();

// ---- the settings record -------------------------------------------------------------

struct Config {
    std::uint32_t version = 1;
    std::string theme = "night";
    Browser browser = Browser::Chrome;
    std::optional<std::uint8_t> active_limit_override;
    std::uint16_t api_port = kDefaultApiPort;
    std::string pairing_token;
    std::uint64_t token_created_at = 0;
    std::vector<Group> groups;
    std::vector<SlotAssign> slots;
    std::vector<AiProviderConfig> ai_providers;
    std::map<std::string, AiFilterProfile> ai_desired_profiles;
    std::vector<AiApplyHistoryRecord> ai_apply_history;
    AiAssistantJobModes ai_assistant_job_modes;
    AiLearningSettings ai_learning;
    std::vector<AiLocalProfile> ai_local_profiles = default_ai_local_profiles();
    std::string active_ai_profile_id = default_active_ai_profile_id();
    std::map<std::string, CandidateReviewProfileSettings> ai_candidate_review_profiles =
        default_candidate_review_profiles();
    std::map<std::string, CandidateReviewSlotSettings> ai_candidate_review_slots;

    bool operator==(const Config&) const = default;

    // The default record (a default-constructed Config; reads the clock once).
    static Config make_default() { return Config{}; }

    // -- JSON forms --
    // Strict reader: the complete record or a failure, never a partial one.
    static std::expected<Config, std::string> parse(std::string_view text);
    kit::json::Ordered to_json() const;
    // Compact form: command results and the "config-changed" payload.
    std::string serialize() const;
    // File form: two-space indent, no trailing newline.
    std::string serialize_pretty() const;

    // -- repairs run by the load (and by some commands) --
    // Cleans both candidate-review maps against `group_ids` and the live profiles.
    bool repair_candidate_review_settings(const std::set<std::string>& group_ids);
    bool repair_candidate_review_settings_for_current_groups();
    // openAiCompatible providers pointing at the OpenRouter API become openRouter.
    bool migrate_openrouter_custom_providers();

    // -- slot rules --
    // activeLimitOverride (0 counts as 1) when set, else 18.
    std::uint32_t active_limit() const;
    // Parks the highest-numbered active slots until the limit holds; names of
    // their groups in the order parked.
    std::vector<std::string> enforce_limit();
    // The group's own browser; chrome when it has none or the id is unknown.
    Browser browser_for_group(std::string_view group_id) const;
    // The slot with this number / the group with this id; nullptr when none.
    const SlotAssign* find_slot(std::uint8_t number) const;
    const Group* find_group(std::string_view group_id) const;
    // The group shown in slot `number`; nullptr when the slot or its group is missing.
    const Group* group_in_slot(std::uint8_t number) const;
    // The lowest slot number from 1 upward that no slot uses; none when all 255 are taken.
    std::optional<std::uint8_t> lowest_free_slot() const;
    // Renumbers the slots 1.. in the order of `group_ids`; unchanged on failure.
    std::expected<void, std::string> reorder_slots_by_group_ids(const std::vector<std::string>& group_ids);

    // -- local AI profiles --
    // Rebuilds the list (default first, at most 100, unique ids and names) and
    // the active id; true when anything changed.
    bool ensure_ai_local_profiles();
    // Returns the new profile's id.
    std::expected<std::string, std::string> create_ai_local_profile(std::string_view name);
    std::expected<void, std::string> rename_ai_local_profile(std::string_view profile_id, std::string_view name);
    std::expected<void, std::string> select_ai_local_profile(std::string_view profile_id);
    std::expected<void, std::string> validate_delete_ai_local_profile(std::string_view profile_id) const;
    // Removes the custom profile, its apply-history records (and those without a
    // profile id) and re-points the active id. The learning-store purge and the
    // candidate-review repair are the caller's.
    std::expected<void, std::string> delete_ai_local_profile(std::string_view profile_id);
    static bool non_archived_profile_name_exists(const std::vector<AiLocalProfile>& profiles, std::string_view name,
                                                 std::optional<std::string_view> except_id = std::nullopt);
    AiProfileState ai_profile_state() const;
};

// ---- JSON forms of single records (same keys and order as inside the settings) ----

kit::json::Ordered to_json(const Group& g);
kit::json::Ordered to_json(const SlotAssign& s);
kit::json::Ordered to_json(const AiProviderConfig& p);
kit::json::Ordered to_json(const AiFilterProfile& p);  // lookbackMs only when present
// The value writer of a filter: the same members as a JSON value whose keys are
// in byte order (keywords, lookbackMs, matchMode, negativeKeywords, priceMax,
// priceMin), lookbackMs only when present. The audit record's filters are made
// by it.
kit::json::Value ai_filter_profile_value(const AiFilterProfile& p);
kit::json::Ordered to_json(const AiApplyHistoryRecord& r);
kit::json::Ordered to_json(const AiAssistantJobModes& m);
kit::json::Ordered to_json(const AiLearningSettings& l);
kit::json::Ordered to_json(const AiLocalProfile& p);
kit::json::Ordered to_json(const CandidateReviewSlotSettings& s);
kit::json::Ordered to_json(const CandidateReviewProfileSettings& s);

// Readers of single records from a parsed value (object form, or positional
// array form where the record has one). A repeated key cannot be seen in a
// parsed value; the settings reader checks that itself.
std::expected<AiFilterProfile, std::string> ai_filter_profile_from_json(const kit::json::Ordered& v);
std::expected<AiAssistantJobModes, std::string> ai_job_modes_from_json(const kit::json::Ordered& v);

// ---- load and save ---------------------------------------------------------------

struct Loaded {
    Config config;
    // A file exists at the path but could not be read or parsed; the caller
    // keeps it with `preserve_unreadable` before writing the repaired record.
    bool unreadable_file = false;
};

// Reads, parses, repairs and migrates; never fails (defaults on any fault).
Loaded load(const std::filesystem::path& path);

// Moves an unreadable settings file to "<name>.unreadable-<now_ms>" beside it
// (a free name is chosen when that one is taken); returns the new path.
std::expected<std::filesystem::path, std::string> preserve_unreadable(const std::filesystem::path& path,
                                                                      std::uint64_t now_ms);

// Atomic write: folder created, "<stem>.json.tmp" written, synced, mode 0600,
// renamed over the target. Errors read "<description> (os error <n>)".
std::expected<void, std::string> save(const std::filesystem::path& path, const Config& config);

// ---- addresses, targets, sources, ports ------------------------------------------

// True for "#@" + 3..64 [A-Za-z0-9_] or "#-" + 3..32 digits (after trimming).
bool is_valid_monitor_target(std::string_view target);
// The lower-case monitor target of a Telegram Web address, or none.
std::optional<std::string> monitor_target_for_url(std::string_view url);
// An address or a bare target, as a lower-case monitor target, or none.
std::optional<std::string> normalize_monitor_target(std::string_view value);
std::optional<GroupSource> source_for_monitor_target(std::string_view target);
std::optional<GroupSource> source_for_url(std::string_view url);
// The trimmed address, or "Group URL is required." / the paste-an-address sentence.
std::expected<std::string, std::string> validate_group_url(std::string_view url);
// 17872, the configured port when >= 1024, then 17873..17876; no repeats.
std::vector<std::uint16_t> api_port_candidates(std::uint16_t configured_port);

// ---- AI providers ------------------------------------------------------------------

// The provider a job uses: the requested one when some record has that id (an
// error "Selected AI provider is disabled." when it is off; an unknown id is
// ignored), else the first enabled default, else the first enabled one, else
// "Set up an AI provider first.". The pointer points into `providers`.
std::expected<const AiProviderConfig*, std::string> select_provider(const std::vector<AiProviderConfig>& providers,
                                                                    const std::optional<std::string>& requested_id);

// The provider that reviews the posts of a candidate-review profile, and whose
// id and model its saved intent carries: select_provider's choice for the
// requested id (trimmed; blank means none), except that a requested id that no
// record has gives none instead of another provider, so a profile whose
// provider was removed stops reviewing rather than sending posts elsewhere.
// None too where select_provider fails. The pointer points into `providers`.
const AiProviderConfig* select_review_provider(const std::vector<AiProviderConfig>& providers,
                                               const std::optional<std::string>& requested_id);

// ---- profile names ------------------------------------------------------------------

// Collapses white space and refuses control characters, blanks, more than 60
// characters and link/secret markers, with the user-facing sentences.
std::expected<std::string, std::string> normalize_ai_profile_name(std::string_view name);
// Trimmed, ASCII lower-cased: two live profiles never share one.
std::string profile_name_key(std::string_view name);
// The text without Unicode white space, "-" and "_".
std::string strip_separator_chars(std::string_view text);

}  // namespace config
