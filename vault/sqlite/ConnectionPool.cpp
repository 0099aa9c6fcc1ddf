#include "vault/sqlite/ConnectionPool.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <deque>
#include <thread>

namespace tessaril::sqlite {

ConnectionPool::ConnectionPool(const std::filesystem::path& path, PoolConfiguration configuration)
    : path_(path), configuration_(std::move(configuration)) {
    if (configuration_.maximumReaderCount < 1) configuration_.maximumReaderCount = 1;
    writer_ = openWriter();
    struct stat info {};
    if (::stat(path_.c_str(), &info) == 0) {
        fileDevice_ = static_cast<std::uint64_t>(info.st_dev);
        fileInode_ = static_cast<std::uint64_t>(info.st_ino);
    }
}

std::unique_ptr<Connection> ConnectionPool::openWriter() {
    auto writer = openConnection(Connection::OpenMode::readWriteCreate);
    auto mode = writer->fetchOne<std::string>("PRAGMA journal_mode = WAL");
    if (!mode || *mode != "wal")
        throw DatabaseError(SQLITE_ERROR, "could not enable write-ahead logging for " + path_.string());
    // The writer's page cache may grow to 64 MiB (pages are taken as needed): a large transaction, such as
    // recording thousands of files found on disk, otherwise spills its dirty pages into the log and reads
    // them back from there for every further row.
    writer->executeScript("PRAGMA cache_size = -65536");
    // A statement that may have to undo itself inside a larger transaction (any write with triggers or a
    // conflict clause) keeps the pages it changes in a statement journal. Past 64 KiB that journal went to
    // a temporary file: an item insert, with its indexes and triggers, wrote about 45 pages there, one call
    // each. Kept in memory, it is dropped when the statement ends.
    writer->executeScript("PRAGMA temp_store = MEMORY");
    return writer;
}

void ConnectionPool::renewWriterIfRequested() noexcept {
    if (!writer_->takeRenewalRequest()) return;
    // A file deleted or moved meanwhile is not made again empty at the old path by the fresh writer.
    if (!isFileInPlace()) return;
    try {
        auto fresh = openWriter();
        writer_ = std::move(fresh);
        ++writerGeneration_;
    } catch (...) {
        // The old writer stays: it is slower, not wrong, and asks again after its next large document.
    }
}

void ConnectionPool::boundWriterCache() noexcept {
    int used = 0, highWater = 0;
    if (sqlite3_db_status(writer_->handle(), SQLITE_DBSTATUS_CACHE_USED, &used, &highWater, 0) != SQLITE_OK) return;
    if (used > kWriterCacheKeptBytes) sqlite3_db_release_memory(writer_->handle());
}

std::int64_t ConnectionPool::writerCacheBytes() {
    std::lock_guard lock(writerMutex_);
    int used = 0, highWater = 0;
    sqlite3_db_status(writer_->handle(), SQLITE_DBSTATUS_CACHE_USED, &used, &highWater, 0);
    return used;
}

std::int64_t ConnectionPool::writerRenewalCount() {
    std::lock_guard lock(writerMutex_);
    return writerGeneration_;
}

struct ConnectionPool::Helper {
    std::mutex mutex;
    std::condition_variable available;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
    std::thread thread;

    Helper() {
        thread = std::thread([this] {
            std::unique_lock lock(mutex);
            while (true) {
                available.wait(lock, [this] { return stopping || !jobs.empty(); });
                if (jobs.empty()) return;
                auto job = std::move(jobs.front());
                jobs.pop_front();
                lock.unlock();
                job();
                lock.lock();
            }
        });
    }
    ~Helper() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        available.notify_one();
        thread.join();
    }
};

ConnectionPool::~ConnectionPool() = default;

bool ConnectionPool::isFileInPlace() const {
    // An in-memory or temporary database has no file to lose.
    if (fileInode_ == 0) return true;
    struct stat info {};
    return ::stat(path_.c_str(), &info) == 0 && static_cast<std::uint64_t>(info.st_dev) == fileDevice_ &&
           static_cast<std::uint64_t>(info.st_ino) == fileInode_;
}

void ConnectionPool::requireFileInPlace() const {
    if (!isFileInPlace())
        throw DatabaseError(SQLITE_READONLY_DBMOVED, "the database file " + path_.string() +
                                                         " was deleted or moved while it was open; nothing more is written to it");
}

void ConnectionPool::runBeside(std::function<void()> job) {
    Helper* helper;
    {
        std::lock_guard lock(helperMutex_);
        if (!helper_) helper_ = std::make_unique<Helper>();
        helper = helper_.get();
    }
    {
        std::lock_guard lock(helper->mutex);
        helper->jobs.push_back(std::move(job));
    }
    helper->available.notify_one();
}

std::unique_ptr<Connection> ConnectionPool::openConnection(Connection::OpenMode mode) {
    auto connection = std::make_unique<Connection>(path_, mode);
    if (configuration_.prepareConnection) configuration_.prepareConnection(*connection);
    return connection;
}

ConnectionPool::ChangeStamp ConnectionPool::changeStamp() {
    std::lock_guard lock(writerMutex_);
    return {writer_->totalChanges(), writer_->fetchOne<std::int64_t>("PRAGMA data_version").value_or(0),
            writerGeneration_};
}

int ConnectionPool::openedReaderCount() const {
    std::lock_guard lock(readersMutex_);
    return openedReaders_;
}

bool ConnectionPool::ReaderLease::takeIdleOrOpen(std::unique_lock<std::mutex>& lock) {
    if (!pool_.idleReaders_.empty()) {
        connection_ = std::move(pool_.idleReaders_.back());
        pool_.idleReaders_.pop_back();
        return true;
    }
    if (pool_.openedReaders_ >= pool_.configuration_.maximumReaderCount) return false;
    ++pool_.openedReaders_;
    lock.unlock();
    try {
        // Readers may write nothing: the writer is the only one that changes the database.
        connection_ = pool_.openConnection(Connection::OpenMode::readWrite);
        connection_->executeScript("PRAGMA query_only = 1");
    } catch (...) {
        connection_.reset();
        std::lock_guard relock(pool_.readersMutex_);
        --pool_.openedReaders_;
        pool_.readerReturned_.notify_one();
        throw;
    }
    return true;
}

ConnectionPool::ReaderLease::ReaderLease(ConnectionPool& pool) : pool_(pool) {
    std::unique_lock lock(pool_.readersMutex_);
    while (!takeIdleOrOpen(lock)) pool_.readerReturned_.wait(lock);
}

ConnectionPool::ReaderLease::ReaderLease(ConnectionPool& pool, IfFree) : pool_(pool) {
    std::unique_lock lock(pool_.readersMutex_);
    try {
        takeIdleOrOpen(lock);
    } catch (...) {
        // No reader then: the caller goes on with the one it has.
    }
}

void ConnectionPool::beginReading(Connection& connection) {
    connection.begin(Connection::TransactionKind::deferred);
    // A deferred transaction takes its snapshot at its first read.
    connection.fetchOne<std::int64_t>("PRAGMA schema_version");
}

ConnectionPool::ReaderLease::~ReaderLease() {
    if (!connection_) return;
    connection_->rollbackQuietly();
    std::lock_guard lock(pool_.readersMutex_);
    pool_.idleReaders_.push_back(std::move(connection_));
    pool_.readerReturned_.notify_one();
}

}  // namespace tessaril::sqlite
