// Images in the note editor page over a real vault, offscreen: pasted files, the image flows and the bin.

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

namespace fs = std::filesystem;

// Drives the note editor page over a real vault on disk and checks the Markdown that ends up in
// the note. Pictures come in by three routes, a pasted file, a vault item and a file picked in a
// panel, and the last test takes one out again with the bin. The page is shown only after a note
// is open, and the tests place the caret in the text view before they start an action. Bringing a
// picture in is asynchronous, so the tests wait on the shell's note text or on its published items
// before they check results.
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
    // The clipboard data carries only a file URL and no image data, so the paste has to go through
    // the file.
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(QString::fromStdString(picture.string()))});
    ASSERT_TRUE(view->pasteImage(data));
    // pasteImage reports that it took the data, not that the link is in; the link is waited for
    // here.
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->noteText().find("![") != std::string::npos; }, kWait))
        << shell->noteText();
    const auto imported = std::find_if(shell->items().begin(), shell->items().end(),
                                       [](const VaultItem& item) { return item.name == "photo.png"; });
    ASSERT_NE(imported, shell->items().end());
    const std::string text = shell->noteText();
    const auto open = text.find("](");
    ASSERT_NE(open, std::string::npos);
    // Cuts out what stands between "](" and the next ")". In "![a](b.png)" the "](" is at 3 and
    // the ")" at 10, so 10 - 3 - 2 = 5 characters are taken from 5 on: "b.png". A name with a
    // parenthesis in it would be cut short.
    const std::string destination = text.substr(open + 2, text.find(')', open) - open - 2);
    const fs::path noteFolder = (store->filesURL() / shell->activeNote()->managedPath).parent_path();
    // The link is relative to the note's own folder, while managedPath is relative to the vault's
    // files. Both are joined to full paths, and lexically_normal folds any ".." steps so that they
    // compare equal.
    EXPECT_EQ((noteFolder / destination).lexically_normal(), (store->filesURL() / imported->managedPath).lexically_normal())
        << destination;
    // rfind with position 0 tries only the very start, so this is a "starts with" check.
    EXPECT_EQ(text.rfind("Intro\n\n![", 0), 0u) << text;
    EXPECT_NE(text.find(")End\n"), std::string::npos) << text;  // at the caret, no line feed of its own
    EXPECT_TRUE(fs::exists(picture));  // the original stays where it was
}

