#pragma once

// A pool of connections to one database file in write-ahead-log mode: a single writer whose
// transactions are serialised, and up to `maximumReaderCount` readers whose read transactions run
// concurrently with each other and with the writer (each sees the last committed state).
//
// Thread safety: every member may be called from any thread. A body passed to read() or write() must
// not call back into the same pool's write() (the writer is not re-entrant).

#include "vault/sqlite/Database.hpp"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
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

    // Runs `first(Connection&)` and `second(Connection&)` in read transactions that see one committed state,
    // and returns both results. When no write is under way and a second reader is free at once, both
    // transactions begin while writes are held off, so that no commit falls between their beginnings, and the
    // bodies run at the same time, `second` on a thread of its own. Otherwise both run one after the other in
    // one read transaction. The first body's exception wins when both throw.
    template <class First, class Second>
    auto readTogether(First&& first, Second&& second)
        -> std::pair<decltype(first(std::declval<Connection&>())), decltype(second(std::declval<Connection&>()))> {
        using FirstResult = decltype(first(std::declval<Connection&>()));
        using SecondResult = decltype(second(std::declval<Connection&>()));
        ReaderLease lease(*this);
        std::optional<ReaderLease> other;
        other.emplace(*this, ReaderLease::ifFree);
        std::unique_lock writes(writerMutex_, std::defer_lock);
        if (!other->holdsConnection() || !writes.try_lock()) {
            other.reset();
            return lease.connection().inTransaction(Connection::TransactionKind::deferred, [&](Connection& connection) {
                auto firstResult = first(connection);
                return std::pair<FirstResult, SecondResult>(std::move(firstResult), second(connection));
            });
        }
        Connection& one = lease.connection();
        Connection& two = other->connection();
        try {
            beginReading(one);
            beginReading(two);
        } catch (...) {
            writes.unlock();
            one.rollbackQuietly();
            two.rollbackQuietly();
            throw;
        }
        writes.unlock();
        std::packaged_task<SecondResult()> secondJob([&] { return second(two); });
        auto secondTask = secondJob.get_future();
        runBeside([&secondJob] { secondJob(); });
        std::optional<FirstResult> firstResult;
        std::optional<SecondResult> secondResult;
        std::exception_ptr error;
        try {
            firstResult.emplace(first(one));
        } catch (...) {
            error = std::current_exception();
        }
        try {
            secondResult.emplace(secondTask.get());
        } catch (...) {
            if (!error) error = std::current_exception();
        }
        one.rollbackQuietly();
        two.rollbackQuietly();
        if (error) std::rethrow_exception(error);
        return {std::move(*firstResult), std::move(*secondResult)};
    }

    // Whether the file at the pool's path is still the one it opened. When the file, or a folder above
    // it, was deleted or moved away, the pool's connections still reach the old file (an open file is
    // never lost), but nothing written there would survive the process.
    bool isFileInPlace() const;

    // Runs `body(Connection&)` in an immediate write transaction on the writer; commits when the body
    // returns, rolls back when it throws. Refuses with SQLITE_READONLY_DBMOVED, writing nothing, once the
    // file is no longer in place. A body that asked for a fresh writer (Connection::requestRenewal) gets it
    // once the transaction has ended.
    template <class Body>
    auto write(Body&& body) -> decltype(body(std::declval<Connection&>())) {
        std::lock_guard lock(writerMutex_);
        requireFileInPlace();
        WriterRenewal renewal{*this};
        return writer_->inTransaction(Connection::TransactionKind::immediate, std::forward<Body>(body));
    }

    // Runs `body(Connection&)` on the writer outside any transaction, for work that must manage its own
    // transactions or set pragmas that SQLite refuses inside one. The body must leave no transaction open.
    template <class Body>
    auto writeWithoutTransaction(Body&& body) -> decltype(body(std::declval<Connection&>())) {
        std::lock_guard lock(writerMutex_);
        requireFileInPlace();
        WriterRenewal renewal{*this};
        struct Guard {
            Connection& connection;
            ~Guard() { connection.rollbackQuietly(); }
        } guard{*writer_};
        return body(*writer_);
    }

    // Starts `read(body)` on the pool's helper thread and returns its result to come, so that a caller can
    // read beside work of its own (the helper runs such jobs one at a time).
    template <class Body>
    auto readBeside(Body body) -> std::future<decltype(body(std::declval<Connection&>()))> {
        using Result = decltype(body(std::declval<Connection&>()));
        auto job = std::make_shared<std::packaged_task<Result()>>(
            [this, body = std::move(body)]() mutable { return read(body); });
        auto result = job->get_future();
        runBeside([job] { (*job)(); });
        return result;
    }

    // The number of reader connections opened so far (for diagnostics and tests).
    int openedReaderCount() const;

    // Moves whenever the content may have changed: rows written through the writer (also in transactions
    // that were rolled back) or a commit by another connection to the file. Equal stamps mean that
    // everything read between them still holds, so periodic readers can skip a pass.
    struct ChangeStamp {
        std::int64_t writerChanges = 0;
        std::int64_t dataVersion = 0;
        // Counts the writers opened in place of an earlier one: the other two figures are the current
        // writer's own.
        std::int64_t writerGeneration = 0;
        bool operator==(const ChangeStamp&) const = default;
    };
    ChangeStamp changeStamp();

    // The number of times the writer was replaced by a fresh connection (for diagnostics and tests).
    std::int64_t writerRenewalCount();

    // What the writer's page cache may keep between transactions. A transaction may fill it up to its cache
    // size (64 MiB); once it has ended, a cache past this bound is emptied (the pages are read again from the
    // file, most often from the system's own cache). Kept whole, it stayed at 64 MiB for the app's lifetime
    // after one large transaction or scan.
    static constexpr std::int64_t kWriterCacheKeptBytes = std::int64_t(8) << 20;
    // The bytes the writer's page cache holds now (for diagnostics and tests).
    std::int64_t writerCacheBytes();

