// The note editor page's outline over a real vault, offscreen: its rows, its toggle and width, its scrolling
// and the heading it reveals.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QEnterEvent>
#include <QFontMetricsF>
#include <QInputMethodEvent>
#include <QLabel>
#include <QPainterPath>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QWheelEvent>
#include <QWidgetAction>
#include <QMouseEvent>
#include <QScrollBar>
#include <QPainter>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTextCursor>
#include <QToolButton>

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <tuple>
#include <limits>

#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "markdown/model/MarkdownCodeCopyButton.hpp"
#include "markdown/model/MarkdownCodec.hpp"
#include "markdown/model/MarkdownTheme.hpp"
#include "markdown/model/MarkdownVocabulary.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/PaintedPaths.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/note-editor/NotePageFixture.hpp"
#include "tests/note-editor/NoteEditorPageFixture.hpp"
#include "tests/support/UiHarness.hpp"
#include "ui/detail/ItemDetailView.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/editor/MarkdownEditorController.hpp"
#include "ui/editor/MarkdownEditorScrollView.hpp"
#include "ui/editor/MarkdownEditorToolbar.hpp"
#include "ui/editor/MarkdownExtensionSourcePanel.hpp"
#include "ui/kit/CreationMenuIcons.hpp"
#include "ui/editor/MarkdownNativeTextView.hpp"
#include "ui/editor/MarkdownPDFExportIcon.hpp"
#include "ui/editor/MarkdownReturnToTopButton.hpp"
#include "ui/editor/MarkdownSaveStatusView.hpp"
#include "ui/editor/MarkdownTableSizeGrid.hpp"
#include "ui/editor/NoteEditorView.hpp"
#include "ui/editor/NoteOutlinePanel.hpp"
#include "ui/editor/NoteReadAloudSource.hpp"
#include "platform/QuitConfirmationCoordinator.hpp"
#include "speech/reading/ReaderState.hpp"
#include "ui/editor/WYSIWYGMarkdownTextView.hpp"
#include "ui/kit/MonospacedDigits.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/kit/ZoomControls.hpp"
#include "vault/VaultStore.hpp"
#include "vault/files/markdown/MarkdownDocumentParser.hpp"

namespace tessaril::ui::editor {
namespace {

TEST_F(NoteEditorPageTest, TheOutlineListsTheHeadingsAndTheTogglePersists) {
    platform::SettingsStore::standard()->set("markdownShowsOutline", false);
    platform::SettingsStore::standard()->set("markdownOutlineWidth", 600);
    openNote(kLongNote);
    auto& shown = showPage({1300, 760});
    auto* panel = find("markdown.outline");
    ASSERT_NE(panel, nullptr);
    EXPECT_FALSE(panel->isVisible());
    find<QAbstractButton>("markdown.toggleOutline")->click();
    settle();
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->width(), 420);  // the stored 600 is drawn clamped
    EXPECT_EQ(platform::SettingsStore::standard()->number("markdownOutlineWidth"), 600);
    EXPECT_EQ(platform::SettingsStore::standard()->boolean("markdownShowsOutline"), true);
    auto* list = find<QListWidget>("markdown.outlineList");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->count(), shown.controller().outlineEntries().size());
    EXPECT_EQ(list->count(), 4);
    grab("editor-outline-light-zh");
    setLooks(ThemeAppearance::dark);
    shown.editor()->textView()->refreshAppearance();
    QTest::qWait(300);  // the code block takes its dark colours on the highlighter's next pass
    settle();
    grab("editor-outline-dark-zh");
    // A click on an entry puts the caret on its heading.
    list->setCurrentRow(2);
    emit list->itemClicked(list->item(2));
    settle();
    EXPECT_EQ(shown.editor()->textView()->selectedRange().location, shown.controller().outlineEntries()[2].range.location);
}

