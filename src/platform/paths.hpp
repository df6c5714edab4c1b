#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace platform {

inline constexpr const char* kAppIdentifier = "com.tallowby.deskwright";

// $XDG_CONFIG_HOME/com.tallowby.deskwright, else ~/.config/com.tallowby.deskwright.
// Error "app config dir unavailable" when neither can be determined. Not created.
std::expected<std::filesystem::path, std::string> app_config_dir();
// $XDG_DATA_HOME/com.tallowby.deskwright, else ~/.local/share/com.tallowby.deskwright.
std::optional<std::filesystem::path> app_data_dir();
// The user's Downloads folder (XDG user dirs), when known.
std::optional<std::filesystem::path> downloads_dir();

}  // namespace platform
