// AI relay records: the bookkeeping row beside every relay note, the idempotent receipts of the
// assistants' creates and updates, the relay operations the tool handlers call (read, create, search,
// update), the recovery copies of replaced texts, and the relay branch of an ordinary note save.
//
// The note file is the document; every read parses it and every write renders it (assistant/relay).
// The two tables are created by the store on first use.

#include <sys/stat.h>
#include <unicode/translit.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <mutex>

#include "vault/relay/RelayDocument.hpp"
#include "assistant/wire/AIToolCatalog.hpp"
#include "platform/AtomicFile.hpp"
#include "platform/Uuid.hpp"
#include "vault/StoreHelpers.hpp"
#include "vault/UnicodeText.hpp"
#include "vault/files/ManagedPaths.hpp"
#include "vault/files/RecordOrderings.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril {
namespace fs = std::filesystem;
using assistant::AIJSON;

namespace {

// Stands in front of the item id in the name_key of a relay whose item is no longer live. The
// column is UNIQUE, so without this move a trashed relay would keep its name blocked; adding the
// item id keeps the parked keys distinct when several relays of the same name are in the trash.
constexpr const char* kTrashedKeyPrefix = "__trashed__";

// UTC time in whole seconds, so the text always ends in "Z" and has the same form on each machine.
// The usual result is 20 characters plus the terminator, well within the buffer.
std::string isoNow(const platform::Clock& clock) {
    const std::time_t seconds = static_cast<std::time_t>(platform::epochSecondsTruncated(clock.now()));
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// Width folding (full-width Latin and punctuation to their usual forms, half-width kana to full width).
std::string widthFolded(const icu::UnicodeString& text) {
    static std::mutex mutex;
    // Built once, on the first call, and then shared by all threads, which is why each use takes
    // the mutex. If ICU cannot create it the pointer stays null and names are compared without
    // width folding instead of failing.
    static std::unique_ptr<icu::Transliterator> transliterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Transliterator> created(
            icu::Transliterator::createInstance("Fullwidth-Halfwidth", UTRANS_FORWARD, status));
        if (U_FAILURE(status)) created.reset();
        return created;
    }();
    icu::UnicodeString value = text;
    if (transliterator) {
        std::lock_guard lock(mutex);
        transliterator->transliterate(value);
    }
    std::string result;
    value.toUTF8String(result);
    return result;
}

// Null means the key holds no string, and callers use that as the test for an optional field. The
// pointer refers into the arguments, so it must not outlive them.
const std::string* stringArgument(const AIJSON& arguments, std::string_view key) {
    return arguments.value(key).stringValue();
}

// The JSON is written with sorted keys before hashing, so a repeated request whose keys arrive in
// another order still counts as the same payload. Any changed value gives another hash, and
// replayRelayReceipt then refuses the request.
std::string payloadHash(const AIJSON& arguments) { return RelayDocument::readToken(arguments.sortedJSONString()); }

// The answer of a relay: the read projection and the two suggested next calls.
AIJSON relayToolResult(const std::string& itemID, const std::string& text, const RelayDocument& document) {
    // The read token is computed from the text passed in, not from a new rendering of the
    // document. Callers must therefore pass exactly the text that is, or is about to be, in the
    // note; otherwise the next update with this token ends in "conflict".
    return AIJSON::object(
        {{"response", "completed"},
         {"relay", document.toolPayload(itemID, RelayDocument::readToken(text))},
         {"actions", AIJSON::array({AIJSON::object({{"tool", "read_relay"},
                                                    {"arguments", AIJSON::object({{"relay_id", itemID}})}}),
                                    AIJSON::object({{"tool", "open_document"},
                                                    {"arguments", AIJSON::object({{"document_id", itemID}})}})})}});
}

// The note's file name without ".md": the relay's title, cut at a character boundary to at most 200 bytes
// with the extension. 120 characters of CJK text are 360 bytes, beyond the file system's 255, and the names
// made beside the note (the save's temporary file, a backup's "." + name + ".<UUID>.tmp" container) need
// room too. The relay keeps its whole name in the note's title line, which reads, names and searches use.
std::string relayNoteFileStem(const std::string& title, const std::string& suffix = {}) {
    // The 3 bytes are ".md". With the suffix " 2" the title may take 200 - 3 - 2 = 195 bytes, so
    // title, suffix and extension together stay within 200.
    const std::size_t maxStemBytes = 200 - 3 - suffix.size();
    if (title.size() <= maxStemBytes) return title + suffix;
    // Steps back while the byte at the cut is a UTF-8 continuation byte. For 120 three-byte
    // characters and no suffix the cut starts at 197, inside the 66th character, and moves to 195,
    // which keeps 65 whole characters. The index is valid because the title is longer than the
    // limit here.
    std::size_t end = maxStemBytes;
    while (end > 0 && (static_cast<unsigned char>(title[end]) & 0xC0) == 0x80) --end;
    // The cut may fall just after a space, so the shortened title is trimmed before the suffix is
    // added.
    return relayTrimmedWhitespaceAndNewlines(title.substr(0, end)) + suffix;
}

// A file stem beside `note` that no other item row holds: a note deleted by hand keeps its row and its path
// until the vault forgets it, and a trashed relay's name may be used again meanwhile.
std::string freeRelayNoteFileStem(VaultStore& store, const VaultItem& note, const std::string& title) {
    // Keeps the closing slash. For a path without a slash, rfind gives npos, which plus one wraps
    // to 0, so the folder is empty and the stem alone forms the path.
    const std::string folder = note.managedPath.substr(0, note.managedPath.rfind('/') + 1);
    std::string stem = relayNoteFileStem(title);
    // The first pass tests the plain stem, and number is the suffix to try next: if "Plan" is
    // taken, the second pass tests "Plan 2", then "Plan 3". The suffix goes through
    // relayNoteFileStem each time, so a long title is shortened further to make room for it.
    for (int number = 2; number < 1000; ++number) {
        const bool taken = store.database().read([&](sqlite::Connection& connection) {
            // The note's own row is left out, so the path it holds at the moment does not count as
            // taken. Trashed rows do count, since the query has no condition on trashed_at.
            return connection
                .fetchOne<std::int64_t>("SELECT 1 FROM items WHERE path_key = ? AND id <> ?", pathKey(folder + stem + ".md"),
                                        note.id)
                .has_value();
        });
        if (!taken) break;
        stem = relayNoteFileStem(title, " " + std::to_string(number));
    }
    return stem;
}

// The text a write stores. It must read back as itself: a text that a read would parse differently (or
// refuse) is refused now, while the caller can still correct it, instead of breaking every later read.
std::string storedRendering(const RelayDocument& document) {
    const std::string rendering = document.markdown();
    // Repair is off, so a missing or repeated task identifier throws here instead of being
    // replaced by a fresh one, which would change the text. The second rendering has to match the
    // first byte for byte.
    if (RelayDocument::parse(rendering, document.language, false).markdown() != rendering)
        throw RelayError("structure");
    return rendering;
}

// Only the identifier and the version go into the receipt, not the texts of the relay. A replay
// does not read this summary back; it answers from the note as it then stands.
AIJSON receiptSummary(const std::string& itemID, const AIJSON& answer) {
    const AIJSON& version = answer.value("relay").value("version");
    return AIJSON::object({{"relay", AIJSON::object({{"relay_id", itemID},
                                                     {"version", version.isNumber() ? version : AIJSON(nullptr)}})}});
}

// Needs the ai_relays table to exist, so callers run ensureRelayTables first. The selected columns
// are in the order of the RelayRow fields, and both must change together.
std::optional<VaultStore::RelayRow> readRelayRow(sqlite::Connection& connection, const std::string& itemID) {
    auto statement = connection.prepare(
        "SELECT item_id, name_key, language, revision, fingerprint FROM ai_relays WHERE item_id = ?");
    statement.bindAll(itemID);
    if (!statement.step()) return std::nullopt;
    const auto& row = statement.row();
    return VaultStore::RelayRow{row.get<std::string>(0), row.get<std::string>(1), row.get<std::string>(2),
                                row.get<std::int64_t>(3), row.get<std::string>(4)};
}

// Items that can hold a relay name: those not in the trash. A note whose file is gone stays live until it
// is trashed; the vault's reconciliation, not the relay code, decides about its availability.
constexpr const char* kLiveRelayItems = "SELECT id FROM items WHERE trashed_at IS NULL";

}  // namespace

