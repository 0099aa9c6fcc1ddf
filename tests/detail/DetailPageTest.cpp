// The item detail page in the real window over a real vault, offscreen, found by object names: the layout and
// the inspector (width, label column, path, favourite only after the store wrote, trash confirmation), the
// find bar over the shell's coordinator, the back swipe from prepared touchpad wheel events, the previous/next
// edges, the meaning editor's limit, and pictures (light and dark, English and Simplified Chinese, long names,
// toasts and a hover card) written to test-artifacts/detail/.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include <QAbstractButton>
#include <QAccessible>
#include <QClipboard>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QNativeGestureEvent>
#include <QPointingDevice>
#include <QPropertyAnimation>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextEdit>
#include <QPointer>
#include <QTest>
#include <QVariantAnimation>
#include <QWheelEvent>

#include "app/documents/LightNotificationCenter.hpp"
#include "localization/L10n.hpp"
#include "markdown/model/MarkdownCodec.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/ShownAsTyped.hpp"
#include "thumbnails/ThumbnailService.hpp"
#include "tests/detail/DetailTestSupport.hpp"
#include "ui/detail/DetailText.hpp"
#include "ui/detail/DocumentContentFindBar.hpp"
#include "ui/kit/BackSwipeGuard.hpp"
#include "ui/kit/ContinuousCornerFrame.hpp"
#include "ui/kit/RelationshipFindActionStyle.hpp"
#include "ui/kit/SpringMotion.hpp"
#include "ui/detail/DocumentDetailLayout.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "tests/support/PaintedPaths.hpp"
#include "ui/detail/DocumentInspectorView.hpp"
#include "ui/detail/InspectorComponents.hpp"
#include "ui/detail/InspectorWrappingValue.hpp"
#include "ui/detail/ItemDetailView.hpp"
#include "ui/detail/LightNotificationOverlay.hpp"
#include "ui/detail/LinkedFileRows.hpp"
#include "ui/detail/MeaningEditorModal.hpp"
#include "ui/detail/PreviewRegistry.hpp"
#include "ui/detail/TextEditFindTarget.hpp"
#include "ui/kit/AccessibilityPrefs.hpp"
#include "ui/kit/ButtonStyles.hpp"
#include "ui/kit/ChromeButton.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"
#include "vault/Records.hpp"
#include "vault/StoreHelpers.hpp"

namespace tessaril {
namespace {

using test::DetailFixture;
using test::UiHarness;

ui::DocumentDetailLayout* layoutOf(QWidget* page) { return page ? page->findChild<ui::DocumentDetailLayout*>() : nullptr; }

template <typename T = QWidget>
T* child(QWidget* root, const char* name) {
    for (auto* widget : root->findChildren<T*>())
        if (widget->objectName() == name) return widget;
    return nullptr;
}

void sendWheel(QWidget* target, QPoint pixel, Qt::ScrollPhase phase, bool inverted) {
    const QPointF position(target->width() / 2.0, target->height() / 2.0);
    QWheelEvent event(position, target->mapToGlobal(position), pixel, pixel * 2, Qt::NoButton, Qt::NoModifier, phase,
                      inverted);
    QApplication::sendEvent(target, &event);
}

TEST(DetailPage, LayoutInspectorPathAndFavorite) {
    DetailFixture fixture;
    auto& shell = fixture.harness.shell();
    platform::SettingsStore::standard()->set("itemDetailInspectorWidth", 100);  // shown at the 260 minimum
    const auto item = fixture.importFile("b.pdf", "%PDF-1.4 not really", "inbox/a");
    QWidget* page = fixture.open(item);
    ASSERT_NE(page, nullptr);
    auto* layout = layoutOf(page);
    ASSERT_NE(layout, nullptr);
    auto* inspector = UiHarness::find<ui::DocumentInspectorView>("document.inspector");
    ASSERT_NE(inspector, nullptr);
    EXPECT_EQ(inspector->width(), 260);
    EXPECT_LE(inspector->labelWidth(), 260 - 140);
    // No previewer registered for PDF files: the file's icon and name.
    EXPECT_NE(child(page, "preview.fallback"), nullptr);
    fixture.harness.grab("detail", "detail-fallback-pdf-light-en");
    // PDF files show no previous/next edges.
    EXPECT_FALSE(layout->showsSequenceControls());
    auto* path = child<ui::InspectorWrappingValue>(inspector, "detail.path");
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(path->toPlainText(), "/a/b.pdf");

    // The favourite changes only once the store has written it.
    auto* favorite = child<QAbstractButton>(inspector, "item.favorite");
    ASSERT_NE(favorite, nullptr);
    const QString before = favorite->accessibleName();
    {
        test::StoreHold hold(*fixture.store);
        UiHarness::click(favorite);
        UiHarness::settle();
        favorite = child<QAbstractButton>(inspector, "item.favorite");
        EXPECT_EQ(favorite->accessibleName(), before);
    }
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            auto* button = child<QAbstractButton>(inspector, "item.favorite");
            return button && button->accessibleName() != before;
        },
        test::kDetailWait));
    EXPECT_TRUE(fixture.store->fetchItem(item.id).isFavorite);

    // A drag of the resize handle 40 to the left widens the inspector and stores the width at the end.
    layout->dragInspector(-40);
    EXPECT_EQ(shell.documentInspectorLiveWidth().value_or(0), 300);
    layout->dragInspector(-400);
    EXPECT_EQ(shell.documentInspectorLiveWidth().value_or(0), 520);
    layout->dragInspector(400);  // far to the right: the narrowest
    EXPECT_EQ(shell.documentInspectorLiveWidth().value_or(0), 260);
    layout->dragInspector(-400);
    layout->endInspectorDrag();
    EXPECT_FALSE(shell.documentInspectorLiveWidth().has_value());
    EXPECT_EQ(platform::SettingsStore::standard()->number("itemDetailInspectorWidth").value_or(0), 520);

    // Cancelling the trash confirmation changes nothing.
    UiHarness::click(child<QAbstractButton>(inspector, "detail.moveToTrash"));
    UiHarness::settle();
    auto* confirmation = inspector->trashConfirmation();
    ASSERT_NE(confirmation, nullptr);
    EXPECT_TRUE(confirmation->text().contains("b.pdf"));
    UiHarness::click(child<QAbstractButton>(confirmation, "detail.moveToTrash.cancel"));
    UiHarness::settle();
    EXPECT_FALSE(shell.isMovingDetailToTrash());
    EXPECT_TRUE(shell.activeItem().has_value());
    platform::SettingsStore::standard()->set("itemDetailInspectorWidth", 301);
}

// The page shows its item only while that item is the open one; until the file's location is known it shows
// the loading placeholder, then the preview.
TEST(DetailPage, ThePageWaitsForTheFileLocationAndShowsOnlyTheOpenItem) {
    DetailFixture fixture;
    auto& shell = fixture.harness.shell();
    const auto item = fixture.importFile("wait.txt", "text");
    ASSERT_NE(fixture.open(item), nullptr);
    const auto url = shell.detailFileURL();
    ASSERT_TRUE(url.has_value());
    ui::ItemDetailView other(shell, "another item");
    EXPECT_EQ(other.layout(), nullptr);
    shell.detailFileURL = std::nullopt;
    ui::ItemDetailView page(shell, item.id);
    ASSERT_NE(page.layout(), nullptr);
    QWidget* loading = page.layout()->content();
    ASSERT_NE(loading, nullptr);
    EXPECT_EQ(loading->objectName(), "item.detail.loading");
    auto* label = loading->findChild<QLabel*>();
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), ui::detailText("正在载入预览…"));
    // Its colour follows a light/dark switch.
    for (const auto appearance : {ui::ThemeAppearance::dark, ui::ThemeAppearance::light}) {
        fixture.harness.setAppearance(appearance);
        EXPECT_EQ(label->palette().color(QPalette::WindowText), ui::palette::secondaryText());
    }
    shell.detailFileURL = url;
    UiHarness::settle();
    ASSERT_NE(page.layout()->content(), nullptr);
    EXPECT_NE(page.layout()->content()->objectName(), "item.detail.loading");
}

// The trash button stops a reading under way before it asks; "移动" leaves the reading alone.
TEST(DetailPage, TheTrashButtonStopsReadingAloudAndMoveDoesNot) {
    DetailFixture fixture;
    auto& shell = fixture.harness.shell();
    const auto item = fixture.importFile("read.txt", "text", "inbox/a");
    ASSERT_NE(fixture.open(item), nullptr);
    auto* inspector = UiHarness::find<ui::DocumentInspectorView>("document.inspector");
    ASSERT_NE(inspector, nullptr);
    int stops = 0;
    shell.isReadingAloudActive = [] { return true; };
    shell.stopReadingAloud = [&stops] { ++stops; };
    const struct {
        const char* button;
        int stops;
    } rows[] = {{"detail.moveToTrash", 1}, {"detail.path.move", 0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.button);
        stops = 0;
        auto* button = child<QAbstractButton>(inspector, row.button);
        ASSERT_NE(button, nullptr);
        UiHarness::click(button);
        UiHarness::settle();
        EXPECT_EQ(stops, row.stops);
        if (auto* confirmation = inspector->trashConfirmation())
            UiHarness::click(child<QAbstractButton>(confirmation, "detail.moveToTrash.cancel"));
        UiHarness::settle();
    }
    shell.stopReadingAloud = {};
    shell.isReadingAloudActive = {};
}

// A previewer standing in for the real ones: it records the locations it is given.
class RecordingPreview final : public QWidget, public ui::RelocatablePreview {
public:
    RecordingPreview(const ui::PreviewContext& context, QWidget* parent) : QWidget(parent) {
        setObjectName("test.recordingPreview");
        urls.push_back(context.url);
    }
    void showFile(const std::filesystem::path& url, const std::string&) override { urls.push_back(url); }
    std::vector<std::filesystem::path> urls;
};

// The file of the shown item moves (a rename): audio, PDF and unclassified previews are keyed by the URL and
// start afresh; the other kinds keep their previewer and its view state and are told the new location.
TEST(DetailPage, ANewLocationKeepsThePreviewerUnlessItsKindIsKeyedByURL) {
    struct Row {
        const char* name;
        ui::PreviewKind kind;
        bool keeps;
    };
    const Row rows[] = {{"a.docx", ui::PreviewKind::word, true},          {"b.MOV", ui::PreviewKind::video, true},
                        {"c.pptx", ui::PreviewKind::presentation, true},  {"d.png", ui::PreviewKind::image, true},
                        {"e.pdf", ui::PreviewKind::pdf, false},            {"f.mp3", ui::PreviewKind::audio, false},
                        {"g.odt", ui::PreviewKind::unclassified, false}};
    DetailFixture fixture;
    auto& shell = fixture.harness.shell();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ui::registerPreview(row.kind, [](const ui::PreviewContext& context, QWidget* parent) -> QWidget* {
            return new RecordingPreview(context, parent);
        });
        const auto item = fixture.importFile(row.name, "not really", "inbox");
        QWidget* page = fixture.open(item);
        ASSERT_NE(page, nullptr);
        auto* layout = layoutOf(page);
        ASSERT_NE(layout, nullptr);
        QPointer<QWidget> before = layout->content();
        ASSERT_NE(dynamic_cast<RecordingPreview*>(before.data()), nullptr);
        const auto moved = shell.detailFileURL()->parent_path() / (std::string("renamed-") + row.name);
        shell.detailFileURL = moved;
        UiHarness::settle();
        auto* after = dynamic_cast<RecordingPreview*>(layout->content());
        ASSERT_NE(after, nullptr);
        if (row.keeps) {
            EXPECT_EQ(static_cast<QWidget*>(after), before.data());
            EXPECT_EQ(after->urls.size(), 2u);
        } else {
            EXPECT_TRUE(before.isNull()) << "a fresh previewer";
            EXPECT_EQ(after->urls.size(), 1u);
        }
        EXPECT_EQ(after->urls.back(), moved);
        ui::registerPreview(row.kind, {});
    }
}

TEST(DetailPage, ConfirmedTrashOfALinkedFileReturnsToTheEarlierOne) {
    DetailFixture fixture;
    auto& shell = fixture.harness.shell();
    const auto earlier = fixture.importFile("earlier.txt", "1");
    const auto later = fixture.importFile("later.txt", "2");
    fixture.store->addManualLinks(earlier.id, {later.id});
    ASSERT_NE(fixture.open(earlier), nullptr);
    // The later file reached through the earlier one's link.
    const auto links = fixture.store->fetchManualLinkDetails(earlier.id);
    ASSERT_EQ(links.size(), 1u);
    shell.openLinkedFile(links.front().link);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return shell.activeItem() && shell.activeItem()->id == later.id && !shell.isOpeningDetailItem() && !shell.pendingInspectorItemID(); },
        test::kDetailWait));
    UiHarness::settle();
    auto* inspector = UiHarness::find<ui::DocumentInspectorView>("document.inspector");
    ASSERT_NE(inspector, nullptr);
    UiHarness::click(child<QAbstractButton>(inspector, "detail.moveToTrash"));
    UiHarness::settle();
    ASSERT_NE(inspector->trashConfirmation(), nullptr);
    UiHarness::click(child<QAbstractButton>(inspector->trashConfirmation(), "detail.moveToTrash.confirm"));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return shell.activeItem() && shell.activeItem()->id == earlier.id && !shell.isMovingDetailToTrash(); },
        test::kDetailWait));
    ASSERT_EQ(fixture.store->fetchTrashEntries().size(), 1u);
    EXPECT_EQ(fixture.store->fetchTrashEntries().front().name, "later.txt");
}

