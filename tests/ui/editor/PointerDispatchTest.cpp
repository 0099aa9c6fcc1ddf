// Which of the text view's own targets a left press reaches: links the note follows itself go on the press,
// web links are left to the click; beside a rendering the press places the boundary caret.

#include <QDesktopServices>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextLayout>
#include <QTimer>

#include "EditorTestSupport.hpp"
#include "markdown/model/MarkdownObjects.hpp"
#include "tests/support/EventLoopWait.hpp"
#include "ui/editor/MarkdownExtensionSourcePanel.hpp"
#include "ui/kit/EditorOverlayFlags.hpp"

namespace tessaril::test {
namespace {

using markdown::TextRange;

class PointerDispatch : public EditorTest {
protected:
    // A point on the character at `index`, in the viewport.
    QPoint pointOnCharacter(qsizetype index) const {
        QTextCursor cursor(view->document());
        cursor.setPosition(int(index));
        const QRect caret = view->cursorRect(cursor);
        return QPoint(caret.center().x() + 3, caret.center().y());
    }
    qsizetype indexOf(const QString& word) const { return view->text().string().indexOf(word); }
};

TEST_F(PointerDispatch, ALinkTheNoteFollowsItselfGoesOnThePressAndAWebLinkOnTheClick) {
    const TempDir notes("pointer-dispatch-notes");
    const QUrl noteURL = QUrl::fromLocalFile(QString::fromStdString((notes.path() / "this.md").string()));
    const QString note = QStringLiteral("[jump](#far-heading) [other](other.md) [web](https://example.org/page)\n\ntext\n\n# Far heading\n\nend\n");
    open(note);
    view->setDocumentURL(noteURL);
    view->loadMarkdown(note);
    QApplication::processEvents();
    std::vector<QUrl> localLinks;
    view->localMarkdownLinkHandler = [&](const QUrl& url) { localLinks.push_back(url); };
    QTextBrowser webOpened;
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &webOpened, "setSource");
    const qsizetype heading = indexOf(QStringLiteral("Far heading"));
    ASSERT_GT(heading, 0);

    // The press alone follows an anchor: the caret goes to its heading before the button comes up.
    view->setSelectedRange(TextRange{indexOf(QStringLiteral("text")), 0});
    QTest::mousePress(view->viewport(), Qt::LeftButton, Qt::NoModifier, pointOnCharacter(indexOf(QStringLiteral("jump")) + 1));
    EXPECT_EQ(view->selectedRange(), (TextRange{heading, 0}));
    QTest::mouseRelease(view->viewport(), Qt::LeftButton, Qt::NoModifier, pointOnCharacter(indexOf(QStringLiteral("jump")) + 1));

    // A path to another note reaches the host on the press.
    QTest::mousePress(view->viewport(), Qt::LeftButton, Qt::NoModifier, pointOnCharacter(indexOf(QStringLiteral("other")) + 1));
    ASSERT_EQ(localLinks.size(), 1u);
    EXPECT_EQ(localLinks[0], noteURL.resolved(QUrl(QStringLiteral("other.md"))));
    QTest::mouseRelease(view->viewport(), Qt::LeftButton, Qt::NoModifier, pointOnCharacter(indexOf(QStringLiteral("other")) + 1));
    EXPECT_EQ(localLinks.size(), 1u);  // and only once

    // A web link: the press places the caret as in text, the click's release opens it.
    const QPoint web = pointOnCharacter(indexOf(QStringLiteral("web")) + 1);
    QTest::mousePress(view->viewport(), Qt::LeftButton, Qt::NoModifier, web);
    EXPECT_TRUE(webOpened.source().isEmpty());
    QTest::mouseRelease(view->viewport(), Qt::LeftButton, Qt::NoModifier, web);
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    EXPECT_EQ(webOpened.source(), QUrl(QStringLiteral("https://example.org/page")));
    EXPECT_EQ(localLinks.size(), 1u);
}

// A rendering right under a paragraph takes the spacing above it: a press there, outside the rendering and
// the zones beside it, still lands on its character and puts the boundary caret after it when right of its
// left edge, before it when left of it, without opening its source.
TEST_F(PointerDispatch, APressBesideARenderingOutsideItsZonesPutsTheBoundaryCaretOnThatSide) {
    namespace md = tessaril::markdown;
    using Side = ui::editor::MarkdownBlockBoundaryCaret::Side;
    const struct {
        const char* kind;
        QString note;
    } notes[] = {{"mermaid", QStringLiteral("Intro line\n```mermaid\nflowchart TD\n  A[Start] --> B[Finish]\n```\nLast line\n")},
                 {"mathBlock", QStringLiteral("Intro line\n$$\nx^2 + y^2\n$$\nLast line\n")}};
    for (const auto& note : notes) {
        SCOPED_TRACE(note.kind);
        open(note.note, {820, 640});
        ASSERT_TRUE(runEventsUntil([&] {
            bool rendered = false;
            view->text().enumerateAttribute(md::DisplayKey::attachment, TextRange{0, view->text().length()},
                                            [&](TextRange, const QVariant& value) {
                                                auto* e = dynamic_cast<md::MarkdownExtensionAttachment*>(
                                                    value.value<md::MarkdownAttachmentRef>().object.get());
                                                if (e && !e->renderedKey.isEmpty()) rendered = true;
                                            });
            return rendered;
        }));
        QApplication::processEvents();
        const auto blocks = view->boundaryBlocks();
        const auto rendering = std::find_if(blocks.begin(), blocks.end(), [&](const auto& b) { return b.kind == note.kind; });
        ASSERT_NE(rendering, blocks.end());
        const QRectF z = rendering->rect;
        // The zones beside a rendering lie over its line, from the top of the rendering or of the line.
        const double top = z.united(view->rangeRect(rendering->range)).top();
        const struct {
            const char* name;
            QPoint point;
            Side side;
        } rows[] = {{"above it, right of its left edge", QPoint(int(z.left()) + 10, int(top) - 3), Side::after},
                    {"above it, left of its left edge", QPoint(int(z.left()) - 10, int(top) - 3), Side::before}};
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            ASSERT_FALSE(z.contains(row.point));
            ASSERT_FALSE(view->blockPointerTarget(row.point)) << "outside the zones";
            const qsizetype at = view->characterIndexUnderPoint(row.point);
            ASSERT_TRUE(at >= rendering->range.location && at < rendering->range.end()) << "on the rendering's character";
            view->clearBlockBoundaryCaret();
            view->setSelectedRange(TextRange{0, 0});
            QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, row.point);
            QApplication::processEvents();
            ASSERT_TRUE(view->blockBoundaryCaret());
            EXPECT_EQ(view->blockBoundaryCaret()->range, rendering->range);
            EXPECT_EQ(view->blockBoundaryCaret()->side, row.side);
            EXPECT_EQ(ui::editor::MarkdownExtensionSourcePopover::openFor(view), nullptr);
        }
    }
}

