// The helper-command queue: checks and their sentences, the pending cap,
// de-duplication and supersession, leased deliveries, results, pruning and
// routing, all against a pinned clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "state/commands_queue.hpp"
#include "state_fixture.hpp"

namespace {

using config::Browser;
using state::HelperCommandStatus;
using state_test::group_id;
using state_test::group_target;
using state_test::group_url;

// Everything these tests use unqualified, such as state_, clock_, add_slot, add_instance, beat and
// command, comes from StateTest.
class CommandQueueTest : public state_test::StateTest {};

// Unwraps a queued id. On an error it records a non-fatal failure with the sentence and returns an
// empty id, so the test goes on and fails again at its next comparison.
std::string ok(const std::expected<std::string, std::string>& r) {
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r.value_or("");
}

// Keeps the claim order, so comparing with a vector also checks that commands come back oldest
// first.
std::vector<std::string> ids_of(const std::vector<state::HelperCommand>& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c.id);
    return out;
}

// Every refusal must carry its exact sentence, and the empty queue at the end proves that no
// refused call left a command behind. Kinds are case-sensitive and a blank target counts as
// missing. Term and list lengths are checked even when there is no target, as the
// set_negative_keywords case shows.
TEST_F(CommandQueueTest, RefusalsCarryTheirSentencesAndChangeNothing) {
    add_slot(1);
    add_instance("ext-instance-1", Browser::Chrome);
    const std::string t = group_target(1);
    struct Case {
        std::string kind;
        std::string value;
        std::optional<std::string> target;
        std::string sentence;
    };
    const std::vector<Case> cases = {
        {"launch_rockets", "", t, "Unknown command."},
        {"Start_Monitoring", "", t, "Unknown command."},
        {"start_monitoring", "", std::nullopt, "Target group is required."},
        {"clear_feed", "", "   ", "Target group is required."},
        {"focus_window", "", "#@ab", "Target group is invalid."},
        {"stop_monitoring", "", "https://example.com/#@group1", "Target group is invalid."},
        {"set_filter_profile", "{}", std::nullopt, "Target group is required."},
        {"set_filter_profile", "[1]", t, "Filter profile must be an object."},
        {"set_filter_profile", "{", t, "Filter profile must be valid JSON."},
        {"set_keywords", std::string(501, 'a'), t, "Terms list is too long."},
        {"set_negative_keywords", std::string(501, 'a'), std::nullopt, "Terms list is too long."},
        {"add_keyword", "   ", t, "Term is required."},
        {"add_negative", std::string(81, 'x'), t, "Term is too long."},
        // Extension commands through the target route never have an instance here.
        {"set_relay_enabled", "true", std::nullopt, "Extension instance is required."},
    };
    // ASSERT_FALSE stops at the first accepted case, so r.error() below is never read from a
    // success.
    for (const auto& c : cases) {
        auto r = state_.queue_command(c.kind, c.value, c.target);
        ASSERT_FALSE(r.has_value()) << c.kind;
        EXPECT_EQ(r.error(), c.sentence) << c.kind << " / " << c.value.substr(0, 10);
    }
    EXPECT_TRUE(state_.runtime.commands.empty());

    // On the instance route the booleans must be exactly lower-case true or false, valueless kinds
    // refuse any text, the legacy token stops at 200 bytes, and group kinds such as
    // start_monitoring are unknown.
    const std::vector<Case> instance_cases = {
        {"set_relay_enabled", "yes", {}, "Value must be true or false."},
        {"set_browser_notifications", "True", {}, "Value must be true or false."},
        {"kestrill_bot_connect", "x", {}, "This command does not take a value."},
        {"clear_extension_dashboard", "now", {}, "This command does not take a value."},
        {"set_owner_token", std::string(201, 'o'), {}, "Legacy owner-code command is too long."},
        {"start_monitoring", "", {}, "Unknown extension command."},
    };
    for (const auto& c : instance_cases) {
        auto r = state_.queue_instance_command("ext-instance-1", c.kind, c.value);
        ASSERT_FALSE(r.has_value()) << c.kind;
        EXPECT_EQ(r.error(), c.sentence) << c.kind;
    }
    // The seven-character id and the id with spaces are invalid as written. Only a well-formed id
    // that add_instance never registered is reported as unknown.
    EXPECT_EQ(state_.queue_instance_command("short77", "kestrill_bot_refresh", "").error(),
              "Extension instance is invalid.");
    EXPECT_EQ(state_.queue_instance_command("bad id with spaces", "kestrill_bot_refresh", "").error(),
              "Extension instance is invalid.");
    EXPECT_EQ(state_.queue_instance_command("unknown-instance", "kestrill_bot_refresh", "").error(),
              "Extension instance is unknown.");
    EXPECT_TRUE(state_.runtime.commands.empty());
}

