// The desktop commands: name, where they run, their page arguments in reading
// order, and the body.
#include "ai/providers.hpp"
#include "commands/ai_drafts.hpp"
#include "commands/ai_learning.hpp"
#include "commands/ai_profiles.hpp"
#include "commands/ai_providers.hpp"
#include "commands/api_commands.hpp"
#include "commands/browser_availability.hpp"
#include "commands/candidate_review.hpp"
#include "commands/queueing.hpp"
#include "commands/reports.hpp"
#include "commands/settings_commands.hpp"
#include "commands/system_load.hpp"
#include "commands/windows.hpp"
#include "commands/workspace.hpp"
#include "lib/dispatcher.hpp"

namespace lib {
namespace {

using K = ArgKind;

// The running server's slot; every app has one (start-up creates it).
server::ServerSlot& slot_of(Services& s) { return *s.server_slot; }

// The store handle start-up made (every app has one).
const source_history::SourceHistoryManager& history_of(Services& s) { return *s.source_history; }

// The record argument `input` as given; null when absent (the bodies read it).
kit::json::Ordered input_of(const Args& a) {
    // A missing input gives JSON null rather than an error, and the command body decides what null
    // means. The function returns a value, so the body gets its own record.
    const kit::json::Ordered* value = a.record("input");
    // The null here matches what with_record hands a reader for an absent key.
    return value ? *value : kit::json::Ordered(nullptr);
}

// Group names from the settings, read under the state lock only for the copy.
commands::GroupNamesFn group_names_of(Services& s) {
    // Returns a function rather than the names themselves, so the settings are read only when a
    // report body calls it, not when the command is dispatched. The init-capture keeps the shared
    // state reachable without holding on to the Services reference.
    return [shared = s.shared]() -> std::expected<commands::GroupNameMap, std::string> {
        // A lock that cannot be taken is handed back as the error text, unchanged, so the report
        // body can report it.
        auto guard = shared->lock();
        if (!guard) return std::unexpected(guard.error());
        commands::GroupNameMap names;
        // Only each group's id and name are copied. The guard ends when the function returns, so
        // the caller uses the map without holding the state lock.
        for (const auto& g : (*guard)->config.groups) names[g.id] = g.name;
        return names;
    };
}

// Reads the record argument `key` with `reader` and runs `body` on it; a
// refused record is an argument error naming the command and the key.
template <typename Reader, typename Body>
CommandResult with_record(std::string_view command, std::string_view key, const Args& a, Reader reader, Body body) {
    // An absent key reaches the reader as JSON null. Each reader decides whether absence is
    // acceptable or an error.
    const kit::json::Ordered* value = a.record(key);
    auto record = reader(value ? *value : kit::json::Ordered(nullptr));
    // The reader's message is wrapped by argument_error with the command name and the key, so the
    // page learns which argument of which command was refused.
    if (!record) return std::unexpected(argument_error(command, key, record.error()));
    // The record is moved into body. The table's bodies take it either by value, to move it on, or
    // by const reference.
    return body(std::move(*record));
}

// The shorthand for the common case, where the record argument is named input.
template <typename Reader, typename Body>
CommandResult with_input(std::string_view command, const Args& a, Reader reader, Body body) {
    // The key is fixed to "input", matching the spec lists of the commands that use it.
    return with_record(command, "input", a, reader, body);
}

}  // namespace

// The table is built once, on the first call. Function-local static initialisation is thread-safe,
// and afterwards is_command and the dispatcher only read it.
const std::vector<CommandSpec>& command_table() {
    // Each entry gives the command name, where it runs, its argument names with their kinds in
    // reading order, and a body that reads those same names from Args through the accessor
    // matching the kind; set_standby, for example, reads groupId with text and standby with
    // boolean. Inner lambdas capture s by reference; with_input and with_record call them before
    // returning. open_workspace and restore_workspace both run open_slots.
    static const std::vector<CommandSpec> table = {
        // Settings and the runtime picture.
        {"get_config", Runs::Serial, {}, [](Services& s, const Args&) { return commands::get_config(s.app, s.shared); }},
        {"get_runtime_status", Runs::Serial, {}, [](Services& s, const Args&) { return commands::get_runtime_status(s.shared); }},
        {"save_group", Runs::Serial, {{"id", K::OptionalText}, {"name", K::Text}, {"url", K::Text}, {"browser", K::OptionalBrowser}}, [](Services& s, const Args& a) { return commands::save_group(s.app, s.shared, a.optional_text("id"), a.text("name"), a.text("url"), a.optional_browser("browser")); }},
        {"remove_group", Runs::Serial, {{"id", K::Text}}, [](Services& s, const Args& a) { return commands::remove_group(s.app, s.shared, a.text("id")); }},
        {"set_browser", Runs::Serial, {{"browser", K::Browser}}, [](Services& s, const Args& a) { return commands::set_browser(s.app, s.shared, a.browser("browser")); }},
        {"set_theme", Runs::Serial, {{"theme", K::Text}}, [](Services& s, const Args& a) { return commands::set_theme(s.app, s.shared, a.text("theme")); }},
        {"set_standby", Runs::Serial, {{"groupId", K::Text}, {"standby", K::Boolean}}, [](Services& s, const Args& a) { return commands::set_standby(s.app, s.shared, a.text("groupId"), a.boolean("standby")); }},
        {"set_active_limit_override", Runs::Serial, {{"limit", K::OptionalLimit}}, [](Services& s, const Args& a) { return commands::set_active_limit_override(s.app, s.shared, a.optional_limit("limit")); }},
        {"reorder_workspace_slots", Runs::Serial, {{"groupIds", K::TextList}}, [](Services& s, const Args& a) { return commands::reorder_workspace_slots(s.app, s.shared, a.text_list("groupIds")); }},
        // Windows.
        {"launch_slot", Runs::Serial, {{"slot", K::Slot}}, [](Services& s, const Args& a) { return commands::launch_slot(s.app, s.shared, a.slot("slot")); }},
        {"focus_slot", Runs::Serial, {{"slot", K::Slot}}, [](Services& s, const Args& a) { return commands::focus_slot(s.app, s.shared, a.slot("slot")); }},
        {"open_workspace", Runs::Serial, {}, [](Services& s, const Args&) { return commands::open_slots(s.app, s.shared); }},
        {"restore_workspace", Runs::Serial, {}, [](Services& s, const Args&) { return commands::open_slots(s.app, s.shared); }},
        {"simulate_heartbeat", Runs::Serial, {{"slot", K::Slot}}, [](Services& s, const Args& a) { return commands::simulate_heartbeat(s.app, s.shared, a.slot("slot")); }},
        {"open_external", Runs::Serial, {{"url", K::Text}}, [](Services&, const Args& a) { return commands::open_external(a.text("url")); }},
        // Pairing, the API server and extension commands.
        {"approve_pairing", Runs::Serial, {{"id", K::Text}}, [](Services& s, const Args& a) { return commands::approve_pairing(s.app, s.shared, a.text("id")); }},
        {"deny_pairing", Runs::Serial, {{"id", K::Text}}, [](Services& s, const Args& a) { return commands::deny_pairing(s.app, s.shared, a.text("id")); }},
        {"regenerate_token", Runs::Serial, {}, [](Services& s, const Args&) { return commands::regenerate_token(s.app, s.shared); }},
        {"set_api_port", Runs::Serial, {{"port", K::Port}}, [](Services& s, const Args& a) { return commands::set_api_port(s.server_context(), slot_of(s), a.port("port")); }},
        {"restart_api_server", Runs::Serial, {}, [](Services& s, const Args&) { return commands::restart_api_server(s.server_context(), slot_of(s)); }},
        {"queue_term_command", Runs::Serial, {{"kind", K::Text}, {"value", K::Text}, {"target", K::OptionalText}}, [](Services& s, const Args& a) { return commands::queue_term_command(s.app, s.shared, a.text("kind"), a.text("value"), a.optional_text("target")); }},
        {"queue_extension_command", Runs::Serial, {{"instanceId", K::Text}, {"kind", K::Text}, {"value", K::Text}}, [](Services& s, const Args& a) { return commands::queue_extension_command(s.app, s.shared, a.text("instanceId"), a.text("kind"), a.text("value")); }},
        // Browsers and system load.
        {"get_browser_availability", Runs::Serial, {}, [](Services&, const Args&) { return commands::get_browser_availability(); }},
        {"get_system_load", Runs::Serial, {}, [](Services& s, const Args&) { return commands::get_system_load(*s.system_load); }},
        // Reports.
        {"query_report_matches", Runs::Serial, {{"input", K::RecordOrArray}}, [](Services& s, const Args& a) { return commands::query_report_matches(history_of(s), input_of(a), group_names_of(s)); }},
        {"delete_report_matches", Runs::Serial, {{"input", K::RecordOrArray}}, [](Services& s, const Args& a) { return commands::delete_report_matches(history_of(s), input_of(a)); }},
        {"save_report_export", Runs::Serial, {{"input", K::RecordOrArray}}, [](Services&, const Args& a) { return commands::save_report_export(input_of(a)); }},
        {"list_candidate_review_intents", Runs::Serial, {{"input", K::OptionalRecordOrArray}}, [](Services& s, const Args& a) { return commands::list_candidate_review_intents(history_of(s), input_of(a)); }},
        // Candidate review settings.
        {"save_candidate_review_profile", Runs::Serial, {{"input", K::RecordOrArray}}, [](Services& s, const Args& a) { return with_input("save_candidate_review_profile", a, commands::read_save_candidate_review_profile_input, [&](const auto& in) { return commands::save_candidate_review_profile(s.app, s.shared, s.source_history.get(), in); }); }},
        {"set_candidate_review_slot", Runs::Serial, {{"input", K::RecordOrArray}}, [](Services& s, const Args& a) { return with_input("set_candidate_review_slot", a, commands::read_set_candidate_review_slot_input, [&](const auto& in) { return commands::set_candidate_review_slot(s.app, s.shared, in); }); }},
        // AI providers, drafts and learning.
        {"list_ai_providers", Runs::Serial, {}, [](Services& s, const Args&) { return commands::list_ai_providers(s.app, s.shared); }},
        {"save_ai_provider", Runs::Serial, {{"input", K::RecordOrArrayRepeatsKeepLast}}, [](Services& s, const Args& a) { return with_input("save_ai_provider", a, ai::read_save_provider_input, [&](auto in) { return commands::save_ai_provider(s.app, s.shared, std::move(in)); }); }},
        {"delete_ai_provider", Runs::Serial, {{"id", K::Text}}, [](Services& s, const Args& a) { return commands::delete_ai_provider(s.app, s.shared, a.text("id")); }},
        {"apply_ai_search_draft", Runs::Serial, {{"input", K::RecordOrArrayRepeatsKeepLast}}, [](Services& s, const Args& a) { return with_input("apply_ai_search_draft", a, commands::read_apply_search_draft_input, [&](auto in) { return commands::apply_ai_search_draft(s.app, s.shared, std::move(in)); }); }},
        {"set_ai_assistant_job_modes", Runs::Serial, {{"modes", K::RecordOrArrayRepeatsKeepLast}}, [](Services& s, const Args& a) { return with_record("set_ai_assistant_job_modes", "modes", a, config::ai_job_modes_from_json, [&](const auto& modes) { return commands::set_ai_assistant_job_modes(s.app, s.shared, modes); }); }},
        {"set_ai_learning_enabled", Runs::Serial, {{"enabled", K::Boolean}}, [](Services& s, const Args& a) { return commands::set_ai_learning_enabled(s.app, s.shared, a.boolean("enabled")); }},
        {"get_ai_learning_summary", Runs::Serial, {}, [](Services& s, const Args&) { return commands::get_ai_learning_summary(s.shared); }},
        {"clear_ai_learning", Runs::Serial, {}, [](Services& s, const Args&) { return commands::clear_ai_learning(s.shared); }},
        // AI local profiles.
        {"list_ai_local_profiles", Runs::Serial, {}, [](Services& s, const Args&) { return commands::list_ai_local_profiles(s.app, s.shared); }},
        {"create_ai_local_profile", Runs::Serial, {{"input", K::RecordOrArrayRepeatsKeepLast}}, [](Services& s, const Args& a) { return with_input("create_ai_local_profile", a, commands::read_ai_local_profile_name_input, [&](const auto& in) { return commands::create_ai_local_profile(s.app, s.shared, in); }); }},
        {"rename_ai_local_profile", Runs::Serial, {{"input", K::RecordOrArrayRepeatsKeepLast}}, [](Services& s, const Args& a) { return with_input("rename_ai_local_profile", a, commands::read_ai_local_profile_rename_input, [&](const auto& in) { return commands::rename_ai_local_profile(s.app, s.shared, in); }); }},
        {"select_ai_local_profile", Runs::Serial, {{"input", K::RecordOrArrayRepeatsKeepLast}}, [](Services& s, const Args& a) { return with_input("select_ai_local_profile", a, commands::read_ai_local_profile_id_input, [&](const auto& in) { return commands::select_ai_local_profile(s.app, s.shared, in); }); }},
        {"delete_ai_local_profile", Runs::Serial, {{"input", K::RecordOrArrayRepeatsKeepLast}}, [](Services& s, const Args& a) { return with_input("delete_ai_local_profile", a, commands::read_ai_local_profile_id_input, [&](const auto& in) { return commands::delete_ai_local_profile(s.app, s.shared, in); }); }},
        // The three commands that call an AI provider run on the pool.
        {"test_ai_provider", Runs::Pool, {{"providerId", K::Text}}, [](Services& s, const Args& a) { return commands::test_ai_provider(s.shared, s.ai_access(), a.text("providerId")); }},
        {"draft_ai_search_profile", Runs::Pool, {{"input", K::RecordOrArrayRepeatsKeepLast}}, [](Services& s, const Args& a) { return with_input("draft_ai_search_profile", a, ai::read_draft_search_input, [&](const auto& in) { return commands::draft_ai_search_profile(s.shared, s.ai_access(), in); }); }},
        {"suggest_ai_groups", Runs::Pool, {{"input", K::RecordOrArrayRepeatsKeepLast}}, [](Services& s, const Args& a) { return with_input("suggest_ai_groups", a, ai::read_suggest_groups_input, [&](const auto& in) { return commands::suggest_ai_groups(s.shared, s.ai_access(), in); }); }},
    };
    // The returned reference stays valid for the rest of the program.
    return table;
}

}  // namespace lib
