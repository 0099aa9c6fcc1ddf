// The editor's automatic scrolling over a real, shown text view: the reading origin restored after layout and
// clamped to the text, a pending fragment winning over it, and the return to top with its refusals.

#include <gtest/gtest.h>

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QNativeGestureEvent>
#include <QPointingDevice>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>

#include "markdown/model/MarkdownExtensionCommands.hpp"
#include "markdown/model/MarkdownOutline.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "ui/editor/MarkdownEditorScrollView.hpp"
#include "ui/editor/MarkdownFindIndicator.hpp"
#include "ui/editor/MarkdownNativeTextView.hpp"
#include "ui/kit/AccessibilityPrefs.hpp"
#include "ui/kit/Theme.hpp"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

namespace tessaril::ui::editor {
namespace {

constexpr int kWait = 30'000;

class EditorScrollViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        environment.useXdgSandbox(root.path());
        platform::SettingsStore::standard()->set("appLanguage", "en-US");
        QString markdown;
        for (int i = 1; i <= 80; ++i) {
            if (i == 60) markdown += QStringLiteral("## Far heading\n\n");
            markdown += QStringLiteral("Paragraph %1 of a long note that needs scrolling.\n\n").arg(i);
        }
        host = std::make_unique<QWidget>();
        host->resize(600, 400);
        view = new MarkdownNativeTextView(host.get());
        view->setGeometry(0, 0, 600, 400);
        view->setDocumentURL(QUrl::fromLocalFile(QString::fromStdString((root / "note.md").string())));
        view->loadMarkdown(markdown);
        host->show();
        settle();
        scroll = MarkdownEditorScrollView::of(view);
        bar = view->verticalScrollBar();
    }
    void TearDown() override {
        AccessibilityPrefs::shared().setReduceMotion(false);
        setCurrentAppearance(ThemeAppearance::light);
    }
    static void settle() {
        for (int i = 0; i < 5; ++i) QApplication::processEvents();
    }

    test::TempDir root{"editor-scroll"};
    test::ScopedEnvironment environment;
    std::unique_ptr<QWidget> host;
    MarkdownNativeTextView* view = nullptr;
    MarkdownEditorScrollView* scroll = nullptr;
    QScrollBar* bar = nullptr;
};

TEST_F(EditorScrollViewTest, TheReadingOriginIsRestoredAfterLayoutWithinTheText) {
    EXPECT_EQ(MarkdownEditorScrollView::of(view), scroll);
    // Lines wider than the view, so that the note can also be scrolled sideways.
    view->setLineWrapMode(QTextEdit::FixedPixelWidth);
    view->setLineWrapColumnOrWidth(1600);
    settle();
    QScrollBar* across = view->horizontalScrollBar();
    ASSERT_GT(bar->maximum(), 1000);
    ASSERT_GT(across->maximum(), 300);
    const struct {
        QPointF origin;
        int expected;  // -1: the bottom
    } rows[] = {{{0, 800}, 800}, {{250, 1e7}, -1}, {{-40, -50}, 0}, {{400, 300}, 300}};
    for (const auto& row : rows) {
        // Wherever the view was scrolled sideways, the restored origin is at the left edge: x is not used.
        across->setValue(200);
        scroll->setPendingReadingOrigin(row.origin);
        // Reported as pending, both coordinates, until it applies, so a position saved meanwhile is not lost.
        EXPECT_EQ(scroll->reportedScrollOrigin(), row.origin);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !scroll->pendingReadingOrigin(); }, kWait));
        EXPECT_EQ(bar->value(), row.expected < 0 ? bar->maximum() : row.expected) << row.origin.y();
        EXPECT_EQ(across->value(), 0) << row.origin.x();
        EXPECT_EQ(scroll->reportedScrollOrigin(), QPointF(across->value(), bar->value()));
    }
}