// A manual link gives its row the linked file to preview; where a folder now stands at the item's path the row
// has none.
TEST(DetailPage, ALinkedRowHasAFileURLOnlyForARegularFile) {
    DetailFixture fixture;
    const auto item = fixture.importFile("hub.txt", "0");
    const auto kept = fixture.importFile("kept.txt", "1");
    const auto replaced = fixture.importFile("replaced.txt", "2");
    fixture.store->addManualLinks(item.id, {kept.id, replaced.id});
    const auto replacedURL = fixture.store->managedFileURL(replaced.managedPath);
    std::filesystem::remove(replacedURL);
    std::filesystem::create_directory(replacedURL);
    ASSERT_NE(fixture.open(item), nullptr);
    auto& shell = fixture.harness.shell();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.detailCustomLinks().size() == 2 && !shell.pendingInspectorItemID(); },
                                test::kDetailWait));
    UiHarness::settle();
    auto* section = UiHarness::find<QWidget>("detail.section.manualLinks");
    ASSERT_NE(section, nullptr);
    std::map<std::string, std::optional<std::filesystem::path>> shown;
    for (const auto* thumbnail : section->findChildren<ui::DetailLinkedFileThumbnail*>())
        shown[thumbnail->itemID()] = thumbnail->fileURL();
    const std::map<std::string, std::optional<std::filesystem::path>> expected{
        {kept.id, fixture.store->managedFileURL(kept.managedPath)}, {replaced.id, std::nullopt}};
    EXPECT_EQ(shown, expected);
}

// The trash question shows a file name that looks like markup as it is.
TEST(DetailPage, TheTrashQuestionShowsANameThatLooksLikeMarkupAsItIs) {
    DetailFixture fixture;
    const auto item = fixture.importFile("<b>draft.txt", "1");
    ASSERT_NE(fixture.open(item), nullptr);
    UiHarness::settle();
    auto* inspector = UiHarness::find<ui::DocumentInspectorView>("document.inspector");
    ASSERT_NE(inspector, nullptr);
    UiHarness::click(child<QAbstractButton>(inspector, "detail.moveToTrash"));
    UiHarness::settle();
    auto* confirmation = inspector->trashConfirmation();
    ASSERT_NE(confirmation, nullptr);
    EXPECT_TRUE(confirmation->text().contains("<b>draft.txt"));
    EXPECT_TRUE(test::showsTextAsTyped(test::messageLabel(*confirmation)));
    UiHarness::click(child<QAbstractButton>(confirmation, "detail.moveToTrash.cancel"));
    UiHarness::settle();
}

TEST(DetailPage, InspectorBlocksFollowTheItemKindAndState) {
    DetailFixture fixture;
    auto& shell = fixture.harness.shell();
    const auto photo = fixture.importFile("holiday.PNG", "not really a picture");
    ASSERT_NE(fixture.open(photo), nullptr);
    auto* inspector = UiHarness::find<ui::DocumentInspectorView>("document.inspector");
    ASSERT_NE(inspector, nullptr);
    // A photo: the capture time row ("Unknown" without one) and the visual description section.
    auto* taken = child(inspector, "detail.row.taken");
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(static_cast<ui::InspectorKeyValueRow*>(taken)->findChildren<QLabel*>().back()->text(), ui::detailText("未知"));
    EXPECT_NE(child(inspector, "detail.section.visual"), nullptr);
    EXPECT_NE(child(inspector, "detail.processing.visualDescription"), nullptr);
    // While the inspector data is gathered: the file information, a progress indicator and the trash button.
    shell.pendingInspectorItemID = photo.id;
    UiHarness::settle();
    EXPECT_NE(child(inspector, "document.inspector.progress"), nullptr);
    EXPECT_EQ(child(inspector, "detail.section.meaning"), nullptr);
    EXPECT_NE(child(inspector, "detail.moveToTrash"), nullptr);
    shell.pendingInspectorItemID = std::nullopt;
    // A failed summary keeps its message copyable.
    shell.summaryState = ItemSummaryState{ItemSummaryState::Status::failed, std::nullopt, std::string("model gone"), std::nullopt};
    UiHarness::settle();
    EXPECT_EQ(child(inspector, "document.inspector.progress"), nullptr);
    auto* copyError = child<QAbstractButton>(inspector, "summary.copyError");
    ASSERT_NE(copyError, nullptr);
    UiHarness::click(copyError);
    EXPECT_EQ(QApplication::clipboard()->text(), "model gone");
    // A plain text file: neither the capture time nor the visual description.
    const auto text = fixture.importFile("plain.txt", "x");
    ASSERT_NE(fixture.open(text), nullptr);
    inspector = UiHarness::find<ui::DocumentInspectorView>("document.inspector");
    ASSERT_NE(inspector, nullptr);
    EXPECT_EQ(child(inspector, "detail.row.taken"), nullptr);
    EXPECT_EQ(child(inspector, "detail.section.visual"), nullptr);
    EXPECT_NE(child(inspector, "detail.processing.summary"), nullptr);
}

// The visual description section and its status row come with the files the description pipeline takes.
TEST(DetailPage, VisualDescriptionBlocksFollowTheDescribableKinds) {
    DetailFixture fixture;
    auto& shell = fixture.harness.shell();
    struct Row {
        const char* extension;
        bool describable;
        bool photo = false;  // with the capture time row
    };
    for (const auto& row : {Row{"MOV", true}, Row{"m4v", true}, Row{"mp4", true}, Row{"webp", true, true},
                            Row{"heif", true, true}, Row{"avi", false}, Row{"mkv", false}, Row{"webm", false},
                            Row{"RAW", false, true}, Row{"pdf", false}}) {
        VaultItem item;
        item.id = "3f2a1c4e-0000-4000-8000-00000000000" + std::to_string(std::string(row.extension).size());
        item.itemKind = "file";
        item.name = std::string("clip.") + row.extension;
        item.fileExtension = row.extension;
        item.managedPath = "inbox/" + item.name;
        ui::DocumentInspectorView inspector(shell, item, 301);
        EXPECT_EQ(child(&inspector, "detail.section.visual") != nullptr, row.describable) << row.extension;
        EXPECT_EQ(child(&inspector, "detail.processing.visualDescription") != nullptr, row.describable) << row.extension;
        EXPECT_EQ(child(&inspector, "detail.row.taken") != nullptr, row.photo) << row.extension;
    }
}

// The summary shows and copies its display form; a summary with nothing left after cleaning shows the status line.
TEST(DetailPage, TheSummaryShowsItsCleanedText) {
    DetailFixture fixture;
    auto& shell = fixture.harness.shell();
    auto* inspector = fixture.openWithSummary("**Summary:** The vault keeps `files`.");
    ASSERT_NE(inspector, nullptr);
    using S = ItemSummaryState::Status;
    auto* shown = child<QLabel>(inspector, "summary.text");
    ASSERT_NE(shown, nullptr);
    const QString cleaned = QString::fromStdString(normalizedSummaryText("**Summary:** The vault keeps `files`."));
    EXPECT_EQ(cleaned, "The vault keeps files.");
    EXPECT_EQ(shown->text(), cleaned);
    auto* copy = child<QAbstractButton>(inspector, "summary.copy");
    ASSERT_NE(copy, nullptr);
    UiHarness::click(copy);
    EXPECT_EQ(QApplication::clipboard()->text(), cleaned);
    EXPECT_EQ(child<QLabel>(inspector, "summary.status.underText"), nullptr);  // succeeded: no status line
    // A stale summary keeps its text with the status line under it, fainter than the text.
    shell.summaryState = ItemSummaryState{S::stale, std::string("Old summary."), std::nullopt, 3};
    UiHarness::settle();
    inspector = UiHarness::find<ui::DocumentInspectorView>("document.inspector");
    ASSERT_NE(inspector, nullptr);
    auto* under = child<QLabel>(inspector, "summary.status.underText");
    ASSERT_NE(under, nullptr);
    ASSERT_NE(child<QLabel>(inspector, "summary.text"), nullptr);
    EXPECT_LT(under->palette().color(QPalette::WindowText).alphaF(),
              child<QLabel>(inspector, "summary.text")->palette().color(QPalette::WindowText).alphaF());
    EXPECT_EQ(under->font().pixelSize(), 11);
    fixture.harness.grab("detail", "detail-summary-stale-light", inspector);
    // Only a label: nothing to show but the status line, in the larger size.
    shell.summaryState = ItemSummaryState{S::succeeded, std::string("**Summary:**"), std::nullopt, 3};
    UiHarness::settle();
    inspector = UiHarness::find<ui::DocumentInspectorView>("document.inspector");
    ASSERT_NE(inspector, nullptr);
    EXPECT_EQ(child<QLabel>(inspector, "summary.text"), nullptr);
    EXPECT_NE(child<QLabel>(inspector, "summary.status"), nullptr);
}

// The summary section's status line is the shell's: the stored message up to its first full-width comma and
// the long-document progress while a summary runs, the stored message of a failure, the fixed texts otherwise.
TEST(DetailPage, TheSummaryStatusLineShowsTheStoredMessageAndTheProgress) {
    DetailFixture fixture;
    auto& shell = fixture.harness.shell();
    // The summary observation refreshes once at the opening and then waits on the fake clock.
    shell.processingClock = &fixture.harness.clock();
    const auto text = fixture.importFile("long.txt", "a long text");
    ASSERT_NE(fixture.open(text), nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.summaryRefreshCount >= 1; }, 10'000));
    UiHarness::settle();
    const auto progress = PDFSummaryProgressValue::extracting(2, 5);
    const auto looked = [](const char* key) { return L10n::localizedString(key, L10n::currentLanguageCode()); };
    struct Case {
        ItemSummaryState state;
        std::optional<PDFSummaryProgressValue> progress;
        std::string expected;
    };
    using S = ItemSummaryState::Status;
    const std::vector<Case> cases = {
        {{S::running, std::nullopt, std::string("正在分组提取，请稍候"), 3}, progress, "正在分组提取，" + progress.title()},
        {{S::running, std::nullopt, std::nullopt, 3}, progress, progress.title()},
        {{S::running, std::nullopt, std::string("正在分组提取，请稍候"), 3}, std::nullopt, "正在分组提取，请稍候"},
        {{S::failed, std::nullopt, std::string("model gone"), 3}, std::nullopt, "model gone"},
        {{S::failed, std::nullopt, std::nullopt, 3}, std::nullopt, looked("摘要生成失败")},
        {{S::waitingModel, std::nullopt, std::nullopt, 3}, std::nullopt, looked("等待安装 Qwen3 1.7B 4-bit")},
    };
    int index = 0;
    for (const auto& c : cases) {
        shell.summaryState = c.state;
        shell.pdfSummaryProgress = c.progress;
        UiHarness::settle();
        auto* inspector = UiHarness::find<ui::DocumentInspectorView>("document.inspector");
        ASSERT_NE(inspector, nullptr);
        auto* status = child<QLabel>(inspector, "summary.status");
        ASSERT_NE(status, nullptr) << c.expected;
        EXPECT_EQ(status->text().toStdString(), c.expected);
        if (index++ == 0) {
            fixture.harness.grab("detail", "detail-summary-progress-light-en", inspector);
            fixture.harness.setAppearance(ui::ThemeAppearance::dark);
            UiHarness::settle();
            fixture.harness.grab("detail", "detail-summary-progress-dark-en",
                                 UiHarness::find<ui::DocumentInspectorView>("document.inspector"));
            fixture.harness.setAppearance(ui::ThemeAppearance::light);
        }
    }
}

// The summary's copy checkmark outlives a rebuild of the inspector for something else (the column is built
// anew), and goes once the summary text itself changes.
TEST(DetailPage, TheCopyCheckmarkSurvivesARebuildWithTheSameText) {
    DetailFixture fixture;
    auto& shell = fixture.harness.shell();
    auto* inspector = fixture.openWithSummary("The vault keeps files.");
    ASSERT_NE(inspector, nullptr);
    const auto copy = [&] { return child<ui::InspectorCopyFeedbackButton>(inspector, "summary.copy"); };
    ASSERT_NE(copy(), nullptr);
    UiHarness::click(copy());
    ASSERT_TRUE(copy()->showsCheckmark());
    const QPointer<QWidget> before = copy();
    shell.isMovingDetailToTrash = true;  // another input: the column is built again
    UiHarness::settle();
    ASSERT_FALSE(before);
    ASSERT_NE(copy(), nullptr);
    EXPECT_TRUE(copy()->showsCheckmark());
    EXPECT_EQ(copy()->accessibleName(), ui::detailText("已复制"));
    shell.summaryState = ItemSummaryState{ItemSummaryState::Status::succeeded, std::string("Another summary."), std::nullopt, 3};
    UiHarness::settle();
    ASSERT_NE(copy(), nullptr);
    EXPECT_FALSE(copy()->showsCheckmark());
    shell.isMovingDetailToTrash = false;
}

