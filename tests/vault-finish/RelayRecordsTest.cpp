// AI relay records: create, read, search and update with receipts, versions and read tokens, recovery
// copies, and the relay branch of an ordinary note save.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>

#include "vault/relay/RelayDocument.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/HeldFailingWrite.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril::test {
namespace {
namespace fs = std::filesystem;
using assistant::AIJSON;

// Drives a real vault store in a temporary directory through the life of relay records, checking
// each step against the note text, the relay row, the request receipts and the recovery copies.
// The helpers build request arguments with a fresh request id and take the relay id, version and
// read token from an earlier answer, so passing an older answer is how a test makes a stale
// request. Refusals are compared by the code of the relay error they throw. Several tests change
// the database or the note file directly to set up states the store's own calls would not leave,
// such as an uncommitted receipt or a missing file. Each test gets its own store, and the static
// note hooks are emptied once that store is gone.
class RelayRecordsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The environment is changed before this fixture first touches the settings store or opens
        // the vault, so both start under the sandboxed paths.
        environment.useXdgSandbox(sandbox.path());
        environment.set("TZ", "UTC");
        platform::SettingsStore::standard()->set("appLanguage", "en-US");
        VaultStore::installNoteParser();
        store = std::make_unique<VaultStore>(sandbox / "vault");
    }
    void TearDown() override {
        // The store is destroyed while the note hooks are still in place. They are static, so they
        // are emptied afterwards, and SetUp installs the parser again for the next test.
        store.reset();
        VaultStore::setParsedNoteBuilder({});
        VaultStore::setNoteImageLinkSnapshotter({});
    }

    // Fills in a valid request with a default goal. Entries in extra are assigned by key
    // afterwards, so they can add fields or replace the defaults. A refusal leaves as an
    // exception, which tests catch through errorCode.
    AIJSON create(const std::string& requestID, const std::string& name, AIJSON::Object extra = {}) {
        AIJSON::Object arguments{{"request_id", requestID}, {"name", name}, {"goal", "Reach the goal"}};
        for (auto& [key, value] : extra) arguments[key] = value;
        return store->createRelayDocument(AIJSON(arguments), "en", platform::systemClock().now());
    }
    // This and the two helpers below dereference the looked-up value directly, so they may only be
    // given an answer that carries a relay object with that field.
    static std::string relayID(const AIJSON& answer) { return *answer.value("relay").value("relay_id").stringValue(); }
    static double version(const AIJSON& answer) { return *answer.value("relay").value("version").numberValue(); }
    static std::string token(const AIJSON& answer) { return *answer.value("relay").value("read_token").stringValue(); }
    // Takes the expected version and read token from the given answer, not from the store. Changes
    // are applied last and could replace even those fields. The tool name is a parameter so a test
    // can send one that is refused.
    AIJSON update(const AIJSON& current, const std::string& requestID, AIJSON::Object changes,
                  const std::string& tool = "update_relay") {
        AIJSON::Object arguments{{"request_id", requestID},
                                 {"relay_id", relayID(current)},
                                 {"expected_version", version(current)},
                                 {"read_token", token(current)}};
        for (auto& [key, value] : changes) arguments[key] = value;
        return store->applyRelayUpdate(AIJSON(arguments), tool);
    }
    // Returns "none" when the body throws nothing. Only RelayError is turned into a code; another
    // exception type passes through and fails the test instead of looking like a refusal.
    static std::string errorCode(const std::function<void()>& body) {
        try {
            body();
        } catch (const RelayError& error) {
            return error.code();
        }
        return "none";
    }
    std::int64_t count(const std::string& sql) {
        // A query that yields no value gives -1, which no COUNT can return, so a missing receipt
        // is not mistaken for an uncommitted one with 0.
        return store->database().read([&](sqlite::Connection& c) { return c.fetchOne<std::int64_t>(sql).value_or(-1); });
    }
    fs::path noteFile(const std::string& itemID) { return store->itemFileURL(itemID); }
    std::size_t recoveryCopies(const std::string& itemID) {
        const fs::path folder = store->metadataURL() / "relay-recovery" / itemID;
        // A relay that was never replaced has no folder yet, and iterating a missing directory
        // would throw.
        if (!fs::exists(folder)) return 0;
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
    }

    // Members are destroyed in reverse order, so the temporary directory outlives both the
    // environment changes and the store.
    TempDir sandbox;
    ScopedEnvironment environment;
    std::unique_ptr<VaultStore> store;
};

