#pragma once

// The backup master key in process memory: its own page-aligned pages, locked into RAM (mlock), excluded
// from core dumps (MADV_DONTDUMP), wiped with OPENSSL_cleanse and unlocked when the object goes. The only way
// out is copyKeyData(), a transient copy that wipes itself; an owner that keeps the key longer (the backup
// engine) builds its own BackupKeyMemory from such a copy. One owner per instance; no lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "backup/Crypto.hpp"

namespace tessaril::backup {

// Key bytes outside locked memory, wiped when dropped. Move-only.
class KeyCopy {
public:
    KeyCopy() = default;
    explicit KeyCopy(Bytes bytes) : bytes_(std::move(bytes)) {}
    ~KeyCopy() { secureWipe(bytes_.data(), bytes_.size()); }
    KeyCopy(KeyCopy&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
    KeyCopy& operator=(KeyCopy&& other) noexcept {
        if (this != &other) {
            secureWipe(bytes_.data(), bytes_.size());
            bytes_ = std::move(other.bytes_);
            other.bytes_.clear();
        }
        return *this;
    }
    KeyCopy(const KeyCopy&) = delete;
    KeyCopy& operator=(const KeyCopy&) = delete;

    std::span<const std::uint8_t> span() const { return bytes_; }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }

private:
    Bytes bytes_;
};

class BackupKeyMemory {
public:
    explicit BackupKeyMemory(std::span<const std::uint8_t> key);
    ~BackupKeyMemory();
    BackupKeyMemory(const BackupKeyMemory&) = delete;
    BackupKeyMemory& operator=(const BackupKeyMemory&) = delete;

    // A new, unlocked copy of the key bytes (empty when count is 0).
    KeyCopy copyKeyData() const;
    std::int64_t count() const { return count_; }
    bool locked() const { return locked_; }
    bool excludedFromCoreDumps() const { return dontDump_; }

private:
    std::uint8_t* pointer_ = nullptr;
    std::size_t mappedLength_ = 0;
    std::int64_t count_ = 0;
    bool locked_ = false;
    bool dontDump_ = false;
};

}  // namespace tessaril::backup
