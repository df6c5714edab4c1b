#pragma once
// The page's side of the desktop commands and events, as text: what the page
// posts to the shell, what the shell answers, and the script that delivers an
// interface event. No GTK here; the window glue in src/app carries the texts.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "kit/json.hpp"

namespace lib::bridge {

// The name of the script message channel the injected script posts to.
inline constexpr std::string_view kHandlerName = "deskwright";
// The channel on which the injected script tells, once, that the page set its
// performance mark "first-content" (its first real content is painted).
inline constexpr std::string_view kFirstContentHandlerName = "firstContent";

// True for the names of the desktop command table; nothing else passes the bridge.
bool is_command(std::string_view name);

struct Invoke {
    std::string command;
    kit::json::Ordered args;  // always an object
    // Keys repeated in the posted args, relative to them (for `Dispatcher::dispatch`).
    std::vector<std::string> repeated_keys;
};

// Reads one posted message, {"cmd": NAME, "args": {...}}; absent or null args
// mean an empty object. Fails with "Command {} not found" for a name outside
// the command table and with "invalid bridge message: ..." for anything malformed.
std::expected<Invoke, std::string> parse_message(std::string_view text);

// The answer handed back to the page's pending call: {"ok":true,"value":V} or
// {"ok":false,"error":E}. The injected script resolves or rejects with V or E.
std::string encode_reply(const std::expected<kit::json::Ordered, std::string>& result);

// A script that hands one interface event to the page's listeners. The event
// name and the payload travel as JS string literals, so no text of theirs can
// end the call; the page parses the payload and drops it when it is not JSON.
std::string event_script(std::string_view event, std::string_view payload_json);

// True only for addresses of the app's own origin (deskwright://localhost/...).
bool is_app_uri(std::string_view uri);

// Injected at document start into the app's own pages: defines the global
// window.__DESKWRIGHT__ with invoke, listen and unlisten, and nothing else,
// and passes the page's "first-content" mark on to the shell.
std::string_view user_script();

}  // namespace lib::bridge