// One creation has to agree in four places: the answer, the note file, the relay row and the
// receipt.
TEST_F(RelayRecordsTest, CreateWritesTheNoteRowAndCommittedReceipt) {
    // The spaces around the name are deliberate: they are gone from both the file name and the
    // name key, and the key is also lower case.
    const AIJSON answer = create("r1", "  Launch  ", {{"task_changes", AIJSON::array({AIJSON::object(
                                                                            {{"operation", "create"}, {"text", "Plan"}})})}});
    EXPECT_EQ(*answer.value("response").stringValue(), "completed");
    EXPECT_EQ(version(answer), 1);
    const std::string id = relayID(answer);
    const VaultItem note = store->fetchItem(id);
    EXPECT_EQ(note.name, "AI Relay-Launch.md");
    const std::string text = store->readNoteText(id);
    // The read token can be computed from the note text alone. The same value is in the answer and
    // in the row's fingerprint, which is how later calls can tell whether the file has changed.
    EXPECT_EQ(RelayDocument::readToken(text), token(answer));
    const auto row = store->fetchRelayRow(id);
    EXPECT_EQ(row.revision, 1);
    EXPECT_EQ(row.fingerprint, token(answer));
    EXPECT_EQ(row.nameKey, "launch");
    EXPECT_EQ(count("SELECT committed FROM ai_relay_receipts WHERE request_id = 'r1'"), 1);
    EXPECT_TRUE(store->hasRelay(id));
    EXPECT_EQ(answer.value("relay").value("tasks").arrayValue()->size(), 1u);

    // Reading an untouched relay writes nothing.
    const auto contentVersion = note.contentVersion;
    const AIJSON read = store->loadRelayDocument(id);
    EXPECT_EQ(token(read), token(answer));
    EXPECT_EQ(store->fetchItem(id).contentVersion, contentVersion);
    EXPECT_EQ(recoveryCopies(id), 0u);
}

// A creation that fails after its note was made and named takes the note back; the reads beside it wait for
// that outcome and never list the note.
TEST_F(RelayRecordsTest, ReadsBesideAFailingCreationNeverSeeItsNote) {
    // Created before the gate is installed, so its own insert into ai_relays goes through and
    // leaves one note the reads must still list.
    const std::string kept = relayID(create("r1", "Kept"));
    ScanGate gate;
    holdThenFailWrite(*store, gate, "BEFORE INSERT ON main.ai_relays");
    // The creation blocks at the gate, so it needs its own thread while this one inspects the
    // half-done state. It reports true only when create threw.
    auto creation = std::async(std::launch::async, [&] {
        try {
            create("r2", "Taken back");
        } catch (const std::exception&) {
            return true;
        }
        return false;
    });
    ASSERT_TRUE(gate.waitEntered());
    // Half done: the new note is committed under its relay name.
    ASSERT_EQ(count("SELECT COUNT(*) FROM items WHERE trashed_at IS NULL"), 2);

    struct Case {
        const char* what;
        std::function<std::vector<std::string>()> read;
    };
    const Case cases[] = {
        {"fetchAllItems",
         [&] {
             std::vector<std::string> ids;
             for (const auto& item : store->fetchAllItems()) ids.push_back(item.id);
             return ids;
         }},
        {"fetchAllItemIDs", [&] { return store->fetchAllItemIDs(); }},
    };
    std::vector<std::future<std::vector<std::string>>> reads;
    // Each read gets a thread because it is expected to wait for the creation, and waiting here
    // would keep the gate from being released.
    for (const auto& testCase : cases) reads.push_back(std::async(std::launch::async, testCase.read));
    waitAnsweredOrHeld(*store, reads);
    // Shows that the reads were started while the creation was still undecided; otherwise the
    // comparison below would prove nothing.
    EXPECT_TRUE(gate.stillHeld());
    gate.release();
    for (std::size_t index = 0; index < reads.size(); ++index)
        EXPECT_EQ(reads[index].get(), std::vector<std::string>{kept}) << cases[index].what << " saw the note taken back";
    EXPECT_TRUE(creation.get());
    EXPECT_EQ(count("SELECT COUNT(*) FROM items WHERE trashed_at IS NULL"), 1);
    // The gate is a local of this test and is gone before TearDown runs, so the store cannot be
    // left for TearDown to destroy.
    store.reset();  // its writer holds the gate
}

