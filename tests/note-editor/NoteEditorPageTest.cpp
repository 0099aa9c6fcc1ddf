// The note editor page over a real vault, offscreen: what the detail page hosts, the toolbar at two widths,
// the outline, the table popover and the save error, grabbed in light and dark, English and Chinese.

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

namespace fs = std::filesystem;
constexpr int kWait = 60'000;

const char* const kLongNote =
    "# 项目计划 Project plan\n\n"
    "The first paragraph of a long note explains what the plan is for and who reads it, in enough words to wrap.\n\n"
    "## 时间表 Timeline\n\n"
    "1. 需求 requirements\n2. 设计 design\n3. 实现 implementation\n\n"
    "## Risks and a very long heading that does not fit into the outline panel at its default width\n\n"
    "- [ ] check the budget\n- [x] book the room\n\n"
    "> 引用一段话。\n\n"
    "```\nlet answer = 42\n```\n\n"
    "| 列 A | 列 B |\n| --- | --- |\n| 1 | 2 |\n\n"
    "### Notes\n\nLast words.\n";

class NoteEditorPageTest : public NotePageFixture {
protected:
    VaultItem openNote(const std::string& text, const std::string& folder = "inbox") {
        VaultItem note = store->createNote(folder);
        if (!text.empty()) note = store->saveNoteText(note.id, text, false);
        shell->items = store->fetchAllItems();
        shell->openItem(note);
        EXPECT_TRUE(QTest::qWaitFor([&] { return shell->activeNote() && shell->activeNote()->id == note.id &&
                                                 !shell->isOpeningDetailItem(); }, kWait));
        return note;
    }

    NoteEditorView& showPage(QSize size) {
        host = std::make_unique<QWidget>();
        host->resize(size);
        page = new NoteEditorView(*shell, shell->activeNote()->id, host.get());
        page->setGeometry(QRect(QPoint(0, 0), size));
        host->show();
        if (auto* view = page->editor()->textView()) view->setFocus();
        settle();
        return *page;
    }

    fs::path grab(const std::string& name, QWidget* widget = nullptr) {
        settle();
        const auto directory = test::UiHarness::artifactsDirectory() / "note-editor";
        fs::create_directories(directory);
        const auto path = directory / (name + ".png");
        QPixmap picture = (widget ? widget : host.get())->grab();
        if (!widget) {
            QPainter painter(&picture);
            for (QWidget* top : QApplication::topLevelWidgets()) {
                if (top == host.get() || !top->isVisible() || !(top->windowFlags() & Qt::Popup)) continue;
                painter.drawPixmap(top->geometry().topLeft() - host->mapToGlobal(QPoint(0, 0)), top->grab());
            }
        }
        picture.save(QString::fromStdString(path.string()), "PNG");
        EXPECT_TRUE(fs::exists(path));
        return path;
    }

    template <typename T = QWidget>
    T* find(const QString& name) const {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (top->objectName() == name) return qobject_cast<T*>(top);
            if (auto* found = top->findChild<T*>(name)) return found;
        }
        return nullptr;
    }

    NoteEditorView* page = nullptr;
};

TEST_F(NoteEditorPageTest, TheDetailPageHostsTheEditorPageForAnOpenNote) {
    openNote("# Title\n\nbody\n");
    registerNoteEditorPage();
    host = std::make_unique<QWidget>();
    host->resize(1100, 700);
    QWidget* detail = ui::makeDetailPage(*shell, shell->activeNote()->id, true, host.get());
    ASSERT_NE(detail, nullptr);
    detail->setGeometry(0, 0, 1100, 700);
    host->show();
    settle();
    ASSERT_TRUE(QTest::qWaitFor([&] { return host->findChild<QWidget*>("note-editor") != nullptr; }, kWait));
    auto* status = host->findChild<QLabel*>("markdown.editorStatus");
    ASSERT_NE(status, nullptr);
    EXPECT_FALSE(status->text().isEmpty());
    auto* view = host->findChild<MarkdownNativeTextView*>();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->markdown(), "# Title\n\nbody\n");
}

TEST_F(NoteEditorPageTest, TheInspectorOfTheNotePageShowsTheSavedSizeAndDate) {
    const VaultItem opened = openNote("hello\n");
    registerNoteEditorPage();
    host = std::make_unique<QWidget>();
    host->resize(1200, 700);
    QWidget* detail = ui::makeDetailPage(*shell, opened.id, true, host.get());
    ASSERT_NE(detail, nullptr);
    detail->setGeometry(0, 0, 1200, 700);
    host->show();
    settle();
    const auto sizeShown = [&](std::int64_t bytes) {
        auto* row = host->findChild<QWidget*>("detail.row.size");
        if (!row) return false;
        const QString wanted = QString::fromStdString(L10n::byteCountString(bytes));
        for (auto* label : row->findChildren<QLabel*>())
            if (label->text() == wanted) return true;
        return false;
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return sizeShown(opened.sizeBytes); }, kWait));
    auto* view = host->findChild<MarkdownNativeTextView*>();
    ASSERT_NE(view, nullptr);
    view->setFocus();
    view->setSelectedRange(markdown::TextRange{5, 0});
    QTest::keyClicks(view, " world, and a few more words");
    settle();
    ASSERT_TRUE(shell->noteHasUnsavedChanges());
    shell->saveActiveNote();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->noteIsSaving() && !shell->noteHasUnsavedChanges(); }, kWait));
    const auto saved = fs::file_size(store->filesURL() / shell->activeNote()->managedPath);
    ASSERT_GT(saved, opened.sizeBytes);
    EXPECT_EQ(shell->activeNote()->sizeBytes, std::int64_t(saved));
    EXPECT_TRUE(QTest::qWaitFor([&] { return sizeShown(std::int64_t(saved)); }, kWait));
}

TEST_F(NoteEditorPageTest, TypingMarksTheNoteUnsavedAndTheToolbarSaysSo) {
    openNote("hello\n");
    auto& shown = showPage({1200, 700});
    auto* view = shown.editor()->textView();
    ASSERT_NE(view, nullptr);
    view->setSelectedRange(markdown::TextRange{5, 0});
    QTest::keyClicks(view, " world");
    settle();
    EXPECT_EQ(shell->noteText().rfind("hello world", 0), 0u) << shell->noteText();
    EXPECT_TRUE(shell->noteHasUnsavedChanges());
    EXPECT_GT(shell->editorRevision, 0);
    auto* save = find<QLabel>("markdown.saveStatus");
    ASSERT_NE(save, nullptr);
    EXPECT_EQ(save->text().toStdString(), L10n::localizedString("未保存", L10n::currentLanguageCode()));
    auto* status = find<QLabel>("markdown.editorStatus");
    EXPECT_EQ(shown.controller().selectionState().status, (MarkdownEditorStatus{1, 12, 0, 0}));
    EXPECT_FALSE(status->text().isEmpty());
    // An ordered list from the toolbar goes through the controller into the shell's text.
    view->setSelectedRange(markdown::TextRange{0, 0});
    shown.controller().refreshSelectionState();
    shown.toolbar()->perform(MarkdownToolbarAction::orderedList);
    settle();
    EXPECT_EQ(shell->noteText().rfind("1. hello world", 0), 0u) << shell->noteText();
    // Its source command edits the whole note in the source panel.
    shown.toolbar()->perform(MarkdownToolbarAction::source);
    auto* source = MarkdownExtensionSourcePopover::openFor(view);
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->content(), MarkdownExtensionSourcePopover::Content::wholeNote);
    EXPECT_EQ(source->model().original(), view->markdown());
    source->cancel();
}

TEST_F(NoteEditorPageTest, ClickingATaskCheckboxTogglesTheTaskInTheNoteAndLeavesTheCaret) {
    openNote("Intro\n\n- [ ] first\n- [x] second\n");
    auto& shown = showPage({1100, 700});
    auto* view = shown.editor()->textView();
    ASSERT_NE(view, nullptr);
    view->setSelectedRange(markdown::TextRange{2, 0});
    const auto boxes = view->taskCheckboxes();
    ASSERT_EQ(boxes.size(), 2u);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, boxes[0].rect.center().toPoint());
    settle();
    EXPECT_EQ(shell->noteText(), "Intro\n\n- [x] first\n- [x] second\n");
    EXPECT_TRUE(shell->noteHasUnsavedChanges());
    EXPECT_EQ(view->selectedRange(), (markdown::TextRange{2, 0}));
    EXPECT_EQ(view->documentUndoManager()->undoText().toStdString(),
              L10n::localizedString("任务状态", L10n::currentLanguageCode()));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, boxes[1].rect.center().toPoint());
    settle();
    EXPECT_EQ(shell->noteText(), "Intro\n\n- [x] first\n- [ ] second\n");
    EXPECT_TRUE(view->taskCheckboxes()[0].checked);
    EXPECT_FALSE(view->taskCheckboxes()[1].checked);
    // Each click is its own undo step.
    view->documentUndoManager()->undo();
    settle();
    EXPECT_EQ(shell->noteText(), "Intro\n\n- [x] first\n- [x] second\n");
}

TEST_F(NoteEditorPageTest, ClickingALinkToAnotherNoteOpensThatNoteAndALinkOutsideTheVaultDoesNot) {
    VaultItem target = store->createNote("inbox");
    target = store->saveNoteText(target.id, "# Start\n\ntext\n", false);
    // Both notes are made in the same folder, so the link names the other note's file alone.
    const std::string relative = fs::path(target.managedPath).filename().string();
    const VaultItem source = openNote("See [the other](" + relative + ") or [nothing](missing.md) here.\n", "inbox");
    ASSERT_EQ(fs::path(source.managedPath).parent_path(), fs::path(target.managedPath).parent_path());
    const std::string sourceID = source.id;
    auto& shown = showPage({1100, 700});
    auto* view = shown.editor()->textView();
    ASSERT_NE(view, nullptr);
    const auto clickInside = [&](const QString& words) {
        const qsizetype at = view->text().string().indexOf(words);
        EXPECT_GE(at, 0) << words.toStdString();
        QTextCursor cursor(view->document());
        cursor.setPosition(int(at + 2));
        const QRect caret = view->cursorRect(cursor);
        QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(caret.center().x() - 2, caret.center().y()));
        settle();
    };
    clickInside("nothing");
    EXPECT_EQ(shell->activeNote()->id, sourceID);
    clickInside("the other");
    EXPECT_TRUE(QTest::qWaitFor([&] { return shell->activeNote() && shell->activeNote()->id == target.id; }, kWait));
}

// A link to a heading of another note opens that note at the heading; the note left keeps its own text.
TEST_F(NoteEditorPageTest, ALinkWithAFragmentOpensTheOtherNoteAtThatHeading) {
    std::string body = "# Start\n\n";
    for (int i = 0; i < 80; ++i) body += "line " + std::to_string(i) + " of a long note\n\n";
    body += "## Far away\n\nthe end\n";
    VaultItem target = store->createNote("inbox");
    target = store->saveNoteText(target.id, body, false);
    const QString anchor = markdown::MarkdownOutlineEntry::anchorSlug("Far away");
    const std::string relative = fs::path(target.managedPath).filename().string();
    const VaultItem source = openNote("Go [there](" + relative + "#" + anchor.toStdString() + ") now.\n", "inbox");
    auto& shown = showPage({1100, 500});
    auto* view = shown.editor()->textView();
    const qsizetype at = view->text().string().indexOf("there");
    ASSERT_GE(at, 0);
    QTextCursor cursor(view->document());
    cursor.setPosition(int(at + 2));
    const QRect caret = view->cursorRect(cursor);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(caret.center().x() - 2, caret.center().y()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->activeNote() && shell->activeNote()->id == target.id; }, kWait));
    const auto heading = [&]() -> std::optional<qsizetype> {
        auto* now = shown.editor()->textView();
        if (!now || !now->text().string().contains("the end")) return std::nullopt;
        const auto range = markdown::MarkdownOutlineEntry::resolveAnchor(anchor, now->text());
        return range ? std::optional(range->location) : std::nullopt;
    };
    EXPECT_TRUE(QTest::qWaitFor([&] { return heading() && shown.editor()->textView()->selectedRange().location == *heading(); }, kWait))
        << "caret at " << shown.editor()->textView()->selectedRange().location;
    // The heading is in view, not only under the caret.
    EXPECT_TRUE(QTest::qWaitFor([&] {
        auto* now = shown.editor()->textView();
        return now->viewport()->rect().intersects(now->cursorRect());
    }, kWait));
    shell->openItem(source);
    EXPECT_TRUE(QTest::qWaitFor([&] {
        auto* now = shown.editor()->textView();
        return shell->activeNote() && shell->activeNote()->id == source.id && now && now->text().string().startsWith("Go there");
    }, kWait)) << shown.editor()->textView()->text().string().left(40).toStdString();
}

