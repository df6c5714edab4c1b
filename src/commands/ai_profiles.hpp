#pragma once
// Desktop commands of the local AI profiles: list, create, rename, select and
// delete. Each repairs the profile list first and saves that repair on its own,
// so a repair stays saved even when the operation is then refused. Deleting a
// profile purges its events from the learning store once the deletion is
// saved; when the purge fails, the profile is put back.
#include <expected>
#include <string>

#include "commands/result.hpp"
#include "kit/json.hpp"
#include "platform/app_handle.hpp"
#include "state/app_state.hpp"

namespace commands {

struct AiLocalProfileNameInput {
    std::string name;
};
struct AiLocalProfileRenameInput {
    std::string profile_id;
    std::string name;
};
struct AiLocalProfileIdInput {
    std::string profile_id;
};

// Objects with exactly matched keys, or arrays of the members in order; every
// member a string. The error is the reader's text.
std::expected<AiLocalProfileNameInput, std::string> read_ai_local_profile_name_input(const kit::json::Ordered& v);
std::expected<AiLocalProfileRenameInput, std::string> read_ai_local_profile_rename_input(const kit::json::Ordered& v);
std::expected<AiLocalProfileIdInput, std::string> read_ai_local_profile_id_input(const kit::json::Ordered& v);

// Each answers the AiProfileState of the live settings.
Result list_ai_local_profiles(const platform::AppHandle& app, const state::SharedState& shared);
Result create_ai_local_profile(const platform::AppHandle& app, const state::SharedState& shared,
                               const AiLocalProfileNameInput& input);
Result rename_ai_local_profile(const platform::AppHandle& app, const state::SharedState& shared,
                               const AiLocalProfileRenameInput& input);
Result select_ai_local_profile(const platform::AppHandle& app, const state::SharedState& shared,
                               const AiLocalProfileIdInput& input);
Result delete_ai_local_profile(const platform::AppHandle& app, const state::SharedState& shared,
                               const AiLocalProfileIdInput& input);

}  // namespace commands
