/*
 * Maps whole pages for the key, asks for them to be kept out of core dumps and locked in RAM
 * before the key is copied in, and hands out separate copies until the destructor wipes, unlocks
 * and unmaps them.
 */
#include "backup/BackupKeyMemory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <new>

namespace tessaril::backup {

BackupKeyMemory::BackupKeyMemory(std::span<const std::uint8_t> key) : count_(static_cast<std::int64_t>(key.size())) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t wanted = key.empty() ? 1 : key.size();
    // Rounds up to whole pages: with 4096-byte pages, 32 bytes give (32 + 4095) / 4096 = 1 page.
    // An empty key takes one too, as mmap refuses length 0.
    mappedLength_ = (wanted + page - 1) / page * page;
    void* mapped = ::mmap(nullptr, mappedLength_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    pointer_ = static_cast<std::uint8_t*>(mapped);
    dontDump_ = ::madvise(pointer_, mappedLength_, MADV_DONTDUMP) == 0;
    // A failed lock (for example RLIMIT_MEMLOCK reached) is not an error; the pages are still wiped.
    locked_ = ::mlock(pointer_, mappedLength_) == 0;
    if (!key.empty()) std::memcpy(pointer_, key.data(), key.size());
}

BackupKeyMemory::~BackupKeyMemory() {
    // Wiped while still locked, so the key cannot be swapped out in between.
    secureWipe(pointer_, mappedLength_);
    if (locked_) ::munlock(pointer_, mappedLength_);
    ::munmap(pointer_, mappedLength_);
}

KeyCopy BackupKeyMemory::copyKeyData() const {
    if (count_ == 0) return KeyCopy();
    return KeyCopy(Bytes(pointer_, pointer_ + count_));
}

}  // namespace tessaril::backup