TEST_F(NoteEditorPageTest, EachCodeBlockHasACopyButtonThatCopiesItsPlainSource) {
    openNote("Intro\n\n```\nlet answer = 42\n```\n\nBetween\n\n```python\nprint(1)\n```\n");
    auto& shown = showPage({1100, 700});
    auto* view = shown.editor()->textView();
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->codeCopyButtons().size() == 2; }, kWait));
    std::vector<markdown::MarkdownCodeCopyButton*> buttons;
    for (const auto& [key, button] : view->codeCopyButtons()) {
        ASSERT_TRUE(button);
        EXPECT_TRUE(button->isVisible());
        EXPECT_EQ(button->size(), QSize(32, 32));
        buttons.push_back(button.data());
    }
    std::sort(buttons.begin(), buttons.end(), [](auto* a, auto* b) { return a->y() < b->y(); });
    // At the top right of its block, inside the block's box.
    EXPECT_GT(buttons[0]->geometry().right(), view->viewport()->width() / 2);
    EXPECT_LT(buttons[0]->geometry().right(), view->viewport()->width());
    EXPECT_LT(buttons[0]->geometry().bottom(), buttons[1]->geometry().top());
    grab("code-copy-buttons");
    const markdown::TextRange selection = view->selectedRange();
    QTest::mouseClick(buttons[1], Qt::LeftButton);
    settle();
    // The last block ends the note, so its final line feed is part of what is copied.
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "print(1)\n");
    EXPECT_TRUE(buttons[1]->showsCopiedFeedback());
    QTest::mouseClick(buttons[0], Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "let answer = 42");
    // The caret stays in the text and the note is unchanged.
    EXPECT_EQ(view->selectedRange(), selection);
    EXPECT_FALSE(shell->noteHasUnsavedChanges());
    grab("code-copy-buttons-copied");
}

TEST_F(NoteEditorPageTest, LeavingTheNoteWaitsWhileAnInputMethodCompositionIsOpen) {
    openNote("hello\n");
    auto& shown = showPage({1100, 700});
    auto* view = shown.editor()->textView();
    ASSERT_NE(view, nullptr);
    view->setSelectedRange(markdown::TextRange{5, 0});
    const auto leave = [&] {
        std::optional<std::exception_ptr> outcome;
        shell->prepareToLeaveDocument([&](std::exception_ptr error) { outcome = error; });
        EXPECT_TRUE(QTest::qWaitFor([&] { return outcome.has_value(); }, kWait));
        return outcome && *outcome == nullptr;
    };
    QInputMethodEvent composing(QStringLiteral("ni"), {});
    QApplication::sendEvent(view, &composing);
    ASSERT_TRUE(view->hasMarkedText());
    EXPECT_FALSE(leave());
    QInputMethodEvent committed;
    committed.setCommitString(QStringLiteral("你"));
    QApplication::sendEvent(view, &committed);
    settle();
    ASSERT_FALSE(view->hasMarkedText());
    EXPECT_TRUE(leave());
    EXPECT_EQ(shell->noteText(), "hello你\n");
}

TEST_F(NoteEditorPageTest, AnImageFilePastedIntoTheNoteIsImportedIntoTheVaultAndLinkedAtTheCaret) {
    openNote("Intro\n\nEnd\n");
    auto& shown = showPage({1100, 700});
    auto* view = shown.editor()->textView();
    ASSERT_NE(view, nullptr);
    const fs::path picture = root / "outside" / "photo.png";
    fs::create_directories(picture.parent_path());
    QImage image(40, 30, QImage::Format_RGB32);
    image.fill(QColor(30, 160, 60));
    ASSERT_TRUE(image.save(QString::fromStdString(picture.string()), "PNG"));
    view->setSelectedRange(markdown::TextRange{7, 0});  // the start of "End"
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(QString::fromStdString(picture.string()))});
    ASSERT_TRUE(view->pasteImage(data));
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->noteText().find("![") != std::string::npos; }, kWait))
        << shell->noteText();
    const auto imported = std::find_if(shell->items().begin(), shell->items().end(),
                                       [](const VaultItem& item) { return item.name == "photo.png"; });
    ASSERT_NE(imported, shell->items().end());
    const std::string text = shell->noteText();
    const auto open = text.find("](");
    ASSERT_NE(open, std::string::npos);
    const std::string destination = text.substr(open + 2, text.find(')', open) - open - 2);
    const fs::path noteFolder = (store->filesURL() / shell->activeNote()->managedPath).parent_path();
    EXPECT_EQ((noteFolder / destination).lexically_normal(), (store->filesURL() / imported->managedPath).lexically_normal())
        << destination;
    EXPECT_EQ(text.rfind("Intro\n\n![", 0), 0u) << text;
    EXPECT_NE(text.find(")End\n"), std::string::npos) << text;  // at the caret, no line feed of its own
    EXPECT_TRUE(fs::exists(picture));  // the original stays where it was
}

TEST_F(NoteEditorPageTest, TheToolbarOverflowsOneWholeButtonAtATime) {
    openNote(kLongNote);
    auto& wide = showPage({1500, 700});
    auto* row = wide.toolbar()->actionRow();
    EXPECT_EQ(row->visibleCount(), 15);
    EXPECT_FALSE(row->overflowButton()->isVisible());
    // The group is only as wide as its buttons: the tidy button follows it, the free room is before the status.
    EXPECT_LE(row->width(), MarkdownActionRow::actionRowWidth(15) + 1);
    EXPECT_LT(wide.toolbar()->organizeButton()->x(), row->x() + row->width() + 30);
    grab("editor-wide-light-zh");
    host->resize(900, 700);
    page->setGeometry(0, 0, 900, 700);
    settle();
    EXPECT_LT(row->visibleCount(), 15);
    EXPECT_GT(row->visibleCount(), 0);
    EXPECT_TRUE(row->overflowButton()->isVisible());
    // Narrow, the group is still only as wide as the buttons it shows: the room left goes before the status.
    EXPECT_EQ(row->width(), int(std::ceil(MarkdownActionRow::actionRowWidth(row->visibleCount()))));
    EXPECT_LT(wide.toolbar()->organizeButton()->x(), row->x() + row->width() + 30);
    // The page can still be made narrower than the toolbar with every action shown.
    EXPECT_LT(wide.toolbar()->minimumSizeHint().width(), 900 - int(MarkdownActionRow::actionRowWidth(3)));
    auto* menu = row->overflowButton()->menu();
    ASSERT_NE(menu, nullptr);
    ASSERT_FALSE(menu->actions().isEmpty());
    EXPECT_FALSE(menu->actions().front()->isSeparator());
    grab("editor-narrow-light-zh");
    // The pointer over the ellipsis brings up the shared hover highlight, and it goes when the pointer leaves.
    auto* more = row->overflowButton();
    const QImage plain = more->grab().toImage();
    QEnterEvent enter(QPointF(5, 5), more->mapToGlobal(QPointF(5, 5)), more->mapToGlobal(QPointF(5, 5)));
    QApplication::sendEvent(more, &enter);
    const QImage hovered = more->grab().toImage();
    EXPECT_NE(hovered, plain);
    EXPECT_EQ(more->cursor().shape(), Qt::ArrowCursor);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(more, &leave);
    EXPECT_EQ(more->grab().toImage(), plain);
    // The overflow menu runs its action on the next turn of the event loop.
    menu->popup(row->overflowButton()->mapToGlobal(QPoint(0, 28)));
    settle();
    grab("editor-overflow-menu-light-zh");
    menu->hide();
}

// The corners of a hovered control, where no label reaches, must read as its plain picture with the shared
// hover highlight (continuous corners of radius 7, the label colour at 10 %) painted over `frame`.
void expectSharedHoverCorners(const QImage& plain, const QImage& hovered, const QRectF& frame, const QColor& label,
                              const char* what) {
    QImage expected = plain.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    expected.setDevicePixelRatio(plain.devicePixelRatio());
    {
        QPainter painter(&expected);
        paintPresentationControlHover(painter, frame, label);
    }
    const QImage actual = hovered.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const double ratio = plain.devicePixelRatio();
    const int reach = int(std::ceil(8 * ratio));
    int mismatches = 0;
    int changed = 0;
    const QRect device(QPointF(frame.topLeft() * ratio).toPoint(), QPointF(frame.bottomRight() * ratio).toPoint());
    for (const QPoint corner : {device.topLeft(), QPoint(device.right() - reach, device.top()),
                                QPoint(device.left(), device.bottom() - reach),
                                QPoint(device.right() - reach, device.bottom() - reach)}) {
        for (int y = corner.y(); y < corner.y() + reach; ++y) {
            for (int x = corner.x(); x < corner.x() + reach; ++x) {
                const QColor want = expected.pixelColor(x, y), got = actual.pixelColor(x, y);
                if (std::abs(want.red() - got.red()) > 1 || std::abs(want.green() - got.green()) > 1 ||
                    std::abs(want.blue() - got.blue()) > 1 || std::abs(want.alpha() - got.alpha()) > 1)
                    ++mismatches;
                if (plain.pixelColor(x, y) != hovered.pixelColor(x, y)) ++changed;
            }
        }
    }
    EXPECT_GT(changed, 0) << what << ": the highlight reaches into the corners";
    EXPECT_EQ(mismatches, 0) << what << ": the corners follow the shared continuous-corner highlight";
}

TEST_F(NoteEditorPageTest, TheToolbarButtonsAndOutlineRowsHoverWithTheSharedContinuousCorners) {
    platform::SettingsStore::standard()->set("markdownShowsOutline", true);
    openNote(kLongNote);
    auto& shown = showPage({900, 700});
    auto* more = shown.toolbar()->actionRow()->overflowButton();
    ASSERT_TRUE(more->isVisible());
    const struct {
        const char* what;
        QWidget* control;
        QColor label;
    } buttons[] = {
        {"overflow button", more, palette::themeStrongTextColor()},
        {"new-document button", shown.toolbar()->newDocumentButton(), palette::primaryText()},
    };
    for (const auto& button : buttons) {
        const QImage plain = button.control->grab().toImage();
        QEnterEvent enter(QPointF(5, 5), button.control->mapToGlobal(QPointF(5, 5)), button.control->mapToGlobal(QPointF(5, 5)));
        QApplication::sendEvent(button.control, &enter);
        const QImage hovered = button.control->grab().toImage();
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(button.control, &leave);
        expectSharedHoverCorners(plain, hovered, QRectF(button.control->rect()), button.label, button.what);
    }
    // An outline row: the highlight starts 10 points in from the leading edge and is one row high.
    auto* list = find<QListWidget>("markdown.outlineList");
    ASSERT_NE(list, nullptr);
    ASSERT_GT(list->count(), 0);
    const int width = 234;
    const auto paintRow = [&](bool hovered) {
        QImage image(width, NoteOutlinePanel::kRowHeight + 1, QImage::Format_ARGB32_Premultiplied);
        image.fill(palette::themeChromeColor());
        QPainter painter(&image);
        QStyleOptionViewItem option;
        option.rect = image.rect();
        option.state = QStyle::State_Enabled | (hovered ? QStyle::State_MouseOver : QStyle::State_None);
        list->itemDelegate()->paint(&painter, option, list->model()->index(0, 0));
        return image;
    };
    expectSharedHoverCorners(paintRow(false), paintRow(true), QRectF(10, 0, width - 10, NoteOutlinePanel::kRowHeight),
                             palette::primaryText(), "outline row");
}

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

