#pragma once
// Whole-file reads and atomic replacement, with the system's error texts.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kit::file {

// "<description> (os error <n>)", the form every failed file step reports.
std::string os_error_text(int err);

// The file's bytes, or the system error of the open or read (a folder at the
// path fails with "Is a directory").
std::expected<std::string, std::string> read_all(const std::filesystem::path& path);

// Creates the parent folders, writes `bytes` into a fresh `temp` (mode 0600),
// flushes it to the device and renames it over `path` (then mode 0600). On any
// failure the temporary file is removed and whatever was at `path` stays as it
// was: nothing is ever deleted to make room for the new file.
std::expected<void, std::string> replace_atomically(const std::filesystem::path& path,
                                                    const std::filesystem::path& temp, std::string_view bytes);

}  // namespace kit::file
