#pragma once

// The organisation store on the same real vault fixture the index-store tests use, with a few helpers of
// its own for trashing and restoring items and counting item-card jobs.

#include <cstdint>
#include <string>

#include "tests/vault-index/IndexFixture.hpp"

namespace tessaril::test {

class OrgFixture : public IndexFixture {
protected:
    void trash(const std::string& id) {
        write([&](sqlite::Connection& c) { c.execute("UPDATE items SET trashed_at = ?1, purge_after = ?1 + 1 WHERE id = ?2", now(), id); });
    }
    void restore(const std::string& id) {
        write([&](sqlite::Connection& c) { c.execute("UPDATE items SET trashed_at = NULL, purge_after = NULL WHERE id = ?", id); });
    }
    std::int64_t itemCardJobs(const std::string& id) {
        return value<std::int64_t>("SELECT COUNT(*) FROM processing_jobs WHERE item_id = ? AND pipeline_kind LIKE"
                                   " 'item_card%'", id);
    }
    void execute(const std::string& sql) {
        write([&](sqlite::Connection& c) { c.executeScript(sql); });
    }
};

}  // namespace tessaril::test
