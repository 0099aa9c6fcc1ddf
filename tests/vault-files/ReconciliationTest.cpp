#include <sys/xattr.h>

#include <exiv2/exiv2.hpp>

#include "tests/vault-files/VaultFilesFixture.hpp"
#include "tests/support/ScanGate.hpp"
#include "platform/Uuid.hpp"
#include "vault/UnicodeText.hpp"
#include "vault/files/FileTreeWalk.hpp"
#include "vault/files/ManagedPaths.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <functional>
#include <fstream>
#include <map>
#include <set>

using namespace tessaril;
using tessaril::test::VaultFilesTest;
namespace fs = std::filesystem;

namespace {

std::string path(const fs::path& p) { return p.string(); }

void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace

TEST_F(VaultFilesTest, DiscoveredFilesGetRowsMarkersAndTheirJobs) {
    write(inbox() / "report.PDF", "%PDF-1.4");
    write(inbox() / "data.xyz", "x");
    write(inbox() / "plain.txt", "hello");
    write(inbox() / ".hidden.txt", "h");
    write(inbox() / ".tessaril-import-X.part", "p");
    fs::create_symlink(inbox() / "plain.txt", inbox() / "link.txt");

    EXPECT_EQ(store->reconcileWithFileSystem(), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 3);
    for (const char* name : {"report.PDF", "data.xyz", "plain.txt"}) {
        const std::string id = itemIDAt(std::string("inbox/") + name);
        EXPECT_EQ(readItemIdentityMarker(inbox() / name), id) << name;
        EXPECT_EQ(scalar<std::string>("SELECT identity_marker_state FROM items WHERE id = ?", id), "verified");
        EXPECT_EQ(count("SELECT COUNT(*) FROM item_fts WHERE item_id = '" + id + "' AND plain_text = ''"), 1);
        // The full-text row stands at the item's reserved rowid, under the file's name.
        EXPECT_EQ(scalar<std::string>("SELECT f.name FROM item_fts f JOIN item_fts_rows r ON r.fts_rowid = f.rowid"
                                      " WHERE r.item_id = ?", id),
                  name);
        EXPECT_EQ(scalar<std::string>("SELECT index_status || '|' || item_embedding_stale || '|' ||"
                                      " ifnull(last_indexed_content_version, '-') FROM items WHERE id = ?", id),
                  "pending|1|-");
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM item_fts"), 3);
    const std::string pdf = itemIDAt("inbox/report.PDF");
    EXPECT_EQ(scalar<std::string>("SELECT file_extension || '|' || parse_status || '|' || mime_type FROM items WHERE id = ?", pdf),
              "pdf|pending|application/pdf");
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM processing_jobs WHERE item_id = ? AND pipeline_kind = 'native_document_v1'", pdf), 0);
    EXPECT_EQ(scalar<std::int64_t>("SELECT priority FROM processing_jobs WHERE item_id = ? AND pipeline_kind LIKE 'item_card_index_v1_%'", pdf), -1);
    EXPECT_EQ(scalar<std::string>("SELECT parse_status FROM items WHERE id = ?", itemIDAt("inbox/data.xyz")), "unsupported");
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM processing_steps s JOIN processing_jobs j ON j.id = s.job_id"
                                   " WHERE j.item_id = ? AND j.pipeline_kind = 'native_document_v1'",
                                   itemIDAt("inbox/plain.txt")),
              5);
    // Nothing changed: nothing is written.
    EXPECT_EQ(store->reconcileWithFileSystem(), 0);
}

// A found or changed file gets its native document job when its kind has one; PDF and the office packages
// get only their item card job there. Their text is extracted by the audit job (parse first) that the queue
// repair gives every parseable version still without a parsed document or a parse step.
namespace {

void appendBigEndian16(std::string& bytes, unsigned value) {
    bytes.push_back(static_cast<char>((value >> 8) & 0xFF));
    bytes.push_back(static_cast<char>(value & 0xFF));
}

// A baseline JPEG header of the given size, with an EXIF capture date (UTC) and orientation when given.
void writePhoto(const fs::path& file, unsigned width, unsigned height, const char* capturedUTC, unsigned orientation) {
    std::string bytes = "\xFF\xD8\xFF\xC0";
    appendBigEndian16(bytes, 11);
    bytes.push_back(8);
    appendBigEndian16(bytes, height);
    appendBigEndian16(bytes, width);
    bytes += std::string("\x01\x01\x11\x00", 4);
    bytes += "\xFF\xD9";
    writeFile(file, bytes);
    if (!capturedUTC) return;
    auto image = Exiv2::ImageFactory::open(file.string());
    image->readMetadata();
    Exiv2::ExifData exif;
    exif["Exif.Photo.DateTimeOriginal"] = capturedUTC;
    exif["Exif.Photo.OffsetTimeOriginal"] = "Z";
    exif["Exif.Image.Orientation"] = static_cast<std::uint16_t>(orientation);
    image->setExifData(exif);
    image->writeMetadata();
}

}  // namespace

// A found picture records its capture time and its upright pixel size; a changed one takes the new facts;
// a file of another kind has neither but is marked as looked at.
TEST_F(VaultFilesTest, PicturesRecordTheirCaptureTimeAndUprightSize) {
    writePhoto(inbox() / "turned.jpg", 400, 300, "2024:05:06 07:08:09", 6);
    writePhoto(inbox() / "upright.jpeg", 400, 300, "2024:05:06 07:08:09", 1);
    writePhoto(inbox() / "undated.jpg", 40, 30, nullptr, 1);
    write(inbox() / "plain.txt", "hello");
    store->reconcileWithFileSystem();
    const auto facts = [&](const char* name) {
        return scalar<std::string>("SELECT ifnull(captured_at, '-') || '|' || ifnull(pixel_width, '-') || 'x' ||"
                                   " ifnull(pixel_height, '-') || '|' || image_dimensions_scanned FROM items"
                                   " WHERE name = ?",
                                   name);
    };
    const std::pair<const char*, const char*> found[] = {
        {"turned.jpg", "1714979289000|300x400|1"},
        {"upright.jpeg", "1714979289000|400x300|1"},
        {"undated.jpg", "-|40x30|1"},
        {"plain.txt", "-|-x-|1"},
    };
    for (const auto& [name, expected] : found) EXPECT_EQ(facts(name), expected) << name;

    writePhoto(inbox() / "turned.jpg", 800, 600, "2025:01:02 03:04:05", 8);
    writePhoto(inbox() / "undated.jpg", 400, 300, "2025:01:02 03:04:05", 1);
    store->reconcileWithFileSystem();
    EXPECT_EQ(facts("turned.jpg"), "1735787045000|600x800|1");
    EXPECT_EQ(facts("undated.jpg"), "1735787045000|400x300|1");
}