// MARK: - Keys and tables

std::string VaultStore::relayNameKey(std::string_view name) {
    // Names that differ only in surrounding white space, composition, case or full-width Latin
    // forms share one key: " Plan ", "PLAN" and "ＰＬＡＮ" all give "plan". The stored name_key, the
    // duplicate checks and the search rely on the same folding. If it changes, stored keys stop
    // matching, and loadRelayDocument then takes such relays for edited ones and raises their
    // version.
    icu::UnicodeString value =
        icu::UnicodeString::fromUTF8(unicode_text::composed(relayTrimmedWhitespaceAndNewlines(name)));
    value.foldCase(U_FOLD_CASE_DEFAULT);
    return widthFolded(value);
}

// May run any number of times, since each statement applies only when something is absent. The
// operations call it before they touch either table. The UNIQUE name_key is the database's own
// barrier against two relays with one name, behind the checks made in code.
void VaultStore::ensureRelayTables(sqlite::Connection& transaction) {
    transaction.executeScript(
        "CREATE TABLE IF NOT EXISTS ai_relays (item_id TEXT PRIMARY KEY, name_key TEXT NOT NULL UNIQUE,"
        " language TEXT NOT NULL, revision INTEGER NOT NULL, fingerprint TEXT NOT NULL);"
        "CREATE TABLE IF NOT EXISTS ai_relay_receipts (request_id TEXT PRIMARY KEY, payload_hash TEXT NOT NULL,"
        " item_id TEXT NOT NULL, target_hash TEXT NOT NULL, result TEXT NOT NULL,"
        " committed INTEGER NOT NULL DEFAULT 0);");
    // CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so a receipts table without
    // this column gets it here. Its rows then start as uncommitted, and a replay decides about
    // them by comparing the note's text with target_hash.
    const auto columns = transaction.fetchColumn<std::string>("SELECT name FROM pragma_table_info('ai_relay_receipts')");
    if (std::find(columns.begin(), columns.end(), "committed") == columns.end())
        transaction.executeScript("ALTER TABLE ai_relay_receipts ADD COLUMN committed INTEGER NOT NULL DEFAULT 0");
}

