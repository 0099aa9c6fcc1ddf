#pragma once

// A pool of connections to one database file in write-ahead-log mode: a single writer whose
// transactions are serialised, and up to `maximumReaderCount` readers whose read transactions run
// concurrently with each other and with the writer (each sees the last committed state).
//
// Thread safety: every member may be called from any thread. A body passed to read() or write() must
// not call back into the same pool's write() (the writer is not re-entrant).

#include "vault/sqlite/Database.hpp"

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tessaril::sqlite {

struct PoolConfiguration {
    // A name for diagnostics.
    std::string label;
    // Runs once on every connection the pool opens, before any other use; a throw fails the open.
    std::function<void(Connection&)> prepareConnection;
    int maximumReaderCount = 5;
};

class ConnectionPool {
public:
    // Opens the writer (creating the file when missing), runs the set-up hook on it and switches the
    // database to write-ahead logging. Throws DatabaseError or whatever the hook throws.
    ConnectionPool(const std::filesystem::path& path, PoolConfiguration configuration);
    ~ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    const std::filesystem::path& path() const { return path_; }
    const PoolConfiguration& configuration() const { return configuration_; }

    // Runs `body(Connection&)` in a read transaction on a reader connection.
    template <class Body>
    auto read(Body&& body) -> decltype(body(std::declval<Connection&>())) {
        ReaderLease lease(*this);
        return lease.connection().inTransaction(Connection::TransactionKind::deferred,
                                                std::forward<Body>(body));
    }

    // Runs `body(Connection&)` in an immediate write transaction on the writer; commits when the body
    // returns, rolls back when it throws.
    template <class Body>
    auto write(Body&& body) -> decltype(body(std::declval<Connection&>())) {
        std::lock_guard lock(writerMutex_);
        return writer_->inTransaction(Connection::TransactionKind::immediate, std::forward<Body>(body));
    }

    // Runs `body(Connection&)` on the writer outside any transaction, for work that must manage its own
    // transactions or set pragmas that SQLite refuses inside one. The body must leave no transaction open.
    template <class Body>
    auto writeWithoutTransaction(Body&& body) -> decltype(body(std::declval<Connection&>())) {
        std::lock_guard lock(writerMutex_);
        struct Guard {
            Connection& connection;
            ~Guard() { connection.rollbackQuietly(); }
        } guard{*writer_};
        return body(*writer_);
    }

    // The number of reader connections opened so far (for diagnostics and tests).
    int openedReaderCount() const;

private:
    class ReaderLease {
    public:
        explicit ReaderLease(ConnectionPool& pool);
        ~ReaderLease();
        ReaderLease(const ReaderLease&) = delete;
        ReaderLease& operator=(const ReaderLease&) = delete;
        Connection& connection() { return *connection_; }

    private:
        ConnectionPool& pool_;
        std::unique_ptr<Connection> connection_;
    };

    std::unique_ptr<Connection> openConnection(Connection::OpenMode mode);

    std::filesystem::path path_;
    PoolConfiguration configuration_;
    std::mutex writerMutex_;
    std::unique_ptr<Connection> writer_;

    mutable std::mutex readersMutex_;
    std::condition_variable readerReturned_;
    std::vector<std::unique_ptr<Connection>> idleReaders_;
    int openedReaders_ = 0;
};

}  // namespace tessaril::sqlite
