// POST /local/v1/source-status and POST /local/v1/window-heartbeat: the main
// road of the workspace. The body is read into plain values and the ingest
// batch compacted before the lock; one hold of the AppState lock records the
// report, saves changed settings, claims commands and, unless settings changed
// or review jobs are to be queued, takes the runtime picture; review jobs are
// queued in a second short hold, the batch goes to the history worker without
// waiting, and the events leave after every lock is released.
#include "server/routes.hpp"
#include "server/status_payload.hpp"

#include "config/config.hpp"
#include "events/events.hpp"
#include "source_history/manager.hpp"
#include "state/app_state.hpp"

namespace server {
namespace {

using kit::json::Value;

Response error_response(int status, const char* text, const std::optional<std::string>& origin) {
    return json_response(status, Value{{"error", text}}, origin);
}

// Freezes the reported values with their text here, before the lock.
state::SourceDetail detail_from(StatusReport& r, const kit::json::Frozen& kestrill_bot) {
    state::SourceDetail d;
    d.keywords = std::move(r.keywords);
    d.negative_keywords = std::move(r.negative_keywords);
    d.match_mode = std::move(r.match_mode);
    d.price_min = std::move(r.price_min);
    d.price_max = std::move(r.price_max);
    d.lookback_ms = r.lookback_ms;
    d.kestrill_bot = kestrill_bot;
    d.metrics = std::move(r.metrics);
    d.diagnostics = std::move(r.diagnostics);
    d.recent_matches = std::move(r.recent_matches);
    return d;
}

}  // namespace

Response handle_source_status(const Context& ctx, std::string_view body, bool is_source_status,
                              const std::optional<std::string>& origin) {
    // ---- reading the report, no lock held ----
    auto doc = kit::json::parse(body);
    if (!doc) return error_response(400, "invalid json", origin);
    const kit::json::Ordered& payload = doc->value;

    const std::string source_text = read_source_text(payload);
    const auto kind = config::GroupSource::from_source_text(source_text);
    if (!kind) return error_response(400, "unknown source", origin);
    if (kind->kind == config::GroupSource::Kind::Facebook) {
        return json_response(
            200, Value{{"commands", Value::array()}, {"matchedSlot", nullptr}, {"ok", true}, {"unsupportedSource", true}},
            origin);
    }

    StatusReport report = read_status_report(payload);
    const bool names_group = !report.group_url.empty();
    const kit::json::Frozen kestrill_bot(std::move(report.kestrill_bot));  // the instance and the detail share it
    std::optional<state::SourceDetail> detail;
    if (report.has_source_detail) detail = detail_from(report, kestrill_bot);
    kit::json::Frozen delivery_settings(std::move(report.delivery_settings));
    kit::json::Frozen relay(std::move(report.relay));
    kit::json::Frozen telegram_connection(std::move(report.telegram_connection));

    // The batch is compacted here; only its group id and slot are settled under the lock.
    std::optional<source_history::SourceHistoryIngestBatch> batch;
    if (names_group && detail && ctx.history) {
        if (const kit::json::Ordered* matches = kit::json::member(payload, "recentMatches")) {
            batch = source_history::SourceHistoryIngestBatch::from_recent_matches(source_text, "", std::nullopt,
                                                                                  *matches);
        }
    }

    // ---- recording, one hold of the lock ----
    std::optional<std::string> error;
    std::vector<state::HelperCommand> claimed;
    std::vector<state::CandidateReviewQueueItem> review_items;
    std::optional<std::uint8_t> matched_slot;
    bool config_changed = false;
    bool keep_batch = false;
    // The usual report's picture is taken in the same hold as its record.
    std::optional<events::RuntimeStatusPicture> picture;
    {
        auto guard = ctx.shared->lock();
        if (!guard) {
            error = "state unavailable";
        } else {
            state::AppState& app = **guard;
            app.record_extension_instance(source_text, report.instance_id, report.browser, report.browser_label,
                                          report.browser_user_agent, kestrill_bot, std::move(delivery_settings),
                                          std::move(relay), std::move(telegram_connection));
            if (names_group) {
                state::WindowReport window{report.group_url, report.group_name, source_text,
                                           report.status,    report.message,    std::move(detail),
                                           report.tab_id,    report.window_id};
                if (is_source_status) {
                    auto outcome = app.record_source_status_with_scope(report.slot, std::move(window), report.browser,
                                                                       report.force_add);
                    if (outcome.matched) matched_slot = outcome.slot;
                    config_changed = outcome.config_changed;
                    review_items = std::move(outcome.review_items);
                } else {
                    auto match = app.record_heartbeat_with_scope(report.slot, std::move(window));
                    if (match.matched) matched_slot = match.slot;
                }
                if (matched_slot) {
                    app.remember_slot_instance(*matched_slot, report.instance_id);
                    if (batch) {
                        std::string group_id = report.group_url;
                        for (const auto& s : app.config.slots) {
                            if (s.slot == *matched_slot) {
                                group_id = s.group_id;
                                break;
                            }
                        }
                        batch->group_id = std::move(group_id);
                        batch->slot = *matched_slot;
                        keep_batch = true;
                    }
                }
            }
            if (config_changed) {
                if (auto saved = config::save(app.config_path, app.config); !saved) error = saved.error();
            }
            claimed = app.claim_commands_for_route(source_text, report.instance_id, report.browser,
                                                   state::kCommandClaimLimit);
            if (!config_changed && review_items.empty() && (names_group || !claimed.empty())) picture.emplace(app);
        }
    }

    // ---- after the lock ----
    std::size_t queued = 0;
    if (!review_items.empty()) {
        if (auto guard = ctx.shared->lock()) queued = (*guard)->submit_candidate_review_queue_items(std::move(review_items));
    }
    if (keep_batch && batch) ctx.history->submit_ingest(std::move(*batch));

    if (error) return json_response(500, Value{{"error", *error}}, origin);

    if (config_changed) {
        events::emit_config_changed(ctx.app, ctx.shared);
        events::emit_runtime_status(ctx.app, ctx.shared);
    } else if (picture) {
        picture->emit(ctx.app);
    } else if (names_group || !claimed.empty() || queued > 0) {
        events::emit_runtime_status(ctx.app, ctx.shared);
    }

    Value answer{{"commands", state::commands_to_api_json(claimed)}, {"ok", true}};
    answer["matchedSlot"] = matched_slot ? Value(*matched_slot) : Value(nullptr);
    return json_response(200, answer, origin);
}

}  // namespace server
