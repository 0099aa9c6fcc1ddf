// The assistant tool dispatcher over a real vault store: timestamps, the common checks, the listing,
// the relay tools and the parts of opening that need no PDF reader.

#include <gtest/gtest.h>

#include <future>
#include <utility>
#include <vector>

#include "assistant/tools/AssistantTimestamp.hpp"
#include "assistant/tools/AssistantToolDispatcher.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/assistant-tools/DispatcherCalls.hpp"
#include "tests/assistant-tools/ToolTestHost.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/StoreHold.hpp"
#include "tests/support/TempDir.hpp"
#include "vault/relay/RelayDocument.hpp"
#include "localization/L10n.hpp"

namespace tessaril::test {
namespace {
using assistant::AIJSON;
using assistant::AssistantToolDispatcher;

// Calls the dispatcher inside the test process, with no tool server between, after two tests of
// plain helper functions for timestamps, records and arguments. The fixture starts a call on the
// host's loop and gets a future, which the test thread waits on while the loop does the work. Host
// state, the document marker and the set of busy relays are therefore read and changed through
// loop.sync. Tests that need another vault wait change the timing and build a new dispatcher.
// Access callbacks that count their calls withdraw access at an exact point of an operation.
TEST(AssistantTimestampTest, ParsesOnlyInternetDateTimesWithAZone) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> expected;
    };
    // The zone offset is subtracted to get UTC: 16:30 at +08:00 and 03:00 at -05:30 are both
    // 08:30Z. A fraction is a decimal part of a second, so ".2" is 200 ms, and digits past the
    // third are cut off. Impossible dates, hour 24 and second 60 are refused rather than rolled
    // over.
    const Case cases[] = {
        {"2025-03-01T08:30:00Z", 1740817800000},
        {"2025-03-01T16:30:00.250+08:00", 1740817800250},
        {"2025-03-01T16:30:00.2+08:00", 1740817800200},
        {"2025-03-01T16:30:00.123456789+08:00", 1740817800123},
        {"2025-03-01T03:00:00-05:30", 1740817800000},
        {"1970-01-01T00:00:00Z", 0},
        {"1969-12-31T23:59:59.9995Z", 0},  // -0.5 ms truncates toward zero
        {"1969-12-31T23:59:59.998Z", -2},
        {"2024-02-29T00:00:00Z", 1709164800000},
        {"2025-03-01T08:30:00", std::nullopt},  // no zone
        {"2025-03-01 08:30:00Z", std::nullopt},
        {"2025-03-01t08:30:00Z", std::nullopt},
        {"2025-03-01T08:30Z", std::nullopt},
        {"2025-03-01T08:30:00.Z", std::nullopt},
        {"2025-03-01T08:30:00+0800", std::nullopt},
        {"2025-02-29T08:30:00Z", std::nullopt},
        {"2025-13-01T08:30:00Z", std::nullopt},
        {"2025-03-01T24:00:00Z", std::nullopt},
        {"2025-03-01T08:30:60Z", std::nullopt},
        {"2025-03-01T08:30:00Z ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(assistant::parseInternetDateTime(c.text), c.expected) << c.text;

    // A value that is not a string counts as no bound at all, while a string that cannot be read
    // throws. A mistyped time is thus never taken for a missing one.
    EXPECT_EQ(assistant::parseAssistantTimestamp(AIJSON(nullptr)), std::nullopt);
    EXPECT_EQ(assistant::parseAssistantTimestamp(AIJSON(3.0)), std::nullopt);
    EXPECT_THROW(assistant::parseAssistantTimestamp(AIJSON("yesterday")), assistant::InvalidAssistantTimestamp);
}

TEST(AssistantToolResultsTest, DocumentRecordsAndMergedArguments) {
    VaultItem note;
    note.id = "n";
    note.itemKind = "note";
    note.name = "Plan.md";
    note.fileExtension = "txt";
    note.importedAt = 5;
    // The type follows the item kind here: a note is "markdown" even though its extension says
    // "txt". The title keeps the name as it is, and a note never opened has a null time rather
    // than a missing key.
    EXPECT_EQ(assistant::assistantDocumentRecord(note).sortedJSONString(),
              R"({"document_id":"n","imported_at":5,"last_opened_at":null,"title":"Plan.md","type":"markdown"})");
    VaultItem file = note;
    file.itemKind = "file";
    file.fileExtension = "PDF";
    file.lastOpenedAt = 9;
    // For a file the type comes from the extension in lower case.
    EXPECT_EQ(assistant::assistantDocumentRecord(file).value("type"), AIJSON("pdf"));
    EXPECT_EQ(assistant::assistantDocumentRecord(file).value("last_opened_at"), AIJSON(9));
    // Capitals of any script are lowered, not only ASCII ones.
    for (const auto& [extension, type] : std::vector<std::pair<std::string, std::string>>{
             {"", ""}, {"Docx", "docx"}, {"\u0414\u041E\u041A", "\u0434\u043E\u043A"}, {"\u00C9PUB", "\u00E9pub"},
             {"\u03A7\u039C\u039B", "\u03C7\u03BC\u03BB"}}) {
        file.fileExtension = extension;
        EXPECT_EQ(assistant::assistantDocumentRecord(file).value("type"), AIJSON(type)) << extension;
    }

    // The added value replaces the one under the same key, offset 0 becoming 20, and the other
    // arguments stay. This is how a follow-up call can keep the filters of the first.
    EXPECT_EQ(assistant::mergingAssistantArguments(AIJSON(AIJSON::Object{{"type", "all"}, {"offset", 0}}), {{"offset", 20}})
                  .sortedJSONString(),
              R"({"offset":20,"type":"all"})");
    // Null arguments are treated as an empty object.
    EXPECT_EQ(assistant::mergingAssistantArguments(AIJSON(nullptr), {{"offset", 20}}).sortedJSONString(),
              R"({"offset":20})");
}

// Gives each test its own sandbox, vault store and dispatcher, with helpers that run a tool call
// to its reply.
class AssistantToolsTest : public ::testing::Test {
protected:
    // The sandbox and time zone are set before the settings, store and dispatcher are used, so
    // none of them starts out with the user's environment.
    void SetUp() override {
        environment.useXdgSandbox(sandbox.path());
        environment.set("TZ", "UTC");
        platform::SettingsStore::standard()->set("appLanguage", "en-US");
        VaultStore::installNoteParser();
        host.store = std::make_shared<VaultStore>(sandbox / "vault");
        host.settled = true;
        dispatcher = std::make_shared<AssistantToolDispatcher>(host, timing);
    }
    // Running work is joined while the dispatcher and store still exist; after that they can be
    // dropped. The static store hooks are cleared so they do not carry over into the next test.
    void TearDown() override {
        host.joinAll();
        dispatcher.reset();
        host.store.reset();
        VaultStore::setParsedNoteBuilder({});
        VaultStore::setNoteImageLinkSnapshotter({});
    }

    // Starts one tool call on the main loop; the future holds its reply.
    std::future<AIJSON> start(const std::string& tool, AIJSON arguments, std::function<bool()> access = {}) {
        // The access callback is asked again at several points of a call, so it may change its
        // answer midway. Left empty, it puts no withdrawal into the test.
        return startToolCall(host, *dispatcher, tool, std::move(arguments), std::move(access));
    }
    static AIJSON await(std::future<AIJSON>& answer) { return awaitToolReply(answer); }
    // Blocks the test thread until the reply is there. It must not be used inside loop.sync, where
    // the loop would be waiting for a call that only the loop can run.
    AIJSON call(const std::string& tool, AIJSON arguments = AIJSON(AIJSON::Object{}), std::function<bool()> access = {}) {
        auto answer = start(tool, std::move(arguments), std::move(access));
        return await(answer);
    }
    // A reply without a string under "code" reads as "completed", so one comparison covers both
    // successes and refusals.
    static std::string code(const AIJSON& result) {
        const std::string* text = result.value("code").stringValue();
        return text ? *text : "completed";
    }

    // Imports files named as given (contents do not matter to the listing); returns their items.
    std::vector<VaultItem> importNamed(const std::vector<std::string>& names) {
        std::vector<std::filesystem::path> sources;
        for (const auto& name : names) {
            auto path = sandbox / ("src/" + name);
            std::filesystem::create_directories(path.parent_path());
            // The name is written into the content, so files with different names also differ in
            // their bytes.
            writeFile(path, "%PDF-1.4\n" + name);
            sources.push_back(path);
        }
        // Tests index the result by the position of the name they passed in.
        return host.store->importFile(sources);
    }

    // The sandbox is declared first and so destroyed last, after the store and the host that work
    // in it.
    TempDir sandbox;
    ScopedEnvironment environment;
    ToolTestHost host;
    AssistantToolDispatcher::Timing timing;
    std::shared_ptr<AssistantToolDispatcher> dispatcher;
};

TEST_F(AssistantToolsTest, ListingPagesPdfsMostRecentlyOpenedFirst) {
    std::vector<std::string> names;
    // Numbers from 100 to 121 all have three digits, so sorting by name agrees with sorting by
    // number.
    for (int i = 0; i < 22; ++i) names.push_back("doc" + std::to_string(100 + i) + ".pdf");
    names.push_back("letter.docx");
    auto items = importNamed(names);
    // Every other PDF opened, later ones more recently.
    for (int i = 0; i < 22; i += 2)
        host.store->recordItemOpened(items[i].id, platform::Clock::WallTime(std::chrono::seconds(1'700'000'000 + i)));

    AIJSON first = call("list_documents");
    ASSERT_EQ(code(first), "completed") << first.sortedJSONString();
    const auto& documents = *first.value("documents").arrayValue();
    ASSERT_EQ(documents.size(), 20u);
    // Items 0, 2 and so on to 20 were opened, eleven in all, each at 1,700,000,000 seconds plus
    // its index. Item 20 is therefore first, item 0 is at position 10, and the never opened ones
    // begin at position 11.
    EXPECT_EQ(documents[0].value("document_id"), AIJSON(items[20].id));
    // Recorded in seconds, reported in milliseconds: 1,700,000,020 becomes 1,700,000,020,000.
    EXPECT_EQ(documents[0].value("last_opened_at"), AIJSON(1'700'000'020'000.0));
    EXPECT_EQ(documents[10].value("last_opened_at"), AIJSON(1'700'000'000'000.0));
    EXPECT_EQ(documents[11].value("last_opened_at"), AIJSON(nullptr));  // never opened come last
    for (const auto& document : documents) EXPECT_EQ(document.value("type"), AIJSON("pdf"));
    EXPECT_EQ(first.value("timestamp_unit"), AIJSON("unix_milliseconds"));
    // The process runs with TZ set to UTC, so the zone reported here is not taken from the local
    // time zone.
    EXPECT_EQ(first.value("timezone"), AIJSON("Asia/Shanghai"));
    EXPECT_EQ(first.value("next_offset"), AIJSON(20));
    // The action is a ready-made call for the next page, holding just the offset because the first
    // call had no arguments to keep.
    EXPECT_EQ(first.value("actions").sortedJSONString(), R"([{"arguments":{"offset":20},"tool":"list_documents"}])");

    AIJSON second = call("list_documents", AIJSON::Object{{"offset", 20}});
    // 22 PDFs less the 20 of the first page leave two. With nothing after them, there is neither a
    // next offset nor an action.
    EXPECT_EQ(second.value("documents").arrayValue()->size(), 2u);
    EXPECT_EQ(second.value("next_offset"), AIJSON(nullptr));
    EXPECT_EQ(second.value("actions").sortedJSONString(), "[]");

    // In descending name order "letter.docx" comes before every "doc" name, so the one entry
    // returned shows that "all" lets other types in. The action repeats the caller's arguments and
    // adds offset 1, which is 0 plus the limit of 1.
    AIJSON all = call("list_documents", AIJSON::Object{{"type", "all"}, {"sort_by", "name"}, {"order", "desc"},
                                                       {"limit", 1}});
    EXPECT_EQ(all.value("documents").arrayValue()->at(0).value("type"), AIJSON("docx"));
    EXPECT_EQ(all.value("actions").sortedJSONString(),
              R"([{"arguments":{"limit":1,"offset":1,"order":"desc","sort_by":"name","type":"all"},"tool":"list_documents"}])");
}

TEST_F(AssistantToolsTest, ListingArgumentsAndTimeBounds) {
    // Only the first name contains "%_". Taken as wildcards, those two characters would match all
    // three names.
    auto items = importNamed({"100%_done.pdf", "100 done.pdf", "1000done.pdf"});
    // The time recorded equals the bound used in the cases below to the millisecond, so they test
    // the edge itself.
    host.store->recordItemOpened(items[0].id, platform::Clock::WallTime(std::chrono::milliseconds(1740817800250)));

    struct Case {
        AIJSON::Object arguments;
        std::string code;
        std::size_t count;
    };
    // The two files never opened fall outside any time bound, which is why opened_after finds one
    // file and opened_before none. Equal bounds are refused as a range instead of giving an empty
    // list. Unknown keys are refused too, not ignored.
    const Case cases[] = {
        {{{"query", "%_"}}, "completed", 1},  // "%" and "_" match literally
        {{{"query", "100"}}, "completed", 3},
        {{{"opened_after", "2025-03-01T16:30:00.250+08:00"}}, "completed", 1},  // inclusive
        {{{"opened_before", "2025-03-01T16:30:00.250+08:00"}}, "completed", 0},  // exclusive
        {{{"opened_after", "2025-03-01T08:30:00"}}, "invalid_timestamp", 0},
        {{{"opened_after", "2025-03-01T08:30:00Z"}, {"opened_before", "2025-03-01T08:30:00Z"}}, "invalid_time_range", 0},
        {{{"limit", 0}}, "invalid_arguments", 0},
        {{{"limit", 2.5}}, "invalid_arguments", 0},
        {{{"type", "docx"}}, "invalid_arguments", 0},
        {{{"path", "/tmp"}}, "invalid_arguments", 0},
    };
    for (const auto& c : cases) {
        AIJSON result = call("list_documents", c.arguments);
        EXPECT_EQ(code(result), c.code) << AIJSON(c.arguments).sortedJSONString();
        // A refusal has exactly four fields, so its size is checked in place of a document count.
        if (c.code == "completed") EXPECT_EQ(result.value("documents").arrayValue()->size(), c.count);
        else EXPECT_EQ(result.objectValue()->size(), 4u);
    }
}

TEST_F(AssistantToolsTest, CommonChecksWaitForTheVaultAndAccess) {
    // This second reference keeps the store alive while the host has none, so the same store can
    // be handed back at the end.
    auto store = host.store;
    host.store.reset();
    host.settled = false;
    // Short enough that the call that waits in full does not slow the test much, and far below the
    // 20 seconds used where the wait must not run out.
    timing.vaultWait = std::chrono::milliseconds(400);
    dispatcher = std::make_shared<AssistantToolDispatcher>(host, timing);

    // Bad arguments are refused before any wait.
    EXPECT_EQ(code(call("list_documents", AIJSON::Object{{"limit", 500}})), "invalid_arguments");
    // The vault never opens: the full wait, then vault_not_ready (relay tools alike).
    AIJSON notReady = call("list_relays");
    EXPECT_EQ(code(notReady), "vault_not_ready");
    EXPECT_EQ(notReady.value("message"), AIJSON("Open Tessaril and finish local vault setup first."));
    // Start-up settled without a vault: no wait, same answer.
    host.loop.sync([&] { host.settled = true; });
    EXPECT_EQ(code(call("list_documents")), "vault_not_ready");
    host.loop.sync([&] { host.settled = false; });
    // Access withdrawn during the wait.
    AIJSON revoked = call("list_documents", AIJSON::Object{}, [] { return false; });
    EXPECT_EQ(code(revoked), "access_disabled");
    EXPECT_EQ(revoked.value("message"), AIJSON("AI access was disabled before this operation could finish."));
    // The vault opening during the wait lets the call go on.
    timing.vaultWait = std::chrono::seconds(20);
    dispatcher = std::make_shared<AssistantToolDispatcher>(host, timing);
    auto waiting = start("list_documents", AIJSON(AIJSON::Object{}));
    // Still pending after 200 ms, so the call is really waiting when the store arrives.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    // Settled stays false here: having a store is enough to end the wait.
    host.loop.sync([&] { host.store = store; });
    EXPECT_EQ(code(await(waiting)), "completed");
}

// Calls waiting for the vault when the dispatcher goes away (the shell closing) are answered, not dropped:
// the document is unavailable and the assistant is pointed at the listing.
TEST_F(AssistantToolsTest, CallsCancelledDuringTheVaultWaitAnswerDocumentUnavailable) {
    host.store.reset();
    host.settled = false;
    // The long wait keeps time-outs out of the picture; the calls must be answered because the
    // dispatcher goes, not because the wait ends.
    timing.vaultWait = std::chrono::seconds(20);
    dispatcher = std::make_shared<AssistantToolDispatcher>(host, timing);
    struct Waiting {
        const char* tool;
        AIJSON arguments;
    };
    const Waiting calls[] = {
        {"list_documents", AIJSON(AIJSON::Object{})},
        {"open_document", AIJSON(AIJSON::Object{{"document_id", "some-id"}})},
        {"list_relays", AIJSON(AIJSON::Object{})},
    };
    std::vector<std::future<AIJSON>> answers;
    for (const auto& c : calls) answers.push_back(start(c.tool, c.arguments));
    // Makes sure that all three calls are waiting before the dispatcher is released.
    for (auto& answer : answers) EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(150)), std::future_status::timeout);
    // Released on the loop, so it cannot happen in the middle of a step of one of the waiting
    // calls.
    host.loop.sync([&] { dispatcher.reset(); });
    for (std::size_t i = 0; i < answers.size(); ++i) {
        const AIJSON result = await(answers[i]);
        // The answer is the same for all three tools, the relay listing included.
        EXPECT_EQ(code(result), "document_unavailable") << calls[i].tool;
        EXPECT_EQ(result.value("actions").sortedJSONString(), R"([{"arguments":{},"tool":"list_documents"}])")
            << calls[i].tool;
    }
}

TEST_F(AssistantToolsTest, OpeningChecksTheDocumentKindAndTheMarker) {
    auto items = importNamed({"letter.docx", "book.pdf"});
    AIJSON docx = call("open_document", AIJSON::Object{{"document_id", items[0].id}});
    EXPECT_EQ(code(docx), "unsupported_document");
    // The suggested listing is narrowed to PDFs, since the document exists but has the wrong kind.
    // For an unknown id the listing is suggested without a filter.
    EXPECT_EQ(docx.value("actions").sortedJSONString(), R"([{"arguments":{"type":"pdf"},"tool":"list_documents"}])");
    AIJSON missing = call("open_document", AIJSON::Object{{"document_id", "nope"}});
    EXPECT_EQ(code(missing), "document_unavailable");
    EXPECT_EQ(missing.value("actions").sortedJSONString(), R"([{"arguments":{},"tool":"list_documents"}])");
    // No PDF reader in this host: the PDF view cannot become ready.
    EXPECT_EQ(code(call("open_document", AIJSON::Object{{"document_id", items[1].id}})), "pdf_not_ready");
    // Going to a page needs a document that is already open, and the failed open just before does
    // not count as one.
    EXPECT_EQ(code(call("go_to_page", AIJSON::Object{{"document_id", items[1].id}, {"page_number", 13}})),
              "document_not_open");

    // Two opens at once: the second is refused while the first holds the marker. Both are queued on the main
    // loop before the first runs, so the first's item lookup (a read beside the store's executor) cannot
    // answer in between.
    std::future<AIJSON> first, second;
    host.loop.sync([&] {
        first = start("open_document", AIJSON::Object{{"document_id", items[0].id}});
        second = start("open_document", AIJSON::Object{{"document_id", items[0].id}});
    });
    AIJSON busy = await(second);
    EXPECT_EQ(code(busy), "document_busy");
    EXPECT_EQ(busy.value("message"), AIJSON("Another document operation is in progress. Try again shortly."));
    // The first call is not disturbed by the second and ends with its own refusal.
    EXPECT_EQ(code(await(first)), "unsupported_document");
    // A refused open releases the marker too; otherwise every later document call would be
    // answered with "document_busy".
    EXPECT_FALSE(host.loop.sync([&] { return dispatcher->aiDocumentOperationID().has_value(); }));

    // A note opens through the documents facet.
    auto note = host.store->createNote("inbox");
    AIJSON opened = call("open_document", AIJSON::Object{{"document_id", note.id}});
    EXPECT_EQ(opened.sortedJSONString(), R"({"actions":[],"document_id":")" + note.id + R"(","response":"completed"})");
    // Just this one note: none of the refused opens above reached the documents facet.
    EXPECT_EQ(host.loop.sync([&] { return host.openedNotes; }), std::vector<std::string>{note.id});
}

TEST_F(AssistantToolsTest, MarkerIsReleasedOnlyByItsOwner) {
    // The whole sequence runs in one turn of the loop, so no other operation can take the marker
    // between the steps. An ASSERT that fails here leaves the lambda, not the test function.
    host.loop.sync([&] {
        auto first = dispatcher->beginAIDocumentOperation();
        ASSERT_TRUE(first);
        EXPECT_FALSE(dispatcher->beginAIDocumentOperation());
        // Finishing takes the id handed out by begin, which is how an owner is told from a later
        // one.
        dispatcher->finishAIDocumentOperation(*first);
        auto second = dispatcher->beginAIDocumentOperation();
        ASSERT_TRUE(second);
        dispatcher->finishAIDocumentOperation(*first);  // stale: the newer marker stays
        EXPECT_EQ(dispatcher->aiDocumentOperationID(), second);
    });
}

TEST_F(AssistantToolsTest, RelayToolsWriteOnceAndGuardTheRelay) {
    AIJSON::Object createArguments{{"request_id", "c1"},
                                   {"name", "Launch"},
                                   {"goal", "Ship it"},
                                   {"task_changes", AIJSON::Array{AIJSON::Object{{"operation", "create"}, {"text", "@Codex do x"}}}}};
    AIJSON created = call("create_relay", createArguments);
    ASSERT_EQ(code(created), "completed") << created.sortedJSONString();
    const std::string relayID = *created.value("relay").value("relay_id").stringValue();
    EXPECT_EQ(created.value("relay").value("version"), AIJSON(1));
    const auto item = host.store->fetchItem(relayID);
    EXPECT_EQ(item.managedPath.rfind("inbox/", 0), 0u) << item.managedPath;
    // Read on the loop, where the host's records are written; the one create has been announced
    // once.
    EXPECT_EQ(host.loop.sync([&] { return host.relayChanges; }), 1);
    // The item list takes the new relay.
    EXPECT_EQ(host.loop.sync([&] { return host.changedItems; }), std::vector<std::string>{relayID});
    // The task carries its owner.
    const AIJSON tasks = created.value("relay").value("tasks");
    ASSERT_TRUE(tasks.arrayValue() && !tasks.arrayValue()->empty()) << created.sortedJSONString();
    EXPECT_EQ(tasks.arrayValue()->at(0).value("owner"), AIJSON("Codex")) << tasks.sortedJSONString();

    // A repeated request id answers without writing again; the same name under a new id is a duplicate.
    AIJSON repeated = call("create_relay", createArguments);
    EXPECT_EQ(repeated.value("relay").value("relay_id"), AIJSON(relayID));
    // Only the request id changes, so this counts as a new create and fails on the name, while the
    // same arguments under "c1" were answered with the existing relay.
    AIJSON::Object duplicateArguments = createArguments;
    duplicateArguments["request_id"] = "c2";
    AIJSON duplicate = call("create_relay", duplicateArguments);
    EXPECT_EQ(code(duplicate), "relay_duplicate");
    EXPECT_EQ(duplicate.value("message"), AIJSON(RelayError("duplicate").localizedDescription()));
    EXPECT_EQ(code(call("list_relays")), "completed");
    EXPECT_EQ(call("list_relays").value("relays").arrayValue()->size(), 1u);

    // An update must name the version and read token it was based on. This one starts from version
    // 1 and yields version 2.
    AIJSON::Object update{{"request_id", "u1"},
                          {"relay_id", relayID},
                          {"expected_version", 1},
                          {"read_token", *created.value("relay").value("read_token").stringValue()},
                          {"current_progress", "Half way"},
                          {"relay_context", "Notes so far"}};
    AIJSON updated = call("update_relay", update);
    ASSERT_EQ(code(updated), "completed") << updated.sortedJSONString();
    EXPECT_EQ(updated.value("relay").value("version"), AIJSON(2));
    // A new id makes this a new write, but it still expects version 1 while the relay is at 2. The
    // refusal points to read_relay, which supplies the current version and token.
    update["request_id"] = "u2";
    AIJSON stale = call("update_relay", update);
    EXPECT_EQ(code(stale), "relay_conflict");
    EXPECT_EQ(stale.value("actions").sortedJSONString(),
              R"([{"arguments":{"relay_id":")" + relayID + R"("},"tool":"read_relay"}])");

    // The editor holds the relay with unsaved edits or a composition: refused before the store.
    for (auto dirty : {&assistant::AIRelayEditorState::hasUnsavedChanges, &assistant::AIRelayEditorState::isSaving,
                       &assistant::AIRelayEditorState::isComposing}) {
        // The editor state is rebuilt on each pass so that exactly one flag is set, which shows
        // that any of the three is enough by itself.
        host.loop.sync([&] {
            host.editor = {};
            host.editor.activeNoteID = relayID;
            host.editor.*dirty = true;
        });
        AIJSON refused = call("read_relay", AIJSON::Object{{"relay_id", relayID}});
        EXPECT_EQ(code(refused), "unsaved_edits");
        EXPECT_EQ(refused.value("actions").arrayValue()->size(), 1u);
    }
    // Left as it was, the editor would go on refusing the calls on this relay below.
    host.loop.sync([&] { host.editor = {}; });

    // Two calls on one relay: the second is refused while the first is in flight.
    std::future<AIJSON> first;
    {
        // The hold keeps the first read from finishing, and the inner block limits it: the first
        // reply is awaited after the block, once the hold is released.
        StoreHold hold(*host.store);
        first = start("read_relay", AIJSON::Object{{"relay_id", relayID}});
        // The call starts on the loop at its own time, so the test waits until the relay is marked
        // busy. A second call made earlier might get in first.
        ASSERT_TRUE(waitUntil([&] { return host.loop.sync([&] { return dispatcher->relayBusyIDs().contains(relayID); }); },
                              std::chrono::seconds(30)));
        AIJSON busy = call("read_relay", AIJSON::Object{{"relay_id", relayID}});
        EXPECT_EQ(code(busy), "relay_busy");
        EXPECT_EQ(busy.value("actions").sortedJSONString(), "[]");
    }
    EXPECT_EQ(code(await(first)), "completed");
    // The busy mark goes away with the call that set it, so the relay can be used again.
    EXPECT_TRUE(host.loop.sync([&] { return dispatcher->relayBusyIDs().empty(); }));

    // Access withdrawn before the store call, then during it (the write stays done).
    EXPECT_EQ(code(call("read_relay", AIJSON::Object{{"relay_id", relayID}}, [n = 0]() mutable { return n++ < 1; })),
              "relay_access");
    // The callback below allows two looks and fails the third, which comes after the store has
    // written; in the read above one look passed and the second stopped the call before the store.
    update["request_id"] = "u3";
    update["expected_version"] = 2;
    update["read_token"] = *updated.value("relay").value("read_token").stringValue();
    AIJSON withdrawn = call("update_relay", update, [n = 0]() mutable { return n++ < 2; });
    EXPECT_EQ(code(withdrawn), "access_disabled");
    // The same four fields as other refusals, so the reply does not carry the relay that was
    // written.
    EXPECT_EQ(withdrawn.objectValue()->size(), 4u);
    // The withheld update had moved the relay from version 2 to 3. Sent again under "u3" it is
    // answered with that result; a second write still expecting version 2 would be a conflict.
    AIJSON replay = call("update_relay", update);
    EXPECT_EQ(replay.value("relay").value("version"), AIJSON(3));
    EXPECT_TRUE(host.loop.sync([&] { return dispatcher->relayBusyIDs().empty(); }));
}

}  // namespace
}  // namespace tessaril::test

namespace tessaril::test {
namespace {

TEST_F(AssistantToolsTest, VoicesListTheBuiltInVoiceAndSelectOnlyKnownOnes) {
    AIJSON voices = call("get_reading_voices");
    ASSERT_EQ(code(voices), "completed") << voices.sortedJSONString();
    // The reference points into the reply, so voices has to stay alive as long as entries is used.
    const auto& entries = *voices.value("voices").arrayValue();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0].value("builtin"), AIJSON(true));
    EXPECT_EQ(entries[0].value("name"), AIJSON(L10n::localizedString("pdf.speechReading.defaultVoice", "en")));
    // No voice has been chosen in this sandbox, so the built-in one is current. The active voice
    // is a separate value and is null while nothing is being read aloud.
    EXPECT_EQ(voices.value("current_voice_id"), entries[0].value("voice_id"));
    EXPECT_EQ(voices.value("current_voice").value("voice_id"), entries[0].value("voice_id"));
    EXPECT_EQ(voices.value("active_voice_id"), AIJSON(nullptr));
    // Access is asked before each voice and once after the last: withdrawn at that last look, the list is
    // not handed out.
    const std::size_t voiceCount = entries.size();
    // The first look belongs to the common checks and one follows for each voice, so 1 +
    // voiceCount looks pass. With a single voice, looks one and two succeed and the third, after
    // the list is complete, fails.
    AIJSON withdrawn = call("get_reading_voices", AIJSON(AIJSON::Object{}),
                            [n = std::size_t(0), voiceCount]() mutable { return n++ < 1 + voiceCount; });
    EXPECT_EQ(code(withdrawn), "access_disabled");

    AIJSON missing = call("set_reading_voice", AIJSON::Object{{"voice_id", "nope"}});
    EXPECT_EQ(code(missing), "voice_not_found");
    EXPECT_EQ(missing.value("actions").sortedJSONString(), R"([{"arguments":{},"tool":"get_reading_voices"}])");
    // An unknown voice ends the operation early, and the marker must be free again afterwards.
    EXPECT_FALSE(host.loop.sync([&] { return dispatcher->aiDocumentOperationID().has_value(); }));

    // While another document operation holds the marker the selection is refused.
    const auto held = host.loop.sync([&] { return dispatcher->beginAIDocumentOperation(); });
    // The same unknown id now gives "document_busy" instead of "voice_not_found", so the marker is
    // checked before the voice is looked up.
    EXPECT_EQ(code(call("set_reading_voice", AIJSON::Object{{"voice_id", "nope"}})), "document_busy");
    // The test took the marker itself, so it has to give it back with the id it was given.
    host.loop.sync([&] { dispatcher->finishAIDocumentOperation(*held); });
}

}  // namespace
}  // namespace tessaril::test
