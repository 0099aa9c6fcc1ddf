// The task action bar: shown only after the pointer rests on a task, with the buttons that apply to it,
// hidden by typing until the pointer moves, and its buttons running the task commands as one step each.

#include <QAbstractButton>
#include <QAbstractTextDocumentLayout>
#include <QScrollBar>
#include <QPropertyAnimation>
#include <QGraphicsOpacityEffect>
#include <QMenu>
#include <QPainter>

#include "localization/L10n.hpp"
#include "tests/ui/editor/EditorTestSupport.hpp"
#include "ui/kit/AccessibilityPrefs.hpp"
#include "ui/kit/EditorOverlayFlags.hpp"
#include "ui/kit/Tooltip.hpp"

namespace tessaril::ui::editor {
namespace {

constexpr int kWait = 20'000;

class TaskActionBarTest : public test::EditorTest {
protected:
    void SetUp() override {
        test::EditorTest::SetUp();
        AccessibilityPrefs::shared().setReduceMotion(true);
    }
    void TearDown() override { AccessibilityPrefs::shared().setReduceMotion(false); }
    QPointF over(const QString& word) {
        QTextCursor cursor(view->document());
        cursor.setPosition(int(view->text().string().indexOf(word)) + 1);
        return QPointF(view->cursorRect(cursor).center());
    }
    void moveTo(QPointF point) {
        QMouseEvent move(QEvent::MouseMove, point, view->viewport()->mapToGlobal(point), Qt::NoButton, Qt::NoButton,
                         Qt::NoModifier);
        QApplication::sendEvent(view->viewport(), &move);
    }
    QStringList buttons() const {
        QStringList names;
        if (auto* bar = view->taskActionBar())
            for (auto* button : bar->findChildren<QAbstractButton*>()) names << button->objectName();
        return names;
    }
};

TEST_F(TaskActionBarTest, TheBarOffersWhatAppliesAfterThePointerRests) {
    open(QStringLiteral("intro\n\n- [ ] first\n- [ ] second\n    - [ ] nested\n"));
    view->taskHoverDelay = std::chrono::milliseconds(0);
    const struct {
        const char* word;
        QStringList expected;
    } rows[] = {{"first", {"markdown.task.sibling", "markdown.task.delete"}},
                {"second", {"markdown.task.sibling", "markdown.task.indent", "markdown.task.delete"}},
                {"nested", {"markdown.task.sibling", "markdown.task.outdent", "markdown.task.delete"}}};
    for (const auto& row : rows) {
        moveTo(over(QString::fromLatin1(row.word)));
        EXPECT_EQ(view->taskActionBar(), nullptr) << "not before the delay";
        ASSERT_TRUE(QTest::qWaitFor([&] { return view->taskActionBar() != nullptr; }, kWait)) << row.word;
        EXPECT_EQ(buttons(), row.expected) << row.word;
        EXPECT_EQ(view->taskActionBar()->width(), 37 * int(row.expected.size()) - 7);
        if (QString::fromLatin1(row.word) == u"second") {
            const char* source = std::getenv("TESSARIL_SOURCE_DIR");
            const auto directory = std::filesystem::path(source ? source : ".") / "test-artifacts" / "text-view";
            std::filesystem::create_directories(directory);
            QApplication::processEvents();
            host->grab().save(QString::fromStdString((directory / "note-task-bar-light-zh.png").string()));
        }
    }
    // Over plain text the bar goes.
    moveTo(over(QStringLiteral("intro")));
    QApplication::processEvents();
    EXPECT_EQ(view->taskActionBar(), nullptr);
}

// Where the task stands decides its buttons: the text's first paragraph has nothing above to indent under, and a
// task two levels deep goes no deeper even under a sibling. With reduce motion on the bar is at full opacity at
// once, centred 2 points above the middle of its first line's capitals, as is the checkbox beside it.
TEST_F(TaskActionBarTest, TheButtonsFollowTheTasksPlaceAndTheBarShowsAtOnce) {
    const struct {
        const char* note;
        const char* word;
        QStringList expected;
    } rows[] = {
        {"- [ ] top\n- [ ] next\n", "top", {"markdown.task.sibling", "markdown.task.delete"}},
        {"- [ ] a\n    - [ ] b\n        - [ ] c\n        - [ ] deep\n", "deep",
         {"markdown.task.sibling", "markdown.task.outdent", "markdown.task.delete"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.word);
        open(QString::fromUtf8(row.note));
        view->taskHoverDelay = std::chrono::milliseconds(0);
        moveTo(over(QString::fromLatin1(row.word)));
        ASSERT_TRUE(QTest::qWaitFor([&] { return view->taskActionBar() != nullptr; }, kWait));
        EXPECT_EQ(buttons(), row.expected);
        QWidget* bar = view->taskActionBar();
        auto* fade = qobject_cast<QGraphicsOpacityEffect*>(bar->graphicsEffect());
        if (fade) EXPECT_EQ(fade->opacity(), 1.0);
        EXPECT_TRUE(bar->findChildren<QPropertyAnimation*>().isEmpty());
        const int start = *view->hoveredTaskLocation;
        const auto boxes = view->taskCheckboxes();
        const auto box = std::find_if(boxes.begin(), boxes.end(), [&](const auto& b) { return b.location == start; });
        ASSERT_NE(box, boxes.end());
        EXPECT_NEAR(QRectF(bar->geometry()).center().y(), box->rect.center().y() - 2, 1);
    }
}

// The trash button deletes a task without subtasks at once, as one step, and leaves no menu.
TEST_F(TaskActionBarTest, TheTrashButtonDeletesALoneTaskAtOnce) {
    open(QStringLiteral("- [ ] first\n- [ ] second\n"));
    view->taskHoverDelay = std::chrono::milliseconds(0);
    moveTo(over(QStringLiteral("second")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->taskActionBar() != nullptr; }, kWait));
    view->findChild<QAbstractButton*>("markdown.task.delete")->click();
    EXPECT_EQ(view->markdown(), QStringLiteral("- [ ] first\n"));
    EXPECT_TRUE(view->findChildren<QMenu*>("taskDeletionMenu").isEmpty());
    EXPECT_EQ(view->documentUndoManager()->undoText().toStdString(),
              L10n::localizedString("编辑任务", L10n::currentLanguageCode()));
}

// The pointer leaving the view takes the bar away, and a bar still waiting for its delay never comes.
TEST_F(TaskActionBarTest, ThePointerLeavingTheViewHidesTheBarAndDropsAWaitingOne) {
    for (const bool waiting : {false, true}) {
        open(QStringLiteral("intro\n\n- [ ] first\n"));
        view->taskHoverDelay = std::chrono::milliseconds(waiting ? 300 : 0);
        moveTo(over(QStringLiteral("first")));
        if (!waiting) ASSERT_TRUE(QTest::qWaitFor([&] { return view->taskActionBar() != nullptr; }, kWait));
        QCursor::setPos(view->mapToGlobal(QPoint(-40, -40)));
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(view, &leave);
        EXPECT_EQ(view->taskActionBar(), nullptr) << waiting;
        QTest::qWait(400);
        EXPECT_EQ(view->taskActionBar(), nullptr) << waiting;
    }
}

TEST_F(TaskActionBarTest, UnderAnOverlayThePointerChangesNothingInTheNote) {
    open(QStringLiteral("intro\n\n- [ ] first\n"));
    view->taskHoverDelay = std::chrono::milliseconds(0);
    moveTo(over(QStringLiteral("first")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->taskActionBar() != nullptr; }, kWait));
    view->taskActionsSuppressedForKeyboard = true;
    struct OverlayShown {
        OverlayShown() { ui::EditorOverlayFlags::shared().previewOverlayShown = true; }
        ~OverlayShown() { ui::EditorOverlayFlags::shared().previewOverlayShown = false; }
    } overlay;
    // Moves, leaving and coming back are all left alone while the overlay covers the view.
    moveTo(over(QStringLiteral("intro")) + QPointF(2, 0));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(view, &leave);
    QApplication::processEvents();
    EXPECT_NE(view->taskActionBar(), nullptr);
    EXPECT_TRUE(view->taskActionsSuppressedForKeyboard);
    EXPECT_EQ(view->viewport()->cursor().shape(), Qt::ArrowCursor);
}

// Over the bar the pointer is a pointing hand everywhere, also in the gap between two buttons, while the text
// beside it keeps the I-beam.
TEST_F(TaskActionBarTest, ThePointerIsAPointingHandAllOverTheBar) {
    open(QStringLiteral("intro\n\n- [ ] first\n"));
    view->taskHoverDelay = std::chrono::milliseconds(0);
    moveTo(over(QStringLiteral("first")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->taskActionBar() != nullptr; }, kWait));
    QWidget* bar = view->taskActionBar();
    EXPECT_EQ(view->viewport()->cursor().shape(), Qt::IBeamCursor);
    const auto row = bar->findChildren<QAbstractButton*>();
    ASSERT_GE(row.size(), 2);
    const QPoint gap(row[0]->geometry().right() + 3, row[0]->geometry().center().y());
    ASSERT_EQ(bar->childAt(gap), nullptr) << "the point lies between two buttons";
    EXPECT_EQ(bar->cursor().shape(), Qt::PointingHandCursor);
    for (QAbstractButton* button : row) EXPECT_EQ(button->cursor().shape(), Qt::PointingHandCursor);
}

