#pragma once

// A thin RAII layer over the SQLite C API. A Connection is used by one thread at a time; the
// ConnectionPool (ConnectionPool.hpp) hands connections to threads. Every value that comes from
// outside is bound as a parameter, never spliced into SQL text.

#include "vault/sqlite/Statement.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

struct sqlite3;

namespace tessaril::sqlite {

class Connection {
public:
    enum class OpenMode { readWriteCreate, readWrite, readOnly };

    // Opens (and, in readWriteCreate mode, creates) the database file. Throws DatabaseError.
    Connection(const std::filesystem::path& path, OpenMode mode);
    ~Connection();
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* handle() const { return handle_; }
    const std::filesystem::path& path() const { return path_; }

    // Runs one or more statements without parameters (schema scripts, pragmas).
    void executeScript(std::string_view sql);

    // Runs one statement with positional parameters, stepping it to the end.
    template <class... Args>
    void execute(std::string_view sql, const Args&... args) {
        withReusedStatement(sql, [&](Statement& statement) {
            statement.bindAll(args...);
            statement.run();
        });
    }

    // Runs one statement whose parameters `bind(Statement&)` binds (for a number of rows known at run time),
    // stepping it to the end.
    template <class Bind>
    void executeBinding(std::string_view sql, Bind&& bind) {
        withReusedStatement(sql, [&](Statement& statement) {
            bind(statement);
            statement.run();
        });
    }

    Statement prepare(std::string_view sql);

    // The statement of `sql` prepared once on this connection and kept with it, found by the address of the
    // text: for callers that run constant statements in tight loops. The caller resets it after use.
    Statement& keptStatement(const char* sql);

    // The first column of the first row, or nothing when the query yields no row.
    template <class T, class... Args>
    std::optional<T> fetchOne(std::string_view sql, const Args&... args) {
        return withReusedStatement(sql, [&](Statement& statement) -> std::optional<T> {
            statement.bindAll(args...);
            if (!statement.step()) return std::nullopt;
            return statement.row().template get<T>(0);
        });
    }

    // The first column of every row.
    template <class T, class... Args>
    std::vector<T> fetchColumn(std::string_view sql, const Args&... args) {
        Statement statement = prepare(sql);
        statement.bindAll(args...);
        std::vector<T> values;
        while (statement.step()) values.push_back(statement.row().template get<T>(0));
        return values;
    }

    // Every row decoded by `decode(const Row&)`.
    template <class Decode, class... Args>
    auto fetchAll(std::string_view sql, Decode&& decode, const Args&... args) {
        Statement statement = prepare(sql);
        statement.bindAll(args...);
        std::vector<std::decay_t<decltype(decode(std::declval<const Row&>()))>> records;
        while (statement.step()) records.push_back(decode(statement.row()));
        return records;
    }

    std::int64_t lastInsertRowID() const;
    // Rows changed by the most recent INSERT, UPDATE or DELETE.
    int changes() const;
    // Rows changed through this connection since it opened (rolled-back changes included).
    std::int64_t totalChanges() const;
    bool isInTransaction() const;
    bool tableExists(std::string_view name);

    enum class TransactionKind { deferred, immediate, exclusive };

    // Runs `body(*this)` inside a transaction: COMMIT when it returns, ROLLBACK when it throws.
    template <class Body>
    auto inTransaction(TransactionKind kind, Body&& body) -> decltype(body(*this)) {
        begin(kind);
        try {
            if constexpr (std::is_void_v<decltype(body(*this))>) {
                body(*this);
                commit();
            } else {
                auto result = body(*this);
                commit();
                return result;
            }
        } catch (...) {
            rollbackQuietly();
            throw;
        }
    }

    void begin(TransactionKind kind);
    void commit();
    // Rolls back when a transaction is open; never throws.
    void rollbackQuietly() noexcept;

    // Asks the pool that handed out this connection to close it and open a fresh one in its place once the
    // current transaction has ended. For state that SQLite keeps per connection and never gives back while
    // the connection lives: the full-text index's table of pending terms keeps the size it grew to for the
    // largest document ever written through it, and clears all of it at every statement of later writes.
    void requestRenewal() { renewalRequested_ = true; }
    // Whether a renewal was asked for since the last call (the pool's side).
    bool takeRenewalRequest() { return std::exchange(renewalRequested_, false); }

private:
    // Runs `use(Statement&)` on the statement of `sql` kept prepared on this connection (prepared on first
    // use), rewound and its bindings cleared afterwards, so a finished execute() or fetchOne() holds no
    // read snapshot and leaves no value bound for the next caller. Past the cache's bound a statement is
    // prepared for the one call, as before.
    template <class Use>
    auto withReusedStatement(std::string_view sql, Use&& use) -> decltype(use(std::declval<Statement&>())) {
        Statement* kept = reusableStatement(sql);
        if (kept == nullptr) {
            Statement statement = prepare(sql);
            return use(statement);
        }
        struct Rewind {
            Statement& statement;
            ~Rewind() { statement.reset(); }
        } rewind{*kept};
        return use(*kept);
    }
    Statement* reusableStatement(std::string_view sql);

    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    static constexpr std::size_t kReusedStatementLimit = 256;

    sqlite3* handle_ = nullptr;
    std::filesystem::path path_;
    bool renewalRequested_ = false;
    std::unordered_map<std::string, Statement, TextHash, std::equal_to<>> reusedStatements_;
    std::unordered_map<const char*, Statement> keptStatements_;
};

// Escapes '%', '_' and the escape character so that user text matches literally in
// `LIKE ? ESCAPE '\'` (pass the same escape character to the ESCAPE clause).
std::string escapeLikePattern(std::string_view text, char escape = '\\');

}  // namespace tessaril::sqlite