// Names are compared by a key that ignores case and character width, and only relays outside the
// trash take part.
TEST_F(RelayRecordsTest, NamesAreUniqueAmongLiveRelays) {
    const std::string first = relayID(create("a", "Cafe"));
    EXPECT_EQ(errorCode([&] { create("b", "CAFE"); }), "duplicate");
    // The literal is split because a hex escape takes every hex digit that follows, and "afe"
    // would otherwise be read as part of it.
    EXPECT_EQ(errorCode([&] { create("c", "\xEF\xBC\xA3" "afe"); }), "duplicate");  // full-width C
    store->trashItem(store->fetchItem(first).managedPath);
    const std::string second = relayID(create("d", "cafe"));
    EXPECT_NE(second, first);
    // Trashing replaces the key with a prefix plus the relay's own id. That frees "cafe" for the
    // second relay and cannot collide with another trashed relay.
    EXPECT_EQ(store->database().read([&](sqlite::Connection& c) {
                  return c.fetchOne<std::string>("SELECT name_key FROM ai_relays WHERE item_id = ?", first);
              }),
              "__trashed__" + first);
}

// A relay brought back from the trash after another relay took its name reads as a duplicate while that one
// is live; once the name is free again, the read takes the name back and raises the version.
TEST_F(RelayRecordsTest, ARestoredRelayGetsItsNameBackOnlyWhenItIsFree) {
    const std::string first = relayID(create("a", "Cafe"));
    store->trashItem(store->fetchItem(first).managedPath);
    const std::string second = relayID(create("b", "cafe"));
    ASSERT_EQ(store->fetchRelayRow(first).nameKey, "__trashed__" + first);
    // Expects exactly one trash entry, so it may only be called while the first relay is the one
    // in the trash.
    const auto restoreOnly = [&] {
        const auto entries = store->fetchTrashEntries();
        ASSERT_EQ(entries.size(), 1u);
        store->restoreTrashEntry(entries.front().id);
    };
    restoreOnly();
    // The restore itself succeeds and leaves the placeholder key; the name conflict only shows
    // when the relay is read.
    EXPECT_EQ(errorCode([&] { store->loadRelayDocument(first); }), "duplicate");
    store->trashItem(store->fetchItem(second).managedPath);
    const AIJSON read = store->loadRelayDocument(first);
    // Taking the name back counts as a change of the relay, so the version goes from 1 to 2
    // without an update request.
    EXPECT_EQ(version(read), 2);
    EXPECT_EQ(store->fetchRelayRow(first).nameKey, "cafe");
    EXPECT_EQ(store->fetchRelayRow(second).nameKey, "__trashed__" + second);
}

