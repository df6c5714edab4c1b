#pragma once
// Desktop commands that change the workspace settings: groups and their slots,
// standby flags, the active-window limit, the default browser and the theme.
// Each takes the AppState lock itself and changes the settings all or nothing:
// the change is kept only when its save succeeded (a failure answers the
// sentence, leaves memory as it was and sends no event). The lock is released
// before the events are sent.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "commands/result.hpp"
#include "config/config.hpp"
#include "kit/json.hpp"
#include "platform/app_handle.hpp"
#include "state/app_state.hpp"

namespace commands {

// Adds a group (no id) or edits one; answers {"config", "movedToStandby"}.
Result save_group(const platform::AppHandle& app, const state::SharedState& shared,
                         const std::optional<std::string>& id, const std::string& name, const std::string& url,
                         std::optional<config::Browser> browser);
// Removes the group, tells the extension to stop monitoring it; answers the settings.
Result remove_group(const platform::AppHandle& app, const state::SharedState& shared, const std::string& id);
// The default browser; answers {"config", "movedToStandby"}.
Result set_browser(const platform::AppHandle& app, const state::SharedState& shared, config::Browser browser);
// "day" or "night"; answers the settings.
Result set_theme(const platform::AppHandle& app, const state::SharedState& shared, const std::string& theme);
// Answers {"config", "movedToStandby": []}.
Result set_standby(const platform::AppHandle& app, const state::SharedState& shared,
                          const std::string& group_id, bool standby);
// 1 to 18, or none to clear; answers {"config", "movedToStandby"}.
Result set_active_limit_override(const platform::AppHandle& app, const state::SharedState& shared,
                                        std::optional<std::uint8_t> limit);
// Renumbers the slots in the order of `group_ids`; answers the settings.
Result reorder_workspace_slots(const platform::AppHandle& app, const state::SharedState& shared,
                                      const std::vector<std::string>& group_ids);

}  // namespace commands