TEST_F(EditorScrollViewTest, APendingFragmentWinsOverTheReadingOrigin) {
    const auto entries = markdown::MarkdownOutlineEntry::outline(view->text());
    ASSERT_EQ(entries.size(), 1);
    bar->setValue(0);
    scroll->setPendingReadingOrigin(QPointF(0, 300));
    scroll->setPendingFragment(entries[0].anchor);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !scroll->pendingFragment(); }, kWait));
    EXPECT_FALSE(scroll->pendingReadingOrigin());
    EXPECT_EQ(view->selectedRange().location, entries[0].range.location);
    EXPECT_GT(bar->value(), 300);  // the heading is far below the saved origin
    // A fragment that names nothing moves nothing, and the origin stays dropped.
    bar->setValue(120);
    scroll->setPendingReadingOrigin(QPointF(0, 600));
    scroll->setPendingFragment(QStringLiteral("no-such-heading"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !scroll->pendingFragment(); }, kWait));
    EXPECT_FALSE(scroll->pendingReadingOrigin());
    EXPECT_EQ(bar->value(), 120);
}

// A link to a heading (through the text view's link handling) and the outline's reveal (through the scroll
// view) both move to the heading, stop what would scroll away from it, and mark it with the find indicator
// until the text scrolls.
TEST_F(EditorScrollViewTest, MovingToAHeadingStopsTheAutomaticScrollingAndMarksTheHeading) {
    const auto entries = markdown::MarkdownOutlineEntry::outline(view->text());
    ASSERT_EQ(entries.size(), 1);
    const markdown::TextRange heading = entries[0].range;
    const struct {
        const char* name;
        ThemeAppearance appearance;
        std::function<bool()> move;
    } routes[] = {
        {"link-light", ThemeAppearance::light,
         [&] {
             return markdown::MarkdownExtensionCommands::handleLinkClick(view->commandView(),
                                                                         QVariant(QStringLiteral("#far-heading")));
         }},
        {"outline-dark", ThemeAppearance::dark, [&] { return scroll->revealFragment(entries[0].anchor); }},
    };
    for (const auto& route : routes) {
        setCurrentAppearance(route.appearance);
        view->refreshAppearance();
        bar->setValue(900);
        scroll->returnToTop();
        ASSERT_TRUE(scroll->isReturningToTop()) << route.name;
        scroll->setPendingReadingOrigin(QPointF(0, 100));
        ASSERT_TRUE(route.move()) << route.name;
        EXPECT_FALSE(scroll->isReturningToTop()) << route.name;
        EXPECT_FALSE(scroll->pendingReadingOrigin()) << route.name;
        EXPECT_EQ(view->selectedRange(), (markdown::TextRange{heading.location, 0})) << route.name;
        settle();
        auto* indicator = view->findChild<MarkdownFindIndicator*>(QStringLiteral("markdownFindIndicator"));
        ASSERT_NE(indicator, nullptr) << route.name;
        const QList<QRectF> shown = indicator->shownRects();
        ASSERT_EQ(shown.size(), 1) << route.name << ": one band over the heading's one line";
        const QRectF line = view->rangeRect(heading);
        EXPECT_TRUE(view->viewport()->rect().contains(shown[0].toRect())) << route.name << ": on screen";
        EXPECT_NEAR(shown[0].center().y(), line.center().y(), line.height() / 2) << route.name;
        // Over the heading's text, not the whole width of its paragraph.
        EXPECT_LT(shown[0].width(), view->viewport()->width() / 2) << route.name;
        EXPECT_GT(shown[0].width(), 40) << route.name;
        const char* source = std::getenv("TESSARIL_SOURCE_DIR");
        const auto folder = std::filesystem::path(source ? source : ".") / "test-artifacts" / "editor-scroll";
        std::filesystem::create_directories(folder);
        host->grab().save(QString::fromStdString((folder / (std::string("find-indicator-") + route.name + ".png")).string()));
        bar->setValue(bar->value() - 40);
        EXPECT_TRUE(indicator->shownRects().isEmpty()) << route.name << ": gone once the text scrolls";
    }
}