// The page's hairlines (under the toolbar, along the status bar's top, between the status items, the outline's
// edge) are the separator colour, the toolbar's dividers the border grey and the caret status the secondary text
// colour, each of the appearance now shown.
TEST_F(NoteEditorPageTest, ThePagesLinesAndStatusTextTakeTheColoursOfTheAppearanceShown) {
    platform::SettingsStore::standard()->set("markdownShowsOutline", true);
    openNote(kLongNote);
    auto& shown = showPage({1300, 760});
    const auto over = [](const QColor& line, const QColor& ground) {
        const double a = line.alphaF();
        return QColor::fromRgbF(line.redF() * a + ground.redF() * (1 - a), line.greenF() * a + ground.greenF() * (1 - a),
                                line.blueF() * a + ground.blueF() * (1 - a));
    };
    // Where each line lies: the widget and the point of the line inside it.
    const auto linePoint = [&](QWidget* widget) {
        const QPoint inside = widget->height() > widget->width() ? QPoint(widget->width() / 2, widget->height() / 2)
                                                                  : QPoint(widget->width() / 2, 0);
        return widget->mapTo(&shown, inside);
    };
    std::vector<std::pair<std::string, QWidget*>> separators{{"toolbar edge", find("markdown.toolbarEdge")},
                                                             {"status edge", find("markdown.statusBarEdge")},
                                                             {"outline edge", find("markdown.outlineHandle")}};
    for (QWidget* item : shown.findChildren<QWidget*>("markdown.statusSeparator")) separators.emplace_back("status item", item);
    std::vector<QWidget*> dividers;
    for (QWidget* item : shown.findChildren<QWidget*>("markdown.toolbar.divider")) dividers.push_back(item);
    ASSERT_EQ(separators.size(), 5u);
    ASSERT_EQ(dividers.size(), 6u);
    for (const auto appearance : {ThemeAppearance::light, ThemeAppearance::dark, ThemeAppearance::light}) {
        setLooks(appearance);
        settle();
        const QImage picture = shown.grab().toImage();
        const auto near = [&](QPoint at, const QColor& expected) {
            const QColor got = picture.pixelColor(at * picture.devicePixelRatio());
            return std::abs(got.red() - expected.red()) <= 2 && std::abs(got.green() - expected.green()) <= 2 &&
                   std::abs(got.blue() - expected.blue()) <= 2;
        };
        const QColor chrome = palette::themeChromeColor(appearance);
        const QColor hairline = over(palette::separatorColor(appearance), chrome);
        // The caret status beside them is in the secondary text colour.
        EXPECT_EQ(find<QLabel>("markdown.editorStatus")->palette().color(QPalette::WindowText), palette::secondaryText(appearance));
        for (const auto& [name, widget] : separators) {
            ASSERT_NE(widget, nullptr) << name;
            const QPoint at = linePoint(widget);
            EXPECT_TRUE(near(at, hairline)) << name << " in " << (appearance == ThemeAppearance::dark ? "dark" : "light") << ": "
                                            << picture.pixelColor(at * picture.devicePixelRatio()).name().toStdString();
        }
        for (QWidget* divider : dividers) {
            if (!divider->isVisible()) continue;
            const QPoint at = linePoint(divider);
            EXPECT_TRUE(near(at, palette::themeBorderColor(appearance)))
                << "toolbar divider in " << (appearance == ThemeAppearance::dark ? "dark" : "light") << ": "
                << picture.pixelColor(at * picture.devicePixelRatio()).name().toStdString();
        }
    }
}

// The names a screen reader hears on the page, again in the language chosen while the page is shown.
TEST_F(NoteEditorPageTest, ThePagesAccessibleNamesFollowTheInterfaceLanguage) {
    platform::SettingsStore::standard()->set("markdownShowsOutline", true);
    openNote(kLongNote);
    showPage({1300, 760});
    const std::vector<std::pair<QString, const char*>> names{{"note-editor", "Markdown 所见即所得编辑器"},
                                                            {"markdown.outlineHandle", "调整大纲宽度"},
                                                            {"markdown.returnToTop", "markdown.returnToTop"},
                                                            {"markdown.toggleOutline", "隐藏大纲"}};
    for (const char* language : {"zh-Hans-CN", "en-US"}) {
        SCOPED_TRACE(language);
        setLanguage(language);
        QEvent change(QEvent::LanguageChange);
        QApplication::sendEvent(host.get(), &change);
        settle();
        for (const auto& [name, key] : names) {
            QWidget* widget = find(name);
            ASSERT_NE(widget, nullptr) << name.toStdString();
            EXPECT_EQ(widget->accessibleName().toStdString(), L10n::localizedString(key, L10n::currentLanguageCode()))
                << name.toStdString();
        }
    }
    EXPECT_NE(L10n::localizedString("调整大纲宽度", "en"), L10n::localizedString("调整大纲宽度", "zh-Hans"));
}

// The note's sheets (the image picker, the tidy dialog) size themselves by the editor column, which the page
// publishes as it is laid out and resized.
TEST_F(NoteEditorPageTest, TheEditorColumnPublishesItsWidthAsItChanges) {
    platform::SettingsStore::standard()->set("markdownShowsOutline", false);
    openNote(kLongNote);
    EXPECT_FALSE(shell->markdownEditorWidth());
    showPage({1000, 700});
    auto* column = find("note-editor");
    ASSERT_NE(column, nullptr);
    ASSERT_TRUE(shell->markdownEditorWidth());
    EXPECT_EQ(*shell->markdownEditorWidth(), column->width());
    const double wide = *shell->markdownEditorWidth();
    int published = 0;
    QObject::connect(shell.get(), &AppShellState::published, host.get(), [&published](const QString& name) {
        if (name == "markdownEditorWidth") ++published;
    });
    page->setGeometry(0, 0, 800, 700);
    settle();
    ASSERT_TRUE(shell->markdownEditorWidth());
    EXPECT_EQ(*shell->markdownEditorWidth(), column->width());
    EXPECT_LT(*shell->markdownEditorWidth(), wide);
    EXPECT_EQ(published, 1);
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

TEST_F(NoteEditorPageTest, OnlyANoteThatIsAnOpenTabKeepsItsReadingPosition) {
    const VaultItem note = openNote("first line\nsecond line\n");
    auto& shown = showPage({1000, 500});
    auto* view = shown.editor()->textView();
    ASSERT_TRUE(shell->markdownPositionCaptures.count(note.id));
    for (const bool open : {true, false}) {
        SCOPED_TRACE(open ? "open tab" : "no tab");
        shell->documentPositions.erase(note.id);
        DocumentTabSession tabs = shell->documentTabs();
        if (!open) tabs.orderedItemIDs.clear();
        else if (std::find(tabs.orderedItemIDs.begin(), tabs.orderedItemIDs.end(), note.id) == tabs.orderedItemIDs.end())
            tabs.orderedItemIDs.push_back(note.id);
        shell->documentTabs = tabs;
        view->setSelectedRange(markdown::TextRange{3, 2});
        shell->markdownPositionCaptures[note.id]();
        EXPECT_EQ(shell->documentPositions.count(note.id), open ? 1u : 0u);
        if (open) EXPECT_EQ(shell->documentPositions.at(note.id).selection, (DocumentReadingPosition::Range{3, 2}));
    }
}

TEST_F(NoteEditorPageTest, TheReturnToTopButtonScrollsUpAndLeavesTheFocusInTheNote) {
    openNote(kLongNote);
    auto& shown = showPage({1300, 400});
    auto* view = shown.editor()->textView();
    auto* button = find<QAbstractButton>("markdown.returnToTop");
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->size(), QSize(30, 28));
    EXPECT_EQ(button->accessibleName().toStdString(), L10n::localizedString("markdown.returnToTop", "zh-Hans"));
    EXPECT_EQ(button->focusPolicy(), Qt::NoFocus);
    auto* bar = view->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    // A press that starts inside and ends outside does nothing.
    bar->setValue(bar->maximum());
    QTest::mousePress(button, Qt::LeftButton, {}, QPoint(15, 14));
    QTest::mouseRelease(button, Qt::LeftButton, {}, QPoint(60, 14));
    settle();
    EXPECT_EQ(bar->value(), bar->maximum());
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(15, 14));
    EXPECT_TRUE(QTest::qWaitFor([&] { return bar->value() == 0; }, kWait));
    EXPECT_EQ(QApplication::focusWidget(), view);
}

// The return-to-top button lights up only while the pointer is over it and it can be pressed, and keeps
// the arrow cursor over a note that shows the text cursor.
TEST(ReturnToTopButton, HighlightsOnlyWhileHoveredAndEnabled) {
    const struct {
        const char* name;
        bool enter, leave, enabled, lit;
    } rows[] = {
        {"resting", false, false, true, false},
        {"hovered", true, false, true, true},
        {"hovered, disabled", true, false, false, false},
        {"left again", true, true, true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        QWidget host;
        host.setCursor(Qt::IBeamCursor);
        host.resize(60, 40);
        auto* button = new ui::editor::MarkdownReturnToTopNativeButton({}, &host);
        button->move(20, 8);
        QCursor::setPos(QPoint(4000, 4000));  // the pointer away from the button until the row brings it
        host.show();
        host.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&host));
        EXPECT_EQ(button->cursor().shape(), Qt::ArrowCursor);
        ASSERT_FALSE(button->hovered());
        const QColor plain = button->grab().toImage().pixelColor(3, 14);
        button->setEnabled(row.enabled);
        if (row.enter) {
            QEnterEvent enter(QPointF(15, 14), QPointF(15, 14), button->mapToGlobal(QPointF(15, 14)));
            QApplication::sendEvent(button, &enter);
        }
        if (row.leave) {
            QEvent leave(QEvent::Leave);
            QApplication::sendEvent(button, &leave);
        }
        EXPECT_EQ(button->hovered(), row.enter && !row.leave);
        // Beside the chevron, inside the rounded shape.
        const QColor now = button->grab().toImage().pixelColor(3, 14);
        EXPECT_EQ(now != plain, row.lit) << now.name(QColor::HexArgb).toStdString() << " over " << plain.name(QColor::HexArgb).toStdString();
    }
}

TEST_F(NoteEditorPageTest, LooksInBothLanguagesAndAppearances) {
    struct Case {
        const char* name;
        const char* language;
        ThemeAppearance appearance;
        std::string text;
    };
    const std::vector<Case> cases{
        {"editor-long-light-en", "en-US", ThemeAppearance::light, kLongNote},
        {"editor-long-dark-en", "en-US", ThemeAppearance::dark, kLongNote},
        {"editor-empty-light-zh", "zh-Hans-CN", ThemeAppearance::light, ""},
        {"editor-empty-dark-en", "en-US", ThemeAppearance::dark, ""},
    };
    platform::SettingsStore::standard()->set("markdownShowsOutline", true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setLanguage(c.language);
        setLooks(c.appearance);
        openNote(c.text);
        auto& shown = showPage({1240, 720});
        EXPECT_EQ(currentAppearance(), c.appearance);
        EXPECT_EQ(markdown::MarkdownTheme::isDarkAppearance(), c.appearance == ThemeAppearance::dark);
        EXPECT_EQ(shown.editor()->textView()->palette().color(QPalette::Text).lightness() > 128,
                  c.appearance == ThemeAppearance::dark);
        if (c.text.empty()) {
            auto* empty = find<QLabel>("markdown.outlineEmpty");
            ASSERT_NE(empty, nullptr);
            EXPECT_TRUE(empty->isVisible());
            EXPECT_EQ(shown.controller().selectionState().status, (MarkdownEditorStatus{1, 1, 0, 0}));
        }
        grab(c.name);
        host.reset();
    }
}

