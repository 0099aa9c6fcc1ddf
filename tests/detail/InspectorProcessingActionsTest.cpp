// The detail inspector's processing buttons over a real vault and a real processing queue (held back by a
// machine without free memory, so nothing is claimed while the test looks): the summary model's block and the
// summary button for each install state and summary status, the visual description button, the content
// status's retry and cancel, and what their clicks do in the store. Pictures of the model block go to
// test-artifacts/detail-processing/.

#include <gtest/gtest.h>

#include <cmath>

#include <atomic>

#include <QAbstractButton>
#include <QLabel>
#include <QProgressBar>

#include "index/processing/ItemProcessingQueue.hpp"
#include "index/summaries/SummaryModelRunning.hpp"
#include "index/summaries/SummaryPipeline.hpp"
#include "models/scheduler/ModelScheduler.hpp"
#include "models/scheduler/ScheduledModels.hpp"
#include "platform/DeviceConditions.hpp"
#include "vault/sqlite/ConnectionPool.hpp"
#include "tests/detail/DetailTestSupport.hpp"
#include "ui/kit/ButtonStyles.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/detail/DetailText.hpp"
#include "ui/detail/DocumentInspectorView.hpp"
#include "ui/detail/InspectorProcessingActions.hpp"

namespace tessaril {
namespace {

using test::DetailFixture;
using test::UiHarness;
using Status = ItemSummaryState::Status;
using Stage = models::SummaryModelInstallStage;

// Searches the whole tree below root, since findChildren is recursive, and returns the first
// widget that has both the type T and the object name. A widget with the right name but another
// type does not count, and no match gives nullptr, which the tests use as proof that a part is not
// shown.
template <typename T = QWidget>
T* child(QWidget* root, const char* name) {
    for (auto* widget : root->findChildren<T*>())
        if (widget->objectName() == name) return widget;
    return nullptr;
}

QString labelText(QWidget* root, const char* name) {
    auto* label = child<QLabel>(root, name);
    return label ? label->text() : QString("<none>");
}

QString buttonText(QWidget* root, const char* name) {
    auto* button = child<QAbstractButton>(root, name);
    return button ? button->text() : QString("<none>");
}

class ProcessingButtons : public ::testing::Test {
protected:
    // Runs before a test opens an item, so the actions, the reading hooks and the queue are in
    // place when the inspector first appears.
    void SetUp() override {
        ui::registerInspectorProcessingActions();
        // The shell's reader hooks, as the app links them: a reading under way, stopped by the actions.
        fixture.harness.shell().isReadingAloudActive = [] { return true; };
        // Counts the calls, so that a test can compare the number before and after a click and see
        // that the click stopped the reading exactly once.
        fixture.harness.shell().stopReadingAloud = [this] { ++stops; };
        processing::ItemProcessingQueue::Services services;
        services.store = fixture.store;
        processing::ItemProcessingQueue::Environment environment;
        environment.clock = &fixture.harness.clock();
        // The environment takes a plain pointer, so noMemory has to live longer than the queue;
        // the order of the fixture's members sees to that.
        environment.conditions = &noMemory;
        // Swallows the queue's log messages, so a test run writes nothing through this hook.
        environment.systemLog = [](const std::string&) {};
        fixture.harness.shell().processingQueue = std::make_shared<processing::ItemProcessingQueue>(services, environment);
        // The summary observation's every-second refresh waits on the fake clock.
        fixture.harness.shell().processingClock = &fixture.harness.clock();
    }
    void TearDown() override {
        // The hook captured this test object to count in stops, so it is emptied before the object
        // and its counter go away.
        fixture.harness.shell().stopReadingAloud = {};
        ui::registerInspectorActions({});
    }

    // Looks the view up again on each call, so a test that settles the interface and then asks
    // gets the inspector present at that moment, or nullptr if there is none.
    ui::DocumentInspectorView* inspector() { return UiHarness::find<ui::DocumentInspectorView>("document.inspector"); }

