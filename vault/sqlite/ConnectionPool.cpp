#include "vault/sqlite/ConnectionPool.hpp"

#include <sqlite3.h>

namespace tessaril::sqlite {

ConnectionPool::ConnectionPool(const std::filesystem::path& path, PoolConfiguration configuration)
    : path_(path), configuration_(std::move(configuration)) {
    if (configuration_.maximumReaderCount < 1) configuration_.maximumReaderCount = 1;
    writer_ = openConnection(Connection::OpenMode::readWriteCreate);
    auto mode = writer_->fetchOne<std::string>("PRAGMA journal_mode = WAL");
    if (!mode || *mode != "wal")
        throw DatabaseError(SQLITE_ERROR, "could not enable write-ahead logging for " + path_.string());
}

ConnectionPool::~ConnectionPool() = default;

std::unique_ptr<Connection> ConnectionPool::openConnection(Connection::OpenMode mode) {
    auto connection = std::make_unique<Connection>(path_, mode);
    if (configuration_.prepareConnection) configuration_.prepareConnection(*connection);
    return connection;
}

int ConnectionPool::openedReaderCount() const {
    std::lock_guard lock(readersMutex_);
    return openedReaders_;
}

ConnectionPool::ReaderLease::ReaderLease(ConnectionPool& pool) : pool_(pool) {
    std::unique_lock lock(pool_.readersMutex_);
    while (true) {
        if (!pool_.idleReaders_.empty()) {
            connection_ = std::move(pool_.idleReaders_.back());
            pool_.idleReaders_.pop_back();
            return;
        }
        if (pool_.openedReaders_ < pool_.configuration_.maximumReaderCount) {
            ++pool_.openedReaders_;
            lock.unlock();
            try {
                // Readers may write nothing: the writer is the only one that changes the database.
                connection_ = pool_.openConnection(Connection::OpenMode::readWrite);
                connection_->executeScript("PRAGMA query_only = 1");
            } catch (...) {
                std::lock_guard relock(pool_.readersMutex_);
                --pool_.openedReaders_;
                pool_.readerReturned_.notify_one();
                throw;
            }
            return;
        }
        pool_.readerReturned_.wait(lock);
    }
}

ConnectionPool::ReaderLease::~ReaderLease() {
    if (!connection_) return;
    connection_->rollbackQuietly();
    std::lock_guard lock(pool_.readersMutex_);
    pool_.idleReaders_.push_back(std::move(connection_));
    pool_.readerReturned_.notify_one();
}

}  // namespace tessaril::sqlite
