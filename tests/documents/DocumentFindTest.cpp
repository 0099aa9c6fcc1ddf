#include <gtest/gtest.h>

#include <QApplication>
#include <QTextCursor>
#include <QTextEdit>

#include "app/documents/DocumentFindCoordinator.hpp"
#include "app/documents/TextMatching.hpp"
#include "markdown/model/MarkdownCodec.hpp"
#include "markdown/model/MarkdownDocument.hpp"
#include "markdown/model/MarkdownVocabulary.hpp"
#include "ui/detail/TextEditFindTarget.hpp"

namespace tessaril {
namespace {

namespace md = tessaril::markdown;

TEST(TextMatching, CaseAccentWidthAndComposedForms) {
    struct Row {
        const char* what;
        std::u16string text, query;
        std::vector<TextMatch> expected;
    };
    const std::vector<Row> rows = {
        {"two equal letters in a run of four", u"aaaa", u"aa", {{0, 2}, {2, 2}}},
        {"case is ignored", u"xabcx ABC", u"AbC", {{1, 3}, {6, 3}}},
        {"an unaccented letter misses the accented one", u"caf\u00e9", u"cafe", {}},
        {"precomposed query, decomposed text", u"cafe\u0301!", u"caf\u00e9", {{0, 5}}},
        {"decomposed query, precomposed text", u"caf\u00e9!", u"cafe\u0301", {{0, 4}}},
        {"a base letter does not match inside a composed character", u"e\u0301e", u"e", {{2, 1}}},
        {"half width misses full width", u"\uff41\uff42", u"ab", {}},
        {"full width finds itself, case ignored", u"\uff21\uff42", u"\uff41\uff22", {{0, 2}}},
        {"surrogate pairs", u"a\U0001F600b\U0001F600", u"\U0001F600", {{1, 2}, {4, 2}}},
        {"han", u"文件夹文件", u"文件", {{0, 2}, {3, 2}}},
        {"empty query", u"abc", u"", {}},
        {"empty text", u"", u"a", {}},
        {"query longer than text", u"ab", u"abc", {}},
    };
    for (const auto& row : rows) EXPECT_EQ(findTextMatches(row.text, row.query), row.expected) << row.what;
}

struct PlainEdit {
    QTextEdit edit;
    ui::TextEditFindTarget* target;
    explicit PlainEdit(const QString& text, bool markdown = false) {
        edit.setPlainText(text);
        target = new ui::TextEditFindTarget(&edit, markdown);
    }
};

TEST(DocumentFindCoordinator, SearchesPaintsAndWrapsAround) {
    PlainEdit preview("aaaa");
    DocumentFindCoordinator find;
    find.attach(preview.target);
    find.search("aa", true);
    EXPECT_EQ(find.matchCount(), 2);
    EXPECT_EQ(find.textRanges(), (std::vector<FindTextRange>{{0, 2}, {2, 2}}));
    EXPECT_EQ(preview.edit.extraSelections().size(), 2);
    EXPECT_EQ(preview.edit.extraSelections()[0].format.background().color(), ui::TextEditFindTarget::highlightColor());
    // The highlight is painted outside the text: nothing to undo, the document is unchanged.
    EXPECT_FALSE(preview.edit.document()->isUndoAvailable());
    EXPECT_FALSE(find.supportsReplacement());
    EXPECT_EQ(find.replaceableCount(), 0);
    EXPECT_EQ(preview.edit.textCursor().selectedText(), "aa");
    EXPECT_EQ(preview.edit.textCursor().selectionStart(), 0);

    PlainEdit three("x one x two x");
    find.attach(three.target);  // the query goes on on the new view
    EXPECT_TRUE(preview.edit.extraSelections().isEmpty());
    find.search("x", true);
    ASSERT_EQ(find.matchCount(), 3);
    struct Step {
        int by, index, start;
    };
    for (const Step step : {Step{1, 1, 6}, Step{1, 2, 12}, Step{1, 0, 0}, Step{-1, 2, 12}}) {
        find.moveMatch(step.by);
        EXPECT_EQ(find.currentIndex(), step.index);
        EXPECT_EQ(three.edit.textCursor().selectionStart(), step.start);
    }
    // An empty query clears and leaves the selection alone.
    find.search("", false);
    EXPECT_EQ(find.matchCount(), 0);
    EXPECT_TRUE(three.edit.extraSelections().isEmpty());
    EXPECT_EQ(three.edit.textCursor().selectionStart(), 12);
    find.moveMatch(1);
    EXPECT_EQ(find.currentIndex(), 0);

    // Typing: the count follows the text, the index stays as far as it can, the caret does not move.
    find.search("x", true);
    find.moveMatch(2);
    QTextCursor typing(three.edit.document());
    typing.setPosition(0);
    typing.insertText("x");
    QTextCursor caret(three.edit.document());
    caret.setPosition(5);
    three.edit.setTextCursor(caret);
    find.refreshMatches();
    EXPECT_EQ(find.matchCount(), 4);
    EXPECT_EQ(find.currentIndex(), 2);
    EXPECT_EQ(three.edit.textCursor().position(), 5);

    // A released view counts as none; detaching gives zero counters.
    {
        PlainEdit gone("x");
        find.attach(gone.target);
        EXPECT_EQ(find.matchCount(), 1);
    }
    find.search("x", true);
    EXPECT_EQ(find.matchCount(), 0);
}

QString modelText(const QTextEdit& edit) { return md::MarkdownDocument::read(*edit.document()).string(); }

struct MarkdownEdit {
    QTextEdit edit;
    ui::TextEditFindTarget* target;
    explicit MarkdownEdit(const QString& markdown) {
        md::MarkdownCodec::fillTextDocument(*edit.document(), markdown, std::nullopt, true);
        edit.document()->clearUndoRedoStacks();
        target = new ui::TextEditFindTarget(&edit, true);
    }
};

// A long text holds thousands of matches: those near the visible part are painted, and scrolling paints the
// ones that come into view; every match is still counted and reachable.
TEST(DocumentFindCoordinator, LongTextsPaintTheMatchesInSight) {
    QString text;
    for (int line = 0; line < 8000; ++line) text += QStringLiteral("line %1 has a needle in it\n").arg(line);
    PlainEdit long_(text);
    long_.edit.resize(600, 400);
    long_.edit.show();
    DocumentFindCoordinator find;
    find.attach(long_.target);
    find.search("needle", false);
    ASSERT_EQ(find.matchCount(), 8000);
    const auto painted = [&] {
        std::vector<int> starts;
        for (const auto& selection : long_.edit.extraSelections()) starts.push_back(selection.cursor.selectionStart());
        return starts;
    };
    auto first = painted();
    ASSERT_FALSE(first.empty());
    EXPECT_LT(first.size(), 8000u);
    EXPECT_EQ(first.front(), static_cast<int>(find.textRanges().front().location));
    // Going to the last match scrolls there and paints it.
    find.moveMatch(-1);
    EXPECT_EQ(find.currentIndex(), 7999);
    QApplication::processEvents();
    const auto last = painted();
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(last.back(), static_cast<int>(find.textRanges().back().location));
    // Clearing the query clears every highlight.
    find.search(QString(), false);
    EXPECT_TRUE(long_.edit.extraSelections().isEmpty());
}

TEST(DocumentFindCoordinator, ReplaceAllIsOneUndoStep) {
    MarkdownEdit note("aaaa\n");
    DocumentFindCoordinator find;
    find.attach(note.target);
    EXPECT_TRUE(find.supportsReplacement());
    find.search("a", true);
    ASSERT_EQ(find.matchCount(), 4);
    EXPECT_EQ(find.replaceableCount(), 4);
    int undoSteps = 0;
    QObject listener;  // disconnects the handler before the locals it uses go
    QObject::connect(note.edit.document(), &QTextDocument::undoCommandAdded, &listener, [&] { ++undoSteps; });
    EXPECT_EQ(find.replace("aa", true), 4);
    EXPECT_TRUE(modelText(note.edit).startsWith("aaaaaaaa"));
    EXPECT_EQ(undoSteps, 1);
    EXPECT_FALSE(note.target->lastUndoName().isEmpty());
    // The caret stands after the first replaced range; the new text matches again.
    EXPECT_EQ(note.edit.textCursor().position(), 2);
    EXPECT_EQ(find.matchCount(), 8);
    note.edit.document()->undo();
    EXPECT_TRUE(modelText(note.edit).startsWith("aaaa"));
    EXPECT_FALSE(modelText(note.edit).startsWith("aaaaa"));
    EXPECT_FALSE(note.edit.document()->isUndoAvailable()) << "one undo takes the whole replacement back";
    note.edit.document()->redo();
    EXPECT_TRUE(modelText(note.edit).startsWith("aaaaaaaa"));

    // A line break in the replacement replaces nothing.
    const QString before = modelText(note.edit);
    EXPECT_EQ(find.replace("a\nb", true), 0);
    EXPECT_EQ(find.replace("a\rb", false), 0);
    EXPECT_EQ(modelText(note.edit), before);
    // The same text with the same formatting: counted, but no new undo step.
    find.search("aa", false);
    EXPECT_EQ(find.replace("aa", false), 1);
    EXPECT_EQ(undoSteps, 1);
    // A read-only view replaces nothing.
    note.edit.setReadOnly(true);
    find.search("a", false);
    EXPECT_EQ(find.replaceableCount(), 0);
    EXPECT_EQ(find.replace("b", true), 0);
}

TEST(DocumentFindCoordinator, AMatchInAListMarkerIsCountedNotReplaced) {
    MarkdownEdit note("- first\n- second\n");
    // The marker text the editor generates for the list items.
    const md::AttributedText model = md::MarkdownDocument::read(*note.edit.document());
    QString marker;
    for (qsizetype at = 0; at < model.string().size(); ++at) {
        if (!model.attributesAt(at).contains(md::MarkdownAttributeKey::generatedPrefix())) {
            if (!marker.isEmpty()) break;
            continue;
        }
        marker += model.string().at(at);
    }
    marker = marker.trimmed();
    ASSERT_FALSE(marker.isEmpty()) << "the list has no generated marker";
    DocumentFindCoordinator find;
    find.attach(note.target);
    find.search(marker, false);
    EXPECT_EQ(find.matchCount(), 2);
    EXPECT_EQ(find.replaceableCount(), 0);
    EXPECT_EQ(find.replace("X", true), 0);
    EXPECT_EQ(modelText(note.edit), model.string());
    // Ordinary text beside it is replaced.
    find.search("second", true);
    EXPECT_EQ(find.replaceableCount(), 1);
    EXPECT_EQ(find.replace("later", false), 1);
    EXPECT_TRUE(modelText(note.edit).contains("later"));
}

// A match in text the editor generates, in a block kept verbatim, inside an inline token or on an attachment
// is found and counted but never replaced; the same letters beside it are.
TEST(DocumentFindCoordinator, ProtectedTextIsCountedButNotReplaced) {
    namespace K = md::MarkdownAttributeKey;
    const struct {
        const char* what;
        std::optional<int> property;
    } rows[] = {{"generated prefix", md::MarkdownDocument::propertyID(K::generatedPrefix())},
                {"verbatim block", md::MarkdownDocument::propertyID(K::preservedSource())},
                {"inline token", md::MarkdownDocument::propertyID(K::inlineSource())},
                {"attachment", md::MarkdownDocument::kAttachmentProperty}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_TRUE(row.property.has_value());
        QTextEdit edit;
        QTextCursor cursor(edit.document());
        cursor.insertText("qq plain ");
        QTextCharFormat marked;
        marked.setProperty(*row.property, QStringLiteral("source"));
        cursor.insertText("qq", marked);
        auto* target = new ui::TextEditFindTarget(&edit, true);
        DocumentFindCoordinator find;
        find.attach(target);
        find.search("qq", false);
        EXPECT_EQ(find.matchCount(), 2);
        EXPECT_EQ(find.replaceableCount(), 1);
        EXPECT_EQ(find.replace("zz", true), 1);
        EXPECT_EQ(edit.toPlainText(), "zz plain qq");
    }
}

// Attaching the view already attached leaves the search as it stands; another view gets the open search and
// its first match is selected. A Replace while the current match cannot be replaced (and another could) changes
// nothing, leaves the selection and goes back to the first match.
TEST(DocumentFindCoordinator, AttachingAgainAndReplacingAProtectedCurrentMatch) {
    PlainEdit first("x and x");
    DocumentFindCoordinator find;
    find.attach(first.target);
    find.search("x", true);
    find.moveMatch(1);
    ASSERT_EQ(find.currentIndex(), 1);
    find.attach(first.target);
    EXPECT_EQ(find.currentIndex(), 1);
    EXPECT_EQ(first.edit.textCursor().selectionStart(), 6);
    PlainEdit second("ab x");
    find.attach(second.target);
    EXPECT_EQ(find.matchCount(), 1);
    EXPECT_EQ(second.edit.textCursor().selectionStart(), 3);
    EXPECT_EQ(second.edit.textCursor().selectedText(), "x");

    QTextEdit note;
    QTextCursor cursor(note.document());
    QTextCharFormat generated;
    generated.setProperty(*md::MarkdownDocument::propertyID(md::MarkdownAttributeKey::generatedPrefix()), true);
    cursor.insertText("x", generated);
    cursor.insertText(" and x", QTextCharFormat());
    auto* target = new ui::TextEditFindTarget(&note, true);
    find.attach(target);
    ASSERT_EQ(find.matchCount(), 2);
    ASSERT_EQ(find.replaceableCount(), 1);
    find.moveMatch(1);
    find.moveMatch(1);
    ASSERT_EQ(find.currentIndex(), 0);
    QTextCursor caret(note.document());
    caret.setPosition(3);
    note.setTextCursor(caret);
    EXPECT_EQ(find.replace("y", false), 0);
    EXPECT_EQ(note.toPlainText(), "x and x");
    EXPECT_EQ(note.textCursor().position(), 3);
    EXPECT_EQ(find.currentIndex(), 0);
    // On the replaceable one it is replaced.
    find.moveMatch(1);
    EXPECT_EQ(find.replace("y", false), 1);
    EXPECT_EQ(note.toPlainText(), "x and y");
}

}  // namespace
}  // namespace tessaril

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