TEST_F(TaskActionBarTest, TypingHidesTheBarAndItsButtonsEditTheTask) {
    open(QStringLiteral("- [ ] first\n- [ ] second\n"));
    view->taskHoverDelay = std::chrono::milliseconds(0);
    moveTo(over(QStringLiteral("second")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->taskActionBar() != nullptr; }, kWait));
    view->findChild<QAbstractButton*>("markdown.task.indent")->click();
    EXPECT_EQ(view->markdown(), QStringLiteral("- [ ] first\n    - [ ] second\n"));
    EXPECT_EQ(view->documentUndoManager()->undoText().toStdString(),
              L10n::localizedString("编辑任务", L10n::currentLanguageCode()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->taskActionBar() == nullptr; }, kWait));

    // A key press hides it and keeps it hidden while the pointer rests.
    moveTo(over(QStringLiteral("first")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->taskActionBar() != nullptr; }, kWait));
    view->setSelectedRange(markdown::TextRange{view->text().string().indexOf(QStringLiteral("first")) + 5, 0});
    QTest::keyClick(view, Qt::Key_A);
    EXPECT_EQ(view->taskActionBar(), nullptr);
    EXPECT_TRUE(view->taskActionsSuppressedForKeyboard);
    view->updateTaskHover(over(QStringLiteral("first")), std::nullopt, true);
    QApplication::processEvents();
    EXPECT_EQ(view->taskActionBar(), nullptr);
    // A move event where the pointer already rests (the window system sends such when the view changes under
    // it) does not bring the bar back; a real move does.
    const QPointF resting = over(QStringLiteral("first"));
    moveTo(resting);
    EXPECT_TRUE(view->taskActionsSuppressedForKeyboard);
    QTest::qWait(50);
    EXPECT_EQ(view->taskActionBar(), nullptr);
    moveTo(resting + QPointF(3, 0));
    EXPECT_FALSE(view->taskActionsSuppressedForKeyboard);
    EXPECT_TRUE(QTest::qWaitFor([&] { return view->taskActionBar() != nullptr; }, kWait));
}