bool VaultStore::hasRelay(const std::string& itemID) {
    return isolated([&](VaultStore& store) {
        return store.database().read([&](sqlite::Connection& connection) {
            // Asking about an item must not create the relay tables, and a query on an absent
            // table would fail, so a vault without them simply answers false.
            if (!connection.tableExists("ai_relays")) return false;
            return connection.fetchOne<std::int64_t>("SELECT 1 FROM ai_relays WHERE item_id = ?", itemID).has_value();
        });
    });
}

VaultStore::RelayRow VaultStore::fetchRelayRow(const std::string& itemID) {
    return isolated([&](VaultStore& store) {
        // Creating the tables first lets an item in a vault that never held a relay end in
        // "notFound" rather than in a database error.
        store.database().write([](sqlite::Connection& connection) { ensureRelayTables(connection); });
        auto row = store.database().read([&](sqlite::Connection& connection) { return readRelayRow(connection, itemID); });
        if (!row) throw RelayError("notFound");
        return *row;
    });
}

void VaultStore::insertRelayRow(sqlite::Connection& transaction, const std::string& itemID,
                                const RelayDocument& document) {
    // The row starts at revision 0 and gets its real revision and fingerprint from updateRelayRow
    // once the note's text is saved. The insert fails if another row still has the same name_key,
    // so keys of trashed relays must be moved away beforehand.
    transaction.execute(
        "INSERT INTO ai_relays (item_id, name_key, language, revision, fingerprint) VALUES (?, ?, ?, 0, '')", itemID,
        relayNameKey(document.name), document.language);
}

void VaultStore::updateRelayRow(sqlite::Connection& transaction, const RelayDocument& document,
                                const std::string& savedText, const std::string& itemID) {
    // This token becomes the fingerprint by which later reads tell whether the note was changed
    // outside the relay operations. It must come from the text actually saved; any other text
    // would make the next read raise the version.
    const std::string token = RelayDocument::readToken(savedText);
    transaction.execute(
        "UPDATE ai_relays SET name_key = ?, language = ?, revision = ?, fingerprint = ? WHERE item_id = ?",
        relayNameKey(document.name), document.language, document.revision, token, itemID);
    // Confirms the receipt whose target is exactly this text, together with the row in the
    // caller's transaction. A save that no receipt announced, such as a person's edit, normally
    // matches nothing here.
    transaction.execute("UPDATE ai_relay_receipts SET committed = 1 WHERE item_id = ? AND target_hash = ?", itemID,
                        token);
}

void VaultStore::insertRelayReceipt(sqlite::Connection& transaction, const std::string& requestID,
                                    const AIJSON& arguments, const std::string& itemID, const std::string& targetText,
                                    const AIJSON& summary) {
    // Written before the note itself, hence committed = 0. If the work stops between the two,
    // target_hash is what lets a repeated request find out whether the text arrived. The primary
    // key refuses a second receipt for the same request.
    transaction.execute(
        "INSERT INTO ai_relay_receipts (request_id, payload_hash, item_id, target_hash, result, committed)"
        " VALUES (?, ?, ?, ?, ?, 0)",
        requestID, payloadHash(arguments), itemID, RelayDocument::readToken(targetText), summary.sortedJSONString());
}

// Undoes the rows of a failed create, so that both the name and the request identifier can be used
// again. Either row may be absent, since the failure can come before it was inserted; the deletes
// then remove nothing.
void VaultStore::removeRelayRecords(sqlite::Connection& transaction, const std::string& itemID,
                                    const std::string& requestID) {
    transaction.execute("DELETE FROM ai_relays WHERE item_id = ?", itemID);
    transaction.execute("DELETE FROM ai_relay_receipts WHERE request_id = ?", requestID);
}

// Used when an update's text did not reach the note. Left in place, the receipt would answer every
// repeat of the request with "interrupted".
void VaultStore::deleteRelayReceipt(sqlite::Connection& transaction, const std::string& requestID) {
    transaction.execute("DELETE FROM ai_relay_receipts WHERE request_id = ?", requestID);
}

// MARK: - Names, recovery copies, receipts

