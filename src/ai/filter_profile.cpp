/*
 * Both functions pass straight through to the config module's filter-profile JSON writer and
 * reader, adding no checks.
 */
#include "ai/filter_profile.hpp"

namespace ai {

kit::json::Value filter_profile_value(const AiFilterProfile& profile) {
    return config::ai_filter_profile_value(profile);
}

std::expected<AiFilterProfile, std::string> read_filter_profile(const kit::json::Ordered& value) {
    return config::ai_filter_profile_from_json(value);
}

}  // namespace ai