TEST_F(VaultFilesTest, EveryParseableKindIsQueuedForItsTextWhenFoundAndWhenChanged) {
    const std::string nativePlan = "parse,summary,chunk,embedding,vector_index";
    const std::string auditPlan = "parse,chunk,embedding,vector_index";
    struct Row {
        std::string name;
        std::string foundPlan;     // at discovery and on a content change
        std::string repairedPlan;  // after the queue repair
    };
    const std::vector<Row> rows{
        {"report.pdf", "", auditPlan},          {"letter.docx", "", auditPlan},
        {"old.doc", "", auditPlan},             {"deck.pages", "", auditPlan},
        {"sheet.numbers", "", auditPlan},       {"table.xlsx", nativePlan, nativePlan},
        {"plain.txt", nativePlan, nativePlan},  {"photo.png", nativePlan, nativePlan},
        {"data.xyz", "", ""},
    };
    const auto parsePlan = [&](const std::string& name, std::int64_t version) {
        return store->database().read([&](sqlite::Connection& c) {
            return c
                .fetchOne<std::string>(
                    "SELECT coalesce(group_concat(step_kind, ','), '') FROM (SELECT s.step_kind FROM processing_steps s"
                    " JOIN processing_jobs j ON j.id = s.job_id JOIN items i ON i.id = j.item_id"
                    " WHERE i.name = ? AND j.content_version = ? AND j.status = 'pending'"
                    " AND j.pipeline_kind NOT LIKE 'item_card_index_v1_%' ORDER BY s.step_order)",
                    name, version)
                .value_or("");
        });
    };
    const auto itemCardJobs = [&](const std::string& name, std::int64_t version) {
        return scalar<std::int64_t>("SELECT count(*) FROM processing_jobs j JOIN items i ON i.id = j.item_id"
                                    " WHERE j.content_version = " + std::to_string(version) +
                                        " AND j.status = 'pending' AND j.pipeline_kind LIKE 'item_card_index_v1_%'"
                                        " AND i.name = ?",
                                    name);
    };
    for (const auto& row : rows) write(inbox() / row.name, "first bytes of " + row.name);
    EXPECT_EQ(store->reconcileWithFileSystem(), static_cast<int>(rows.size()));
    for (const auto& row : rows) {
        EXPECT_EQ(parsePlan(row.name, 1), row.foundPlan) << row.name;
        EXPECT_EQ(itemCardJobs(row.name, 1), 1) << row.name;
    }

    for (const auto& row : rows) write(inbox() / row.name, "the second, longer bytes of " + row.name);
    EXPECT_EQ(store->reconcileWithFileSystem(), static_cast<int>(rows.size()));
    for (const auto& row : rows) {
        EXPECT_EQ(scalar<std::int64_t>("SELECT content_version FROM items WHERE name = ?", row.name), 2) << row.name;
        EXPECT_EQ(parsePlan(row.name, 2), row.foundPlan) << row.name;
        EXPECT_EQ(itemCardJobs(row.name, 2), 1) << row.name;
    }

    store->repairProcessingQueue();
    store->queueMissingParseJobs();
    for (const auto& row : rows) EXPECT_EQ(parsePlan(row.name, 2), row.repairedPlan) << row.name;
    store->repairProcessingQueue();
    store->queueMissingParseJobs();
    for (const auto& row : rows) EXPECT_EQ(parsePlan(row.name, 2), row.repairedPlan) << row.name << ", repaired twice";
}

TEST_F(VaultFilesTest, NotesAreParsedThroughTheInstalledParser) {
    VaultStore::setParsedNoteBuilder([](const std::string& id, std::int64_t version, const std::string& text, std::int64_t at) {
        ParsedDocument document;
        document.id = platform::randomUUID();
        document.itemID = id;
        document.contentVersion = version;
        document.parserKind = "markdown_native";
        document.parserVersion = "1.0.0";
        document.plainText = text;
        document.languageCode = "en";
        document.characterCount = static_cast<std::int64_t>(text.size());
        document.qualityScore = 1;
        document.sourceHash = "hash";
        document.createdAt = at;
        return document;
    });
    write(inbox() / "notes.md", "# Title\n\nSome words.");
    write(inbox() / "broken.md", std::string("\xff\xfe bad"));
    store->reconcileWithFileSystem();
    const std::string note = itemIDAt("inbox/notes.md");
    EXPECT_EQ(scalar<std::string>("SELECT item_kind || '|' || parse_status FROM items WHERE id = ?", note), "note|succeeded");
    EXPECT_EQ(scalar<std::string>("SELECT language_code FROM summary_jobs WHERE item_id = ?", note), "en-US");
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM processing_jobs WHERE item_id = ? AND pipeline_kind = 'semantic_index_v1'", note), 1);
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM processing_jobs WHERE item_id = ? AND pipeline_kind LIKE 'item_card%'", note), 0);
    EXPECT_EQ(scalar<std::string>("SELECT plain_text FROM item_fts WHERE item_id = ?", note), "# Title\n\nSome words.");
    EXPECT_EQ(
        scalar<std::string>("SELECT index_status || '|' || item_embedding_stale FROM items WHERE id = ?", note),
        "pending|0");
    // A note that cannot be read is indexed by its name like any other file: a stale item vector and an
    // item card.
    const std::string broken = itemIDAt("inbox/broken.md");
    EXPECT_EQ(scalar<std::string>("SELECT parse_status FROM items WHERE id = ?", broken), "failed");
    EXPECT_EQ(scalar<std::string>("SELECT index_status || '|' || item_embedding_stale || '|' ||"
                                  " ifnull(last_indexed_content_version, '-') FROM items WHERE id = ?",
                                  broken),
              "pending|1|-");
    EXPECT_EQ(scalar<std::int64_t>("SELECT priority FROM processing_jobs WHERE item_id = ?"
                                   " AND pipeline_kind LIKE 'item_card%'",
                                   broken),
              -1);
    EXPECT_EQ(scalar<std::string>("SELECT name || '|' || plain_text FROM item_fts WHERE item_id = ?", broken),
              "broken.md|");

    // New bytes: a new version, a new parsed document, the older jobs superseded.
    write(inbox() / "notes.md", "# Title\n\nOther, longer words.");
    EXPECT_EQ(store->reconcileWithFileSystem(), 1);
    EXPECT_EQ(scalar<std::int64_t>("SELECT content_version FROM items WHERE id = ?", note), 2);
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM parsed_documents WHERE item_id = ? AND content_version = 2", note), 1);
    EXPECT_EQ(scalar<std::string>("SELECT status FROM summary_jobs WHERE item_id = ? AND content_version = 1", note), "stale");
}

TEST_F(VaultFilesTest, OutsideEditsKeepIdentities) {
    fs::create_directories(inbox() / "sub");
    write(inbox() / "a.txt", "alpha");
    write(inbox() / "b.txt", "bravo");
    write(inbox() / "c.txt", "charlie");
    write(inbox() / "d.txt", "delta");
    store->reconcileWithFileSystem();
    const std::string a = itemIDAt("inbox/a.txt"), b = itemIDAt("inbox/b.txt"), c = itemIDAt("inbox/c.txt"),
                      d = itemIDAt("inbox/d.txt");

    // Rename outside: same id, new name and path, full-text name and an item-card job (priority 5).
    run({"mv", path(inbox() / "a.txt"), path(inbox() / "renamed.txt")});
    EXPECT_EQ(store->reconcileWithFileSystem(), 1);
    EXPECT_EQ(itemIDAt("inbox/renamed.txt"), a);
    EXPECT_EQ(scalar<std::string>("SELECT path_key FROM items WHERE id = ?", a), "inbox/renamed.txt");
    EXPECT_EQ(scalar<std::string>("SELECT name FROM item_fts WHERE item_id = ?", a), "renamed.txt");
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM processing_jobs WHERE item_id = ? AND priority = 5", a), 1);
    EXPECT_EQ(scalar<std::int64_t>("SELECT content_version FROM items WHERE id = ?", a), 1);

    // Move into a sub-folder: same id, no new item-card job.
    run({"mv", path(inbox() / "renamed.txt"), path(inbox() / "sub/renamed.txt")});
    store->reconcileWithFileSystem();
    EXPECT_EQ(itemIDAt("inbox/sub/renamed.txt"), a);
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM processing_jobs WHERE item_id = ? AND priority = 5", a), 1);

    // Delete: missing once; the second pass changes nothing; the file coming back revives the row.
    run({"mv", path(inbox() / "b.txt"), path(sandbox / "b-away.txt")});
    EXPECT_EQ(store->reconcileWithFileSystem(), 1);
    EXPECT_EQ(availability(b), "missing");
    EXPECT_EQ(store->reconcileWithFileSystem(), 0);
    run({"mv", path(sandbox / "b-away.txt"), path(inbox() / "b.txt")});
    EXPECT_EQ(store->reconcileWithFileSystem(), 1);
    EXPECT_EQ(availability(b), "available");

    // A copy that keeps the marker becomes a new item with its own marker; the original keeps its id.
    run({"cp", "--preserve=xattr", path(inbox() / "c.txt"), path(inbox() / "c copy.txt")});
    EXPECT_EQ(store->reconcileWithFileSystem(), 1);
    EXPECT_EQ(itemIDAt("inbox/c.txt"), c);
    const std::string copy = itemIDAt("inbox/c copy.txt");
    EXPECT_NE(copy, c);
    EXPECT_EQ(readItemIdentityMarker(inbox() / "c copy.txt"), copy);

    // Changed bytes raise the content version and clear the full-text texts.
    write(inbox() / "d.txt", "delta, now longer");
    EXPECT_EQ(store->reconcileWithFileSystem(), 1);
    EXPECT_EQ(scalar<std::int64_t>("SELECT content_version FROM items WHERE id = ?", d), 2);
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM processing_jobs WHERE item_id = ? AND pipeline_kind = 'native_document_v1' AND content_version = 2", d), 1);

    // rm from outside marks missing.
    run({"rm", path(inbox() / "d.txt")});
    store->reconcileWithFileSystem();
    EXPECT_EQ(availability(d), "missing");
}

