// Text extraction with no model installed, through the shell as the app builds it (the default vault in
// temporary XDG folders): imported PDFs, Word documents, notes and text files are parsed and found by a
// keyword search while the steps that need a model wait; a file changed on disk is parsed again; work
// left in the database is picked up by the next launch.

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include <chrono>
#include <filesystem>
#include <functional>

#include "app/search/AppShellStateSearch.hpp"
#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/extraction/Fixtures.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "vault/VaultStore.hpp"
#include "vault/sqlite/Database.hpp"

namespace tessaril {
namespace {

namespace fs = std::filesystem;
using test::fixtures::Lines;

constexpr int parseWaitMilliseconds = 120'000;

// A Word document holding `words`, converted from flat OpenDocument text by the real soffice.
void writeDocx(const fs::path& path, const std::string& words) {
    const fs::path work = path.parent_path() / (path.stem().string() + "-source");
    fs::create_directories(work);
    const fs::path source = work / (path.stem().string() + ".fodt");
    test::writeFile(source,
                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document"
                    " xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\""
                    " xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" office:version=\"1.3\""
                    " office:mimetype=\"application/vnd.oasis.opendocument.text\"><office:body><office:text>"
                    "<text:h text:outline-level=\"1\">Minutes</text:h><text:p>" +
                        words + "</text:p></office:text></office:body></office:document>");
    const fs::path converted = test::fixtures::convertWithSoffice(source, "docx:MS Word 2007 XML", work, "docx");
    fs::rename(converted, path);
}

struct Kind {
    std::string name;   // file name in the vault
    std::string word;   // a word found only inside its body
    std::function<void(const fs::path&, const std::string&)> write;
};

std::vector<Kind> kinds() {
    return {
        {"harbour.pdf", "quokkamatic",
         [](const fs::path& path, const std::string& word) {
             test::fixtures::writeTextPdf(path, {Lines{"The " + word + " harbour report for the spring", "Ships arrived late in the evening."}});
         }},
        {"minutes.docx", "brindlewort", [](const fs::path& path, const std::string& word) {
             writeDocx(path, "The committee discussed " + word + " at length.");
         }},
        {"garden.md", "zephyrine",
         [](const fs::path& path, const std::string& word) {
             test::writeFile(path, "# Garden\n\nThe " + word + " roses opened this week.\n");
         }},
        {"ledger.txt", "marmalune",
         [](const fs::path& path, const std::string& word) { test::writeFile(path, "Entry: " + word + " paid.\n"); }},
    };
}

class ParsingWithoutModels : public ::testing::Test {
protected:
    void SetUp() override {
        if (test::fixtures::sofficePath().empty())
            FAIL() << "soffice is not installed (libreoffice-nogui, deps/apt/extraction.txt)";
        environment.useXdgSandbox(root.path());
        environment.set("TESSARIL_TEST_HOST", "1");
        environment.unset("LANGUAGE");
        environment.set("LANG", "en_US.UTF-8");
        platform::SettingsStore::standard()->set("appLanguage", "en-US");
    }
    void TearDown() override {
        if (shell) shell->teardown();
    }

