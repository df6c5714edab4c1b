#pragma once
// Reading the body of a status report or window heartbeat into plain values.
//
// Extension payloads are read leniently: a value of the wrong form falls back to
// its default, and a snake_case alias is read only when the camelCase key is
// absent (a present camelCase key wins even with a wrong form). Pure: no lock.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "kit/json.hpp"

namespace server {

struct StatusReport {
    std::optional<std::uint8_t> slot;  // a number above 255 names no slot
    std::string group_url;             // empty: the report names no group
    std::optional<std::string> group_name;
    std::string source_text = "telegram";
    std::optional<config::Browser> browser;
    std::optional<std::string> instance_id;
    std::optional<std::string> browser_label;
    std::optional<std::string> browser_user_agent;
    std::optional<std::uint64_t> tab_id;
    std::optional<std::uint64_t> window_id;
    bool force_add = false;  // forceAdd true and helperReconnect not true
    std::string status = "active";
    std::optional<std::string> message;

    // The filter and mirror part.
    std::vector<std::string> keywords;
    std::vector<std::string> negative_keywords;
    std::string match_mode = "any";
    std::string price_min;
    std::string price_max;
    std::optional<std::uint64_t> lookback_ms;
    // Mirrored values keep sorted object keys (the order the interface gets).
    kit::json::Value kestrill_bot;     // null when absent
    kit::json::Value metrics;          // null when absent
    kit::json::Value diagnostics;      // sanitised object, or null when empty
    kit::json::Value recent_matches;   // null when absent
    // Mirrors of the extension instance.
    kit::json::Value delivery_settings;
    kit::json::Value relay;
    kit::json::Value telegram_connection;

    // True unless every filter and mirror field is at its "nothing" value.
    bool has_source_detail = false;
};

// Reads the source text only (first step of the road, so that an unknown or
// unsupported source is answered before anything else is read).
std::string read_source_text(const kit::json::Ordered& body);

// Reads every field of the report. `body` need not be an object: every key then
// counts as absent.
StatusReport read_status_report(const kit::json::Ordered& body);

// The report's diagnostics object (session id, summary, recent events, reader
// health, each sanitised and left out when empty); null when none is present.
kit::json::Value read_report_diagnostics(const kit::json::Ordered& body);

}  // namespace server