private:
    class ReaderLease {
    public:
        struct IfFree {};
        static constexpr IfFree ifFree{};
        // Waits for a reader when all are in use.
        explicit ReaderLease(ConnectionPool& pool);
        // Takes a reader only when one is idle or may still be opened; holds none otherwise.
        ReaderLease(ConnectionPool& pool, IfFree);
        ~ReaderLease();
        ReaderLease(const ReaderLease&) = delete;
        ReaderLease& operator=(const ReaderLease&) = delete;
        Connection& connection() { return *connection_; }
        bool holdsConnection() const { return connection_ != nullptr; }

    private:
        // Takes an idle reader or opens a new one while the limit allows; false when neither can be
        // done. Opening happens with `lock` released; a failed open gives its place back and throws.
        bool takeIdleOrOpen(std::unique_lock<std::mutex>& lock);

        ConnectionPool& pool_;
        std::unique_ptr<Connection> connection_;
    };

    // Replaces the writer when its last use asked for it; runs with the writer's lock held, after the
    // transaction has ended. A fresh writer that cannot be opened leaves the old one in service.
    struct WriterRenewal {
        ConnectionPool& pool;
        ~WriterRenewal() {
            pool.boundWriterCache();
            pool.renewWriterIfRequested();
        }
    };
    void renewWriterIfRequested() noexcept;
    // Empties the writer's page cache when it holds more than kWriterCacheKeptBytes; runs with the writer's
    // lock held, after the transaction has ended.
    void boundWriterCache() noexcept;
    std::unique_ptr<Connection> openWriter();
    std::unique_ptr<Connection> openConnection(Connection::OpenMode mode);
    void requireFileInPlace() const;
    // Begins a read transaction and takes its snapshot of the database at once.
    static void beginReading(Connection& connection);
    // Queues a job on the pool's own helper thread (started on first use), which runs the second bodies of
    // readTogether one at a time. A thread that lives on keeps what its jobs cache per thread.
    void runBeside(std::function<void()> job);

    std::filesystem::path path_;
    PoolConfiguration configuration_;
    std::mutex writerMutex_;
    std::unique_ptr<Connection> writer_;
    // The device and inode of the file the writer opened.
    std::uint64_t fileDevice_ = 0;
    std::uint64_t fileInode_ = 0;
    std::int64_t writerGeneration_ = 0;

    mutable std::mutex readersMutex_;
    std::condition_variable readerReturned_;
    std::vector<std::unique_ptr<Connection>> idleReaders_;
    int openedReaders_ = 0;

    struct Helper;
    std::mutex helperMutex_;
    std::unique_ptr<Helper> helper_;
};

}  // namespace tessaril::sqlite