    // Opens the item and waits for the summary observation's first refresh, which puts the stored row back
    // into the shell; the every-second ones after it wait on the fake clock. A case that sets the item's
    // state by hand before that refresh would see it overwritten.
    bool open(const VaultItem& item) {
        auto& shell = fixture.harness.shell();
        // Taken before the item is opened, so a refresh that finishes during fixture.open still
        // counts. Read afterwards, the number could already include it, and the wait below would
        // run out, because the next refresh needs the fake clock to move.
        const int refreshes = shell.summaryRefreshCount;
        if (fixture.open(item) == nullptr || inspector() == nullptr) return false;
        const bool refreshed = QTest::qWaitFor([&] { return shell.summaryRefreshCount > refreshes; }, test::kDetailWait);
        UiHarness::settle();
        // The inspector is looked up once more because settling runs events that can change the
        // window; a true result therefore means both that the stored state has been read and that
        // the view is still there.
        return refreshed && inspector() != nullptr;
    }

    // Declared before fixture on purpose of lifetime: members are destroyed in reverse order, so
    // the fixture with its shell goes first and the queue's pointer to these conditions does not
    // dangle. The 0 is the free memory that keeps jobs from being claimed.
    platform::FixedDeviceConditions noMemory{0};
    DetailFixture fixture;
    int stops = 0;
};

// Drives the inspector through the shell's published state alone: no model is installed and no
// summary is made. First a table of complete states, then a sequence of single changes, then the
// pictures.
TEST_F(ProcessingButtons, TheSummaryModelBlockAndButtonFollowTheInstallStateAndTheStatus) {
    auto& shell = fixture.harness.shell();
    const auto notes = fixture.importFile("notes.txt", "meeting notes");
    ASSERT_TRUE(open(notes));
    ASSERT_NE(inspector(), nullptr);
    const QString none("<none>");

    struct Case {
        const char* name;
        std::string extension;
        bool installed, installing;
        Stage stage;
        double progress;
        std::optional<std::string> error;
        Status status;
        // Expected:
        QString install, percent, error_, regenerate;
        bool bar, busy, enabled;
    };
    const QString download = ui::detailText("下载并安装摘要模型"), retryDownload = ui::detailText("重试下载并安装");
    const QString generate = ui::detailText("生成摘要"), regenerate = ui::detailText("重新生成摘要");
    // The rows fix these rules. The title is "generate" only for Status::none; other statuses give
    // "regenerate", even waitingModel. A text file needs the model for an enabled button, while a
    // PDF with Status::none is enabled without it. Pending, running and notNeededEmpty disable it.
    // The install button shows only when the model is neither installed nor being installed, and
    // an earlier error turns its title into a retry. A progress of 0.425 is 42.5 percent and must
    // read 42, not 43. In rows that are not installing, the stage is only a filler.
    const std::vector<Case> cases{
        {"installed, nothing yet", "txt", true, false, Stage::downloading, 0, {}, Status::none,
         none, none, none, generate, false, false, true},
        {"installed, succeeded", "txt", true, false, Stage::downloading, 0, {}, Status::succeeded,
         none, none, none, regenerate, false, false, true},
        {"missing model", "txt", false, false, Stage::downloading, 0, {}, Status::waitingModel,
         download, none, none, regenerate, false, false, false},
        {"missing model after a failed install", "txt", false, false, Stage::downloading, 0, std::string("disk full"),
         Status::none, retryDownload, none, "disk full", generate, false, false, false},
        {"downloading at 0.425", "txt", false, true, Stage::downloading, 0.425, {}, Status::none,
         none, "42% downloaded", none, generate, true, false, false},
        // A progress outside 0…1, or none at all (not a number), shows as its nearest end.
        {"downloading past the end", "txt", false, true, Stage::downloading, 1.7, {}, Status::none,
         none, "100% downloaded", none, generate, true, false, false},
        {"downloading below zero", "txt", false, true, Stage::downloading, -0.2, {}, Status::none,
         none, "0% downloaded", none, generate, true, false, false},
        {"downloading without a figure", "txt", false, true, Stage::downloading, std::nan(""), {}, Status::none,
         none, "0% downloaded", none, generate, true, false, false},
        {"verifying", "txt", false, true, Stage::verifying, 1.0, {}, Status::none,
         none, none, none, generate, false, true, false},
        {"a PDF without the model", "pdf", false, false, Stage::downloading, 0, {}, Status::none,
         download, none, none, generate, false, false, true},
        {"a PDF whose summary is pending", "pdf", false, false, Stage::downloading, 0, {}, Status::pending,
         download, none, none, regenerate, false, false, false},
        {"running", "txt", true, false, Stage::downloading, 0, {}, Status::running,
         none, none, none, regenerate, false, false, false},
        {"nothing to summarise", "txt", true, false, Stage::downloading, 0, {}, Status::notNeededEmpty,
         none, none, none, regenerate, false, false, false},
        {"installed, failed", "txt", true, false, Stage::downloading, 0, {}, Status::failed,
         none, none, none, regenerate, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy with another extension is enough to play a PDF; the file in the vault stays the
        // imported text file.
        auto item = notes;
        item.fileExtension = c.extension;
        inspector()->setItem(item);
        // The six values are set together and settled once, so the checks see the finished
        // combination and not a half-changed state left over from the previous row.
        shell.isSummaryModelInstalled = c.installed;
        shell.isInstallingSummaryModel = c.installing;
        shell.summaryModelInstallStage = c.stage;
        shell.summaryModelInstallProgress = c.progress;
        shell.summaryModelInstallError = c.error;
        shell.summaryState = ItemSummaryState{c.status, std::nullopt, std::nullopt, std::nullopt};
        UiHarness::settle();
        // Fetched after settling, so the lookups below run on the view as it stands for this row.
        auto* view = inspector();
        EXPECT_EQ(buttonText(view, "summary.model.install"), c.install);
        EXPECT_EQ(labelText(view, "summary.model.percent"), c.percent);
        EXPECT_EQ(labelText(view, "summary.model.error"), c.error_);
        EXPECT_EQ(child(view, "summary.model.bar") != nullptr, c.bar);
        EXPECT_EQ(child(view, "summary.model.busy") != nullptr, c.busy);
        // The prompt belongs to the install button: both are expected in the same rows, so no
        // separate column is needed. For example, "verifying" has neither, and "missing model" has
        // both.
        EXPECT_EQ(child(view, "summary.model.prompt") != nullptr, c.install != none);
        if (c.installing) {
            // The stage title is compared only during an install, as the row's stage has no
            // meaning otherwise.
            EXPECT_EQ(labelText(view, "summary.model.stage"), QString::fromStdString(summaries::title(c.stage)));
        }
        EXPECT_EQ(buttonText(view, "summary.regenerate"), c.regenerate);
        auto* button = child<QAbstractButton>(view, "summary.regenerate");
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->isEnabled(), c.enabled);
    }
    // Install publications alone rebuild the block: the download starts, moves on, and fails.
    shell.isSummaryModelInstalled = false;
    // The error is cleared so that the first title checked is the plain download one; with an
    // error left over it would be the retry title.
    shell.summaryModelInstallError = std::nullopt;
    shell.summaryModelInstallStage = Stage::downloading;
    shell.summaryModelInstallProgress = 0.0;
    UiHarness::settle();
    EXPECT_EQ(buttonText(inspector(), "summary.model.install"), download);
    shell.isInstallingSummaryModel = true;
    UiHarness::settle();
    EXPECT_EQ(buttonText(inspector(), "summary.model.install"), none);
    // Only the progress changes here, with the installing flag already true, so the new percentage
    // proves that this one value is observed by itself.
    shell.summaryModelInstallProgress = 0.425;
    UiHarness::settle();
    EXPECT_EQ(labelText(inspector(), "summary.model.percent"), "42% downloaded");
    shell.isInstallingSummaryModel = false;
    // The end of the install and its error arrive together, as in a failed download; the button
    // must come back, now with the retry title.
    shell.summaryModelInstallError = std::string("disk full");
    UiHarness::settle();
    EXPECT_EQ(buttonText(inspector(), "summary.model.install"), retryDownload);

    // Pictures: the download in progress and the missing model with its error.
    shell.summaryState = ItemSummaryState{Status::none, std::nullopt, std::nullopt, std::nullopt};
    // Two languages times two appearances, with two states each, give eight pictures. They are
    // saved for looking at and are not compared with anything here.
    for (const auto* language : {"en-US", "zh-Hans-CN"})
        for (const auto appearance : {ui::ThemeAppearance::light, ui::ThemeAppearance::dark}) {
            // The language is compared as a std::string because it is a const char*, and == on two
            // of those would compare addresses instead of text. The suffix ends up as, say,
            // "en-light" or "zh-dark".
            const std::string suffix = std::string(language == std::string("en-US") ? "en-" : "zh-") +
                                       (appearance == ui::ThemeAppearance::light ? "light" : "dark");
            fixture.harness.setLanguage(language);
            fixture.harness.setAppearance(appearance);
            shell.summaryModelInstallError = std::nullopt;
            shell.isInstallingSummaryModel = true;
            shell.summaryModelInstallProgress = 0.425;
            UiHarness::settle();
            fixture.harness.grab("detail-processing", "downloading-" + suffix, inspector());
            shell.isInstallingSummaryModel = false;
            shell.summaryModelInstallError = std::string("The download stopped: no space left on the disk.");
            UiHarness::settle();
            fixture.harness.grab("detail-processing", "missing-" + suffix, inspector());
        }
    fixture.harness.setLanguage("en-US");
    fixture.harness.setAppearance(ui::ThemeAppearance::light);
}

// In the inspector's narrow column the English install title is longer than one line: it wraps onto a second
// line in a taller button, inside the column, instead of ending in an ellipsis.
TEST_F(ProcessingButtons, TheSummaryInstallTitleWrapsInsteadOfBeingCut) {
    const auto notes = fixture.importFile("notes.txt", "meeting notes");
    ASSERT_TRUE(open(notes));
    auto& shell = fixture.harness.shell();
    for (const auto* language : {"en-US", "zh-Hans-CN"})
        for (const auto appearance : {ui::ThemeAppearance::light, ui::ThemeAppearance::dark}) {
            const bool english = language == std::string("en-US");
            SCOPED_TRACE(language);
            fixture.harness.setLanguage(language);
            fixture.harness.setAppearance(appearance);
            shell.isSummaryModelInstalled = false;
            shell.isInstallingSummaryModel = false;
            shell.summaryModelInstallError = std::nullopt;
            UiHarness::settle();
            // Asks for KitButton and not just QAbstractButton, because shownTitle and
            // titleLineCount are needed below.
            auto* button = child<ui::KitButton>(inspector(), "summary.model.install");
            ASSERT_NE(button, nullptr);
            // The title as drawn must equal the full text; a shortened title ending in an ellipsis
            // would differ from it.
            EXPECT_EQ(button->shownTitle(), button->text());
            auto* prompt = child(inspector(), "summary.model.prompt");
            ASSERT_NE(prompt, nullptr);
            // Never wider than the column the prompt text above it fills.
            EXPECT_LE(button->geometry().right(), prompt->geometry().right() + 1);
            if (english) {
                EXPECT_EQ(button->titleLineCount(), 2);
                EXPECT_GT(button->height(), 26);
            } else {
                // The counterpart of the English case: the Chinese title fits on one line, so the
                // height must be exactly 26. This shows that the button grows only when its title
                // wraps.
                EXPECT_EQ(button->titleLineCount(), 1);
                EXPECT_EQ(button->height(), 26);
            }
            fixture.harness.grab("detail-processing",
                                 std::string("install-") + (english ? "en-" : "zh-") +
                                     (appearance == ui::ThemeAppearance::light ? "light" : "dark"),
                                 inspector());
        }
    fixture.harness.setLanguage("en-US");
    fixture.harness.setAppearance(ui::ThemeAppearance::light);
}

// Clicks the real button twice, once from a state without a summary and once from one with a
// summary, and accepts either answer the store may give, provided it is shown in the matching way.
TEST_F(ProcessingButtons, SummaryClicksQueueASummaryInTheStore) {
    auto& shell = fixture.harness.shell();
    const auto notes = fixture.importFile("notes.txt", "meeting notes about the budget");
    ASSERT_TRUE(open(notes));
    for (const auto shown : {Status::none, Status::succeeded}) {
        SCOPED_TRACE(static_cast<int>(shown));
        // Set again in each pass, since a text file's button is disabled while the model counts as
        // missing, and a disabled button would ignore the click.
        shell.isSummaryModelInstalled = true;
        shell.summaryState = ItemSummaryState{shown, std::string("old summary"), std::nullopt, std::nullopt};
        UiHarness::settle();
        auto* button = child<QAbstractButton>(inspector(), "summary.regenerate");
        ASSERT_NE(button, nullptr);
        ASSERT_TRUE(button->isEnabled());
        const int before = stops;
        UiHarness::click(button);
        EXPECT_EQ(stops, before + 1);
        // The store's answer: a queued summary read back, or the failure of that very request (this text
        // file has not been read yet, which the store refuses for a new request).
        ASSERT_TRUE(QTest::qWaitFor([&] { return shell.summaryState().status != shown || shell.activePresentation(); },
                                    test::kDetailWait));
        if (shell.activePresentation()) {
            // The title of the message must match the button that was clicked: "cannot generate"
            // after Status::none, "cannot regenerate" after Status::succeeded.
            EXPECT_EQ(shell.activePresentation()->title,
                      ui::detailText(shown == Status::none ? "无法生成摘要" : "无法重新生成摘要").toStdString());
            // Removes the message before the next pass; left in place, it would satisfy that
            // pass's wait at once, before its own request had been answered.
            shell.activePresentation = std::nullopt;
        } else {
            // Without a message the wait ended because the status changed, and the only change
            // accepted is to pending. It can stay there because the queue has no memory to claim
            // the job.
            EXPECT_EQ(shell.summaryState().status, Status::pending);
        }
    }
}

// Checks the button's title and enabled state for each row of a table, then clicks it once from
// the idle state and waits for the answer as a notification.
TEST_F(ProcessingButtons, VisualDescriptionButtonFollowsThePhaseAndSubmits) {
    auto& shell = fixture.harness.shell();
    const auto photo = fixture.importFile("holiday.png", "not really a picture");
    ASSERT_TRUE(open(photo));
    struct Case {
        VisualDescriptionPhase phase;
        std::optional<std::string> text;
        bool submitting;
        const char* label;
        bool enabled;
    };
    // In these rows the title follows the text, not the phase: with a description present it says
    // "regenerate", even after a failure. The button is disabled while processing, when
    // unavailable, and while a request is being submitted, which the last row shows by differing
    // from the first in that flag alone.
    const std::vector<Case> cases{
        {VisualDescriptionPhase::idle, {}, false, "生成视觉描述", true},
        {VisualDescriptionPhase::ready, std::string("A beach."), false, "重新生成视觉描述", true},
        {VisualDescriptionPhase::failed, std::string("A beach."), false, "重新生成视觉描述", true},
        {VisualDescriptionPhase::processing, {}, false, "生成视觉描述", false},
        {VisualDescriptionPhase::unavailable, {}, false, "生成视觉描述", false},
        {VisualDescriptionPhase::idle, {}, true, "生成视觉描述", false},
    };
    for (const auto& c : cases) {
        // The titles repeat between rows, so the phase number is added to tell the failing row
        // apart.
        SCOPED_TRACE(std::string(c.label) + " " + std::to_string(static_cast<int>(c.phase)));
        shell.detailVisualDescription = VisualDescriptionState{c.text, "", c.phase};
        shell.isSubmittingVisualDescription = c.submitting;
        UiHarness::settle();
        auto* button = child<QAbstractButton>(inspector(), "visualDescription.generate");
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->text(), ui::detailText(c.label));
        EXPECT_EQ(button->isEnabled(), c.enabled);
    }
    // A click asks the store for a description and tells the user the answer.
    shell.isSubmittingVisualDescription = false;
    // Back to a plain idle state: the last row of the table left the submitting flag set, and with
    // it the button would not take the click.
    shell.detailVisualDescription = VisualDescriptionState{std::nullopt, "", VisualDescriptionPhase::idle};
    UiHarness::settle();
    // Visible and queued notifications are added up, since a new one may have to wait its turn
    // behind others and would be missed if only the visible ones were counted.
    const auto toastsBefore = shell.lightNotificationCenter().visibleNotifications().size() +
                              shell.lightNotificationCenter().queuedNotifications().size();
    const int before = stops;
    UiHarness::click(child<QAbstractButton>(inspector(), "visualDescription.generate"));
    EXPECT_EQ(stops, before + 1);
    const auto toasts = [&] {
        return shell.lightNotificationCenter().visibleNotifications().size() +
               shell.lightNotificationCenter().queuedNotifications().size();
    };
    // Waits for both signs of a finished request, in whichever order they come: exactly one more
    // notification and the submitting flag back to false. The wording is not checked, so a refusal
    // by the store is as good as an acceptance.
    ASSERT_TRUE(QTest::qWaitFor([&] { return toasts() == toastsBefore + 1 && !shell.isSubmittingVisualDescription(); },
                                test::kDetailWait));
}

TEST_F(ProcessingButtons, ContentStatusOffersRetryForFailuresAndCancelWhileRunning) {
    auto& shell = fixture.harness.shell();
    const auto notes = fixture.importFile("notes.txt", "meeting notes");
    ASSERT_TRUE(open(notes));
    struct Case {
        const char* parse;
        const char* index;
        const char* retry;  // the text of "detail.processing.retry", or <none>
        const char* cancel;
    };
    // A failure in either status offers retry and takes precedence over work under way: "failed"
    // with "indexing" gives retry and no cancel. Cancel needs a running step and no failure, and a
    // finished item offers neither.
    const std::vector<Case> cases{
        {"failed", "pending", "重试处理", nullptr}, {"parsed", "failed", "重试处理", nullptr},
        {"failed", "indexing", "重试处理", nullptr}, {"parsing", "pending", nullptr, "取消"},
        {"parsed", "indexing", nullptr, "取消"},     {"parsed", "ready", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.parse) + "/" + c.index);
        auto item = notes;
        // The statuses are set on a copy of the item and handed straight to the view; the row in
        // the store is untouched.
        item.parseStatus = c.parse;
        item.indexStatus = c.index;
        inspector()->setItem(item);
        UiHarness::settle();
        // A nullptr in the row means that the button must not exist, so it is turned into the
        // marker buttonText returns for a missing one.
        EXPECT_EQ(buttonText(inspector(), "detail.processing.retry"), c.retry ? ui::detailText(c.retry) : QString("<none>"));
        EXPECT_EQ(buttonText(inspector(), "detail.processing.cancel"), c.cancel ? ui::detailText(c.cancel) : QString("<none>"));
    }
    // Cancel and retry act on the item's jobs in the store.
    const auto latestJob = [&] {
        // Reads the status straight from the database, so the checks below see what the click
        // really stored and not what the interface shows. The rowid decides between jobs with the
        // same created_at, so the one inserted later wins.
        return fixture.store->database().read([&](sqlite::Connection& c) {
            return c.fetchOne<std::string>(
                        "SELECT status FROM processing_jobs WHERE item_id = ? ORDER BY created_at DESC, rowid DESC LIMIT 1",
                        notes.id)
                .value_or("<none>");
        });
    };
    // The import itself must have left a job behind; without one, the cancel below would have
    // nothing to act on.
    ASSERT_NE(latestJob(), "<none>");
    auto item = notes;
    // Set by hand only to bring up the cancel button. The job in the store was never claimed, so
    // the cancel acts on a waiting job.
    item.parseStatus = "parsing";
    inspector()->setItem(item);
    UiHarness::settle();
    int before = stops;
    UiHarness::click(child<QAbstractButton>(inspector(), "detail.processing.cancel"));
    EXPECT_EQ(stops, before + 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return latestJob() == "cancelled"; }, test::kDetailWait));
    // Again only the view's copy changes, this time to make the retry button appear; the store's
    // latest job is the cancelled one.
    item.parseStatus = "failed";
    inspector()->setItem(item);
    UiHarness::settle();
    before = stops;
    UiHarness::click(child<QAbstractButton>(inspector(), "detail.processing.retry"));
    EXPECT_EQ(stops, before + 1);
    // The latest job must be waiting again. The check holds whether the retry adds a new job or
    // reopens the old one, and the job stays pending because the queue cannot claim it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return latestJob() == "pending"; }, test::kDetailWait));
    EXPECT_FALSE(shell.activePresentation().has_value());
}

