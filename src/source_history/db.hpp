#pragma once
// Owning wrappers for one SQLite connection and its prepared statements.
// Failures are the SQLite layer's own message text.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace source_history::db {

// A statement parameter: text or a signed 64-bit integer.
using Param = std::variant<std::string, std::int64_t>;

// Unsigned times are stored as signed integers, capped (never wrapped).
std::int64_t to_sql_int(std::uint64_t v);
// Negative integers read back as 0.
std::uint64_t from_sql_int(std::int64_t v);

class Statement {
public:
    Statement() = default;
    // `failure` is where the connection notes the code of a failed step.
    Statement(sqlite3* db, sqlite3_stmt* stmt, int* failure) : db_(db), stmt_(stmt), failure_(failure) {}
    Statement(Statement&& o) noexcept;
    Statement& operator=(Statement&& o) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Binding (1-based indexes). Text is copied by SQLite.
    void bind_text(int index, std::string_view text);
    void bind_int(int index, std::int64_t value);
    void bind_null(int index);
    void bind_optional_text(int index, const std::optional<std::string>& text);
    void bind_bool(int index, bool value) { bind_int(index, value ? 1 : 0); }
    void bind_time(int index, std::uint64_t ms) { bind_int(index, to_sql_int(ms)); }
    void bind_param(int index, const Param& p);
    void bind_all(const std::vector<Param>& params);
    // The first binding failure since the last reset, if any (reported by step()).
    bool bind_failed() const { return bind_error_ != 0; }

    // One step: true when a row is ready, false when the statement is done.
    std::expected<bool, std::string> step();
    // Steps until done (for statements that return no rows).
    std::expected<void, std::string> run();
    // Clears bindings and rewinds, ready for the next use.
    void reset();

    int column_type(int col) const;  // SQLITE_INTEGER, SQLITE_TEXT, SQLITE_NULL...
    std::int64_t column_int(int col) const;
    std::string column_text(int col) const;
    std::string column_name(int col) const;

    // Typed reads that fail with a type error when the storage type differs.
    std::expected<std::string, std::string> text_at(int col) const;
    std::expected<std::optional<std::string>, std::string> optional_text_at(int col) const;
    std::expected<std::int64_t, std::string> int_at(int col) const;
    std::expected<std::optional<std::int64_t>, std::string> optional_int_at(int col) const;

    explicit operator bool() const { return stmt_ != nullptr; }

private:
    std::string type_error(int col) const;
    void note_bind(int rc);

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    int* failure_ = nullptr;
    int bind_error_ = 0;
};

class Connection {
public:
    // Opens with READWRITE | CREATE | URI | NOMUTEX.
    static std::expected<Connection, std::string> open(const std::filesystem::path& path);

    Connection(Connection&& o) noexcept;
    Connection& operator=(Connection&& o) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    std::expected<void, std::string> exec(const char* sql);
    std::expected<Statement, std::string> prepare(std::string_view sql);

    // A statement prepared once for the connection's lifetime; the lease rewinds
    // it and clears its bindings when it goes out of scope, so no read stays open.
    class Lease {
    public:
        explicit Lease(Statement* s) : s_(s) {}
        Lease(Lease&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
        Lease& operator=(Lease&&) = delete;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() {
            if (s_) s_->reset();
        }
        Statement& operator*() const { return *s_; }
        Statement* operator->() const { return s_; }

    private:
        Statement* s_;
    };
    std::expected<Lease, std::string> cached(const std::string& sql);

    std::expected<void, std::string> set_busy_timeout(int ms);
    // True while an explicit transaction is open (the autocommit flag is off).
    bool in_transaction() const;
    // "ROLLBACK"; its own failure is ignored and leaves the noted failure as it was.
    void rollback();
    std::int64_t changes() const;
    std::string error_message() const;

    // The connection notes the primary result code of the latest call on it or
    // its statements that failed; later successes (a rollback, say) leave it.
    int last_failure() const { return failure_ ? *failure_ : 0; }
    void clear_failure() {
        if (failure_) *failure_ = 0;
    }
    // The latest failure found no database in the file, or a malformed one.
    bool file_is_not_a_database() const;
    // The latest failure met a lock that another connection holds on the file
    // (busy or locked): the same work can succeed once the lock is let go.
    bool failed_on_lock() const;
    sqlite3* handle() const { return db_; }

private:
    explicit Connection(sqlite3* db) : db_(db) {}
    void close();

    sqlite3* db_ = nullptr;
    std::unique_ptr<std::unordered_map<std::string, Statement>> cache_ =
        std::make_unique<std::unordered_map<std::string, Statement>>();
    // On the heap, so the statements' pointer to it survives a move of the connection.
    std::unique_ptr<int> failure_ = std::make_unique<int>(0);
};

// "BEGIN DEFERRED", the body, "COMMIT"; whenever the connection is still inside
// a transaction afterwards (failed statement or failed commit), "ROLLBACK",
// whose own failure is ignored. The body's or commit's error is returned.
template <typename Body>
auto in_transaction(Connection& conn, Body&& body) -> decltype(body()) {
    using Result = decltype(body());
    Result result = [&]() -> Result {
        if (auto b = conn.exec("BEGIN DEFERRED"); !b) return std::unexpected(b.error());
        Result r = body();
        if (!r) return r;
        if (auto c = conn.exec("COMMIT"); !c) return std::unexpected(c.error());
        return r;
    }();
    if (conn.in_transaction()) conn.rollback();
    return result;
}

}  // namespace source_history::db