// While a full-window overlay covers the editor, the pointer moving over it brings up neither the task bar
// nor the table exit bar; presses are still the editor's: a checkbox press toggles its task. Once the
// overlay is gone, the same moves show both again.
TEST_F(PointerDispatch, UnderACoveringOverlayMovesShowNothingAndPressesStillAct) {
    auto& view = open("- [ ] first task\n\n| a | b |\n| --- | --- |\n| 1 | 2 |\n\nafter");
    view.taskHoverDelay = std::chrono::milliseconds(0);
    std::vector<int> toggled;
    view.taskToggleHandler = [&](int location) { toggled.push_back(location); };
    const auto settle = [] {
        bool ran = false;
        QTimer::singleShot(0, [&] { ran = true; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return ran; }, 5000));
        QApplication::processEvents();
    };
    const auto moveTo = [&](QPointF point) {
        QMouseEvent move(QEvent::MouseMove, point, view.viewport()->mapToGlobal(point), Qt::NoButton, Qt::NoButton,
                         Qt::NoModifier);
        QApplication::sendEvent(view.viewport(), &move);
        settle();
    };
    const QPointF onTask = pointOnCharacter(indexOf(QStringLiteral("task")));
    // The exit bar's zone: just left of the right end of the table's last line.
    const qsizetype two = indexOf(QStringLiteral("2"));
    ASSERT_GT(two, 0);
    const QTextBlock last = view.document()->findBlock(int(two));
    const QTextLine line = last.layout()->lineAt(last.layout()->lineCount() - 1);
    const QPointF onExit = last.layout()->position() + QPointF(line.x() + line.width() - 6, line.y() + line.height() / 2) -
                           QPointF(view.horizontalScrollBar()->value(), view.verticalScrollBar()->value());
    const QPointF elsewhere = pointOnCharacter(indexOf(QStringLiteral("after")));
    const auto boxes = view.taskCheckboxes();
    ASSERT_EQ(boxes.size(), 1u);
    auto& flags = ui::EditorOverlayFlags::shared();
    struct Clear {
        ui::EditorOverlayFlags& flags;
        ~Clear() { flags = ui::EditorOverlayFlags{}; }
    } clear{flags};
    const struct {
        const char* name;
        bool ui::EditorOverlayFlags::*flag;
    } overlays[] = {{"image or block preview", &ui::EditorOverlayFlags::previewOverlayShown},
                    {"PDF export", &ui::EditorOverlayFlags::pdfExportDialogShown},
                    {"settings", &ui::EditorOverlayFlags::settingsOverlayShown},
                    {"voice management", &ui::EditorOverlayFlags::voiceManagementShown}};
    for (const auto& overlay : overlays) {
        SCOPED_TRACE(overlay.name);
        moveTo(elsewhere);
        flags.*overlay.flag = true;
        moveTo(onTask);
        EXPECT_EQ(view.taskActionBar(), nullptr);
        moveTo(onExit);
        EXPECT_FALSE(view.hoveredTableExit);
        toggled.clear();
        QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::NoModifier, boxes[0].rect.center().toPoint());
        EXPECT_EQ(toggled, (std::vector<int>{boxes[0].location}));
        flags.*overlay.flag = false;
    }
    // Uncovered, the same moves show the bars.
    moveTo(onTask);
    EXPECT_TRUE(QTest::qWaitFor([&] { return view.taskActionBar() != nullptr; }, 5000));
    moveTo(onExit);
    EXPECT_TRUE(view.hoveredTableExit);
}

}  // namespace
}  // namespace tessaril::test
