// Saving a note after one edit in the real text view: every line the edit did not touch is written back
// byte for byte, with the note's line endings and its final line break (or its lack of one), over a table
// of notes in many Markdown forms and every guide the app ships.

#include <QDir>
#include <QFile>
#include <QTextBlock>

#include "markdown/model/MarkdownCodec.hpp"
#include "markdown/model/MarkdownTheme.hpp"
#include "markdown/model/MarkdownVocabulary.hpp"
#include "tests/ui/editor/EditorTestSupport.hpp"
#include "ui/editor/MarkdownDocumentLayout.hpp"

namespace tessaril::test {
namespace {

namespace md = tessaril::markdown;
namespace K = md::MarkdownAttributeKey;
using md::TextRange;

struct Note {
    std::string name;
    QString markdown;  // line feeds; the CRLF form is made from it
};

void PrintTo(const Note& note, std::ostream* out) { *out << note.name; }

// Notes in the forms CommonMark describes (and the extensions notes use), each one line a block or more.
std::vector<Note> handWrittenNotes() {
    return {
        {"atx_and_setext_headings", "# Title #\n\nSetext heading\n==============\n\nSub heading\n---\n\nBody text here.\n"},
        {"emphasis_forms", "Some *emphasis*, _under_, **strong**, __also__ and ***both*** here.\nPlain words follow.\n"},
        {"escapes_and_entities", "\\*not emphasis\\* and \\# and &amp; &copy; &#35; stay.\nAnother simple line.\n"},
        {"hard_breaks", "A line with two spaces  \nand a backslash\\\nthen the paragraph ends.\n\nNext paragraph here.\n"},
        {"nested_lists", "- one\n  - two\n    - three\n* star item\n+ plus item\n\nText after lists.\n"},
        {"ordered_lists", "1. first\n2) second\n10. tenth\n\nClosing paragraph line.\n"},
        {"tasks", "- [ ] open task\n- [x] done task\n    - [X] nested done\n\nTasks are above.\n"},
        {"fences", "~~~python\nprint('x')\n~~~\n\n```\nplain `code`\n```\n\nAfter the fences.\n"},
        {"indented_code", "Intro paragraph.\n\n    indented code\n    more code\n\nAfter the code.\n"},
        {"quotes", "> quoted text\n> > nested quote\n>no space quote\n\nOutside the quote.\n"},
        {"links", "An [inline](http://example.com/a_b \"title\") link, <https://auto.example> and [ref][r].\n\n"
                  "[r]: https://example.com/ref\n\nThe end of links.\n"},
        {"images", "![alt text](img/missing.png)\n\nInline ![pic](x.png) image.\n\nText line below.\n"},
        {"html", "<div class=\"box\">\n<b>bold html</b>\n</div>\n\nA line with <span>inline</span> tag.\n\nPlain last.\n"},
        {"thematic_breaks", "Above the breaks.\n\n***\n___\n- - -\n\nBelow the breaks.\n"},
        {"wiki_links", "# Log\n\nSee [[bike-repair-log]] for details.\n- [[tyres|Tyre notes]] and [[a_b]]\n\nLast line.\n"},
        {"tables", "| a | b |\n|:--|--:|\n| 1 | *2* |\n| x \\| y | `z` |\n\nTable above.\n"},
        {"footnotes", "Text with a note[^1] here.\n\n[^1]: The footnote body\n    goes on.\n\nAfter notes.\n"},
        {"front_matter", "---\ntitle: Front\ntags: [a, b]\n---\n\n# Heading\n\nBody after matter.\n"},
        {"callout", "> [!NOTE] Remember\n> the callout body\n\nAfter the callout.\n"},
        {"formulas", "Inline $x^2$ formula.\n\n$$\nE = mc^2\n$$\n\nAfter formula.\n"},
        {"trailing_space_and_tabs", "Line with trailing space \nTabbed\tinside\n\n\tTab code\n\nLast words here.\n"},
        {"heading_like_items", "- # not a heading\n- plain item\n\nText after items.\n"},
        {"block_like_quote_lines", "> # quoted hash\n> - quoted dash\n\n> [!NOTE]\n> 1. callout line\n\nText after quotes.\n"},
        {"unicode", "中文段落，带有标点。\n\n- 项目一\n- 项目二 🚲\n\nEnd of unicode.\n"},
    };
}

std::vector<Note> guideNotes() {
    std::vector<Note> notes;
    const QDir guides(QString::fromStdString(std::string(std::getenv("TESSARIL_SOURCE_DIR"))) +
                      QStringLiteral("/resources/Guides"));
    for (const QString& name : guides.entryList({QStringLiteral("*.md")}, QDir::Files, QDir::Name)) {
        QFile file(guides.filePath(name));
        if (!file.open(QIODevice::ReadOnly)) continue;
        std::string id = "guide_" + std::to_string(notes.size());
        notes.push_back({id, QString::fromUtf8(file.readAll())});
    }
    return notes;
}

enum class Form { asWritten, withoutFinalBreak, crlf };

struct Case {
    Note note;
    Form form;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.note.name; }

QString inForm(const QString& markdown, Form form) {
    switch (form) {
        case Form::asWritten: return markdown;
        case Form::withoutFinalBreak: {
            QString text = markdown;
            while (text.endsWith(u'\n')) text.chop(1);
            return text;
        }
        case Form::crlf: return QString(markdown).replace(u'\n', QStringLiteral("\r\n"));
    }
    return markdown;
}

// The lines of a text with their endings, so that a changed ending shows as a changed line.
QStringList linesWithEndings(const QString& text) {
    QStringList lines;
    qsizetype from = 0;
    for (qsizetype i = text.indexOf(u'\n'); i >= 0; i = text.indexOf(u'\n', from)) {
        lines.append(text.mid(from, i + 1 - from));
        from = i + 1;
    }
    if (from < text.size()) lines.append(text.mid(from));
    return lines;
}

// A short run of letters on a line of plain text (no code, table or kept block), found once in the note and
// once in the view: the word the middle edit changes. Lines are tried from the middle of the note outwards.
struct Word {
    QString text;
    qsizetype line = -1;
    qsizetype at = -1;  // in the view's text
};

Word middleWord(const QString& source, const md::AttributedText& shown) {
    const QStringList lines = linesWithEndings(source);
    const qsizetype middle = lines.size() / 2;
    for (qsizetype step = 0; step < lines.size(); ++step) {
        const qsizetype l = step % 2 == 0 ? middle + step / 2 : middle - (step + 1) / 2;
        if (l < 0 || l >= lines.size()) continue;
        const QString& line = lines[l];
        // A setext heading's two lines are one block, written again as one ATX line once edited.
        if (l + 1 < lines.size()) {
            const QString next = lines[l + 1].trimmed();
            if (!next.isEmpty() && (next.count(u'=') == next.size() || next.count(u'-') == next.size())) continue;
        }
        for (qsizetype i = 0; i < line.size(); ++i) {
            qsizetype end = i;
            while (end < line.size() && end - i < 4 && line[end].isLetter()) ++end;
            if (end - i < 2) continue;
            const QString word = line.mid(i, end - i);
            if (source.count(word) != 1 || shown.string().count(word) != 1) continue;
            const qsizetype at = shown.string().indexOf(word);
            const md::Attributes& a = shown.attributesAt(at);
            const QString kind = a.value(K::blockKind()).toString();
            if (a.contains(K::tableID()) || a.contains(K::inlineSource()) || a.contains(K::calloutType()) ||
                kind == QStringLiteral("codeBlock") || kind == QStringLiteral("preserved"))
                continue;
            return Word{word, l, at};
        }
    }
    return {};
}

class NoteRoundTripTest : public EditorTest, public ::testing::WithParamInterface<Case> {
protected:
    QString note() const { return inForm(GetParam().note.markdown, GetParam().form); }
    QString lineEnding() const { return GetParam().form == Form::crlf ? QStringLiteral("\r\n") : QStringLiteral("\n"); }