void VaultStore::checkRelayNameAvailable(const std::string& name, const std::optional<std::string>& excludedItemID) {
    isolated([&](VaultStore& store) {
        // Works in two steps: a live relay with this key, other than the excluded one, ends in
        // "duplicate"; after that, keys held by relays that are not live are moved out of the way,
        // so that the caller's own write of the key does not break the UNIQUE rule.
        const std::string key = relayNameKey(name);
        const auto holder = store.database().read([&](sqlite::Connection& connection) {
            return connection.fetchOne<std::string>(
                "SELECT r.item_id FROM ai_relays r JOIN items i ON i.id = r.item_id AND i.trashed_at IS NULL"
                " WHERE r.name_key = ?",
                key);
        });
        // A relay that keeps its name is the holder of its own key, so the callers that save an
        // existing relay pass its id to avoid refusing it.
        if (holder && (!excludedItemID || *holder != *excludedItemID)) throw RelayError("duplicate");
        // NOT IN the live items covers trashed items and also relay rows whose item row no longer
        // exists; the joined query above sees neither. The key "plan" of such a row becomes
        // "__trashed__" followed by its item id.
        store.database().write([&](sqlite::Connection& connection) {
            connection.execute(
                "UPDATE ai_relays SET name_key = ? || item_id WHERE name_key = ?"
                " AND item_id NOT IN (" + std::string(kLiveRelayItems) + ")",
                std::string(kTrashedKeyPrefix), key);
        });
    });
}

// Callers run this before they overwrite the note, so the replaced text still exists if the save
// goes wrong. A failure here throws and thereby stops the save.
void VaultStore::writeRelayRecoveryCopy(const std::string& itemID, const std::string& text) {
    isolated([&](VaultStore& store) {
        // The item id names a folder: only the ids the store makes (UUIDs) are accepted.
        if (itemID.empty() || itemID.find_first_not_of("0123456789abcdefABCDEF-") != std::string::npos)
            throw RelayError("notFound");
        const fs::path root = store.metadataURL() / "relay-recovery";
        const fs::path folder = root / itemID;
        // The root comes first because mkdir makes a single level. An existing folder is accepted,
        // and its permissions are set to the owner's alone like those of a new one.
        for (const fs::path& path : {root, folder}) {
            if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
                throw fs::filesystem_error("cannot create", path, std::error_code(errno, std::generic_category()));
            // A link in the folder's place would send the copy, and the trimming of old copies, elsewhere.
            struct stat info {};
            // lstat looks at the entry itself, so a link to a folder is not reported as a folder
            // and is refused by the next test; stat would follow it.
            if (::lstat(path.c_str(), &info) != 0)
                throw fs::filesystem_error("cannot read", path, std::error_code(errno, std::generic_category()));
            if (!S_ISDIR(info.st_mode))
                throw fs::filesystem_error("not a folder", path, std::make_error_code(std::errc::not_a_directory));
            ::chmod(path.c_str(), 0700);
        }
        // A fresh UUID as the name keeps copies from replacing one another. The names therefore
        // say nothing about age, and the trimming below goes by modification time.
        platform::writeFileAtomically(folder / (platform::randomUUID() + ".md"), text, 0600);
        // The entries are collected before any is removed, so the directory is not changed while
        // it is being walked.
        std::vector<fs::path> entries;
        for (const auto& entry : fs::directory_iterator(folder)) entries.push_back(entry.path());
        std::stable_sort(entries.begin(), entries.end(), orderings::urlsByNewestModification);
        // Keeps the first five of the newest-first order, the copy just written being one of the
        // candidates. With six entries only index 5, the oldest, goes; with five or fewer nothing
        // is removed.
        for (std::size_t i = 5; i < entries.size(); ++i) fs::remove_all(entries[i]);
    });
}

// Tells a repeated request from a new one. No receipt gives nullopt and the caller goes on with
// the work; otherwise the request is either answered from the present note or refused. Both
// callers ask this before their own checks of name or version.
std::optional<AIJSON> VaultStore::replayRelayReceipt(const std::string& requestID, const AIJSON& arguments) {
    return isolated([&](VaultStore& store) -> std::optional<AIJSON> {
        struct Receipt {
            std::string payloadHash, itemID, targetHash;
            bool committed;
        };
        const auto receipt = store.database().read([&](sqlite::Connection& connection) -> std::optional<Receipt> {
            if (!connection.tableExists("ai_relay_receipts")) return std::nullopt;
            auto statement = connection.prepare(
                "SELECT payload_hash, item_id, target_hash, committed FROM ai_relay_receipts WHERE request_id = ?");
            statement.bindAll(requestID);
            if (!statement.step()) return std::nullopt;
            const auto& row = statement.row();
            return Receipt{row.get<std::string>(0), row.get<std::string>(1), row.get<std::string>(2),
                           row.get<std::int64_t>(3) != 0};
        });
        if (!receipt) return std::nullopt;
        // One request identifier stands for one set of arguments. Answering changed arguments from
        // the old receipt would report work that was never done.
        if (receipt->payloadHash != payloadHash(arguments)) throw RelayError("requestReuse");
        // A confirmed receipt is accepted whatever the note says now, since later edits may have
        // changed it. An unconfirmed one counts only if the note still has the announced text:
        // then the save arrived and just the confirmation was lost. Any other text leaves the
        // outcome unknown, which is "interrupted".
        const std::string text = store.readNoteText(receipt->itemID);
        if (!receipt->committed && RelayDocument::readToken(text) != receipt->targetHash)
            throw RelayError("interrupted");
        store.database().write([&](sqlite::Connection& connection) {
            connection.execute("UPDATE ai_relay_receipts SET committed = 1 WHERE request_id = ?", requestID);
        });
        // The answer is the relay as it is now, so a late repeat shows the current version and
        // read token, including changes made after the original request.
        return store.loadRelayDocument(receipt->itemID);
    });
}