// Limits count the bytes of the trimmed value. Eighty n's with two spaces on each side pass, while
// 41 copies of a two-byte character are 82 bytes and fail, although they are only 41 characters.
// Exactly 500 bytes pass for a list and 200 for the token, and an empty list is allowed.
TEST_F(CommandQueueTest, ValueBoundsAreCountedInBytesAfterTrimming) {
    add_slot(1);
    add_instance("ext-instance-1", std::nullopt);
    const std::string t = group_target(1);
    EXPECT_TRUE(state_.queue_command("add_keyword", std::string(80, 'k'), t));
    EXPECT_TRUE(state_.queue_command("add_negative", "  " + std::string(80, 'n') + "  ", t));
    // 41 two-byte characters are 82 bytes.
    std::string wide;
    for (int i = 0; i < 41; ++i) wide += "\u00e9";
    EXPECT_EQ(state_.queue_command("add_keyword", wide, t).error(), "Term is too long.");
    EXPECT_TRUE(state_.queue_command("set_keywords", std::string(500, 'a'), t));
    EXPECT_TRUE(state_.queue_command("set_negative_keywords", "", t));
    EXPECT_TRUE(state_.queue_instance_command("ext-instance-1", "set_owner_token", std::string(200, 'o')));
    // Both the instance id and the value are trimmed before they are checked and stored, so the
    // queued command holds "false" and the bare id.
    EXPECT_TRUE(state_.queue_instance_command("  ext-instance-1 ", "set_relay_enabled", " false "));
    EXPECT_EQ(state_.runtime.commands.back().value, "false");
    EXPECT_EQ(state_.runtime.commands.back().instance_id, "ext-instance-1");
}

// On this route a malformed instance id is treated as absent, so the instance-only kind reports a
// missing instance rather than an invalid one.
TEST_F(CommandQueueTest, UnusableInstanceIdOnTheRouteIsDroppedSilently) {
    state::CommandRoute route;
    route.instance_id = "seven77";
    EXPECT_EQ(state_.queue_command_for_route("kestrill_bot_refresh", "", route).error(),
              "Extension instance is required.");
    // A well-formed id is kept, with its spaces trimmed.
    route.instance_id = "  eight-ok  ";
    const std::string id = ok(state_.queue_command_for_route("kestrill_bot_refresh", "", route));
    EXPECT_EQ(command(id)->instance_id, "eight-ok");
    // A group id in the route is checked against the workspace, and an unknown one refuses the
    // command.
    route.group_id = "g_missing";
    EXPECT_EQ(state_.queue_command_for_route("kestrill_bot_refresh", "", route).error(),
              "Selected group is not in the workspace.");
}

// For a window kind the target's slot supplies the browser, the remembered instance, and the tab
// 11 and window 22 of its last heartbeat. The URL with a trailing slash is stored in the slot's
// target form, and no group id is set on this route.
TEST_F(CommandQueueTest, TargetRouteTakesTheSlotsBrowserInstanceAndWindowForWindowKinds) {
    add_slot(1, Browser::Firefox);
    state::WindowReport r{group_url(1), std::nullopt, "telegram", "alive", std::nullopt, std::nullopt, 11, 22};
    state_.record_heartbeat_with_scope(1, r);
    state_.remember_slot_instance(1, "ext-instance-1");

    const std::string focus = ok(state_.queue_command("focus_window", "", group_url(1) + "/"));
    const state::HelperCommand* c = command(focus);
    EXPECT_EQ(c->target, group_target(1));
    EXPECT_EQ(c->target_browser, Browser::Firefox);
    EXPECT_EQ(c->instance_id, "ext-instance-1");
    EXPECT_EQ(c->tab_id, 11u);
    EXPECT_EQ(c->window_id, 22u);
    EXPECT_FALSE(c->group_id);

    // The upper-case target maps to the same slot, but a term kind gets no tab or window.
    const std::string add = ok(state_.queue_command("add_keyword", "bike", "#@GROUP1"));
    EXPECT_EQ(command(add)->target, group_target(1));
    EXPECT_FALSE(command(add)->tab_id);
    EXPECT_FALSE(command(add)->window_id);

    // A target of no slot: no browser and no instance; no target at all: no route.
    const std::string lonely = ok(state_.queue_command("stop_monitoring", "", "#@elsewhere"));
    EXPECT_FALSE(command(lonely)->target_browser);
    EXPECT_FALSE(command(lonely)->instance_id);
    const std::string broad = ok(state_.queue_command("add_negative", "spam", std::nullopt));
    EXPECT_EQ(state::route_of(*command(broad)), state::CommandRoute{});
}

