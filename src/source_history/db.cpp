/*
 * Wraps one SQLite connection and its prepared statements so that every failure comes back as
 * std::expected holding SQLite's message text. A Connection owns the handle, a map of persistent
 * statements lent out as Leases, and a heap int in which it and each Statement it made write the
 * primary code of their latest failure. Statements keep a raw pointer to that int, so they must
 * not outlive the connection that made them. A binding error is held inside the statement and only
 * reported by its next step(). Closing finalizes the cached statements before the handle.
 */
#include "source_history/db.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <limits>

namespace source_history::db {
namespace {

// SQLite's "copy this text now" destructor marker, written without the C cast of its macro.
sqlite3_destructor_type transient() {
    // The -1 pointer is the SQLITE_TRANSIENT marker, so SQLite copies the bytes before the bind
    // call returns and the caller's string_view may end right after.
    return reinterpret_cast<sqlite3_destructor_type>(static_cast<std::intptr_t>(-1));
}

// Notes the primary result code of a failed call where the connection keeps it.
void note_failure(int* slot, int rc) {
    // Masking with 0xff reduces an extended code to its primary one, for example
    // SQLITE_BUSY_SNAPSHOT to SQLITE_BUSY, so failed_on_lock() and file_is_not_a_database() only
    // compare primary codes; a null slot, as in a moved-from statement, notes nothing.
    if (slot) *slot = rc & 0xff;
}

// These names appear only in type_error() messages; any other value, SQLITE_NULL included, reads
// as "Null".
const char* storage_type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        case SQLITE_BLOB: return "Blob";
        default: return "Null";
    }
}

}  // namespace

std::int64_t to_sql_int(std::uint64_t v) {
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Values are capped, not wrapped: 2^64-1 is stored as INT64_MAX rather than as -1.
    return static_cast<std::int64_t>(v > max ? max : v);
}

// Read back, a value that was capped stays INT64_MAX, so times above that limit do not survive the
// round trip.
std::uint64_t from_sql_int(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

// ---- Statement ----------------------------------------------------------

Statement::Statement(Statement&& o) noexcept
    : db_(o.db_), stmt_(o.stmt_), failure_(o.failure_), bind_error_(o.bind_error_) {
    // The source is nulled so that its destructor does not finalize the statement now owned here;
    // a pending bind_error_ moves along with it.
    o.stmt_ = nullptr;
    o.db_ = nullptr;
    o.failure_ = nullptr;
}

Statement& Statement::operator=(Statement&& o) noexcept {
    if (this != &o) {
        // The statement held until now is finalized before the other's is taken; the self-move
        // check keeps this from finalizing the statement being taken.
        if (stmt_) sqlite3_finalize(stmt_);
        db_ = o.db_;
        stmt_ = o.stmt_;
        failure_ = o.failure_;
        bind_error_ = o.bind_error_;
        o.stmt_ = nullptr;
        o.db_ = nullptr;
        o.failure_ = nullptr;
    }
    return *this;
}

Statement::~Statement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

void Statement::note_bind(int rc) {
    // Only the first failure is kept, so step() reports the earliest bad bind even when later
    // binds fail too.
    if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
}

void Statement::bind_text(int index, std::string_view text) {
    // The byte length is passed explicitly, so the text needs no NUL terminator and embedded NUL
    // bytes are kept.
    note_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), transient(), SQLITE_UTF8));
}

void Statement::bind_int(int index, std::int64_t value) { note_bind(sqlite3_bind_int64(stmt_, index, value)); }

void Statement::bind_null(int index) { note_bind(sqlite3_bind_null(stmt_, index)); }

void Statement::bind_optional_text(int index, const std::optional<std::string>& text) {
    if (text) bind_text(index, *text);
    else bind_null(index);
}

void Statement::bind_param(int index, const Param& p) {
    if (const auto* s = std::get_if<std::string>(&p)) bind_text(index, *s);
    else bind_int(index, std::get<std::int64_t>(p));
}

void Statement::bind_all(const std::vector<Param>& params) {
    // When the count differs, for example three placeholders and two params, nothing is bound and
    // SQLITE_RANGE waits to be reported by step().
    if (static_cast<std::size_t>(sqlite3_bind_parameter_count(stmt_)) != params.size()) {
        note_bind(SQLITE_RANGE);
        return;
    }
    for (std::size_t i = 0; i < params.size(); ++i) bind_param(static_cast<int>(i + 1), params[i]);
}

std::expected<bool, std::string> Statement::step() {
    // Every step() fails this way, without touching SQLite, until reset() clears bind_error_.
    if (bind_error_ != 0) {
        note_failure(failure_, bind_error_);
        return std::unexpected(std::string("statement parameters do not match: ") + sqlite3_errstr(bind_error_));
    }
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    note_failure(failure_, rc);
    // The message is read before the reset, so it describes this step's failure.
    std::string msg = sqlite3_errmsg(db_);
    // A failed statement must not keep its read or write locks.
    sqlite3_reset(stmt_);
    return std::unexpected(msg);
}

std::expected<void, std::string> Statement::run() {
    // Any rows are stepped through and thrown away; the first error stops the loop.
    while (true) {
        auto r = step();
        if (!r) return std::unexpected(r.error());
        if (!*r) return {};
    }
}

void Statement::reset() {
    // Also zeroes bind_error_, so a statement that failed to bind can be used again; every Lease
    // runs this when it ends.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    bind_error_ = 0;
}

int Statement::column_type(int col) const { return sqlite3_column_type(stmt_, col); }