TEST_F(NoteEditorPageTest, TheNewDocumentMenuMakesASiblingNoteOrOpensTheRelayDialog) {
    int relayRequests = 0;
    setRelayCreationPresenter([&] { ++relayRequests; });
    const VaultItem note = openNote("first\n", "inbox");
    auto& shown = showPage({1100, 600});
    auto* menu = shown.toolbar()->newDocumentButton()->menu();
    ASSERT_NE(menu, nullptr);
    // The button carries the app's tooltip, not a Qt one, and the same text as its accessible name.
    const QString menuTitle = QString::fromStdString(L10n::localizedString("markdown.new.menu", L10n::currentLanguageCode()));
    EXPECT_EQ(attachedTooltip(shown.toolbar()->newDocumentButton()), menuTitle);
    EXPECT_TRUE(shown.toolbar()->newDocumentButton()->toolTip().isEmpty());
    EXPECT_EQ(shown.toolbar()->newDocumentButton()->accessibleName(), menuTitle);
    QAction* newNote = menu->findChild<QAction*>("document.newMarkdown");
    QAction* newRelay = menu->findChild<QAction*>("document.newRelay");
    ASSERT_TRUE(newNote && newRelay);
    // Only the shell's flags disable the entries, whoever presents the relay dialog.
    setRelayCreationPresenter({});
    shell->isOpeningDetailItem = true;
    settle();
    shell->isOpeningDetailItem = false;
    settle();
    EXPECT_TRUE(newRelay->isEnabled());
    setRelayCreationPresenter([&] { ++relayRequests; });
    const struct {
        bool creatingNote, creatingRelay, opening, noteEnabled, relayEnabled;
    } rows[] = {{false, false, false, true, true},
                {true, false, false, false, true},
                {false, true, false, true, false},
                {false, false, true, false, false}};
    for (const auto& row : rows) {
        shell->isCreatingNote = row.creatingNote;
        shell->isCreatingRelay = row.creatingRelay;
        shell->isOpeningDetailItem = row.opening;
        settle();
        EXPECT_EQ(newNote->isEnabled(), row.noteEnabled);
        EXPECT_EQ(newRelay->isEnabled(), row.relayEnabled);
    }
    shell->isCreatingNote = false;
    shell->isCreatingRelay = false;
    shell->isOpeningDetailItem = false;
    // Both entries show the creation menus' icons, as the Files page's creation menu does.
    const auto drawn = [](const QIcon& icon) { return icon.pixmap(QSize(36, 36)).toImage(); };
    EXPECT_FALSE(newRelay->icon().isNull());
    EXPECT_EQ(drawn(newRelay->icon()), drawn(ui::relayMenuIcon(ui::palette::primaryText())));
    EXPECT_EQ(drawn(newNote->icon()), drawn(ui::newNoteMenuIcon(ui::palette::primaryText())));
    QEnterEvent enter(QPointF(15, 14), QPointF(15, 14), shown.toolbar()->newDocumentButton()->mapToGlobal(QPointF(15, 14)));
    QApplication::sendEvent(shown.toolbar()->newDocumentButton(), &enter);
    grab("new-document-button-hovered", shown.toolbar());
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(shown.toolbar()->newDocumentButton(), &leave);
    menu->popup(shown.toolbar()->newDocumentButton()->mapToGlobal(QPoint(0, 30)));
    grab("new-document-menu");
    menu->hide();
    // The items act on the next turn of the event loop, not inside the menu.
    newRelay->trigger();
    EXPECT_EQ(relayRequests, 0);
    settle();
    EXPECT_EQ(relayRequests, 1);
    const auto countIn = [&](const std::string& folder) {
        int count = 0;
        for (const auto& item : store->fetchAllItems())
            if (item.itemKind == "note" && fs::path(item.managedPath).parent_path() == folder) ++count;
        return count;
    };
    ASSERT_EQ(fs::path(note.managedPath).parent_path(), "inbox");
    // The new note opens with the keyboard focus in its text, taken from wherever it was.
    auto* elsewhere = new QLineEdit(host.get());
    elsewhere->show();
    host->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(host.get()));
    elsewhere->setFocus();
    newNote->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return countIn("inbox") == 2; }, kWait));
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->activeNote() && shell->activeNote()->id != note.id &&
                                             !shell->pendingNewNoteEditorFocusID(); }, kWait));
    settle();
    ASSERT_NE(shown.editor()->textView(), nullptr);
    EXPECT_TRUE(shown.editor()->textView()->hasFocus());
    EXPECT_FALSE(elsewhere->hasFocus());
    setRelayCreationPresenter({});
}

// The new note goes into the folder that holds the note shown: the top of the tree for a note there, and the
// innermost folder for a note two folders down.
TEST_F(NoteEditorPageTest, TheNewNoteGoesBesideTheNoteShownAtAnyDepth) {
    const std::string nested = store->createDirectory("ideas", store->createDirectory("projects", "inbox"));
    for (const std::string& folder : {std::string("inbox"), nested}) {
        SCOPED_TRACE("folder '" + folder + "'");
        const VaultItem note = openNote("first\n", folder);
        ASSERT_EQ(fs::path(note.managedPath).parent_path().generic_string(), folder);
        auto& shown = showPage({1100, 600});
        const auto notesIn = [&] {
            int count = 0;
            for (const auto& item : store->fetchAllItems())
                if (item.itemKind == "note" && fs::path(item.managedPath).parent_path().generic_string() == folder) ++count;
            return count;
        };
        const int before = notesIn();
        shown.toolbar()->newDocumentButton()->menu()->findChild<QAction*>("document.newMarkdown")->trigger();
        ASSERT_TRUE(QTest::qWaitFor([&] { return notesIn() == before + 1; }, kWait));
        ASSERT_TRUE(QTest::qWaitFor([&] { return shell->activeNote() && shell->activeNote()->id != note.id &&
                                                 !shell->isOpeningDetailItem(); }, kWait));
        EXPECT_EQ(fs::path(shell->activeNote()->managedPath).parent_path().generic_string(), folder);
        host.reset();
    }
}

TEST_F(NoteEditorPageTest, TheZoomControlsStepAndResetTheReadingZoom) {
    openNote("zoom me\n");
    showPage({1100, 600});
    auto* zoomIn = find<QAbstractButton>("markdown.zoomIn");
    auto* zoomOut = find<QAbstractButton>("markdown.zoomOut");
    auto* reset = find<QAbstractButton>("markdown.fit");
    ASSERT_TRUE(zoomIn && zoomOut && reset);
    EXPECT_EQ(NoteEditorView::readingZoomPercent(), 100);
    zoomIn->click();
    zoomIn->click();
    EXPECT_EQ(NoteEditorView::readingZoomPercent(), 150);
    zoomOut->click();
    EXPECT_EQ(NoteEditorView::readingZoomPercent(), 125);
    reset->click();
    EXPECT_EQ(NoteEditorView::readingZoomPercent(), 100);
    // At the upper bound zoom in is off.
    NoteEditorView::setReadingZoomPercent(400);
    host.reset();
    showPage({1100, 600});
    EXPECT_FALSE(find<QAbstractButton>("markdown.zoomIn")->isEnabled());
    NoteEditorView::setReadingZoomPercent(100);
}

TEST_F(NoteEditorPageTest, ASaveErrorShowsAboveTheToolbar) {
    setLanguage("en-US");
    openNote("text\n");
    showPage({1100, 600});
    auto* line = find<QLabel>("markdown.saveError");
    ASSERT_NE(line, nullptr);
    EXPECT_FALSE(line->isVisible());
    shell->noteSaveError = std::string("The note changed in another program; copy your text and reopen it.");
    settle();
    EXPECT_TRUE(line->isVisible());
    grab("editor-save-error-light-en");
    shell->noteSaveError = std::nullopt;
    settle();
    EXPECT_FALSE(line->isVisible());
}