// Runs five flows on one page, and the picture count carries over from one to the next: 1 after
// the first, 2 after the typed character, 3 after the other document and 4 after the deleted
// toolbar. A flow that inserts when it should not shows up as a count that is too high.
TEST_F(NoteEditorPageTest, AVaultImageGoesWhereItsFlowStartedUnlessTheNoteOrItsTextChangedMeanwhile) {
    setLanguage("en-US");
    const VaultItem note = openNote("Intro\n\nEnd\n");
    const fs::path folder = store->itemFileURL(note.id).parent_path();
    QImage picture(8, 8, QImage::Format_RGB32);
    picture.fill(Qt::green);
    ASSERT_TRUE(picture.save(QString::fromStdString((folder / "beside.png").string())));
    // The picture was written straight to the note's folder; reconciling gives it a vault item,
    // and with that the id the flow needs.
    store->reconcileWithFileSystem();
    std::string imageID;
    for (const auto& item : store->fetchAllItems())
        if (item.name == "beside.png") imageID = item.id;
    ASSERT_FALSE(imageID.empty());
    // Gives the item a stored description in en-US, the language set at the start. The first flow
    // must use it as the alternative text.
    store->database().write([&](sqlite::Connection& c) {
        c.execute("INSERT INTO item_localized_properties (id, item_id, content_version, property_key, language_code,"
                  " value_text, created_at, updated_at) VALUES ('1', ?, 1, 'visual_description', 'en-US', 'A green square', 0, 0)",
                  imageID);
    });
    // The store was changed directly, so the shell is handed the fresh list before the page is
    // built.
    shell->items = store->fetchAllItems();
    auto& shown = showPage({1100, 700});
    auto* view = shown.editor()->textView();
    const auto images = [&] {
        int count = 0;
        // Counts the "![" marks and goes on 2 characters after each, past the mark just found. The
        // text is read anew at every call, so the lambda can serve as a wait condition.
        for (std::size_t at = shell->noteText().find("!["); at != std::string::npos; at = shell->noteText().find("![", at + 2)) ++count;
        return count;
    };
    // Where the caret was when the picker was used, with the stored description.
    view->setSelectedRange(markdown::TextRange{0, 0});
    // Brings the controller up to date with the caret just set, so that the flow starts from
    // there.
    shown.controller().refreshSelectionState();
    shown.toolbar()->insertVaultImage(imageID);
    ASSERT_TRUE(QTest::qWaitFor([&] { return images() == 1; }, kWait)) << shell->noteText();
    // The picture goes in at the caret, in front of the first line's text.
    EXPECT_EQ(shell->noteText().rfind("![A green square](beside.png)", 0), 0u) << shell->noteText();
    EXPECT_LT(shell->noteText().find("Intro"), shell->noteText().find("End")) << shell->noteText();

    // A character typed while the image is brought in: that flow inserts nothing; the next one still does.
    shown.toolbar()->insertVaultImage(imageID);
    view->setSelectedRange(markdown::TextRange{view->text().length() - 1, 0});
    // Nothing waits between the start of the flow and this key press, so the text changes while
    // the picture is still on its way.
    QTest::keyClicks(view, QStringLiteral("x"));
    // Neither the note's words nor the description or the file name has an "x", so finding one
    // means the typed text has reached the shell.
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->noteText().find("x") != std::string::npos; }, kWait));
    shown.controller().refreshSelectionState();
    shown.toolbar()->insertVaultImage(imageID);
    ASSERT_TRUE(QTest::qWaitFor([&] { return images() == 2; }, kWait)) << shell->noteText();
    settle();
    // The wait ends as soon as the count is 2. Settling and counting again catches a late
    // insertion by the flow that the typing ended, which would make it 3.
    EXPECT_EQ(images(), 2) << shell->noteText();

    // Another document shown while the image is brought in: that flow ends without inserting.
    const auto shownFile = shell->detailFileURL();
    int imports = 0;  // the shell publishes its items when an import has ended, just before the flow goes on
    QObject::connect(shell.get(), &AppShellState::published, host.get(), [&](const QString& name) {
        if (name == u"items") ++imports;
    });
    const int importsBefore = imports;
    shown.toolbar()->insertVaultImage(imageID);
    // Only the shell's path changes and the editor keeps its text, so the flow has nothing but the
    // path to tell it that another document is shown.
    shell->detailFileURL = root / "elsewhere" / "Other.md";
    // An insertion that must not happen cannot be waited for, so the end of the import is. The
    // other path stays in place through the next settle; put back earlier, the flow would find its
    // own note again and insert.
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
    // Makes sure an image may go here, so that a failure below points to the lost toolbar and not
    // to a refused place.
    ASSERT_TRUE(shown.controller().canInsertBlockAtSelection()) << view->text().string().toStdString();
    passing->insertVaultImage(imageID);
    // Deleted before any wait, while the flow is still under way. A flow tied to its toolbar would
    // leave the count at 3 and the wait would time out.
    delete passing;
    ASSERT_TRUE(QTest::qWaitFor([&] { return images() == 4; }, kWait)) << shell->noteText();
}