// MARK: - Reading

AIJSON VaultStore::loadRelayDocument(const std::string& itemID) {
    // A read may also write: it takes in changes made to the note by hand, repairs task
    // identifiers and brings the row in line. Callers that need the stored text afterwards must
    // read it again.
    return isolated([&](VaultStore& store) {
        const RelayRow row = store.fetchRelayRow(itemID);
        const std::string text = store.readNoteText(itemID);
        RelayDocument document = RelayDocument::parse(text, row.language, true);
        // Both conditions have to hold: the text is the one last recorded, and the recorded key is
        // the one the present name gives. If either fails, the note counts as changed and gets a
        // new version.
        const bool untouched =
            RelayDocument::readToken(text) == row.fingerprint && row.nameKey == relayNameKey(document.name);
        // The version comes from the row, not from the note's own text. With the row at 4, an
        // edited note becomes 5 even if someone typed 9 into it. After a create that stopped
        // between saving the note and updating its row, 0 + 1 gives the intended version 1.
        if (untouched) {
            document.revision = row.revision;
        } else {
            store.checkRelayNameAvailable(document.name, itemID);
            document.revision = row.revision + 1;
            document.updatedAt = isoNow(store.clock());
        }
        // An untouched note can still render differently from its stored text. It is then saved
        // again under the same revision, though its read token changes.
        const std::string rendering = document.markdown();
        if (untouched && rendering == text) return relayToolResult(itemID, text, document);
        store.writeRelayRecoveryCopy(itemID, text);
        // Passes the token of the text read above, so the save is tied to that text and not to
        // whatever the note may hold by then.
        store.saveRelayNoteText(itemID, rendering, RelayDocument::readToken(text),
                                [&](sqlite::Connection& connection, const std::string& saved) {
                                    updateRelayRow(connection, document, saved, itemID);
                                });
        return relayToolResult(itemID, rendering, document);
    });
}

// MARK: - Creating