// Copies that carry an item's marker while nothing is left at its place: the item follows the copy whose path
// comes first, whatever the walk order; the other copies become items of their own. A file at an item's place
// that carries another live item's marker is never taken by that place.
TEST_F(VaultFilesTest, AMarkerCarriedByCopiesGoesToTheFirstPathAndAnotherItemsMarkerIsNeverTakenByPlace) {
    write(inbox() / "a.txt", "alpha");
    write(inbox() / "x.txt", "xray");
    write(inbox() / "y.txt", "yankee");
    store->reconcileWithFileSystem();
    const std::string a = itemIDAt("inbox/a.txt"), x = itemIDAt("inbox/x.txt"), y = itemIDAt("inbox/y.txt");

    for (const char* folder : {"zulu", "mike", "papa"}) {
        fs::create_directories(inbox() / folder);
        run({"cp", "--preserve=xattr", path(inbox() / "a.txt"), path(inbox() / folder / "a.txt")});
    }
    fs::remove(inbox() / "a.txt");
    EXPECT_EQ(store->reconcileWithFileSystem(), 3);  // a moved, two new copies
    EXPECT_EQ(itemIDAt("inbox/mike/a.txt"), a);
    for (const char* other : {"inbox/papa/a.txt", "inbox/zulu/a.txt"}) {
        const std::string id = itemIDAt(other);
        EXPECT_NE(id, a) << other;
        EXPECT_EQ(readItemIdentityMarker(store->filesURL() / other), id) << other;
    }

    // x.txt now carries y's marker (y's own file is still in place).
    const auto marker = readItemIdentityMarker(inbox() / "y.txt");
    ASSERT_EQ(marker, y);
    ASSERT_EQ(::setxattr((inbox() / "x.txt").c_str(), itemIdentityMarkerAttribute, marker->data(), marker->size(), 0), 0);
    EXPECT_NO_THROW(store->reconcileWithFileSystem());
    EXPECT_EQ(itemIDAt("inbox/y.txt"), y);
    EXPECT_NE(itemIDAt("inbox/x.txt"), x);
    EXPECT_NE(itemIDAt("inbox/x.txt"), y);
    EXPECT_EQ(availability(x), "missing");
    EXPECT_EQ(store->reconcileWithFileSystem(), 0);
}

TEST_F(VaultFilesTest, SwappedNamesAndTakenPlacesNeverBreakTheUniquePathKey) {
    write(inbox() / "a.txt", "first file");
    write(inbox() / "b.txt", "second file!");
    write(inbox() / "c.txt", "third");
    write(inbox() / "d.txt", "fourth");
    store->reconcileWithFileSystem();
    const std::string a = itemIDAt("inbox/a.txt"), b = itemIDAt("inbox/b.txt"), c = itemIDAt("inbox/c.txt"),
                      d = itemIDAt("inbox/d.txt");

    // Swap two names outside the app.
    run({"mv", path(inbox() / "a.txt"), path(inbox() / "tmp.txt")});
    run({"mv", path(inbox() / "b.txt"), path(inbox() / "a.txt")});
    run({"mv", path(inbox() / "tmp.txt"), path(inbox() / "b.txt")});
    EXPECT_EQ(store->reconcileWithFileSystem(), 2);
    EXPECT_EQ(itemIDAt("inbox/a.txt"), b);
    EXPECT_EQ(itemIDAt("inbox/b.txt"), a);

    // One file moved over another: the mover keeps its id at the new place, the replaced row is missing.
    run({"mv", "-f", path(inbox() / "c.txt"), path(inbox() / "d.txt")});
    EXPECT_NO_THROW(store->reconcileWithFileSystem());
    EXPECT_EQ(itemIDAt("inbox/d.txt"), c);
    EXPECT_EQ(availability(d), "missing");

    // An unmarked file at a path that a missing row and an available row share: the available row takes
    // it, the missing one stays missing, and the next pass is quiet.
    store->database().write([&](sqlite::Connection& db) {
        db.execute("UPDATE items SET managed_path = 'inbox/d.txt', path_key = 'inbox/d.txt' WHERE id = ?", d);
    });
    ASSERT_EQ(::removexattr((inbox() / "d.txt").c_str(), itemIdentityMarkerAttribute), 0);
    EXPECT_NO_THROW(store->reconcileWithFileSystem());
    EXPECT_EQ(itemIDAt("inbox/d.txt"), c);
    EXPECT_EQ(availability(c), "available");
    EXPECT_EQ(availability(d), "missing");
    EXPECT_EQ(readItemIdentityMarker(inbox() / "d.txt"), c);
    EXPECT_EQ(store->reconcileWithFileSystem(), 0);
}

// With every file older than the walk, markers found in place are remembered by device, inode and
// status-change time, and later walks read only the markers of files that changed since. Whatever happens
// to the files outside the app (renamed, swapped, moved over another, given another item's marker, stripped
// of the marker), the rows come out as in a vault whose walks read every marker.
TEST_F(VaultFilesTest, RememberedMarkersGiveWayToEveryOutsideChange) {
    // Row states by the names the files had when first recorded.
    auto outcome = [&](const fs::path& root, const platform::Clock& clock, std::size_t& remembered) {
        auto vault = std::make_unique<VaultStore>(root, FileManager::defaultManager(), clock);
        const fs::path folder = vault->filesURL() / "inbox";
        for (const char* name : {"a", "b", "c", "d", "e", "g"}) writeFile(folder / (std::string(name) + ".txt"), "same size");
        vault->reconcileWithFileSystem();
        EXPECT_EQ(vault->reconcileWithFileSystem(), 0);
        const auto rows = [&] {
            return vault->database().read([](sqlite::Connection& db) {
                return db.fetchAll("SELECT id, managed_path, availability_state FROM items ORDER BY managed_path",
                                   [](const sqlite::Row& r) {
                                       return std::array<std::string, 3>{r.get<std::string>(0), r.get<std::string>(1),
                                                                         r.get<std::string>(2)};
                                   });
            });
        };
        std::map<std::string, std::string> nameByID;
        for (const auto& row : rows()) nameByID[row[0]] = row[1];
        const std::string cID = vault->database().read([](sqlite::Connection& db) {
            return db.fetchOne<std::string>("SELECT id FROM items WHERE managed_path = 'inbox/c.txt'").value();
        });
        run({"mv", path(folder / "a.txt"), path(folder / "tmp.txt")});
        run({"mv", path(folder / "b.txt"), path(folder / "a.txt")});
        run({"mv", path(folder / "tmp.txt"), path(folder / "b.txt")});
        run({"mv", "-f", path(folder / "c.txt"), path(folder / "g.txt")});
        EXPECT_EQ(::setxattr((folder / "d.txt").c_str(), itemIdentityMarkerAttribute, cID.data(), cID.size(), 0), 0);
        EXPECT_EQ(::removexattr((folder / "e.txt").c_str(), itemIdentityMarkerAttribute), 0);
        std::vector<std::string> passes;
        for (int pass = 0; pass < 2; ++pass) {
            vault->reconcileWithFileSystem();
            std::string text;
            for (const auto& row : rows())
                text += row[1] + " " + row[2] + " " + (nameByID.count(row[0]) ? nameByID[row[0]] : "new") + "\n";
            passes.push_back(text);
        }
        vault.reset();
        remembered = IdentityMarkerMemo::load(root / ".tessaril/cache/identity-markers").size();
        return passes;
    };
    platform::FakeClock later(std::chrono::system_clock::now() + std::chrono::hours(1));
    platform::FakeClock earlier;  // long before the files: nothing is remembered
    std::size_t rememberedLater = 0, rememberedEarlier = 0;
    const auto withMemo = outcome(sandbox / "with-memo", later, rememberedLater);
    const auto withoutMemo = outcome(sandbox / "without-memo", earlier, rememberedEarlier);
    EXPECT_EQ(withMemo, withoutMemo);
    EXPECT_GT(rememberedLater, 0u);
    EXPECT_EQ(rememberedEarlier, 0u);
    // The outside changes themselves, as read through every marker: swapped names keep their items.
    ASSERT_EQ(withoutMemo.size(), 2u);
    EXPECT_NE(withoutMemo[0].find("inbox/a.txt available inbox/b.txt"), std::string::npos) << withoutMemo[0];
    EXPECT_NE(withoutMemo[0].find("inbox/b.txt available inbox/a.txt"), std::string::npos) << withoutMemo[0];
}

