// The document tools over the real app host: a real vault behind the shell, the detail page with the PDF
// reading page, and the shared reader on the speech service in its mock mode (audio to a private null sink).
// Each call goes through the dispatcher the assistant connections use, on the main thread.

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include <fstream>
#include <iterator>

#include "app/assistant/AppShellAssistantTools.hpp"
#include "app/assistant/AssistantReadingHost.hpp"
#include "app/reading/ReadingFacet.hpp"
#include "app/shell/AppShellState.hpp"
#include "app/voices/SpeechVoiceManager.hpp"
#include "models/DownloadCenter.hpp"
#include "models/LocalModelManifest.hpp"
#include "platform/QuitConfirmationCoordinator.hpp"
#include "platform/SettingsStore.hpp"
#include "speech/reading/ReadingCueSettings.hpp"
#include "tests/detail/DetailTestSupport.hpp"
#include "tests/pdf/PDFFixtures.hpp"
#include "ui/pdf/PDFDocumentView.hpp"
#include "ui/pdf/PDFReadingPage.hpp"
#include "vault/organisation/SpeechVoiceChecks.hpp"

namespace tessaril {
namespace {

using assistant::AIJSON;

class AssistantDocumentTools : public ::testing::Test {
protected:
    AssistantDocumentTools() {
        const auto runtime = detail.harness.root() / "runtime";
        std::filesystem::create_directories(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        environment.set("XDG_RUNTIME_DIR", runtime.string());
        environment.set("TESSARIL_TTS_SERVICE_PATH", TTS_SERVICE_EXECUTABLE);
        ui::registerPreview(ui::PreviewKind::pdf, [](const ui::PreviewContext& context, QWidget* parent) -> QWidget* {
            return new ui::PDFReadingPage(*context.shell, context.url, context.itemID, parent);
        });
        ReadingFacet::Options options;
        options.settings = platform::SettingsStore::standard();
        speech::saveCueSettings(*options.settings, {{"off", "off", ""}, {"off", "off", ""}});
        options.quitCoordinator = &coordinator;
        // The readings take the model folder directly; whether the model is installed is the centre's table.
        options.modelDirectory = [folder = model] { return folder; };
        restoreDownloads();
        options.downloads = &downloads;
        options.serviceArguments = {"--mock"};
        options.referenceVoice = std::filesystem::path(TESSARIL_TEST_SOURCE_DIR) / "resources" / "TTS" / "ref.wav";
        facet = std::make_unique<ReadingFacet>(options);
        tools = std::make_unique<AppShellAssistantTools>(detail.harness.shell());
        reading = std::make_unique<AssistantReadingHost>(*facet, [this] { ++mediaPauses; });
        tools->setReadingHost(reading.get());
    }
    ~AssistantDocumentTools() override {
        bool done = false;
        facet->prepareForTermination([&done] { done = true; });
        QTest::qWaitFor([&] { return done; }, 10'000);
        tools.reset();
        reading.reset();
        facet.reset();
    }

    AppShellState& shell() { return detail.harness.shell(); }

    // Starts one call; the reply lands in the returned slot.
    std::shared_ptr<std::optional<AIJSON>> start(const std::string& tool, AIJSON::Object arguments) {
        auto reply = std::make_shared<std::optional<AIJSON>>();
        tools->dispatcher()->handleAssistantToolRequest(
            AIJSON(AIJSON::Object{{"tool", tool}, {"arguments", std::move(arguments)}}), [] { return true; },
            [reply](AIJSON result) { *reply = std::move(result); });
        return reply;
    }
    static AIJSON await(const std::shared_ptr<std::optional<AIJSON>>& reply) {
        if (!QTest::qWaitFor([&] { return reply->has_value(); }, 60'000)) return AIJSON("no answer");
        return **reply;
    }
    AIJSON call(const std::string& tool, AIJSON::Object arguments = {}) { return await(start(tool, std::move(arguments))); }
    static std::string word(const AIJSON& result, const char* key) {
        const std::string* text = result.value(key).stringValue();
        return text ? *text : "";
    }
    static std::string code(const AIJSON& result) { return result.value("code").stringValue() ? word(result, "code") : word(result, "response"); }

    VaultItem importPDF(const std::string& name, int pages) {
        const auto file = detail.harness.root() / "made" / name;
        std::filesystem::create_directories(file.parent_path());
        pdf::test::writeTextPDF(file, pages);
        std::ifstream in(file, std::ios::binary);
        return detail.importFile(name, std::string(std::istreambuf_iterator<char>(in), {}));
    }
    bool noOperation() const { return !tools->dispatcher()->aiDocumentOperationID().has_value(); }

    // The download centre's start-up restore over the vault's models folder: it lists the speech model as
    // installed when a checked snapshot folder of the pinned revision lies there.
    void restoreDownloads() {
        const auto folder = detail.store->modelsURL();
        downloads.restore(folder / "download-center-v1.json", models::DownloadCenter::artifactDefinitions(folder), nullptr);
    }
    models::DownloadArtifactDefinition speechDefinition() {
        for (const auto& definition : models::DownloadCenter::artifactDefinitions(detail.store->modelsURL()))
            if (definition.id == ReadingFacet::speechModelID) return definition;
        throw std::runtime_error("no speech model definition");
    }
    std::filesystem::path speechSnapshotFolder() {
        const auto definition = speechDefinition();
        return definition.cacheDirectory / models::LocalModelManifest::repositoryFolderName(definition.modelID) /
               "snapshots" / definition.version;
    }
    void installSpeechModel() {
        const auto definition = speechDefinition();
        const auto folder = speechSnapshotFolder();
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "config.json") << "{}";
        models::LocalModelManifest::write(folder, definition.modelID, definition.version, "test");
        restoreDownloads();
        ASSERT_TRUE(downloads.installedDirectory(ReadingFacet::speechModelID).has_value());
    }
    void removeSpeechModel() {
        std::filesystem::remove_all(speechSnapshotFolder());
        restoreDownloads();
        ASSERT_FALSE(downloads.installedDirectory(ReadingFacet::speechModelID).has_value());
    }

    test::DetailFixture detail;
    test::ScopedEnvironment environment;
    std::filesystem::path model = detail.harness.root() / "model";
    platform::QuitConfirmationCoordinator coordinator;
    models::DownloadCenter downloads;
    std::unique_ptr<ReadingFacet> facet;
    std::unique_ptr<AppShellAssistantTools> tools;
    std::unique_ptr<AssistantReadingHost> reading;
    int mediaPauses = 0;
};

TEST_F(AssistantDocumentTools, OpensAPDFAtItsSavedPageAndTurnsItsPages) {
    const auto book = importPDF("Twelve pages with a rather long name for the reading page.pdf", 12);
    const auto letter = detail.importFile("letter.docx", "PK\x03\x04 not really a document");
    detail.store->savePDFReadingPosition(book.id, 40);
    shell().items = detail.store->fetchAllItems();

    AIJSON docx = call("open_document", {{"document_id", letter.id}});
    EXPECT_EQ(code(docx), "unsupported_document");
    EXPECT_EQ(docx.value("actions").sortedJSONString(), R"([{"arguments":{"type":"pdf"},"tool":"list_documents"}])");
    AIJSON notOpen = call("go_to_page", {{"document_id", book.id}, {"page_number", 2}});
    EXPECT_EQ(code(notOpen), "document_not_open");
    EXPECT_EQ(notOpen.value("actions").sortedJSONString(),
              R"([{"arguments":{"document_id":")" + book.id + R"("},"tool":"open_document"}])");

    // Two opens at once: the second is refused while the first holds the marker; the first opens the saved
    // page, which lies beyond the end, so the last one.
    shell().presentSettings(TessarilSettingsSection::aiAssistants);
    auto first = start("open_document", {{"document_id", book.id}});
    AIJSON busy = call("open_document", {{"document_id", book.id}});
    EXPECT_EQ(code(busy), "document_busy");
    EXPECT_EQ(word(busy, "message"), "Another document operation is in progress. Try again shortly.");
    AIJSON opened = await(first);
    ASSERT_EQ(code(opened), "completed") << opened.sortedJSONString();
    EXPECT_EQ(opened.value("page_number"), AIJSON(12));
    EXPECT_EQ(opened.value("page_count"), AIJSON(12));
    EXPECT_EQ(opened.value("actions").sortedJSONString(),
              R"([{"arguments":{"document_id":")" + book.id + R"(","page_number":12},"tool":"go_to_page"},)"
              R"({"arguments":{"document_id":")" + book.id + R"(","position":"last_saved"},"tool":"start_reading"}])");
    EXPECT_EQ(shell().activeItem()->id, book.id);
    EXPECT_EQ(shell().detailPDFPageIndex(), 11);
    EXPECT_FALSE(shell().isSettingsPresented());
    EXPECT_TRUE(noOperation());

    // Out of range: the page count comes with the error.
    AIJSON beyond = call("go_to_page", {{"document_id", book.id}, {"page_number", 13}});
    EXPECT_EQ(beyond.sortedJSONString(),
              R"({"actions":[],"code":"page_out_of_range","document_id":")" + book.id +
                  R"(","message":"page_number must be between 1 and page_count, inclusive.","page_count":12,"response":"error"})");

    // A page turn waits for the view, saves the page and points to reading.
    AIJSON turned = call("go_to_page", {{"document_id", book.id}, {"page_number", 3}});
    ASSERT_EQ(code(turned), "completed") << turned.sortedJSONString();
    EXPECT_EQ(turned.value("page_number"), AIJSON(3));
    EXPECT_EQ(turned.value("page_count"), AIJSON(12));
    EXPECT_EQ(turned.value("actions").sortedJSONString(),
              R"([{"arguments":{"document_id":")" + book.id + R"(","position":"last_saved"},"tool":"start_reading"}])");
    EXPECT_EQ(shell().detailPDFPageIndex(), 2);
    EXPECT_EQ(detail.store->fetchPDFReadingPosition(book.id), 2);
    // The page already shown is confirmed at once; the last page is in range.
    EXPECT_EQ(code(call("go_to_page", {{"document_id", book.id}, {"page_number", 3}})), "completed");
    EXPECT_EQ(code(call("go_to_page", {{"document_id", book.id}, {"page_number", 12}})), "completed");
    EXPECT_EQ(shell().detailPDFPageIndex(), 11);

    // While another document operation holds the marker, a page turn is refused.
    const auto held = tools->dispatcher()->beginAIDocumentOperation();
    AIJSON refused = call("go_to_page", {{"document_id", book.id}, {"page_number", 1}});
    EXPECT_EQ(word(refused, "message"), "Another document operation is in progress. Try again after it finishes.");
    tools->dispatcher()->finishAIDocumentOperation(*held);
    // Another document in the detail area: the PDF is no longer the open one.
    EXPECT_EQ(code(call("open_document", {{"document_id", letter.id}})), "unsupported_document");
    detail.open(letter);
    EXPECT_EQ(code(call("go_to_page", {{"document_id", book.id}, {"page_number", 1}})), "document_not_open");
}

// A PDF that cannot be loaded: the open answers that the view did not become ready once its wait for a page
// count ends, and the failure is not kept: each later open loads the file again, so once the file is repaired
// it opens, without another document opened in between.
TEST_F(AssistantDocumentTools, APDFThatFailedToLoadIsLoadedAgainOnTheNextOpen) {
    const auto broken = detail.importFile("broken.pdf", "%PDF-1.4 these bytes are not a document");
    shell().items = detail.store->fetchAllItems();

    for (int attempt = 0; attempt < 2; ++attempt) {
        AIJSON failed = call("open_document", {{"document_id", broken.id}});
        EXPECT_EQ(code(failed), "pdf_not_ready") << attempt << " " << failed.sortedJSONString();
        EXPECT_EQ(word(failed, "message"), "The PDF view did not become ready. Inspect Tessaril before retrying.");
        EXPECT_TRUE(noOperation());
        ASSERT_TRUE(shell().activeItem());
        EXPECT_EQ(shell().activeItem()->id, broken.id);
        EXPECT_TRUE(shell().detailPDFLoadFailed());
    }

    // Repaired in place: the next open of the same, still shown, document loads it.
    pdf::test::writeTextPDF(detail.store->itemFileURL(broken.id), 3);
    AIJSON opened = call("open_document", {{"document_id", broken.id}});
    ASSERT_EQ(code(opened), "completed") << opened.sortedJSONString();
    EXPECT_EQ(opened.value("page_count"), AIJSON(3));
    EXPECT_EQ(opened.value("page_number"), AIJSON(1));
    EXPECT_FALSE(shell().detailPDFLoadFailed());
    EXPECT_EQ(shell().detailPDFPageCount(), 3);
}

TEST_F(AssistantDocumentTools, ReadsAloudWithSessionsTheAssistantControls) {
    const auto book = importPDF("Read aloud.pdf", 12);
    detail.store->savePDFReadingPosition(book.id, 6);
    shell().items = detail.store->fetchAllItems();

    AIJSON idle = call("get_reading_status");
    EXPECT_EQ(idle.sortedJSONString(), R"({"actions":[{"arguments":{},"tool":"list_documents"}],"response":"completed","status":"idle"})");
    // Without the speech model in the download centre's table nothing is opened, even with a model folder
    // on disk that the readings would take.
    std::filesystem::create_directories(model);
    AIJSON missing = call("start_reading", {{"document_id", book.id}});
    EXPECT_EQ(missing.sortedJSONString(),
              R"({"actions":[],"code":"speech_model_missing","message":"Install the local speech model in Tessaril Download Center, then start reading again.","response":"error"})");
    EXPECT_FALSE(shell().activeItem().has_value());
    EXPECT_TRUE(noOperation());
    EXPECT_EQ(mediaPauses, 0);

    installSpeechModel();
    AIJSON accepted = call("start_reading", {{"document_id", book.id}, {"position", "beginning"}});
    ASSERT_EQ(word(accepted, "response"), "accepted") << accepted.sortedJSONString();
    EXPECT_EQ(word(accepted, "status"), "preparing");
    EXPECT_EQ(accepted.value("document_id"), AIJSON(book.id));
    EXPECT_EQ(accepted.value("page_number"), AIJSON(1));
    const std::string session = word(accepted, "session_id");
    ASSERT_EQ(session.size(), 36u);
    EXPECT_EQ(accepted.value("actions").sortedJSONString(),
              R"([{"arguments":{"session_id":")" + session + R"("},"tool":"stop_reading"},)"
              R"({"arguments":{"session_id":")" + session + R"("},"retry_after_ms":2000,"tool":"get_reading_status"}])");
    EXPECT_EQ(mediaPauses, 1);
    EXPECT_EQ(shell().detailPDFPageIndex(), 0);
    EXPECT_EQ(facet->reader().sourceDocumentURL(), shell().detailFileURL()->string());

    // While reading: no second start, no page turn, no voice change.
    AIJSON again = call("start_reading", {{"document_id", book.id}});
    EXPECT_EQ(code(again), "reading_busy");
    EXPECT_EQ(word(again, "message"),
              "A reading session is active. Query its status and stop it before changing documents or starting again.");
    AIJSON navigate = call("go_to_page", {{"document_id", book.id}, {"page_number", 2}});
    EXPECT_EQ(word(navigate, "message"), "Stop the current reading session before navigating the PDF.");
    EXPECT_EQ(navigate.value("actions").sortedJSONString(), R"([{"arguments":{},"tool":"get_reading_status"}])");

    AIJSON status;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        status = call("get_reading_status", {{"session_id", session}});
        return word(status, "status") == "playing";
    }, 60'000)) << status.sortedJSONString();
    EXPECT_EQ(status.value("actions").arrayValue()->at(0).sortedJSONString(),
              R"({"arguments":{"session_id":")" + session + R"("},"tool":"pause_reading"})");