TEST_F(EditorScrollViewTest, ReturnToTopFinishesAtOnceWithReduceMotionAndAWheelStopsIt) {
    int completions = 0;
    // With reduce motion the first frame does it all.
    AccessibilityPrefs::shared().setReduceMotion(true);
    bar->setValue(900);
    view->setSelectedRange(markdown::TextRange{500, 0});
    scroll->returnToTop([&] { ++completions; });
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(bar->value(), 0);
    EXPECT_EQ(view->selectedRange().location, 0);
    EXPECT_FALSE(scroll->isReturningToTop());

    // Animated: a wheel turn stops it where it is, without the completion.
    AccessibilityPrefs::shared().setReduceMotion(false);
    bar->setValue(900);
    scroll->returnToTop([&] { ++completions; });
    EXPECT_TRUE(scroll->isReturningToTop());
    QWheelEvent wheel(QPointF(50, 50), view->viewport()->mapToGlobal(QPointF(50, 50)), QPoint(), QPoint(0, -120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(view->viewport(), &wheel);
    EXPECT_FALSE(scroll->isReturningToTop());
    EXPECT_EQ(completions, 1);
    // So does one over the scroll bar.
    bar->setValue(900);
    scroll->returnToTop([&] { ++completions; });
    ASSERT_TRUE(scroll->isReturningToTop());
    QWheelEvent overBar(QPointF(2, 50), bar->mapToGlobal(QPointF(2, 50)), QPoint(), QPoint(0, -120), Qt::NoButton,
                        Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(bar, &overBar);
    EXPECT_FALSE(scroll->isReturningToTop());
    EXPECT_EQ(completions, 1);

    // Run to its end, it lands on the top and completes once.
    bar->setValue(900);
    scroll->returnToTop([&] { ++completions; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return completions == 2; }, kWait));
    EXPECT_EQ(bar->value(), 0);
    EXPECT_FALSE(scroll->isReturningToTop());
}

// A return to top leaves the note at its top-left corner with the caret at its start and the focus in it. From
// the corner itself the first frame does it all; an offset on either axis is animated away.
TEST_F(EditorScrollViewTest, ReturnToTopEndsAtTheTopLeftCornerAndFromThereFinishesAtOnce) {
    view->setLineWrapMode(QTextEdit::FixedPixelWidth);
    view->setLineWrapColumnOrWidth(1600);
    settle();
    QScrollBar* across = view->horizontalScrollBar();
    ASSERT_GT(bar->maximum(), 1000);
    ASSERT_GT(across->maximum(), 300);
    auto* other = new QLineEdit(host.get());
    other->setGeometry(0, 0, 10, 10);
    other->show();
    const struct {
        QPoint start;
        bool animated;
    } rows[] = {{{0, 0}, false}, {{300, 0}, true}, {{300, 900}, true}, {{0, 900}, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.start.x() << "," << row.start.y());
        view->setSelectedRange(markdown::TextRange{500, 0});
        other->setFocus();
        across->setValue(row.start.x());
        bar->setValue(row.start.y());
        int completions = 0;
        scroll->returnToTop([&] { ++completions; });
        EXPECT_EQ(scroll->isReturningToTop(), row.animated);
        EXPECT_EQ(completions, row.animated ? 0 : 1);
        ASSERT_TRUE(QTest::qWaitFor([&] { return completions == 1; }, kWait));
        EXPECT_EQ(across->value(), 0);
        EXPECT_EQ(bar->value(), 0);
        EXPECT_EQ(view->selectedRange(), (markdown::TextRange{0, 0}));
        EXPECT_EQ(host->focusWidget(), view);
        EXPECT_FALSE(scroll->isReturningToTop());
    }
}

// The animation follows one note in one window: another note opened meanwhile, the note closed, or the view
// leaving its window stops it where it is, without the caret moving and without the completion. No note on
// either side counts as the same note.
TEST_F(EditorScrollViewTest, AnotherNoteOrTheViewLeavingStopsTheReturnToTopWithoutItsCompletion) {
    const QUrl note = *view->documentURL();
    const QUrl other = QUrl::fromLocalFile(QString::fromStdString((root / "other.md").string()));
    const struct {
        const char* name;
        std::optional<QUrl> opened;
        std::function<void()> change;
        bool completes;
    } rows[] = {
        {"another note", note, [&] { view->setDocumentURL(other); }, false},
        {"the note closed", note, [&] { view->setDocumentURL(std::nullopt); }, false},
        {"a note where there was none", std::nullopt, [&] { view->setDocumentURL(note); }, false},
        {"the view left its window", note, [&] { view->hide(); }, false},
        {"the same note set again", note, [&] { view->setDocumentURL(note); }, true},
        {"no note before and after", std::nullopt, [] {}, true},
    };
    for (const auto& row : rows) {
        view->setDocumentURL(row.opened);
        view->show();
        settle();
        view->setSelectedRange(markdown::TextRange{500, 0});
        bar->setValue(900);
        int completions = 0;
        scroll->returnToTop([&] { ++completions; });
        ASSERT_TRUE(scroll->isReturningToTop()) << row.name;
        row.change();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !scroll->isReturningToTop(); }, kWait)) << row.name;
        settle();
        if (row.completes) {
            EXPECT_EQ(completions, 1) << row.name;
            EXPECT_EQ(bar->value(), 0) << row.name;
            EXPECT_EQ(view->selectedRange().location, 0) << row.name;
        } else {
            EXPECT_EQ(completions, 0) << row.name;
            EXPECT_GT(bar->value(), 850) << row.name << ": stopped where the first frame left it";
            EXPECT_EQ(view->selectedRange().location, 500) << row.name;
        }
    }
}