TEST(DetailPage, TheInspectorIsBuiltAgainOnlyWhenWhatItShowsChanged) {
    DetailFixture fixture;
    auto& shell = fixture.harness.shell();
    const auto first = fixture.importFile("first.txt", "one");
    const auto second = fixture.importFile("second.txt", "two");
    ASSERT_NE(fixture.open(first), nullptr);
    ASSERT_NE(fixture.open(second), nullptr);
    const auto column = [] {
        auto* inspector = UiHarness::find<ui::DocumentInspectorView>("document.inspector");
        return QPointer<QWidget>(inspector ? child(inspector, "document.inspector.column") : nullptr);
    };
    // The kept tab comes back: the step publishes the values the new inspector was built from.
    shell.selectDocumentTab(first.id);
    const auto built = column();
    ASSERT_TRUE(built);
    UiHarness::settle();
    EXPECT_EQ(column(), built);
    // The same values again: nothing is built.
    shell.detailTags = shell.detailTags();
    shell.summaryState = shell.summaryState();
    shell.items = shell.items();
    UiHarness::settle();
    EXPECT_EQ(column(), built);
    // A changed value, then a language switch with any publication after it: built again each time.
    shell.isMovingDetailToTrash = true;
    UiHarness::settle();
    EXPECT_FALSE(built);
    auto* trash = child<QAbstractButton>(UiHarness::find("document.inspector"), "detail.moveToTrash");
    ASSERT_NE(trash, nullptr);
    EXPECT_FALSE(trash->isEnabled());
    const auto english = column();
    fixture.harness.setLanguage("zh-Hans-CN");
    shell.items = shell.items();
    UiHarness::settle();
    EXPECT_FALSE(english);
    trash = child<QAbstractButton>(UiHarness::find("document.inspector"), "detail.moveToTrash");
    ASSERT_NE(trash, nullptr);
    EXPECT_EQ(trash->text(), QString::fromStdString(L10n::localizedString("移到回收站", "zh-Hans")));
}

TEST(DetailPage, InspectorDatesFollowTheTimeZoneOfTheMoment) {
    DetailFixture fixture;
    test::ScopedEnvironment environment;
    auto& shell = fixture.harness.shell();
    const auto item = fixture.importFile("dated.txt", "dated");
    ASSERT_NE(fixture.open(item), nullptr);
    const auto importedText = [&] {
        ui::DocumentInspectorView inspector(shell, item, 301);
        auto* row = child(&inspector, "detail.row.imported");
        for (auto* label : row ? row->findChildren<QLabel*>() : QList<QLabel*>{})
            if (label->objectName() != "detail.row.label") return label->text().toStdString();
        return std::string();
    };
    const std::string locale = L10n::appLocale().identifier;
    // Back to a zone shown before, the text is that zone's again.
    for (const char* zone : {"UTC", "Asia/Tokyo", "UTC", "America/New_York"}) {
        environment.set("TZ", zone);
        EXPECT_EQ(importedText(), formatVaultDateTime(item.importedAt, locale, zone)) << zone;
    }
    EXPECT_NE(formatVaultDateTime(item.importedAt, locale, "UTC"), formatVaultDateTime(item.importedAt, locale, "Asia/Tokyo"));
}

// A file moved while its detail page stays open: the location row and the move action follow the path the
// shell lists now, although the page's own item still holds the old one.
TEST(DetailPage, AfterAMoveThePathRowAndTheMoveActionUseTheListedPath) {
    using namespace std::chrono_literals;
    DetailFixture fixture;
    auto& shell = fixture.harness.shell();
    const auto item = fixture.importFile("b.txt", "moved text", "inbox/a");
    fixture.store->createDirectory("c", "inbox");
    ASSERT_NE(fixture.open(item), nullptr);
    auto* inspector = UiHarness::find<ui::DocumentInspectorView>("document.inspector");
    ASSERT_NE(inspector, nullptr);
    ASSERT_EQ(child<ui::InspectorWrappingValue>(inspector, "detail.path")->toPlainText(), "/a/b.txt");

    const auto url = fixture.store->itemFileURL(item.id);
    ASSERT_EQ(fixture.store->moveItems({url}, "inbox/c").size(), 1u);
    shell.items = fixture.store->fetchAllItems();
    UiHarness::settle();
    ASSERT_EQ(shell.activeItem()->managedPath, "inbox/a/b.txt");  // the page's item is not told
    auto* path = child<ui::InspectorWrappingValue>(inspector, "detail.path");
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(path->toPlainText(), "/c/b.txt");
    UiHarness::click(child<QAbstractButton>(inspector, "detail.path.move"));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            if (fixture.harness.clock().sleepers() > 0) fixture.harness.clock().advance(200ms);
            return shell.moveRequest().has_value() || shell.activePresentation().has_value();
        },
        test::kDetailWait));
    EXPECT_FALSE(shell.activePresentation());
    ASSERT_TRUE(shell.moveRequest());
    EXPECT_EQ(shell.moveRequest()->paths, std::vector<std::string>{"inbox/c/b.txt"});
}

// A row label too wide for its column shrinks to 85 % and is then cut on one line, with no tooltip; its whole
// text stays its accessible name.
// A file name with no space in it cannot wrap between words: its location breaks inside the name and the
// value grows downwards, so none of it is cut off at the column's right edge.
TEST(DetailPage, ALocationWithoutSpacesBreaksInsideTheNameRatherThanBeingCut) {
    DetailFixture fixture;
    platform::SettingsStore::standard()->set("itemDetailInspectorWidth", 100);  // shown at the 260 minimum
    const auto item = fixture.importFile("Modern_business_letter_serif_template.txt", "Dear reader", "inbox/walkfiles");
    ASSERT_NE(fixture.open(item), nullptr);
    UiHarness::settle();
    auto* inspector = UiHarness::find<ui::DocumentInspectorView>("document.inspector");
    ASSERT_NE(inspector, nullptr);
    auto* row = child(inspector, "detail.row.path");
    auto* path = child(inspector, "detail.path");
    ASSERT_NE(row, nullptr);
    ASSERT_NE(path, nullptr);
    const QString shown = "/walkfiles/Modern_business_letter_serif_template.txt";
    EXPECT_EQ(path->property("plainText").toString(), shown);
    const QFontMetrics metrics(path->font());
    const int advance = metrics.horizontalAdvance(shown);
    ASSERT_GT(advance, path->width()) << "the name must not fit one line for this case";
    // Never wider than its row, and tall enough for every piece of the name at the width it has.
    EXPECT_LE(path->geometry().right(), row->width());
    const int lines = (advance + path->width() - 1) / path->width();
    EXPECT_GE(path->height(), lines * metrics.height() - 2) << lines << " lines at " << path->width() << " px";
    EXPECT_EQ(path->heightForWidth(path->width()), path->height());
    fixture.harness.grab("detail", "detail-location-without-spaces");
}

TEST(DetailPage, ARowLabelTooWideForItsColumnIsCutWithoutATooltip) {
    DetailFixture fixture;
    const QString label = "Imported into the vault on";
    for (const double labelWidth : {40.0, 400.0}) {
        ui::InspectorKeyValueRow row(label, labelWidth, new QLabel("today"));
        row.resize(int(labelWidth) + 200, 24);
        row.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&row));
        auto* shown = row.findChild<QLabel*>("detail.row.label");
        ASSERT_NE(shown, nullptr);
        EXPECT_EQ(shown->width(), int(labelWidth));
        EXPECT_EQ(shown->accessibleName(), label);
        EXPECT_TRUE(ui::attachedTooltip(shown).isEmpty()) << labelWidth << ": " << ui::attachedTooltip(shown).toStdString();
    }
}

// The favourite button's hover background is a continuous rounded rectangle of radius 6 filling the button.
TEST(DetailPage, TheFavouriteHoverBackgroundHasContinuousCorners) {
    UiHarness harness;
    VaultItem item;
    item.id = "fav";
    ui::InspectorFileHeading heading(harness.shell(), item);
    heading.resize(280, 30);
    heading.show();
    UiHarness::settle();
    auto* favorite = heading.findChild<QAbstractButton*>("item.favorite");
    ASSERT_NE(favorite, nullptr);
    const auto backgrounds = [&] {
        test::PaintedPaths paths(favorite->size());
        favorite->render(&paths);
        int found = 0;
        for (const auto& painted : paths.painted())
            if (painted.filled &&
                test::PaintedPaths::sameOutline(painted.path, ui::continuousRoundedRect(QRectF(favorite->rect()), 6)))
                ++found;
        return found;
    };
    EXPECT_EQ(backgrounds(), 0);
    UiHarness::hover(favorite);
    UiHarness::settle();
    EXPECT_EQ(backgrounds(), 1);
    UiHarness::unhover(favorite);
}

// The heading's favourite follows the shell's live copies of the item: its entry in the item list first, then
// the open note, then the open item, and only then the value the heading was built with.
TEST(DetailPage, TheFavouriteFollowsTheShellsLiveCopyOfTheItem) {
    DetailFixture fixture("en-US");
    auto& shell = fixture.harness.shell();
    VaultItem built;
    built.id = "6b1f2c3d-0000-4000-8000-000000000001";
    built.itemKind = "file";
    built.name = "plan.txt";
    const auto copy = [&](bool favorite) {
        VaultItem item = built;
        item.isFavorite = favorite;
        return item;
    };
    const struct {
        const char* what;
        std::optional<bool> listed, note, active;
        bool builtFavorite;
        bool favorite;
    } rows[] = {{"the list says yes over the open item", true, std::nullopt, false, false, true},
                {"the list says no over a stale yes", false, std::nullopt, std::nullopt, true, false},
                {"not listed: the open note", std::nullopt, true, false, false, true},
                {"not listed, no note: the open item", std::nullopt, std::nullopt, true, false, true},
                {"nowhere live: the built value", std::nullopt, std::nullopt, std::nullopt, true, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        shell.items = row.listed ? std::vector<VaultItem>{copy(*row.listed)} : std::vector<VaultItem>{};
        shell.activeNote = row.note ? std::optional<VaultItem>(copy(*row.note)) : std::nullopt;
        shell.activeItem = row.active ? std::optional<VaultItem>(copy(*row.active)) : std::nullopt;
        ui::InspectorFileHeading heading(shell, copy(row.builtFavorite));
        EXPECT_EQ(heading.isItemFavorite(), row.favorite);
        auto* button = child<QAbstractButton>(&heading, "item.favorite");
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->text(), ui::detailText(row.favorite ? "已收藏" : "收藏"));
        EXPECT_EQ(button->accessibleName(), ui::detailText(row.favorite ? "取消收藏" : "收藏"));
        EXPECT_EQ(ui::attachedTooltip(button), ui::detailText(row.favorite ? "取消收藏" : "收藏"));
    }
    shell.activeItem = std::nullopt;
    shell.activeNote = std::nullopt;
}