    // What the view writes agrees with a whole write of its document, and reads back as itself.
    void expectStable(const QString& written) {
        EXPECT_EQ(md::MarkdownCodec::markdown(view->text(), view->noteConventions()), written)
            << "the incremental and the whole write agree";
        if (GetParam().form == Form::crlf) {
            const QString lone = QString(written).replace(QStringLiteral("\r\n"), QString());
            EXPECT_FALSE(lone.contains(u'\n')) << "every line ends with CRLF: " << written.toStdString();
        }
        EXPECT_EQ(written.endsWith(u'\n'), note().endsWith(u'\n')) << "the final line break is kept (or kept absent)";
    }
};

TEST_P(NoteRoundTripTest, AppendingALineAtTheEndKeepsEveryOtherLine) {
    auto& view = open(note());
    ASSERT_EQ(view.markdown(), note()) << "an untouched note writes back its bytes";
    view.setSelectedRange(TextRange{view.text().length(), 0});
    // A note with a final line break shows an empty last line to type on; one without it needs a new line.
    if (!note().endsWith(u'\n')) keys(QStringLiteral("{Return}"));
    keys(QStringLiteral("Appended line"));
    const QString written = view.markdown();
    QStringList lines = linesWithEndings(written);
    const QStringList original = linesWithEndings(note());
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(lines.last().contains(QStringLiteral("Appended line"))) << written.toStdString();
    lines.removeLast();
    // The line before the new one gained the line break that ends it when the note had none at its end.
    QStringList expected = original;
    if (!note().endsWith(u'\n') && !expected.isEmpty()) expected.last() += lineEnding();
    EXPECT_EQ(lines, expected);
    expectStable(written);
}

TEST_P(NoteRoundTripTest, ChangingOneWordInTheMiddleRewritesOnlyItsLine) {
    auto& view = open(note());
    ASSERT_EQ(view.markdown(), note());
    const Word word = middleWord(note(), view.text());
    ASSERT_GE(word.line, 0) << "a word to change";
    view.setSelectedRange(TextRange{word.at, word.text.size()});
    keys(QStringLiteral("Edited"));
    const QString written = view.markdown();
    const QStringList lines = linesWithEndings(written);
    const QStringList original = linesWithEndings(note());
    ASSERT_EQ(lines.size(), original.size()) << written.toStdString();
    for (qsizetype l = 0; l < original.size(); ++l) {
        if (l == word.line) {
            // Written from its attributes, the line says the same with the new word.
            EXPECT_TRUE(lines[l].contains(QStringLiteral("Edited"))) << lines[l].toStdString();
            EXPECT_FALSE(lines[l].contains(word.text)) << lines[l].toStdString();
            EXPECT_TRUE(lines[l].endsWith(original[l].endsWith(u'\n') ? lineEnding() : QString()));
        } else {
            EXPECT_EQ(lines[l], original[l]) << "line " << l;
        }
    }
    expectStable(written);
}

std::vector<Case> cases() {
    std::vector<Case> all;
    std::vector<Note> notes = handWrittenNotes();
    for (Note& guide : guideNotes()) notes.push_back(std::move(guide));
    for (const Note& note : notes) {
        all.push_back({note, Form::asWritten});
        all.push_back({Note{note.name + "_without_final_break", note.markdown}, Form::withoutFinalBreak});
        all.push_back({Note{note.name + "_crlf", note.markdown}, Form::crlf});
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(Notes, NoteRoundTripTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.note.name; });

// ---- the lines that are written from attributes

// Double brackets are no syntax of their own: an edited line writes each bracket escaped.
TEST_F(EditorTest, AnEditedLineWritesDoubleBracketsEscaped) {
    const struct {
        QString note, from, to, expected;
    } rows[] = {
        {"See [[bike-repair-log]] for details.\n", "details", "notes", "See \\[\\[bike-repair-log\\]\\] for notes.\n"},
        {"- [[tyres|Tyre notes]] and [[a_b]] list\n", "list", "item", "- \\[\\[tyres|Tyre notes\\]\\] and \\[\\[a\\_b\\]\\] item\n"},
        {"Not \\[\\[x\\]\\](y) one\n", "one", "two", "Not \\[\\[x\\]\\](y) two\n"},
        {"Star \\[\\[\\*a]] b\\* end\n", "end", "tail", "Star \\[\\[\\*a\\]\\] b\\* tail\n"},
    };
    for (const auto& row : rows) {
        auto& view = open(row.note);
        const qsizetype at = view.text().string().indexOf(row.from);
        ASSERT_GE(at, 0) << row.note.toStdString();
        view.setSelectedRange(TextRange{at, row.from.size()});
        keys(row.to);
        EXPECT_EQ(view.markdown(), row.expected);
        // And it reads back as the text the view shows.
        ui::editor::MarkdownNativeTextView reread;
        reread.loadMarkdown(view.markdown());
        EXPECT_EQ(reread.text().string(), view.text().string()) << row.note.toStdString();
    }
}

TEST_F(EditorTest, AnEditedLineWithWikiLinksAmongOtherSyntaxReadsBackAsShown) {
    // Each note has "word" to change; the rest puts a wiki link against links, marks, code and escapes.
    const QStringList notes{
        "[[a]][b](https://b.example) word\n", "**[[a]]** word\n", "`[[a]]` word [[b]]\n", "[[a]]*b* word\n",
        "[x](y)[[a]] word\n", "*[[a b]]* word\n", "x \\[[a]] word\n", "[[a]]] word\n", "[[[a]] word\n",
        "![[embed]] word\n", "[[a]] (word)\n", "[[a]]: word\n", "~~[[a]]~~ word [[c_d]] e_[[f]]\n",
        "[[a_]] word [[_b]]\n", "<u>[[a]]</u> word\n",
    };
    for (const QString& note : notes) {
        auto& view = open(note);
        const qsizetype at = view.text().string().indexOf(QStringLiteral("word"));
        ASSERT_GE(at, 0) << note.toStdString();
        view.setSelectedRange(TextRange{at, 4});
        keys(QStringLiteral("term"));
        const QString written = view.markdown();
        ui::editor::MarkdownNativeTextView reread;
        reread.loadMarkdown(written);
        const TextRange whole{0, view.text().length()};
        EXPECT_TRUE(md::MarkdownCodec::hasSemanticContent(reread.text(), TextRange{0, reread.text().length()},
                                                          md::MarkdownCodec::semanticContent(view.text(), whole)))
            << note.toStdString() << " written as " << written.toStdString() << " reads back as "
            << reread.text().string().toStdString();
    }
}

TEST_F(EditorTest, AListItemStartingLikeABlockIsWrittenAfterItsMarkerAndReadsBackAsTheSameItem) {
    for (const QString& marker : {QStringLiteral("- "), QStringLiteral("1. "), QStringLiteral("- [ ] ")}) {
        auto& view = open(marker + QStringLiteral("# not a heading\n"));
        const qsizetype at = view.text().string().indexOf(QStringLiteral("not"));
        view.setSelectedRange(TextRange{at, 3});
        keys(QStringLiteral("never"));
        const QString written = view.markdown();
        EXPECT_EQ(written, marker + QStringLiteral("# never a heading\n"));
        ui::editor::MarkdownNativeTextView reread;
        reread.loadMarkdown(written);
        EXPECT_EQ(reread.text().string(), view.text().string());
        EXPECT_EQ(reread.text().attribute(K::blockKind(), 0), view.text().attribute(K::blockKind(), 0));
    }
    // So is text that starts like a list item or a thematic break: reading takes the marker's text whole.
    const struct {
        const char* source;
        const char* typed;  // over "not"
        const char* written;
    } cases[] = {
        {"- \\+ not an item\n", "never", "- + never an item\n"},
        {"1. \\- not an item\n", "never", "1. - never an item\n"},
        {"- 2\\. not an item\n", "never", "- 2. never an item\n"},
        {"1. -not-\n", "-", "1. ---\n"},
    };
    for (const auto& c : cases) {
        auto& view = open(QString::fromUtf8(c.source));
        const QString shown = view.text().string();
        view.setSelectedRange(TextRange{shown.indexOf(QStringLiteral("not")), 3});
        keys(QString::fromUtf8(c.typed));
        const QString written = view.markdown();
        EXPECT_EQ(written, QString::fromUtf8(c.written)) << c.source;
        ui::editor::MarkdownNativeTextView reread;
        reread.loadMarkdown(written);
        EXPECT_EQ(reread.text().string(), view.text().string()) << c.source;
        EXPECT_EQ(reread.text().attribute(K::blockKind(), 0), view.text().attribute(K::blockKind(), 0)) << c.source;
    }
    // Text that only starts with number signs, without the space of a heading marker, is left alone.
    auto& view = open(QStringLiteral("- #tag item\n"));
    view.setSelectedRange(TextRange{view.text().string().indexOf(QStringLiteral("item")), 4});
    keys(QStringLiteral("thing"));
    EXPECT_EQ(view.markdown(), QStringLiteral("- #tag thing\n"));
}

// A line of a quote, of a callout's body or of a footnote whose text starts like a block (a heading, a list
// item, a deeper quote, a thematic break or a heading's underline, a table's delimiter row, indented code) is
// written so, once edited, other readers show the same text inside the container; it reads back here as the
// same text.
TEST_F(EditorTest, TextStartingLikeABlockInsideAQuoteOrFootnoteIsWrittenSoItStaysText) {
    const struct {
        const char* source;
        const char* typed;  // over "not"
        const char* written;
    } cases[] = {
        {"> # not a heading\n", "never", "> \\# never a heading\n"},
        {"> - not an item\n", "never", "> \\- never an item\n"},
        {"> 1. not an item\n", "never", "> 1\\. never an item\n"},
        {"> \\> not deeper\n", "never", "> \\> never deeper\n"},
        {"> -not-\n", "-", "> \\---\n"},
        {"> a | b\n> -not-\n", "|", "> a | b\n> -&#124;-\n"},
        {"> &#32;   not code\n", "never", "> &#32;   never code\n"},
        {"> [!NOTE]\n> # not a heading\n", "never", "> [!NOTE]\n> \\# never a heading\n"},
        {"> [!TIP]\n> first line\n> - not an item\n", "never", "> [!TIP]\n> first line\n> \\- never an item\n"},
        {"> [!NOTE]\n> 2) not an item\n", "never", "> [!NOTE]\n> 2\\) never an item\n"},
        {"> [!NOTE]\n> text\n> -not-\n", "-", "> [!NOTE]\n> text\n> \\---\n"},
        {"[^1]: # not a heading\n", "never", "[^1]: \\# never a heading\n"},
        {"[^1]: first line\n    - not an item\n", "never", "[^1]: first line\n    \\- never an item\n"},
        {"[^1]: first line\n    -not-\n", "-", "[^1]: first line\n    \\---\n"},
    };
    for (const auto& c : cases) {
        auto& view = open(QString::fromUtf8(c.source));
        const QString shown = view.text().string();
        const qsizetype at = shown.indexOf(QStringLiteral("not"));
        ASSERT_GE(at, 0) << c.source;
        view.setSelectedRange(TextRange{at, 3});
        keys(QString::fromUtf8(c.typed));
        const QString written = view.markdown();
        EXPECT_EQ(written, QString::fromUtf8(c.written)) << c.source;
        ui::editor::MarkdownNativeTextView reread;
        reread.loadMarkdown(written);
        EXPECT_EQ(reread.text().string(), view.text().string()) << c.source;
        EXPECT_EQ(reread.text().attribute(K::blockKind(), at), view.text().attribute(K::blockKind(), at)) << c.source;
    }
}

// ---- links in the editor

TEST_F(EditorTest, LinksAreDrawnInTheLinkColourAndUnderlined) {
    auto& view = open(QStringLiteral("Go to [the site](https://example.com) or [[wiki]] now.\n"));
    const QTextBlock block = view.document()->firstBlock();
    const auto ranges = ui::editor::MarkdownDocumentLayout::linkDecorations(block);
    ASSERT_EQ(ranges.size(), 1);
    const QString text = block.text();
    EXPECT_EQ(text.mid(ranges[0].start, ranges[0].length), QStringLiteral("the site"));
    EXPECT_EQ(ranges[0].format.foreground().color(), md::MarkdownTheme::systemBlueColor());
    EXPECT_TRUE(ranges[0].format.fontUnderline());
    // The look is drawn, not stored: the text's own formats and the written note are unchanged.
    EXPECT_NE(view.text().attribute(md::DisplayKey::foreground, text.indexOf(QStringLiteral("site"))).value<QColor>(),
              md::MarkdownTheme::systemBlueColor());
    EXPECT_EQ(view.markdown(), QStringLiteral("Go to [the site](https://example.com) or [[wiki]] now.\n"));
    // Drawn, the link's pixels are blue (a picture to look at is kept as well).
    saveViewPicture(*host, "link-colour");
    const QImage picture = view.viewport()->grab().toImage();
    bool blue = false;
    for (int y = 0; y < picture.height() && !blue; ++y)
        for (int x = 0; x < picture.width() && !blue; ++x) {
            const QColor c = picture.pixelColor(x, y);
            blue = c.blue() > 180 && c.red() < 90 && c.green() < 170;
        }
    EXPECT_TRUE(blue) << "no pixel in the link colour";
}

}  // namespace
}  // namespace tessaril::test
