// Group addresses, monitor targets, API ports, the active-window limit, a
// group's browser and slot reordering.
#include <gtest/gtest.h>

#include "config/config.hpp"

using config::Config;

namespace {

// Scheme and host must match exactly, lower-case https and this host, for a URL to give a target.
const std::string kWeb = "https://web.telegram.org";

// Builds a settings record whose groups are named "name of <id>". The limit test expects these
// names back from enforce_limit, and each group's url carries a valid target.
Config with_slots(const std::vector<config::SlotAssign>& slots) {
    Config c;
    for (const auto& s : slots) {
        // Adds one group per distinct id, so slots that repeat an id share a single group.
        if (std::none_of(c.groups.begin(), c.groups.end(), [&](const config::Group& g) { return g.id == s.group_id; }))
            c.groups.push_back({s.group_id, "name of " + s.group_id, kWeb + "/a/#@" + s.group_id + "_x", {}, {}, 1});
    }
    // Slots are kept exactly as given, duplicates and order included.
    c.slots = slots;
    return c;
}

}  // namespace

// Cases show the rules: surrounding blanks and trailing slashes are dropped, and "#@" handles of 3
// to 64 letters, digits or underscores are lower-cased. "#-" ids need 3 to 32 digits. The fragment
// must follow a slash after the host, and scheme or host case, http, and look-alike hosts are
// refused.
TEST(ConfigTargets, MonitorTargetForUrl) {
    using Opt = std::optional<std::string>;
    const std::pair<std::string, Opt> cases[] = {
        {kWeb + "/a/#@Flats_Berlin/", "#@flats_berlin"},
        {kWeb + "/k/#@flats_berlin///", "#@flats_berlin"},
        {"  " + kWeb + "/a/#-1001234567  ", "#-1001234567"},
        {kWeb + "/#@abc", "#@abc"},
        {kWeb + "/a/#@" + std::string(64, 'n'), "#@" + std::string(64, 'n')},
        {kWeb + "/a/#@" + std::string(65, 'n'), std::nullopt},
        {kWeb + "/a/#-" + std::string(32, '7'), "#-" + std::string(32, '7')},
        {kWeb + "/a/#-" + std::string(33, '7'), std::nullopt},
        {kWeb + "/a/#-12", std::nullopt},
        {kWeb + "/a/", std::nullopt},
        {kWeb + "/a/#", std::nullopt},
        {kWeb + "/a/#@ab", std::nullopt},
        {kWeb + "/a/#@flats-berlin", std::nullopt},
        {kWeb + "/a/#@flats berlin", std::nullopt},
        {kWeb + "/a/#-12a45", std::nullopt},
        {kWeb + "/a/##@flats", std::nullopt},
        {kWeb + "#@flats", std::nullopt},
        {"HTTPS://web.telegram.org/a/#@flats", std::nullopt},
        {"https://WEB.TELEGRAM.ORG/a/#@flats", std::nullopt},
        {"http://web.telegram.org/a/#@flats", std::nullopt},
        {"https://web.telegram.org.evil.example/a/#@flats", std::nullopt},
        {"https://t.me/flats", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [url, target] : cases) {
        EXPECT_EQ(config::monitor_target_for_url(url), target) << url;
        // source_for_url succeeds exactly when a monitor target exists.
        EXPECT_EQ(config::source_for_url(url).has_value(), target.has_value()) << url;
    }
}

TEST(ConfigTargets, NormalizeTargetAndSource) {
    using Opt = std::optional<std::string>;
    // normalize accepts a bare target or a full web URL. A bare value must start with "#", so
    // "@flats" is refused.
    const std::pair<std::string, Opt> cases[] = {
        {"#@Flats_Berlin", "#@flats_berlin"},
        {"  #@FLATS// ", "#@flats"},
        {"#-100200300", "#-100200300"},
        {kWeb + "/a/#@Flats//", "#@flats"},
        {"https://example.com/a/#@flats", std::nullopt},
        {"HTTPS://web.telegram.org/a/#@flats", std::nullopt},
        {"#@ab", std::nullopt},
        {"#", std::nullopt},
        {"@flats", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [value, target] : cases) EXPECT_EQ(config::normalize_monitor_target(value), target) << value;

    // Blanks are trimmed before matching, and any valid target is a Telegram source.
    EXPECT_EQ(config::source_for_monitor_target(" #@FLATS "), config::GroupSource::telegram());
    EXPECT_EQ(config::source_for_monitor_target("#-123"), config::GroupSource::telegram());
    EXPECT_FALSE(config::source_for_monitor_target("#@a-b").has_value());
    // Validity ignores case, since the handle is lower-cased during checking.
    EXPECT_TRUE(config::is_valid_monitor_target("#@FLATS"));
    EXPECT_FALSE(config::is_valid_monitor_target("#-12"));
}

TEST(ConfigTargets, ValidateGroupUrl) {
    // Blank input gets its own message. Other bad URLs, including ones whose target is too short,
    // get the web-URL message.
    EXPECT_EQ(config::validate_group_url("  \t ").error(), "Group URL is required.");
    EXPECT_EQ(config::validate_group_url("https://example.com/#@flats").error(),
              "Paste a Telegram Web group URL (https://web.telegram.org/\u2026).");
    EXPECT_EQ(config::validate_group_url(kWeb + "/a/#@ab").error(),
              "Paste a Telegram Web group URL (https://web.telegram.org/\u2026).");
    // The result is the trimmed URL with its original case kept (#@Flats).
    EXPECT_EQ(config::validate_group_url("  " + kWeb + "/a/#@Flats  ").value(), kWeb + "/a/#@Flats");
}

TEST(ConfigPorts, Candidates) {
    using V = std::vector<std::uint16_t>;
    // 17872 always comes first. A configured port of 1024 or above goes second: 20000 is inserted
    // and 17875 is moved up from the default run. Ports below 1024, including 0, are ignored,
    // leaving 17873 to 17876 in order.
    EXPECT_EQ(config::api_port_candidates(17872), (V{17872, 17873, 17874, 17875, 17876}));
    EXPECT_EQ(config::api_port_candidates(443), (V{17872, 17873, 17874, 17875, 17876}));
    EXPECT_EQ(config::api_port_candidates(0), (V{17872, 17873, 17874, 17875, 17876}));
    EXPECT_EQ(config::api_port_candidates(1023), (V{17872, 17873, 17874, 17875, 17876}));
    EXPECT_EQ(config::api_port_candidates(1024), (V{17872, 1024, 17873, 17874, 17875, 17876}));
    EXPECT_EQ(config::api_port_candidates(17875), (V{17872, 17875, 17873, 17874, 17876}));
    EXPECT_EQ(config::api_port_candidates(17876), (V{17872, 17876, 17873, 17874, 17875}));
    EXPECT_EQ(config::api_port_candidates(20000), (V{17872, 20000, 17873, 17874, 17875, 17876}));
}

TEST(ConfigLimit, ParksHighestNumberedActiveSlots) {
    std::vector<config::SlotAssign> slots;
    // Twenty active slots numbered 1 to 20, each with its own group.
    for (int i = 1; i <= 20; ++i) slots.push_back({static_cast<std::uint8_t>(i), "g" + std::to_string(i), false});
    Config c = with_slots(slots);
    // Without an override the limit is 18, so two of the twenty must be parked.
    EXPECT_EQ(c.active_limit(), 18u);
    // The highest-numbered active slots are parked first, and their group names are returned in
    // parking order.
    EXPECT_EQ(c.enforce_limit(), (std::vector<std::string>{"name of g20", "name of g19"}));
    EXPECT_TRUE(c.slots[19].standby);
    EXPECT_TRUE(c.slots[18].standby);
    EXPECT_FALSE(c.slots[17].standby);
    // A second run finds the limit already met, so it parks nothing.
    EXPECT_TRUE(c.enforce_limit().empty());

    // Override 0 counts as 1: only the lowest-numbered active slot stays.
    Config z = with_slots({{4, "a", false}, {2, "b", false}, {9, "c", true}, {3, "d", false}});
    z.active_limit_override = 0;
    EXPECT_EQ(z.active_limit(), 1u);
    EXPECT_EQ(z.enforce_limit(), (std::vector<std::string>{"name of a", "name of d"}));
    EXPECT_EQ(z.slots, (std::vector<config::SlotAssign>{{4, "a", true}, {2, "b", false}, {9, "c", true}, {3, "d", true}}));

    // Equal numbers: the later one in the list goes first; a slot without a group adds no name.
    Config e = with_slots({{5, "a", false}, {5, "b", false}, {1, "c", false}});
    e.slots.push_back({7, "ghost", false});
    e.active_limit_override = 2;
    EXPECT_EQ(e.enforce_limit(), (std::vector<std::string>{"name of b"}));
    EXPECT_TRUE(e.slots[3].standby);
    EXPECT_TRUE(e.slots[1].standby);
    EXPECT_FALSE(e.slots[0].standby);

    // Overrides above 18 are used as they are.
    Config big = with_slots(slots);
    // The override of 30 exceeds the twenty active slots, so nothing is parked.
    big.active_limit_override = 30;
    EXPECT_TRUE(big.enforce_limit().empty());
}

// The first group with the id decides, so g1 gives Edge, not Brave. A group without a browser, or
// an unknown id, gives Chrome, not the record's Firefox.
TEST(ConfigSlots, BrowserForGroup) {
    Config c;
    c.browser = config::Browser::Firefox;  // the default choice is not a fallback
    c.groups = {{"g1", "n", "u", {}, config::Browser::Edge, 1}, {"g2", "n", "u", {}, {}, 1},
                {"g1", "dup", "u", {}, config::Browser::Brave, 1}};
    EXPECT_EQ(c.browser_for_group("g1"), config::Browser::Edge);
    EXPECT_EQ(c.browser_for_group("g2"), config::Browser::Chrome);
    EXPECT_EQ(c.browser_for_group("missing"), config::Browser::Chrome);
}

TEST(ConfigSlots, ReorderRenumbersAndKeepsStandby) {
    Config c = with_slots({{2, "a", false}, {5, "b", true}, {9, "c", false}});
    // Ids are trimmed, so " b " matches b. Slots are renumbered from 1 in the given order, keeping
    // their standby flags.
    ASSERT_TRUE(c.reorder_slots_by_group_ids({"c", " b ", "a"}).has_value());
    EXPECT_EQ(c.slots, (std::vector<config::SlotAssign>{{1, "c", false}, {2, "b", true}, {3, "a", false}}));
}

TEST(ConfigSlots, ReorderRefusalsLeaveSlotsUnchanged) {
    const Config base = with_slots({{2, "a", false}, {5, "b", true}, {9, "c", false}});
    struct Case {
        std::vector<std::string> ids;
        const char* message;
    };
    // The count is checked before the ids. Ids are then checked in order, so in the last case the
    // duplicate "a " is reported before the blank third id. Matching is case-sensitive.
    const Case cases[] = {
        {{"a", "b"}, "Workspace order changed \u2014 refresh and try again."},
        {{"a", "b", "c", "d"}, "Workspace order changed \u2014 refresh and try again."},
        {{"a", "  ", "c"}, "Group id is required."},
        {{"a", "x", "c"}, "Workspace order contains an unknown group."},
        {{"a", "A", "c"}, "Workspace order contains an unknown group."},
        {{"a", "b", "a"}, "Workspace order contains a duplicate group."},
        {{"a", "a ", ""}, "Workspace order contains a duplicate group."},  // the first failing id decides
    };
    for (const auto& k : cases) {
        Config c = base;
        auto r = c.reorder_slots_by_group_ids(k.ids);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), k.message);
        // A refused reorder leaves the record equal to the base.
        EXPECT_EQ(c, base);
    }

    std::vector<config::SlotAssign> many;
    std::vector<std::string> ids;
    for (int i = 0; i < 256; ++i) {
        // i % 256 keeps each slot number within uint8 range.
        many.push_back({static_cast<std::uint8_t>(i % 256), "g" + std::to_string(i), false});
        ids.push_back("g" + std::to_string(i));
    }
    Config big = with_slots(many);
    // 256 groups are refused, since renumbering from 1 would pass 255.
    EXPECT_EQ(big.reorder_slots_by_group_ids(ids).error(), "Too many workspace groups to reorder.");
    many.pop_back();
    ids.pop_back();
    Config ok = with_slots(many);
    std::reverse(ids.begin(), ids.end());
    ASSERT_TRUE(ok.reorder_slots_by_group_ids(ids).has_value());
    // With 255 groups, reversing puts g0 last, renumbered 255, the highest number that fits.
    EXPECT_EQ(ok.slots.back(), (config::SlotAssign{255, "g0", false}));
}
