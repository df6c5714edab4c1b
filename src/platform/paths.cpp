/*
 * Resolves the per-user folders. It takes an XDG variable when that holds an absolute path, else a
 * folder under HOME, and for downloads it asks GLib's user-directory lookup first. Nothing is
 * created.
 */
#include "platform/paths.hpp"

#include <glib.h>

#include <cstdlib>

namespace platform {
namespace {

std::optional<std::filesystem::path> env_dir(const char* name) {
    const char* v = std::getenv(name);
    // Unset, empty or relative values count as absent.
    if (v && *v == '/') return std::filesystem::path(v);
    return std::nullopt;
}

std::optional<std::filesystem::path> home_dir() {
    if (auto h = env_dir("HOME")) return h;
    return std::nullopt;
}

}  // namespace

std::expected<std::filesystem::path, std::string> app_config_dir() {
    if (auto x = env_dir("XDG_CONFIG_HOME")) return *x / kAppIdentifier;
    if (auto h = home_dir()) return *h / ".config" / kAppIdentifier;
    return std::unexpected(std::string("app config dir unavailable"));
}

std::optional<std::filesystem::path> app_data_dir() {
    if (auto x = env_dir("XDG_DATA_HOME")) return *x / kAppIdentifier;
    if (auto h = home_dir()) return *h / ".local" / "share" / kAppIdentifier;
    return std::nullopt;
}

std::optional<std::filesystem::path> downloads_dir() {
    const gchar* d = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    if (d && *d == '/') return std::filesystem::path(d);
    if (auto h = home_dir()) {
        auto p = *h / "Downloads";
        std::error_code ec;
        // The fallback is returned only if it already exists as a directory, and an error during
        // the check counts as absent.
        if (std::filesystem::is_directory(p, ec)) return p;
    }
    return std::nullopt;
}

}  // namespace platform
