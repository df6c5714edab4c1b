/*
 * Reads, writes and maintains the learning store file, and turns RFC 3339 texts to instants and
 * back. Every public operation goes through `load` or `parse_store`: a missing file is an empty
 * store, and an unreadable one is renamed aside by `move_store_aside`.
 * `read_store_for_update_unlocked` refuses to answer an empty store when that rename fails, so a
 * writer never covers a file it could not read. The locked operations take the `StoreLock` before
 * they touch the file. The purge never renames: it fails and leaves the file as it is.
 */
#include "ai_learning/store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "ai_learning/privacy.hpp"
#include "kit/file.hpp"
#include "kit/text.hpp"
#include "platform/clock.hpp"
#include "platform/ids.hpp"

namespace ai_learning {
namespace {

namespace fs = std::filesystem;
using kit::json::Ordered;

// The only schema `load` keeps and the purge accepts; a file of any other version is moved aside
// by `load`, or refused by the purge.
constexpr std::uint32_t kSchemaVersion = 1;
// With 49 events the status is "learning"; from 50 on it is "personalized".
constexpr std::size_t kPersonalizedFrom = 50;

// Whether something is at the path (symbolic links followed); the system error
// when that cannot be told.
std::expected<bool, std::string> store_file_exists(const fs::path& path) {
    struct stat st {};
    // `stat` follows symbolic links, so a link whose target is gone gives ENOENT and counts as
    // absent.
    if (::stat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return std::unexpected(kit::file::os_error_text(errno));
}

// Broken-down UTC time: month 1..12, day 1..31, millis 0..999.
struct Civil {
    int year, month, day, hour, minute, second, millis;
};

Civil civil_from_ms(std::uint64_t epoch_ms) {
    // Whole seconds go to `gmtime_r` and the rest becomes millis: 1500 ms gives second 1 and
    // millis 500.
    const std::time_t secs = static_cast<std::time_t>(epoch_ms / 1000);
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    return Civil{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                 static_cast<int>(epoch_ms % 1000)};
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Counts years from March so that the leap day ends a year. Trace for 1970-01-01: y becomes
    // 1969, era 4, yoe 369, doy 306, doe 135080, and 4 × 146097 + 135080 − 719468 = 0.
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// 1900 is not a leap year (divisible by 100 but not by 400); 2000 is.
bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The caller checks the month to be 1..12 first, so the index stays within 0..11.
    return m == 2 && leap_year(y) ? 29 : kDays[m - 1];
}

// The unsigned decimal of exactly `n` digits at `pos`; advances `pos`.
std::optional<int> digits(std::string_view s, std::size_t& pos, std::size_t n) {
    // On failure `pos` is left unchanged; a non-digit anywhere in the `n` characters fails, so
    // "1a" read with n = 2 gives none.
    if (pos + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = s[pos + i];
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    pos += n;
    return v;
}

bool expect(std::string_view s, std::size_t& pos, std::string_view one_of) {
    // Takes exactly one character, which must be one of `one_of`.
    if (pos >= s.size() || one_of.find(s[pos]) == std::string_view::npos) return false;
    ++pos;
    return true;
}

// What `load` found: the store (empty when none could be read) and, when the file could not be
// moved aside, the reason.
struct Loaded {
    AiLearningStore store;
    // The file could not be read and is still at its place.
    std::optional<std::string> stuck;
};

// Reads the store; an unreadable file is moved aside. `stuck` tells a caller
// that means to write why it must not.
Loaded load(const fs::path& path) {
    // A path whose state cannot be asked is left alone and reported as stuck.
    auto there = store_file_exists(path);
    if (!there) return Loaded{{}, there.error()};
    if (!*there) return {};
    auto text = kit::file::read_all(path);
    if (text && kit::text::is_valid_utf8(*text)) {
        // A failed read, invalid UTF-8, text that does not parse (an empty file too) or another
        // schema version all end at the rename below.
        if (auto parsed = parse_store(*text); parsed && parsed->schema_version == kSchemaVersion)
            return Loaded{std::move(*parsed), std::nullopt};
    }
    // When the rename fails, the unreadable file is still at the path, so a writer must be
    // stopped.
    if (auto moved = move_store_aside(path); !moved) return Loaded{{}, moved.error()};
    return {};
}

}  // namespace

// ---- JSON forms ----------------------------------------------------------------------------

Ordered AiLearningSummary::to_json() const {
    Ordered out = Ordered::object();
    out["enabled"] = enabled;
    out["eventCount"] = event_count;
    out["status"] = status;
    if (last_updated_at) out["lastUpdatedAt"] = *last_updated_at;
    return out;
}

Ordered ClearLearningResult::to_json() const {
    Ordered out = Ordered::object();
    out["existed"] = existed;
    out["removed"] = removed;
    return out;
}

std::string serialize_store(const AiLearningStore& store) {
    Ordered out = Ordered::object();
    out["schemaVersion"] = store.schema_version;
    Ordered events = Ordered::array();
    for (const auto& e : store.events) events.push_back(to_json(e));
    out["events"] = std::move(events);
    return kit::json::dump_pretty(out);
}

std::optional<AiLearningStore> parse_store(std::string_view text) {
    auto doc = kit::json::parse(text);
    if (!doc) return std::nullopt;
    const Ordered& root = doc->value;
    const Location at(&*doc, "");
    // A key repeated at the top level fails the whole file; members other than the two read here
    // are ignored.
    if (!root.is_object() || at.repeated()) return std::nullopt;
    auto version = root.find("schemaVersion");
    auto events = root.find("events");
    if (version == root.end() || events == root.end() || !events->is_array()) return std::nullopt;
    // Any 32-bit unsigned version is taken here; the callers decide whether it is the supported
    // one.
    auto schema = kit::json::as_uint<std::uint32_t>(*version);
    if (!schema) return std::nullopt;
    AiLearningStore store;
    store.schema_version = *schema;
    store.events.reserve(events->size());
    const Location events_at = at.key("events");
    for (std::size_t i = 0; i < events->size(); ++i) {
        // One event that fits neither form fails the whole store; the location lets its reader see
        // repeats recorded inside it.
        auto event = read_stored_event((*events)[i], events_at.index(i));
        if (!event) return std::nullopt;
        store.events.push_back(std::move(*event));
    }
    return store;
}

// ---- unlocked file operations ---------------------------------------------------------------------

AiLearningStore read_store_unlocked(const fs::path& path) { return load(path).store; }

std::expected<AiLearningStore, std::string> read_store_for_update_unlocked(const fs::path& path) {
    Loaded loaded = load(path);
    // Returning the reason instead of the empty store keeps a later write from replacing a file
    // that is still there.
    if (loaded.stuck) return std::unexpected(std::move(*loaded.stuck));
    return std::move(loaded.store);
}

std::expected<void, std::string> move_store_aside(const fs::path& path) {
    auto there = store_file_exists(path);
    if (!there || !*there) return {};
    const Civil c = civil_from_ms(platform::now_ms());
    char stamp[40];
    // The stamp has no separators, so the file name holds no colons.
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02dT%02d%02d%02d.%03dZ", c.year, c.month, c.day, c.hour, c.minute,
                  c.second, c.millis);
    const fs::path target =
        path.parent_path() / ("ai-learning.corrupt." + std::string(stamp) + "." + platform::ids().uuid_hex() + ".json");
    // The target is in the same folder, so `rename` moves the file without copying it.
    if (::rename(path.c_str(), target.c_str()) != 0) return std::unexpected(kit::file::os_error_text(errno));
    return {};
}

std::expected<void, std::string> write_store_unlocked(const fs::path& path, const AiLearningStore& store) {
    std::string text;
    try {
        // A serialization failure returns before any file is touched.
        text = serialize_store(store);
    } catch (const std::exception& ex) {
        return std::unexpected(std::string(ex.what()));
    }
    fs::path temp = path;
    // "ai-learning.json" gives the temporary file "ai-learning.json.tmp".
    temp.replace_extension(".json.tmp");
    return kit::file::replace_atomically(path, temp, text);
}

void trim_store(AiLearningStore& store) {
    // With 5003 events the oldest 3 are erased, which keeps the newest 5000 in their order.
    if (store.events.size() <= kMaxStoredEvents) return;
    store.events.erase(store.events.begin(),
                       store.events.begin() + static_cast<std::ptrdiff_t>(store.events.size() - kMaxStoredEvents));
}

// ---- locked operations ------------------------------------------------------------------------------

std::expected<AiLearningSummary, std::string> learning_summary(bool enabled, const fs::path& path, StoreLock& lock) {
    auto guard = lock.lock();
    if (!guard) return std::unexpected(guard.error());
    // Even a summary can move an unreadable file aside; it then reports an empty store as "new".
    const AiLearningStore store = read_store_unlocked(path);

    AiLearningSummary summary;
    summary.enabled = enabled;
    summary.event_count = store.events.size();
    if (!enabled) summary.status = "off";
    else if (store.events.empty()) summary.status = "new";
    else if (store.events.size() < kPersonalizedFrom) summary.status = "learning";
    else summary.status = "personalized";

    std::optional<Instant> latest;
    for (const auto& event : store.events) {
        const std::string& created = created_at_of(event);
        auto instant = parse_rfc3339(created);
        // Events whose time does not parse are skipped; when none parses, `last_updated_at` stays
        // empty.
        if (!instant) continue;
        // Among equal instants the later event in the file wins.
        if (!latest || *instant >= *latest) {
            latest = instant;
            summary.last_updated_at = created;
        }
    }
    return summary;
}

std::expected<ClearLearningResult, std::string> clear_learning(const fs::path& path, StoreLock& lock) {
    auto guard = lock.lock();
    if (!guard) return std::unexpected(guard.error());
    auto there = store_file_exists(path);
    if (!there || !*there) return ClearLearningResult{false, false};
    if (::unlink(path.c_str()) != 0) return std::unexpected(kit::file::os_error_text(errno));
    return ClearLearningResult{true, true};
}

std::expected<std::size_t, std::string> purge_profile_learning_events(std::string_view raw_id, const fs::path& path,
                                                                     StoreLock& lock) {
    // The id is checked before the lock is taken, so a bad id never waits for it.
    auto id = check_profile_id(raw_id, "AI profile id");
    if (!id) return std::unexpected(id.error());
    auto guard = lock.lock();
    if (!guard) return std::unexpected(guard.error());

    // A store whose state cannot be asked may hold the profile's events: the
    // purge cannot report them gone.
    auto there = store_file_exists(path);
    if (!there) return std::unexpected(there.error());
    if (!*there) return 0;
    auto text = kit::file::read_all(path);
    if (!text) return std::unexpected(text.error());
    if (!kit::text::is_valid_utf8(*text)) return std::unexpected(std::string("AI learning store is corrupt."));
    // A blank file holds no events, so nothing is removed and nothing is written.
    if (kit::text::is_blank(*text)) return 0;
    auto store = parse_store(*text);
    if (!store) return std::unexpected(std::string("AI learning store is corrupt."));
    if (store->schema_version != kSchemaVersion)
        return std::unexpected(std::string("AI learning store schema is unsupported."));

    // Events without a profile are always kept.
    const std::size_t removed = std::erase_if(store->events, [&](const AiLearningStoredEvent& e) {
        auto profile = profile_of(e);
        return profile && *profile == *id;
    });
    // Nothing removed means no write, so the file stays byte for byte as it was.
    if (removed == 0) return 0;
    if (auto written = write_store_unlocked(path, *store); !written) return std::unexpected(written.error());
    return removed;
}

// ---- time texts ---------------------------------------------------------------------------------------

std::string rfc3339_utc_ms(std::uint64_t epoch_ms) {
    const Civil c = civil_from_ms(epoch_ms);
    char out[40];
    std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", c.year, c.month, c.day, c.hour, c.minute,
                  c.second, c.millis);
    return out;
}

std::optional<Instant> parse_rfc3339(std::string_view s) {
    std::size_t pos = 0;
    auto year = digits(s, pos, 4);
    if (!year || !expect(s, pos, "-")) return std::nullopt;
    auto month = digits(s, pos, 2);
    if (!month || *month < 1 || *month > 12 || !expect(s, pos, "-")) return std::nullopt;
    auto day = digits(s, pos, 2);
    if (!day || *day < 1 || *day > days_in_month(*year, *month) || !expect(s, pos, "Tt ")) return std::nullopt;
    auto hour = digits(s, pos, 2);
    if (!hour || *hour > 23 || !expect(s, pos, ":")) return std::nullopt;
    auto minute = digits(s, pos, 2);
    if (!minute || *minute > 59 || !expect(s, pos, ":")) return std::nullopt;
    auto second = digits(s, pos, 2);
    // A second of 60 adds 60 seconds, so it equals second 0 of the next minute.
    if (!second || *second > 60) return std::nullopt;  // 60: a leap second

    std::uint32_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t n = 0;
        // Each digit weighs a tenth of the one before: ".5" gives 500000000 nanoseconds, ".123"
        // gives 123000000; after nine digits the scale is 0 and further digits add nothing.
        std::uint32_t scale = 100'000'000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            nanos += static_cast<std::uint32_t>(s[pos] - '0') * scale;
            scale /= 10;
            ++pos;
            ++n;
        }
        if (n == 0) return std::nullopt;
    }

    std::int64_t offset_seconds = 0;
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        const int sign = s[pos] == '-' ? -1 : 1;
        ++pos;
        auto oh = digits(s, pos, 2);
        if (!oh || *oh > 23 || !expect(s, pos, ":")) return std::nullopt;
        auto om = digits(s, pos, 2);
        if (!om || *om > 59) return std::nullopt;
        // "+02:00" gives 7200 and "-05:30" gives −19800.
        offset_seconds = sign * (*oh * 3600 + *om * 60);
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;

    // The local time minus its offset is UTC: 10:00+02:00 and 08:00Z give the same seconds.
    const std::int64_t local = days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * 86400 +
                               *hour * 3600 + *minute * 60 + *second;
    return Instant{local - offset_seconds, nanos};
}

}  // namespace ai_learning
