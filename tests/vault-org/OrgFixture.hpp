#pragma once

// The organisation store on a real vault in a temporary folder (real SQLite file, real vector extension), an English interface and a
// hand-driven clock, with small helpers to add items and read single values.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/Clock.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril::test {

class OrgFixture : public ::testing::Test {
protected:
    void SetUp() override {
        environment.useXdgSandbox(sandbox.path());
        environment.set("LANG", "en_US.UTF-8");
        environment.unset("LANGUAGE");
        setLanguage("en-US");
        store = std::make_unique<VaultStore>(sandbox.path() / "vault", FileManager::defaultManager(), clock);
    }
    void TearDown() override { store.reset(); }

    void setLanguage(const char* language) { platform::SettingsStore::standard()->set("appLanguage", language); }
    std::int64_t now() const { return platform::roundedEpochMilliseconds(clock.now()); }
    void advance(std::int64_t milliseconds) { clock.advance(std::chrono::milliseconds(milliseconds)); }

    template <class Body>
    auto write(Body&& body) {
        return store->database().write(std::forward<Body>(body));
    }

    // A live, available file item; returns its id.
    std::string addItem(const std::string& id, const std::string& name, std::int64_t contentVersion = 1) {
        const auto dot = name.rfind('.');
        const std::string extension = dot == std::string::npos ? "" : name.substr(dot + 1);
        write([&](sqlite::Connection& c) {
            c.execute(
                "INSERT INTO items (id, name, file_extension, managed_path, path_key, discovery_source, content_version,"
                " imported_at, updated_at, file_modified_at) VALUES (?1, ?2, ?3, 'inbox/' || ?2, 'inbox/' || ?2,"
                " 'app_import', ?4, ?5, ?5, ?5)",
                id, name, extension, contentVersion, now());
        });
        return id;
    }

    template <class T, class... Args>
    T value(const std::string& sql, const Args&... args) {
        return store->database().read([&](sqlite::Connection& c) { return c.fetchOne<T>(sql, args...).value(); });
    }
    template <class T, class... Args>
    std::optional<T> optionalValue(const std::string& sql, const Args&... args) {
        return store->database().read([&](sqlite::Connection& c) -> std::optional<T> {
            auto s = c.prepare(sql);
            s.bindAll(args...);
            if (!s.step()) return std::nullopt;
            return s.row().template get<std::optional<T>>(0);
        });
    }
    template <class T, class... Args>
    std::vector<T> column(const std::string& sql, const Args&... args) {
        return store->database().read([&](sqlite::Connection& c) { return c.fetchColumn<T>(sql, args...); });
    }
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

    TempDir sandbox;
    ScopedEnvironment environment;
    platform::FakeClock clock;
    std::unique_ptr<VaultStore> store;
};

}  // namespace tessaril::test