TEST_F(NoteEditorPageTest, OutlineRowsShowTheirTitleIndentAndTheHeadingChosenLast) {
    // The indentation: 14 + 16 per level below the first, at most eight levels.
    const std::vector<std::pair<int, int>> indents{{1, 14}, {2, 30}, {3, 46}, {4, 62}, {5, 78}, {6, 94}, {9, 142}, {12, 142}, {0, 14}};
    for (const auto& [level, indent] : indents) EXPECT_EQ(NoteOutlinePanel::indentation(level), indent) << level;
    NoteOutlinePanel panel;
    const auto texts = [&](const char* key) { return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode())); };
    EXPECT_EQ(panel.findChild<QLabel*>("markdown.outline.title")->text(), texts("大纲"));
    EXPECT_FALSE(panel.findChild<QLabel*>("markdown.outlineEmpty")->isHidden());
    QList<markdown::MarkdownOutlineEntry> entries;
    entries.push_back({"Plan", 1, "plan", {0, 4}});
    entries.push_back({"", 2, "section", {10, 0}});
    entries.push_back({"Deep", 9, "deep", {20, 4}});
    panel.setEntries(entries);
    auto* list = panel.list();
    ASSERT_EQ(list->count(), 3);
    EXPECT_TRUE(panel.findChild<QLabel*>("markdown.outlineEmpty")->isHidden());
    EXPECT_EQ(list->item(0)->text(), "Plan");
    EXPECT_EQ(list->item(1)->text(), texts("markdown.outline.untitled"));
    EXPECT_EQ(list->item(1)->data(Qt::UserRole + 3).toString(), "markdown.outline.section");
    EXPECT_EQ(list->item(2)->data(Qt::UserRole + 1).toInt(), 9);
    // Rows 33 high, 1 point apart.
    EXPECT_EQ(list->visualItemRect(list->item(1)).top() - list->visualItemRect(list->item(0)).top(),
              NoteOutlinePanel::kRowHeight + 1);
    // A chosen heading is marked, and the mark outlives new entries.
    QStringList chosen;
    QObject listener;  // disconnects the handler before the locals it uses go
    QObject::connect(&panel, &NoteOutlinePanel::headingChosen, &listener, [&](const QString& anchor) { chosen << anchor; });
    emit list->itemClicked(list->item(2));
    EXPECT_EQ(chosen, QStringList{"deep"});
    EXPECT_EQ(panel.selectedHeading(), std::optional<QString>("deep"));
    panel.setEntries(entries);
    EXPECT_TRUE(list->item(2)->data(Qt::UserRole + 2).toBool());
    EXPECT_FALSE(list->item(0)->data(Qt::UserRole + 2).toBool());
}

TEST_F(NoteEditorPageTest, TheOutlineEdgeDragsTheWidthWhichIsStoredAtOnce) {
    struct Case {
        double stored;
        std::vector<int> moves;  // pointer moves from the press, in points
        double expected;
    };
    const std::vector<Case> cases{{234, {1, 100}, 334}, {234, {300}, 420}, {234, {-200}, 150}, {600, {-100}, 420}, {600, {-250}, 350}};
    platform::SettingsStore::standard()->set("markdownShowsOutline", true);
    openNote(kLongNote);
    for (const Case& c : cases) {
        platform::SettingsStore::standard()->set("markdownOutlineWidth", c.stored);
        auto& shown = showPage({1300, 760});
        (void)shown;
        auto* handle = find<NoteOutlineResizeHandle>("markdown.outlineHandle");
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(handle->cursor().shape(), Qt::SplitHCursor);
        // A 1-point line in the row; the 9-point zone over its centre lies above the panel and the editor.
        auto* edge = find("markdown.outlineEdge");
        ASSERT_NE(edge, nullptr);
        EXPECT_EQ(edge->width(), 1);
        EXPECT_EQ(handle->width(), 9);
        EXPECT_EQ(handle->x(), edge->x() - 4);
        EXPECT_EQ(find("note-editor")->x(), edge->x() + 1);
        EXPECT_EQ(page->childAt(handle->geometry().center() + QPoint(3, 0)), handle);
        const QPoint at = handle->rect().center();
        QTest::mousePress(handle, Qt::LeftButton, {}, at);
        for (int dx : c.moves) {
            QMouseEvent move(QEvent::MouseMove, QPointF(at + QPoint(dx, 0)), handle->mapToGlobal(QPointF(at + QPoint(dx, 0))),
                             Qt::NoButton, Qt::LeftButton, {});
            QApplication::sendEvent(handle, &move);
        }
        QTest::mouseRelease(handle, Qt::LeftButton, {}, at + QPoint(c.moves.back(), 0));
        EXPECT_EQ(platform::SettingsStore::standard()->number("markdownOutlineWidth"), c.expected) << c.stored;
        EXPECT_EQ(find("markdown.outline")->width(), int(c.expected)) << c.stored;
        host.reset();
    }
}