// The note file of a relay is deleted by hand: its item is still not in the trash, so the relay stays live.
// It is listed and keeps its name; reading it fails with the note read's own error; nothing marks its item.
// When the file comes back the relay reads as before.
TEST_F(RelayRecordsTest, ARelayWhoseNoteFileWasDeletedByHandStaysLive) {
    const AIJSON created = create("a", "Gone");
    const std::string gone = relayID(created);
    const std::string other = relayID(create("b", "Other"));
    const auto availability = [&](const std::string& id) {
        return store->database().read([&](sqlite::Connection& c) {
            return c.fetchOne<std::string>("SELECT availability_state FROM items WHERE id = ?", id).value_or("");
        });
    };
    const std::string before = availability(gone);
    const fs::path file = noteFile(gone);
    // The text is kept before the file is removed so the same content can be put back at the end.
    const std::string text = store->readNoteText(gone);
    ASSERT_TRUE(fs::remove(file));

    // The outcome is recorded as a word to tell a relay refusal from a plain file error, since
    // only the latter is right here.
    std::string readFailure = "none";
    try {
        store->loadRelayDocument(gone);
    } catch (const RelayError& error) {
        readFailure = "relay " + error.code();
    } catch (const std::system_error& error) {
        readFailure = error.code() == std::errc::no_such_file_or_directory ? "file not found" : error.what();
    }
    EXPECT_EQ(readFailure, "file not found");

    const AIJSON listed = store->searchRelays(std::nullopt, 10, 0);
    ASSERT_TRUE(listed.value("relays").arrayValue());
    std::vector<std::string> ids;
    for (const auto& relay : *listed.value("relays").arrayValue()) ids.push_back(*relay.value("relay_id").stringValue());
    // Both lists are sorted because the test is about which relays are listed, and search orders
    // by time of change.
    std::sort(ids.begin(), ids.end());
    std::vector<std::string> expected{gone, other};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ids, expected);

    // Two separate paths check names: creating a relay, and asking on behalf of an existing one.
    // Both use a different case from "Gone", so they also go through the key comparison.
    const std::vector<std::pair<const char*, std::function<void()>>> nameUses = {
        {"a new relay", [&] { create("c", "gone"); }},
        {"another relay's name check", [&] { store->checkRelayNameAvailable("GONE", other); }},
    };
    for (const auto& [label, use] : nameUses) EXPECT_EQ(errorCode(use), "duplicate") << label;
    EXPECT_EQ(availability(gone), before);
    EXPECT_EQ(store->database().read([&](sqlite::Connection& c) {
                  return c.fetchOne<std::string>("SELECT name_key FROM ai_relays WHERE item_id = ?", gone);
              }),
              VaultStore::relayNameKey("Gone"));

    // The content is the same as before, so its token still matches the row and the read has no
    // reason to raise the version.
    test::writeFile(file, text);
    const AIJSON back = store->loadRelayDocument(gone);
    EXPECT_EQ(version(back), version(created));
    EXPECT_EQ(token(back), token(created));
}

// The request id together with its arguments identifies a request. Repeating both gives the first
// relay without a second note, while the same id with other arguments is refused.
TEST_F(RelayRecordsTest, RetriedRequestsAreAnsweredOnce) {
    const AIJSON first = create("same", "Retry");
    const auto notes = count("SELECT COUNT(*) FROM items");
    const AIJSON again = create("same", "Retry");
    EXPECT_EQ(relayID(again), relayID(first));
    EXPECT_EQ(count("SELECT COUNT(*) FROM items"), notes);
    EXPECT_EQ(errorCode([&] { create("same", "Retry", {{"requirements", "changed"}}); }), "requestReuse");
}

TEST_F(RelayRecordsTest, UpdatesCheckArgumentsVersionAndToken) {
    const AIJSON created = create("c1", "Work");
    // Progress without relay context is refused, as are an update with no changes and an unknown
    // tool. All three use the id u0 and still answer "invalid", not "requestReuse", and the
    // version stays at 1 for the update that follows.
    EXPECT_EQ(errorCode([&] { update(created, "u0", {{"current_progress", "half"}}); }), "invalid");
    EXPECT_EQ(errorCode([&] { update(created, "u0", {}); }), "invalid");
    EXPECT_EQ(errorCode([&] { update(created, "u0", {{"goal", "x"}}, "delete_relay"); }), "invalid");

    const AIJSON updated = update(created, "u1", {{"current_progress", "half"}, {"relay_context", "ctx"}});
    EXPECT_EQ(version(updated), 2);
    EXPECT_EQ(*updated.value("relay").value("current_progress").stringValue(), "half");
    // The one copy comes from the update; creating the relay replaced no text and made none.
    EXPECT_EQ(recoveryCopies(relayID(created)), 1u);

    // A task change is enough by itself, without the progress and context pair.
    const AIJSON tasks = update(updated, "u2", {{"task_changes", AIJSON::array({AIJSON::object(
                                                                      {{"operation", "create"}, {"text", "Next"}})})}});
    EXPECT_EQ(version(tasks), 3);
    // A stale version or token is a conflict.
    EXPECT_EQ(errorCode([&] { update(updated, "u3", {{"current_progress", "x"}, {"relay_context", "y"}}); }),
              "conflict");
    // A retried update returns the relay as it is now.
    const AIJSON retried = update(updated, "u2", {{"task_changes", AIJSON::array({AIJSON::object(
                                                                        {{"operation", "create"}, {"text", "Next"}})})}});
    EXPECT_EQ(version(retried), 3);

    // A hand edit raises the version on the next read and gives a new token.
    const std::string id = relayID(created);
    std::string text = store->readNoteText(id);
    text.replace(text.find("ctx"), 3, "edited by hand");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the store looks at the file.
    std::ofstream(noteFile(id), std::ios::binary | std::ios::trunc) << text;
    store->reconcileWithFileSystem();
    const AIJSON read = store->loadRelayDocument(id);
    EXPECT_EQ(version(read), 4);
    EXPECT_NE(token(read), token(tasks));
    EXPECT_EQ(*read.value("relay").value("relay_context").stringValue(), "edited by hand");
}