AIJSON VaultStore::createRelayDocument(const AIJSON& arguments, const std::string& defaultLanguage,
                                       platform::Clock::WallTime date) {
    return isolated([&](VaultStore& store) -> AIJSON {
        // 1. Arguments.
        if (!assistant::aiToolArgumentsMatchSchema("create_relay", arguments)) throw RelayError("invalid");
        const AIJSON& changes = arguments.value("task_changes");
        // A new relay has no tasks yet, so a change other than "create" would have nothing to act
        // on. Such a list is refused before anything is written.
        if (const auto* list = changes.arrayValue()) {
            for (const auto& change : *list) {
                const auto* operation = change.value("operation").stringValue();
                if (!change.isObject() || !operation || *operation != "create") throw RelayError("invalid");
            }
        }
        // 2. A request already carried out.
        store.database().write([](sqlite::Connection& connection) { ensureRelayTables(connection); });
        // Dereferenced without a test here, as name and goal are below: this relies on the schema
        // check having made sure that these arguments are strings.
        const std::string requestID = *stringArgument(arguments, "request_id");
        // Must come before the name check. A repeat of a create that succeeded would otherwise
        // find its own relay under that name and fail with "duplicate".
        if (auto replay = store.replayRelayReceipt(requestID, arguments)) return *replay;
        // 3-4. The document.
        RelayDocument document;
        document.language =
            stringArgument(arguments, "language") ? *stringArgument(arguments, "language") : defaultLanguage;
        document.name = relayTrimmedWhitespaceAndNewlines(*stringArgument(arguments, "name"));
        document.revision = 1;
        document.updatedAt = isoNow(store.clock());
        document.goal = relayStoredFieldText(*stringArgument(arguments, "goal"));
        if (const auto* requirements = stringArgument(arguments, "requirements"))
            document.requirements = relayStoredFieldText(*requirements);
        document.help = RelayDocument::instructionsText(RelayDocument::localizedHeading("instructions", document.language));
        // Checks the name and section texts before any task is applied. applyTaskChanges validates
        // again at its end, so the finished document is covered too, even with an empty list.
        document.validate();
        document.applyTaskChanges(changes.arrayValue() ? *changes.arrayValue() : AIJSON::Array{});
        // 5. The name.
        const std::string key = relayNameKey(document.name);
        // Looked up before the note is created, so a refused name leaves no note behind. No item
        // is excluded, since the new relay has no id yet.
        const bool taken = store.database().read([&](sqlite::Connection& connection) {
            return connection
                .fetchOne<std::int64_t>(
                    "SELECT 1 FROM ai_relays r JOIN items i ON i.id = r.item_id AND i.trashed_at IS NULL"
                    " WHERE r.name_key = ?",
                    key)
                .has_value();
        });
        if (taken) throw RelayError("duplicate");
        // Frees the key from relays that are no longer live; insertRelayRow would otherwise break
        // the UNIQUE rule on name_key.
        store.database().write([&](sqlite::Connection& connection) {
            connection.execute(
                "UPDATE ai_relays SET name_key = ? || item_id WHERE name_key = ?"
                " AND item_id NOT IN (" + std::string(kLiveRelayItems) + ")",
                std::string(kTrashedKeyPrefix), key);
        });
        // 6. The note. Until its text and rows are kept it may go to the trash again, so the reads beside
        // the store wait for the outcome instead of seeing a relay note that is taken back.
        const std::string folder = store.ensureInboxDateDirectory(date);
        // Has to stay in scope until the function is left, the cleanup in the catch block
        // included.
        const auto unsettled = store.holdReadsUntilSettled();
        const VaultItem note = store.createNote(folder);
        try {
            store.renameItem(note.id, freeRelayNoteFileStem(store, note,
                                                            RelayDocument::localizedHeading("prefix", document.language) +
                                                                "-" + document.name));
            // 7.
            store.database().write([&](sqlite::Connection& connection) { insertRelayRow(connection, note.id, document); });
            // 8.
            const std::string rendering = storedRendering(document);
            // Built from the same rendering that is saved below, so the assistant's read token
            // fits the stored note and its next update needs no read in between.
            const AIJSON answer = relayToolResult(note.id, rendering, document);
            // The receipt precedes the save. Should the process stop after the text is written, a
            // repeated request can recognise that text by its hash instead of creating a second
            // relay.
            store.database().write([&](sqlite::Connection& connection) {
                insertRelayReceipt(connection, requestID, arguments, note.id, rendering, receiptSummary(note.id, answer));
            });
            // 9-10. The note and its row change together.
            store.saveRelayNoteText(note.id, rendering, std::nullopt,
                                    [&](sqlite::Connection& connection, const std::string& saved) {
                                        updateRelayRow(connection, document, saved, note.id);
                                    });
            return answer;
        } catch (...) {
            // Each cleanup step has its own catch, so a failure in one neither skips the other nor
            // hides the original error. The item is fetched again because the rename may have
            // changed its path since the note was created.
            try {
                const VaultItem current = store.fetchItem(note.id);
                store.trashItem(current.managedPath);
            } catch (...) {
            }
            try {
                store.database().write(
                    [&](sqlite::Connection& connection) { removeRelayRecords(connection, note.id, requestID); });
            } catch (...) {
            }
            // Both inner handlers have finished by now, so this passes on the error that made the
            // create fail, not one from the cleanup.
            throw;
        }
    });
}

// MARK: - Updating