TEST(DetailPage, CopyButtonsAndLinkedRows) {
    DetailFixture fixture;
    struct Case {
        std::optional<QString> text;
        bool enabled;
    };
    for (const auto& c : {Case{std::nullopt, false}, Case{QString(), false}, Case{QString("   \n "), false},
                          Case{QString("  spaced  "), true}}) {
        ui::InspectorCopyFeedbackButton button(c.text, "Copy", "test.copy", {});
        EXPECT_EQ(button.isEnabled(), c.enabled) << (c.text ? c.text->toStdString() : "none");
    }
    int copies = 0;
    ui::InspectorCopyFeedbackButton button(QString("  spaced  "), "Copy", "test.copy", [&] { ++copies; });
    button.click();
    EXPECT_EQ(copies, 1);
    EXPECT_EQ(QApplication::clipboard()->text(), "  spaced  ");  // untrimmed
    EXPECT_TRUE(button.showsCheckmark());
    // A button that disappears drops its checkmark too, and comes back idle.
    button.show();
    button.click();
    ASSERT_TRUE(button.showsCheckmark());
    button.hide();
    EXPECT_FALSE(button.showsCheckmark());
    button.show();
    EXPECT_FALSE(button.showsCheckmark());
    EXPECT_EQ(button.accessibleName(), "Copy");

    int opened = 0, removed = 0;
    ui::DetailLinkedFileRow semantic("archive.tar.gz", "id-1", std::nullopt, {}, [&] { ++opened; }, {});
    EXPECT_EQ(semantic.removeButton(), nullptr);
    ui::DetailLinkedFileRow manual("archive.tar.gz", "id-2", std::nullopt, {}, [&] { ++opened; }, [&] { ++removed; });
    manual.resize(260, 36);
    manual.show();
    ASSERT_NE(manual.removeButton(), nullptr);
    // The remove button names the file it unlinks, and its tooltip says what it does, in the interface language.
    const struct {
        const char* language;
        const char* tooltip;
        const char* accessibleName;
    } languages[] = {{"en-US", "Remove Link", "Remove the manual link to archive.tar.gz"},
                     {"zh-Hans-CN", "移除连接", "移除与 archive.tar.gz 的手动连接"}};
    for (const auto& c : languages) {
        fixture.harness.setLanguage(c.language);
        ui::DetailLinkedFileRow row("archive.tar.gz", "id-3", std::nullopt, {}, {}, [] {});
        EXPECT_EQ(row.removeButton()->accessibleName().toStdString(), c.accessibleName) << c.language;
        EXPECT_EQ(ui::attachedTooltip(row.removeButton()).toStdString(), c.tooltip) << c.language;
    }
    fixture.harness.setLanguage("en-US");
    // Without a cached picture the file's icon stands in.
    for (const auto appearance : {ui::ThemeAppearance::light, ui::ThemeAppearance::dark}) {
        fixture.harness.setAppearance(appearance);
        ui::DetailLinkedFileRow row("quarterly figures of the board.xlsx", "id-4", std::nullopt, {}, {}, [] {});
        row.resize(260, 36);
        row.setAutoFillBackground(true);
        row.show();
        UiHarness::settle();
        fixture.harness.grab("detail", std::string("detail-linked-row-icon-") +
                                           (appearance == ui::ThemeAppearance::light ? "light" : "dark"), &row);
    }
    fixture.harness.setAppearance(ui::ThemeAppearance::light);
    // A 32-point thumbnail, then the name 6 points to its right; the row is no higher than the thumbnail.
    EXPECT_EQ(manual.thumbnail()->size(), QSize(32, 32));
    EXPECT_EQ(manual.sizeHint().height(), 32);
    auto* name = manual.findChild<QWidget*>("linked.name");
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->mapTo(&manual, QPoint()).x() - manual.thumbnail()->mapTo(&manual, QPoint()).x(), 32 + 6);
    QTest::mouseClick(&manual, Qt::LeftButton, {}, QPoint(120, 18));
    EXPECT_EQ(opened, 0);  // a single click does nothing
    QTest::mouseDClick(manual.openArea(), Qt::LeftButton, {}, QPoint(120, 18));
    EXPECT_EQ(opened, 1);
    UiHarness::click(manual.removeButton());
    EXPECT_EQ(removed, 1);
    EXPECT_EQ(opened, 1);
    // A double click on the remove button does not open.
    QTest::mouseDClick(manual.removeButton(), Qt::LeftButton);
    EXPECT_EQ(opened, 1);
    // For assistive technology thumbnail and name are one button, named after the file, that opens it.
    QAccessibleInterface* area = QAccessible::queryAccessibleInterface(manual.openArea());
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(area->role(), QAccessible::Button);
    EXPECT_EQ(area->text(QAccessible::Name), "archive.tar.gz");
    EXPECT_EQ(area->childCount(), 0);
    ASSERT_NE(area->actionInterface(), nullptr);
    area->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(opened, 2);
}

// The definition section by what the item holds: without a definition the hint, "添加定义" and nothing to copy;
// a definition of only spaces is shown as it is with "修改定义", and still nothing to copy; a written one can be
// copied. A tag too long for its row is cut in the middle with its whole name as the tooltip, and removing it
// stops reading aloud first. A semantic link row has no remove button, a manual one has.
TEST(DetailPage, DefinitionTagsAndLinkSectionsFollowWhatTheItemHas) {
    DetailFixture fixture("zh-Hans-CN");
    auto& shell = fixture.harness.shell();
    const QString hint = ui::detailText("由你定义这个文件是什么、用来做什么；不会被自动摘要覆盖。");
    struct Case {
        std::string meaning;
        QString shown;
        QString editLabel;
        bool canCopy;
    };
    const Case cases[] = {
        {"", hint, ui::detailText("添加定义"), false},
        {"   ", "   ", ui::detailText("修改定义"), false},
        {" a file of mine ", " a file of mine ", ui::detailText("修改定义"), true},
    };
    for (const Case& c : cases) {
        VaultItem item;
        item.id = "defined";
        item.name = "defined.txt";
        item.meaning = c.meaning;
        ui::DocumentInspectorView inspector(shell, item, 301);
        auto* text = child<QLabel>(&inspector, "item.meaning.text");
        ASSERT_NE(text, nullptr) << c.meaning;
        EXPECT_EQ(text->text(), c.shown) << "[" << c.meaning << "]";
        auto* edit = child<QAbstractButton>(&inspector, "item.meaning.open");
        ASSERT_NE(edit, nullptr);
        EXPECT_EQ(edit->text(), c.editLabel) << "[" << c.meaning << "]";
        auto* copy = child<QAbstractButton>(&inspector, "item.meaning.copy");
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy->isEnabled(), c.canCopy) << "[" << c.meaning << "]";
    }

    const std::string longName = "a tag with a rather long name that the inspector row cannot hold at all, ending here";
    shell.detailTags = std::vector<VaultTag>{VaultTag{"t1", longName, 1}};
    const auto link = [](const std::string& id, const std::string& name) {
        CustomLinkDetail detail;
        detail.link.id = id;
        detail.otherItemID = "other-" + id;
        detail.name = name;
        detail.managedPath = "inbox/" + name;
        return detail;
    };
    shell.detailSemanticLinks = std::vector<CustomLinkDetail>{link("s1", "found.pdf")};
    shell.detailCustomLinks = std::vector<CustomLinkDetail>{link("m1", "made.pdf")};
    VaultItem item;
    item.id = "tagged";
    item.name = "tagged.txt";
    ui::DocumentInspectorView inspector(shell, item, 301);
    inspector.resize(301, 900);
    inspector.show();
    UiHarness::settle();
    auto* tag = child<QLabel>(&inspector, "item.tag");
    ASSERT_NE(tag, nullptr);
    const QString full = QString::fromStdString(longName);
    EXPECT_NE(tag->text(), full);
    EXPECT_TRUE(tag->text().startsWith(full.left(4))) << tag->text().toStdString();
    EXPECT_TRUE(tag->text().endsWith(full.right(4))) << tag->text().toStdString();
    EXPECT_TRUE(tag->text().contains(QChar(0x2026))) << tag->text().toStdString();
    EXPECT_EQ(ui::attachedTooltip(tag), full);
    int stops = 0;
    shell.isReadingAloudActive = [] { return true; };
    shell.stopReadingAloud = [&stops] { ++stops; };
    UiHarness::click(child<QAbstractButton>(&inspector, "item.tag.remove"));
    EXPECT_EQ(stops, 1);
    shell.stopReadingAloud = {};
    shell.isReadingAloudActive = {};
    const auto rowsIn = [&](const char* section) {
        QWidget* box = child(&inspector, section);
        return box ? box->findChildren<ui::DetailLinkedFileRow*>() : QList<ui::DetailLinkedFileRow*>();
    };
    const auto semantic = rowsIn("detail.section.semanticLinks");
    ASSERT_EQ(semantic.size(), 1);
    EXPECT_EQ(semantic.front()->removeButton(), nullptr);
    const auto manual = rowsIn("detail.section.manualLinks");
    ASSERT_EQ(manual.size(), 1);
    EXPECT_NE(manual.front()->removeButton(), nullptr);
    EXPECT_NE(child(&inspector, "links.custom.add"), nullptr);
    shell.detailTags = std::vector<VaultTag>{};
    shell.detailSemanticLinks = std::vector<CustomLinkDetail>{};
    shell.detailCustomLinks = std::vector<CustomLinkDetail>{};
}

// The copy button has the compact secondary look of the buttons beside it: continuous corners of 13 over the
// whole button, the panel surface, and the primary colour over it at 0.12 under the pointer.
TEST(DetailPage, TheCopyButtonHasTheCompactSecondaryLook) {
    DetailFixture fixture;
    ui::InspectorCopyFeedbackButton button(QString("words"), "Copy", "test.copy", {});
    button.resize(button.sizeHint());
    button.show();
    UiHarness::settle();
    const QPainterPath shape = ui::continuousRoundedRect(QRectF(button.rect()), 13);
    const auto fills = [&] {
        test::PaintedPaths paths(button.size());
        button.render(&paths, QPoint(), QRegion(), QWidget::DrawChildren);
        std::vector<QColor> colours;
        for (const auto& painted : paths.painted())
            if (painted.filled) {
                EXPECT_TRUE(test::PaintedPaths::sameOutline(painted.path, shape));
                colours.push_back(painted.fill);
            }
        return colours;
    };
    UiHarness::unhover(&button);
    UiHarness::settle();
    EXPECT_EQ(fills(), std::vector<QColor>{ui::palette::themePanelSurfaceColor()});
    UiHarness::hover(&button);
    UiHarness::settle();
    EXPECT_EQ(fills(), (std::vector<QColor>{ui::palette::themePanelSurfaceColor(),
                                            ui::palette::withOpacity(ui::palette::primaryText(), 0.12)}));
    UiHarness::unhover(&button);
}

