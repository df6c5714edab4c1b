#pragma once
// Writing an ingest batch on the history worker's connection.
#include <expected>
#include <string>

#include "source_history/db.hpp"
#include "source_history/ingest.hpp"

namespace source_history {

// One transaction: every item is keyed, skipped when tombstoned, and inserted
// or merged into the row of the same post. Any failure rolls the whole batch back.
std::expected<void, std::string> write_ingest_batch(db::Connection& conn, const SourceHistoryIngestBatch& batch);

}  // namespace source_history