TEST_F(TaskActionBarTest, TheDeleteMenuOpensAtTheBarOrTheClickOrTheViewCorner) {
    open(QStringLiteral("intro\n\n- [ ] parent\n    - [ ] child\n"));
    view->taskHoverDelay = std::chrono::milliseconds(0);
    const auto lastMenu = [&] {
        const auto menus = view->findChildren<QMenu*>("taskDeletionMenu");
        return menus.isEmpty() ? nullptr : menus.last();
    };
    const auto parent = [&] { return *view->taskParagraph(int(view->text().string().indexOf(QStringLiteral("parent")))); };
    moveTo(over(QStringLiteral("parent")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->taskActionBar() != nullptr; }, kWait));
    const QPoint bar = view->viewport()->mapToGlobal(view->taskActionBar()->pos());
    ASSERT_NE(bar, view->mapToGlobal(QPoint(0, 0)));
    view->findChild<QAbstractButton*>("markdown.task.delete")->click();
    QMenu* menu = lastMenu();
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->pos(), bar);
    menu->close();

    const QPoint click(40, 30);
    view->requestTaskDeletion(parent(), click);
    ASSERT_NE(lastMenu(), menu);
    menu = lastMenu();
    EXPECT_EQ(menu->pos(), view->viewport()->mapToGlobal(click));
    menu->close();

    moveTo(over(QStringLiteral("intro")));
    QApplication::processEvents();
    ASSERT_EQ(view->taskActionBar(), nullptr);
    view->requestTaskDeletion(parent());
    menu = lastMenu();
    EXPECT_EQ(menu->pos(), view->mapToGlobal(QPoint(0, 0)));
    menu->close();
}

