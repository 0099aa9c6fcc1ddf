// The note editor page over a real vault, offscreen: what the detail page hosts, typing, links and code blocks,
// the page's colours, names, zoom, status and save error, grabbed in light and dark, English and Chinese.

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
#include <QPdfWriter>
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

namespace fs = std::filesystem;

// Goes through registerNoteEditorPage and makeDetailPage instead of showPage, so the fixture's
// page stays null here and the status label and text view have to be found among the host's
// children.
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
    // The editor column is awaited and not looked up at once, since one settle need not be enough
    // for the detail page to build it. The lookups below rely on it being there.
    ASSERT_TRUE(QTest::qWaitFor([&] { return host->findChild<QWidget*>("note-editor") != nullptr; }, kWait));
    auto* status = host->findChild<QLabel*>("markdown.editorStatus");
    ASSERT_NE(status, nullptr);
    EXPECT_FALSE(status->text().isEmpty());
    auto* view = host->findChild<MarkdownNativeTextView*>();
    ASSERT_NE(view, nullptr);
    // Compared whole, final line feed included: opening a note must not reformat its text.
    EXPECT_EQ(view->markdown(), "# Title\n\nbody\n");
}

// Follows one edit through three places that must agree after the save: the file on disk, the
// shell's active note and the size row of the inspector. The text grows from 6 to 34 characters,
// so an old size cannot pass for the new one.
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
    // Finds the row and its labels again on each call, so it can be polled while the inspector
    // rebuilds them; a row that isn't there yet counts as not shown. It compares the formatted
    // size, which is what a reader sees, and not the number of bytes.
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
    // A range is a location and a length. Location 5 with length 0 puts the caret after "hello"
    // and before the line feed, so the typed words extend the first line.
    view->setSelectedRange(markdown::TextRange{5, 0});
    QTest::keyClicks(view, " world, and a few more words");
    settle();
    ASSERT_TRUE(shell->noteHasUnsavedChanges());
    shell->saveActiveNote();
    // Both conditions are needed: the save has to be over and nothing may be left unsaved. The
    // file's size is read only after that, since an earlier read could still see the old file.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->noteIsSaving() && !shell->noteHasUnsavedChanges(); }, kWait));
    const auto saved = fs::file_size(store->filesURL() / shell->activeNote()->managedPath);
    // Guards the checks that follow: were the size unchanged, the shell and the inspector could
    // pass while still holding the value from before the save.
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
    // rfind with position 0 can match at the start alone, so this is a prefix test that leaves the
    // rest of the text open. The text is streamed to show what was there instead when it fails.
    EXPECT_EQ(shell->noteText().rfind("hello world", 0), 0u) << shell->noteText();
    EXPECT_TRUE(shell->noteHasUnsavedChanges());
    EXPECT_GT(shell->editorRevision, 0);
    auto* save = find<QLabel>("markdown.saveStatus");
    ASSERT_NE(save, nullptr);
    EXPECT_EQ(save->text().toStdString(), L10n::localizedString("未保存", L10n::currentLanguageCode()));
    auto* status = find<QLabel>("markdown.editorStatus");
    // Line and column count from 1: with the eleven characters of "hello world" before the caret,
    // the column is 12.
    EXPECT_EQ(shown.controller().selectionState().status, (MarkdownEditorStatus{1, 12, 0, 0}));
    EXPECT_FALSE(status->text().isEmpty());
    // An ordered list from the toolbar goes through the controller into the shell's text.
    view->setSelectedRange(markdown::TextRange{0, 0});
    // The range was set by code, so the controller is made to read the selection again before the
    // toolbar acts on it. Other tests here keep the same order: set the range, refresh, then act.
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
    // The caret is parked inside "Intro", away from both tasks, so a click that moved it would
    // show up in the check of the selected range below.
    view->setSelectedRange(markdown::TextRange{2, 0});
    // The rectangles are read once and used for both clicks, in viewport coordinates. That holds
    // because a toggle swaps one character for another, "[ ]" for "[x]", and moves no line. The
    // checked flags are a snapshot too, which is why they are asked for again after the second
    // click.
    const auto boxes = view->taskCheckboxes();
    ASSERT_EQ(boxes.size(), 2u);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, boxes[0].rect.center().toPoint());
    settle();
    EXPECT_EQ(shell->noteText(), "Intro\n\n- [x] first\n- [x] second\n");
    EXPECT_TRUE(shell->noteHasUnsavedChanges());
    EXPECT_EQ(view->selectedRange(), (markdown::TextRange{2, 0}));
    // The localization keys are themselves Chinese texts, so the expected undo name is looked up
    // for the current language and not written out.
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
    // One undo brings back the second task alone; the first stays checked, since its toggle was an
    // earlier step.
    EXPECT_EQ(shell->noteText(), "Intro\n\n- [x] first\n- [x] second\n");
}

