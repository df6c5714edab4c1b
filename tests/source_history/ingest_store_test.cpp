// Writing batches: merge rules of a repeated sighting, tombstones, atomic batches.
#include <gtest/gtest.h>

#include "source_history/ingest_store.hpp"
#include "source_history/report.hpp"
#include "source_history/schema.hpp"
#include "support.hpp"

namespace sh = source_history;
using sh_test::json;
using sh_test::scalar_int;
using sh_test::scalar_text;

namespace {

constexpr std::uint64_t kNow = sh_test::OpenStore::kNow;


sh::SourceHistoryIngestBatch batch_of(const char* matches, std::uint64_t batch_ms, std::optional<std::uint8_t> slot = 1,
                                      const char* group = "g_1") {
    sh::SourceHistoryIngestBatch b;
    b.source_kind = "telegram";
    b.group_id = group;
    b.slot = slot;
    b.observed_at_ms = batch_ms;
    for (const auto& m : json(matches)) {
        auto item = sh::compact_ingest_item(m, "telegram", batch_ms);
        if (item) b.items.push_back(std::move(*item));
    }
    return b;
}

class IngestStore : public sh_test::OpenStore {
protected:    std::string col(const std::string& column, const std::string& where = "1 = 1") {
        return scalar_text(conn(), "SELECT " + column + " FROM source_history_items WHERE " + where);
    }
    void write(const sh::SourceHistoryIngestBatch& b) {
        auto r = sh::write_ingest_batch(conn(), b);
        ASSERT_TRUE(r.has_value()) << r.error();
    }
};

}  // namespace

TEST_F(IngestStore, NewRowColumns) {
    write(batch_of(R"([{"id": "p1", "text": "Flat for rent", "link": "https://t.me/c/1/5", "keyword": "rent",
                        "observed_at_ms": 1000}])",
                   5000, 7, " https://t.me/group "));
    std::string group = sh::partition_group_id(" https://t.me/group ");
    std::string key = sh::hash_parts({"p1"});
    EXPECT_EQ(col("id"), sh::local_source_item_id("telegram", group, "source_item_id", key));
    EXPECT_EQ(col("group_id"), group);
    EXPECT_EQ(col("dedupe_key"), key);
    EXPECT_EQ(col("slot"), "7");
    EXPECT_EQ(col("first_seen_ms"), "1000");
    EXPECT_EQ(col("last_seen_ms"), "5000");  // the later of item and batch time
    EXPECT_EQ(col("seen_count"), "1");
    EXPECT_EQ(col("text"), "Flat for rent");
    EXPECT_EQ(col("matched_keyword"), "rent");
    EXPECT_EQ(col("raw_item_json"),
              R"({"id":"p1","keyword":"rent","link":"https://t.me/c/1/5","text":"Flat for rent"})");
}

TEST_F(IngestStore, RepeatedSightingsMerge) {
    write(batch_of(R"([{"id": "p1", "text": "first", "link": "L1", "keyword": "k1", "observed_at_ms": 1000}])", 1000));
    // Same post again without a link, with new text, from another slot, and twice in one batch.
    write(batch_of(R"([{"id": "p1", "text": "second", "observed_at_ms": 2000},
                       {"id": "p1", "text": "third", "observed_at_ms": 1500}])",
                   0, std::nullopt));
    EXPECT_EQ(scalar_int(conn(), "SELECT COUNT(*) FROM source_history_items"), 1);
    EXPECT_EQ(col("seen_count"), "3");
    EXPECT_EQ(col("link"), "L1");
    EXPECT_EQ(col("text"), "third");
    EXPECT_EQ(col("first_seen_ms"), "1000");
    EXPECT_EQ(col("last_seen_ms"), "2000");
    EXPECT_EQ(col("slot"), "<null>");  // the slot follows the latest sighting, also when absent
}

