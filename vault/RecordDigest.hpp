#pragma once

#include <cstdint>

#include "vault/Records.hpp"

namespace tessaril {

// A digest of every field of the record: two records with the same digest are taken as equal by those that
// keep digests instead of copies of large item lists (the shell's list comparison, the relationship scene).
std::uint64_t recordDigest(const VaultItem& item);

}  // namespace tessaril