TEST_F(NoteEditorPageTest, ClickingALinkToAnotherNoteOpensThatNoteAndALinkOutsideTheVaultDoesNot) {
    VaultItem target = store->createNote("inbox");
    // The item returned by the save replaces the one from createNote, so the link below is built
    // from the path the note has after saving.
    target = store->saveNoteText(target.id, "# Start\n\ntext\n", false);
    // Both notes are made in the same folder, so the link names the other note's file alone.
    const std::string relative = fs::path(target.managedPath).filename().string();
    const VaultItem source = openNote("See [the other](" + relative + ") or [nothing](missing.md) here.\n", "inbox");
    ASSERT_EQ(fs::path(source.managedPath).parent_path(), fs::path(target.managedPath).parent_path());
    const std::string sourceID = source.id;
    auto& shown = showPage({1100, 700});
    auto* view = shown.editor()->textView();
    ASSERT_NE(view, nullptr);
    // Clicks on the second character of the given words. For "nothing" the cursor is set between
    // "o" and "t", and the click lands two pixels to the left of that caret, on the "o". The words
    // are looked up in the text the view shows, whose positions the document's cursor shares, and
    // not in the Markdown source.
    const auto clickInside = [&](const QString& words) {
        const qsizetype at = view->text().string().indexOf(words);
        EXPECT_GE(at, 0) << words.toStdString();
        QTextCursor cursor(view->document());
        cursor.setPosition(int(at + 2));
        const QRect caret = view->cursorRect(cursor);
        QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(caret.center().x() - 2, caret.center().y()));
        settle();
    };
    // The dead link goes first, while the source note is still shown: once the other link has
    // opened its note, these words are no longer in the view.
    clickInside("nothing");
    EXPECT_EQ(shell->activeNote()->id, sourceID);
    clickInside("the other");
    EXPECT_TRUE(QTest::qWaitFor([&] { return shell->activeNote() && shell->activeNote()->id == target.id; }, kWait));
}

// A link to a heading of another note opens that note at the heading; the note left keeps its own text.
TEST_F(NoteEditorPageTest, ALinkWithAFragmentOpensTheOtherNoteAtThatHeading) {
    std::string body = "# Start\n\n";
    // Eighty paragraphs put the heading far below the first screen of a page 500 high, so it can
    // come into view only by scrolling.
    for (int i = 0; i < 80; ++i) body += "line " + std::to_string(i) + " of a long note\n\n";
    body += "## Far away\n\nthe end\n";
    VaultItem target = store->createNote("inbox");
    target = store->saveNoteText(target.id, body, false);
    // The link's fragment and the lookup in resolveAnchor below start from the same slug, so the
    // test doesn't depend on how a slug is spelled.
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
    // Gives the heading's position in the note now in the view, or nothing while the old note's
    // text is still there: "the end" occurs in the target alone. The text view is fetched anew on
    // each call, since opening a note may change which one the editor holds.
    const auto heading = [&]() -> std::optional<qsizetype> {
        auto* now = shown.editor()->textView();
        if (!now || !now->text().string().contains("the end")) return std::nullopt;
        const auto range = markdown::MarkdownOutlineEntry::resolveAnchor(anchor, now->text());
        return range ? std::optional(range->location) : std::nullopt;
    };
    // heading() is tested first, so the caret is not compared until the target's text has arrived.
    // An active note in the shell is not enough, because the view can follow later.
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
        // The view shows the link's title without its address, so "Go [there](…)" begins with "Go
        // there". Seeing it again shows that the jump put neither the target's text nor its
        // heading into the note that was left.
        return shell->activeNote() && shell->activeNote()->id == source.id && now && now->text().string().startsWith("Go there");
    }, kWait)) << shown.editor()->textView()->text().string().left(40).toStdString();
}