TEST_F(IngestStore, LinkIsReplacedOnlyByANewerOrFirstLink) {
    write(batch_of(R"([{"id": "p1", "text": "t", "observed_at_ms": 5000}])", 0));
    // First link fills the gap even from an older sighting.
    write(batch_of(R"([{"id": "p1", "link": "L-old", "observed_at_ms": 1000}])", 0));
    EXPECT_EQ(col("link"), "L-old");
    // An older sighting never replaces a stored link...
    write(batch_of(R"([{"id": "p1", "link": "L-older", "observed_at_ms": 4000}])", 0));
    EXPECT_EQ(col("link"), "L-old");
    // ...an equally recent one does, and so does a newer one; last_seen never goes back.
    write(batch_of(R"([{"id": "p1", "link": "L-same", "observed_at_ms": 5000}])", 0));
    EXPECT_EQ(col("link"), "L-same");
    std::string long_link(3000, 'x');
    write(batch_of(("[{\"id\": \"p1\", \"link\": \"" + long_link + "\", \"observed_at_ms\": 6000}]").c_str(), 0));
    EXPECT_EQ(col("length(link)"), "2048");
    EXPECT_EQ(col("link_truncated"), "1");
    EXPECT_EQ(col("last_seen_ms"), "6000");
    write(batch_of(R"([{"id": "p1", "observed_at_ms": 100}])", 0));
    EXPECT_EQ(col("last_seen_ms"), "6000");
    EXPECT_EQ(col("link_truncated"), "1");
}

TEST_F(IngestStore, ASightingWithoutTextKeepsTheStoredTextKeywordAndRawJson) {
    std::string long_text(13000, 't');
    write(batch_of(("[{\"id\": \"p1\", \"text\": \"" + long_text + "\", \"keyword\": \"rent\"}]").c_str(), 1000));
    ASSERT_EQ(col("text_truncated"), "1");
    std::string raw_before = col("raw_item_json");

    // A later sighting carrying only the id must not erase the saved post.
    write(batch_of(R"([{"id": "p1"}])", 2000));
    EXPECT_EQ(col("length(text)"), "12000");
    EXPECT_EQ(col("text_truncated"), "1");
    EXPECT_EQ(col("matched_keyword"), "rent");
    EXPECT_EQ(col("seen_count"), "2");
    // Raw JSON of the new sighting is present ({"id":"p1"}) and replaces the old one.
    EXPECT_EQ(col("raw_item_json"), R"({"id":"p1"})");

    // A NULL raw JSON (only possible from other writers of a batch) keeps the stored one.
    auto b = batch_of(R"([{"id": "p1", "text": "new"}])", 3000);
    b.items[0].raw_item_json.reset();
    write(b);
    EXPECT_EQ(col("text"), "new");
    EXPECT_EQ(col("text_truncated"), "0");
    EXPECT_EQ(col("raw_item_json"), R"({"id":"p1"})");
}

TEST_F(IngestStore, TombstonedPostsStayDeletedAcrossReingest) {
    write(batch_of(R"([{"id": "p1", "text": "a"}, {"id": "p2", "text": "b"}])", 1000));
    std::string p1 = col("id", "text = 'a'");
    auto del = sh::delete_source_history_items(conn(), {p1}, kNow);
    ASSERT_TRUE(del.has_value()) << del.error();
    ASSERT_EQ(del->deleted_count, 1u);

    write(batch_of(R"([{"id": "p1", "text": "a again"}, {"id": "p2", "text": "b again"}])", 2000));
    EXPECT_EQ(scalar_int(conn(), "SELECT COUNT(*) FROM source_history_items"), 1);
    EXPECT_EQ(col("text"), "b again");

    // Once the tombstone has aged out the post is stored again.
    ASSERT_TRUE(sh::cleanup(conn(), kNow + sh::kRetentionMs + 1).has_value());
    write(batch_of(R"([{"id": "p1", "text": "back"}])", kNow + sh::kRetentionMs + 1));
    EXPECT_EQ(col("text", "id = '" + p1 + "'"), "back");
}