// Counts the pinch-to-zoom gestures that reach the widget it watches.
class GestureCounter final : public QObject {
public:
    int seen = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::NativeGesture &&
            static_cast<QNativeGestureEvent*>(event)->gestureType() == Qt::ZoomNativeGesture)
            ++seen;
        return false;
    }
};

// A pinch over the note changes nothing: the text neither zooms nor scrolls, and the gesture goes no further,
// so nothing around the editor zooms in its place (an unaccepted gesture travels on to the parents).
TEST_F(EditorScrollViewTest, APinchOverTheEditorChangesNothing) {
    bar->setValue(400);
    settle();
    const QFont font = view->font();
    const QFont documentFont = view->document()->defaultFont();
    const QSizeF laidOut = view->document()->documentLayout()->documentSize();
    const double zoom = view->readingZoomScale;
    GestureCounter around;
    host->installEventFilter(&around);
    const QPointingDevice* pad = QPointingDevice::primaryPointingDevice();
    const struct {
        const char* name;
        QWidget* target;
        double value;
    } rows[] = {{"text, spreading", view->viewport(), 0.8},
                {"text, pinching", view->viewport(), -0.6},
                {"view edge, spreading", view, 1.5},
                {"scroll bar, spreading", bar, 0.4}};
    for (const auto& row : rows) {
        const QPointF at(2, 40);
        for (const Qt::NativeGestureType type : {Qt::BeginNativeGesture, Qt::ZoomNativeGesture, Qt::EndNativeGesture}) {
            QNativeGestureEvent gesture(type, pad, 2, at, at, row.target->mapToGlobal(at),
                                        type == Qt::ZoomNativeGesture ? row.value : 0, QPointF());
            QApplication::sendEvent(row.target, &gesture);
        }
        settle();
        EXPECT_EQ(around.seen, 0) << row.name << ": the zoom reached the editor's parent";
        EXPECT_EQ(bar->value(), 400) << row.name;
        EXPECT_EQ(view->font(), font) << row.name;
        EXPECT_EQ(view->document()->defaultFont(), documentFont) << row.name;
        EXPECT_EQ(view->document()->documentLayout()->documentSize(), laidOut) << row.name;
        EXPECT_EQ(view->readingZoomScale, zoom) << row.name;
    }
    host->removeEventFilter(&around);
}