// The find bar's slide (0.18 s) and the toast stack's changes (0.22 s) ease out on the shared ease-out curve,
// told from the steeper cubic a quarter of the way.
TEST(DetailPage, TheFindBarAndTheToastStackEaseOutOnTheSharedCurve) {
    ui::AccessibilityPrefs::shared().setReduceMotion(false);
    DetailFixture fixture;
    auto& shell = fixture.harness.shell();
    auto* layout = layoutOf(fixture.open(fixture.importFile("letters.txt", "aaaa")));
    ASSERT_NE(layout, nullptr);
    shell.documentFindRequestID = shell.documentFindRequestID() + 1;
    ASSERT_NE(layout->findBar(), nullptr);

    LightNotificationCenter center;
    QWidget host;
    host.resize(900, 600);
    ui::LightNotificationOverlay overlay(center, &host);
    overlay.placeOver(host.rect());
    host.show();
    LightNotification toast = LightNotification::make(LightNotificationKind::info, "Saved");
    toast.id = "t0";
    center.show(toast);
    // The card comes in with a fade; its animation is caught as soon as it starts.
    const QPropertyAnimation* cardMotion = nullptr;
    QTest::qWaitFor([&] {
        QWidget* card = overlay.cardFor("t0");
        auto* fade = card ? qobject_cast<QGraphicsOpacityEffect*>(card->graphicsEffect()) : nullptr;
        if (fade) cardMotion = fade->findChild<QPropertyAnimation*>("stack.opacity", Qt::FindDirectChildrenOnly);
        return cardMotion != nullptr;
    }, 5'000);
    ASSERT_TRUE(cardMotion);

    const struct {
        const char* motion;
        const QVariantAnimation* animation;
        int milliseconds;
    } rows[] = {{"find bar", &layout->findMotion(), 180}, {"toast stack", cardMotion, 220}};
    for (const auto& row : rows) {
        EXPECT_EQ(row.animation->duration(), row.milliseconds) << row.motion;
        for (const double t : {0.25, 0.75})
            EXPECT_NEAR(row.animation->easingCurve().valueForProgress(t), ui::easeOutCurve().valueForProgress(t), 1e-4)
                << row.motion << " at " << t;
    }
}

TEST(DetailPage, FindBarCountsWalksAndCloses) {
    DetailFixture fixture;
    auto& shell = fixture.harness.shell();
    const auto item = fixture.importFile("letters.txt", "aaaa");
    QWidget* page = fixture.open(item);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(UiHarness::find("documentContentFindBar"), nullptr);
    auto* layout = layoutOf(page);
    ASSERT_NE(layout, nullptr);
    shell.documentFindRequestID = shell.documentFindRequestID() + 1;
    // It moves in from above the content with a fade, then sits at the top.
    ASSERT_NE(layout->findBar(), nullptr);
    EXPECT_LT(layout->findPresentation(), 1.0);
    EXPECT_LT(layout->findBar()->y(), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return layout->findPresentation() >= 1.0; }, 10'000));
    EXPECT_EQ(layout->findBar()->y(), 0);
    EXPECT_EQ(layout->findBar()->graphicsEffect(), nullptr);
    UiHarness::settle();
    auto* bar = UiHarness::find<ui::DocumentContentFindBar>("documentContentFindBar");
    ASSERT_NE(bar, nullptr);
    auto* field = bar->searchField();
    EXPECT_TRUE(field->hasFocus());
    // The search capsule behind the field is a continuous rounded rectangle of radius 9.
    {
        QWidget* capsule = field->parentWidget();
        test::PaintedPaths paths(capsule->size());
        capsule->render(&paths);
        int found = 0;
        for (const auto& painted : paths.painted())
            if (painted.filled &&
                test::PaintedPaths::sameOutline(painted.path, ui::continuousRoundedRect(QRectF(capsule->rect()), 9)))
                ++found;
        EXPECT_EQ(found, 1);
    }
    // The bar's glass: square on top, continuous corners of 16 at the bottom (its shadow's room outside).
    {
        test::PaintedPaths paths(bar->size());
        bar->render(&paths);
        const QPainterPath glass =
            ui::continuousRoundedRect(QRectF(bar->rect()).adjusted(10, 0, -10, -16), ui::CornerRadii{0, 0, 16, 16});
        int found = 0;
        for (const auto& painted : paths.painted())
            if (painted.filled && test::PaintedPaths::sameOutline(painted.path, glass)) ++found;
        EXPECT_GE(found, 1);
    }
    // A text preview does not replace: no disclosure.
    EXPECT_FALSE(child(bar, "find.disclosure")->isVisible());
    EXPECT_FALSE(child(bar, "find.counter")->isVisible());
    EXPECT_FALSE(child(bar, "find.next")->isEnabled());
    QTest::keyClicks(field, "aa");
    EXPECT_EQ(bar->counterText(), "1/2");
    EXPECT_TRUE(child(bar, "find.counter")->isVisible());
    // The icon buttons wear the find bars' shared button look, and the capsule keeps 10 inside at both ends.
    for (const char* name : {"find.disclosure", "find.clear", "find.previous", "find.next", "find.close"}) {
        auto* button = qobject_cast<ui::RelationshipFindActionButton*>(child(bar, name));
        ASSERT_NE(button, nullptr) << name;
        EXPECT_EQ(button->size(), QSize(24, 24)) << name;
        EXPECT_EQ(button->backgroundColor(), ui::palette::withOpacity(ui::palette::primaryText(), 0.045)) << name;
    }
    {
        UiHarness::settle();
        QWidget* clear = child(bar, "find.clear");
        QWidget* capsule = clear->parentWidget();
        EXPECT_EQ(capsule->width() - clear->geometry().right() - 1, 10);
        EXPECT_EQ(field->geometry().left(), 10 + 14 + 6);
    }
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(bar->counterText(), "2/2");
    QTest::keyClick(field, Qt::Key_Return);  // wraps around
    EXPECT_EQ(bar->counterText(), "1/2");
    UiHarness::click(child<QAbstractButton>(bar, "find.previous"));
    EXPECT_EQ(bar->counterText(), "2/2");
    QTest::keyClicks(field, "x");
    EXPECT_EQ(bar->counterText(), "0/0");
    EXPECT_FALSE(child(bar, "find.next")->isEnabled());
    // The clear button empties the field and keeps the focus there.
    UiHarness::click(child<QAbstractButton>(bar, "find.clear"));
    EXPECT_TRUE(field->text().isEmpty());
    EXPECT_TRUE(field->hasFocus());
    // The find command again keeps the text and the bar.
    QTest::keyClicks(field, "a");
    shell.documentFindRequestID = shell.documentFindRequestID() + 1;
    UiHarness::settle();
    EXPECT_EQ(UiHarness::find<ui::DocumentContentFindBar>("documentContentFindBar"), bar);
    EXPECT_EQ(field->text(), "a");
    // With the focus gone elsewhere, the command puts it back into the field.
    field->clearFocus();
    ASSERT_FALSE(field->hasFocus());
    shell.documentFindRequestID = shell.documentFindRequestID() + 1;
    UiHarness::settle();
    EXPECT_TRUE(field->hasFocus());
    // Escape closes the bar, clears the highlights and the query; the bar moves out the way it came.
    QTest::keyClick(field, Qt::Key_Escape);
    EXPECT_FALSE(layout->isFindPresented());
    EXPECT_TRUE(shell.documentFind().query.isEmpty());
    QPointer<QWidget> leaving = layout->leavingFindBar();
    ASSERT_EQ(leaving.data(), static_cast<QWidget*>(bar));
    EXPECT_FALSE(leaving->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !leaving; }, 10'000));
    EXPECT_EQ(layout->findPresentation(), 0.0);
    UiHarness::settle();
    EXPECT_EQ(UiHarness::find("documentContentFindBar"), nullptr);
}

// The find command opens the bar only in the layout of the document on screen: an open note's layout, not
// another one's.
TEST(DetailPage, TheFindCommandOpensTheBarOnlyInTheShownDocumentsLayout) {
    DetailFixture fixture;
    auto& shell = fixture.harness.shell();
    const auto file = fixture.importFile("shown.txt", "text");
    const auto note = fixture.store->createNote("inbox");
    for (const auto& shown : {note, file}) {
        SCOPED_TRACE(shown.name);
        ASSERT_NE(fixture.open(shown), nullptr);
        ui::DocumentDetailLayout noteLayout(shell, note, new QWidget);
        ui::DocumentDetailLayout fileLayout(shell, file, new QWidget);
        shell.documentFindRequestID = shell.documentFindRequestID() + 1;
        EXPECT_EQ(noteLayout.isFindPresented(), shown.id == note.id);
        EXPECT_EQ(fileLayout.isFindPresented(), shown.id == file.id);
        noteLayout.closeFind(false);
        fileLayout.closeFind(false);
    }
}

// The find bar closes, its highlights and the query cleared, when the layout is given another item and when the
// layout goes; the same item given again keeps it open with its matches.
TEST(DetailPage, TheFindBarClosesWhenTheItemChangesOrTheLayoutGoes) {
    DetailFixture fixture;
    auto& shell = fixture.harness.shell();
    const auto first = fixture.importFile("first.txt", "text");
    const auto second = fixture.importFile("second.txt", "text");
    ASSERT_NE(fixture.open(first), nullptr);
    QTextEdit edit;
    edit.setPlainText("a a a");
    auto* target = new ui::TextEditFindTarget(&edit, false);
    enum class Change { sameItem, otherItem, layoutGone };
    const struct {
        const char* what;
        Change change;
        bool closes;
    } rows[] = {{"the same item again", Change::sameItem, false},
                {"another item", Change::otherItem, true},
                {"the layout goes", Change::layoutGone, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto layout = std::make_unique<ui::DocumentDetailLayout>(shell, first, new QWidget);
        shell.documentFindRequestID = shell.documentFindRequestID() + 1;
        ASSERT_TRUE(layout->isFindPresented());
        shell.documentFind().attach(target);
        shell.documentFind().search("a", true);
        ASSERT_EQ(shell.documentFind().matchCount(), 3);
        if (row.change == Change::sameItem) layout->setItem(first);
        if (row.change == Change::otherItem) layout->setItem(second);
        if (row.change == Change::layoutGone) layout.reset();
        if (layout) EXPECT_EQ(layout->isFindPresented(), !row.closes);
        EXPECT_EQ(shell.documentFind().query.isEmpty(), row.closes);
        EXPECT_EQ(shell.documentFind().matchCount(), row.closes ? 0 : 3);
        EXPECT_EQ(edit.extraSelections().isEmpty(), row.closes);
        if (layout) layout->closeFind(false);
    }
    shell.documentFind().detach(target);
}

// A resize drag that ends without a move stores the width the inspector shows, the stored one clamped.
TEST(DetailPage, AResizeDragWithoutAMoveStoresTheShownWidth) {
    DetailFixture fixture;
    auto& shell = fixture.harness.shell();
    const auto item = fixture.importFile("plain.txt", "text");
    for (const auto& [stored, shown] : {std::pair{100.0, 260.0}, {900.0, 520.0}, {333.0, 333.0}}) {
        platform::SettingsStore::standard()->set("itemDetailInspectorWidth", stored);
        ui::DocumentDetailLayout layout(shell, item, new QWidget);
        layout.endInspectorDrag();
        EXPECT_EQ(platform::SettingsStore::standard()->number("itemDetailInspectorWidth").value_or(0), shown) << stored;
        EXPECT_FALSE(shell.documentInspectorLiveWidth().has_value());
    }
    platform::SettingsStore::standard()->set("itemDetailInspectorWidth", 301);
}

TEST(DetailPage, FindBarReplacesInAnEditableMarkdownView) {
    DetailFixture fixture;
    auto& shell = fixture.harness.shell();
    const auto item = fixture.importFile("draft.md", "abcd");
    ASSERT_NE(fixture.open(item), nullptr);
    shell.documentFindRequestID = shell.documentFindRequestID() + 1;
    UiHarness::settle();
    auto* bar = UiHarness::find<ui::DocumentContentFindBar>("documentContentFindBar");
    ASSERT_NE(bar, nullptr);
    // Markdown files: the bar comes to rest 43 below the top.
    EXPECT_TRUE(QTest::qWaitFor([&] { return bar->y() == 43; }, 10'000)) << bar->y();
    auto* disclosure = child<QAbstractButton>(bar, "find.disclosure");
    ASSERT_TRUE(disclosure->isVisible());
    UiHarness::click(disclosure);
    ASSERT_TRUE(bar->replacementField()->isVisible());
    QTest::keyClicks(bar->searchField(), "b");
    EXPECT_EQ(child<QLabel>(bar, "find.status")->text(), ui::detailText("markdown.find.scope"));
    QTest::keyClicks(bar->replacementField(), "bb");
    // Replace and Replace All are the platform's standard push buttons.
    for (const char* name : {"find.replace", "find.replaceAll"}) {
        auto* button = qobject_cast<QPushButton*>(child<QAbstractButton>(bar, name));
        ASSERT_NE(button, nullptr) << name;
        EXPECT_TRUE(button->isEnabled()) << name;
        EXPECT_FALSE(button->isFlat()) << name;
    }
    UiHarness::click(child<QAbstractButton>(bar, "find.replaceAll"));
    EXPECT_EQ(bar->replacementResult(), 1);
    EXPECT_EQ(child<QLabel>(bar, "find.status")->text(), ui::detailTemplate("markdown.find.replaced", {"1"}));
    auto* edit = UiHarness::find<QTextEdit>("test.textPreview");
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(edit->toPlainText(), "abbcd");
    // A new search text forgets the count of replacements and names the scope again.
    QTest::keyClicks(bar->searchField(), "b");
    EXPECT_EQ(bar->replacementResult(), std::nullopt);
    EXPECT_EQ(child<QLabel>(bar, "find.status")->text(), ui::detailText("markdown.find.scope"));
    // Escape in the replacement field closes the bar too.
    QTest::keyClick(bar->replacementField(), Qt::Key_Escape);
    UiHarness::settle();
    EXPECT_EQ(UiHarness::find("documentContentFindBar"), nullptr);
}

// The replacement rows follow the attached view: gone while a view that cannot replace is attached, back and
// still expanded once a Markdown view is attached again. The clear button takes every highlight away.
TEST(DetailPage, TheReplacementRowsFollowTheAttachedView) {
    DetailFixture fixture;
    DocumentFindCoordinator find;
    QTextEdit note, preview;
    note.setPlainText("a a");
    preview.setPlainText("a a a");
    auto* noteTarget = new ui::TextEditFindTarget(&note, true);
    auto* previewTarget = new ui::TextEditFindTarget(&preview, false);
    find.attach(noteTarget);
    ui::DocumentContentFindBar bar(find, 0, {});
    bar.show();
    UiHarness::settle();
    UiHarness::click(child<QAbstractButton>(&bar, "find.disclosure"));
    ASSERT_TRUE(bar.replacementField()->isVisible());
    QTest::keyClicks(bar.searchField(), "a");
    const struct {
        const char* what;
        FindableTextView* view;
        bool replaces;
        const char* counter;
    } rows[] = {{"a text preview", previewTarget, false, "1/3"}, {"the note again", noteTarget, true, "1/2"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        find.attach(row.view);
        UiHarness::settle();
        EXPECT_EQ(child(&bar, "find.disclosure")->isVisible(), row.replaces);
        EXPECT_EQ(bar.replacementField()->isVisible(), row.replaces);
        EXPECT_EQ(bar.counterText(), row.counter);
    }
    // Return walks the matches: on the third of three it goes back to the first.
    find.attach(previewTarget);
    for (const char* counter : {"2/3", "3/3", "1/3"}) {
        QTest::keyClick(bar.searchField(), Qt::Key_Return);
        EXPECT_EQ(bar.counterText(), counter);
    }
    find.attach(noteTarget);
    ASSERT_FALSE(note.extraSelections().isEmpty());
    UiHarness::click(child<QAbstractButton>(&bar, "find.clear"));
    EXPECT_TRUE(note.extraSelections().isEmpty());
    EXPECT_EQ(find.matchCount(), 0);
    EXPECT_FALSE(child(&bar, "find.counter")->isVisible());
    find.detach(noteTarget);
}

// In a note, a match that lies in a list's generated marker cannot be replaced: Replace and Replace All stay
// off while every match is such a marker, and come on once a match lies in the note's own text.
TEST(DetailPage, InANoteTheReplaceButtonsAreOffWhileEveryMatchIsInAListMarker) {
    DetailFixture fixture;
    auto& shell = fixture.harness.shell();
    const auto note = fixture.store->createNote("inbox");
    const QString markdown = "- one\n- two\n";
    fixture.store->saveNoteText(note.id, markdown.toStdString(), false);
    ASSERT_NE(fixture.open(fixture.store->fetchItem(note.id)), nullptr);
    // The stand-in editor shows the note as the editor lays it out: each item behind its generated marker.
    auto* edit = UiHarness::find<QTextEdit>("test.textPreview");
    ASSERT_NE(edit, nullptr);
    markdown::MarkdownCodec::fillTextDocument(*edit->document(), markdown, std::nullopt, true);
    ASSERT_TRUE(edit->toPlainText().startsWith(QString::fromUtf8("\u2022\tone"))) << edit->toPlainText().toStdString();
    shell.documentFindRequestID = shell.documentFindRequestID() + 1;
    UiHarness::settle();
    auto* bar = UiHarness::find<ui::DocumentContentFindBar>("documentContentFindBar");
    ASSERT_NE(bar, nullptr);
    UiHarness::click(child<QAbstractButton>(bar, "find.disclosure"));
    ASSERT_TRUE(bar->replacementField()->isVisible());
    QTest::keyClicks(bar->replacementField(), "x");
    const struct {
        QString query;
        QString counter;
        bool replaces;
    } rows[] = {
        {QString::fromUtf8("\u2022"), "1/2", false},   // only the markers
        {QString::fromUtf8("\u2022\to"), "1/1", false},  // a marker and the text after it
        {"o", "1/2", true},                             // the items' own text
        {"zzz", "0/0", false},                          // nothing at all
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.query.toStdString());
        bar->searchField()->setText(row.query);
        EXPECT_EQ(bar->counterText(), row.counter);
        EXPECT_EQ(child<QAbstractButton>(bar, "find.replace")->isEnabled(), row.replaces);
        EXPECT_EQ(child<QAbstractButton>(bar, "find.replaceAll")->isEnabled(), row.replaces);
    }
    // A marker is left as it is.
    bar->searchField()->setText(QString::fromUtf8("\u2022"));
    EXPECT_EQ(shell.documentFind().replace("x", true), 0);
    EXPECT_TRUE(edit->toPlainText().startsWith(QString::fromUtf8("\u2022\tone")));
}

TEST(DetailPage, BackSwipeGoesBackAboveHalfTheWay) {
    DetailFixture fixture;
    auto& shell = fixture.harness.shell();
    const auto text = fixture.importFile("swipe.txt", "text");
    const auto markdown = fixture.importFile("notes.md", "# notes");
    ASSERT_NE(fixture.open(text), nullptr);
    // A layout of our own, 900 wide: a third of the width is 300.
    auto* content = new QWidget;
    ui::DocumentDetailLayout layout(shell, *shell.activeItem(), content);
    layout.resize(900, 600);
    layout.show();
    layout.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&layout));
    UiHarness::settle();
    struct Case {
        std::vector<int> deltas;  // content-right pixel deltas with natural scrolling
        bool goesBack;
    };
    // Reduced motion changes nothing here: the indicator still slides back.
    ui::AccessibilityPrefs::shared().setReduceMotion(true);
    // 150 = 0.5 stays; 153 = 0.51 goes back.
    for (const auto& c : {Case{{1, 149}, false}, Case{{1, 152}, true}}) {
        sendWheel(content, {c.deltas[0], 0}, Qt::ScrollBegin, true);
        ASSERT_TRUE(layout.isTrackingSwipe());
        sendWheel(content, {c.deltas[1], 0}, Qt::ScrollUpdate, true);
        EXPECT_NEAR(layout.backSwipeProgress(), (c.deltas[0] + c.deltas[1]) / 300.0, 1e-9);
        EXPECT_TRUE(layout.swipeIndicator()->isVisible());
        // The arrow's tab slides in by 1.5 times the progress, its trailing corners continuous at 18.
        QWidget* indicator = layout.swipeIndicator();
        EXPECT_EQ(indicator->x(), int(std::lround(std::min(layout.backSwipeProgress() * 1.5, 1.0) * 54 - 54)));
        test::PaintedPaths paths(indicator->size());
        indicator->render(&paths);
        int tabs = 0;
        for (const auto& painted : paths.painted())
            if (painted.filled && painted.fill == ui::palette::accent() &&
                test::PaintedPaths::sameOutline(painted.path,
                                                ui::continuousRoundedRect(QRectF(indicator->rect()), ui::CornerRadii{0, 18, 18, 0})))
                ++tabs;
        EXPECT_EQ(tabs, 1);
        sendWheel(content, {0, 0}, Qt::ScrollEnd, true);
        EXPECT_FALSE(layout.isTrackingSwipe());
        if (!c.goesBack) {
            EXPECT_GT(layout.backSwipeProgress(), 0.0);  // on its way back, not gone at once
            UiHarness::settle();
            EXPECT_TRUE(shell.activeItem().has_value());
            ASSERT_TRUE(QTest::qWaitFor([&] { return layout.backSwipeProgress() == 0; }, test::kDetailWait));
        } else {
            ASSERT_TRUE(QTest::qWaitFor([&] { return !shell.activeItem().has_value(); }, test::kDetailWait));
        }
    }
    ui::AccessibilityPrefs::shared().setReduceMotion(false);
    // Fingers to the left, a mouse wheel, a Markdown file, an open meaning editor: no swipe. The swipe has no
    // key of its own: Alt+Left leaves the item open.
    ASSERT_NE(fixture.open(text), nullptr);
    layout.setItem(*shell.activeItem());
    QTest::keyClick(&layout, Qt::Key_Left, Qt::AltModifier);
    UiHarness::settle();
    EXPECT_TRUE(shell.activeItem().has_value());
    sendWheel(content, {-20, 0}, Qt::ScrollBegin, true);
    EXPECT_FALSE(layout.isTrackingSwipe());
    sendWheel(content, {0, 0}, Qt::NoScrollPhase, true);
    EXPECT_FALSE(layout.isTrackingSwipe());
    shell.presentMeaningEditor();
    sendWheel(content, {20, 0}, Qt::ScrollBegin, true);
    EXPECT_FALSE(layout.isTrackingSwipe());
    shell.discardMeaningDraft();
    layout.setItem(markdown);
    sendWheel(content, {20, 0}, Qt::ScrollBegin, true);
    EXPECT_FALSE(layout.isTrackingSwipe());
}

// A touchpad's system swipe gesture goes back at once when it is leftwards and mostly sideways, under the
// same conditions as the tracked swipe; other gestures and other directions leave the item open.
TEST(DetailPage, ASystemSwipeGestureGoesBackAtOnce) {
    DetailFixture fixture;
    auto& shell = fixture.harness.shell();
    const auto text = fixture.importFile("gesture.txt", "text");
    const auto markdown = fixture.importFile("gesture.md", "# notes");
    auto* content = new QWidget;
    ASSERT_NE(fixture.open(text), nullptr);
    ui::DocumentDetailLayout layout(shell, *shell.activeItem(), content);
    layout.resize(900, 600);
    layout.show();
    layout.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&layout));
    UiHarness::settle();
    const auto gesture = [&](Qt::NativeGestureType type, QPointF delta) {
        const QPointF at(450, 300);
        QNativeGestureEvent event(type, QPointingDevice::primaryPointingDevice(), 3, at, at, content->mapToGlobal(at), 0,
                                  delta);
        QApplication::sendEvent(content, &event);
        UiHarness::settle();
    };
    struct Case {
        const char* what;
        Qt::NativeGestureType type;
        QPointF delta;
        std::function<void()> before, after;
        bool goesBack;
    };
    const std::vector<Case> cases{
        {"rightwards", Qt::SwipeNativeGesture, {30, 0}, {}, {}, false},
        {"mostly vertical", Qt::SwipeNativeGesture, {-10, 20}, {}, {}, false},
        {"a pan, not a swipe", Qt::PanNativeGesture, {-30, 0}, {}, {}, false},
        {"meaning editor open", Qt::SwipeNativeGesture, {-30, 0}, [&] { shell.presentMeaningEditor(); },
         [&] { shell.discardMeaningDraft(); }, false},
        {"a Markdown file", Qt::SwipeNativeGesture, {-30, 0}, [&] { layout.setItem(markdown); },
         [&] { layout.setItem(*shell.activeItem()); }, false},
        {"leftwards", Qt::SwipeNativeGesture, {-30, 4}, {}, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!shell.activeItem()) ASSERT_NE(fixture.open(text), nullptr);
        layout.setItem(*shell.activeItem());
        if (c.before) c.before();
        gesture(c.type, c.delta);
        if (c.goesBack) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return !shell.activeItem().has_value(); }, test::kDetailWait));
        } else {
            EXPECT_TRUE(shell.activeItem().has_value());
        }
        EXPECT_FALSE(layout.isTrackingSwipe());
        if (c.after) c.after();
    }
}

