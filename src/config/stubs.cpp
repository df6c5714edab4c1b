// Temporary bodies so that other branches can build against the header.
#include "config/config.hpp"

#include "platform/clock.hpp"

namespace config {

// Gives each browser's lower-case name. A value outside the listed enumerators falls back to
// "chrome".
std::string_view browser_name(Browser b) {
    switch (b) {
        case Browser::System: return "system";
        case Browser::Chrome: return "chrome";
        case Browser::Firefox: return "firefox";
        case Browser::Edge: return "edge";
        case Browser::Brave: return "brave";
    }
    return "chrome";
}
// Ignores its input and returns an empty optional, so no name maps to a browser.
std::optional<Browser> browser_from_name(std::string_view) { return std::nullopt; }
// Every profile kind is named "unknown", and every name parses to Unknown.
std::string_view profile_kind_name(AiLocalProfileKind) { return "unknown"; }
AiLocalProfileKind profile_kind_from_name(std::string_view) { return AiLocalProfileKind::Unknown; }
// Every provider kind is named "openAi" and every job mode "manual". Neither parses from any text.
std::string_view provider_kind_name(AiProviderKind) { return "openAi"; }
std::optional<AiProviderKind> provider_kind_from_name(std::string_view) { return std::nullopt; }
std::string_view job_mode_name(AiJobMode) { return "manual"; }
std::optional<AiJobMode> job_mode_from_name(std::string_view) { return std::nullopt; }
// Neither source parser accepts any text.
std::optional<GroupSource> GroupSource::from_storage_text(std::string_view) { return std::nullopt; }
std::optional<GroupSource> GroupSource::from_source_text(std::string_view) { return std::nullopt; }
// Returns a view of the other member, valid only while this GroupSource lives.
std::string_view GroupSource::storage_text() const { return other; }
kit::json::Ordered AiProfileState::to_json() const { return {}; }
std::uint64_t now_ms() { return platform::now_ms(); }
// One default profile, with both timestamps set to the same current instant.
std::vector<AiLocalProfile> default_ai_local_profiles() {
    auto now = now_ms();
    return {AiLocalProfile{std::string(kDefaultProfileId), std::string(kDefaultProfileName), AiLocalProfileKind::Default, now, now, std::nullopt}};
}
std::string default_active_ai_profile_id() { return std::string(kDefaultProfileId); }
std::map<std::string, CandidateReviewProfileSettings> default_candidate_review_profiles() {
    return {{std::string(kDefaultProfileId), CandidateReviewProfileSettings{}}};
}
// Always fails with the text "unimplemented".
std::expected<Config, std::string> Config::parse(std::string_view) { return std::unexpected("unimplemented"); }
kit::json::Ordered Config::to_json() const { return {}; }
// Both serializers give the text "{}", and to_json gives an empty value.
std::string Config::serialize() const { return "{}"; }
std::string Config::serialize_pretty() const { return "{}"; }
// The repair and migration hooks report no change.
bool Config::repair_candidate_review_settings(const std::set<std::string>&) { return false; }
bool Config::repair_candidate_review_settings_for_current_groups() { return false; }
bool Config::migrate_openrouter_custom_providers() { return false; }
// A fixed limit of 18 whatever the override, and enforce_limit parks nothing.
std::uint32_t Config::active_limit() const { return 18; }
std::vector<std::string> Config::enforce_limit() { return {}; }
Browser Config::browser_for_group(std::string_view) const { return Browser::Chrome; }
// Reordering and profile edits succeed without changing anything. Only profile creation fails.
std::expected<void, std::string> Config::reorder_slots_by_group_ids(const std::vector<std::string>&) { return {}; }
bool Config::ensure_ai_local_profiles() { return false; }
std::expected<std::string, std::string> Config::create_ai_local_profile(std::string_view) { return std::unexpected("unimplemented"); }
std::expected<void, std::string> Config::rename_ai_local_profile(std::string_view, std::string_view) { return {}; }
std::expected<void, std::string> Config::select_ai_local_profile(std::string_view) { return {}; }
std::expected<void, std::string> Config::validate_delete_ai_local_profile(std::string_view) const { return {}; }
std::expected<void, std::string> Config::delete_ai_local_profile(std::string_view) { return {}; }
bool Config::non_archived_profile_name_exists(const std::vector<AiLocalProfile>&, std::string_view, std::optional<std::string_view>) { return false; }
AiProfileState Config::ai_profile_state() const { return {}; }
kit::json::Ordered to_json(const Group&) { return {}; }
kit::json::Ordered to_json(const SlotAssign&) { return {}; }
kit::json::Ordered to_json(const AiProviderConfig&) { return {}; }
kit::json::Ordered to_json(const AiFilterProfile&) { return {}; }
kit::json::Ordered to_json(const AiApplyHistoryRecord&) { return {}; }
kit::json::Ordered to_json(const AiAssistantJobModes&) { return {}; }
kit::json::Ordered to_json(const AiLearningSettings&) { return {}; }
kit::json::Ordered to_json(const AiLocalProfile&) { return {}; }
kit::json::Ordered to_json(const CandidateReviewSlotSettings&) { return {}; }
kit::json::Ordered to_json(const CandidateReviewProfileSettings&) { return {}; }
// The JSON readers return default-constructed values whatever the input.
std::expected<AiFilterProfile, std::string> ai_filter_profile_from_json(const kit::json::Ordered&) { return AiFilterProfile{}; }
std::expected<AiAssistantJobModes, std::string> ai_job_modes_from_json(const kit::json::Ordered&) { return AiAssistantJobModes{}; }
// load returns a default Loaded, preserve_unreadable returns its own path without renaming, and
// save writes nothing but reports success.
Loaded load(const std::filesystem::path&) { return {}; }
std::expected<std::filesystem::path, std::string> preserve_unreadable(const std::filesystem::path& p, std::uint64_t) { return p; }
std::expected<void, std::string> save(const std::filesystem::path&, const Config&) { return {}; }
// No target is valid, so the target and source lookups below return nothing, while
// validate_group_url returns any URL unchanged.
bool is_valid_monitor_target(std::string_view) { return false; }
std::optional<std::string> monitor_target_for_url(std::string_view) { return std::nullopt; }
std::optional<std::string> normalize_monitor_target(std::string_view) { return std::nullopt; }
std::optional<GroupSource> source_for_monitor_target(std::string_view) { return std::nullopt; }
std::optional<GroupSource> source_for_url(std::string_view) { return std::nullopt; }
std::expected<std::string, std::string> validate_group_url(std::string_view u) { return std::string(u); }
// The only candidate is 17872, whatever port is configured.
std::vector<std::uint16_t> api_port_candidates(std::uint16_t) { return {17872}; }
// These name helpers return their input unchanged as a string.
std::expected<std::string, std::string> normalize_ai_profile_name(std::string_view n) { return std::string(n); }
std::string profile_name_key(std::string_view n) { return std::string(n); }
std::string strip_separator_chars(std::string_view t) { return std::string(t); }

}  // namespace config