// A button's tooltip keeps clear of the tasks' text: with tasks above and below the hovered one it shows right
// of the bar, where no task text is; the rectangles it avoids are the visible text of every task, line by line.
TEST_F(TaskActionBarTest, TheButtonsTooltipKeepsClearOfTheTasksText) {
    open(QStringLiteral("- [ ] first task\n- [ ] second\n- [ ] third task\n\nafter\n"));
    view->taskHoverDelay = std::chrono::milliseconds(0);
    const auto texts = view->taskTextScreenRects();
    ASSERT_EQ(texts.size(), 3u);
    const QRect viewport(view->viewport()->mapToGlobal(QPoint(0, 0)), view->viewport()->size());
    for (const QRect& text : texts) EXPECT_TRUE(viewport.contains(text));
    // Each rectangle starts after the checkbox: the first word's first letter lies in it, the checkbox not.
    for (const char* word : {"first", "second", "third"}) {
        const QPoint letter = view->viewport()->mapToGlobal(over(QString::fromLatin1(word)).toPoint());
        EXPECT_EQ(std::count_if(texts.begin(), texts.end(), [&](const QRect& r) { return r.contains(letter); }), 1) << word;
    }
    for (const auto& box : view->taskCheckboxes()) {
        const QPoint mark = view->viewport()->mapToGlobal(box.rect.center().toPoint());
        for (const QRect& text : texts) EXPECT_FALSE(text.contains(mark));
    }

    moveTo(over(QStringLiteral("second")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->taskActionBar() != nullptr; }, kWait));
    auto* button = view->findChild<QAbstractButton*>("markdown.task.sibling");
    ASSERT_TRUE(button);
    const QPoint inside(5, 5);
    QEnterEvent enter(inside, inside, button->mapToGlobal(inside));
    QApplication::sendEvent(button, &enter);
    auto& presenter = TooltipPresenter::shared();
    ASSERT_TRUE(presenter.isShowing());
    EXPECT_EQ(presenter.owner(), button);
    const QRect bubble = presenter.bubble()->geometry();
    const QWidget* bar = view->taskActionBar();
    const QRect barRect(bar->mapToGlobal(QPoint(0, 0)), bar->size());
    EXPECT_GE(bubble.left(), barRect.left() + barRect.width() + 8);
    const QRect card = bubble.adjusted(8, 8, -8, -8);
    for (const QRect& text : view->taskTextScreenRects()) EXPECT_FALSE(card.intersects(text));
    {
        // The note with the bubble where it shows, to look at.
        QImage picture = host->grab().toImage();
        QPainter painter(&picture);
        painter.drawPixmap(host->mapFromGlobal(bubble.topLeft()), presenter.bubble()->grab());
        painter.end();
        const char* source = std::getenv("TESSARIL_SOURCE_DIR");
        const auto directory = std::filesystem::path(source ? source : ".") / "test-artifacts" / "text-view";
        std::filesystem::create_directories(directory);
        picture.save(QString::fromStdString((directory / "note-task-bar-tooltip-light.png").string()));
    }
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(button, &leave);
    EXPECT_FALSE(presenter.isShowing());
}