// Where a swipe may start: over the layout, and over the 64-high strip of the top bar right above it, in the
// active window only; over a picture only while the picture on screen is no wider than its viewport.
TEST(DetailPage, BackSwipeStartsOnlyWhereItMay) {
    DetailFixture fixture;
    auto& shell = fixture.harness.shell();
    const auto text = fixture.importFile("strip.txt", "text");
    ASSERT_NE(fixture.open(text), nullptr);
    QWidget host;
    host.resize(900, 700);
    auto* topBar = new QWidget(&host);
    topBar->setGeometry(0, 0, 900, 100);
    auto* content = new QWidget;
    auto* layout = new ui::DocumentDetailLayout(shell, *shell.activeItem(), content, &host);
    layout->setGeometry(0, 100, 900, 600);
    host.show();
    host.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&host));
    UiHarness::settle();
    const auto startsAt = [&](QWidget* target, QPoint at) {
        QWheelEvent event(at, target->mapToGlobal(at), QPoint(20, 0), QPoint(40, 0), Qt::NoButton, Qt::NoModifier,
                          Qt::ScrollBegin, true);
        QApplication::sendEvent(target, &event);
        const bool started = layout->isTrackingSwipe();
        if (started) {
            // The rest of the swipe goes to the same widget and moves the indicator.
            QWheelEvent more(at, target->mapToGlobal(at), QPoint(40, 0), QPoint(80, 0), Qt::NoButton, Qt::NoModifier,
                             Qt::ScrollUpdate, true);
            QApplication::sendEvent(target, &more);
            EXPECT_NEAR(layout->backSwipeProgress(), 60 / 300.0, 1e-9);
            QWheelEvent end(at, target->mapToGlobal(at), QPoint(0, 0), QPoint(0, 0), Qt::NoButton, Qt::NoModifier,
                            Qt::ScrollEnd, true);
            QApplication::sendEvent(target, &end);
        }
        return started;
    };
    // The top bar: the 64 above the layout (y 36…99 of the bar), not higher.
    EXPECT_TRUE(startsAt(topBar, {450, 99}));
    EXPECT_TRUE(startsAt(topBar, {450, 36}));
    EXPECT_FALSE(startsAt(topBar, {450, 35}));
    EXPECT_TRUE(startsAt(content, {450, 300}));
    // Another window is the active one: no swipe.
    {
        QWidget other;
        other.resize(200, 200);
        other.show();
        other.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
        EXPECT_FALSE(startsAt(content, {450, 300}));
        EXPECT_FALSE(startsAt(topBar, {450, 80}));
    }
    host.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&host));

    // A picture of 4000 × 3000 pixels in a viewport of 800 × 600.
    VaultItem picture = *shell.activeItem();
    picture.fileExtension = "PNG";
    layout->setItem(picture);
    struct Row {
        bool ready;
        std::optional<double> zoom;  // the user's zoom; none: fitted to the viewport
        bool starts;
    };
    for (const auto& row : {Row{true, std::nullopt, true}, Row{true, 0.2, true}, Row{true, 0.25, false},
                            Row{true, 1.0, false}, Row{false, std::nullopt, false}}) {
        shell.previewImagePixelSize = {4000, 3000};
        shell.previewImageViewport = {800, 600};
        shell.previewImageDisplayScale = 1;
        shell.previewImageReady = row.ready;
        shell.previewImageZoom = row.zoom;
        EXPECT_EQ(startsAt(content, {450, 300}), row.starts) << row.ready << " " << row.zoom.value_or(-1);
    }
    // Over a video or a sound the swipe does not start, over the inspector column beside it it does.
    ASSERT_TRUE(shell.isDocumentInspectorVisible());
    for (const char* extension : {"MOV", "mp3"}) {
        VaultItem media = text;
        media.fileExtension = extension;
        layout->setItem(media);
        UiHarness::settle();
        EXPECT_FALSE(startsAt(content, {100, 300})) << extension;
        EXPECT_TRUE(startsAt(layout->inspector(), {40, 300})) << extension;
    }
    // A view that scrolls sideways under the pointer keeps its scrolling: more than 2 wider than its viewport.
    layout->setItem(text);
    for (const auto& [extra, starts] : {std::pair{2, true}, {3, false}}) {
        QScrollArea wide(content);
        wide.setFrameShape(QFrame::NoFrame);
        wide.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        wide.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        wide.setGeometry(0, 0, 400, 300);
        auto* table = new QWidget;
        table->setFixedSize(400 + extra, 300);
        wide.setWidget(table);
        wide.show();
        UiHarness::settle();
        ASSERT_EQ(wide.horizontalScrollBar()->maximum(), extra);
        EXPECT_EQ(startsAt(table, {100, 100}), starts) << extra;
    }
    // Over a view that refuses it (a PDF without a page, or wider than itself) the swipe does not start; from
    // the view's children up.
    struct RefusingView final : QWidget, ui::BackSwipeGuard {
        using QWidget::QWidget;
        bool refuses = true;
        bool refusesBackSwipe() const override { return refuses; }
    };
    layout->setItem(text);
    auto* refusing = new RefusingView(content);
    refusing->setGeometry(0, 0, 400, 400);
    auto* inner = new QWidget(refusing);
    inner->setGeometry(0, 0, 200, 200);
    refusing->show();
    inner->show();
    UiHarness::settle();
    EXPECT_FALSE(startsAt(inner, {100, 100}));
    EXPECT_FALSE(startsAt(refusing, {300, 300}));
    refusing->refuses = false;
    EXPECT_TRUE(startsAt(inner, {100, 100}));
}

