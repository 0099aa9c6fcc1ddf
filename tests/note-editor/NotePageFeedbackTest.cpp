// How the note page answers the reader: the save-error line in the theme's red in either appearance, local
// links that open another item of the vault or beep when none is at that place, and a tidy press refused twice.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QTest>
#include <QTextCursor>

#include <filesystem>
#include <fstream>

#include "app/shell/AppShellState.hpp"
#include "tests/note-editor/NoteEditorPageFixture.hpp"
#include "ui/editor/MarkdownNativeTextView.hpp"
#include "ui/editor/NoteEditorView.hpp"
#include "ui/editor/WYSIWYGMarkdownTextView.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::ui::editor {
namespace {

namespace fs = std::filesystem;

class NotePageFeedbackTest : public NoteEditorPageTest {
protected:
    void TearDown() override {
        setCurrentAppearance(ThemeAppearance::light);
        NoteEditorPageTest::TearDown();
    }

    void clickInside(MarkdownNativeTextView& view, const QString& words) {
        const qsizetype at = view.text().string().indexOf(words);
        ASSERT_GE(at, 0) << words.toStdString();
        QTextCursor cursor(view.document());
        cursor.setPosition(int(at + 2));
        const QRect caret = view.cursorRect(cursor);
        QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(caret.center().x() - 2, caret.center().y()));
        settle();
    }
};

// The line follows a switch of the appearance while it is shown.
TEST_F(NotePageFeedbackTest, TheSaveErrorLineIsTheThemesRedInBothAppearances) {
    setLanguage("en-US");
    openNote("text\n");
    showPage({1100, 600});
    auto* line = find<QLabel>("markdown.saveError");
    ASSERT_NE(line, nullptr);
    shell->noteSaveError = std::string("The note changed in another program; copy your text and reopen it.");
    settle();
    ASSERT_TRUE(line->isVisible());
    for (const ThemeAppearance appearance : {ThemeAppearance::dark, ThemeAppearance::light}) {
        const bool dark = appearance == ThemeAppearance::dark;
        SCOPED_TRACE(dark ? "dark" : "light");
        setCurrentAppearance(appearance);
        const QColor red = palette::red(appearance);
        EXPECT_TRUE(QTest::qWaitFor([&] { return line->palette().color(line->foregroundRole()) == red; }, kWait))
            << line->palette().color(line->foregroundRole()).name().toStdString() << " is not " << red.name().toStdString();
        grab(dark ? "editor-save-error-red-dark" : "editor-save-error-red-light");
    }
}

// A link to a place that is no item of the vault opens nothing and sounds the refusal once.
TEST_F(NotePageFeedbackTest, ALocalLinkToNoItemBeeps) {
    const VaultItem source = openNote("See [nothing](missing.md) here.\n");
    auto& shown = showPage({1100, 700});
    auto* view = shown.editor()->textView();
    ASSERT_NE(view, nullptr);
    int beeps = 0;
    view->beepHook = [&] { ++beeps; };
    clickInside(*view, "nothing");
    EXPECT_TRUE(QTest::qWaitFor([&] { return beeps > 0; }, kWait));
    EXPECT_EQ(beeps, 1);
    EXPECT_EQ(shell->activeNote()->id, source.id);
}

// The fragment of a link to a PDF is no heading: the PDF opens and no fragment waits for a note editor.
TEST_F(NotePageFeedbackTest, ALinkToAPDFWithAFragmentOpensThePDF) {
    const fs::path made = root / "Report.pdf";
    {
        std::ofstream out(made, std::ios::binary);
        out << "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
               "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
               "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>>endobj\n"
               "trailer<</Root 1 0 R>>\n%%EOF\n";
    }
    const auto imported = store->importFile({made});
    ASSERT_EQ(imported.size(), 1u);
    const VaultItem pdf = imported.front();
    const fs::path files = store->filesURL();
    const fs::path folder = (files / store->createNote("inbox").managedPath).parent_path();
    const fs::path relative = fs::relative(files / pdf.managedPath, folder);
    const VaultItem source = openNote("Read [the report](" + relative.generic_string() + "#intro) first.\n", "inbox");
    ASSERT_EQ((files / source.managedPath).parent_path(), folder);
    auto& shown = showPage({1100, 700});
    auto* view = shown.editor()->textView();
    ASSERT_NE(view, nullptr);
    int beeps = 0;
    view->beepHook = [&] { ++beeps; };
    clickInside(*view, "the report");
    EXPECT_TRUE(QTest::qWaitFor([&] { return shell->detailItem() && shell->detailItem()->id == pdf.id; }, kWait));
    EXPECT_EQ(beeps, 0);
    const auto resources = shell->documentTabResources(pdf.id, (files / pdf.managedPath).lexically_normal());
    ASSERT_NE(resources, nullptr);
    const auto& fragment = MarkdownEditorSession::of(*resources)->pendingFragment;
    EXPECT_FALSE(fragment.has_value()) << fragment.value_or(QString()).toStdString();
}

// Two quick presses of the tidy button: the second, on another selection, is refused while the first opens.
TEST_F(NotePageFeedbackTest, ASecondTidyPressWhileTheFirstOpensIsRefused) {
    openNote("alpha words\n\nbeta words\n");
    auto& shown = showPage({1100, 700});
    auto* view = shown.editor()->textView();
    ASSERT_NE(view, nullptr);
    const auto select = [&](const QString& words) {
        view->setSelectedRange(markdown::TextRange{view->text().string().indexOf(words), words.size()});
    };
    select(QStringLiteral("alpha words"));
    auto* tidy = find<QAbstractButton>("markdown.organizeText");
    ASSERT_NE(tidy, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return tidy->isEnabled(); }, kWait));
    tidy->click();
    ASSERT_TRUE(shell->isMarkdownOrganizationOpening());
    select(QStringLiteral("beta words"));
    tidy->click();
    EXPECT_TRUE(shell->isMarkdownOrganizationOpening());
    EXPECT_EQ(shell->markdownOrganizationOpeningSelection, std::optional<std::string>("alpha words"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return shell->markdownOrganizationRequest().has_value(); }, kWait));
}

}  // namespace
}  // namespace tessaril::ui::editor