    // The shell as app/main.cpp makes it: no store given, the default vault opened in the background.
    void launch() {
        shell = std::make_unique<AppShellState>();
        ASSERT_TRUE(QTest::qWaitFor([&] { return shell->maintenanceFinished; }, 60'000));
        ASSERT_TRUE(shell->store);
        ASSERT_FALSE(shell->isSummaryModelInstalled());
        ASSERT_FALSE(shell->isEmbeddingModelInstalled());
    }
    void quit() {
        shell->teardown();
        shell.reset();
    }

    // Imports through the shell's inbox import and waits for it to end.
    void importThroughShell(const std::vector<fs::path>& files) {
        bool done = false;
        const auto reception = shell->openImportOperation("app.importingFiles", static_cast<int>(files.size()));
        shell->importFilesToInbox(std::nullopt, shell->store, std::nullopt, files, std::chrono::system_clock::now(),
                                  reception, [&](std::vector<std::string>) { done = true; }, {});
        ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 60'000));
    }

    std::optional<VaultItem> itemNamed(const std::string& name) {
        for (const auto& item : shell->store->fetchAllItems())
            if (item.name == name) return item;
        return std::nullopt;
    }
    // Parsed for the item's current content version.
    bool parsedNow(const std::string& name) {
        const auto item = itemNamed(name);
        return item && item->parseStatus == "succeeded" &&
               shell->store->fetchParsedDocument(item->id, item->contentVersion).has_value();
    }
    bool waitForParse(const std::string& name) {
        if (QTest::qWaitFor([&] { return parsedNow(name); }, parseWaitMilliseconds)) return true;
        dumpQueue();
        return false;
    }
    // What the queue holds, for a failure's report.
    void dumpQueue() {
        shell->store->database().read([&](sqlite::Connection& c) {
            auto rows = c.fetchAll(
                "SELECT i.name || ' v' || i.content_version || ' parse=' || i.parse_status || ' | ' || j.pipeline_kind"
                " || ' v' || j.content_version || ' ' || j.status || ' p' || j.priority || ' next=' || j.next_attempt_at"
                " || ' | ' || s.step_order || ':' || s.step_kind || ' ' || s.status || ' ' || ifnull(s.last_error_code, '-')"
                " || ' ' || ifnull(s.last_error_message, '-')"
                " FROM items i JOIN processing_jobs j ON j.item_id = i.id JOIN processing_steps s ON s.job_id = j.id"
                " ORDER BY i.name, j.created_at, s.step_order",
                [](const sqlite::Row& row) { return row.get<std::string>(0); });
            for (const auto& row : rows) std::fprintf(stderr, "queue: %s\n", row.c_str());
        });
    }

    // The names the shell's search lists for `text`, as the search page shows them.
    std::vector<std::string> searchNames(const std::string& text) {
        const auto& state = searchFacet(*shell).state();
        shell->submitSearch(text);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !state.isSearching; }, 30'000));
        std::vector<std::string> names;
        for (const auto& result : state.searchResults) names.push_back(result.item.name);
        shell->setGlobalSearchText("");
        return names;
    }
    bool searchFinds(const std::string& text, const std::string& name) {
        const auto names = searchNames(text);
        return std::find(names.begin(), names.end(), name) != names.end();
    }

    template <typename T>
    T value(const std::string& sql, const std::string& itemID) {
        return shell->store->database().read(
            [&](sqlite::Connection& c) { return c.fetchOne<T>(sql, itemID).value_or(T{}); });
    }
    // Steps of the item's current version that have not run, by kind, as "kind:status" in step order.
    std::vector<std::string> unfinishedSteps(const VaultItem& item) {
        return shell->store->database().read([&](sqlite::Connection& c) {
            return c.fetchAll(
                "SELECT s.step_kind || ':' || s.status FROM processing_steps s JOIN processing_jobs j ON j.id = s.job_id"
                " WHERE j.item_id = ? AND j.content_version = ? AND s.status NOT IN ('succeeded', 'skipped')"
                " AND j.status NOT IN ('stale', 'cancelled') ORDER BY j.created_at, s.step_order",
                [](const sqlite::Row& row) { return row.get<std::string>(0); }, item.id, item.contentVersion);
        });
    }

    test::TempDir root{"parsing-without-models"};
    test::TempDir outside{"parsing-without-models-outside"};
    test::ScopedEnvironment environment;
    std::unique_ptr<AppShellState> shell;
};

TEST_F(ParsingWithoutModels, ImportedDocumentsOfEveryKindAreParsedAndFoundWhileModelWorkWaits) {
    launch();
    std::vector<fs::path> files;
    for (const auto& kind : kinds()) {
        kind.write(outside / kind.name, kind.word);
        files.push_back(outside / kind.name);
    }
    importThroughShell(files);
    QTest::qWaitFor(
        [&] {
            for (const auto& kind : kinds())
                if (!parsedNow(kind.name)) return false;
            return true;
        },
        parseWaitMilliseconds);

    for (const auto& kind : kinds()) {
        SCOPED_TRACE(kind.name);
        EXPECT_TRUE(parsedNow(kind.name));
        EXPECT_TRUE(searchFinds(kind.word, kind.name));
        const auto item = itemNamed(kind.name);
        ASSERT_TRUE(item);
        // The extracted text reached the full-text row.
        EXPECT_NE(value<std::string>("SELECT f.plain_text FROM item_fts f JOIN item_fts_rows r ON r.fts_rowid = f.rowid"
                                     " WHERE r.item_id = ?",
                                     item->id)
                      .find(kind.word),
                  std::string::npos);
        // What needs a model is still to do, and nothing failed for want of one.
        const auto left = unfinishedSteps(*item);
        EXPECT_FALSE(left.empty());
        for (const auto& step : left) {
            EXPECT_EQ(step.find("parse:"), std::string::npos) << step;
            EXPECT_EQ(step.find(":failed"), std::string::npos) << step;
        }
        EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM processing_jobs WHERE item_id = ? AND status = 'failed'",
                                      item->id),
                  0);
    }
    // A word that no file holds finds nothing.
    EXPECT_TRUE(searchNames("glimmerquaff").empty());
}

TEST_F(ParsingWithoutModels, AFileChangedOnDiskIsParsedAgainAndItsWordsFollow) {
    launch();
    const fs::path pdf = outside / "survey.pdf";
    const fs::path note = outside / "journal.md";
    test::fixtures::writeTextPdf(pdf, {Lines{"The thornquist survey of the northern coast", "Written before any highlight was added."}});
    test::writeFile(note, "# Journal\n\nToday the vellichor lamps were lit.\n");
    importThroughShell({pdf, note});
    ASSERT_TRUE(waitForParse("survey.pdf"));
    ASSERT_TRUE(waitForParse("journal.md"));
    ASSERT_TRUE(searchFinds("thornquist", "survey.pdf"));
    ASSERT_TRUE(searchFinds("vellichor", "journal.md"));

    // Written back in place, as a reader that saves a highlight into the PDF or an editor outside the app.
    const auto before = itemNamed("survey.pdf");
    const auto noteBefore = itemNamed("journal.md");
    ASSERT_TRUE(before && noteBefore);
    const fs::path pdfInVault = shell->store->managedFileURL(before->managedPath);
    const fs::path noteInVault = shell->store->managedFileURL(noteBefore->managedPath);
    test::fixtures::writeTextPdf(pdfInVault, {Lines{"The brackenfold survey of the northern coast", "Written again after the highlight was saved."}});
    test::writeFile(noteInVault, "# Journal\n\nTonight the quillimane candles burned.\n");

    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const auto item = itemNamed("survey.pdf");
            return item && item->contentVersion > before->contentVersion && parsedNow("survey.pdf");
        },
        parseWaitMilliseconds));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const auto item = itemNamed("journal.md");
            return item && item->contentVersion > noteBefore->contentVersion && parsedNow("journal.md");
        },
        parseWaitMilliseconds));
    EXPECT_TRUE(searchFinds("brackenfold", "survey.pdf"));
    EXPECT_FALSE(searchFinds("thornquist", "survey.pdf"));
    EXPECT_TRUE(searchFinds("quillimane", "journal.md"));
    EXPECT_FALSE(searchFinds("vellichor", "journal.md"));
}