    AIJSON paused = call("pause_reading", {{"session_id", session}});
    EXPECT_EQ(word(paused, "status"), "paused");
    EXPECT_EQ(word(paused.value("actions").arrayValue()->at(0), "tool"), "resume_reading");
    AIJSON twice = call("pause_reading", {{"session_id", session}});
    EXPECT_EQ(twice.sortedJSONString(),
              R"({"actions":[{"arguments":{},"tool":"get_reading_status"}],"code":"invalid_reading_action","message":"This action is no longer available. Inspect status and follow actions.","response":"error"})");
    EXPECT_EQ(word(call("resume_reading", {{"session_id", session}}), "status"), "playing");
    AIJSON stopped = call("stop_reading", {{"session_id", session}});
    EXPECT_EQ(word(stopped, "status"), "stopped");
    EXPECT_EQ(stopped.value("actions").sortedJSONString(),
              R"([{"arguments":{"document_id":")" + book.id + R"(","position":"last_saved"},"tool":"start_reading"},)"
              R"({"arguments":{},"tool":"get_reading_status"}])");
    EXPECT_FALSE(facet->reader().isActive());

    // The user starts reading in the app: the assistant's session is replaced, and a status call without a
    // session id adopts the new run with the document shown.
    facet->startPDFReading(QString::fromStdString(shell().detailFileURL()->string()), 1, false);
    AIJSON replaced = call("get_reading_status", {{"session_id", session}});
    EXPECT_EQ(replaced.sortedJSONString(), R"({"actions":[{"arguments":{},"tool":"get_reading_status"}],"document_id":")" + book.id +
                                               R"(","response":"completed","session_id":")" + session + R"(","status":"replaced"})");
    AIJSON adopted = call("get_reading_status");
    const std::string adoptedSession = word(adopted, "session_id");
    EXPECT_NE(adoptedSession, session);
    EXPECT_EQ(adopted.value("document_id"), AIJSON(book.id));
    EXPECT_EQ(adopted.value("page_number"), AIJSON(2));
    EXPECT_NE(word(adopted, "status"), "replaced");
    AIJSON gone = call("get_reading_status", {{"session_id", session}});
    EXPECT_EQ(code(gone), "session_not_found");
    EXPECT_EQ(word(gone, "message"), "That reading session is no longer current. Query status without session_id.");
    EXPECT_EQ(code(call("stop_reading", {{"session_id", session}})), "invalid_reading_action");
    EXPECT_EQ(word(call("stop_reading", {{"session_id", adoptedSession}}), "status"), "stopped");

