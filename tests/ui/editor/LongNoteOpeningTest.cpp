// Opening a long note: its first screen goes into the view's document before the load returns and the rest
// on later turns; whatever the user or the code does meanwhile sees, saves and edits the whole note.

#include <QTextCursor>

#include "markdown/model/MarkdownCodec.hpp"
#include "markdown/model/MarkdownDocument.hpp"
#include "tests/markdown/MarkdownLargeNote.hpp"
#include "tests/ui/editor/EditorTestSupport.hpp"

namespace tessaril::test {
namespace {

namespace md = tessaril::markdown;
using md::TextRange;

constexpr int kFillWaitMs = 120'000;  // only a bound for a stuck filling; it ends in about a second

class LongNoteTest : public EditorTest {
public:
    void type(const QString& script) { keys(script); }

protected:
    // A view that writes its document in one go (as the PDF export's does), for what the note should become.
    std::unique_ptr<ui::editor::MarkdownNativeTextView> reference(const QString& markdown) {
        auto made = std::make_unique<ui::editor::MarkdownNativeTextView>();
        made->isPDFExportView = true;
        made->loadMarkdown(markdown);
        EXPECT_FALSE(made->isPreparingDocument());
        return made;
    }

    // The shown view, given `markdown` while it is on screen, as the note page does.
    ui::editor::MarkdownNativeTextView& openLong(const QString& markdown) {
        auto& shown = open(QStringLiteral("start"));
        shown.loadMarkdown(markdown);
        return shown;
    }

    static qsizetype filled(const ui::editor::MarkdownNativeTextView& view) { return view.document()->characterCount() - 1; }

    // The document holds the text and attributes of the view's text, as a whole write would leave them.
    static void expectDocumentIsTheText(const ui::editor::MarkdownNativeTextView& view) {
        ASSERT_EQ(filled(view), view.text().length());
        QTextDocument whole;
        md::MarkdownDocument::write(view.text(), whole);
        EXPECT_TRUE(view.document()->toRawText() == whole.toRawText());
        EXPECT_TRUE(md::MarkdownCodec::markdown(*view.document()) == md::MarkdownCodec::markdown(whole));
    }

    static void waitUntilFilled(const ui::editor::MarkdownNativeTextView& view) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return bool(!view.isPreparingDocument()); }, kFillWaitMs));
    }
};

TEST_F(LongNoteTest, TheStartIsInWhenTheLoadReturnsAndTheRestFollowsOnLaterTurns) {
    const QString note = md::testing::largeNote(400'000);
    auto& view = openLong(note);
    ASSERT_TRUE(view.isPreparingDocument());
    EXPECT_LT(filled(view), view.text().length() / 2) << "the load waits for no more than the start";
    EXPECT_GE(filled(view), 1'000);
    // The first screen is drawn from what is there.
    EXPECT_TRUE(view.cursorForPosition(QPoint(20, 20)).position() < filled(view));
    saveViewPicture(*host, "long-note-first-screen-light-zh");
    const qsizetype first = filled(view);
    QApplication::processEvents();
    EXPECT_GT(filled(view), first) << "each turn puts more in";
    waitUntilFilled(view);
    expectDocumentIsTheText(view);
    EXPECT_TRUE(view.markdown() == reference(note)->markdown());
    EXPECT_EQ(view.documentUndoManager()->count(), 0) << "the filling is no step of the history";
}

// Saving takes markdown(): it is the whole note at once, and stays so once the filling ends.
TEST_F(LongNoteTest, MarkdownIsTheWholeNoteWhileTheDocumentIsFilled) {
    const QString note = md::testing::largeNote(300'000);
    const QString expected = reference(note)->markdown();
    auto& view = openLong(note);
    ASSERT_TRUE(view.isPreparingDocument());
    EXPECT_TRUE(view.markdown() == expected);
    waitUntilFilled(view);
    EXPECT_TRUE(view.markdown() == expected);
}

// Keys, edits by code and selections past the filled part put the rest in first: nothing typed lands in the
// wrong place and nothing of the note is lost.
TEST_F(LongNoteTest, EditsWhileTheDocumentIsFilledKeepTheWholeNote) {
    const QString note = md::testing::largeNote(300'000);
    struct Case {
        const char* name;
        std::function<void(LongNoteTest&, ui::editor::MarkdownNativeTextView&)> act;
    };
    const Case cases[] = {
        {"typing at the start", [](LongNoteTest& test, auto&) { test.type(QStringLiteral("Typed ")); }},
        {"typing at the end",
         [](LongNoteTest& test, auto&) { test.type(QStringLiteral("{CtrlEnd}{Return}last words")); }},
        {"a replacement near the end",
         [](LongNoteTest&, ui::editor::MarkdownNativeTextView& view) {
             const qsizetype at = view.text().string().lastIndexOf(QStringLiteral("The footnote text."));
             view.replaceCharacters(TextRange{at, 3}, QStringLiteral("Every"), view.text().attributesAt(at));
         }},
        {"a selection near the end",
         [](LongNoteTest& test, ui::editor::MarkdownNativeTextView& view) {
             const qsizetype at = view.text().string().lastIndexOf(QStringLiteral("paragraph with"));
             view.setSelectedRange(TextRange{at, 9});
             test.type(QStringLiteral("x"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // What the act gives on the note once it is all in.
        auto& ready = openLong(note);
        waitUntilFilled(ready);
        c.act(*this, ready);
        const QString wanted = ready.markdown();
        auto& view = openLong(note);
        ASSERT_TRUE(view.isPreparingDocument());
        c.act(*this, view);
        EXPECT_FALSE(view.isPreparingDocument());
        EXPECT_TRUE(view.markdown() == wanted);
        expectDocumentIsTheText(view);
        EXPECT_FALSE(view.markdown() == reference(note)->markdown()) << "the act changed the note";
    }
}

// A note loaded while another is still being filled replaces it wholly; a change made to the document by
// other code keeps the part still to come.
TEST_F(LongNoteTest, ANewLoadAndOutsideChangesWhileFilling) {
    auto& view = openLong(md::testing::largeNote(300'000));
    ASSERT_TRUE(view.isPreparingDocument());
    const QString second = md::testing::largeNote(200'000).replace(QStringLiteral("Section"), QStringLiteral("Chapter"));
    view.loadMarkdown(second);
    waitUntilFilled(view);
    expectDocumentIsTheText(view);
    EXPECT_TRUE(view.markdown() == reference(second)->markdown());
    EXPECT_FALSE(view.document()->toRawText().contains(QStringLiteral("Section")));

    const QString third = md::testing::largeNote(200'000);
    view.loadMarkdown(third);
    ASSERT_TRUE(view.isPreparingDocument());
    const QString before = view.text().string();
    QTextCursor outside(view.document());
    outside.insertText(QStringLiteral("Z"));
    EXPECT_TRUE(view.text().string() == QStringLiteral("Z") + before) << "the part still to come is kept";
    waitUntilFilled(view);
    expectDocumentIsTheText(view);
    EXPECT_TRUE(view.text().string() == QStringLiteral("Z") + before);
}

}  // namespace
}  // namespace tessaril::test