// A PDF whose parse failed. Its name still finds it; a word searched for that no file's text holds
// leaves the search page on its empty state, whose only notice names the models that are missing.
TEST_F(ParsingWithoutModels, AFileWhoseParseFailedIsFoundByItsNameAndAWordSearchEndsOnTheEmptyPage) {
    launch();
    test::writeFile(outside / "quillwort-manual.pdf", "%PDF-1.4\n% the rest of this manual never arrived\n");
    importThroughShell({outside / "quillwort-manual.pdf"});
    const bool failed = QTest::qWaitFor(
        [&] {
            const auto item = itemNamed("quillwort-manual.pdf");
            return item && item->parseStatus == "failed";
        },
        parseWaitMilliseconds);
    if (!failed) dumpQueue();
    ASSERT_TRUE(failed);

    EXPECT_TRUE(searchFinds("quillwort", "quillwort-manual.pdf"));

    const auto& state = searchFacet(*shell).state();
    shell->submitSearch("ciphertext");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !state.isSearching; }, 30'000));
    EXPECT_TRUE(state.hasActiveSearch);
    EXPECT_TRUE(state.searchResults.empty());
    EXPECT_FALSE(state.searchFailureNotice.has_value());
    EXPECT_FALSE(state.searchPlanNotice.has_value());
    const std::string language = L10n::currentLanguageCode();
    EXPECT_EQ(state.searchModeNotice, L10n::localizedString("仅文字匹配，语义召回未启用", language) + " · " +
                                          L10n::localizedString("未使用模型核对", language));
}

// Files recorded while the app was not running (the store alone reconciled them), and a document recorded
// by an earlier version that queued no parse for it, are parsed by the next launch.
TEST_F(ParsingWithoutModels, TheNextLaunchParsesWhatTheDatabaseLeftPending) {
    const fs::path vaultRoot = [&] {
        launch();
        const fs::path path = shell->store->rootURL();
        quit();
        return path;
    }();
    {
        VaultStore store(vaultRoot);
        const fs::path inbox = store.filesURL() / "inbox";
        fs::create_directories(inbox);
        test::fixtures::writeTextPdf(inbox / "atlas.pdf", {Lines{"The gloamquill atlas of the eastern islands", "Maps of the coast and its harbours."}});
        writeDocx(outside / "letter.docx", "Dear friend, the sablewick arrived.");
        fs::copy_file(outside / "letter.docx", inbox / "letter.docx");
        store.reconcileWithFileSystem();
        // The letter as an earlier version left it: pending, with no job that parses it.
        store.database().write([&](sqlite::Connection& c) {
            c.execute(
                "DELETE FROM processing_jobs WHERE item_id = (SELECT id FROM items WHERE name = 'letter.docx')"
                " AND id IN (SELECT job_id FROM processing_steps WHERE step_kind = 'parse')");
        });
        EXPECT_EQ(store.database().read([&](sqlite::Connection& c) {
                      return c.fetchOne<std::int64_t>("SELECT COUNT(*) FROM items WHERE parse_status = 'pending'")
                          .value_or(0);
                  }),
                  2);
    }
    launch();
    ASSERT_TRUE(waitForParse("atlas.pdf"));
    ASSERT_TRUE(waitForParse("letter.docx"));
    EXPECT_TRUE(searchFinds("gloamquill", "atlas.pdf"));
    EXPECT_TRUE(searchFinds("sablewick", "letter.docx"));
}

}  // namespace
}  // namespace tessaril

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