// With the real one-second rest and motion on: moving to a second task within the second restarts the wait;
// the bar fades in over 0.18 s, stands 16 points after a one-line task's text and at the right edge for a
// wrapped one, also for a task that is only its marker; the gap to the bar keeps it, a move well away from it
// hides it, and the task counts from 2 points above its text to 4 below.
TEST_F(TaskActionBarTest, TheBarWaitsASecondFadesInAndStandsBesideTheTask) {
    AccessibilityPrefs::shared().setReduceMotion(false);
    const QString wrapped = QStringLiteral("wrapped ") + QString(QStringLiteral("long words ")).repeated(30);
    open(QStringLiteral("intro\n\n- [ ] short\n- [ ] other\n- [ ] ") + wrapped + QStringLiteral("\n- [ ] \n\nend\n"));
    ASSERT_EQ(view->taskHoverDelay, std::chrono::milliseconds(1000));
    const auto taskAt = [&](const QString& word) { return int(view->text().string().indexOf(word)); };
    const auto lineStart = [&](int location) {
        QTextCursor cursor(view->document());
        cursor.setPosition(location);
        cursor.movePosition(QTextCursor::StartOfBlock);
        return cursor.position();
    };

    // A second task within the second: nothing for the first, the bar only a second after the last move.
    moveTo(over(QStringLiteral("short")));
    QTest::qWait(600);
    moveTo(over(QStringLiteral("other")));
    QTest::qWait(600);
    EXPECT_EQ(view->taskActionBar(), nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->taskActionBar() != nullptr; }, kWait));
    EXPECT_EQ(view->hoveredTaskLocation, lineStart(taskAt(QStringLiteral("other"))));
    {
        auto* fade = qobject_cast<QGraphicsOpacityEffect*>(view->taskActionBar()->graphicsEffect());
        ASSERT_NE(fade, nullptr);
        const auto animations = view->taskActionBar()->findChildren<QPropertyAnimation*>();
        ASSERT_EQ(animations.size(), 1);
        EXPECT_EQ(animations[0]->duration(), 180);
        EXPECT_LT(fade->opacity(), 1.0);
        ASSERT_TRUE(QTest::qWaitFor([&] { return fade->opacity() == 1.0; }, kWait));
    }
    // Where it stands: x and its first line.
    const auto endOf = [&](const QString& word) {
        QTextCursor cursor(view->document());
        cursor.setPosition(taskAt(word) + int(word.size()));
        return view->cursorRect(cursor).right();
    };
    const double rightEdge = view->viewport()->width() - 12;
    const struct {
        const char* name;
        QString word;
        bool oneLine;
    } places[] = {{"one line", QStringLiteral("other"), true}, {"wrapped", QStringLiteral("wrapped"), false}};
    for (const auto& place : places) {
        SCOPED_TRACE(place.name);
        moveTo(over(place.word));
        ASSERT_TRUE(QTest::qWaitFor([&] {
            return view->taskActionBar() && view->hoveredTaskLocation == lineStart(taskAt(place.word));
        }, kWait));
        const QRect bar = view->taskActionBar()->geometry();
        if (place.oneLine) EXPECT_NEAR(bar.x(), endOf(place.word) + 16, 1);
        else EXPECT_NEAR(bar.right() + 1, rightEdge, 1);
    }

    // The task that is only its marker has a bar too.
    {
        SCOPED_TRACE("marker only");
        const int last = int(view->text().string().indexOf(QStringLiteral("\n\nend"))) - 1;
        QTextCursor cursor(view->document());
        cursor.setPosition(last);
        moveTo(QPointF(view->cursorRect(cursor).center()));
        ASSERT_TRUE(QTest::qWaitFor([&] { return view->taskActionBar() != nullptr; }, kWait));
        EXPECT_EQ(view->hoveredTaskLocation, lineStart(last));
    }

    // The gap and the band, from the one-line task's bar.
    moveTo(over(QStringLiteral("short")));
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return view->taskActionBar() && view->hoveredTaskLocation == lineStart(taskAt(QStringLiteral("short")));
    }, kWait));
    const QRect bar = view->taskActionBar()->geometry();
    const QTextBlock block = view->document()->findBlock(taskAt(QStringLiteral("short")));
    const QRectF box = view->document()->documentLayout()->blockBoundingRect(block).translated(
        -view->horizontalScrollBar()->value(), -view->verticalScrollBar()->value());
    ASSERT_FALSE(box.isEmpty());
    const struct {
        const char* name;
        QPointF at;
        bool kept;
    } moves[] = {
        {"the gap before the bar", QPointF(bar.left() - 10, bar.center().y()), true},
        {"beside the bar, inside its grown frame", QPointF(bar.right() + 14, bar.center().y()), true},
        {"far below the line (on the next task's band)", QPointF(rightEdge - 2, box.bottom() + 40), false},
    };
    for (const auto& move : moves) {
        SCOPED_TRACE(move.name);
        moveTo(move.at);
        QApplication::processEvents();
        EXPECT_EQ(view->taskActionBar() != nullptr && view->hoveredTaskLocation == lineStart(taskAt(QStringLiteral("short"))),
                  move.kept);
    }

    // The band: a task that is the whole note is hit from above and below its text; it counts from 2 points
    // above its box to 4 below, and further out the bar goes.
    open(QStringLiteral("- [ ] alone"));
    const QPointF onText = over(QStringLiteral("alone"));
    moveTo(onText);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->taskActionBar() != nullptr; }, kWait));
    const QRectF alone = view->document()->documentLayout()->blockBoundingRect(view->document()->begin()).translated(
        -view->horizontalScrollBar()->value(), -view->verticalScrollBar()->value());
    ASSERT_GT(alone.top(), 3);
    const struct {
        const char* name;
        double y;
        bool kept;
    } band[] = {
        {"1.5 above", alone.top() - 1.5, true},
        {"3.5 below", alone.bottom() + 3.5, true},
        {"3 above", alone.top() - 3, false},
    };
    for (const auto& edge : band) {
        SCOPED_TRACE(edge.name);
        if (!view->taskActionBar()) {
            moveTo(onText);
            ASSERT_TRUE(QTest::qWaitFor([&] { return view->taskActionBar() != nullptr; }, kWait));
        }
        moveTo(QPointF(onText.x(), edge.y));
        QApplication::processEvents();
        EXPECT_EQ(view->taskActionBar() != nullptr, edge.kept);
    }
    moveTo(onText);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->taskActionBar() != nullptr; }, kWait));
    moveTo(QPointF(onText.x(), alone.bottom() + 5));
    QApplication::processEvents();
    EXPECT_EQ(view->taskActionBar(), nullptr) << "5 below";
}

}  // namespace
}  // namespace tessaril::ui::editor