// A failed parse says why under the extraction row, in the interface language, and a retry that fails again
// shows the new reason, never the old one.
TEST_F(ProcessingButtons, AFailedParseShowsItsReasonUnderTheExtractionRow) {
    const auto manual = fixture.importFile("manual.pdf", "%PDF-1.4 not really");
    ASSERT_TRUE(open(manual));
    // Plays one complete failed parse through the store: starts a run, shows the item as it is
    // while parsing, where no reason may appear, then fails the run and shows the item again. It
    // does not wait for the reason to appear; that is left to the caller.
    const auto failWith = [&](const std::string& message) {
        const auto run = fixture.store->startParserRun(manual.id, manual.contentVersion, "pdfkit_vision", "2.0.0");
        inspector()->setItem(fixture.store->fetchItem(manual.id));
        UiHarness::settle();
        // On the second call this also proves that the first failure's reason disappears as soon
        // as a new run is under way.
        EXPECT_EQ(labelText(inspector(), "detail.processing.parseFailure"), "<none>") << "while parsing";
        fixture.store->failParserRun(run, manual.id, "native_parse_failed", message);
        inspector()->setItem(fixture.store->fetchItem(manual.id));
    };
    // The message is translated before it is stored, and the label is then compared with the same
    // translated text.
    const std::string layout = L10n::localizedString("PDF 存在复杂版式；Docling 高质量解析尚未接入，暂不能生成可信摘要。", L10n::currentLanguageCode());
    failWith(layout);
    // Waits instead of checking at once, because the label may be filled in only some time after
    // setItem returns.
    ASSERT_TRUE(QTest::qWaitFor([&] { return labelText(inspector(), "detail.processing.parseFailure") ==
                                             QString::fromStdString(layout); },
                                test::kDetailWait));
    // In red, between the extraction row and the next row of the section.
    UiHarness::settle();
    auto* reason = child<QLabel>(inspector(), "detail.processing.parseFailure");
    auto* extraction = child<QWidget>(inspector(), "detail.processing.contentExtraction");
    auto* summaryRow = child<QWidget>(inspector(), "detail.processing.summary");
    ASSERT_TRUE(reason && extraction && summaryRow);
    EXPECT_EQ(reason->palette().color(QPalette::WindowText), ui::palette::red());
    // Positions are mapped into the inspector's coordinates, since the widgets may have different
    // parents and their own y values would not be comparable. A larger value means further down.
    const auto top = [&](QWidget* widget) { return widget->mapTo(inspector(), QPoint(0, 0)).y(); };
    EXPECT_GT(top(reason), top(extraction));
    EXPECT_LT(top(reason), top(summaryRow));

    const std::string incomplete = L10n::localizedString("PDF 正文提取不完整，暂不能生成可信摘要。", L10n::currentLanguageCode());
    failWith(incomplete);
    UiHarness::settle();
    // At this moment the label may be missing or already show the new reason, and both pass; only
    // the old text is an error. The wait below then insists on the new one.
    EXPECT_NE(labelText(inspector(), "detail.processing.parseFailure"), QString::fromStdString(layout));
    ASSERT_TRUE(QTest::qWaitFor([&] { return labelText(inspector(), "detail.processing.parseFailure") ==
                                             QString::fromStdString(incomplete); },
                                test::kDetailWait));

    // Another item's failure is not shown for this one.
    const auto other = fixture.importFile("other.pdf", "%PDF-1.4 not either");
    ASSERT_TRUE(open(other));
    EXPECT_EQ(labelText(inspector(), "detail.processing.parseFailure"), "<none>");
}