    // Reading from the saved page once nothing reads. The page the reader opened on counts as settled and
    // neither reading nor stopping turned it, so once the view has nothing left to settle nothing was written
    // over the saved page: the opening at the beginning leaves it as it was.
    const auto shownView = []() -> ui::PDFDocumentView* {
        for (QWidget* widget : QApplication::allWidgets())
            if (auto* page = qobject_cast<ui::PDFReadingPage*>(widget); page && page->isVisible()) return page->documentView();
        return nullptr;
    };
    ASSERT_TRUE(QTest::qWaitFor([&] {
        const ui::PDFDocumentView* view = shownView();
        std::lock_guard lock(shell().pdfPageSaves->mutex);
        return view && !view->isRestoringPosition() && !view->isSettlePending() && shell().pdfPageSaves->latest.empty();
    }, 10'000));
    EXPECT_EQ(shell().detailPDFPageIndex(), 0);
    EXPECT_EQ(shell().lastPersistedPDFPageIndex, 6);
    EXPECT_EQ(detail.store->fetchPDFReadingPosition(book.id), 6);
    detail.store->savePDFReadingPosition(book.id, 6);
    // Only the table's entry counts: its folder is not looked at again, so a snapshot gone from disk since
    // the restore does not hold the start back.
    std::filesystem::remove_all(speechSnapshotFolder());
    AIJSON saved = call("start_reading", {{"document_id", book.id}});
    EXPECT_EQ(word(saved, "response"), "accepted") << saved.sortedJSONString();
    EXPECT_EQ(saved.value("page_number"), AIJSON(7));
    EXPECT_EQ(shell().detailPDFPageIndex(), 6);
    EXPECT_TRUE(noOperation());
}

// The shared reader as the tools see it, with one thing added: on a chosen look at whether it reads, the
// user starts reading right after the answer "no", so the run begins between that check and the next.
class UserStartsReadingOnLook final : public assistant::AIReadingHost {
public:
    UserStartsReadingOnLook(AssistantReadingHost& host, std::function<void()> userStarts)
        : host_(host), userStarts_(std::move(userStarts)) {}
    int startOnLook = 0;

    bool isActive() const override {
        const bool active = host_.isActive();
        if (++looks_ == startOnLook) userStarts_();
        return active;
    }
    std::string requestToken() const override { return host_.requestToken(); }
    State state() const override { return host_.state(); }
    std::optional<std::string> sourceDocumentURL() const override { return host_.sourceDocumentURL(); }
    std::optional<int> currentPageIndex() const override { return host_.currentPageIndex(); }
    std::optional<std::string> activeVoiceRecording() const override { return host_.activeVoiceRecording(); }
    void stopAndDiscardSession() override { host_.stopAndDiscardSession(); }
    void stop() override { host_.stop(); }
    void togglePause() override { host_.togglePause(); }
    void startPDFReading(const std::string& fileURL, int pageIndex) override { host_.startPDFReading(fileURL, pageIndex); }
    bool speechModelInstalled() override { return host_.speechModelInstalled(); }
    void resetLooks() { looks_ = 0; }

private:
    AssistantReadingHost& host_;
    std::function<void()> userStarts_;
    mutable int looks_ = 0;
};

// A reading the user starts while the call is under way is never stopped or replaced: the call answers
// "reading_busy" with the way to the status, and the assistant's session stays the one it had. The road
// looks at the reader at the start, after the model check, once the saved page is read, and right before
// it would start the run.
TEST_F(AssistantDocumentTools, AReadingTheUserStartsDuringTheCallLeavesTheSessionAsItWas) {
    const auto book = importPDF("Busy.pdf", 4);
    shell().items = detail.store->fetchAllItems();
    std::filesystem::create_directories(model);
    installSpeechModel();
    AIJSON first = call("start_reading", {{"document_id", book.id}, {"position", "beginning"}});
    ASSERT_EQ(word(first, "response"), "accepted") << first.sortedJSONString();
    const std::string session = word(first, "session_id");
    ASSERT_EQ(word(call("stop_reading", {{"session_id", session}}), "status"), "stopped");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !facet->reader().isActive(); }, 10'000));
    ASSERT_TRUE(tools->dispatcher()->aiReadingSession().has_value());
    const auto before = *tools->dispatcher()->aiReadingSession();
    ASSERT_EQ(before.id, session);

    const QString file = QString::fromStdString(detail.store->itemFileURL(book.id).string());
    UserStartsReadingOnLook watched(*reading, [&] { facet->startPDFReading(file, 2, false); });
    tools->setReadingHost(&watched);
    struct Case {
        int look;
        const char* code;
        const char* message;
    };
    const Case cases[] = {
        {2, "reading_busy", "A reading session started while resolving the document."},
        {3, "reading_busy", "Another reading session started. Inspect it first."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        watched.resetLooks();
        watched.startOnLook = c.look;
        const int pausesBefore = mediaPauses;
        AIJSON busy = call("start_reading", {{"document_id", book.id}, {"position", "last_saved"}});
        EXPECT_EQ(code(busy), c.code) << busy.sortedJSONString();
        EXPECT_EQ(word(busy, "message"), c.message);
        EXPECT_EQ(busy.value("actions").sortedJSONString(), R"([{"arguments":{},"tool":"get_reading_status"}])");
        EXPECT_TRUE(noOperation());
        // The user's run goes on, the media were not paused again, and the session is the earlier one.
        EXPECT_TRUE(facet->reader().isActive());
        EXPECT_EQ(facet->reader().sourceDocumentURL(), file.toStdString());
        EXPECT_EQ(mediaPauses, pausesBefore);
        ASSERT_TRUE(tools->dispatcher()->aiReadingSession().has_value());
        EXPECT_EQ(tools->dispatcher()->aiReadingSession()->id, before.id);
        EXPECT_EQ(tools->dispatcher()->aiReadingSession()->readerToken, before.readerToken);
        EXPECT_EQ(tools->dispatcher()->aiReadingSession()->stopped, before.stopped);
        facet->stopReading();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !facet->reader().isActive(); }, 10'000));
    }
    tools->setReadingHost(reading.get());
}

// Reading aloud for assistants is PDF reading: a note is refused at the type check, before the model check,
// with the way to PDFs, and nothing opens or starts to read.
TEST_F(AssistantDocumentTools, StartReadingANoteIsRefusedAndPointsToThePDFs) {
    const VaultItem note = detail.store->createNote("inbox");
    ASSERT_EQ(note.itemKind, "note");
    shell().items = detail.store->fetchAllItems();
    installSpeechModel();
    for (const char* position : {"last_saved", "beginning"}) {
        SCOPED_TRACE(position);
        AIJSON refused = call("start_reading", {{"document_id", note.id}, {"position", position}});
        EXPECT_EQ(code(refused), "unsupported_document") << refused.sortedJSONString();
        EXPECT_EQ(refused.value("actions").sortedJSONString(), R"([{"arguments":{"type":"pdf"},"tool":"list_documents"}])");
    }
    // Refused before the model is looked at: the same answer without it.
    removeSpeechModel();
    EXPECT_EQ(code(call("start_reading", {{"document_id", note.id}})), "unsupported_document");
    EXPECT_FALSE(shell().activeNote().has_value());
    EXPECT_FALSE(shell().activeItem().has_value());
    EXPECT_FALSE(facet->reader().isActive());
    EXPECT_FALSE(facet->reader().sourceDocumentURL().has_value());
    EXPECT_EQ(mediaPauses, 0);
    EXPECT_TRUE(noOperation());
    EXPECT_EQ(word(call("get_reading_status"), "status"), "idle");
    // Opening the same note for an assistant still works.
    EXPECT_EQ(code(call("open_document", {{"document_id", note.id}})), "completed");
    EXPECT_EQ(shell().activeNote()->id, note.id);
}

}  // namespace
// The voice an assistant chooses is the one the app's voice library shows as selected once the answer
// comes, and a reading started afterwards speaks with it: the voice list names it as the active voice.
TEST_F(AssistantDocumentTools, AChosenVoiceIsTheLibrarysSelectionAndTheVoiceOfTheNextReading) {
    SpeechVoiceManager::Options voiceOptions;
    voiceOptions.quitCoordinator = &coordinator;
    SpeechVoiceManager voices(voiceOptions);
    voices.setReader(facet.get());
    tools->setVoiceManager(&voices);
    std::vector<float> samples(24'000 * 6);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.4f * static_cast<float>((i % 100) / 50.0 - 1.0);
    const std::string anna = detail.store->addSpeechVoice("Anna", speechvoice::referenceWAV(samples), "en", "", 6, "hello there");
    bool loaded = false;
    QObject listener;  // disconnects the handler before the locals it uses go
    QObject::connect(&voices, &SpeechVoiceManager::changed, &listener, [&] { loaded = voices.voices().size() == 2; });
    voices.attachStore(detail.store);
    ASSERT_TRUE(QTest::qWaitFor([&] { return loaded; }, 10'000));
    ASSERT_NE(voices.selectedID(), anna);

    AIJSON chosen = call("set_reading_voice", {{"voice_id", anna}});
    ASSERT_EQ(code(chosen), "completed") << chosen.sortedJSONString();
    EXPECT_EQ(word(chosen, "message"), "The saved reading voice is selected. Reading has not been started.");
    EXPECT_EQ(chosen.value("current_voice_id"), AIJSON(anna));
    EXPECT_EQ(voices.selectedID(), anna);
    EXPECT_TRUE(noOperation());

    const auto book = importPDF("Voiced.pdf", 2);
    shell().items = detail.store->fetchAllItems();
    std::filesystem::create_directories(model);
    installSpeechModel();
    AIJSON accepted = call("start_reading", {{"document_id", book.id}});
    ASSERT_EQ(word(accepted, "response"), "accepted") << accepted.sortedJSONString();
    AIJSON listed;
    EXPECT_TRUE(QTest::qWaitFor([&] {
        listed = call("get_reading_voices");
        return listed.value("active_voice_id") == AIJSON(anna);
    }, 30'000)) << listed.sortedJSONString();
    EXPECT_EQ(word(call("stop_reading", {{"session_id", word(accepted, "session_id")}}), "status"), "stopped");
    tools->setVoiceManager(nullptr);
}

}  // namespace tessaril
