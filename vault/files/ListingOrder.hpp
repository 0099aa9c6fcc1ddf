#pragma once

#include <string>
#include <vector>

namespace tessaril {

class VaultStore;

// VaultStore::fetchAllItems lists the live items by the newest file_modified_at first (items without one
// last), then the newest imported_at, then the row written first.

// The live items that fetchAllItems lists before `itemID` although both their stamps equal its own (rows
// written earlier), in listing order; empty for an unknown id. Any thread; a read beside the store's work.
std::vector<std::string> fetchListingTiesBefore(VaultStore& store, const std::string& itemID);

}  // namespace tessaril
