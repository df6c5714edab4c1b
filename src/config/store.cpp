// Loading (with its repairs and migrations) and the atomic save of config.json.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "config/config.hpp"
#include "kit/file.hpp"
#include "kit/text.hpp"
#include "platform/clock.hpp"
#include "platform/ids.hpp"

namespace config {
namespace {

namespace fs = std::filesystem;

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// An empty string passes, so callers test emptiness separately.
bool all_chars(std::string_view s, bool (*ok)(char)) {
    for (char c : s)
        if (!ok(c)) return false;
    return true;
}

}  // namespace

std::uint64_t now_ms() { return platform::now_ms(); }

// One default profile, with both timestamps set to the same current instant and the last field
// unset.
std::vector<AiLocalProfile> default_ai_local_profiles() {
    const std::uint64_t now = now_ms();
    return {AiLocalProfile{std::string(kDefaultProfileId), std::string(kDefaultProfileName), AiLocalProfileKind::Default,
                           now, now, std::nullopt}};
}

std::string default_active_ai_profile_id() { return std::string(kDefaultProfileId); }

std::map<std::string, CandidateReviewProfileSettings> default_candidate_review_profiles() {
    return {{std::string(kDefaultProfileId), CandidateReviewProfileSettings{}}};
}

// ---- repairs -------------------------------------------------------------------------

bool Config::migrate_openrouter_custom_providers() {
    // Turns OpenAI-compatible providers whose base URL equals the OpenRouter base into OpenRouter
    // providers without a custom URL. The comparison ignores surrounding whitespace, trailing
    // slashes and ASCII case. Returns whether any provider changed.
    bool changed = false;
    for (auto& p : ai_providers) {
        if (!p.base_url || p.kind != AiProviderKind::OpenAiCompatible) continue;
        std::string_view base = kit::text::trim_view(*p.base_url);
        while (!base.empty() && base.back() == '/') base.remove_suffix(1);
        if (kit::text::iequals_ascii(base, kOpenRouterApiBaseUrl)) {
            p.kind = AiProviderKind::OpenRouter;
            p.base_url.reset();
            changed = true;
        }
    }
    return changed;
}

// Normalizes candidate review settings in place. Reports a change by comparing against copies
// taken at the start.
bool Config::repair_candidate_review_settings(const std::set<std::string>& group_ids) {
    const auto profiles_before = ai_candidate_review_profiles;
    const auto slots_before = ai_candidate_review_slots;

    // Slots may refer only to non-archived Default or Custom profiles. Any other reference is
    // cleared below.
    std::set<std::string, std::less<>> valid_profiles;
    for (const auto& p : ai_local_profiles) {
        if (!p.archived_at &&
            (p.kind == AiLocalProfileKind::Default || p.kind == AiLocalProfileKind::Custom))
            valid_profiles.insert(p.id);
    }

    for (auto& [id, s] : ai_candidate_review_profiles) {
        s.intent_text = kit::text::cut_chars(kit::text::trim_view(s.intent_text), 1000);
        if (s.provider_id) {
            std::string v = kit::text::trim(*s.provider_id);
            // After trimming, provider ids must be 1 to 80 characters of ASCII letters, digits,
            // '_' or '-'. An invalid id is cleared, and the rest of the entry is kept.
            bool ok = !v.empty() && v.size() <= 80 &&
                      all_chars(v, [](char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; });
            s.provider_id = ok ? std::optional<std::string>(std::move(v)) : std::nullopt;
        }
        if (s.strictness) {
            std::string_view v = kit::text::trim_view(*s.strictness);
            // Matched case-insensitively and stored lower-case, so " Strict " becomes "strict".
            // Any other value is cleared.
            if (kit::text::iequals_ascii(v, "strict")) s.strictness = "strict";
            else if (kit::text::iequals_ascii(v, "normal")) s.strictness = "normal";
            else s.strictness.reset();
        }
        if (s.review_preset_id) {
            std::string v = kit::text::trim(*s.review_preset_id);
            // Ids containing "://" are cleared. Longer valid ids are cut to 80 characters, not
            // cleared.
            bool ok = !v.empty() && v.find("://") == std::string::npos &&
                      all_chars(v, [](char c) { return is_ascii_alnum(c) || c == '-' || c == '.' || c == ':' || c == '_'; });
            // Only ASCII remains, so 80 characters are 80 bytes.
            s.review_preset_id = ok ? std::optional<std::string>(v.substr(0, 80)) : std::nullopt;
        }
    }
    // The default profile always ends up with an entry.
    if (!ai_candidate_review_profiles.contains(std::string(kDefaultProfileId)))
        ai_candidate_review_profiles.emplace(std::string(kDefaultProfileId), CandidateReviewProfileSettings{});

    // Slot settings of groups not in group_ids are removed.
    std::erase_if(ai_candidate_review_slots, [&](const auto& entry) { return !group_ids.contains(entry.first); });
    for (auto& [group_id, s] : ai_candidate_review_slots) {
        if (s.profile_id) {
            std::string v = kit::text::trim(*s.profile_id);
            bool ok = !v.empty() && valid_profiles.contains(v);
            s.profile_id = ok ? std::optional<std::string>(std::move(v)) : std::nullopt;
        }
        if (s.sort_mode) {
            std::string_view v = kit::text::trim_view(*s.sort_mode);
            // Must be exactly "ai" or "time" after trimming. The comparison is case-sensitive.
            if (v == "ai" || v == "time") s.sort_mode = std::string(v);
            else s.sort_mode.reset();
        }
    }
    return ai_candidate_review_profiles != profiles_before || ai_candidate_review_slots != slots_before;
}

bool Config::repair_candidate_review_settings_for_current_groups() {
    std::set<std::string> ids;
    for (const auto& g : groups) ids.insert(g.id);
    return repair_candidate_review_settings(ids);
}

// ---- load ----------------------------------------------------------------------------------

Loaded load(const fs::path& path) {
    Loaded out;
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as existing. An error while
    // checking counts as absent.
    const bool exists = fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;

    std::optional<Config> parsed;
    // A missing file, a read failure, invalid UTF-8 and a parse failure all lead to a default
    // config. unreadable_file is set only if something existed at the path, so a first run is not
    // flagged.
    if (auto text = kit::file::read_all(path); text && kit::text::is_valid_utf8(*text)) {
        if (auto c = Config::parse(*text)) parsed = std::move(*c);
    }
    if (parsed) {
        out.config = std::move(*parsed);
    } else {
        out.unreadable_file = exists;
        out.config = Config{};
    }
    Config& c = out.config;

    // An empty token gets a fresh hex id stamped with the current time.
    if (c.pairing_token.empty()) {
        c.pairing_token = platform::ids().uuid_hex();
        c.token_created_at = now_ms();
    }
    // Port 0 takes the default. The theme becomes "night" unless it is exactly "day" or "night".
    if (c.api_port == 0) c.api_port = kDefaultApiPort;
    if (c.theme != "day" && c.theme != "night") c.theme = "night";

    std::set<std::string> group_ids;
    for (const auto& g : c.groups) group_ids.insert(g.id);
    std::erase_if(c.ai_desired_profiles, [&](const auto& entry) { return !group_ids.contains(entry.first); });

    // Keeps the newest entries by erasing from the front until exactly kApplyHistoryCap remain.
    // For example, cap+3 entries lose the first 3.
    if (c.ai_apply_history.size() > kApplyHistoryCap) {
        auto excess = static_cast<std::ptrdiff_t>(c.ai_apply_history.size() - kApplyHistoryCap);
        c.ai_apply_history.erase(c.ai_apply_history.begin(), c.ai_apply_history.begin() + excess);
    }

    // Profiles are ensured before the review repair, which reads ai_local_profiles to decide which
    // references stay.
    c.migrate_openrouter_custom_providers();
    c.ensure_ai_local_profiles();
    c.repair_candidate_review_settings(group_ids);
    return out;
}

// Renames the file beside itself to "<name>.unreadable-<now>", trying suffixes "-1" to "-99" when
// a name exists, and returns the new path. A failed rename returns the OS error text. If all 100
// names exist, the text for EEXIST is returned.
std::expected<fs::path, std::string> preserve_unreadable(const fs::path& path, std::uint64_t now) {
    const std::string base = path.filename().string() + ".unreadable-" + std::to_string(now);
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path target = path.parent_path() / (attempt == 0 ? base : base + "-" + std::to_string(attempt));
        std::error_code ec;
        if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) continue;
        if (::rename(path.c_str(), target.c_str()) != 0) return std::unexpected(kit::file::os_error_text(errno));
        return target;
    }
    return std::unexpected(kit::file::os_error_text(EEXIST));
}

// ---- save ----------------------------------------------------------------------------------

std::expected<void, std::string> save(const fs::path& path, const Config& config) {
    // replace_extension swaps only the last extension, so "config.json" gives "config.json.tmp" in
    // the same directory.
    fs::path tmp = path;
    tmp.replace_extension(".json.tmp");
    return kit::file::replace_atomically(path, tmp, config.serialize_pretty());
}

}  // namespace config
