#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Process.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril::test {

// A fresh vault in a sandbox with an English interface; helpers to change files from outside (real
// `mv`, `cp`, `rm` processes) and to read rows.
class VaultFilesTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::filesystem::path inbox() const { return store->filesURL() / "inbox"; }
    // Runs a program with an argument vector; fails the test when it does not succeed.
    static void run(const std::vector<std::string>& arguments);
    static void write(const std::filesystem::path& path, const std::string& bytes);

    template <typename T>
    T scalar(const std::string& sql, const std::string& argument = {}) {
        return store->database().read([&](sqlite::Connection& c) {
            return argument.empty() ? c.fetchOne<T>(sql).value() : c.fetchOne<T>(sql, argument).value();
        });
    }
    std::string itemIDAt(const std::string& managedPath) {
        return scalar<std::string>("SELECT id FROM items WHERE managed_path = ? AND trashed_at IS NULL"
                                   " ORDER BY availability_state = 'missing' LIMIT 1",
                                   managedPath);
    }
    std::string availability(const std::string& id) {
        return scalar<std::string>("SELECT availability_state FROM items WHERE id = ?", id);
    }
    std::int64_t count(const std::string& sql) { return scalar<std::int64_t>(sql); }

    TempDir sandbox;
    ScopedEnvironment environment;
    std::unique_ptr<VaultStore> store;
};

}  // namespace tessaril::test
