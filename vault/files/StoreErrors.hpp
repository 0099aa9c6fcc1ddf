// The store errors that several of the store's file operations throw, written once.
#pragma once

#include "vault/VaultStore.hpp"

namespace tessaril::store_errors {

// The operation refuses the managed path it was given.
[[noreturn]] inline void invalidManagedPath() {
    throw VaultStore::StoreError(VaultStore::StoreError::Case::invalidManagedPath);
}

}  // namespace tessaril::store_errors