// A duplicate is the same kind on the same route with a value equal ignoring case. So "Bike, Lamp"
// and "bike, lamp" share one id, even when the target is written as a URL. A different whole list
// for that route replaces the pending one, leaving a single command.
TEST_F(CommandQueueTest, DuplicatesReturnTheSameIdAndWholeListsSupersede) {
    add_slot(1);
    const std::string first = ok(state_.queue_command("set_keywords", "Bike, Lamp", group_target(1)));
    EXPECT_EQ(ok(state_.queue_command("set_keywords", "bike, lamp", group_url(1))), first);
    clock_.advance(5);
    const std::string third = ok(state_.queue_command("set_keywords", "chair", group_target(1)));
    EXPECT_NE(third, first);
    ASSERT_EQ(state_.runtime.commands.size(), 1u);
    EXPECT_EQ(state_.runtime.commands[0].id, third);

    // Full Unicode lower-casing for the comparison.
    const std::string umlaut = ok(state_.queue_command("add_keyword", "\u00c4PFEL", group_target(1)));
    EXPECT_EQ(ok(state_.queue_command("add_keyword", "\u00e4pfel", group_target(1))), umlaut);
    // Term commands never supersede each other.
    ok(state_.queue_command("add_keyword", "pear", group_target(1)));
    // Three are pending: the "chair" list, the upper-case term (its lower-case copy was a
    // duplicate) and pear.
    EXPECT_EQ(state_.runtime.commands.size(), 3u);

    // A finished list stays; a pending one of another route stays.
    state_.runtime.commands[0].status = HelperCommandStatus::Acked;
    // An acknowledged list is finished and is not replaced, and the targetless list is on another
    // route. Both new lists are therefore added, and the count reaches 5.
    ok(state_.queue_command("set_keywords", "desk", std::nullopt));
    ok(state_.queue_command("set_keywords", "table", group_target(1)));
    EXPECT_EQ(state_.runtime.commands.size(), 5u);
}

// The cap is 20 pending commands: with 19 queued there is room for one more but not two.
// Validation runs before the capacity check, and capacity before de-duplication, because a blank
// term still gets its own sentence and a duplicate is refused at the cap.
TEST_F(CommandQueueTest, TwentyPendingCommandsFillTheQueue) {
    add_slot(1);
    for (int i = 0; i < 19; ++i) ok(state_.queue_command("add_keyword", "term" + std::to_string(i), group_target(1)));
    EXPECT_TRUE(state_.ensure_command_capacity_for(1));
    EXPECT_EQ(state_.ensure_command_capacity_for(2).error(), std::string(state::kQueueFullMessage));
    ok(state_.queue_command("add_keyword", "term19", group_target(1)));
    EXPECT_EQ(state_.ensure_command_capacity_for(1).error(), std::string(state::kQueueFullMessage));
    // Even the duplicate of a pending command is refused at 20.
    EXPECT_EQ(state_.queue_command("add_keyword", "term0", group_target(1)).error(),
              "Too many queued changes \u2014 wait for the extension to pick them up.");
    // Validation comes first.
    EXPECT_EQ(state_.queue_command("add_keyword", "", group_target(1)).error(), "Term is required.");
    // Finished commands do not count.
    state_.runtime.commands[0].status = HelperCommandStatus::Failed;
    // A failed command no longer counts, which frees one place.
    EXPECT_TRUE(state_.queue_command("add_keyword", "term20", group_target(1)));
}