TEST_F(RelayRecordsTest, RecoveryCopiesKeepTheFiveNewest) {
    AIJSON current = create("c", "Copies");
    for (int i = 0; i < 6; ++i) {
        // Each answer becomes the basis of the next update; reusing an older one would be a
        // version conflict.
        current = update(current, "u" + std::to_string(i),
                         {{"current_progress", "p" + std::to_string(i)}, {"relay_context", "c"}});
    }
    // Creation gives version 1 and six updates bring it to 7. They replaced six texts, so the
    // oldest copy has been dropped to leave five.
    EXPECT_EQ(version(current), 7);
    EXPECT_EQ(recoveryCopies(relayID(current)), 5u);
}

// The search text is matched literally, after the same kind of width folding that names get.
TEST_F(RelayRecordsTest, SearchEscapesWildcardsAndPages) {
    create("1", "Plan 100% done");
    create("2", "Plan ahead");
    create("3", "Other");
    // As a pattern, a percent sign would match all three relays. Only the one with the sign in its
    // name may come back.
    const AIJSON percent = store->searchRelays(std::string("%"), 10, 0);
    ASSERT_EQ(percent.value("relays").arrayValue()->size(), 1u);
    EXPECT_EQ(*percent.value("relays").arrayValue()->front().value("title").stringValue(), "AI Relay-Plan 100% done.md");
    // This is the full-width percent sign, which has to find the ordinary one. The underscore
    // below would match any character as a pattern, but no name contains it.
    EXPECT_EQ(store->searchRelays(std::string("\xEF\xBC\x85"), 10, 0).value("relays").arrayValue()->size(), 1u);
    EXPECT_EQ(store->searchRelays(std::string("_"), 10, 0).value("relays").arrayValue()->size(), 0u);

    // With three relays and a limit of 2, the first page points to offset 2. The second page holds
    // the one left over and has a null next offset, which tells the caller to stop.
    const AIJSON first = store->searchRelays(std::nullopt, 2, 0);
    EXPECT_EQ(first.value("relays").arrayValue()->size(), 2u);
    EXPECT_EQ(first.value("next_offset"), AIJSON(2));
    const AIJSON last = store->searchRelays(std::nullopt, 2, 2);
    EXPECT_EQ(last.value("relays").arrayValue()->size(), 1u);
    EXPECT_TRUE(last.value("next_offset").isNull());

    // The most recently changed relay comes first.
    store->database().write([](sqlite::Connection& c) {
        c.execute("UPDATE items SET updated_at = CASE name WHEN 'AI Relay-Plan ahead.md' THEN 300"
                  " WHEN 'AI Relay-Other.md' THEN 200 ELSE 100 END WHERE id IN (SELECT item_id FROM ai_relays)");
    });
    std::vector<std::string> titles;
    const AIJSON all = store->searchRelays(std::nullopt, 10, 0);
    const AIJSON relays = all.value("relays");
    for (const auto& relay : *relays.arrayValue())
        titles.push_back(*relay.value("title").stringValue());
    EXPECT_EQ(titles, (std::vector<std::string>{"AI Relay-Plan ahead.md", "AI Relay-Other.md",
                                                "AI Relay-Plan 100% done.md"}));
}