TEST_F(NoteEditorPageTest, TheTableGridChoosesASizeAndInsertsIt) {
    for (const char* language : {"zh-Hans-CN", "en-US"}) {
        setLanguage(language);
        openNote("before\n");
        auto& shown = showPage({1300, 700});
        auto* view = shown.editor()->textView();
        view->setSelectedRange(markdown::TextRange{6, 0});
        shown.controller().refreshSelectionState();
        shown.toolbar()->perform(MarkdownToolbarAction::table);
        settle();
        auto* grid = find<MarkdownTableSizeGrid>("markdown.tableSizeGrid");
        ASSERT_NE(grid, nullptr);
        EXPECT_EQ(grid->rows(), 3);
        EXPECT_EQ(grid->gridSize({0, 0}), std::make_pair(1, 1));
        EXPECT_EQ(grid->gridSize({196, 196}), std::make_pair(8, 8));
        EXPECT_EQ(grid->gridSize({-1, 4}), std::nullopt);
        // The pointer moves over row 5, column 2.
        QMouseEvent move(QEvent::MouseMove, QPointF(30, 110), grid->mapToGlobal(QPointF(30, 110)), Qt::NoButton,
                         Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(grid, &move);
        settle();
        EXPECT_EQ(grid->rows(), 5);
        EXPECT_EQ(grid->columns(), 2);
        grab(std::string("editor-table-grid-light-") + (std::string(language) == "en-US" ? "en" : "zh"));
        QTest::mouseClick(grid, Qt::LeftButton, {}, QPoint(30, 110));
        settle();
        const auto context = markdown::MarkdownCodec::tableContext(view->text(), view->selectedRange().location);
        ASSERT_TRUE(context);
        EXPECT_EQ(context->source.rows.size(), 5);
        EXPECT_EQ(context->source.alignments.size(), 2);
        QWidget* popover = find("markdown.tablePopover");
        EXPECT_TRUE(!popover || !popover->isVisible());
        host.reset();
    }
}

TEST_F(NoteEditorPageTest, TheTableChooserKeepsTheTypedSizeButAlwaysOpensItsGridAtThreeByThree) {
    openNote("before\n");
    auto& shown = showPage({1300, 700});
    const auto open = [&] {
        shown.toolbar()->perform(MarkdownToolbarAction::table);
        settle();
        auto* rows = find<QLineEdit>("markdown.tableRows");
        auto* columns = find<QLineEdit>("markdown.tableColumns");
        auto* grid = find<MarkdownTableSizeGrid>("markdown.tableSizeGrid");
        EXPECT_NE(rows, nullptr);
        EXPECT_NE(columns, nullptr);
        EXPECT_NE(grid, nullptr);
        return std::make_tuple(rows, columns, grid);
    };
    auto [rows, columns, grid] = open();
    ASSERT_TRUE(rows && columns && grid);
    EXPECT_EQ(rows->text(), "3");
    EXPECT_EQ(columns->text(), "3");
    rows->setText("6");
    columns->setText("4");
    shown.toolbar()->tablePopup()->close();
    settle();
    // Another note in the same page: the typed size stays, the grid starts over.
    openNote("other\n");
    settle();
    auto [rowsAgain, columnsAgain, gridAgain] = open();
    ASSERT_TRUE(rowsAgain && columnsAgain && gridAgain);
    EXPECT_EQ(rowsAgain->text(), "6");
    EXPECT_EQ(columnsAgain->text(), "4");
    EXPECT_EQ(std::make_pair(gridAgain->rows(), gridAgain->columns()), std::make_pair(3, 3));
    shown.toolbar()->tablePopup()->close();
}

// The page taken down while its table chooser is open: the chooser, a child of the toolbar, goes after the
// controller and must hand it no selection back. Freed memory is filled meanwhile, so a call into the gone
// controller reads a filled pointer and fails at once.
TEST_F(NoteEditorPageTest, ThePageGoesWithItsTableChooserOpen) {
    openNote("before\n");
    // A read of freed memory fails only when the filled bytes land where it reads: the page goes ten times.
    for (int round = 0; round < 10; ++round) {
        auto& shown = showPage({1300, 700});
        shown.toolbar()->perform(MarkdownToolbarAction::table);
        settle();
        ASSERT_NE(find<QLineEdit>("markdown.tableRows"), nullptr) << round;
        mallopt(M_PERTURB, 0xA5);
        host.reset();
        mallopt(M_PERTURB, 0);
        settle();
        EXPECT_EQ(find<QLineEdit>("markdown.tableRows"), nullptr) << round;
    }
}

TEST_F(NoteEditorPageTest, TheTablePopoverInsertsTypedSizesFromOneToAHundredAndCancelInsertsNothing) {
    setLanguage("en-US");
    openNote("before\n");
    auto& shown = showPage({1300, 700});
    auto* view = shown.editor()->textView();
    const auto open = [&] {
        view->setSelectedRange(markdown::TextRange{6, 0});
        shown.controller().refreshSelectionState();
        shown.toolbar()->perform(MarkdownToolbarAction::table);
        settle();
    };
    open();
    auto* caption = find<QLabel>("markdown.tableSizeCaption");
    ASSERT_NE(caption, nullptr);
    EXPECT_EQ(caption->text(), "3 rows × 3 columns");
    auto* rows = find<QLineEdit>("markdown.tableRows");
    auto* columns = find<QLineEdit>("markdown.tableColumns");
    auto* insert = find<QPushButton>("markdown.tableInsert");
    auto* cancel = find<QPushButton>("markdown.tableCancel");
    ASSERT_TRUE(rows && columns && insert && cancel);
    EXPECT_EQ(insert->text(), "Insert");
    EXPECT_EQ(rows->accessibleName(), "Rows");
    // Each field is titled like its label: the title shows while the field is empty.
    EXPECT_EQ(rows->placeholderText(), "Rows");
    EXPECT_EQ(columns->placeholderText(), "Columns");
    EXPECT_EQ(columns->width(), 44);
    const struct {
        const char *rows, *columns;
        bool enabled;
    } sizes[] = {{"0", "3", false}, {"101", "3", false}, {"3", "0", false}, {"3", "101", false},
                 {"1", "100", true}, {"100", "1", true},  {"2", "4", true}};
    for (const auto& size : sizes) {
        rows->setText(size.rows);
        columns->setText(size.columns);
        EXPECT_EQ(insert->isEnabled(), size.enabled) << size.rows << " × " << size.columns;
        EXPECT_TRUE(cancel->isEnabled());
    }
    grab("editor-table-popover-en");
    // Cancel and Escape close without inserting; the remembered selection comes back.
    const std::string before = shell->noteText();
    QTest::mouseClick(cancel, Qt::LeftButton);
    settle();
    EXPECT_FALSE(shown.toolbar()->tablePopup() && shown.toolbar()->tablePopup()->isVisible());
    open();
    QTest::keyClick(shown.toolbar()->tablePopup(), Qt::Key_Escape);
    settle();
    EXPECT_FALSE(shown.toolbar()->tablePopup() && shown.toolbar()->tablePopup()->isVisible());
    EXPECT_EQ(shell->noteText(), before);
    EXPECT_EQ(view->selectedRange(), (markdown::TextRange{6, 0}));
    // The typed 2 × 4 goes in.
    open();
    QTest::mouseClick(find<QPushButton>("markdown.tableInsert"), Qt::LeftButton);
    settle();
    const auto context = markdown::MarkdownCodec::tableContext(view->text(), view->selectedRange().location);
    ASSERT_TRUE(context);
    EXPECT_EQ(context->source.rows.size(), 2u);
    EXPECT_EQ(context->source.alignments.size(), 4u);
}

// The link popover is a popup frame, not a dialog: Return goes through its own wiring. In the title field it
// is Apply's default key (nothing while Apply is disabled); the address field submits even when blank, and
// then the popover closes with the note unchanged.
TEST_F(NoteEditorPageTest, ReturnInTheTitleFieldIsApplysKeyAndReturnInTheAddressFieldSubmitsIt) {
    setLanguage("en-US");
    openNote("word\n");
    auto& shown = showPage({1300, 700});
    auto* view = shown.editor()->textView();
    const auto openPopover = [&] {
        view->setSelectedRange(markdown::TextRange{0, 4});
        shown.controller().refreshSelectionState();
        shown.toolbar()->perform(MarkdownToolbarAction::link);
        settle();
    };
    const auto popoverShown = [&] { return shown.toolbar()->linkPopup() && shown.toolbar()->linkPopup()->isVisible(); };
    openPopover();
    auto* title = find<QLineEdit>("markdown.linkTitle");
    auto* url = find<QLineEdit>("markdown.linkURL");
    ASSERT_TRUE(title && url);
    const std::string before = shell->noteText();
    url->clear();
    QTest::keyClick(title, Qt::Key_Return);
    settle();
    EXPECT_EQ(shell->noteText(), before);
    ASSERT_TRUE(popoverShown()) << "Apply is disabled without an address";
    QTest::keyClick(url, Qt::Key_Return);
    settle();
    EXPECT_EQ(shell->noteText(), before);
    EXPECT_FALSE(popoverShown()) << "the address field submits even when blank";

    openPopover();
    title = find<QLineEdit>("markdown.linkTitle");
    url = find<QLineEdit>("markdown.linkURL");
    ASSERT_TRUE(title && url);
    url->setText("https://example.org");
    QTest::keyClick(title, Qt::Key_Return);
    settle();
    EXPECT_NE(shell->noteText().find("[word](https://example.org)"), std::string::npos) << shell->noteText();
    EXPECT_FALSE(popoverShown());
}

TEST(TableSizeGridTest, PointsMapToTheSquareAboveAndLeftOfTheirGap) {
    MarkdownTableSizeGrid grid;
    const struct {
        QPointF point;
        std::optional<std::pair<int, int>> size;
    } rows[] = {{{0, 0}, std::pair(1, 1)},        {{23.5, 0}, std::pair(1, 1)},   {{25, 0}, std::pair(1, 2)},
                {{30, 110}, std::pair(5, 2)},     {{196.6, 196.6}, std::pair(8, 8)}, {{197, 10}, std::nullopt},
                {{10, 197}, std::nullopt},        {{-0.4, 10}, std::nullopt},      {{10, -0.4}, std::nullopt}};
    for (const auto& row : rows) EXPECT_EQ(grid.gridSize(row.point), row.size) << row.point.x() << "," << row.point.y();
}

TEST_F(NoteEditorPageTest, AVaultImageGoesWhereItsFlowStartedUnlessTheNoteOrItsTextChangedMeanwhile) {
    setLanguage("en-US");
    const VaultItem note = openNote("Intro\n\nEnd\n");
    const fs::path folder = store->itemFileURL(note.id).parent_path();
    QImage picture(8, 8, QImage::Format_RGB32);
    picture.fill(Qt::green);
    ASSERT_TRUE(picture.save(QString::fromStdString((folder / "beside.png").string())));
    store->reconcileWithFileSystem();
    std::string imageID;
    for (const auto& item : store->fetchAllItems())
        if (item.name == "beside.png") imageID = item.id;
    ASSERT_FALSE(imageID.empty());
    store->database().write([&](sqlite::Connection& c) {
        c.execute("INSERT INTO item_localized_properties (id, item_id, content_version, property_key, language_code,"
                  " value_text, created_at, updated_at) VALUES ('1', ?, 1, 'visual_description', 'en-US', 'A green square', 0, 0)",
                  imageID);
    });
    shell->items = store->fetchAllItems();
    auto& shown = showPage({1100, 700});
    auto* view = shown.editor()->textView();
    const auto images = [&] {
        int count = 0;
        for (std::size_t at = shell->noteText().find("!["); at != std::string::npos; at = shell->noteText().find("![", at + 2)) ++count;
        return count;
    };
    // Where the caret was when the picker was used, with the stored description.
    view->setSelectedRange(markdown::TextRange{0, 0});
    shown.controller().refreshSelectionState();
    shown.toolbar()->insertVaultImage(imageID);
    ASSERT_TRUE(QTest::qWaitFor([&] { return images() == 1; }, kWait)) << shell->noteText();
    // The picture goes in at the caret, in front of the first line's text.
    EXPECT_EQ(shell->noteText().rfind("![A green square](beside.png)", 0), 0u) << shell->noteText();
    EXPECT_LT(shell->noteText().find("Intro"), shell->noteText().find("End")) << shell->noteText();

    // A character typed while the image is brought in: that flow inserts nothing; the next one still does.
    shown.toolbar()->insertVaultImage(imageID);
    view->setSelectedRange(markdown::TextRange{view->text().length() - 1, 0});
    QTest::keyClicks(view, QStringLiteral("x"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->noteText().find("x") != std::string::npos; }, kWait));
    shown.controller().refreshSelectionState();
    shown.toolbar()->insertVaultImage(imageID);
    ASSERT_TRUE(QTest::qWaitFor([&] { return images() == 2; }, kWait)) << shell->noteText();
    settle();
    EXPECT_EQ(images(), 2) << shell->noteText();

    // Another document shown while the image is brought in: that flow ends without inserting.
    const auto shownFile = shell->detailFileURL();
    int imports = 0;  // the shell publishes its items when an import has ended, just before the flow goes on
    QObject::connect(shell.get(), &AppShellState::published, host.get(), [&](const QString& name) {
        if (name == u"items") ++imports;
    });
    const int importsBefore = imports;
    shown.toolbar()->insertVaultImage(imageID);
    shell->detailFileURL = root / "elsewhere" / "Other.md";
    ASSERT_TRUE(QTest::qWaitFor([&] { return imports > importsBefore; }, kWait));
    settle();
    shell->detailFileURL = shownFile;
    settle();
    view->setFocus();
    view->setSelectedRange(markdown::TextRange{3, 0});
    shown.controller().refreshSelectionState();
    shown.toolbar()->insertVaultImage(imageID);
    ASSERT_TRUE(QTest::qWaitFor([&] { return images() == 3; }, kWait)) << shell->noteText();
    settle();
    EXPECT_EQ(images(), 3) << shell->noteText();

    // A flow goes on when the toolbar it started from is gone: a second toolbar over the same editor.
    auto* passing = new MarkdownEditorToolbar(*shell, shown.controller(), nullptr, nullptr);
    view->setFocus();
    view->setSelectedRange(markdown::TextRange{view->text().length(), 0});
    shown.controller().refreshSelectionState();
    ASSERT_TRUE(shown.controller().canInsertBlockAtSelection()) << view->text().string().toStdString();
    passing->insertVaultImage(imageID);
    delete passing;
    ASSERT_TRUE(QTest::qWaitFor([&] { return images() == 4; }, kWait)) << shell->noteText();
}

TEST_F(NoteEditorPageTest, TheImageFileFlowOpensItsPanelOnlyWhereAnImageMayGo) {
    openNote("Text with `code` inside\n\n```\nblock\n```\n");
    auto& shown = showPage({1100, 700});
    auto* view = shown.editor()->textView();
    const auto panel = [&] { return shown.toolbar()->findChild<QFileDialog*>("markdown.imageOpenPanel"); };
    const qsizetype inBlock = view->text().string().indexOf(QStringLiteral("block"));
    ASSERT_GE(inBlock, 0);
    view->setSelectedRange(markdown::TextRange{inBlock + 1, 0});
    shown.controller().refreshSelectionState();
    ASSERT_FALSE(shown.controller().canInsertBlockAtSelection());
    shown.toolbar()->importImageFile();
    settle();
    EXPECT_EQ(panel(), nullptr);
    view->setSelectedRange(markdown::TextRange{0, 0});
    shown.controller().refreshSelectionState();
    ASSERT_TRUE(shown.controller().canInsertBlockAtSelection());
    // The panel offers only the seven kinds an inserted picture may be (no SVG), under a label in the
    // interface's language.
    const struct {
        const char* language;
        const char* label;
    } languages[] = {{"zh-Hans-CN", "图片"}, {"en-US", "Images"}, {"zh-Hant-TW", "圖片"}};
    for (const auto& c : languages) {
        setLanguage(c.language);
        shown.toolbar()->importImageFile();
        settle();
        ASSERT_NE(panel(), nullptr) << c.language;
        EXPECT_EQ(panel()->nameFilters(),
                  QStringList{QString::fromUtf8(c.label) + QStringLiteral(" (*.jpg *.jpeg *.png *.gif *.webp *.heic *.heif)")})
            << c.language;
        grab(std::string("editor-image-open-panel-") + c.language, panel());
        panel()->reject();
        settle();
    }
    EXPECT_EQ(shell->noteText().find("!["), std::string::npos);
}