// The reconciliation reads the facts of a large tree's files on several threads; the diagnostic sweep reads
// them one by one as it walks. Over the same outside changes both leave the same rows.
TEST_F(VaultFilesTest, FactsReadBesideTheWalkGiveTheRowsOfAOneByOneWalk) {
    constexpr int kFiles = 720;
    auto outcome = [&](const fs::path& root, bool sweep) {
        VaultStore vault(root);
        const fs::path inboxFolder = vault.filesURL() / "inbox";
        for (int folder = 0; folder < 9; ++folder) fs::create_directories(inboxFolder / ("f" + std::to_string(folder)));
        for (int i = 0; i < kFiles; ++i)
            writeFile(inboxFolder / ("f" + std::to_string(i % 9)) / ("n" + std::to_string(i) + ".txt"), "size " + std::to_string(i));
        vault.reconcileWithFileSystem();
        const auto rows = [&] {
            return vault.database().read([](sqlite::Connection& db) {
                return db.fetchAll("SELECT id, managed_path, availability_state, size_bytes, content_version,"
                                   " identity_marker_state FROM items ORDER BY managed_path, availability_state",
                                   [](const sqlite::Row& r) {
                                       return std::array<std::string, 6>{
                                           r.get<std::string>(0), r.get<std::string>(1), r.get<std::string>(2),
                                           std::to_string(r.get<std::int64_t>(3)), std::to_string(r.get<std::int64_t>(4)),
                                           r.get<std::string>(5)};
                                   });
            });
        };
        std::map<std::string, std::string> nameByID;
        for (const auto& row : rows()) nameByID[row[0]] = row[1];
        EXPECT_EQ(static_cast<int>(nameByID.size()), kFiles);
        if (nameByID.empty()) return std::vector<std::string>{};
        std::string foreign;  // the item of inbox/f1/n1.txt
        for (const auto& [id, name] : nameByID)
            if (name == "inbox/f1/n1.txt") foreign = id;
        // Outside changes the facts decide: every file moves (it keeps its item only through its marker), one
        // in five grows, one in eleven loses its marker, one in thirteen carries another item's marker.
        fs::create_directories(inboxFolder / "moved");
        for (int i = 0; i < kFiles; ++i) {
            const fs::path file = inboxFolder / ("f" + std::to_string(i % 9)) / ("n" + std::to_string(i) + ".txt");
            if (i % 5 == 0) writeFile(file, "grown to a longer text " + std::to_string(i));
            if (i % 11 == 0) EXPECT_EQ(::removexattr(file.c_str(), itemIdentityMarkerAttribute), 0);
            else if (i % 13 == 0)
                EXPECT_EQ(::setxattr(file.c_str(), itemIdentityMarkerAttribute, foreign.data(), foreign.size(), 0), 0);
            fs::rename(file, inboxFolder / "moved" / ("n" + std::to_string(i) + ".txt"));
        }
        if (sweep) {
            while (!vault.advanceDiagnosticFileSweep(100).completed) {
            }
        } else {
            vault.reconcileWithFileSystem();
        }
        std::vector<std::string> result;
        for (const auto& row : rows())
            result.push_back(row[1] + " " + row[2] + " " + row[3] + " v" + row[4] + " " + row[5] + " " +
                             (nameByID.count(row[0]) ? nameByID[row[0]] : "new"));
        return result;
    };
    const auto beside = outcome(sandbox / "beside", false);
    const auto oneByOne = outcome(sandbox / "one-by-one", true);
    EXPECT_EQ(beside, oneByOne);
    // The changes were seen: grown files have a new version, and every moved file whose own marker it kept
    // kept its item.
    const auto having = [&](const std::string& text) {
        return std::count_if(beside.begin(), beside.end(), [&](const std::string& row) { return row.find(text) != std::string::npos; });
    };
    EXPECT_GT(having(" v2 "), 0);
    int ownMarkers = 0;
    for (int i = 0; i < kFiles; ++i) ownMarkers += (i % 11 != 0 && i % 13 != 0);
    const auto kept = std::count_if(beside.begin(), beside.end(), [](const std::string& row) {
        return row.starts_with("inbox/moved/") && row.find(" available ") != std::string::npos && !row.ends_with(" new");
    });
    EXPECT_GE(kept, ownMarkers);
}

// The reconciliation that also lists the folders walks the tree once for the folder rows, the file rows and
// the list; the list is the one fetchDirectoryPaths() gives (hidden folders and links to folders left out).
TEST_F(VaultFilesTest, TheFolderListOfTheReconciliationIsTheFetchedOne) {
    for (const char* folder : {"b/z", "a", "C", ".hidden/x", "é/ü"}) fs::create_directories(inbox() / folder);
    write(inbox() / "b/z/n.txt", "x");
    fs::create_directory_symlink(inbox() / "a", inbox() / "link");
    std::vector<std::string> paths;
    EXPECT_EQ(store->reconcileWithFileSystem(paths), 1);
    EXPECT_EQ(paths, store->fetchDirectoryPaths());
    EXPECT_EQ(paths.size(), 7u);
    EXPECT_EQ(count("SELECT count(*) FROM managed_directories WHERE is_present = 1"), 7);
    fs::rename(inbox() / "b", inbox() / "c");
    EXPECT_EQ(store->reconcileWithFileSystem(paths), 1);
    EXPECT_EQ(paths, store->fetchDirectoryPaths());
}

// The memo file is a cache: a damaged or foreign one is read as empty, never as wrong entries.
TEST(IdentityMarkerMemo, RoundTripsAndReadsDamagedFilesAsEmpty) {
    test::TempDir dir{"tessaril-memo"};
    IdentityMarkerMemo memo;
    memo.remember({1, 2, 3, 4}, "11111111-1111-4111-8111-111111111111");
    memo.remember({1, 5, 3, 4}, "x");
    memo.remember({1, 6, 3, 4}, std::string(IdentityMarkerMemo::kLongestMarker + 1, 'y'));  // too long: left out
    const fs::path file = dir / "memo";
    ASSERT_TRUE(memo.save(file));
    const IdentityMarkerMemo loaded = IdentityMarkerMemo::load(file);
    EXPECT_EQ(loaded.size(), 2u);
    ASSERT_NE(loaded.find({1, 2, 3, 4}), nullptr);
    EXPECT_EQ(*loaded.find({1, 2, 3, 4}), "11111111-1111-4111-8111-111111111111");
    EXPECT_EQ(loaded.find({1, 2, 3, 5}), nullptr) << "another status-change time is another file state";
    EXPECT_EQ(IdentityMarkerMemo::load(dir / "absent").size(), 0u);
    const std::string bytes = test::readFile(file);
    struct Damage {
        const char* what;
        std::string bytes;
    };
    std::string flipped = bytes;
    flipped[20] = static_cast<char>(flipped[20] ^ 1);
    const Damage damages[] = {
        {"truncated", bytes.substr(0, bytes.size() - 3)},
        {"one byte changed", flipped},
        {"empty", ""},
        {"another format", "TSLMEMO2" + bytes.substr(8)},
    };
    for (const auto& damage : damages) {
        SCOPED_TRACE(damage.what);
        writeFile(file, damage.bytes);
        EXPECT_EQ(IdentityMarkerMemo::load(file).size(), 0u);
    }
}