TEST_F(NoteEditorPageTest, TheOutlineTitleAndEmptyTextScrollWithTheRows) {
    QList<markdown::MarkdownOutlineEntry> entries;
    for (int i = 0; i < 30; ++i)
        entries.push_back({i % 3 == 0 ? QStringLiteral("第 %1 节 一个放不进大纲面板的很长的中文标题 and a long English heading").arg(i)
                                      : QStringLiteral("Heading %1").arg(i),
                           1 + i % 4, QStringLiteral("h%1").arg(i), {i * 10, 4}});
    const auto layoutOf = [](NoteOutlinePanel& panel) {
        auto* content = panel.widget();
        auto* title = panel.findChild<QLabel*>("markdown.outline.title");
        auto* empty = panel.findChild<QLabel*>("markdown.outlineEmpty");
        auto* list = panel.list();
        return std::make_tuple(content, title, empty, list);
    };
    {
        NoteOutlinePanel panel;
        panel.resize(234, 320);
        panel.setEntries(entries);
        panel.show();
        settle();
        auto [content, title, empty, list] = layoutOf(panel);
        // One scrolled column: the title, then the rows 1 below it, 33 high and 1 apart, 7 short of the trailing
        // edge, and 14 below the last row.
        ASSERT_TRUE(content && content->isAncestorOf(title) && content->isAncestorOf(list));
        EXPECT_EQ(title->geometry().top(), 0);
        EXPECT_EQ(title->contentsMargins(), QMargins(14, 15, 14, 10));
        EXPECT_EQ(list->geometry().top(), title->geometry().bottom() + 2);
        EXPECT_EQ(list->geometry().left(), 0);
        EXPECT_EQ(list->geometry().right() + 1, content->width() - 7);
        EXPECT_EQ(list->verticalScrollBar()->maximum(), 0);
        const int lastRowBottom = list->geometry().top() + list->visualItemRect(list->item(29)).top() + NoteOutlinePanel::kRowHeight;
        EXPECT_EQ(content->height(), lastRowBottom + 14);
        EXPECT_TRUE(panel.verticalScrollBar()->isVisible());
        // A wheel over the rows is left to the column (the window system's own events go on to the parents when
        // ignored), and the column scrolls as a whole: the title goes up with the rows.
        const QPointF over = list->visualItemRect(list->item(1)).center();
        QWheelEvent wheel(over, list->viewport()->mapToGlobal(over), QPoint(), QPoint(0, -120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(list->viewport(), &wheel);
        EXPECT_FALSE(wheel.isAccepted());
        QWheelEvent onColumn(list->viewport()->mapTo(panel.viewport(), over), list->viewport()->mapToGlobal(over), QPoint(),
                             QPoint(0, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(panel.viewport(), &onColumn);
        const int scrolled = panel.verticalScrollBar()->value();
        EXPECT_GT(scrolled, 0);
        EXPECT_EQ(title->mapTo(&panel, QPoint(0, 0)).y(), -scrolled);
        // At the end the title is out of view and the last row is 14 above the bottom.
        panel.verticalScrollBar()->setValue(panel.verticalScrollBar()->maximum());
        EXPECT_LT(title->mapTo(&panel, QPoint(0, title->height())).y(), 0);
        EXPECT_EQ(list->mapTo(panel.viewport(), list->visualItemRect(list->item(29)).topLeft()).y() +
                      NoteOutlinePanel::kRowHeight + 14,
                  panel.viewport()->height());
        // The row the keys move to comes into view.
        list->setCurrentRow(5);
        const QRect row = list->visualItemRect(list->item(5)).translated(list->mapTo(panel.viewport(), QPoint(0, 0)));
        EXPECT_TRUE(panel.viewport()->rect().contains(row)) << row.top();
        // The rows span the column's width (less its trailing padding) once the scroll bar has taken its place.
        EXPECT_EQ(row.width(), panel.viewport()->width() - 7);
    }
    {
        // No headings: the empty text under the title, in the same column, nothing to scroll.
        NoteOutlinePanel panel;
        panel.resize(234, 320);
        panel.show();
        settle();
        auto [content, title, empty, list] = layoutOf(panel);
        ASSERT_TRUE(content->isAncestorOf(empty));
        EXPECT_TRUE(empty->isVisible());
        EXPECT_FALSE(list->isVisible());
        EXPECT_EQ(empty->geometry().top(), title->geometry().bottom() + 2);
        EXPECT_EQ(empty->contentsMargins(), QMargins(14, 0, 14, 0));
        EXPECT_EQ(panel.verticalScrollBar()->maximum(), 0);
    }
    // The pictures: light and dark, English and Chinese, at the top and scrolled, and empty.
    for (const char* language : {"en-US", "zh-Hans-CN"})
        for (const auto looks : {ThemeAppearance::light, ThemeAppearance::dark})
            for (const bool none : {false, true}) {
                setLanguage(language);
                setLooks(looks);
                NoteOutlinePanel panel;
                panel.resize(234, 320);
                panel.setEntries(none ? QList<markdown::MarkdownOutlineEntry>{} : entries);
                panel.show();
                const std::string name = std::string("outline-panel-") + (looks == ThemeAppearance::dark ? "dark-" : "light-") +
                                         (std::string(language) == "en-US" ? "en" : "zh") + (none ? "-empty" : "");
                grab(name, &panel);
                if (none) continue;
                panel.verticalScrollBar()->setValue(180);
                grab(name + "-scrolled", &panel);
            }
}

TEST_F(NoteEditorPageTest, ChoosingAHeadingRevealsItsFragmentAndAnotherNoteClearsTheMark) {
    platform::SettingsStore::standard()->set("markdownShowsOutline", true);
    openNote(kLongNote);
    auto& shown = showPage({1300, 500});
    auto* list = find<QListWidget>("markdown.outlineList");
    ASSERT_NE(list, nullptr);
    auto* view = shown.editor()->textView();
    auto* scroll = MarkdownEditorScrollView::of(view);
    ASSERT_NE(scroll, nullptr);
    // On the way back to the top: the jump ends that scroll, as revealing a link's fragment does.
    view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
    scroll->returnToTop();
    ASSERT_TRUE(scroll->isReturningToTop());
    emit list->itemClicked(list->item(3));
    EXPECT_FALSE(scroll->isReturningToTop());
    const auto& entries = shown.controller().outlineEntries();
    const auto target = markdown::MarkdownOutlineEntry::resolveAnchor(entries[3].anchor, view->text());
    ASSERT_TRUE(target);
    EXPECT_EQ(view->selectedRange().location, target->location);
    auto* panel = find<NoteOutlinePanel>("markdown.outline");
    EXPECT_EQ(panel->selectedHeading(), std::optional<QString>(entries[3].anchor));
    grab("editor-outline-chosen-light-zh");
    // Another note opened in the same page: no heading is marked.
    openNote("# Another\n\ntext\n");
    settle();
    EXPECT_EQ(panel->selectedHeading(), std::nullopt);
}

}  // namespace
}  // namespace tessaril::ui::editor