// A chosen file is imported first and goes in only if the same note is still shown when the import ends;
// a picture whose vault item has no stored description goes in with an empty alternative text, from either flow.
TEST_F(NoteEditorPageTest, AnImageFlowInsertsOnlyIntoItsNoteAndWithoutADescriptionLeavesTheTextEmpty) {
    setLanguage("en-US");
    const VaultItem note = openNote("Intro\n\nEnd\n");
    const fs::path outside = root / "picked";
    fs::create_directories(outside);
    QImage picture(8, 8, QImage::Format_RGB32);
    picture.fill(Qt::red);
    ASSERT_TRUE(picture.save(QString::fromStdString((outside / "red.png").string())));
    const fs::path folder = store->itemFileURL(note.id).parent_path();
    ASSERT_TRUE(picture.save(QString::fromStdString((folder / "plain.png").string())));
    store->reconcileWithFileSystem();
    std::string plainID;
    for (const auto& item : store->fetchAllItems())
        if (item.name == "plain.png") plainID = item.id;
    ASSERT_FALSE(plainID.empty());
    shell->items = store->fetchAllItems();
    auto& shown = showPage({1100, 700});
    auto* view = shown.editor()->textView();
    const auto images = [&] {
        int count = 0;
        for (std::size_t at = shell->noteText().find("!["); at != std::string::npos; at = shell->noteText().find("![", at + 2)) ++count;
        return count;
    };
    int imports = 0;  // the shell publishes its items when an import has ended, just before the flow goes on
    QObject::connect(shell.get(), &AppShellState::published, host.get(), [&](const QString& name) {
        if (name == u"items") ++imports;
    });
    const auto chooseFile = [&] {
        view->setFocus();
        view->setSelectedRange(markdown::TextRange{0, 0});
        shown.controller().refreshSelectionState();
        shown.toolbar()->importImageFile();
        settle();
        auto* panel = shown.toolbar()->findChild<QFileDialog*>("markdown.imageOpenPanel");
        EXPECT_NE(panel, nullptr);
        if (!panel) return;
        emit panel->fileSelected(QString::fromStdString((outside / "red.png").string()));
        panel->reject();
    };

    // Another document shown while the chosen file is imported: the copy stays in the vault, the note is untouched.
    const auto shownFile = shell->detailFileURL();
    int before = imports;
    chooseFile();
    shell->detailFileURL = root / "elsewhere" / "Other.md";
    ASSERT_TRUE(QTest::qWaitFor([&] { return imports > before; }, kWait));
    settle();
    shell->detailFileURL = shownFile;
    settle();
    EXPECT_EQ(images(), 0) << shell->noteText();

    const struct {
        const char* name;
        std::function<void()> start;
        std::string file;
    } flows[] = {
        {"chosen file", chooseFile, "red"},
        {"vault picture",
         [&] {
             view->setFocus();
             view->setSelectedRange(markdown::TextRange{view->text().length(), 0});
             shown.controller().refreshSelectionState();
             ASSERT_TRUE(shown.controller().canInsertBlockAtSelection());
             shown.toolbar()->insertVaultImage(plainID);
         },
         "plain.png"},
    };
    for (const auto& flow : flows) {
        SCOPED_TRACE(flow.name);
        const int count = images();
        flow.start();
        ASSERT_TRUE(QTest::qWaitFor([&] { return images() == count + 1; }, kWait)) << shell->noteText();
        // With no words between the brackets, linking the picture's file.
        const std::string& text = shell->noteText();
        bool found = false;
        for (std::size_t at = text.find("![]("); at != std::string::npos; at = text.find("![](", at + 4))
            found = found || text.substr(at, text.find(')', at) - at).find(flow.file) != std::string::npos;
        EXPECT_TRUE(found) << text;
        settle();
    }
    // The flow that saw another document never inserts later either: two pictures, one per flow that went on.
    EXPECT_EQ(images(), 2) << shell->noteText();
}

TEST_F(NoteEditorPageTest, AnotherNoteClosesTheToolbarsPopovers) {
    openNote("first note\n");
    auto& shown = showPage({1300, 700});
    auto* toolbar = shown.toolbar();
    const auto isOpen = [](QWidget* popover) { return popover && popover->isVisible(); };
    struct Case {
        const char* name;
        MarkdownToolbarAction action;
        std::function<QWidget*()> popover;
    };
    const Case cases[] = {
        {"link", MarkdownToolbarAction::link, [&] { return toolbar->linkPopup(); }},
        {"table", MarkdownToolbarAction::table, [&] { return toolbar->tablePopup(); }},
    };
    for (const Case& c : cases) {
        openNote(std::string("note for the ") + c.name + "\n");
        auto* view = shown.editor()->textView();
        view->setSelectedRange(markdown::TextRange{0, 4});
        shown.controller().refreshSelectionState();
        toolbar->perform(c.action);
        settle();
        ASSERT_TRUE(isOpen(c.popover())) << c.name;
        grab(std::string("editor-popover-") + c.name + "-light-zh");
        // The same note published again keeps it open; another note closes it.
        shell->activeNote = shell->activeNote();
        settle();
        EXPECT_TRUE(isOpen(c.popover())) << c.name;
        if (c.action == MarkdownToolbarAction::link) {
            auto* url = c.popover()->findChild<QLineEdit*>("markdown.linkURL");
            ASSERT_NE(url, nullptr);
            url->setText(QStringLiteral("https://example.org/typed"));
        }
        openNote(std::string("another note after the ") + c.name + "\n");
        settle();
        EXPECT_FALSE(isOpen(c.popover())) << c.name;
    }
    // Opened again on the other note with nothing selected, the link popover's two fields are empty.
    shown.editor()->textView()->setSelectedRange(markdown::TextRange{0, 0});
    shown.controller().refreshSelectionState();
    toolbar->perform(MarkdownToolbarAction::link);
    settle();
    ASSERT_TRUE(isOpen(toolbar->linkPopup()));
    for (const char* field : {"markdown.linkTitle", "markdown.linkURL"}) {
        auto* edit = toolbar->linkPopup()->findChild<QLineEdit*>(field);
        ASSERT_NE(edit, nullptr) << field;
        EXPECT_TRUE(edit->text().isEmpty()) << field << " " << edit->text().toStdString();
    }
}

TEST_F(NoteEditorPageTest, TheTidyButtonSaysWhyItIsOffAndStaysOffWhileReadingAloud) {
    platform::QuitConfirmationCoordinator quit;
    speech::DocumentSpeechReaderController reader(
        std::make_shared<platform::SettingsStore>(root / "reader.json"), quit);
    NoteReadAloudSource::shared().install(&reader);
    openNote("plain words here\n\n| a | b |\n| --- | --- |\n| 1 | 2 |\n");
    auto& shown = showPage({1300, 700});
    auto* view = shown.editor()->textView();
    auto* tidy = shown.toolbar()->organizeButton();
    struct Case {
        markdown::TextRange selection;
        bool reading;
        const char* title;
        bool enabled;
    };
    const qsizetype whole = view->text().length();
    const Case cases[] = {
        {{0, 0}, false, "先选中一段文字，再整理标点和段落", false},
        {{0, whole}, false, "选区包含暂不支持整理的内容", false},
        {{0, 5}, false, "文字整理", true},
        {{0, 5}, true, "朗读过程中无法使用", false},
        {{0, 0}, true, "朗读过程中无法使用", false},
    };
    for (const Case& c : cases) {
        using Kind = speech::DocumentSpeechReaderController::State::Kind;
        reader.setState(speech::DocumentSpeechReaderController::State::of(c.reading ? Kind::playing : Kind::idle));
        NoteReadAloudSource::shared().notifyChanged();
        view->setSelectedRange(c.selection);
        shown.controller().refreshSelectionState();
        settle();
        EXPECT_EQ(tidy->toolTip(), QString::fromUtf8(c.title)) << c.selection.location << "+" << c.selection.length;
        EXPECT_EQ(tidy->isActionEnabled(), c.enabled) << c.title;
    }
    grab("editor-tidy-reading-light-zh");
    // Without an image under the caret the delete-image button is absent; its symbol is the bin.
    EXPECT_FALSE(shown.toolbar()->deleteImageButton()->isVisible());
    EXPECT_EQ(shown.toolbar()->deleteImageButton()->symbol(), "trash");
    // A page whose reader goes away no longer counts the reading.
    NoteReadAloudSource::shared().install(nullptr);
    EXPECT_EQ(tidy->toolTip(), QString::fromUtf8("先选中一段文字，再整理标点和段落"));
}

TEST_F(NoteEditorPageTest, TheBinDeletesTheImageUnderTheCaret) {
    openNote("before\n\n![pic](pic.png)\n\nafter\n");
    auto& shown = showPage({1300, 700});
    auto* view = shown.editor()->textView();
    qsizetype image = -1;
    for (qsizetype i = 0; i < view->text().length() && image < 0; ++i)
        if (view->text().attributesAt(i).contains(markdown::MarkdownAttributeKey::imagePath())) image = i;
    ASSERT_GE(image, 0) << view->text().string().toStdString();
    view->setSelectedRange(markdown::TextRange{image, 0});
    shown.controller().refreshSelectionState();
    settle();
    auto* bin = shown.toolbar()->deleteImageButton();
    ASSERT_TRUE(bin->isVisible());
    QTest::mouseClick(bin, Qt::LeftButton);
    settle();
    EXPECT_EQ(shell->noteText().find("pic.png"), std::string::npos) << shell->noteText();
    EXPECT_FALSE(bin->isVisible());
    EXPECT_EQ(view->documentUndoManager()->undoText().toStdString(), L10n::localizedString("删除图片", "zh-Hans"));
}

TEST_F(NoteEditorPageTest, ThePDFExportButtonExportsTheShownFileUnderItsName) {
    const VaultItem note = openNote("# Title\n\nbody\n");
    host = std::make_unique<QWidget>();
    host->resize(1300, 60);
    MarkdownEditorController controller;
    auto* toolbar = new MarkdownEditorToolbar(*shell, controller, nullptr, host.get());
    toolbar->resize(1300, 42);
    host->show();
    settle();
    auto* button = toolbar->findChild<MarkdownToolbarIconButton*>(QStringLiteral("markdown.pdf.open"));
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->toolTip(), QString::fromStdString(L10n::localizedString("markdown.pdf.title", "zh-Hans")));
    EXPECT_EQ(button->accessibleName(), button->toolTip());
    EXPECT_NE(button->toolTip(), QString::fromStdString(L10n::localizedString("markdown.pdf.open", "zh-Hans")));
    // Its page glyph is the embedded "file-earmark-pdf" picture, filled in the colour asked for: the page's
    // left edge is drawn, the cut-off top-right corner and the page's inside around the symbol are not.
    ASSERT_TRUE(MarkdownPDFExportIcon::exists());
    const QImage glyph = MarkdownPDFExportIcon::image(64, QColor(200, 30, 40));
    ASSERT_EQ(glyph.size(), QSize(64, 64));
    const auto alphaAt = [&](double x, double y) { return qAlpha(glyph.pixel(int(x * 4), int(y * 4))); };
    EXPECT_GT(alphaAt(2.5, 8), 200) << "the page's left edge";
    EXPECT_LT(alphaAt(13, 1), 20) << "the folded corner";
    EXPECT_LT(alphaAt(5, 4), 20) << "the page's inside";
    const QRgb ink = glyph.pixel(10, 32);
    EXPECT_EQ(qAlpha(ink), 255);
    EXPECT_EQ(QColor(ink), QColor(200, 30, 40));
    // Beside it the word, the two centred together in the 60-point button.
    EXPECT_EQ(button->width(), 60);
    const QImage drawn = button->grab().toImage();
    const auto columnInked = [&](int x) {
        for (int y = 0; y < drawn.height(); ++y)
            if (qAlpha(drawn.pixel(x, y)) > 0 && QColor(drawn.pixel(x, y)).lightness() < 160) return true;
        return false;
    };
    int first = -1, last = -1;
    for (int x = 0; x < drawn.width(); ++x)
        if (columnInked(x)) {
            if (first < 0) first = x;
            last = x;
        }
    ASSERT_GE(first, 0);
    EXPECT_LE(std::abs((first + last + 1) - drawn.width()), 3) << first << " … " << last;
    grab("editor-toolbar-pdf-button-light", button);

    struct Case {
        const char* name;
        bool withNote;
        bool withFile;
        std::optional<std::string> title;  // of the request a press makes; none when it makes none
    };
    const fs::path file = *shell->detailFileURL();
    const Case cases[] = {
        {"a vault note", true, true, note.name},
        {"a file that is not a vault note", false, true, file.filename().string()},
        {"nothing shown", false, false, std::nullopt},
    };
    for (const Case& c : cases) {
        shell->markdownPDFExportRequest = std::nullopt;
        shell->activeNote = c.withNote ? std::optional<VaultItem>(note) : std::nullopt;
        shell->detailFileURL = c.withFile ? std::optional<fs::path>(file) : std::nullopt;
        settle();
        EXPECT_EQ(button->isActionEnabled(), c.withFile) << c.name;
        button->click();
        settle();
        const auto& request = shell->markdownPDFExportRequest();
        ASSERT_EQ(request.has_value(), c.title.has_value()) << c.name;
        if (!request) continue;
        EXPECT_EQ(request->name, *c.title) << c.name;
        EXPECT_EQ(request->documentURL, file) << c.name;
        EXPECT_EQ(request->markdown, shell->noteText()) << c.name;
    }
    shell->markdownPDFExportRequest = std::nullopt;
}