// A fragment belongs to a note's headings: a link with one to a PDF opens the PDF and leaves no fragment for
// an editor to show.
TEST_F(NoteEditorPageTest, ALinkWithAFragmentToAPDFOpensThePDFAndIgnoresTheFragment) {
    const fs::path outside = root / "outside";
    fs::create_directories(outside);
    {
        // The braces around these lines matter. The painter is declared last and so is destroyed
        // first, which ends the drawing, and then the writer goes; by the time the file is
        // imported the PDF is complete.
        QPdfWriter writer(QString::fromStdString((outside / "paper.pdf").string()));
        QPainter painter(&writer);
        painter.drawText(QPointF(100, 100), QStringLiteral("A page"));
    }
    const auto imported = store->importFile({outside / "paper.pdf"});
    ASSERT_EQ(imported.size(), 1u);
    const VaultItem pdf = imported[0];
    // Makes sure the link leads to something other than a note; with a note the rest would test
    // the ordinary jump to a heading.
    ASSERT_NE(pdf.itemKind, "note");
    openNote("A paper.\n", "inbox");
    shell->items = store->fetchAllItems();
    auto& shown = showPage({900, 500});
    auto* view = shown.editor()->textView();
    // The handler is called directly with a URL, so the note needs no link in its text and no
    // click has to be aimed.
    ASSERT_TRUE(view->localMarkdownLinkHandler);
    // The fragment is set on its own because fromLocalFile takes a file path: a "#far-away"
    // appended to the path would become part of the file name.
    QUrl link = QUrl::fromLocalFile(QString::fromStdString((store->filesURL() / pdf.managedPath).string()));
    link.setFragment(QStringLiteral("far-away"));
    view->localMarkdownLinkHandler(link);
    // Waits on activeItem and not on activeNote, since the item opened here is not a note.
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->activeItem() && shell->activeItem()->id == pdf.id && !shell->isOpeningDetailItem(); }, kWait));
    const auto resources = shell->documentResources.find(pdf.id);
    // Passes if the PDF has no entry, an empty entry or an entry without a Markdown editor. It
    // fails only when an editor was set up for the PDF, which is where a fragment could have been
    // left.
    EXPECT_TRUE(resources == shell->documentResources.end() || !resources->second || !resources->second->markdownEditor);
}