// An update whose note reached its new text while its receipt stayed uncommitted (the app stopped before the
// record caught up): the retry with the same request finds the note at the receipt's target, commits the receipt
// and answers with the relay as it is now, writing nothing again. A note that is not at the target is an
// interrupted request.
TEST_F(RelayRecordsTest, ARetryOfAnUpdateWhoseNoteLandedCommitsItsReceipt) {
    const AIJSON created = create("c", "Landed");
    const std::string id = relayID(created);
    const AIJSON::Object changes{{"current_progress", "half"}, {"relay_context", "ctx"}};
    const AIJSON updated = update(created, "u1", changes);
    // Clearing the flag by hand recreates the state after a stop between writing the note and
    // committing the receipt.
    store->database().write([](sqlite::Connection& c) {
        c.execute("UPDATE ai_relay_receipts SET committed = 0 WHERE request_id = 'u1'");
    });
    const std::string landed = store->readNoteText(id);
    const auto copies = recoveryCopies(id);
    // The arguments must be identical to the first attempt, so the retry is built from the
    // original answer at version 1 although the relay is at 2.
    const AIJSON retried = update(created, "u1", changes);
    EXPECT_EQ(count("SELECT committed FROM ai_relay_receipts WHERE request_id = 'u1'"), 1);
    EXPECT_EQ(version(retried), version(updated));
    EXPECT_EQ(token(retried), token(updated));
    EXPECT_EQ(store->readNoteText(id), landed);
    EXPECT_EQ(recoveryCopies(id), copies);

    store->database().write([](sqlite::Connection& c) {
        // With a target that the note's text does not match, the store cannot tell that the update
        // landed. It answers "interrupted" and leaves the receipt uncommitted.
        c.execute("UPDATE ai_relay_receipts SET committed = 0, target_hash = 'elsewhere' WHERE request_id = 'u1'");
    });
    EXPECT_EQ(errorCode([&] { update(created, "u1", changes); }), "interrupted");
    EXPECT_EQ(count("SELECT committed FROM ai_relay_receipts WHERE request_id = 'u1'"), 0);
}

// An editor sends the whole note text, not a set of changes, so the store has to work out the
// version, the token and any merge itself.
TEST_F(RelayRecordsTest, EditorSavesGoThroughTheRelayBranch) {
    const AIJSON created = create("c", "Edited");
    const std::string id = relayID(created);
    const std::string base = store->readNoteText(id);

    // An edit of the current version: saved in rendered form, version raised, row in step.
    std::string edited = base;
    // The count 14 is the length of "Reach the goal". The version line in the text is left at 1,
    // so the "Version: 2" found below was written by the store.
    edited.replace(edited.find("Reach the goal"), 14, "Reach the new goal");
    const VaultItem saved = store->saveNoteText(id, edited, false);
    const std::string stored = store->readNoteText(id);
    EXPECT_NE(stored.find("Version: 2"), std::string::npos);
    EXPECT_NE(stored.find("Reach the new goal"), std::string::npos);
    const auto row = store->fetchRelayRow(id);
    EXPECT_EQ(row.revision, 2);
    EXPECT_EQ(row.fingerprint, RelayDocument::readToken(stored));
    EXPECT_EQ(recoveryCopies(id), 1u);
    EXPECT_GT(saved.contentVersion, 1);

    // An assistant writes version 3; the editor, still on version 2, changes the human notes.
    const AIJSON read = store->loadRelayDocument(id);
    update(read, "u", {{"current_progress", "assistant progress"}, {"relay_context", "ctx"}});
    // The editor's text starts from version 2 and lacks the assistant's progress, so writing it as
    // it stands would lose that update.
    std::string mine = stored;
    const std::string humanHeading = "## Human notes";
    mine.insert(mine.find(humanHeading) + humanHeading.size(), "\nmy note");
    // The last argument is the text the editor started from. With it the store can separate the
    // added note from the assistant's change and keep both, giving version 4.
    store->saveNoteText(id, mine, false, std::nullopt, stored);
    const std::string merged = store->readNoteText(id);
    EXPECT_NE(merged.find("my note"), std::string::npos);
    EXPECT_NE(merged.find("assistant progress"), std::string::npos);
    EXPECT_NE(merged.find("Version: 4"), std::string::npos);

    // Without a base the older edit is refused; a file changed behind the store's back too.
    EXPECT_EQ(errorCode([&] { store->saveNoteText(id, mine, false); }), "conflict");
}