TEST_F(NoteEditorPageTest, TheStatusKeepsItsWidthAsTheCaretMovesAndTheBlockStyleNamesTheStyleBesideAChevron) {
    setLanguage("en-US");
    openNote("## Head\n1\n2\n3\n4\n5\n6\n8888888\n");
    auto& shown = showPage({1300, 700});
    auto* view = shown.editor()->textView();
    auto* status = find<QLabel>("markdown.editorStatus");
    ASSERT_NE(status, nullptr);
    // Line 1, column 1 and line 8, column 8 need the same width: the digits are all one width.
    view->setSelectedRange(markdown::TextRange{0, 0});
    shown.controller().refreshSelectionState();
    settle();
    const QString first = status->text();
    const int firstWidth = status->sizeHint().width();
    const qsizetype eights = view->text().string().indexOf(QStringLiteral("8888888"));
    view->setSelectedRange(markdown::TextRange{eights + 7, 0});
    shown.controller().refreshSelectionState();
    settle();
    ASSERT_EQ(shown.controller().selectionState().status, (MarkdownEditorStatus{8, 8, 0, 0}));
    ASSERT_EQ(status->text(), QString(first).replace(u'1', u'8')) << status->text().toStdString();
    EXPECT_EQ(status->sizeHint().width(), firstWidth);
    EXPECT_TRUE(hasMonospacedDigits(status->font()));
    // The style button reads the style's name alone; the chevron is drawn 5 points after it.
    view->setSelectedRange(markdown::TextRange{1, 0});
    shown.controller().refreshSelectionState();
    settle();
    auto* style = find<QToolButton>("markdown.blockStyle");
    ASSERT_NE(style, nullptr);
    EXPECT_EQ(style->text(), markdown::localizedName(markdown::MarkdownBlockKind::heading2));
    EXPECT_GE(style->width(), 76);
    EXPECT_GE(style->width(), int(QFontMetricsF(style->font()).horizontalAdvance(style->text()) + 5 + 8));
    grab("editor-block-style-button-light-en", shown.toolbar());
    host.reset();
    setLanguage("zh-Hans-CN");
    setLooks(ThemeAppearance::dark);
    openNote("## 标题\n正文 12345\n");
    auto& dark = showPage({1300, 700});
    dark.editor()->textView()->setSelectedRange(markdown::TextRange{4, 6});
    dark.controller().refreshSelectionState();
    grab("editor-status-and-style-dark-zh");
}

TEST_F(NoteEditorPageTest, ControlZAndShiftControlZUndoAndRedoWhatTheToolbarButtonsDo) {
    openNote("hello\n");
    auto& shown = showPage({1300, 700});
    auto* view = shown.editor()->textView();
    view->setSelectedRange(markdown::TextRange{0, 5});
    shown.controller().refreshSelectionState();
    shown.controller().applyInlineMark(markdown::MarkdownInlineMark::strong);
    settle();
    ASSERT_TRUE(view->markdown().startsWith(u"**hello**")) << view->markdown().toStdString();
    auto* undo = find<MarkdownToolbarIconButton>("markdown.undo");
    auto* redo = find<MarkdownToolbarIconButton>("markdown.redo");
    ASSERT_TRUE(undo && redo);
    EXPECT_TRUE(undo->isActionEnabled());
    EXPECT_FALSE(redo->isActionEnabled());
    QTest::keyClick(view, Qt::Key_Z, Qt::ControlModifier);
    settle();
    EXPECT_TRUE(view->markdown().startsWith(u"hello")) << view->markdown().toStdString();
    EXPECT_TRUE(redo->isActionEnabled());
    QTest::keyClick(view, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    settle();
    EXPECT_TRUE(view->markdown().startsWith(u"**hello**")) << view->markdown().toStdString();
    // The buttons run the same steps.
    QTest::mouseClick(undo, Qt::LeftButton);
    settle();
    EXPECT_TRUE(view->markdown().startsWith(u"hello")) << view->markdown().toStdString();
}

// A press on the style button asks the editor's context at that moment: the menu opens only in ordinary text,
// even while the last published state still says ordinary.
TEST_F(NoteEditorPageTest, TheBlockStyleButtonOpensItsMenuOnlyWhileTheLiveContextIsOrdinary) {
    openNote("body\n");
    auto& shown = showPage({1300, 700});
    auto* view = shown.editor()->textView();
    view->setSelectedRange(markdown::TextRange{1, 0});
    shown.controller().refreshSelectionState();
    settle();
    auto* style = find<QToolButton>("markdown.blockStyle");
    auto* menu = find<QMenu>("markdown.blockStyleMenu");
    ASSERT_TRUE(style && menu);
    const auto opensOnPress = [&] {
        bool opened = false;
        QTimer::singleShot(0, menu, [&] {
            opened = menu->isVisible();
            menu->hide();
        });
        QTest::mouseClick(style, Qt::LeftButton);
        settle();
        menu->hide();
        return opened;
    };
    for (const bool readOnly : {true, false}) {
        SCOPED_TRACE(readOnly);
        view->setReadOnly(readOnly);
        ASSERT_EQ(shown.controller().selectionState().context.kind, MarkdownEditingContext::Kind::ordinary);
        ASSERT_TRUE(style->isEnabled());
        EXPECT_EQ(opensOnPress(), !readOnly);
    }
}

TEST_F(NoteEditorPageTest, TheBlockStyleMenuShowsEachStyleInItsOwnFontAndChecksTheCurrentOne) {
    openNote("## Second\n\nbody\n\n- item\n\n> quoted\n\n```\nsome code\n```\n");
    auto& shown = showPage({1300, 700});
    shown.editor()->textView()->setSelectedRange(markdown::TextRange{2, 0});
    shown.controller().refreshSelectionState();
    settle();
    auto* menu = find<QMenu>("markdown.blockStyleMenu");
    ASSERT_NE(menu, nullptr);
    auto* container = menu->findChild<QWidget*>("markdown.blockStyleRows");
    ASSERT_NE(container, nullptr);
    const QList<MarkdownBlockStyleMenuRow*> rows = container->findChildren<MarkdownBlockStyleMenuRow*>("markdown.blockStyleRow");
    ASSERT_EQ(rows.size(), 7);
    menu->popup(QPoint(0, 0));
    settle();
    // One container, 184 wide: the rows 6 points inside it on every side and 2 points apart, as wide as it
    // lets them be. The menu around it adds nothing but its hairline.
    const int hairline = menu->style()->pixelMetric(QStyle::PM_MenuPanelWidth, nullptr, menu);
    EXPECT_EQ(container->geometry(), QRect(hairline, hairline, 184, container->height()));
    EXPECT_EQ(menu->size(), container->size() + QSize(2 * hairline, 2 * hairline));
    int top = 6;
    for (MarkdownBlockStyleMenuRow* row : rows) {
        EXPECT_EQ(row->geometry(), QRect(6, top, 184 - 12, row->height())) << row->action()->text().toStdString();
        top += row->height() + 2;
    }
    EXPECT_EQ(container->height(), top - 2 + 6);
    for (MarkdownBlockStyleMenuRow* row : rows) {
        QAction* action = row->action();
        const auto kind = markdown::MarkdownBlockKind(action->data().toInt());
        const QFont expected = markdown::MarkdownTheme::font(kind);
        EXPECT_EQ(action->font().family(), expected.family()) << action->text().toStdString();
        EXPECT_EQ(action->font().pixelSize(), expected.pixelSize()) << action->text().toStdString();
        EXPECT_EQ(action->font().pointSizeF(), expected.pointSizeF()) << action->text().toStdString();
        EXPECT_EQ(action->isChecked(), kind == markdown::MarkdownBlockKind::heading2) << action->text().toStdString();
        // A screen reader hears the current style's row as selected, by its style's name.
        QAccessibleInterface* heard = QAccessible::queryAccessibleInterface(row);
        ASSERT_NE(heard, nullptr);
        EXPECT_EQ(heard->state().selected, kind == markdown::MarkdownBlockKind::heading2) << action->text().toStdString();
        EXPECT_EQ(heard->text(QAccessible::Name), action->text());
        EXPECT_TRUE(row->isEnabled());
        // The row is as high as its font plus 16, and never lower than 32.
        const double size = markdown::MarkdownTheme::designSize(expected);
        EXPECT_EQ(row->height(), int(std::ceil(std::max(size + 16, 32.0)))) << action->text().toStdString();
    }
    EXPECT_GT(rows[1]->height(), rows[0]->height()) << "a first-level heading's row is taller than the body's";
    EXPECT_EQ(rows[6]->height(), 32) << "a sixth-level heading's row keeps the minimum";
    // Hovered, a row is filled edge to edge (the rounded corners aside), not inset.
    test::UiHarness::unhover(rows[0]);
    const QImage plain = rows[0]->grab().toImage();
    test::UiHarness::hover(rows[0]);
    const QImage hovered = rows[0]->grab().toImage();
    const qreal ratio = hovered.devicePixelRatio();
    for (const QPoint at : {QPoint(0, rows[0]->height() / 2), QPoint(rows[0]->width() - 1, rows[0]->height() / 2),
                            QPoint(rows[0]->width() / 2, 0), QPoint(rows[0]->width() / 2, rows[0]->height() - 1)}) {
        const QPoint pixel(int(at.x() * ratio), int(at.y() * ratio));
        EXPECT_NE(hovered.pixel(pixel), plain.pixel(pixel)) << at.x() << "," << at.y();
    }
    // The fill is a shape of continuous corners, radius 7.
    {
        test::PaintedPaths paths(rows[0]->size());
        rows[0]->render(&paths, QPoint(), QRegion(), QWidget::DrawChildren);
        const QRectF whole(rows[0]->rect());
        const auto fills = paths.paintedWithin(whole);
        ASSERT_EQ(fills.size(), 1u);
        EXPECT_TRUE(test::PaintedPaths::sameOutline(fills.front().path, continuousRoundedRect(whole, 7)));
    }
    grab("editor-block-style-menu-hovered-light-zh", menu);
    test::UiHarness::unhover(rows[0]);
    grab("editor-block-style-menu-light-zh");
    // Choosing a row gives the paragraph that style and closes the menu.
    QTest::mouseClick(rows[3], Qt::LeftButton, {}, rows[3]->rect().center());
    settle();
    EXPECT_FALSE(menu->isVisible());
    EXPECT_EQ(shell->noteText().rfind("### Second", 0), 0u) << shell->noteText();
    // Opened again, the menu checks the chosen style; a list, a quote or a code block has no row, so no row is
    // checked and the button reads the body's name. In a code block every row is offered but none can be
    // chosen, and no mark either.
    auto* view = shown.editor()->textView();
    auto* style = find<QToolButton>("markdown.blockStyle");
    ASSERT_NE(style, nullptr);
    struct Place {
        const char* words;
        std::optional<markdown::MarkdownBlockKind> checked;
        bool code;
    };
    const Place places[] = {
        {"Second", markdown::MarkdownBlockKind::heading3, false},
        {"body", markdown::MarkdownBlockKind::paragraph, false},
        {"item", std::nullopt, false},
        {"quoted", std::nullopt, false},
        {"some code", std::nullopt, true},
    };
    for (const Place& place : places) {
        view->setSelectedRange(markdown::TextRange{view->text().string().indexOf(QString::fromUtf8(place.words)) + 2, 0});
        shown.controller().refreshSelectionState();
        settle();
        menu->popup(QPoint(0, 0));
        settle();
        EXPECT_EQ(shown.controller().selectionState().context.kind == MarkdownEditingContext::Kind::code, place.code)
            << place.words;
        EXPECT_EQ(style->text(), markdown::localizedName(place.checked.value_or(markdown::MarkdownBlockKind::paragraph)))
            << place.words;
        for (MarkdownBlockStyleMenuRow* row : rows) {
            const auto kind = markdown::MarkdownBlockKind(row->action()->data().toInt());
            EXPECT_EQ(row->action()->isChecked(), place.checked == kind) << place.words << " " << row->action()->text().toStdString();
            EXPECT_EQ(row->isEnabled(), !place.code) << place.words << " " << row->action()->text().toStdString();
        }
        for (const auto mark : {markdown::MarkdownInlineMark::strong, markdown::MarkdownInlineMark::emphasis,
                                markdown::MarkdownInlineMark::underline, markdown::MarkdownInlineMark::strikethrough}) {
            auto* button = find<MarkdownToolbarIconButton>(QStringLiteral("markdown.mark.") + markdown::rawValue(mark));
            ASSERT_NE(button, nullptr);
            EXPECT_EQ(button->isActionEnabled(), !place.code) << place.words;
        }
        menu->hide();
        settle();
    }
    // In both looks and both languages the titles are drawn at their sizes in the interface's pixels; the
    // Chinese ones fit their rows whole beside the check mark's column and the flexible space (the longer
    // English names of the two largest headings are shortened, as the menu's fixed width has it).
    for (const auto& [appearance, language, name] :
         {std::tuple{ThemeAppearance::light, "en-US", "light-en"}, std::tuple{ThemeAppearance::dark, "en-US", "dark-en"},
          std::tuple{ThemeAppearance::dark, "zh-Hans-CN", "dark-zh"}}) {
        setLooks(appearance);
        setLanguage(language);
        openNote("## Second\n\nbody\n");
        showPage({1300, 700});
        auto* styles = find<QMenu>("markdown.blockStyleMenu");
        ASSERT_NE(styles, nullptr);
        const auto looked = styles->findChildren<MarkdownBlockStyleMenuRow*>("markdown.blockStyleRow");
        ASSERT_EQ(looked.size(), 7);
        styles->popup(QPoint(0, 0));
        settle();
        for (MarkdownBlockStyleMenuRow* row : looked) {
            EXPECT_EQ(QFontInfo(row->titleFont()).pixelSize(), std::lround(row->titleSize())) << name;
            if (std::string_view(language).rfind("zh", 0) == 0)
                EXPECT_LE(QFontMetrics(row->titleFont()).horizontalAdvance(row->action()->text()), 184 - 12 - (8 + 14 + 8) - 16)
                    << name << " " << row->action()->text().toStdString();
        }
        // The pointer rests where the menu opened; the picture shows the second row hovered alone.
        test::UiHarness::unhover(looked[0]);
        test::UiHarness::hover(looked[1]);
        grab(std::string("editor-block-style-menu-") + name, styles);
        test::UiHarness::unhover(looked[1]);
        styles->hide();
    }
}

TEST_F(NoteEditorPageTest, TheSaveStatusKeepsOneWidthAndTurnsASpinnerInPlaceOfItsTextWhileSaving) {
    openNote("hello\n");
    auto& shown = showPage({1300, 700});
    MarkdownSaveStatusView* status = shown.toolbar()->saveStatusView();
    ASSERT_NE(status, nullptr);
    for (const char* language : {"zh-Hans-CN", "en"}) {
        setLanguage(language);
        const QFontMetricsF metrics(status->font());
        const auto advance = [&](const char* key) {
            return metrics.horizontalAdvance(QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode())));
        };
        const int expected = int(std::ceil(std::max(advance("未保存"), advance("已保存")))) + 2;
        // Each status on a view of the toolbar's font: the toolbar's own view follows the shell's save state,
        // which may be published again between a status set here and the check.
        MarkdownSaveStatusView alone;
        alone.setFont(status->font());
        for (const char* key : {"已保存", "未保存", "正在保存…"}) {
            const QString text = QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode()));
            alone.setStatus(std::string_view(key) == "正在保存…", text);
            EXPECT_EQ(alone.size(), QSize(expected, 18)) << language << " " << key;
            EXPECT_EQ(alone.toolTip(), text);
            EXPECT_EQ(alone.accessibleName(), text);
        }
    }
    setLanguage("zh-Hans-CN");
    // The toolbar follows the shell: the spinner turns while the save runs, and only then.
    shell->noteIsSaving = true;
    settle();
    EXPECT_TRUE(status->isSaving());
    EXPECT_TRUE(status->isSpinning());
    shell->noteIsSaving = false;
    settle();
    EXPECT_FALSE(status->isSaving());
    EXPECT_FALSE(status->isSpinning());

    // While saving the text keeps its place but is not drawn: two texts look alike then, and only then.
    const auto picture = [](bool saving, const QString& text) {
        MarkdownSaveStatusView view;
        view.setStatus(saving, text);
        return view.grab().toImage();
    };
    EXPECT_EQ(picture(true, QStringLiteral("已保存")), picture(true, QStringLiteral("未保存")));
    EXPECT_NE(picture(false, QStringLiteral("已保存")), picture(false, QStringLiteral("未保存")));
    EXPECT_NE(picture(true, QStringLiteral("已保存")), picture(false, QStringLiteral("已保存")));
    shell->noteIsSaving = true;
    grab("editor-saving-light-zh", shown.toolbar());
    shell->noteIsSaving = false;
}