// While no note or another note than its own is active, the page draws nothing, not another note's text; it
// draws its note again once that is active again.
TEST_F(NoteEditorPageTest, ThePageDrawsNothingWhileAnotherNoteOrNoneIsActive) {
    const VaultItem other = store->createNote("inbox");
    const VaultItem own = openNote("# Mine\n\nmy text\n");
    const VaultItem active = *shell->activeNote();
    // The host and page are built by hand because showPage also connects the page to the shell and
    // gives it the ID of each newly active note. With that connection the page would follow the
    // other note instead of staying with its own.
    host = std::make_unique<QWidget>();
    host->resize(900, 500);
    page = new NoteEditorView(*shell, own.id, host.get());
    page->setGeometry(host->rect());
    host->show();
    settle();
    auto* column = page->findChild<QWidget*>("note-editor");
    ASSERT_NE(column, nullptr);
    // The rows run in this order on purpose: drawn and hidden alternate, so each row needs a real
    // change from the one before it, and the third shows that the page comes back.
    const struct {
        const char* name;
        std::optional<VaultItem> active;
        bool drawn;
    } cases[] = {
        {"its own", active, true},
        {"another note", other, false},
        {"its own again", active, true},
        {"none", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Assigned directly, without opening anything, so that only the active note changes and
        // the page has to react to that alone.
        shell->activeNote = c.active;
        settle();
        // isVisible is false for a widget inside a hidden parent as well. The host stays shown
        // throughout, so a false here comes from the page.
        EXPECT_EQ(column->isVisible(), c.drawn);
        EXPECT_EQ(page->toolbar()->isVisible(), c.drawn);
        EXPECT_EQ(page->editor()->textView()->isVisible(), c.drawn);
    }
}

TEST_F(NoteEditorPageTest, EachCodeBlockHasACopyButtonThatCopiesItsPlainSource) {
    // One block without a language and one with it: the copied text must contain neither the
    // fences nor the word "python".
    openNote("Intro\n\n```\nlet answer = 42\n```\n\nBetween\n\n```python\nprint(1)\n```\n");
    auto& shown = showPage({1100, 700});
    auto* view = shown.editor()->textView();
    ASSERT_NE(view, nullptr);
    // The buttons are awaited since they need not exist as soon as the page is shown. Exactly two
    // are expected, one for each block.
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->codeCopyButtons().size() == 2; }, kWait));
    std::vector<markdown::MarkdownCodeCopyButton*> buttons;
    for (const auto& [key, button] : view->codeCopyButtons()) {
        ASSERT_TRUE(button);
        EXPECT_TRUE(button->isVisible());
        EXPECT_EQ(button->size(), QSize(32, 32));
        buttons.push_back(button.data());
    }
    // The buttons come out of a keyed container whose order need not be that on the page. Sorted
    // by their top edge, buttons[0] belongs to the first block and buttons[1] to the second.
    std::sort(buttons.begin(), buttons.end(), [](auto* a, auto* b) { return a->y() < b->y(); });
    // At the top right of its block, inside the block's box.
    EXPECT_GT(buttons[0]->geometry().right(), view->viewport()->width() / 2);
    EXPECT_LT(buttons[0]->geometry().right(), view->viewport()->width());
    EXPECT_LT(buttons[0]->geometry().bottom(), buttons[1]->geometry().top());
    grab("code-copy-buttons");
    // Kept to compare after both clicks: a button that took the caret or changed the selection
    // would be noticed.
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
        // Two levels of absence with different meanings: an empty optional means the callback has
        // not run yet, while a null exception pointer inside it means that leaving is allowed.
        // leave() is therefore true only when an answer came and it carried no error.
        std::optional<std::exception_ptr> outcome;
        shell->prepareToLeaveDocument([&](std::exception_ptr error) { outcome = error; });
        EXPECT_TRUE(QTest::qWaitFor([&] { return outcome.has_value(); }, kWait));
        return outcome && *outcome == nullptr;
    };
    // A preedit text without a commit string opens a composition. "ni" is shown at the caret but
    // is not part of the note yet.
    QInputMethodEvent composing(QStringLiteral("ni"), {});
    QApplication::sendEvent(view, &composing);
    ASSERT_TRUE(view->hasMarkedText());
    EXPECT_FALSE(leave());
    // An event with an empty preedit and a commit string closes the composition and inserts the
    // final text.
    QInputMethodEvent committed;
    committed.setCommitString(QStringLiteral("你"));
    QApplication::sendEvent(view, &committed);
    settle();
    ASSERT_FALSE(view->hasMarkedText());
    EXPECT_TRUE(leave());
    // The committed character follows "hello" directly, and nothing of the provisional "ni" is
    // left in the note.
    EXPECT_EQ(shell->noteText(), "hello你\n");
}