// Tries the same call at two carets: inside a code block, where no panel may open, and at the
// start of plain text, where one opens in each of three languages.
TEST_F(NoteEditorPageTest, TheImageFileFlowOpensItsPanelOnlyWhereAnImageMayGo) {
    openNote("Text with `code` inside\n\n```\nblock\n```\n");
    auto& shown = showPage({1100, 700});
    auto* view = shown.editor()->textView();
    const auto panel = [&] { return shown.toolbar()->findChild<QFileDialog*>("markdown.imageOpenPanel"); };
    // The position is looked up in the view's text and not worked out from the Markdown source, as
    // the two need not match character for character. One further puts the caret inside the word.
    const qsizetype inBlock = view->text().string().indexOf(QStringLiteral("block"));
    ASSERT_GE(inBlock, 0);
    view->setSelectedRange(markdown::TextRange{inBlock + 1, 0});
    shown.controller().refreshSelectionState();
    ASSERT_FALSE(shown.controller().canInsertBlockAtSelection());
    shown.toolbar()->importImageFile();
    // Gives a panel that opens late the time to appear before its absence is checked.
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
        // The language changes while the same page stays up, so the label has to be made when the
        // panel opens and not when the toolbar is built.
        setLanguage(c.language);
        shown.toolbar()->importImageFile();
        settle();
        ASSERT_NE(panel(), nullptr) << c.language;
        EXPECT_EQ(panel()->nameFilters(),
                  QStringList{QString::fromUtf8(c.label) + QStringLiteral(" (*.jpg *.jpeg *.png *.gif *.webp *.heic *.heif)")})
            << c.language;
        grab(std::string("editor-image-open-panel-") + c.language, panel());
        // Dismissed without a choice, so no import starts and the note must still be without a
        // picture at the end.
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
    // The same picture under two names: red.png, outside the note's folder, is for the panel, and
    // plain.png, beside the note, becomes a vault item that is given no description.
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
        // Stands in for the user's choice in the dialog. Rejecting afterwards only closes the
        // panel; it sends no second fileSelected.
        emit panel->fileSelected(QString::fromStdString((outside / "red.png").string()));
        panel->reject();
    };

    // Another document shown while the chosen file is imported: the copy stays in the vault, the note is untouched.
    const auto shownFile = shell->detailFileURL();
    // Read before the flow starts, so that an import that ends quickly still counts as a new one.
    int before = imports;
    chooseFile();
    // Switched only after the file is chosen, so the flow has begun with the real note.
    shell->detailFileURL = root / "elsewhere" / "Other.md";
    ASSERT_TRUE(QTest::qWaitFor([&] { return imports > before; }, kWait));
    settle();
    shell->detailFileURL = shownFile;
    settle();
    EXPECT_EQ(images(), 0) << shell->noteText();

    const struct {
        const char* name;
        std::function<void()> start;
        // Part of the linked file's name. The flow above already left a copy of red.png in the
        // vault, so the next copy may get another name; "red" matches either way.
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
        // Counted anew for each flow: the chosen file takes it from 0 to 1, the vault picture from
        // 1 to 2.
        const int count = images();
        flow.start();
        ASSERT_TRUE(QTest::qWaitFor([&] { return images() == count + 1; }, kWait)) << shell->noteText();
        // With no words between the brackets, linking the picture's file.
        const std::string& text = shell->noteText();
        bool found = false;
        // "![](" matches only a picture with empty alternative text. For "![](plain.png)" the
        // slice ends before the ")" at 13 and holds "plain.png". Each match is tried, because in
        // the second round the note holds both pictures.
        for (std::size_t at = text.find("![]("); at != std::string::npos; at = text.find("![](", at + 4))
            found = found || text.substr(at, text.find(')', at) - at).find(flow.file) != std::string::npos;
        EXPECT_TRUE(found) << text;
        settle();
    }
    // The flow that saw another document never inserts later either: two pictures, one per flow that went on.
    EXPECT_EQ(images(), 2) << shell->noteText();
}

TEST_F(NoteEditorPageTest, TheBinDeletesTheImageUnderTheCaret) {
    openNote("before\n\n![pic](pic.png)\n\nafter\n");
    auto& shown = showPage({1300, 700});
    auto* view = shown.editor()->textView();
    qsizetype image = -1;
    // The picture is found by its attribute and not by its source text. The loop stops at the
    // first character that has one, and -1 is left if there is none.
    for (qsizetype i = 0; i < view->text().length() && image < 0; ++i)
        if (view->text().attributesAt(i).contains(markdown::MarkdownAttributeKey::imagePath())) image = i;
    ASSERT_GE(image, 0) << view->text().string().toStdString();
    view->setSelectedRange(markdown::TextRange{image, 0});
    shown.controller().refreshSelectionState();
    settle();
    auto* bin = shown.toolbar()->deleteImageButton();
    // The bin shows while the caret is on a picture; after the deletion there is none under the
    // caret and it must be hidden again.
    ASSERT_TRUE(bin->isVisible());
    QTest::mouseClick(bin, Qt::LeftButton);
    settle();
    // Searches for the file name and not for "![", so a leftover piece of the link would be
    // noticed too.
    EXPECT_EQ(shell->noteText().find("pic.png"), std::string::npos) << shell->noteText();
    EXPECT_FALSE(bin->isVisible());
    // The deletion must be the next step to undo, under its own name. The name is compared in
    // zh-Hans, as this test sets no other language.
    EXPECT_EQ(view->documentUndoManager()->undoText().toStdString(), L10n::localizedString("删除图片", "zh-Hans"));
}

}  // namespace
}  // namespace tessaril::ui::editor