TEST_F(EditorScrollViewTest, ReturnToTopDoesNothingWhileAnInputMethodComposes) {
    view->setFocus();
    view->setSelectedRange(markdown::TextRange{10, 0});
    QInputMethodEvent composing(QStringLiteral("zhong"), {});
    QApplication::sendEvent(view, &composing);
    ASSERT_TRUE(view->hasMarkedText());
    bar->setValue(700);
    int completions = 0;
    scroll->returnToTop([&] { ++completions; });
    EXPECT_FALSE(scroll->isReturningToTop());
    EXPECT_EQ(bar->value(), 700);
    EXPECT_EQ(completions, 0);
}

TEST_F(EditorScrollViewTest, ARetainedSessionsViewRefusesToBeSqueezedToNothingWhenWiderThanAHundred) {
    const struct {
        bool preserves;
        QSize from, requested, expected;
    } rows[] = {
        {true, {600, 400}, {0, 400}, {600, 400}},  {true, {600, 400}, {600, 0}, {600, 400}},
        {true, {100, 400}, {0, 400}, {0, 400}},    {true, {600, 400}, {300, 200}, {300, 200}},
        {false, {600, 400}, {0, 400}, {0, 400}},
    };
    for (const auto& row : rows) {
        view->preservesLayoutWhenCollapsed = row.preserves;
        view->resize(row.from);
        settle();
        view->resize(row.requested);
        settle();
        EXPECT_EQ(view->size(), row.expected) << row.preserves << " " << row.from.width() << " -> "
                                              << row.requested.width() << "x" << row.requested.height();
    }
}

TEST_F(EditorScrollViewTest, ANewNoteTakesTheFocusOnceItIsShownAndReportsItOnce) {
    auto* other = new QWidget(host.get());
    other->setFocusPolicy(Qt::StrongFocus);
    host->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(host.get()));
    other->setFocus();
    view->setSelectedRange(markdown::TextRange{40, 0});
    int focused = 0;
    // Hidden, the view waits; shown, it takes the focus with the caret at the start.
    view->hide();
    scroll->pendingInitialFocus = [&] { ++focused; };
    scroll->scheduleInitialFocusIfNeeded();
    settle();
    EXPECT_EQ(focused, 0);
    EXPECT_FALSE(scroll->didFocusNewDocument);
    view->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return focused == 1; }, kWait));
    EXPECT_TRUE(view->hasFocus());
    EXPECT_EQ(view->selectedRange(), (markdown::TextRange{0, 0}));
    EXPECT_TRUE(scroll->didFocusNewDocument);
    EXPECT_FALSE(scroll->pendingInitialFocus);
    scroll->scheduleInitialFocusIfNeeded();
    view->hide();
    view->show();
    settle();
    EXPECT_EQ(focused, 1);
}

TEST_F(EditorScrollViewTest, AFocusTheWindowRefusesStaysPendingUntilTheWindowTakesIt) {
    // Another window is the active one: the note's window cannot give the view the keyboard focus yet.
    QWidget elsewhere;
    elsewhere.resize(200, 100);
    elsewhere.show();
    elsewhere.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&elsewhere));
    ASSERT_FALSE(host->isActiveWindow());
    int focused = 0;
    scroll->pendingInitialFocus = [&] { ++focused; };
    scroll->scheduleInitialFocusIfNeeded();
    settle();
    EXPECT_EQ(focused, 0);
    EXPECT_TRUE(scroll->pendingInitialFocus) << "the callback stays pending";
    EXPECT_FALSE(scroll->didFocusNewDocument);
    // Once its window is active the note takes the focus and reports it once.
    host->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(host.get()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return focused == 1; }, kWait));
    EXPECT_TRUE(view->hasFocus());
    EXPECT_TRUE(scroll->didFocusNewDocument);
    elsewhere.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&elsewhere));
    host->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(host.get()));
    settle();
    EXPECT_EQ(focused, 1);
}

}  // namespace
}  // namespace tessaril::ui::editor