// The page's hairlines (under the toolbar, along the status bar's top, between the status items, the outline's
// edge) are the separator colour, the toolbar's dividers the border grey and the caret status the secondary text
// colour, each of the appearance now shown.
TEST_F(NoteEditorPageTest, ThePagesLinesAndStatusTextTakeTheColoursOfTheAppearanceShown) {
    // Set before the page is made, so that the outline and its handle, one of the lines measured
    // below, are there.
    platform::SettingsStore::standard()->set("markdownShowsOutline", true);
    openNote(kLongNote);
    auto& shown = showPage({1300, 760});
    // Lays a colour with alpha over an opaque ground, since a grabbed pixel shows the mix and not
    // the colour itself. Black at alpha 0.1 over white gives 0 × 0.1 + 1 × 0.9 = 0.9 in each
    // channel. The result is opaque.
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
    // Three edges and two separators between the status items. The counts are checked first
    // because a loop over an empty list would pass without looking at a line. A missing edge would
    // still be counted as a null pointer, so the loop below checks for that as well.
    ASSERT_EQ(separators.size(), 5u);
    ASSERT_EQ(dividers.size(), 6u);
    // Light comes twice, so the test also sees the colours return after dark and not only change
    // once.
    for (const auto appearance : {ThemeAppearance::light, ThemeAppearance::dark, ThemeAppearance::light}) {
        setLooks(appearance);
        settle();
        const QImage picture = shown.grab().toImage();
        // Points are in logical coordinates and the picture in device pixels: at a ratio of 2 the
        // point (10, 4) is read at (20, 8). A difference of up to 2 in each channel is allowed,
        // which leaves room for rounding when colours are mixed.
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
            // A hidden divider paints nothing, so the pixel at its place belongs to something
            // else.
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
    // Each widget with the localization key of its name. The toggle carries the key for hiding
    // because the outline is shown, as set above; with the outline hidden this row would not hold.
    const std::vector<std::pair<QString, const char*>> names{{"note-editor", "Markdown 所见即所得编辑器"},
                                                            {"markdown.outlineHandle", "调整大纲宽度"},
                                                            {"markdown.returnToTop", "markdown.returnToTop"},
                                                            {"markdown.toggleOutline", "隐藏大纲"}};
    for (const char* language : {"zh-Hans-CN", "en-US"}) {
        SCOPED_TRACE(language);
        setLanguage(language);
        // A new language in the settings alone tells the widgets nothing, so the event is sent by
        // hand. Sending it to the host is enough, since a QWidget passes a language change on to
        // its children.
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
    // Without a difference between the two languages, names that never change could pass the loop
    // above.
    EXPECT_NE(L10n::localizedString("调整大纲宽度", "en"), L10n::localizedString("调整大纲宽度", "zh-Hans"));
}

// The note's sheets (the image picker, the tidy dialog) size themselves by the editor column, which the page
// publishes as it is laid out and resized.
TEST_F(NoteEditorPageTest, TheEditorColumnPublishesItsWidthAsItChanges) {
    platform::SettingsStore::standard()->set("markdownShowsOutline", false);
    openNote(kLongNote);
    // The width is optional and empty until a page has been laid out, so "no page yet" can be told
    // from a width of zero.
    EXPECT_FALSE(shell->markdownEditorWidth());
    showPage({1000, 700});
    auto* column = find("note-editor");
    ASSERT_NE(column, nullptr);
    ASSERT_TRUE(shell->markdownEditorWidth());
    EXPECT_EQ(*shell->markdownEditorWidth(), column->width());
    const double wide = *shell->markdownEditorWidth();
    int published = 0;
    // Connected after the first layout, so the count covers the resize alone. The host is the
    // context object: the connection, which refers to a local variable, ends with it.
    QObject::connect(shell.get(), &AppShellState::published, host.get(), [&published](const QString& name) {
        if (name == "markdownEditorWidth") ++published;
    });
    page->setGeometry(0, 0, 800, 700);
    settle();
    ASSERT_TRUE(shell->markdownEditorWidth());
    EXPECT_EQ(*shell->markdownEditorWidth(), column->width());
    EXPECT_LT(*shell->markdownEditorWidth(), wide);
    // One change of width is published once, even though the page may be laid out several times
    // while it settles.
    EXPECT_EQ(published, 1);
}

TEST_F(NoteEditorPageTest, OnlyANoteThatIsAnOpenTabKeepsItsReadingPosition) {
    const VaultItem note = openNote("first line\nsecond line\n");
    auto& shown = showPage({1000, 500});
    auto* view = shown.editor()->textView();
    // The page leaves a function in the shell under its note's ID, and calling it stores the
    // reading position. The calls below need that entry, so a missing one ends the test here.
    ASSERT_TRUE(shell->markdownPositionCaptures.count(note.id));
    for (const bool open : {true, false}) {
        SCOPED_TRACE(open ? "open tab" : "no tab");
        // Removed at the start of each round; otherwise the position stored for the open tab would
        // still be there when the round without a tab checks that nothing was kept.
        shell->documentPositions.erase(note.id);
        // The session is copied, changed and assigned back as a whole. The ID is added only if it
        // is missing, so the note never appears as two tabs.
        DocumentTabSession tabs = shell->documentTabs();
        if (!open) tabs.orderedItemIDs.clear();
        else if (std::find(tabs.orderedItemIDs.begin(), tabs.orderedItemIDs.end(), note.id) == tabs.orderedItemIDs.end())
            tabs.orderedItemIDs.push_back(note.id);
        shell->documentTabs = tabs;
        view->setSelectedRange(markdown::TextRange{3, 2});
        shell->markdownPositionCaptures[note.id]();
        EXPECT_EQ(shell->documentPositions.count(note.id), open ? 1u : 0u);
        // The stored selection is the one set just before the capture, location 3 and length 2,
        // and not an older one.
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
    // The remaining checks need a note longer than the page. If everything fitted, the value would
    // be 0 from the start and the test would prove nothing.
    ASSERT_GT(bar->maximum(), 0);
    // A press that starts inside and ends outside does nothing.
    bar->setValue(bar->maximum());
    // The button is 30 by 28, so (15, 14) is its middle and (60, 14) lies well past its right
    // edge.
    QTest::mousePress(button, Qt::LeftButton, {}, QPoint(15, 14));
    QTest::mouseRelease(button, Qt::LeftButton, {}, QPoint(60, 14));
    settle();
    EXPECT_EQ(bar->value(), bar->maximum());
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(15, 14));
    // Waited for and not read at once, so the scroll may take several turns of the event loop.
    EXPECT_TRUE(QTest::qWaitFor([&] { return bar->value() == 0; }, kWait));
    EXPECT_EQ(QApplication::focusWidget(), view);
}

// The return-to-top button lights up only while the pointer is over it, it can be pressed and the app is the
// active one, and keeps the arrow cursor over a note that shows the text cursor.
TEST(ReturnToTopButton, HighlightsOnlyWhileHoveredEnabledAndTheAppIsActive) {
    const struct {
        const char* name;
        bool enter, leave, enabled, appInactive, lit;
    } rows[] = {
        {"resting", false, false, true, false, false},
        {"hovered", true, false, true, false, true},
        {"hovered, disabled", true, false, false, false, false},
        {"hovered, app inactive", true, false, true, true, false},
        {"left again", true, true, true, false, false},
    };
    // The offscreen platform keeps the app active while a window of it has the focus.
    struct ActiveState {
        ~ActiveState() { ui::editor::MarkdownReturnToTopNativeButton::setApplicationActiveOverride(std::nullopt); }
    } restore;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // No value means the real state of the application. Only the last but one row forces it to
        // inactive, and each round sets it anew, so nothing carries over from the row before.
        ui::editor::MarkdownReturnToTopNativeButton::setApplicationActiveOverride(
            row.appInactive ? std::optional<bool>(false) : std::nullopt);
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
        // Taken before the button is disabled or entered, so the later grab is compared with the
        // same button at rest and no colour has to be written into the test.
        const QColor plain = button->grab().toImage().pixelColor(3, 14);
        button->setEnabled(row.enabled);
        if (row.enter) {
            // The event is made by hand, with the position in the button, in the window and on the
            // screen, because the real pointer was moved far away.
            QEnterEvent enter(QPointF(15, 14), QPointF(15, 14), button->mapToGlobal(QPointF(15, 14)));
            QApplication::sendEvent(button, &enter);
        }
        if (row.leave) {
            QEvent leave(QEvent::Leave);
            QApplication::sendEvent(button, &leave);
        }
        // Being hovered follows the pointer alone. The disabled row and the inactive row expect
        // hovered to be true and still no light, so the light must depend on more than this flag.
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
        // Language and appearance are set before the page exists, so these grabs show a page built
        // in them and not one that was switched over.
        setLanguage(c.language);
        setLooks(c.appearance);
        openNote(c.text);
        auto& shown = showPage({1240, 720});
        EXPECT_EQ(currentAppearance(), c.appearance);
        EXPECT_EQ(markdown::MarkdownTheme::isDarkAppearance(), c.appearance == ThemeAppearance::dark);
        // Both sides are truth values: the text has to be light in the dark appearance and dark in
        // the light one. The page could otherwise follow the theme while its text kept the wrong
        // colour.
        EXPECT_EQ(shown.editor()->textView()->palette().color(QPalette::Text).lightness() > 128,
                  c.appearance == ThemeAppearance::dark);
        if (c.text.empty()) {
            auto* empty = find<QLabel>("markdown.outlineEmpty");
            ASSERT_NE(empty, nullptr);
            EXPECT_TRUE(empty->isVisible());
            EXPECT_EQ(shown.controller().selectionState().status, (MarkdownEditorStatus{1, 1, 0, 0}));
        }
        grab(c.name);
        // The page is a child of the host and the connection made by showPage has the host as its
        // context, so both are gone before the next round opens its note.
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
    // Two steps up from 100 give 150, and one step back gives 125. The reset then returns straight
    // to 100 and not by one more step.
    EXPECT_EQ(NoteEditorView::readingZoomPercent(), 150);
    zoomOut->click();
    EXPECT_EQ(NoteEditorView::readingZoomPercent(), 125);
    reset->click();
    EXPECT_EQ(NoteEditorView::readingZoomPercent(), 100);
    // At the upper bound zoom in is off.
    NoteEditorView::setReadingZoomPercent(400);
    // The value was set without going through the page, so a new page is made to see the button's
    // state at that zoom.
    host.reset();
    showPage({1100, 600});
    EXPECT_FALSE(find<QAbstractButton>("markdown.zoomIn")->isEnabled());
    // The zoom is static and not part of the page, so it is put back for later tests, which expect
    // to start at 100.
    NoteEditorView::setReadingZoomPercent(100);
}

TEST_F(NoteEditorPageTest, ASaveErrorShowsAboveTheToolbar) {
    setLanguage("en-US");
    openNote("text\n");
    showPage({1100, 600});
    auto* line = find<QLabel>("markdown.saveError");
    ASSERT_NE(line, nullptr);
    EXPECT_FALSE(line->isVisible());
    // Set on the shell directly, with no save that fails: the test is about the page showing and
    // hiding the message.
    shell->noteSaveError = std::string("The note changed in another program; copy your text and reopen it.");
    settle();
    EXPECT_TRUE(line->isVisible());
    grab("editor-save-error-light-en");
    shell->noteSaveError = std::nullopt;
    settle();
    EXPECT_FALSE(line->isVisible());
}

// The link popover is a popup frame, not a dialog: Return goes through its own wiring. In the title field it
// is Apply's default key (nothing while Apply is disabled); the address field submits even when blank, and
// then the popover closes with the note unchanged.
TEST_F(NoteEditorPageTest, ReturnInTheTitleFieldIsApplysKeyAndReturnInTheAddressFieldSubmitsIt) {
    setLanguage("en-US");
    openNote("word\n");
    auto& shown = showPage({1300, 700});
    auto* view = shown.editor()->textView();
    // Selects "word", so the popover opens for existing text, which becomes the link's title
    // below. The controller has to be refreshed first, or the toolbar would act on the old
    // selection.
    const auto openPopover = [&] {
        view->setSelectedRange(markdown::TextRange{0, 4});
        shown.controller().refreshSelectionState();
        shown.toolbar()->perform(MarkdownToolbarAction::link);
        settle();
    };
    // The popup is asked for each time and may be null once it has closed, so both closed states,
    // gone and hidden, count as not shown.
    const auto popoverShown = [&] { return shown.toolbar()->linkPopup() && shown.toolbar()->linkPopup()->isVisible(); };
    openPopover();
    auto* title = find<QLineEdit>("markdown.linkTitle");
    auto* url = find<QLineEdit>("markdown.linkURL");
    ASSERT_TRUE(title && url);
    const std::string before = shell->noteText();
    // Cleared explicitly, so Apply is disabled whatever the field held when the popover opened.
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
    // The fields are looked up again, since the popover opened a second time need not be the one
    // that was closed, and the old pointers may not outlive it.
    title = find<QLineEdit>("markdown.linkTitle");
    url = find<QLineEdit>("markdown.linkURL");
    ASSERT_TRUE(title && url);
    url->setText("https://example.org");
    QTest::keyClick(title, Qt::Key_Return);
    settle();
    // Title and address both arrive: the selected word is replaced by a link that bears it as its
    // title.
    EXPECT_NE(shell->noteText().find("[word](https://example.org)"), std::string::npos) << shell->noteText();
    EXPECT_FALSE(popoverShown());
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
    // Replacing each 1 by 8 in the first text must give the second exactly. The two texts then
    // differ in their digits alone, and equal widths can be put down to the digits.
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
    // Two lower bounds: the button never gets narrower than 76, and a longer name still has room
    // for itself, the gap of 5 and 8 more for the chevron.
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

// A single edit goes back and forth: "hello" becomes "**hello**", the shortcut undoes it, the
// shifted shortcut redoes it, and the undo button takes it back again. The button can do so only
// if it works on the same history as the keys.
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
    // With one edit made and none undone there is something to undo and nothing to redo; after the
    // first undo the redo button has to wake up.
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
        // The wider of the two resting texts, rounded up, plus 2. Advances of 35.2 and 39.6 would
        // give 40 + 2 = 42. The text shown for saving is left out of the maximum because it is
        // never drawn, and the loop below checks that it doesn't widen the view.
        const int expected = int(std::ceil(std::max(advance("未保存"), advance("已保存")))) + 2;
        // Each status on a view of the toolbar's font: the toolbar's own view follows the shell's save state,
        // which may be published again between a status set here and the check.
        MarkdownSaveStatusView alone;
        alone.setFont(status->font());
        for (const char* key : {"已保存", "未保存", "正在保存…"}) {
            const QString text = QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode()));
            // The comparison through string_view is by content; comparing the two character
            // pointers would not be reliable. Only the last of the three keys counts as saving.
            alone.setStatus(std::string_view(key) == "正在保存…", text);
            EXPECT_EQ(alone.size(), QSize(expected, 18)) << language << " " << key;
            // While the spinner takes the place of the text, the tooltip and the accessible name
            // still carry it in full.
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
    // Cleared again after the grab, so the shell isn't left claiming that a save is running when
    // the test ends.
    shell->noteIsSaving = false;
}

TEST_F(NoteEditorPageTest, LinkSuggestionsPutHeadingsFirstAndSiblingNotesAsRelativePaths) {
    // The space in the folder's name is there to be encoded, and the open note lies in a sister
    // folder so that the path to the other note has to go up one level.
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
    // The expected path comes from the same helper that the suggestions may use, so its start is
    // also checked against a written-out value: one level up from "mine", then the folder with its
    // space as %20.
    EXPECT_EQ(expected.rfind("../sibling%20folder/", 0), 0u) << expected;
    EXPECT_EQ(suggestions[2].destination.toStdString(), expected);
    EXPECT_EQ(suggestions[2].title.toStdString(), other.name);
    // "#" matches the headings by destination only; "beta" finds its heading by title.
    EXPECT_EQ(markdownLinkSuggestions("#", outline, *shell).size(), 2u);
    // The query is in capitals and the heading is not, so the match must ignore case.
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
    // The text "note 99" occurs in 111 of these names: Note 99, the ten from 990 to 999 and the
    // hundred from 9900 to 9999. The limit therefore really cuts the list, after Note 9900 if item
    // order is kept.
    ASSERT_EQ(suggestions.size(), 12u);
    EXPECT_EQ(suggestions.front().title, "Note 99");
    // From "inbox/mine" to "inbox/many" the path goes up one level and down again, with the space
    // in the file name encoded as well.
    EXPECT_EQ(suggestions.front().destination, "../many/Note%2099.md");
    EXPECT_EQ(suggestions[1].title, "Note 990");
}

}  // namespace
}  // namespace tessaril::ui::editor