AIJSON VaultStore::applyRelayUpdate(const AIJSON& arguments, const std::string& toolName) {
    return isolated([&](VaultStore& store) -> AIJSON {
        // 1-2. Tool and arguments.
        if ((toolName != "update_relay" && toolName != "update_relay_goal" && toolName != "update_relay_requirements") ||
            !assistant::aiToolArgumentsMatchSchema(toolName, arguments))
            throw RelayError("invalid");
        // An update has to carry something, and an empty task list counts as nothing. Progress and
        // context must come together, so context alone is "invalid" while task changes alone are
        // accepted.
        if (toolName == "update_relay") {
            const bool hasProgress = arguments.value("current_progress").isString();
            const bool hasContext = arguments.value("relay_context").isString();
            const auto* changes = arguments.value("task_changes").arrayValue();
            const bool hasTasks = changes && !changes->empty();
            if (!hasProgress && !hasContext && !hasTasks) throw RelayError("invalid");
            if (hasProgress != hasContext) throw RelayError("invalid");
        }
        // 3.
        store.database().write([](sqlite::Connection& connection) { ensureRelayTables(connection); });
        const std::string requestID = *stringArgument(arguments, "request_id");
        // Must come before the version check. A successful update raises the version, so its own
        // repeat would otherwise end in "conflict" instead of getting an answer.
        if (auto replay = store.replayRelayReceipt(requestID, arguments)) return *replay;
        // 4-6. Version and read token of the relay as it is now.
        const std::string itemID = *stringArgument(arguments, "relay_id");
        // Loading first takes in edits made by hand, so the comparison is with the version that
        // includes them. With the row at 4 and an edited note, this load makes it 5, and an
        // assistant that still expects 4 gets "conflict".
        const AIJSON current = store.loadRelayDocument(itemID);
        const AIJSON& expected = arguments.value("expected_version");
        const AIJSON& version = current.value("relay").value("version");
        if (!expected.isNumber() || !version.isNumber() || *expected.numberValue() != *version.numberValue())
            throw RelayError("conflict");
        // The version alone is not enough: loadRelayDocument may rewrite a note's form without
        // raising it, and only the token shows that.
        const auto* token = stringArgument(arguments, "read_token");
        const auto* currentToken = current.value("relay").value("read_token").stringValue();
        if (!token || !currentToken || *token != *currentToken) throw RelayError("conflict");
        // 7.
        const RelayRow row = store.fetchRelayRow(itemID);
        // Read again because the load above may have rewritten the note. After that load its task
        // lines have their identifiers, so the parse can be strict.
        const std::string oldText = store.readNoteText(itemID);
        RelayDocument document = RelayDocument::parse(oldText, row.language, false);
        // 8. Changes.
        // Section texts are stored as a read gives them back (line breaks as line feeds, trimmed): the note
        // written now must render the same on the next read, or that read rewrites it and moves the token.
        if (const auto* goal = stringArgument(arguments, "goal")) document.goal = relayStoredFieldText(*goal);
        // A section that is not sent keeps its stored text; one that is sent replaces the whole
        // section, with nothing appended or merged.
        if (const auto* requirements = stringArgument(arguments, "requirements"))
            document.requirements = relayStoredFieldText(*requirements);
        if (const auto* progress = stringArgument(arguments, "current_progress"))
            document.progress = relayStoredFieldText(*progress);
        if (const auto* context = stringArgument(arguments, "relay_context"))
            document.context = relayStoredFieldText(*context);
        if (const auto* changes = arguments.value("task_changes").arrayValue()) document.applyTaskChanges(*changes);
        // 9.
        document.revision += 1;
        document.updatedAt = isoNow(store.clock());
        // Needed although applyTaskChanges validates as well: an update without task changes never
        // goes through it, and the size of the whole text is only final once the revision and time
        // are set.
        document.validate();
        const std::string rendering = storedRendering(document);
        const AIJSON answer = relayToolResult(itemID, rendering, document);
        // 10-11.
        store.writeRelayRecoveryCopy(itemID, oldText);
        // Written after the recovery copy and before the note. An error in either of these steps
        // leaves the note as it was, with no receipt for text that was never going to be saved.
        store.database().write([&](sqlite::Connection& connection) {
            insertRelayReceipt(connection, requestID, arguments, itemID, rendering, receiptSummary(itemID, answer));
        });
        // 12-13. The note and its row change together.
        try {
            store.saveRelayNoteText(itemID, rendering, RelayDocument::readToken(oldText),
                                    [&](sqlite::Connection& connection, const std::string& saved) {
                                        updateRelayRow(connection, document, saved, itemID);
                                    });
        } catch (...) {
            // The save can fail after the text has already reached the note, for instance while
            // the row is updated. The receipt then stays, so a repeat finds the announced text and
            // is answered. If the text did not arrive, or the note cannot be read, the receipt is
            // removed and the request can be tried again.
            bool landed = false;
            try {
                landed = RelayDocument::readToken(store.readNoteText(itemID)) == RelayDocument::readToken(rendering);
            } catch (...) {
            }
            if (!landed) {
                try {
                    store.database().write(
                        [&](sqlite::Connection& connection) { deleteRelayReceipt(connection, requestID); });
                } catch (...) {
                }
            }
            throw;
        }
        return answer;
    });
}

// MARK: - Searching

AIJSON VaultStore::searchRelays(const std::optional<std::string>& query, int limit, int offset) {
    return isolated([&](VaultStore& store) {
        store.database().write([](sqlite::Connection& connection) { ensureRelayTables(connection); });
        // Negative values become 0. A limit of 0 returns no relays, though next_offset can still
        // show that there are some.
        const int pageSize = std::max(0, limit);
        const int start = std::max(0, offset);
        const std::string text = query.value_or("");
        // The key is folded before it is escaped, so that a full-width "％" or "＿" stays a literal.
        const std::string keyPattern = "%" + sqlite::escapeLikePattern(relayNameKey(text)) + "%";
        // The item's name is compared with the text as typed, beside the folded key, so a relay is
        // found if either matches. Without a query both patterns are "%%" and every live relay is
        // listed.
        const std::string namePattern = "%" + sqlite::escapeLikePattern(text) + "%";
        struct Found {
            std::string itemID, title, language;
            std::int64_t revision;
        };
        const auto rows = store.database().read([&](sqlite::Connection& connection) {
            // Asks for one row beyond the page to learn whether more follow; the limit is widened
            // to 64 bits before the addition so that it cannot overflow. The item id breaks ties
            // between equal update times, which keeps the order steady from page to page.
            return connection.fetchAll(
                "SELECT r.item_id, i.name, r.revision, r.language FROM ai_relays r"
                " JOIN items i ON i.id = r.item_id AND i.trashed_at IS NULL"
                " WHERE (r.name_key LIKE ? ESCAPE '\\' OR i.name LIKE ? ESCAPE '\\')"
                " ORDER BY i.updated_at DESC, r.item_id ASC LIMIT ? OFFSET ?",
                [](const sqlite::Row& row) {
                    return Found{row.get<std::string>(0), row.get<std::string>(1), row.get<std::string>(3),
                                 row.get<std::int64_t>(2)};
                },
                keyPattern, namePattern, static_cast<std::int64_t>(pageSize) + 1, static_cast<std::int64_t>(start));
        });
        AIJSON::Array relays;
        for (std::size_t i = 0; i < rows.size() && i < static_cast<std::size_t>(pageSize); ++i) {
            relays.push_back(AIJSON::object({{"relay_id", rows[i].itemID},
                                             {"title", rows[i].title},
                                             {"version", AIJSON(static_cast<double>(rows[i].revision))},
                                             {"language", rows[i].language}}));
        }
        // With limit 20 and offset 40, 21 rows mean another page, and next_offset is 60; 20 rows
        // or fewer give null. The loop above has already left the extra row out of the answer.
        const bool more = rows.size() > static_cast<std::size_t>(pageSize);
        return AIJSON::object({{"response", "completed"},
                               {"relays", AIJSON(std::move(relays))},
                               {"next_offset", more ? AIJSON(static_cast<double>(start + pageSize)) : AIJSON(nullptr)},
                               {"actions", AIJSON::array()}});
    });
}