TEST(DetailPage, SequenceEdgesWalkTheNavigationList) {
    DetailFixture fixture;
    auto& shell = fixture.harness.shell();
    const auto first = fixture.importFile("one.txt", "1");
    const auto second = fixture.importFile("two.txt", "2");
    shell.items = fixture.store->fetchAllItems();
    shell.openItem(first, std::nullopt, std::vector<std::string>{first.id, second.id});
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.activeItem() && shell.activeItem()->id == first.id && !shell.isOpeningDetailItem(); },
                                test::kDetailWait));
    UiHarness::settle();
    auto* layout = layoutOf(UiHarness::find("item.detail"));
    ASSERT_NE(layout, nullptr);
    ASSERT_TRUE(layout->showsSequenceControls());
    auto* previous = layout->sequenceButton(-1);
    auto* next = layout->sequenceButton(+1);
    EXPECT_FALSE(previous->isEnabled());  // the first of the list
    EXPECT_TRUE(next->isEnabled());
    UiHarness::hover(previous->parentWidget());
    EXPECT_EQ(layout->hoveredSequenceEdge(), -1);
    {
        // Hovered at the first item, the previous arrow stays invisible.
        QImage painted(previous->size(), QImage::Format_ARGB32_Premultiplied);
        painted.fill(Qt::transparent);
        previous->render(&painted, QPoint(), QRegion(), QWidget::RenderFlags());
        int opaque = 0;
        for (int y = 0; y < painted.height(); ++y)
            for (int x = 0; x < painted.width(); ++x)
                if (qAlpha(painted.pixel(x, y)) > 0) ++opaque;
        EXPECT_EQ(opaque, 0);
    }
    UiHarness::hover(next->parentWidget());
    EXPECT_EQ(layout->hoveredSequenceEdge(), +1);
    UiHarness::unhover(previous->parentWidget());  // leaving the other side keeps this one
    EXPECT_EQ(layout->hoveredSequenceEdge(), +1);
    // The shown arrow's rounded plate is the whole 44 × 56 button, its shadow outside it.
    {
        QImage painted(next->size(), QImage::Format_ARGB32_Premultiplied);
        painted.fill(Qt::transparent);
        next->render(&painted, QPoint(), QRegion(), QWidget::RenderFlags());
        const auto plate = [&painted](QPoint from, QPoint step) {
            int count = 0;
            for (QPoint at = from; painted.rect().contains(at); at += step)
                if (qAlpha(painted.pixel(at)) > 150) ++count;
            return count;
        };
        EXPECT_GE(plate({0, painted.height() / 2}, {1, 0}), 43);
        EXPECT_LE(plate({0, painted.height() / 2}, {1, 0}), 45);
        EXPECT_GE(plate({painted.width() / 2, 0}, {0, 1}), 55);
        EXPECT_LE(plate({painted.width() / 2, 0}, {0, 1}), 57);
    }
    // The plate and each layer of its shadow (8 of blur, 2 down) have continuous corners: 12 for the plate,
    // growing by half the layer's spread for the shadow.
    {
        test::PaintedPaths paths(next->size());
        next->render(&paths);
        const QRectF box((next->width() - 44) / 2.0, (next->height() - 56) / 2.0, 44, 56);
        const auto paintedOnce = [&paths](const QPainterPath& outline) {
            int found = 0;
            for (const auto& painted : paths.painted())
                if (painted.filled && test::PaintedPaths::sameOutline(painted.path, outline)) ++found;
            return found;
        };
        EXPECT_EQ(paintedOnce(ui::continuousRoundedRect(box, 12)), 1);
        for (const double step : {8.0, 6.0, 4.0, 2.0})
            EXPECT_EQ(paintedOnce(ui::continuousRoundedRect(
                          box.translated(0, 2).adjusted(-step / 2, -step / 2, step / 2, step / 2), 12 + step / 2)),
                      1)
                << "shadow layer " << step;
    }
    for (const auto appearance : {ui::ThemeAppearance::light, ui::ThemeAppearance::dark}) {
        fixture.harness.setAppearance(appearance);
        UiHarness::settle();
        fixture.harness.grab("detail", std::string("detail-next-arrow-") +
                                           (appearance == ui::ThemeAppearance::light ? "light" : "dark"), next->parentWidget());
    }
    fixture.harness.setAppearance(ui::ThemeAppearance::light);
    UiHarness::click(next);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.activeItem() && shell.activeItem()->id == second.id && !shell.isOpeningDetailItem(); },
                                test::kDetailWait));
    EXPECT_EQ(shell.detailNavigationIDs(), (std::vector<std::string>{first.id, second.id}));
}

// The previous/next edges are 64-wide columns 16 in from the content's sides and 12 from its top and bottom,
// leaving 42 more at the bottom for a picture's footer and 48 for a sound's player.
TEST(DetailPage, TheSequenceEdgesLeaveRoomForThePreviewsFooter) {
    DetailFixture fixture;
    auto& shell = fixture.harness.shell();
    const auto text = fixture.importFile("edges.txt", "text");
    ASSERT_NE(fixture.open(text), nullptr);
    ASSERT_TRUE(shell.isDocumentInspectorVisible());
    const struct {
        const char* extension;
        int bottom;
    } rows[] = {{"txt", 0}, {"PNG", 42}, {"mp3", 48}, {"mov", 0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.extension);
        VaultItem item = text;
        item.fileExtension = row.extension;
        ui::DocumentDetailLayout layout(shell, item, new QWidget);
        layout.resize(900, 600);
        layout.show();
        UiHarness::settle();
        ASSERT_TRUE(layout.showsSequenceControls());
        const int contentWidth = 900 - int(std::lround(layout.inspectorWidth()));
        const QRect previous = layout.sequenceButton(-1)->parentWidget()->geometry();
        const QRect next = layout.sequenceButton(+1)->parentWidget()->geometry();
        EXPECT_EQ(previous, QRect(16, 12, 64, 600 - 24 - row.bottom));
        EXPECT_EQ(next, QRect(contentWidth - 16 - 64, 12, 64, 600 - 24 - row.bottom));
    }
}

// The inspector column comes in from the trailing edge while it fades in, the content giving up the width
// it covers, and rests within its 0.2 s; a toggle on the way turns it back from where it stands; under reduce
// motion it is at rest at once.
TEST(DetailPage, TheInspectorColumnSlidesAndFadesInFromTheTrailingEdge) {
    DetailFixture fixture;
    auto& shell = fixture.harness.shell();
    const auto item = fixture.importFile("column.txt", "the column beside this text");
    auto* page = fixture.open(item);
    ASSERT_NE(page, nullptr);
    auto* layout = page->findChild<ui::DocumentDetailLayout*>();
    ASSERT_NE(layout, nullptr);
    QWidget* inspector = layout->inspector();
    QWidget* content = layout->content();
    ASSERT_TRUE(inspector && content);
    const int columnWidth = int(std::lround(layout->inspectorWidth()));
    const int restingX = layout->width() - columnWidth;
    const auto opacity = [&] {
        auto* fade = qobject_cast<QGraphicsOpacityEffect*>(inspector->graphicsEffect());
        return fade ? fade->opacity() : 1.0;
    };
    const auto atRest = [&] {
        return inspector->isVisible() && inspector->x() == restingX && inspector->width() == columnWidth &&
               !inspector->graphicsEffect() && content->width() == restingX;
    };
    ASSERT_TRUE(atRest());
    auto* motion = layout->findChild<QVariantAnimation*>(QStringLiteral("detail.inspector.motion"));
    ASSERT_NE(motion, nullptr);
    // The slide is set to the moment a test looks at rather than caught by sampling, which a busy machine
    // can step over; the waits for rest end as soon as it holds.
    const auto holdAt = [&](int milliseconds) {
        motion->pause();
        motion->setCurrentTime(milliseconds);
    };
    for (const bool reduceMotion : {false, true}) {
        SCOPED_TRACE(reduceMotion ? "reduced motion" : "motion");
        ui::AccessibilityPrefs::shared().setReduceMotion(reduceMotion);
        shell.isDocumentInspectorVisible = false;
        ASSERT_TRUE(QTest::qWaitFor([&] { return !inspector->isVisible(); }, 10'000));
        EXPECT_EQ(content->width(), layout->width());
        shell.isDocumentInspectorVisible = true;
        if (reduceMotion) {
            EXPECT_NE(motion->state(), QAbstractAnimation::Running);
            EXPECT_TRUE(atRest());
            continue;
        }
        EXPECT_EQ(motion->state(), QAbstractAnimation::Running);
        EXPECT_TRUE(inspector->isVisible());
        EXPECT_GT(inspector->x(), restingX);
        EXPECT_LT(opacity(), 1.0);
        // On its way, half its time in: just after the content, partly see-through.
        EXPECT_EQ(motion->duration(), 200);
        holdAt(100);
        EXPECT_GT(layout->inspectorPresentation(), 0.0);
        EXPECT_LT(layout->inspectorPresentation(), 1.0);
        EXPECT_GT(inspector->x(), restingX);
        EXPECT_LT(inspector->x(), layout->width());
        EXPECT_EQ(content->width(), inspector->x());
        EXPECT_GT(opacity(), 0.0);
        EXPECT_LT(opacity(), 1.0);
        const auto folder = UiHarness::artifactsDirectory() / "detail";
        std::filesystem::create_directories(folder);
        layout->window()->grab().save(
            QString::fromStdString((folder / "detail-inspector-sliding-in-light-en.png").string()), "PNG");
        motion->resume();
        EXPECT_TRUE(QTest::qWaitFor(atRest, 10'000));
    }
    ui::AccessibilityPrefs::shared().setReduceMotion(false);
    // Turned back on its way out: no jump, and it comes back to rest.
    shell.isDocumentInspectorVisible = false;
    ASSERT_EQ(motion->state(), QAbstractAnimation::Running);
    holdAt(60);
    EXPECT_GT(layout->inspectorPresentation(), 0.0);
    EXPECT_LT(layout->inspectorPresentation(), 1.0);
    ASSERT_TRUE(inspector->isVisible());
    const int x = inspector->x();
    EXPECT_GT(x, restingX);
    shell.isDocumentInspectorVisible = true;
    EXPECT_EQ(motion->state(), QAbstractAnimation::Running);
    EXPECT_TRUE(inspector->isVisible());
    EXPECT_NEAR(inspector->x(), x, 2);
    EXPECT_LT(opacity(), 1.0);
    EXPECT_TRUE(QTest::qWaitFor(atRest, 10'000));
}

// Beside the microphone the button clears the draft: in English it says so, while the Trash's button of the
// same Chinese word still empties the Trash.
TEST(DetailPage, TheMeaningEditorsClearButtonSaysClear) {
    DetailFixture fixture("en-US");
    const auto item = fixture.importFile("meaning.txt", "x");
    ASSERT_NE(fixture.open(item), nullptr);
    auto* inspector = UiHarness::find<ui::DocumentInspectorView>("document.inspector");
    ASSERT_NE(inspector, nullptr);
    UiHarness::click(child<QAbstractButton>(inspector, "item.meaning.open"));
    UiHarness::settle();
    auto* modal = UiHarness::find<ui::MeaningEditorModal>("modal.meaning");
    ASSERT_NE(modal, nullptr);
    auto* clear = modal->findChild<QAbstractButton*>("item.meaning.clear");
    ASSERT_NE(clear, nullptr);
    EXPECT_EQ(clear->text(), "Clear");
    EXPECT_EQ(ui::detailText("清空"), "Empty");
    // The field sits in a 154-point frame with continuous corners of radius 6 and the border colour at 80 %.
    auto* frame = qobject_cast<ui::ContinuousCornerFrame*>(modal->editor()->parentWidget());
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->radius(), 6);
    EXPECT_EQ(frame->height(), 154);
    EXPECT_EQ(frame->fillColor(), ui::palette::themeChromeColor());
    EXPECT_EQ(frame->borderColor(), ui::palette::withOpacity(ui::palette::themeBorderColor(), 0.8));
    EXPECT_EQ(frame->borderWidth(), 1);
    modal->editor()->setPlainText("draft");
    // The text is inset 8 points on the left and at the top.
    QTextCursor start(modal->editor()->document());
    EXPECT_EQ(modal->editor()->viewport()->mapTo(modal->editor(), modal->editor()->cursorRect(start).topLeft()),
              QPoint(8, 8));
    UiHarness::click(clear);
    EXPECT_TRUE(modal->editor()->toPlainText().isEmpty());
    fixture.harness.grab("detail", "detail-meaning-clear-en");
}

// Closing the meaning editor with unsaved words (its close button, "取消" or Escape) drops them without a
// question: the stored meaning stays and the draft goes back to it.
TEST(DetailPage, ClosingTheMeaningEditorDropsTheDraftWithoutAsking) {
    DetailFixture fixture;
    auto& shell = fixture.harness.shell();
    const auto stored = fixture.importFile("kept.txt", "x");
    fixture.store->setMeaning(stored.id, "kept words");
    ASSERT_NE(fixture.open(fixture.store->fetchItem(stored.id)), nullptr);
    enum class Way { closeButton, cancelButton, escape };
    const struct {
        const char* what;
        Way way;
    } rows[] = {{"close button", Way::closeButton}, {"cancel", Way::cancelButton}, {"Escape", Way::escape}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto* inspector = UiHarness::find<ui::DocumentInspectorView>("document.inspector");
        ASSERT_NE(inspector, nullptr);
        UiHarness::click(child<QAbstractButton>(inspector, "item.meaning.open"));
        UiHarness::settle();
        auto* modal = UiHarness::find<ui::MeaningEditorModal>("modal.meaning");
        ASSERT_NE(modal, nullptr);
        modal->editor()->setPlainText("unsaved words");
        ASSERT_TRUE(shell.meaningHasUnsavedChanges());
        if (row.way == Way::closeButton) UiHarness::click(modal->closeButton());
        if (row.way == Way::cancelButton) UiHarness::click(modal->cancelButton());
        if (row.way == Way::escape) QTest::keyClick(modal->editor(), Qt::Key_Escape);
        UiHarness::settle();
        EXPECT_FALSE(shell.isMeaningEditorPresented());
        for (QWidget* shown : QApplication::topLevelWidgets())
            EXPECT_FALSE(qobject_cast<QMessageBox*>(shown) && shown->isVisible()) << "no question";
        EXPECT_EQ(shell.meaningDraft(), "kept words");
        EXPECT_FALSE(shell.meaningHasUnsavedChanges());
        EXPECT_EQ(fixture.store->fetchItem(stored.id).meaning, "kept words");
        // The layer fades out before the next one opens.
        ASSERT_TRUE(QTest::qWaitFor([] { return !UiHarness::find("modal.meaning"); }, test::kDetailWait));
    }
}

TEST(DetailPage, MeaningEditorKeepsTo256Characters) {
    DetailFixture fixture("zh-Hans-CN");
    auto& shell = fixture.harness.shell();
    const auto item = fixture.importFile("meaning.txt", "x");
    ASSERT_NE(fixture.open(item), nullptr);
    auto* inspector = UiHarness::find<ui::DocumentInspectorView>("document.inspector");
    ASSERT_NE(inspector, nullptr);
    auto* copy = child<QAbstractButton>(inspector, "item.meaning.copy");
    ASSERT_NE(copy, nullptr);
    EXPECT_FALSE(copy->isEnabled());  // nothing to copy yet
    // Opening the editor stops a reading under way through the shell's reader.
    int stops = 0;
    shell.isReadingAloudActive = [] { return true; };
    shell.stopReadingAloud = [&stops] { ++stops; };
    UiHarness::click(child<QAbstractButton>(inspector, "item.meaning.open"));
    UiHarness::settle();
    EXPECT_EQ(stops, 1);
    shell.stopReadingAloud = {};
    auto* modal = UiHarness::find<ui::MeaningEditorModal>("modal.meaning");
    ASSERT_NE(modal, nullptr);
    // The window's modal frame: its 32-point close button, named for this editor, and its footer buttons.
    EXPECT_EQ(modal->closeButton()->objectName(), "modal.close");
    EXPECT_EQ(modal->closeButton()->size(), QSize(32, 32));
    EXPECT_EQ(modal->closeButton()->accessibleName(), ui::detailText("关闭我的定义窗口"));
    // "清空" in the 13-point system font.
    auto* clear = qobject_cast<ui::KitButton*>(modal->findChild<QAbstractButton*>("item.meaning.clear"));
    ASSERT_NE(clear, nullptr);
    EXPECT_EQ(clear->labelFont().pixelSize(), 13);
    EXPECT_EQ(clear->labelFont().weight(), QFont::Normal);
    for (QAbstractButton* button : {modal->cancelButton(), modal->saveButton()}) {
        EXPECT_EQ(button->height(), 36) << button->objectName().toStdString();
        EXPECT_GE(button->width(), 90) << button->objectName().toStdString();
    }
    const QString family = QString::fromUtf8("👨‍👩‍👧‍👦");
    modal->editor()->setPlainText(family.repeated(257));
    EXPECT_FALSE(modal->saveButton()->isEnabled());
    EXPECT_FALSE(modal->overLimitNote()->isHidden());
    EXPECT_EQ(modal->overLimitNote()->text(), ui::detailText("已超过限制"));
    EXPECT_EQ(modal->counter()->palette().color(QPalette::WindowText), ui::palette::red());
    fixture.harness.grab("detail", "detail-meaning-over-limit-zh-Hans");
    // The draft follows the field; a draft changed elsewhere while the editor shows leaves the field alone.
    EXPECT_EQ(shell.meaningDraft(), family.repeated(257).toStdString());
    shell.setMeaningDraft("changed elsewhere");
    UiHarness::settle();
    EXPECT_EQ(modal->editor()->toPlainText(), family.repeated(257));
    modal->editor()->setPlainText(family.repeated(256));
    EXPECT_TRUE(modal->saveButton()->isEnabled());
    EXPECT_TRUE(modal->overLimitNote()->isHidden());
    EXPECT_NE(modal->counter()->palette().color(QPalette::WindowText), ui::palette::red());
    {
        // While the save runs the field, dictation, clear and both footer buttons are off; the close button is not.
        test::StoreHold hold(*fixture.store);
        UiHarness::click(modal->saveButton());
        UiHarness::settle();
        ASSERT_TRUE(shell.isMeaningEditorPresented());
        EXPECT_FALSE(modal->editor()->isEnabled());
        for (const char* name : {"item.meaning.voice-start", "item.meaning.clear", "item.meaning.cancel", "item.meaning.save"})
            EXPECT_FALSE(modal->findChild<QAbstractButton*>(name)->isEnabled()) << name;
        EXPECT_TRUE(modal->closeButton()->isEnabled());
    }
    // The save refreshes the importance scores first; their full pass keeps its notice up for 1.5 s of the
    // page's clock.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            fixture.harness.clock().advance(std::chrono::milliseconds(100));
            return !shell.isMeaningEditorPresented();
        },
        test::kDetailWait));
    EXPECT_EQ(fixture.store->fetchItem(item.id).meaning, family.repeated(256).toStdString());
}

}  // namespace
}  // namespace tessaril