// Each delivery leases the command for 15,000 ms. At t0+14,999 the lease still holds. At exactly
// t0+15,000 the command is delivered again, and again at t0+30,000, where the source word is
// matched ignoring case and outer spaces. Once the third lease ends at t0+45,000, the claim
// expires the command instead of delivering it a fourth time.
TEST_F(CommandQueueTest, LeaseRedeliveryAndTimeoutAfterTheThirdDelivery) {
    add_slot(1);
    const std::string id = ok(state_.queue_command("start_monitoring", "", group_target(1)));
    const auto t0 = clock_.now_ms();

    auto first = state_.claim_commands_for_route("telegram", std::nullopt, Browser::Chrome, 10);
    ASSERT_EQ(ids_of(first), std::vector<std::string>{id});
    EXPECT_EQ(first[0].status, HelperCommandStatus::Sent);
    EXPECT_EQ(first[0].attempts, 1);
    EXPECT_EQ(first[0].lease_until_ms, t0 + 15'000);

    clock_.set(t0 + 14'999);
    EXPECT_TRUE(state_.claim_commands_for_route("telegram", std::nullopt, Browser::Chrome, 10).empty());
    clock_.set(t0 + 15'000);
    auto second = state_.claim_commands_for_route("telegram", std::nullopt, Browser::Chrome, 10);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].attempts, 2);
    clock_.set(t0 + 30'000);
    EXPECT_EQ(state_.claim_commands_for_route("TELEGRAM ", std::nullopt, Browser::Chrome, 10).at(0).attempts, 3);

    // Pruning one millisecond before the third lease ends leaves the command sent.
    clock_.set(t0 + 44'999);
    state_.prune_commands(clock_.now_ms());
    EXPECT_EQ(command(id)->status, HelperCommandStatus::Sent);
    clock_.set(t0 + 45'000);
    EXPECT_TRUE(state_.claim_commands_for_route("telegram", std::nullopt, Browser::Chrome, 10).empty());
    const state::HelperCommand* c = command(id);
    EXPECT_EQ(c->status, HelperCommandStatus::Expired);
    EXPECT_EQ(c->result, "expired");
    EXPECT_EQ(c->message, "Command timed out before the extension confirmed it.");
    EXPECT_FALSE(c->lease_until_ms);
    EXPECT_EQ(c->updated_at_ms, t0 + 45'000);

    // Gone once finished for more than 60,000 ms.
    clock_.set(t0 + 105'000);
    state_.prune_commands(clock_.now_ms());
    EXPECT_NE(command(id), nullptr);
    // The time counts from updated_at_ms, t0+45,000: 60,000 ms later the command is still there,
    // and one millisecond more removes it.
    clock_.set(t0 + 105'001);
    state_.prune_commands(clock_.now_ms());
    EXPECT_EQ(command(id), nullptr);
}

// An accepted result clears the lease and starts a separate 45,000 ms wait measured from t0. At
// exactly t0+45,000 the command is still accepted, and only at t0+45,001 does pruning expire it. A
// sent command, by contrast, expires as its lease ends.
TEST_F(CommandQueueTest, AcceptedCommandsExpireAfter45SecondsAndCanStillFinish) {
    add_slot(1);
    const std::string id = ok(state_.queue_command("start_monitoring", "", group_target(1)));
    state_.claim_commands_for_route("telegram", std::nullopt, Browser::Chrome, 10);
    const auto t0 = clock_.now_ms();
    // The id is trimmed before lookup, and a result may name the target it came from.
    ASSERT_TRUE(state_.record_command_result_for_source("telegram", " " + id + " ", group_target(1), "accepted",
                                                        std::nullopt, std::nullopt, Browser::Chrome));
    EXPECT_EQ(command(id)->status, HelperCommandStatus::Accepted);
    EXPECT_FALSE(command(id)->lease_until_ms);

    clock_.set(t0 + 45'000);
    state_.prune_commands(clock_.now_ms());
    EXPECT_EQ(command(id)->status, HelperCommandStatus::Accepted);
    clock_.set(t0 + 45'001);
    state_.prune_commands(clock_.now_ms());
    EXPECT_EQ(command(id)->status, HelperCommandStatus::Expired);
    EXPECT_EQ(command(id)->message, "The extension accepted the command but did not finish it.");

    // A late final word still lands while the record exists.
    EXPECT_TRUE(state_.record_command_result_for_source("telegram", id, std::nullopt, "started", "done", std::nullopt,
                                                        Browser::Chrome));
    EXPECT_EQ(command(id)->status, HelperCommandStatus::Acked);
    EXPECT_EQ(command(id)->result, "started");
    EXPECT_EQ(command(id)->message, "done");
}

// Whether a word ends the command depends on the kind: "accepted" finishes a list but only moves
// stop_monitoring to accepted. Words are case-sensitive, so "Cleared" fails, and unknown or empty
// words fail too.
TEST_F(CommandQueueTest, ResultWordsDecideTheStatus) {
    add_slot(1);
    struct Case {
        std::string kind;
        std::string word;
        HelperCommandStatus status;
    };
    const std::vector<Case> cases = {
        {"set_keywords", "accepted", HelperCommandStatus::Acked},
        {"stop_monitoring", "accepted", HelperCommandStatus::Accepted},
        {"stop_monitoring", "already_stopped", HelperCommandStatus::Acked},
        {"clear_feed", "cleared", HelperCommandStatus::Acked},
        {"clear_feed", "Cleared", HelperCommandStatus::Failed},
        {"focus_window", "window_not_found", HelperCommandStatus::Failed},
        {"add_keyword", "", HelperCommandStatus::Failed},
    };
    for (const auto& c : cases) {
        // Clearing the queue between cases keeps de-duplication and the cap out of the way.
        // Results are recorded here without any prior claim.
        state_.runtime.commands.clear();
        const std::string id = ok(state_.queue_command(c.kind, c.kind == "add_keyword" ? "x" : "", group_target(1)));
        ASSERT_TRUE(state_.record_command_result_for_source("telegram", id, std::nullopt, c.word, std::nullopt,
                                                            std::nullopt, Browser::Chrome));
        EXPECT_EQ(command(id)->status, c.status) << c.kind << " " << c.word;
        EXPECT_EQ(command(id)->result, c.word);
    }
}

TEST_F(CommandQueueTest, FinishedCommandsAreRemovedAfterAMinuteQueuedOnesStay) {
    add_slot(1);
    const std::string waiting = ok(state_.queue_command("add_keyword", "lamp", group_target(1)));
    const std::string done = ok(state_.queue_command("clear_feed", "", group_target(1)));
    ASSERT_TRUE(state_.record_command_result_for_source("telegram", done, std::nullopt, "cleared", std::nullopt,
                                                        std::nullopt, Browser::Chrome));
    clock_.advance(60'000);
    state_.prune_commands(clock_.now_ms());
    EXPECT_NE(command(done), nullptr);
    clock_.advance(1);
    state_.prune_commands(clock_.now_ms());
    EXPECT_EQ(command(done), nullptr);
    // A queued command survives any age; only finished ones are pruned.
    clock_.advance(10'000'000);
    state_.prune_commands(clock_.now_ms());
    ASSERT_NE(command(waiting), nullptr);
    EXPECT_EQ(command(waiting)->status, HelperCommandStatus::Queued);
}

// Pruning also ends ignore entries: one whose stored time equals now goes, and one a millisecond
// later stays.
TEST_F(CommandQueueTest, PruningEndsIgnoreEntriesWhoseTimeHasCome) {
    state_.runtime.ignored_targets["#@a_gone"] = clock_.now_ms();
    state_.runtime.ignored_targets["#@b_kept"] = clock_.now_ms() + 1;
    state_.prune_commands(clock_.now_ms());
    EXPECT_FALSE(state_.runtime.ignored_targets.contains("#@a_gone"));
    EXPECT_TRUE(state_.runtime.ignored_targets.contains("#@b_kept"));
}

// Each claim leases what it returns, so later claims cannot see earlier results. That is why the
// second poller gets only the group 2 command and not the targetless one.
TEST_F(CommandQueueTest, ClaimsFollowInstanceAndBrowserRouting) {
    add_slot(1, Browser::Firefox);
    add_slot(2);
    add_instance("instance-aaaa", Browser::Chrome);
    add_instance("instance-bbbb", Browser::Chrome);
    const std::string for_a = ok(state_.queue_instance_command("instance-aaaa", "kestrill_bot_refresh", ""));
    const std::string for_firefox = ok(state_.queue_command("start_monitoring", "", group_target(1)));
    const std::string for_chrome = ok(state_.queue_command("start_monitoring", "", group_target(2)));
    const std::string for_all = ok(state_.queue_command("add_keyword", "lamp", std::nullopt));
    ASSERT_EQ(command(for_firefox)->target_browser, Browser::Firefox);

    // No browser, no instance: only commands without browser or instance.
    EXPECT_EQ(ids_of(state_.claim_commands_for_route("telegram", std::nullopt, std::nullopt, 10)),
              std::vector<std::string>{for_all});
    // Another instance with the right browser does not get the instance's command.
    EXPECT_EQ(ids_of(state_.claim_commands_for_route("telegram", "instance-bbbb", Browser::Chrome, 10)),
              std::vector<std::string>{for_chrome});
    // A poll naming a browser that none of the remaining commands target gets nothing.
    EXPECT_TRUE(state_.claim_commands_for_route("telegram", "instance-bbbb", Browser::Edge, 10).empty());
    // Facebook pollers never get Telegram targets; unknown sources nothing at all.
    EXPECT_EQ(ids_of(state_.claim_commands_for_route("facebook", "instance-aaaa", Browser::Firefox, 10)),
              std::vector<std::string>{for_a});
    EXPECT_TRUE(state_.claim_commands_for_route("twitter", std::nullopt, Browser::Firefox, 10).empty());
    // Firefox-targeted: only a Firefox poller.
    EXPECT_EQ(ids_of(state_.claim_commands_for_route("telegram", std::nullopt, Browser::Firefox, 10)),
              std::vector<std::string>{for_firefox});
}

// With 12 pending and a limit of 10, the first claim returns and leases the oldest 10, so the
// second claim gets only the last two.
TEST_F(CommandQueueTest, ClaimStopsAtTheLimitOldestFirst) {
    add_slot(1);
    std::vector<std::string> ids;
    for (int i = 0; i < 12; ++i) ids.push_back(ok(state_.queue_command("add_keyword", "t" + std::to_string(i), std::nullopt)));
    auto claimed = state_.claim_commands_for_route("telegram", std::nullopt, std::nullopt, 10);
    EXPECT_EQ(ids_of(claimed), std::vector<std::string>(ids.begin(), ids.begin() + 10));
    EXPECT_EQ(ids_of(state_.claim_commands_for_route("telegram", std::nullopt, std::nullopt, 10)),
              std::vector<std::string>(ids.begin() + 10, ids.end()));
}

// A result is accepted only from the route the command was queued for. Unknown ids, unknown
// sources, a missing or different instance, another browser, and another, malformed or
// foreign-source target all return false and leave both commands queued.
TEST_F(CommandQueueTest, ResultsMatchOnlyTheirRoute) {
    add_slot(1);
    add_instance("instance-aaaa", Browser::Chrome);
    const std::string mine = ok(state_.queue_instance_command("instance-aaaa", "retry_failed_delivery", ""));
    const std::string targeted = ok(state_.queue_command("clear_feed", "", group_target(1)));
    auto rec = [&](std::string_view source, const std::string& id, std::optional<std::string> target,
                   std::optional<std::string> instance, std::optional<Browser> browser) {
        return state_.record_command_result_for_source(source, id, target, "retried", std::nullopt, instance,
                                                       browser);
    };
    EXPECT_FALSE(rec("telegram", "cmd_unknown", std::nullopt, std::nullopt, std::nullopt));
    EXPECT_FALSE(rec("myspace", mine, std::nullopt, "instance-aaaa", Browser::Chrome));
    EXPECT_FALSE(rec("telegram", mine, std::nullopt, std::nullopt, Browser::Chrome));
    EXPECT_FALSE(rec("telegram", mine, std::nullopt, "instance-bbbb", Browser::Chrome));
    EXPECT_FALSE(rec("telegram", targeted, std::nullopt, std::nullopt, Browser::Edge));
    EXPECT_FALSE(rec("telegram", targeted, "#@group2", std::nullopt, Browser::Chrome));
    EXPECT_FALSE(rec("telegram", targeted, "not a target", std::nullopt, Browser::Chrome));
    EXPECT_FALSE(rec("facebook", targeted, std::nullopt, std::nullopt, Browser::Chrome));
    EXPECT_EQ(command(mine)->status, HelperCommandStatus::Queued);
    EXPECT_EQ(command(targeted)->status, HelperCommandStatus::Queued);

    // The instance id is trimmed, and the browser may be omitted for an instance command; the
    // source word and the target are matched ignoring case.
    EXPECT_TRUE(rec("telegram", mine, std::nullopt, " instance-aaaa ", std::nullopt));
    EXPECT_TRUE(rec("Telegram", targeted, "#@GROUP1", std::nullopt, Browser::Chrome));
    EXPECT_EQ(command(targeted)->status, HelperCommandStatus::Acked);
}

// Queueing rewrites the slot's reported filter at once, before any delivery. An empty keyword list
// clears it, and the negative list is split on ";" with each term trimmed.
TEST_F(CommandQueueTest, QueueingUpdatesTheSlotsReportedFilterAtOnce) {
    add_slot(1);
    state::SourceDetail reported;
    reported.keywords = {"old"};
    reported.match_mode = "any";
    reported.metrics = kit::json::Value{{"matchCount", 7}, {"other", 1}};
    reported.recent_matches = kit::json::Value::array({kit::json::Value{{"text", "a post"}}});
    state_.runtime.source_details[1] = reported;

    ok(state_.queue_command("set_keywords", "", group_target(1)));
    EXPECT_TRUE(state_.runtime.source_details[1].keywords.empty());
    ok(state_.queue_command("set_negative_keywords", "spam; scam", group_target(1)));
    EXPECT_EQ(state_.runtime.source_details[1].negative_keywords, (std::vector<std::string>{"spam", "scam"}));

    // Clearing the feed empties the recent matches, zeroes matchCount and sets lastMatchAt to
    // null, while other metrics such as "other" stay.
    ok(state_.queue_command("clear_feed", "", group_target(1)));
    const state::SourceDetail& d = state_.runtime.source_details[1];
    EXPECT_EQ(d.recent_matches, kit::json::Value::array());
    EXPECT_EQ(d.metrics, (kit::json::Value{{"lastMatchAt", nullptr}, {"matchCount", 0}, {"other", 1}}));

    // 250 comma-separated keywords pass the check; the slot shows the first 200.
    std::string many;
    for (int i = 0; i < 250; ++i) many += (i ? "," : "") + std::string("k") + std::to_string(i);
    // A profile without negative keys leaves the earlier negative terms in place. A price given as
    // a number is shown as text, an absent one as empty, and "+1500" counts as 1500.
    const std::string profile = kit::json::dump(kit::json::Value{{"keywords", many}, {"matchMode", 3}, {"match_mode", " all "},
                                                                 {"price_min", 5}, {"lookback_ms", "+1500"}});
    ok(state_.queue_command("set_filter_profile", profile, group_target(1)));
    const state::SourceDetail& p = state_.runtime.source_details[1];
    ASSERT_EQ(p.keywords.size(), 200u);
    EXPECT_EQ(p.keywords.back(), "k199");
    EXPECT_EQ(p.negative_keywords, (std::vector<std::string>{"spam", "scam"}));
    EXPECT_EQ(p.match_mode, "all");  // a matchMode that is no text gives way to match_mode, trimmed
    EXPECT_EQ(p.price_min, "5");
    EXPECT_EQ(p.price_max, "");
    EXPECT_EQ(p.lookback_ms, 1500u);

    // Without a slot nothing is created; set_keywords without a target neither.
    ok(state_.queue_command("set_keywords", "x", "#@nowhere"));
    ok(state_.queue_command("set_keywords", "y", std::nullopt));
    EXPECT_EQ(state_.runtime.source_details.size(), 1u);
}

// Reviews keyed by group 1's id and group 1's items in the review queue are dropped; group 2's
// review stays.
TEST_F(CommandQueueTest, ClearFeedDropsTheGroupsCandidateReviews) {
    add_slot(1);
    add_slot(2);
    state_.runtime.candidate_reviews["telegram:" + group_id(1) + ":id:1"] = {};
    state_.runtime.candidate_reviews["telegram:" + group_id(2) + ":id:1"] = {};
    state::CandidateReviewQueueItem item;
    item.group_id = group_id(1);
    state_.runtime.candidate_review_queue.push_back(item);
    ok(state_.queue_command("clear_feed", "", group_target(1)));
    EXPECT_EQ(state_.runtime.candidate_reviews.size(), 1u);
    EXPECT_TRUE(state_.runtime.candidate_reviews.contains("telegram:" + group_id(2) + ":id:1"));
    EXPECT_TRUE(state_.runtime.candidate_review_queue.empty());
    // No source detail is created by clearing.
    EXPECT_FALSE(state_.runtime.source_details.contains(1));
}

// Preparing a profile command validates the profile first and then resolves the group. An id no
// slot names, an id a slot names but no group entry has, and a group whose URL yields no target
// each get their own sentence.
TEST_F(CommandQueueTest, PreparedProfileCommandsNeedAConfirmedLiveWindow) {
    add_slot(1);
    add_slot(2, std::nullopt, /*standby=*/true);
    state_.config.groups.push_back(state_test::make_group(3));
    state_.config.groups.back().url = "https://web.telegram.org/k/";
    state_.config.slots.push_back(config::SlotAssign{3, group_id(3), false});
    state_.config.slots.push_back(config::SlotAssign{4, "g_nogroup", false});
    const std::string profile = R"({"keywords":["lamp"]})";

    EXPECT_EQ(state_.prepare_group_filter_profile_command(group_id(1), R"({"matchMode":"ANY"})").error(),
              "Match mode must be any or all.");
    EXPECT_EQ(state_.prepare_group_filter_profile_command("g_unknown", profile).error(),
              "Selected group is not in the workspace.");
    EXPECT_EQ(state_.prepare_group_filter_profile_command("g_nogroup", profile).error(),
              "Selected group was not found.");
    EXPECT_EQ(state_.prepare_group_filter_profile_command(group_id(3), profile).error(),
              "Selected group has no valid monitor target.");

    // No heartbeat, standby, stale, unconfirmed: nothing to send.
    EXPECT_EQ(state_.prepare_group_filter_profile_command(group_id(1), profile).value(), std::nullopt);
    beat(2, "ok");
    EXPECT_EQ(state_.prepare_group_filter_profile_command(group_id(2), profile).value(), std::nullopt);
    beat(1, "opened");
    EXPECT_EQ(state_.prepare_group_filter_profile_command(group_id(1), profile).value(), std::nullopt);

    // Only a heartbeat that reports monitoring, on a slot that is not on standby, yields a
    // command. The group id and profile are trimmed, tab 5 and window 6 come from that heartbeat,
    // and the instance comes from the one remembered for the slot.
    state::WindowReport r{group_url(1), std::nullopt, "telegram", "Monitoring", std::nullopt, std::nullopt, 5, 6};
    state_.record_heartbeat_with_scope(1, r);
    add_instance("instance-ffff", Browser::Firefox);
    state_.remember_slot_instance(1, "instance-ffff");
    auto prepared = state_.prepare_group_filter_profile_command("  " + group_id(1) + " ", "  " + profile + "\n");
    ASSERT_TRUE(prepared && *prepared);
    EXPECT_EQ((*prepared)->value, profile);
    EXPECT_EQ((*prepared)->group_id, group_id(1));
    EXPECT_EQ((*prepared)->target, group_target(1));
    EXPECT_EQ((*prepared)->instance_id, "instance-ffff");
    EXPECT_EQ((*prepared)->target_browser, Browser::Firefox);
    EXPECT_EQ((*prepared)->tab_id, 5u);
    EXPECT_EQ((*prepared)->window_id, 6u);

    // Queueing the prepared command keeps its group id and updates the slot's keywords like any
    // profile command.
    const std::string id = ok(state_.queue_prepared_command(**prepared));
    EXPECT_EQ(command(id)->group_id, group_id(1));
    EXPECT_EQ(state_.runtime.source_details[1].keywords, std::vector<std::string>{"lamp"});

    // 90,001 ms later the same heartbeat no longer counts as live, so nothing is prepared.
    clock_.advance(90'001);
    EXPECT_EQ(state_.prepare_group_filter_profile_command(group_id(1), profile).value(), std::nullopt);
}

// The single-command form writes members in a fixed order and leaves out every unset optional,
// such as target, browser and lease. The API list form writes its keys in alphabetical order.
// After a claim it includes the lease, 15,000 ms past the pinned creation time, and the target's
// browser.
TEST_F(CommandQueueTest, JsonFormLeavesAbsentMembersOut) {
    add_slot(1);
    const std::string id = ok(state_.queue_command("add_keyword", "lamp", std::nullopt));
    EXPECT_EQ(kit::json::dump(state::to_json(*command(id))),
              R"({"id":")" + id +
                  R"(","type":"add_keyword","value":"lamp","status":"queued","createdAtMs":1700000000000,"updatedAtMs":1700000000000,"attempts":0})");
    state_.runtime.commands.clear();
    const std::string focus = ok(state_.queue_command("focus_window", "", group_target(1)));
    auto claimed = state_.claim_commands_for_route("telegram", std::nullopt, Browser::Chrome, 10);
    EXPECT_EQ(kit::json::dump(state::commands_to_api_json(claimed)),
              R"([{"attempts":1,"createdAtMs":1700000000000,"id":")" + focus +
                  R"(","leaseUntilMs":1700000015000,"status":"sent","target":"#@group1","targetBrowser":"chrome","type":"focus_window","updatedAtMs":1700000000000,"value":""}])");
}

}  // namespace