// A save that names the read token it expects goes ahead only while the file still has it; otherwise it is
// a conflict and nothing is written, not even a journal row.
TEST_F(RelayRecordsTest, ASaveWithAStaleReadTokenIsAConflictAndWritesNothing) {
    // This is an ordinary note, so the token check is not limited to relays.
    const VaultItem note = store->createNote("inbox");
    store->saveNoteText(note.id, "first text", false);
    // Counted after the first save, so that save's own journal row is part of the baseline.
    const auto journalRows = count("SELECT count(*) FROM file_operations");
    EXPECT_EQ(errorCode([&] {
                  store->saveNoteText(note.id, "second text", true, RelayDocument::readToken("older text"));
              }),
              "conflict");
    EXPECT_EQ(store->readNoteText(note.id), "first text");
    // Creation gives content version 1 and the first save 2. The refused save must not move it,
    // and the accepted one below takes it to 3.
    EXPECT_EQ(store->fetchItem(note.id).contentVersion, 2);
    EXPECT_EQ(count("SELECT count(*) FROM file_operations"), journalRows);

    const VaultItem saved = store->saveNoteText(note.id, "second text", true, RelayDocument::readToken("first text"));
    EXPECT_EQ(saved.contentVersion, 3);
    EXPECT_EQ(store->readNoteText(note.id), "second text");
}

// A name is bounded in characters: 120 Chinese characters (360 bytes) typed by a person are saved and later
// updates go through; one more character is refused and nothing is written.
TEST_F(RelayRecordsTest, NamesAreBoundedInCharactersWhenAPersonEditsThem) {
    const AIJSON created = create("c", "Chars");
    const std::string id = relayID(created);
    const std::string before = store->readNoteText(id);
    // Builds both texts from the same untouched note. Each added character takes three bytes in
    // UTF-8, so 120 of them make 360 bytes and a limit counted in bytes would give a different
    // answer.
    auto named = [&](int characters) {
        std::string name;
        for (int i = 0; i < characters; ++i) name += "\xE4\xB8\xAD";
        std::string edited = before;
        edited.replace(edited.find("Chars"), 5, name);
        return std::pair{name, edited};
    };
    // The name that is too long goes first. Its refusal leaves the note at version 1, so the
    // second text, also built from version 1, can still be saved.
    const auto [overName, overText] = named(121);
    EXPECT_EQ(errorCode([&] { store->saveNoteText(id, overText, false); }), "invalid");
    EXPECT_EQ(store->readNoteText(id), before);

    const auto [name, text] = named(120);
    EXPECT_EQ(errorCode([&] { store->saveNoteText(id, text, false); }), "none");
    const AIJSON read = store->loadRelayDocument(id);
    EXPECT_EQ(read.value("relay").value("name"), AIJSON(name));
    // An assistant's update has to accept the long name too, or a relay renamed by a person could
    // no longer be updated.
    EXPECT_EQ(errorCode([&] { update(read, "u", {{"current_progress", "p"}, {"relay_context", "c"}}); }), "none");
    EXPECT_EQ(store->loadRelayDocument(id).value("relay").value("current_progress"), AIJSON("p"));
}

// Here the record update is handed to the save as a callback and belongs to it, so when it throws,
// the note's old text is kept and the exception reaches the caller.
TEST_F(RelayRecordsTest, ARecordUpdateThatFailsLeavesTheNoteAsItWas) {
    const AIJSON created = create("c", "Atomic");
    const std::string id = relayID(created);
    const std::string before = store->readNoteText(id);
    const auto rowBefore = store->fetchRelayRow(id);
    std::string edited = before;
    edited.replace(edited.find("Reach the goal"), 14, "Another goal");
    EXPECT_THROW(store->saveRelayNoteText(id, edited, RelayDocument::readToken(before),
                                          [](sqlite::Connection&, const std::string&) {
                                              throw std::runtime_error("record update failed");
                                          }),
                 std::runtime_error);
    EXPECT_EQ(store->readNoteText(id), before);
    EXPECT_EQ(store->fetchRelayRow(id).fingerprint, rowBefore.fingerprint);
    // The attempt stays in the journal as one failed save instead of disappearing.
    EXPECT_EQ(count("SELECT count(*) FROM file_operations WHERE operation_kind = 'save' AND state = 'failed'"), 1);
    // The relay still saves afterwards.
    store->saveNoteText(id, edited, false);
    EXPECT_NE(store->readNoteText(id).find("Another goal"), std::string::npos);
}