namespace tessaril {
namespace {

using test::DetailFixture;
using test::UiHarness;

struct Look {
    std::string language;
    std::string code;
    std::string fileName;
    std::string toast;
};

class DetailLooks : public ::testing::TestWithParam<Look> {};

TEST_P(DetailLooks, PageWithInspectorFindBarToastAndHoverCard) {
    const Look look = GetParam();
    DetailFixture fixture(look.language, {1280, 860});
    auto& shell = fixture.harness.shell();
    const auto item = fixture.importFile(look.fileName, "The quarterly report shows growth. 季度报告显示增长。\nreport report");
    // The linked chart's picture comes from a real thumbnail service, in the row and in its hover card.
    shell.installThumbnailService(std::make_shared<thumbnails::ThumbnailService>(
        fixture.store, thumbnails::ThumbnailCacheLayout{fixture.harness.root() / "thumbnails"}));
    const auto linked = fixture.importFile("chart-2026.png", test::pngBytes({480, 320}, QColor(40, 160, 90)));
    fixture.store->createTag(look.code == "en" ? "Quarterly reports board review" : "季度报告与其他很长的标签名称");
    const auto tags = fixture.store->fetchTagsWithUsage();
    ASSERT_FALSE(tags.empty());
    fixture.store->updateTagAssignments({item.id}, {tags.front().id}, {});
    fixture.store->addManualLinks(item.id, {linked.id});
    fixture.store->setMeaning(item.id, look.code == "en" ? "The plan we present to the board." : "向董事会汇报的计划。");
    QWidget* page = fixture.open(fixture.store->fetchItem(item.id));
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shell.detailCustomLinks().empty() && !shell.detailTags().empty(); },
                                test::kDetailWait));
    UiHarness::settle();
    shell.documentFindRequestID = shell.documentFindRequestID() + 1;
    UiHarness::settle();
    auto* bar = UiHarness::find<ui::DocumentContentFindBar>("documentContentFindBar");
    ASSERT_NE(bar, nullptr);
    QTest::keyClicks(bar->searchField(), "report");
    EXPECT_EQ(bar->counterText(), "1/3");
    // 450 wide (with 10 of shadow room at each side) over a content that has the room.
    ASSERT_GE(bar->parentWidget()->width() - 301, 450 + 32);
    EXPECT_EQ(bar->width(), 450 + 2 * 10);
    shell.postLightNotification(LightNotificationKind::success, look.toast);
    UiHarness::settle();
    auto* inspector = UiHarness::find<ui::DocumentInspectorView>("document.inspector");
    ASSERT_NE(inspector, nullptr);
    EXPECT_EQ(inspector->width(), 301);
    // A tag's remove button: the secondary "minus.circle", named for the tag, its tooltip below it.
    {
        auto* remove = qobject_cast<ui::ChromeButton*>(inspector->findChild<QAbstractButton*>("item.tag.remove"));
        ASSERT_NE(remove, nullptr);
        EXPECT_EQ(remove->symbol(), "minus.circle");
        EXPECT_EQ(remove->foregroundColor(), ui::palette::secondaryText());
        EXPECT_EQ(remove->accessibleName(), ui::detailTemplate("item.removeTag", {tags.front().name}));
        EXPECT_EQ(ui::attachedTooltip(remove), ui::detailText("从当前文件移除标签"));
        // A plain button: under the pointer it looks just as it did, with no fill behind the symbol.
        const QImage resting = remove->grab().toImage();
        UiHarness::hover(remove);
        UiHarness::settle();
        ASSERT_TRUE(remove->underMouse());
        EXPECT_EQ(remove->grab().toImage(), resting);
    }
    // The path actions and the add buttons of tags and links are set in the 11-point system font.
    for (const char* name : {"detail.path.move", "detail.path.reveal", "detail.path.open", "item.tag.add", "links.custom.add"}) {
        auto* button = qobject_cast<ui::KitButton*>(inspector->findChild<QAbstractButton*>(name));
        ASSERT_NE(button, nullptr) << name;
        EXPECT_EQ(button->labelFont().pixelSize(), 11) << name;
        EXPECT_EQ(button->labelFont().weight(), QFont::Normal) << name;
    }
    // Under the pointer the Open With label is 0.12 less bright and underlined in that colour.
    {
        auto* openWith = inspector->findChild<QAbstractButton*>("detail.path.openWith");
        ASSERT_NE(openWith, nullptr);
        UiHarness::hover(openWith);
        UiHarness::settle();
        ASSERT_TRUE(openWith->underMouse());
        const QImage shot = openWith->grab().toImage();
        const QColor hovered = ui::palette::withBrightness(ui::palette::accent(), -0.12);
        int inHoveredColour = 0;
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x) {
                const QColor c = shot.pixelColor(x, y);
                if (std::abs(c.red() - hovered.red()) + std::abs(c.green() - hovered.green()) +
                        std::abs(c.blue() - hovered.blue()) <= 6)
                    ++inHoveredColour;
            }
        EXPECT_GE(inHoveredColour, 10);  // at least the underline under the three dots
        UiHarness::unhover(openWith);
        UiHarness::settle();
    }
    for (const auto appearance : {ui::ThemeAppearance::light, ui::ThemeAppearance::dark}) {
        fixture.harness.setAppearance(appearance);
        UiHarness::settle();
        // The inspector builds its blocks again in the other appearance.
        auto* thumbnail = inspector->findChild<ui::DetailLinkedFileThumbnail*>("linked.thumbnail");
        ASSERT_NE(thumbnail, nullptr);
        ASSERT_TRUE(QTest::qWaitFor([&] { return thumbnail->thumbnailImage().has_value(); }, test::kDetailWait));
        const std::string mode = appearance == ui::ThemeAppearance::light ? "light" : "dark";
        fixture.harness.grab("detail", "detail-page-" + mode + "-" + look.code);
        inspector->ensureWidgetVisible(thumbnail);
        UiHarness::settle();
        fixture.harness.grab("detail", "detail-linked-rows-" + mode + "-" + look.code, inspector);
        UiHarness::hover(thumbnail);
        UiHarness::settle();
        ASSERT_TRUE(thumbnail->isCardShown());
        fixture.harness.grab("detail", "detail-hovercard-" + mode + "-" + look.code, thumbnail->card());
        // A click anywhere hides the card.
        UiHarness::click(bar->searchField());
        EXPECT_FALSE(thumbnail->isCardShown());
        UiHarness::unhover(thumbnail);
    }
    // Hiding the inspector while a card shows leaves no card on screen.
    fixture.harness.setAppearance(ui::ThemeAppearance::light);
    auto* thumbnail = inspector->findChild<ui::DetailLinkedFileThumbnail*>("linked.thumbnail");
    ASSERT_NE(thumbnail, nullptr);
    UiHarness::hover(thumbnail);
    ASSERT_TRUE(thumbnail->isCardShown());
    QPointer<ui::LinkedFilePreviewCard> card = thumbnail->card();
    shell.isDocumentInspectorVisible = false;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !inspector->isVisible(); }, 10'000));
    EXPECT_TRUE(!card || !card->isVisible());
    shell.isDocumentInspectorVisible = true;
}

INSTANTIATE_TEST_SUITE_P(Languages, DetailLooks,
                         ::testing::Values(Look{"en-US", "en",
                                                "Quarterly report for the board with a very long name that wraps (final).txt",
                                                "Saved"},
                                           Look{"zh-Hans-CN", "zh-Hans", "季度报告 2026 最终版本（董事会审阅稿，请勿外传）.txt",
                                                "已保存"}),
                         [](const auto& info) { return info.param.code == "en" ? "English" : "SimplifiedChinese"; });

}  // namespace
}  // namespace tessaril
