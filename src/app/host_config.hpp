#pragma once
// What the shell needs to host the interface, fixed at build time: identity,
// the one window "main", and the embedded files with their script hashes.
#include <string>

#include "webassets/assets.hpp"

namespace app {

struct WindowConfig {
    std::string label;
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    // Opaque background painted before the page: red, green, blue in 0..255.
    unsigned char background[3] = {0, 0, 0};
};

struct HostConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string description;
    std::string package_name;
    WindowConfig window;
    std::string start_url;
    const webassets::Table* assets = nullptr;
};

// Builds the context from the embedded table; throws when the table cannot
// host the page (no page, or scripts without hashes).
HostConfig generated_context(const webassets::Table& assets);

// Runs generated_context on a thread of its own with an 8 MiB stack and joins
// it at once. Its failures are fatal (exit status 101).
HostConfig build_host_config(const webassets::Table& assets);

}  // namespace app