TEST(OrganizeGlyph, IsScaledByTheShorterSideIntoTheMiddleOfItsRectangle) {
    struct Case {
        QRectF rect;
        QRectF bounds;  // of the strokes: x 9 … 56 and y 15 … 55 on the 64-point grid
    };
    const Case cases[] = {
        {QRectF(0, 0, 64, 64), QRectF(9, 15, 47, 40)},
        {QRectF(0, 0, 128, 64), QRectF(41, 15, 47, 40)},
        {QRectF(10, 20, 64, 200), QRectF(19, 103, 47, 40)},
        {QRectF(0, 0, 32, 32), QRectF(4.5, 7.5, 23.5, 20)},
    };
    for (const Case& c : cases) {
        const QPainterPath path = organizeTextGlyphPath(c.rect);
        EXPECT_EQ(path.boundingRect(), c.bounds) << c.rect.width() << "x" << c.rect.height();
        int strokes = 0;
        for (int i = 0; i < path.elementCount(); ++i) strokes += path.elementAt(i).isMoveTo();
        EXPECT_EQ(strokes, 5);
    }
}

TEST_F(NoteEditorPageTest, TheTableGridShowsTheSizeUnderAPointerRestingWhereItOpens) {
    host = std::make_unique<QWidget>();
    host->resize(300, 300);
    host->show();
    auto* grid = new MarkdownTableSizeGrid(host.get());
    grid->move(40, 40);
    std::vector<std::pair<int, int>> reported;
    grid->onSelect = [&](int rows, int columns) { reported.emplace_back(rows, columns); };
    QCursor::setPos(host->mapToGlobal(QPoint(40 + 30, 40 + 110)));
    ASSERT_EQ(QCursor::pos(), host->mapToGlobal(QPoint(70, 150))) << "the platform moves no pointer";
    grid->show();
    settle();
    EXPECT_EQ(std::make_pair(grid->rows(), grid->columns()), std::make_pair(5, 2));
    EXPECT_EQ(reported, (std::vector<std::pair<int, int>>{{5, 2}}));
    // Opened with the pointer elsewhere, it keeps the size it was given.
    grid->hide();
    grid->setSize(3, 3);
    QCursor::setPos(host->mapToGlobal(QPoint(5, 5)));
    grid->show();
    settle();
    EXPECT_EQ(std::make_pair(grid->rows(), grid->columns()), std::make_pair(3, 3));
}

TEST_F(NoteEditorPageTest, LinkSuggestionsPutHeadingsFirstAndSiblingNotesAsRelativePaths) {
    store->createDirectory("sibling folder", "inbox");
    store->createDirectory("mine", "inbox");
    VaultItem other = store->createNote("inbox/sibling folder");
    openNote("# Alpha\n\n## Beta\n", "inbox/mine");
    showPage({1000, 600});
    const auto& outline = page->controller().outlineEntries();
    ASSERT_EQ(outline.size(), 2);
    auto suggestions = markdownLinkSuggestions("", outline, *shell);
    ASSERT_GE(suggestions.size(), 3u);
    EXPECT_EQ(suggestions[0].destination, "#alpha");
    EXPECT_EQ(suggestions[1].destination, "#beta");
    const std::string expected =
        MarkdownDocumentParser::relativePath(*shell->detailFileURL(), store->filesURL() / other.managedPath);
    EXPECT_EQ(expected.rfind("../sibling%20folder/", 0), 0u) << expected;
    EXPECT_EQ(suggestions[2].destination.toStdString(), expected);
    EXPECT_EQ(suggestions[2].title.toStdString(), other.name);
    // "#" matches the headings by destination only; "beta" finds its heading by title.
    EXPECT_EQ(markdownLinkSuggestions("#", outline, *shell).size(), 2u);
    EXPECT_EQ(markdownLinkSuggestions("BETA", outline, *shell).front().destination, "#beta");

    // Ten thousand notes: the list stops at twelve, in item order.
    std::vector<VaultItem> many = shell->items();
    for (int i = 0; i < 10'000; ++i) {
        VaultItem item;
        item.id = "synthetic-" + std::to_string(i);
        item.itemKind = "note";
        item.fileExtension = "md";
        item.name = "Note " + std::to_string(i);
        item.managedPath = "inbox/many/Note " + std::to_string(i) + ".md";
        many.push_back(item);
    }
    shell->items = many;
    suggestions = markdownLinkSuggestions("note 99", outline, *shell);
    ASSERT_EQ(suggestions.size(), 12u);
    EXPECT_EQ(suggestions.front().title, "Note 99");
    EXPECT_EQ(suggestions.front().destination, "../many/Note%2099.md");
    EXPECT_EQ(suggestions[1].title, "Note 990");
}

TEST_F(NoteEditorPageTest, ATableOfTheOpenNoteIsCopiedAndEnlargedFromItsButtons) {
    const std::string table = "| 列 A | 列 B |\n| --- | --- |\n| 1 | 2 |\n";
    openNote("# Plan\n\n" + table + "\nAfter.\n");
    showPage({1000, 700});
    QTest::qWait(50);
    settle();
    auto* copy = find<QAbstractButton>("markdown.table.copy");
    auto* expand = find<QAbstractButton>("markdown.table.expand");
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(expand, nullptr);
    EXPECT_TRUE(copy->isVisible());

    QTest::mouseClick(copy, Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), table);

    auto* view = page->editor()->textView();
    view->setFocus();
    QTest::mouseClick(expand, Qt::LeftButton);
    settle();
    QWidget* viewer = find("markdown.block.viewer");
    ASSERT_NE(viewer, nullptr);
    EXPECT_TRUE(viewer->isVisible());
    EXPECT_EQ(viewer->window(), host.get());
    grab("note-editor-block-viewer-light-zh");
    QTest::keyClick(viewer, Qt::Key_Escape);
    settle();
    EXPECT_EQ(find("markdown.block.viewer"), nullptr);
    EXPECT_EQ(QApplication::focusWidget(), view);
}

}  // namespace
}  // namespace tessaril::ui::editor