// Linux file names are bytes: names that are not UTF-8 are recorded exactly as they are, and two that
// differ only in their ill-formed bytes are two items (a replacement character would make them one key).
TEST_F(VaultFilesTest, NamesThatAreNotUTF8AreRecordedExactlyAndNeverCollide) {
    const std::string first = "scan\xff.txt", second = "scan\xfe.txt", latin1 = "caf\xe9.txt";
    write(inbox() / first, "one");
    write(inbox() / second, "two");
    write(inbox() / latin1, "three");
    write(inbox() / "scan\xef\xbf\xbd.txt", "four");  // the replacement character itself, as UTF-8
    EXPECT_EQ(store->reconcileWithFileSystem(), 4);
    for (const auto& name : {first, second, latin1, std::string("scan\xef\xbf\xbd.txt")}) {
        const std::string id = itemIDAt("inbox/" + name);
        EXPECT_EQ(scalar<std::string>("SELECT name FROM items WHERE id = ?", id), name);
        EXPECT_EQ(readItemIdentityMarker(inbox() / name), id);
    }
    EXPECT_EQ(count("SELECT COUNT(DISTINCT path_key) FROM items"), 4);
    EXPECT_EQ(store->reconcileWithFileSystem(), 0);
    // Case still folds around the ill-formed bytes: an upper-case twin is the known case conflict.
    write(inbox() / "SCAN\xff.txt", "five");
    EXPECT_EQ(store->reconcileWithFileSystem(), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 4);
}

TEST(UnicodeText, IllFormedBytesAreKeptWhileTheRestIsComposedAndLowercased) {
    EXPECT_EQ(unicode_text::composed("e\xcc\x81\xff"), "\xc3\xa9\xff");
    EXPECT_EQ(unicode_text::composedLowercased("\xc3\x89T\xe9\xff"), "\xc3\xa9t\xe9\xff");
    EXPECT_NE(unicode_text::composedLowercased("a\xff"), unicode_text::composedLowercased("a\xfe"));
    EXPECT_NE(unicode_text::composedLowercased("a\xff"), unicode_text::composedLowercased("a\xef\xbf\xbd"));
    EXPECT_EQ(unicode_text::composedLowercased("A\xff\xfe"), "a\xff\xfe");
}

// The recorded extension is the name's own, only lower-cased: its composition is left as the name has it.
TEST_F(VaultFilesTest, TheRecordedExtensionIsTheNamesOwnLowerCased) {
    const std::pair<const char*, const char*> cases[] = {
        {"report.PDF", "pdf"},
        {"notes.Cafe\xcc\x81", "cafe\xcc\x81"},         // decomposed stays decomposed
        {"menu.CAF\xc3\x89", "caf\xc3\xa9"},            // composed stays composed
        {"README", ""},
    };
    for (const auto& [name, extension] : cases) write(inbox() / name, "x");
    EXPECT_EQ(store->reconcileWithFileSystem(), 4);
    for (const auto& [name, extension] : cases)
        EXPECT_EQ(scalar<std::string>("SELECT file_extension FROM items WHERE id = ?",
                                      itemIDAt(std::string("inbox/") + name)),
                  extension)
            << name;
}

// The reconciliation compares the size and modification time the walk read with the row's: a change of
// either raises the content version, an untouched file changes nothing.
TEST_F(VaultFilesTest, TheContentTestUsesTheSizeAndTimeTheWalkRead) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
        std::int64_t changes;
        std::int64_t version;
    };
    const std::vector<Case> cases = {
        {"untouched", [](const fs::path&) {}, 0, 1},
        {"same size, new time",
         [](const fs::path& file) {
             write(file, "bravo");
             fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
         },
         1, 2},
        {"new size, time set back",
         [](const fs::path& file) {
             const auto time = fs::last_write_time(file);
             write(file, "bravo, longer");
             fs::last_write_time(file, time);
         },
         1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = inbox() / (std::string(c.name) + ".txt");
        write(file, "alpha");
        store->reconcileWithFileSystem();
        const std::string id = itemIDAt("inbox/" + file.filename().string());
        c.change(file);
        EXPECT_EQ(store->reconcileWithFileSystem(), c.changes);
        EXPECT_EQ(scalar<std::int64_t>("SELECT content_version FROM items WHERE id = ?", id), c.version);
        EXPECT_EQ(scalar<std::int64_t>("SELECT size_bytes FROM items WHERE id = ?", id),
                  static_cast<std::int64_t>(fs::file_size(file)));
    }
}

// A row that never recorded a modification time holds the same content while the size agrees; when the
// file moves, the row takes the file's time and keeps its version.
TEST_F(VaultFilesTest, ARowWithoutAModificationTimeKeepsItsVersionAndTakesTheTimeWhenItMoves) {
    fs::create_directories(inbox() / "sub");
    write(inbox() / "a.txt", "alpha");
    store->reconcileWithFileSystem();
    const std::string id = itemIDAt("inbox/a.txt");
    store->database().write([&](sqlite::Connection& c) {
        c.execute("UPDATE items SET file_modified_at = NULL WHERE id = ?", id);
    });
    EXPECT_EQ(store->reconcileWithFileSystem(), 0);
    EXPECT_EQ(scalar<std::int64_t>("SELECT content_version FROM items WHERE id = ?", id), 1);

    run({"mv", path(inbox() / "a.txt"), path(inbox() / "sub/a.txt")});
    EXPECT_EQ(store->reconcileWithFileSystem(), 1);
    EXPECT_EQ(itemIDAt("inbox/sub/a.txt"), id);
    EXPECT_EQ(scalar<std::int64_t>("SELECT content_version FROM items WHERE id = ?", id), 1);
    const auto time = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::file_clock::to_sys(fs::last_write_time(inbox() / "sub/a.txt")).time_since_epoch())
                          .count();
    EXPECT_NEAR(static_cast<double>(scalar<std::int64_t>("SELECT file_modified_at FROM items WHERE id = ?", id)),
                static_cast<double>(time), 1.0);
}

// The walk seen in place: every entry once with its path below the root (a root written with a trailing "/"
// included), its name, and its folder's descriptor for calls relative to it; hidden entries and symbolic
// links' targets are never entered.
TEST(FileTreeWalk, EntriesInPlaceGiveTheirPathsBelowTheRootAndTheirFolders) {
    test::TempDir root{"tessaril-walk"};
    fs::create_directories(root.path() / "a/b");
    fs::create_directories(root.path() / ".hidden");
    writeFile(root.path() / "top.txt", "1");
    writeFile(root.path() / "a/b/deep.txt", "22");
    writeFile(root.path() / ".hidden/x.txt", "3");
    fs::create_directory_symlink(root.path() / "a", root.path() / "link");
    for (const std::string& written : {root.path().string(), root.path().string() + "/"}) {
        SCOPED_TRACE(written);
        FileTreeWalker walker(written, true);
        ASSERT_TRUE(walker.valid());
        std::set<std::string> seen;
        while (auto entry = walker.nextView()) {
            const std::string relative(entry->relativePath());
            EXPECT_EQ(std::string(entry->path), root.path().string() + "/" + relative);
            EXPECT_EQ(std::string(entry->name), fs::path(relative).filename().string());
            EXPECT_EQ(entry->path.data()[entry->path.size()], '\0');
            struct stat info {};
            ASSERT_EQ(::fstatat(entry->folder, entry->name, &info, AT_SYMLINK_NOFOLLOW), 0) << relative;
            if (entry->type == FileTreeWalker::Type::regular)
                seen.insert(relative + ":" + std::to_string(info.st_size));
            else
                seen.insert(relative + (entry->type == FileTreeWalker::Type::directory ? "/" : "@"));
        }
        EXPECT_EQ(seen, (std::set<std::string>{"a/", "a/b/", "a/b/deep.txt:2", "link@", "top.txt:1"}));
    }
}

TEST_F(VaultFilesTest, DiagnosticSweepWalksInBatchesAndAppliesAtTheEnd) {
    // files/ holds inbox/ and 449 files: 450 walk entries.
    for (int i = 0; i < 449; ++i) write(inbox() / ("f" + std::to_string(i) + ".txt"), "x");
    auto first = store->advanceDiagnosticFileSweep(200);
    EXPECT_EQ(first.entries, 200);
    EXPECT_FALSE(first.completed);
    auto second = store->advanceDiagnosticFileSweep(200);
    EXPECT_EQ(second.entries, 200);
    EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 0);
    auto third = store->advanceDiagnosticFileSweep(200);
    EXPECT_EQ(third.entries, 50);
    EXPECT_EQ(third.changes, 449);
    EXPECT_TRUE(third.completed);

    // A full reconciliation in the middle of a sweep starts the sweep over.
    write(inbox() / "new.txt", "n");
    store->advanceDiagnosticFileSweep(10);
    store->reconcileWithFileSystem();
    EXPECT_EQ(store->advanceDiagnosticFileSweep(1000).entries, 451);
}