// An editor's save writes the note first and moves the record after it: a record update that fails reaches the
// caller while the note keeps the saved text.
TEST_F(RelayRecordsTest, AnEditorSaveKeepsItsTextWhenTheRecordUpdateFails) {
    const AIJSON created = create("c", "Separate");
    const std::string id = relayID(created);
    const std::string before = store->readNoteText(id);
    const auto rowBefore = store->fetchRelayRow(id);
    const std::string committedSaves =
        "SELECT count(*) FROM file_operations WHERE operation_kind = 'save' AND state = 'committed'";
    const std::int64_t savesBefore = count(committedSaves);
    // The trigger is added after the relay exists and refuses updates of its row, while writes to
    // other tables, including the save journal, still work. It stays in this test's own database.
    store->database().write([](sqlite::Connection& c) {
        c.execute("CREATE TRIGGER relay_records_test_refuse BEFORE UPDATE ON ai_relays"
                  " BEGIN SELECT RAISE(ABORT, 'record refused'); END");
    });
    std::string edited = before;
    edited.replace(edited.find("Reach the goal"), 14, "Kept goal");
    EXPECT_ANY_THROW(store->saveNoteText(id, edited, false));
    const std::string stored = store->readNoteText(id);
    EXPECT_NE(stored.find("Kept goal"), std::string::npos);
    // The note is now at version 2 while the row keeps the revision and fingerprint of version 1.
    EXPECT_NE(stored.find("Version: 2"), std::string::npos);
    EXPECT_EQ(store->fetchRelayRow(id).revision, rowBefore.revision);
    EXPECT_EQ(store->fetchRelayRow(id).fingerprint, rowBefore.fingerprint);
    // The save was already journaled as committed when the record update failed, so that failure
    // does not undo it.
    EXPECT_EQ(count(committedSaves), savesBefore + 1);
}

// A copy is written and older ones are deleted inside the relay's folder. Through a symbolic link
// both would happen in a directory outside the vault, so a link at either level must make the call
// throw.
TEST_F(RelayRecordsTest, RecoveryCopiesNeverGoThroughALinkedFolder) {
    const std::string id = "0a1b2c3d-0000-4000-8000-000000000001";
    const fs::path root = store->metadataURL() / "relay-recovery";
    struct LinkCase {
        const char* label;
        fs::path link;
    };
    for (const LinkCase& linkCase : {LinkCase{"the relay's folder", root / id}, LinkCase{"the recovery root", root}}) {
        SCOPED_TRACE(linkCase.label);
        TempDir outside;
        // Six files are one more than the number of copies kept. Trimming through the link would
        // leave fewer and an added copy alone would make seven, so a count of six rules out both.
        for (int i = 0; i < 6; ++i) writeFile(outside / ("old-" + std::to_string(i) + ".md"), "kept");
        fs::remove_all(root);
        // The link needs a free path with an existing parent, so the root is created only when the
        // link goes inside it.
        if (linkCase.link != root) fs::create_directories(root);
        fs::create_directory_symlink(outside.path(), linkCase.link);
        EXPECT_THROW(store->writeRelayRecoveryCopy(id, "replaced text"), fs::filesystem_error);
        EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 6);
        // Removes the link itself and not the directory it points to.
        fs::remove(linkCase.link);
    }
    // A real folder still takes the copies and keeps the five newest.
    fs::remove_all(root);
    // The id belongs to no relay in this vault; writing a copy needs just the folder name. Seven
    // copies are written and the two oldest go.
    for (int i = 0; i < 7; ++i) store->writeRelayRecoveryCopy(id, "text " + std::to_string(i));
    EXPECT_EQ(recoveryCopies(id), 5u);
}

}  // namespace
}  // namespace tessaril::test
