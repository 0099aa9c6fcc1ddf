#include "vault/sqlite/Database.hpp"

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

namespace tessaril::sqlite {

Connection::Connection(const std::filesystem::path& path, OpenMode mode) : path_(path) {
    // NOMUTEX turns off SQLite's own locking of the connection.
    int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    switch (mode) {
        case OpenMode::readWriteCreate: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
        case OpenMode::readWrite: flags |= SQLITE_OPEN_READWRITE; break;
        case OpenMode::readOnly: flags |= SQLITE_OPEN_READONLY; break;
    }
    if (mode == OpenMode::readWriteCreate && path != ":memory:" && !path.empty()) {
        // A database holds the text of documents: create it readable by its owner only. SQLite gives its
        // journal, WAL and shared-memory files the mode of the database file.
        const int created = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // O_EXCL makes the open fail for an existing file, which therefore keeps its mode.
        // Failures are passed over because sqlite3_open_v2 reports whatever really prevents
        // opening.
        if (created >= 0) ::close(created);
    }
    int result = sqlite3_open_v2(path.c_str(), &handle_, flags, nullptr);
    if (result != SQLITE_OK) {
        // The error is built while the handle is still open. The close is needed here because
        // SQLite usually returns a handle even on failure, and a throwing constructor never
        // reaches the destructor.
        DatabaseError error = DatabaseError::fromConnection(handle_, result);
        sqlite3_close_v2(handle_);
        handle_ = nullptr;
        throw error;
    }
    sqlite3_extended_result_codes(handle_, 1);
}

Connection::~Connection() {
    // sqlite3_close_v2 keeps a connection alive while it has unfinalized statements, so the caches
    // are emptied first.
    reusedStatements_.clear();
    keptStatements_.clear();
    if (handle_ != nullptr) sqlite3_close_v2(handle_);
}

Connection::Connection(Connection&& other) noexcept
    : handle_(other.handle_),
      path_(std::move(other.path_)),
      renewalRequested_(other.renewalRequested_),
      reusedStatements_(std::move(other.reusedStatements_)),
      keptStatements_(std::move(other.keptStatements_)) {
    other.handle_ = nullptr;
    other.renewalRequested_ = false;
    other.reusedStatements_.clear();
    other.keptStatements_.clear();
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        reusedStatements_.clear();
        keptStatements_.clear();
        if (handle_ != nullptr) sqlite3_close_v2(handle_);
        handle_ = other.handle_;
        path_ = std::move(other.path_);
        renewalRequested_ = other.renewalRequested_;
        reusedStatements_ = std::move(other.reusedStatements_);
        keptStatements_ = std::move(other.keptStatements_);
        other.handle_ = nullptr;
        other.renewalRequested_ = false;
        other.reusedStatements_.clear();
        other.keptStatements_.clear();
    }
    return *this;
}

// Returns null for a new text once the cache is full; texts already cached are still found, as
// nothing is evicted.
Statement* Connection::reusableStatement(std::string_view sql) {
    if (auto found = reusedStatements_.find(sql); found != reusedStatements_.end()) return &found->second;
    if (reusedStatements_.size() >= kReusedStatementLimit) return nullptr;
    Statement statement = prepare(sql);
    return &reusedStatements_.emplace(std::string(sql), std::move(statement)).first->second;
}

// Statements run before a failing one keep their effect unless a transaction encloses the script.
void Connection::executeScript(std::string_view sql) {
    // sqlite3_exec needs a terminating null, which a string_view does not promise.
    const std::string text(sql);
    char* message = nullptr;
    int result = sqlite3_exec(handle_, text.c_str(), nullptr, nullptr, &message);
    if (result != SQLITE_OK) {
        std::string detail = message != nullptr ? message : sqlite3_errstr(result);
        sqlite3_free(message);
        throw DatabaseError(sqlite3_extended_errcode(handle_),
                            "SQLite error " + std::to_string(result) + ": " + detail + " - while executing `" +
                                text + "`",
                            text);
    }
}

Statement Connection::prepare(std::string_view sql) { return Statement(handle_, sql); }

Statement& Connection::keptStatement(const char* sql) {
    auto found = keptStatements_.find(sql);
    if (found == keptStatements_.end()) found = keptStatements_.emplace(sql, prepare(sql)).first;
    return found->second;
}

std::int64_t Connection::lastInsertRowID() const { return sqlite3_last_insert_rowid(handle_); }

int Connection::changes() const { return sqlite3_changes(handle_); }

// Counts from the opening of this connection, so a replaced writer starts again at zero.
std::int64_t Connection::totalChanges() const { return sqlite3_total_changes64(handle_); }

bool Connection::isInTransaction() const { return sqlite3_get_autocommit(handle_) == 0; }

bool Connection::tableExists(std::string_view name) {
    return fetchOne<std::int64_t>(
               "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ? COLLATE NOCASE", name)
        .has_value();
}

void Connection::begin(TransactionKind kind) {
    switch (kind) {
        case TransactionKind::deferred: executeScript("BEGIN DEFERRED TRANSACTION"); break;
        // Takes the write lock at once, so a busy database shows here and not midway through the
        // body.
        case TransactionKind::immediate: executeScript("BEGIN IMMEDIATE TRANSACTION"); break;
        case TransactionKind::exclusive: executeScript("BEGIN EXCLUSIVE TRANSACTION"); break;
    }
}

void Connection::commit() { executeScript("COMMIT TRANSACTION"); }

void Connection::rollbackQuietly() noexcept {
    // ROLLBACK outside a transaction is an error, and SQLite may already have rolled back by
    // itself after a failure.
    if (handle_ != nullptr && sqlite3_get_autocommit(handle_) == 0)
        sqlite3_exec(handle_, "ROLLBACK TRANSACTION", nullptr, nullptr, nullptr);
}

std::string escapeLikePattern(std::string_view text, char escape) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char character : text) {
        // With '!' as escape, "5%!" becomes "5!%!!". The LIKE must name the same character in its
        // ESCAPE clause.
        if (character == '%' || character == '_' || character == escape) escaped.push_back(escape);
        escaped.push_back(character);
    }
    return escaped;
}

}  // namespace tessaril::sqlite