// A limit of zero or below takes one walk entry per call.
TEST_F(VaultFilesTest, DiagnosticSweepWithoutAPositiveLimitTakesOneEntryAtATime) {
    write(inbox() / "a.txt", "a");  // files/ holds inbox/ and a.txt: two walk entries
    const auto first = store->advanceDiagnosticFileSweep(0);
    EXPECT_EQ(first.entries, 1);
    EXPECT_FALSE(first.completed);
    const auto second = store->advanceDiagnosticFileSweep(-5);
    EXPECT_EQ(second.entries, 1);
    EXPECT_FALSE(second.completed);
    const auto last = store->advanceDiagnosticFileSweep(0);
    EXPECT_EQ(last.entries, 0);
    EXPECT_TRUE(last.completed);
    EXPECT_EQ(last.changes, 1);
    EXPECT_FALSE(itemIDAt("inbox/a.txt").empty());
}

// Facts gathered by earlier sweep calls are not trusted when the walk is applied: a file changed in between
// is seen as changed, and a file removed in between fails the pass, after which the next call walks afresh.
TEST_F(VaultFilesTest, DiagnosticSweepAppliesNoFactsThatWentStaleBetweenCalls) {
    write(inbox() / "a.txt", "a");
    write(inbox() / "b.txt", "b");
    store->reconcileWithFileSystem();
    const std::string a = itemIDAt("inbox/a.txt"), b = itemIDAt("inbox/b.txt");
    auto version = [&](const std::string& id) {
        return scalar<std::int64_t>("SELECT content_version FROM items WHERE id = ?", id);
    };

    // inbox, a.txt and b.txt gathered; b.txt then changes size before the walk ends.
    EXPECT_FALSE(store->advanceDiagnosticFileSweep(3).completed);
    write(inbox() / "b.txt", "b, rewritten");
    const auto changed = store->advanceDiagnosticFileSweep(3);
    EXPECT_TRUE(changed.completed);
    EXPECT_EQ(changed.changes, 1);
    EXPECT_EQ(version(b), 2);
    EXPECT_EQ(version(a), 1);

    // a.txt is removed before the walk ends: the attribute read fails and nothing of the pass is written.
    EXPECT_FALSE(store->advanceDiagnosticFileSweep(3).completed);
    fs::remove(inbox() / "a.txt");
    EXPECT_THROW(store->advanceDiagnosticFileSweep(3), fs::filesystem_error);
    EXPECT_TRUE(store->diagnosticDiscoveredByID().empty());
    EXPECT_EQ(scalar<std::string>("SELECT availability_state FROM items WHERE id = ?", a), "available");
    // The next call starts a new walk (inbox and b.txt) and records the removal.
    const auto fresh = store->advanceDiagnosticFileSweep(3);
    EXPECT_TRUE(fresh.completed);
    EXPECT_EQ(fresh.entries, 2);
    EXPECT_EQ(fresh.changes, 1);
    EXPECT_EQ(scalar<std::string>("SELECT availability_state FROM items WHERE id = ?", a), "missing");
}

// The folders are synchronised before anything else: when that fails, a half-done sweep is kept.
TEST_F(VaultFilesTest, AFailedFolderSynchronisationLeavesTheSweepAsItWas) {
    write(inbox() / "a.txt", "a");
    store->reconcileWithFileSystem();
    const std::string a = itemIDAt("inbox/a.txt");
    EXPECT_FALSE(store->advanceDiagnosticFileSweep(2).completed);  // inbox and a.txt
    ASSERT_EQ(store->diagnosticDiscoveredByID(), (VaultStore::DiscoveredByID{{a, {"inbox/a.txt"}}}));

    fs::rename(inbox(), inbox().parent_path() / "inbox-away");
    try {
        store->reconcileWithFileSystem();
        ADD_FAILURE() << "a vault without its inbox folder was reconciled";
    } catch (const VaultStore::StoreError& error) {
        EXPECT_EQ(error.errorCase(), VaultStore::StoreError::Case::invalidManagedPath);
    }
    EXPECT_EQ(store->diagnosticDiscoveredByID(), (VaultStore::DiscoveredByID{{a, {"inbox/a.txt"}}}));
}

// The sweep gathers the files of each marker over its calls and matches the rows by them when it applies;
// a completed sweep and a full reconciliation leave nothing gathered.
TEST_F(VaultFilesTest, DiagnosticSweepGathersFilesByMarkerAndMatchesRowsByThem) {
    write(inbox() / "a.txt", "a");
    write(inbox() / "b.txt", "b");
    store->reconcileWithFileSystem();
    const std::string a = itemIDAt("inbox/a.txt");
    const std::string b = itemIDAt("inbox/b.txt");
    fs::create_directories(inbox() / "sub");
    run({"cp", "--preserve=xattr", path(inbox() / "a.txt"), path(inbox() / "sub" / "a copy.txt")});
    fs::rename(inbox() / "b.txt", inbox() / "sub" / "b moved.txt");
    auto sorted = [](VaultStore::DiscoveredByID index) {
        for (auto& [marker, paths] : index) std::sort(paths.begin(), paths.end());
        return index;
    };

    // inbox, inbox/a.txt, inbox/sub and its two files: five walk entries, all taken, the walk not yet over.
    const auto gathering = store->advanceDiagnosticFileSweep(5);
    EXPECT_EQ(gathering.entries, 5);
    EXPECT_FALSE(gathering.completed);
    EXPECT_EQ(sorted(store->diagnosticDiscoveredByID()),
              (VaultStore::DiscoveredByID{{a, {"inbox/a.txt", "inbox/sub/a copy.txt"}}, {b, {"inbox/sub/b moved.txt"}}}));

    EXPECT_TRUE(store->advanceDiagnosticFileSweep(5).completed);
    EXPECT_TRUE(store->diagnosticDiscoveredByID().empty());
    EXPECT_EQ(itemIDAt("inbox/a.txt"), a);
    EXPECT_EQ(itemIDAt("inbox/sub/b moved.txt"), b);
    EXPECT_NE(itemIDAt("inbox/sub/a copy.txt"), a);

    store->advanceDiagnosticFileSweep(5);
    EXPECT_FALSE(store->diagnosticDiscoveredByID().empty());
    store->reconcileWithFileSystem();
    EXPECT_TRUE(store->diagnosticDiscoveredByID().empty());
}

TEST_F(VaultFilesTest, FolderRowsFollowTheDisk) {
    fs::create_directories(inbox() / "A/child");
    fs::create_directories(inbox() / "B");
    fs::create_directories(inbox() / ".images");
    fs::create_symlink(sandbox.path(), inbox() / "linked");
    store->syncManagedDirectories();
    auto folderID = [&](const std::string& p) {
        return scalar<std::string>("SELECT id FROM managed_directories WHERE managed_path = ? AND is_present = 1", p);
    };
    EXPECT_EQ(count("SELECT COUNT(*) FROM managed_directories WHERE is_present = 1"), 4);
    const std::string inboxID = folderID("inbox"), aID = folderID("inbox/A"), bID = folderID("inbox/B"),
                      childID = folderID("inbox/A/child");
    EXPECT_EQ(count("SELECT COUNT(*) FROM managed_directories WHERE managed_path = 'inbox' AND parent_id IS NULL"), 1);
    EXPECT_EQ(readDirectoryIdentityMarker(inbox() / "A"), aID);

    // A pass with nothing changed writes nothing (the backup revision stays).
    const auto revision = count("SELECT COALESCE(SUM(revision), 0) FROM backup_data_revision");
    store->syncManagedDirectories();
    EXPECT_EQ(count("SELECT COALESCE(SUM(revision), 0) FROM backup_data_revision"), revision);

    // Swap two sibling names and rename one: ids follow the markers.
    run({"mv", path(inbox() / "A"), path(inbox() / "T")});
    run({"mv", path(inbox() / "B"), path(inbox() / "A")});
    run({"mv", path(inbox() / "T"), path(inbox() / "B")});
    store->syncManagedDirectories();
    EXPECT_EQ(folderID("inbox/B"), aID);
    EXPECT_EQ(folderID("inbox/A"), bID);
    EXPECT_EQ(folderID("inbox/B/child"), childID);
    EXPECT_EQ(scalar<std::string>("SELECT parent_id FROM managed_directories WHERE id = ?", childID), aID);

    // A copy with its marker gets a new id; a deleted folder's rows stay, not present.
    run({"cp", "-a", path(inbox() / "B"), path(inbox() / "C")});
    store->syncManagedDirectories();
    EXPECT_EQ(folderID("inbox/B"), aID);
    EXPECT_NE(folderID("inbox/C"), aID);
    EXPECT_EQ(readDirectoryIdentityMarker(inbox() / "C"), folderID("inbox/C"));
    run({"rm", "-r", path(inbox() / "B")});
    store->syncManagedDirectories();
    EXPECT_EQ(scalar<std::int64_t>("SELECT is_present FROM managed_directories WHERE id = ?", aID), 0);
    EXPECT_EQ(scalar<std::int64_t>("SELECT is_present FROM managed_directories WHERE id = ?", childID), 0);
    EXPECT_EQ(folderID("inbox"), inboxID);
}