TEST_F(IngestStore, ABatchFailingAtItsFifthRowLeavesNoRowOfIt) {
    write(batch_of(R"([{"id": "before", "text": "kept"}])", 1000));
    ASSERT_TRUE(conn()
                    .exec("CREATE TRIGGER refuse_bad BEFORE INSERT ON source_history_items"
                          " WHEN NEW.text = 'bad' BEGIN SELECT RAISE(ABORT, 'CHECK constraint failed: bad'); END")
                    .has_value());
    auto b = batch_of(R"([{"id": "1", "text": "ok"}, {"id": "2", "text": "ok"}, {"id": "before", "text": "merged"},
                          {"id": "4", "text": "ok"}, {"id": "5", "text": "bad"}, {"id": "6", "text": "ok"}])",
                      2000);
    auto r = sh::write_ingest_batch(conn(), b);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(sh::sanitized_source_history_error_message(r.error()), "sqlite_constraint");
    EXPECT_FALSE(conn().in_transaction());
    EXPECT_EQ(scalar_int(conn(), "SELECT COUNT(*) FROM source_history_items"), 1);
    EXPECT_EQ(col("text"), "kept");
    EXPECT_EQ(col("seen_count"), "1");
    // The connection is usable afterwards.
    write(batch_of(R"([{"id": "7", "text": "fine"}])", 3000));
    EXPECT_EQ(scalar_int(conn(), "SELECT COUNT(*) FROM source_history_items"), 2);
}

TEST_F(IngestStore, TimesAboveTheSignedRangeAreCapped) {
    write(batch_of(R"([{"id": "p1", "observed_at_ms": 18446744073709551615}])", 0));
    EXPECT_EQ(col("first_seen_ms"), "9223372036854775807");
    EXPECT_EQ(col("last_seen_ms"), "9223372036854775807");
}

// A large batch is written in multi-row statements; it must store exactly what
// writing its items one batch at a time stores, also for a post that comes back
// within the same statement or in a later one.
TEST(IngestStoreBatches, ALargeBatchStoresWhatItsItemsStoreOneByOne) {
    sh_test::TempDir dir;
    auto whole = sh::open_database(dir / "whole.sqlite", kNow);
    auto single = sh::open_database(dir / "single.sqlite", kNow);
    ASSERT_TRUE(whole.has_value() && single.has_value());
    std::string matches = "[";
    for (int i = 0; i < 203; ++i) {
        // Posts 0..19 come back at 70 and 140 places later, with other text, links and keywords.
        int post = i % 70 < 20 ? i % 70 : i;
        matches += (i ? "," : "") + std::string("{\"id\": \"p") + std::to_string(post) + "\", \"text\": \"t" +
                   std::to_string(i) + "\", \"observed_at_ms\": " + std::to_string(1000 + (i * 37) % 500) +
                   (i % 3 ? ", \"link\": \"L" + std::to_string(i) + "\"" : "") +
                   (i % 4 ? ", \"keyword\": \"k" + std::to_string(i % 5) + "\"" : "") + "}";
    }
    matches += "]";
    auto batch = batch_of(matches.c_str(), 1200);
    ASSERT_EQ(batch.items.size(), 203u);
    ASSERT_TRUE(sh::write_ingest_batch(*whole, batch).has_value());
    for (const auto& item : batch.items) {
        auto one = batch;
        one.items = {item};
        ASSERT_TRUE(sh::write_ingest_batch(*single, one).has_value());
    }
    const std::string rows =
        "SELECT group_concat(r, char(10)) FROM (SELECT quote(id) || quote(slot) || quote(first_seen_ms) ||"
        " quote(last_seen_ms) || quote(seen_count) || quote(text) || quote(link) || quote(matched_keyword) ||"
        " quote(raw_item_json) || text_truncated || link_truncated || matched_keyword_truncated AS r"
        " FROM source_history_items ORDER BY id)";
    EXPECT_EQ(scalar_text(*whole, rows), scalar_text(*single, rows));
    EXPECT_EQ(scalar_int(*whole, "SELECT COUNT(*) FROM source_history_items"), 163);
    EXPECT_EQ(scalar_int(*whole, "SELECT MAX(seen_count) FROM source_history_items"), 3);
}
