#pragma once
// A temporary store directory with a pinned clock and predictable ids, and
// helpers to write store files by hand.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ai_learning/store.hpp"
#include "platform/clock.hpp"
#include "platform/ids.hpp"

namespace learning_test {

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

inline unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// A general event of `profile` (none: without searchProfileId) created at `created_at`.
inline std::string general_event(const std::string& id, std::optional<std::string> profile,
                                 const std::string& created_at = "2026-01-01T00:00:00Z") {
    std::string e = R"({"id":")" + id +
                    R"(","schemaVersion":1,"job":"candidateReview","action":"marked_good","eventOrigin":"user_action","createdAt":")" +
                    created_at + "\"";
    if (profile) e += R"(,"searchProfileId":")" + *profile + "\"";
    return e + "}";
}

inline std::string applied_event(const std::string& id_hex, const std::string& profile,
                                 const std::string& created_at = "2026-01-01T00:00:00.000Z") {
    return R"({"id":"ai_learn_)" + id_hex + R"(","schemaVersion":1,"eventType":"filterDraftApplied","origin":"user_action","profileId":")" +
           profile + R"(","createdAt":")" + created_at +
           R"(","source":"ai_assistance","aiDraft":{"matchMode":"any"},"appliedFilter":{"keywords":["bike"],"matchMode":"any"},"editDelta":{"matchModeChanged":false,"priceMinChanged":false,"priceMaxChanged":false,"lookbackChanged":false},"signalStrength":"medium"})";
}

inline std::string store_text(const std::vector<std::string>& events, int schema = 1) {
    std::string out = R"({"schemaVersion":)" + std::to_string(schema) + R"(,"events":[)";
    for (std::size_t i = 0; i < events.size(); ++i) out += (i ? "," : "") + events[i];
    return out + "]}";
}

// 2026-03-01T09:15:02.123Z
inline constexpr std::uint64_t kNow = 1'772'356'502'123ULL;

class StoreDir : public ::testing::Test {
protected:
    StoreDir()
        : dir(std::filesystem::temp_directory_path() / ("deskwright-learning-" + platform::random_hex(8))),
          path(dir / "ai-learning.json"),
          clock(kNow),
          scoped_clock(clock),
          scoped_ids(ids) {
        std::filesystem::create_directories(dir);
    }
    ~StoreDir() override {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // Names in the directory other than the store itself, sorted.
    std::vector<std::string> others() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir))
            if (e.path().filename() != "ai-learning.json") out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    std::filesystem::path dir;
    std::filesystem::path path;
    platform::ManualClock clock;
    platform::ScopedClock scoped_clock;
    platform::SequentialIdSource ids;
    platform::ScopedIdSource scoped_ids;
    ai_learning::StoreLock lock;
};

}  // namespace learning_test