// A folder marker that is not a UUID is no identity: the folder keeps the id of its path, or a new folder
// gets a new one, and the marker is written anew. A folder renamed outside keeps its id under the new path
// and key, its children with it; an empty inbox is one row and a second pass writes nothing.
TEST_F(VaultFilesTest, FolderMarkersThatAreNotUUIDsAreReplacedAndRenamedFoldersKeepTheirIds) {
    store->syncManagedDirectories();
    EXPECT_EQ(count("SELECT COUNT(*) FROM managed_directories"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM managed_directories WHERE managed_path = 'inbox' AND parent_id IS NULL"), 1);
    const auto revision = count("SELECT COALESCE(SUM(revision), 0) FROM backup_data_revision");
    store->syncManagedDirectories();
    EXPECT_EQ(count("SELECT COALESCE(SUM(revision), 0) FROM backup_data_revision"), revision);

    fs::create_directories(inbox() / "A/child");
    store->syncManagedDirectories();
    auto folderID = [&](const std::string& p) {
        return scalar<std::string>("SELECT id FROM managed_directories WHERE managed_path = ? AND is_present = 1", p);
    };
    const std::string aID = folderID("inbox/A"), childID = folderID("inbox/A/child");

    ASSERT_TRUE(writeDirectoryIdentityMarker(inbox() / "A", "not-a-uuid"));
    fs::create_directories(inbox() / "D");
    ASSERT_TRUE(writeDirectoryIdentityMarker(inbox() / "D", "garbage"));
    store->syncManagedDirectories();
    EXPECT_EQ(folderID("inbox/A"), aID);
    EXPECT_EQ(readDirectoryIdentityMarker(inbox() / "A"), aID);
    const std::string dID = folderID("inbox/D");
    EXPECT_NE(dID, "garbage");
    EXPECT_EQ(dID.size(), 36u);
    EXPECT_EQ(readDirectoryIdentityMarker(inbox() / "D"), dID);

    run({"mv", path(inbox() / "A"), path(inbox() / "Renamed")});
    store->syncManagedDirectories();
    EXPECT_EQ(folderID("inbox/Renamed"), aID);
    EXPECT_EQ(scalar<std::string>("SELECT path_key FROM managed_directories WHERE id = ?", aID),
              scalar<std::string>("SELECT path_key FROM managed_directories WHERE managed_path = 'inbox/Renamed'"));
    EXPECT_EQ(scalar<std::string>("SELECT path_key FROM managed_directories WHERE id = ?", aID), "inbox/renamed");
    EXPECT_EQ(folderID("inbox/Renamed/child"), childID);
    EXPECT_EQ(scalar<std::string>("SELECT parent_id FROM managed_directories WHERE id = ?", childID), aID);
    EXPECT_EQ(count("SELECT COUNT(*) FROM managed_directories WHERE managed_path LIKE 'inbox/A%'"), 0);
}

// A folder without its marker keeps the id of the row at its place unless another folder on disk carries that
// id; a folder that comes back with its marker revives its old row, created_at kept.
TEST_F(VaultFilesTest, FolderIdsGoByMarkerBeforePlaceAndReturningFoldersReviveTheirRows) {
    for (const char* folder : {"A", "B", "L"}) fs::create_directories(inbox() / folder);
    store->syncManagedDirectories();
    auto folderID = [&](const std::string& p) {
        return scalar<std::string>("SELECT id FROM managed_directories WHERE managed_path = ? AND is_present = 1", p);
    };
    const std::string aID = folderID("inbox/A"), bID = folderID("inbox/B"), lID = folderID("inbox/L");
    const auto createdB = scalar<std::int64_t>("SELECT created_at FROM managed_directories WHERE id = ?", bID);

    // L lost its marker: it keeps the row at its place. A moved to X and a new, unmarked A took its place:
    // the id goes with the marker to X, and the new A gets an id of its own.
    ASSERT_EQ(::removexattr((inbox() / "L").c_str(), directoryIdentityMarkerAttribute), 0);
    run({"mv", path(inbox() / "A"), path(inbox() / "X")});
    fs::create_directory(inbox() / "A");
    // B leaves the inbox for a while.
    run({"mv", path(inbox() / "B"), path(sandbox / "B-away")});
    store->syncManagedDirectories();
    EXPECT_EQ(folderID("inbox/L"), lID);
    EXPECT_EQ(readDirectoryIdentityMarker(inbox() / "L"), lID);
    EXPECT_EQ(folderID("inbox/X"), aID);
    const std::string newA = folderID("inbox/A");
    EXPECT_NE(newA, aID);
    EXPECT_EQ(readDirectoryIdentityMarker(inbox() / "A"), newA);
    EXPECT_EQ(scalar<std::int64_t>("SELECT is_present FROM managed_directories WHERE id = ?", bID), 0);

    run({"mv", path(sandbox / "B-away"), path(inbox() / "B")});
    store->syncManagedDirectories();
    EXPECT_EQ(folderID("inbox/B"), bID);
    EXPECT_EQ(scalar<std::int64_t>("SELECT created_at FROM managed_directories WHERE id = ?", bID), createdB);
    EXPECT_EQ(count("SELECT COUNT(*) FROM managed_directories"), 5);  // inbox, X (the old A), the new A, B, L
}

TEST_F(VaultFilesTest, TheItemsReadBesideTheReconciliationAreTheItemsAfterIt) {
    write(inbox() / "kept.txt", "kept");
    write(inbox() / "grows.txt", "a");
    store->reconcileWithFileSystem();
    auto names = [](const std::vector<VaultItem>& items) {
        std::vector<std::string> list;
        for (const auto& item : items) list.push_back(item.name + ":" + std::to_string(item.sizeBytes));
        std::sort(list.begin(), list.end());
        return list;
    };
    struct Case {
        const char* what;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"nothing changed", [] {}},
        {"a new file", [&] { write(inbox() / "new.txt", "new"); }},
        {"a file grew", [&] { write(inbox() / "grows.txt", "a longer text"); }},
        {"a file vanished", [&] { fs::remove(inbox() / "kept.txt"); }},
    };
    for (const auto& step : cases) {
        SCOPED_TRACE(step.what);
        step.change();
        std::vector<std::string> paths;
        const auto items = store->reconcileAndFetchAllItems(paths);
        EXPECT_EQ(names(items), names(store->fetchAllItems()));
        std::vector<std::string> fetchedPaths = store->fetchDirectoryPaths();
        EXPECT_EQ(paths, fetchedPaths);
    }
}

TEST_F(VaultFilesTest, ALargeReconciliationLeavesNoWriteAheadLogBehind) {
    const fs::path log = store->metadataURL() / "index.sqlite-wal";
    auto logBytes = [&] {
        std::error_code error;
        const auto size = fs::file_size(log, error);
        return error ? std::uintmax_t{0} : size;
    };
    write(inbox() / "one.txt", "1");
    store->reconcileWithFileSystem();
    const auto afterSmallPass = logBytes();
    EXPECT_GT(afterSmallPass, 0u) << "a small pass leaves the log to the automatic checkpoints";
    fs::create_directories(inbox() / "many");
    for (int i = 0; i < 2'000; ++i) write(inbox() / "many" / ("file-" + std::to_string(i) + ".txt"), "x");
    EXPECT_EQ(store->reconcileWithFileSystem(), 2'000);
    EXPECT_EQ(logBytes(), 0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 2'001);
}

namespace {

// `count` distinct words of letters only, twelve to a line.
std::string distinctWords(int count) {
    std::string text;
    for (int n = 0; n < count; ++n) {
        for (int rest = n, i = 0; i < 5 || rest > 0; ++i, rest /= 26) text.push_back(static_cast<char>('a' + rest % 26));
        text.push_back(n % 12 == 11 ? '\n' : ' ');
    }
    return text;
}

}  // namespace

// The full-text index keeps, per connection, a table as large as the most distinct words one document ever
// brought, and pays for all of it at each later statement: after a document that large the store goes on
// with a fresh writer, and only then. The fresh writer works as the first did.
TEST_F(VaultFilesTest, AVeryLargeDocumentLeavesAFreshWriterBehindIt) {
    VaultStore::installNoteParser();
    const std::string large = distinctWords(60'000);
    ASSERT_GT(large.size(), 300'000u);
    auto markWriter = [&] {
        store->database().write([](sqlite::Connection& c) { c.executeScript("CREATE TEMP TABLE IF NOT EXISTS writer_mark (x)"); });
    };
    auto writerIsFresh = [&] {
        return store->database().write([](sqlite::Connection& c) {
            return c.fetchOne<int>("SELECT count(*) FROM temp.sqlite_master WHERE name = 'writer_mark'").value() == 0;
        });
    };
    struct Case {
        const char* what;
        std::function<void()> act;
        bool fresh;
    };
    const Case cases[] = {
        {"a small note recorded", [&] { write(inbox() / "small.md", "# Small\n\n" + distinctWords(500)); store->reconcileWithFileSystem(); }, false},
        {"a large note recorded", [&] { write(inbox() / "large.md", large); store->reconcileWithFileSystem(); }, true},
        {"a small note changed", [&] { write(inbox() / "small.md", "# Small\n\nchanged"); store->reconcileWithFileSystem(); }, false},
        {"a note grown large", [&] { write(inbox() / "small.md", "# Grown\n\n" + large); store->reconcileWithFileSystem(); }, true},
        {"a large parse stored", [&] {
             write(inbox() / "paper.pdf", "%PDF-1.4");
             store->reconcileWithFileSystem();
             const std::string id = itemIDAt("inbox/paper.pdf");
             const std::string run = store->startParserRun(id, 1, "pdf_native", "1");
             ParsedDocument document;
             document.id = platform::randomUUID();
             document.itemID = id;
             document.contentVersion = 1;
             document.parserKind = "pdf_native";
             document.parserVersion = "1";
             document.plainText = large;
             document.languageCode = "en";
             document.characterCount = static_cast<std::int64_t>(large.size());
             document.qualityScore = 1;
             document.sourceHash = "hash";
             document.createdAt = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::system_clock::now().time_since_epoch()).count() + 1'000;
             store->completeParserRun(document, run, std::nullopt);
         }, true},
    };
    for (const auto& step : cases) {
        SCOPED_TRACE(step.what);
        markWriter();
        step.act();
        EXPECT_EQ(writerIsFresh(), step.fresh);
        EXPECT_EQ(store->database().write([](sqlite::Connection& c) { return c.fetchOne<int>("PRAGMA foreign_keys"); }), 1);
        EXPECT_TRUE(store->database().write([](sqlite::Connection& c) { return c.fetchOne<std::string>("SELECT vec_version()"); }));
    }
    // Every text went into the index, and the rows recorded after the fresh writer came are there too.
    EXPECT_EQ(count("SELECT count(*) FROM item_fts WHERE item_fts MATCH 'aaaaa'"), 3);
    write(inbox() / "after.md", "# After\n\nzyxwvut");
    store->reconcileWithFileSystem();
    EXPECT_EQ(count("SELECT count(*) FROM item_fts WHERE item_fts MATCH 'zyxwvut'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM items WHERE parse_status = 'succeeded'"), 4);
}

using test::ScanGate;

// The reads of the window and the assistant answer from what was last committed while a reconciliation
// is in the middle of its write: they do not queue behind it.
TEST_F(VaultFilesTest, ReadsAnswerWhileAReconciliationIsWriting) {
    VaultStore::installNoteParser();
    write(inbox() / "kept.md", "# Kept\n\nthe note that was there before");
    store->reconcileWithFileSystem();
    const std::string kept = itemIDAt("inbox/kept.md");
    fs::create_directories(inbox() / "batch");
    for (int i = 0; i < 20; ++i) write(inbox() / "batch" / ("note-" + std::to_string(i) + ".md"), "# New " + std::to_string(i));

    auto gate = std::make_shared<ScanGate>();
    VaultStore::setParsedNoteBuilder([gate](const std::string& id, std::int64_t version, const std::string& text, std::int64_t at) {
        gate->hold();
        return VaultStore::parseNoteText(id, version, text, at);
    });
    auto scan = std::async(std::launch::async, [&] { return store->reconcileWithFileSystem(); });
    ASSERT_TRUE(gate->waitEntered());

    FileBrowserQuery page;
    struct Case {
        const char* what;
        std::function<std::string()> read;
        std::string expected;
    };
    const Case cases[] = {
        {"findItems", [&] { return std::to_string(store->findItems(std::nullopt, "markdown", "name", true, std::nullopt, std::nullopt, 20, 0).size()); }, "1"},
        {"fetchAllItems", [&] { return store->fetchAllItems().front().id + " of " + std::to_string(store->fetchAllItems().size()); }, kept + " of 1"},
        {"fetchAllItemIDs", [&] { return std::to_string(store->fetchAllItemIDs().size()); }, "1"},
        {"fetchFileBrowserPage", [&] { return std::to_string(store->fetchFileBrowserPage(page).total); }, "2"},
        {"fetchItem", [&] { return store->fetchItem(kept).name; }, "kept.md"},
        {"fetchItemIncludingTrashed", [&] { return store->fetchItemIncludingTrashed(kept).name; }, "kept.md"},
        {"readNoteText", [&] { return store->readNoteText(kept); }, "# Kept\n\nthe note that was there before"},
        {"itemFileURL", [&] { return store->itemFileURL(kept).filename().string(); }, "kept.md"},
        {"fetchRecentlyOpenedItems", [&] { return std::to_string(store->fetchRecentlyOpenedItems(10).size()); }, "0"},
        {"fetchPDFReadingPosition", [&] { return std::to_string(store->fetchPDFReadingPosition(kept).has_value()); }, "0"},
        {"fetchSpeechVoices", [&] { return std::to_string(store->fetchSpeechVoices().size()); }, "1"},
        {"fetchSelectedSpeechVoiceID", [&] { return std::to_string(!store->fetchSelectedSpeechVoiceID().empty()); }, "1"},
        {"fetchItemTags", [&] { return std::to_string(store->fetchItemTags(kept).size()); }, "0"},
        {"fetchTagsWithUsage", [&] { return std::to_string(store->fetchTagsWithUsage().size()); }, "0"},
        {"fetchTrashEntries", [&] { return std::to_string(store->fetchTrashEntries().size()); }, "0"},
        {"fetchDirectorySizes", [&] { return std::to_string(store->fetchDirectorySizes({"inbox", "inbox/batch"}).size()); }, "2"},
        {"fetchLinks", [&] { return std::to_string(store->fetchLinks().size()); }, "0"},
        {"fetchManualLinkDetails", [&] { return std::to_string(store->fetchManualLinkDetails(kept).size()); }, "0"},
        {"fetchSemanticLinkDetails", [&] { return std::to_string(store->fetchSemanticLinkDetails(kept).size()); }, "0"},
        {"fetchSummaryQueueProgress", [&] { return std::to_string(store->fetchSummaryQueueProgress("en-US").total); }, "1"},
        {"fetchVisualDescriptionState", [&] { store->fetchVisualDescriptionState(kept); return std::string("read"); }, "read"},
        {"fetchDocumentSummaryState", [&] { store->fetchDocumentSummaryState(kept); return std::string("read"); }, "read"},
    };
    for (const auto& read : cases) {
        SCOPED_TRACE(read.what);
        EXPECT_EQ(read.read(), read.expected);
        EXPECT_TRUE(gate->stillHeld()) << "the read waited for the reconciliation";
    }
    gate->release();
    EXPECT_EQ(scan.get(), 20);
    EXPECT_EQ(store->fetchAllItems().size(), 21u);
}