// A summary model whose installed state the test sets; it counts the questions.
class SettableSummaryRunner final : public models::SummaryModelRunner {
public:
    // Atomic, as is the counter, so that the test can set and read them even if the scheduler asks
    // from another thread.
    std::atomic<bool> installed{false};
    std::atomic<int> asked{0};
    bool isInstalled() override {
        ++asked;
        return installed;
    }
    void install(const Progress&, const Stage&, std::stop_token) override {}
    void download(const Progress&, const Stage&) override {}
    int tokenCount(const std::string& text, std::stop_token) override { return static_cast<int>(text.size()); }
    std::string generate(const std::string&, int, std::stop_token) override { return {}; }
    void unloadModel() override {}
    bool isModelLoaded() override { return false; }
};

// Uses a real scheduler and pipeline over the fake runner, so each question from the summary
// section ends up in the runner's counter.
TEST_F(ProcessingButtons, TheSummarySectionAsksForTheModelEachTimeItComesIntoView) {
    auto& shell = fixture.harness.shell();
    auto scheduler = std::make_shared<models::ModelScheduler>(std::nullopt, nullptr);
    auto runner = std::make_shared<SettableSummaryRunner>();
    auto model = std::make_shared<models::ScheduledSummaryModel>(runner, scheduler);
    // The model and the pipeline go into the shell before the item is opened, because the section
    // asks when it first comes into view.
    shell.textOrganizationModel = model;
    shell.summaryPipeline = std::make_shared<summaries::SummaryPipeline>(
        fixture.store, std::make_shared<summaries::ScheduledSummaryModelRunning>(model));
    const auto notes = fixture.importFile("notes.txt", "meeting notes");
    ASSERT_TRUE(open(notes));
    // Only a first question is required here; the exact number is taken later, once the interface
    // has settled.
    ASSERT_TRUE(QTest::qWaitFor([&] { return runner->asked > 0; }, test::kDetailWait));
    UiHarness::settle();
    EXPECT_FALSE(shell.isSummaryModelInstalled());
    EXPECT_NE(child<QAbstractButton>(inspector(), "summary.model.install"), nullptr);
    // The answer builds the column again without a new question.
    const int asked = runner->asked;
    // Lets the event loop run for a while, so that a question caused by the rebuilt column would
    // have time to arrive. If each answer led to a rebuild and each rebuild to a question, the
    // count would keep rising.
    QTest::qWait(200);
    UiHarness::settle();
    EXPECT_EQ(runner->asked, asked);

    // Installed elsewhere meanwhile: showing the column again shows the section again, which asks.
    runner->installed = true;
    shell.isDocumentInspectorVisible = false;
    // The column must really be hidden before it is shown again; switching the flag off and on
    // without a pause might never hide the section, and then no new question would be due.
    ASSERT_TRUE(QTest::qWaitFor([&] { return inspector() && !inspector()->isVisible(); }, 10'000));
    shell.isDocumentInspectorVisible = true;
    UiHarness::settle();
    // The shell learns of the installed model only through a new question, as nothing but the
    // runner's flag was changed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.isSummaryModelInstalled(); }, test::kDetailWait));
    UiHarness::settle();
    EXPECT_EQ(child<QAbstractButton>(inspector(), "summary.model.install"), nullptr);
    // The shell lets go of the pipeline and the model before the scheduler is shut down, so it no
    // longer holds a way to send work to it.
    shell.summaryPipeline = nullptr;
    shell.textOrganizationModel = nullptr;
    scheduler->shutdown();
}

}  // namespace
}  // namespace tessaril
