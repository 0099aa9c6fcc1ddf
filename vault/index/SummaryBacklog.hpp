#pragma once

// The pages of the summary backlog, named so that their query plans can be checked: each reads live items
// in identifier order from items_summary_backlog_idx, starting after the cursor, and never sorts the vault.

#include <string>

namespace tessaril::summary_backlog {

// The first page (bound: 1 the page size): the first items in identifier order that are live, available
// and have non-blank parsed text of their current version.
const std::string& firstPageSQL();

// The page after a cursor (bound: 1 the last identifier of the page before, 2 the page size).
const std::string& pageAfterSQL();

}  // namespace tessaril::summary_backlog