std::int64_t Statement::column_int(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string Statement::column_text(int col) const {
    const auto* p = sqlite3_column_text(stmt_, col);
    int n = sqlite3_column_bytes(stmt_, col);
    // A NULL column gives a null pointer and an empty string; the length comes from
    // sqlite3_column_bytes, so embedded NUL bytes are kept.
    if (!p) return {};
    return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

std::string Statement::column_name(int col) const {
    const char* n = sqlite3_column_name(stmt_, col);
    return n ? n : "";
}

std::string Statement::type_error(int col) const {
    // Example: "Invalid column type Null at index: 2, name: link".
    return "Invalid column type " + std::string(storage_type_name(column_type(col))) + " at index: " +
           std::to_string(col) + ", name: " + column_name(col);
}

std::expected<std::string, std::string> Statement::text_at(int col) const {
    // The check is strict: an INTEGER column makes text_at() fail rather than be converted.
    if (column_type(col) != SQLITE_TEXT) return std::unexpected(type_error(col));
    return column_text(col);
}

std::expected<std::optional<std::string>, std::string> Statement::optional_text_at(int col) const {
    int t = column_type(col);
    if (t == SQLITE_NULL) return std::optional<std::string>{};
    if (t != SQLITE_TEXT) return std::unexpected(type_error(col));
    return std::optional<std::string>(column_text(col));
}

std::expected<std::int64_t, std::string> Statement::int_at(int col) const {
    if (column_type(col) != SQLITE_INTEGER) return std::unexpected(type_error(col));
    return column_int(col);
}

std::expected<std::optional<std::int64_t>, std::string> Statement::optional_int_at(int col) const {
    int t = column_type(col);
    if (t == SQLITE_NULL) return std::optional<std::int64_t>{};
    if (t != SQLITE_INTEGER) return std::unexpected(type_error(col));
    return std::optional<std::int64_t>(column_int(col));
}

// ---- Connection ---------------------------------------------------------

std::expected<Connection, std::string> Connection::open(const std::filesystem::path& path) {
    sqlite3* db = nullptr;
    // NOMUTEX leaves the connection without SQLite's own mutex, so one Connection must not be used
    // by two threads at once; URI lets the path be a file: URI.
    int rc = sqlite3_open_v2(path.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        // A failed open can still return a handle, which must be closed; the message is taken from
        // it first when there is one.
        sqlite3_close(db);
        return std::unexpected(msg);
    }
    return Connection(db);
}

Connection::Connection(Connection&& o) noexcept
    : db_(o.db_), cache_(std::move(o.cache_)), failure_(std::move(o.failure_)) {
    // Moving the unique_ptrs keeps the cache's statements and their failure pointer valid; the
    // source's cache_ becomes null, and cached() rebuilds one when needed.
    o.db_ = nullptr;
}

Connection& Connection::operator=(Connection&& o) noexcept {
    if (this != &o) {
        close();
        db_ = o.db_;
        cache_ = std::move(o.cache_);
        failure_ = std::move(o.failure_);
        o.db_ = nullptr;
    }
    return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
    if (cache_) cache_->clear();  // statements first: a connection with live statements cannot close
    if (db_) sqlite3_close(db_);
    // Nulling db_ makes a later close(), such as the destructor's after a move-assign, do nothing.
    db_ = nullptr;
}

std::expected<void, std::string> Connection::exec(const char* sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
    if (rc == SQLITE_OK) return {};
    note_failure(failure_.get(), rc);
    // The text from sqlite3_exec is preferred; it is copied before being freed.
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    return std::unexpected(msg);
}

std::expected<Statement, std::string> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    // Only the first statement in sql is compiled; the unused tail is not kept.
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        note_failure(failure_.get(), rc);
        return std::unexpected(std::string(sqlite3_errmsg(db_)));
    }
    return Statement(db_, stmt, failure_.get());
}

std::expected<Connection::Lease, std::string> Connection::cached(const std::string& sql) {
    // cache_ is null after this connection was moved from, so it is made again here.
    if (!cache_) cache_ = std::make_unique<std::unordered_map<std::string, Statement>>();
    auto it = cache_->find(sql);
    if (it == cache_->end()) {
        sqlite3_stmt* stmt = nullptr;
        // Keyed by exact SQL text, so the same text always leases the same Statement;
        // unordered_map nodes stay put through rehashing, so a Lease pointer stays valid until
        // close().
        int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                                    nullptr);
        if (rc != SQLITE_OK) {
            note_failure(failure_.get(), rc);
            return std::unexpected(std::string(sqlite3_errmsg(db_)));
        }
        it = cache_->emplace(sql, Statement(db_, stmt, failure_.get())).first;
    }
    return Lease(&it->second);
}

std::expected<void, std::string> Connection::set_busy_timeout(int ms) {
    if (int rc = sqlite3_busy_timeout(db_, ms); rc != SQLITE_OK) {
        note_failure(failure_.get(), rc);
        return std::unexpected(error_message());
    }
    return {};
}

bool Connection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

// Its result is neither checked nor noted, so last_failure() still shows the code of the failure
// that caused the rollback.
void Connection::rollback() { (void)sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr); }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

std::string Connection::error_message() const { return db_ ? sqlite3_errmsg(db_) : "database is closed"; }

bool Connection::file_is_not_a_database() const {
    // Reads the code noted by the latest failing call; it stays until clear_failure(), even across
    // later successes.
    const int code = last_failure();
    return code == SQLITE_NOTADB || code == SQLITE_CORRUPT;
}

bool Connection::failed_on_lock() const {
    const int code = last_failure();
    return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

}  // namespace source_history::db