// MARK: - The relay branch of a note save

std::optional<VaultItem> VaultStore::saveRelayNote(const std::string& itemID, const std::string& text,
                                                   const std::optional<std::string>& baseText) {
    return isolated([&](VaultStore& store) -> std::optional<VaultItem> {
        // An empty result says that the item is not a relay and nothing was done, in contrast to
        // an error, which means that a relay refused the save.
        if (!store.hasRelay(itemID)) return std::nullopt;
        // 1-2.
        const RelayRow row = store.fetchRelayRow(itemID);
        const std::string currentText = store.readNoteText(itemID);
        const RelayDocument current = RelayDocument::parse(currentText, row.language, false);
        // The edited text may have new task lines without identifiers, so they get fresh ones
        // here. The stored text is parsed strictly, since identifiers made up for it would match
        // nothing in the edit or the base.
        RelayDocument edit = RelayDocument::parse(text, row.language, true);
        // 3.
        if (text == currentText) return store.fetchItem(itemID);
        // 4. Changed behind the relay operations' back.
        if (RelayDocument::readToken(currentText) != row.fingerprint) throw RelayError("conflict");
        // 5. An assistant wrote a newer version meanwhile: merge over the base the editor started from.
        RelayDocument document = edit;
        // The revision inside the edited text shows which version the editor started from. If it
        // says 4 and the note is at 5, the edit is merged over a base that also says 4; if both
        // say 5, the edit is taken as it is.
        if (edit.revision != current.revision) {
            std::optional<RelayDocument> base;
            if (baseText) {
                // A base that does not parse is treated like an absent one. The outcome is then
                // "conflict", as it is for a base of another revision, because a three-way merge
                // needs the very version the edit began with.
                try {
                    base = RelayDocument::parse(*baseText, row.language, false);
                } catch (const RelayError&) {
                }
            }
            if (!base || base->revision != edit.revision) throw RelayError("conflict");
            document = RelayDocument::mergeEdits(*base, edit, current);
        }
        // 6.
        store.checkRelayNameAvailable(document.name, itemID);
        // 7. Version.
        if (document.hasSameContent(current)) {
            // An edit that changes nothing but the form keeps the version and time, so assistants
            // are not told of a new version.
            document.revision = current.revision;
            document.updatedAt = current.updatedAt;
        } else {
            // Starts from the higher of the two revisions so that the version never goes back.
            // With the note at 5 and the row at 6 the result is 7.
            document.revision = std::max(current.revision, row.revision) + 1;
            document.updatedAt = isoNow(store.clock());
        }
        // 8.
        store.writeRelayRecoveryCopy(itemID, currentText);
        // 9. The inner save; a failure here leaves the record as it was.
        const std::string rendering = document.markdown();
        // The token is that of the text read at the start, not of the editor's base. If the row
        // update after this fails, the next load finds a text that does not fit the fingerprint
        // and counts it as a change.
        VaultItem saved = store.saveNoteText(itemID, rendering, true, RelayDocument::readToken(currentText),
                                             std::nullopt);
        // 10. The record follows the saved text; should this fail, the note keeps the new text and the error
        // reaches the caller.
        store.database().write(
            [&](sqlite::Connection& connection) { updateRelayRow(connection, document, rendering, itemID); });
        // 11.
        return saved;
    });
}

// The relay side of note saves, installed by default.
VaultStore::RelayNoteHooks defaultRelayNoteHooks() {
    // None of the hooks captures anything. saveRelayNote gets its store as an argument, so the
    // same set can serve any number of stores, and throwRelayError lets code that has only the
    // text code raise a RelayError.
    VaultStore::RelayNoteHooks hooks;
    hooks.readToken = [](const std::string& text) { return RelayDocument::readToken(text); };
    hooks.throwRelayError = [](const std::string& code) { throw RelayError(code); };
    hooks.saveRelayNote = [](VaultStore& store, const std::string& itemID, const std::string& text,
                             const std::optional<std::string>& baseText) {
        return store.saveRelayNote(itemID, text, baseText);
    };
    return hooks;
}

}  // namespace tessaril
