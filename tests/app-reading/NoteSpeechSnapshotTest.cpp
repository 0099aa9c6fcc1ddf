// The spoken text of notes parsed by the real codec: what is said for headings, list and task items, tables,
// formulas, pictures, callouts and links, and where each spoken piece points in the note.
#include <gtest/gtest.h>

#include <QString>

#include <algorithm>

#include "app/reading/NoteSpeechSnapshot.hpp"
#include "localization/L10n.hpp"
#include "markdown/model/MarkdownCodec.hpp"

namespace tessaril::reading {
namespace {

using speech::MarkdownSpeechSnapshot;

markdown::AttributedText note(const std::string& markdown) {
    return markdown::MarkdownCodec::attributedString(QString::fromStdString(markdown), std::nullopt, false);
}

std::vector<std::string> lines(const MarkdownSpeechSnapshot& snapshot) {
    std::vector<std::string> result;
    for (const auto& line : snapshot.lines) result.push_back(line.text);
    return result;
}

// The note text a span speaks for.
QString source(const markdown::AttributedText& text, const speech::TextRange& range) {
    return text.string().mid(range.location, range.length);
}

// Spans cover every byte but the line feeds, in order; lines start one byte after the line before; pauses
// are ascending, unique and fall on spoken text.
void expectWellFormed(const MarkdownSpeechSnapshot& snapshot) {
    int64_t at = 0;
    for (const auto& span : snapshot.spans) {
        while (at < span.bytes.lower && snapshot.text[at] == '\n') ++at;
        EXPECT_EQ(span.bytes.lower, at);
        at = span.bytes.upper;
    }
    EXPECT_EQ(at, static_cast<int64_t>(snapshot.text.size()));
    for (std::size_t i = 0; i < snapshot.lines.size(); ++i) {
        const int64_t expected = i == 0 ? 0 : snapshot.lines[i - 1].byteStart + static_cast<int64_t>(snapshot.lines[i - 1].text.size()) + 1;
        EXPECT_EQ(snapshot.lines[i].byteStart, expected);
    }
    for (std::size_t i = 0; i < snapshot.transitions.size(); ++i) {
        const auto offset = snapshot.transitions[i].offset;
        if (i > 0) {
            EXPECT_GT(offset, snapshot.transitions[i - 1].offset);
        }
        ASSERT_LT(offset, static_cast<int64_t>(snapshot.text.size()));
        EXPECT_NE(snapshot.text[offset], ' ');
        EXPECT_NE(snapshot.text[offset], '\n');
    }
}

const std::string kMixedNote =
    "# Title\n\n- one\n- two\n\n| Name | Age |\n|---|---|\n| Ann | 7 |\n\n$$\nx^2+1\n$$\n\nInline $a+b$ here.\n\n"
    "![a cat](cat.png)\n\n> [!WARNING]\n> Hot\n\nSee https://example.com and [the site](https://example.com) now.\n\n"
    "- [x] done task\n- [ ] open task\n\n```\ncode(); \n```\n\n---\n\nEnd.";

TEST(NoteSpeechSnapshot, EachKindOfBlockIsSpokenOnItsOwnLine) {
    const auto text = note(kMixedNote);
    const auto snapshot = buildNoteSpeechSnapshot(text, 0, "en");
    EXPECT_EQ(lines(snapshot), (std::vector<std::string>{
                                   "Title",
                                   "one",
                                   "two",
                                   "Table with 2 columns and 1 record. Columns: Name, Age.",
                                   "Record 1: Name: Ann; Age: 7.",
                                   "End of table.",
                                   " x squared plus 1 ",
                                   "Inline  a plus b  here.",
                                   "Image: a cat",
                                   "Back to the text. Warning: \u2028Hot",
                                   "See  and the site now.",
                                   "Task: done task, done.",
                                   "Task: open task, not done.",
                                   "End.",
                               }));
    expectWellFormed(snapshot);

    // Pieces point back into the note: the title, a table value, the formula, the picture.
    const auto spanAt = [&](const std::string& spoken) {
        const auto offset = static_cast<int64_t>(snapshot.text.find(spoken));
        EXPECT_GE(offset, 0) << spoken;
        for (const auto& span : snapshot.spans)
            if (span.bytes.lower <= offset && offset < span.bytes.upper) return span;
        return MarkdownSpeechSnapshot::Span{};
    };
    EXPECT_EQ(source(text, spanAt("Title").source), "T");
    EXPECT_EQ(source(text, spanAt("Ann").source), "A");
    EXPECT_EQ(source(text, spanAt("Table with").source), "Name");  // the introduction is tied to the first cell
    EXPECT_EQ(source(text, spanAt("x squared").source), QString(QChar(0xFFFC)));
    EXPECT_EQ(text.attribute("Tessaril.Markdown.imagePath", spanAt("a cat").source.location).toString(), "cat.png");

    // The first heading pauses a second; the formula block pauses on both sides; every line change pauses.
    ASSERT_FALSE(snapshot.transitions.empty());
    EXPECT_EQ(snapshot.transitions.front().offset, snapshot.lines[1].byteStart);
    EXPECT_DOUBLE_EQ(snapshot.transitions.front().duration, 1.0);
    const auto formulaLine = snapshot.lines[6].byteStart;
    const auto pauseAt = [&](int64_t offset) {
        return std::any_of(snapshot.transitions.begin(), snapshot.transitions.end(), [&](const auto& t) { return t.offset == offset; });
    };
    // (Before the formula's first word: the padding space is no place for a boundary.)
    EXPECT_TRUE(pauseAt(formulaLine + 1));
    EXPECT_TRUE(pauseAt(snapshot.lines[7].byteStart));
}

TEST(NoteSpeechSnapshot, ReadingStartsAtTheCaret) {
    const auto text = note("First paragraph.\n\n| H |\n|---|\n| r1 |\n| r2 |\n\nLast words.");
    const QString plain = text.string();
    struct Case {
        int64_t start;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {-5, {"First paragraph.", "Table with 1 column and 2 records. Columns: H.", "Record 1: H: r1.", "Record 2: H: r2.",
              "End of table.", "Last words."}},
        {static_cast<int64_t>(plain.indexOf("paragraph")), {"paragraph.", "Table with 1 column and 2 records. Columns: H.",
                                                            "Record 1: H: r1.", "Record 2: H: r2.", "End of table.", "Last words."}},
        // Inside the table: the earlier record is left out, the introduction still counts it (the header
        // names lie before the start, so they are not spoken again).
        {static_cast<int64_t>(plain.indexOf("r2")), {"Table with 1 column and 2 records. ", "Record 2: H: r2.",
                                                      "End of table.", "Last words."}},
        {plain.size(), {}},
        {plain.size() + 10, {}},
    };
    for (const auto& c : cases) {
        const auto snapshot = buildNoteSpeechSnapshot(text, c.start, "en");
        EXPECT_EQ(lines(snapshot), c.lines) << c.start;
        expectWellFormed(snapshot);
    }
}

TEST(NoteSpeechSnapshot, NotesWithNothingToSayGiveAnEmptySnapshot) {
    for (const std::string markdown : {"", "```\ncode\n```", "---", "[^1]: a footnote", "\n\n\n"}) {
        const auto snapshot = buildNoteSpeechSnapshot(note(markdown), 0, "en");
        EXPECT_TRUE(snapshot.empty()) << markdown << " → " << snapshot.text;
        EXPECT_TRUE(snapshot.spans.empty());
    }
}

// Pictures split their paragraph (also one without a description); two with nothing between share a group,
// so the second is introduced as the next one. Footnote references, list markers and a callout's title line
// repeating its type are not spoken; an unknown callout type is labelled as a note.
TEST(NoteSpeechSnapshot, PicturesSplitParagraphsAndMarkupIsNotSpoken) {
    const struct {
        const char* name;
        std::string markdown;
        std::vector<std::string> lines;
    } cases[] = {
        {"text, picture, text", "Before ![a cat](a.png) after", {"Before", "Image: a cat", "Back to the text. after"}},
        {"two pictures together", "![a cat](a.png)![a dog](b.png)", {"Image: a cat", "Next image: a dog"}},
        {"picture without a description", "Before ![](a.png) after", {"Before", "after"}},
        {"footnote reference", "Text[^1] more.\n\n[^1]: the note", {"Text more."}},
        {"nested list items", "- one\n  - two\n    - three\n1. four\n   1. five", {"one", "two", "three", "four", "five"}},
        {"unknown callout type", "> [!FOO]\n> Body", {"Note: \u2028Body"}},
        {"a body line repeating the type", "> [!TIP]\n> TIP\n> Body", {"Tip: \u2028TIP\u2028Body"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto snapshot = buildNoteSpeechSnapshot(note(c.markdown), 0, "en");
        EXPECT_EQ(lines(snapshot), c.lines);
        expectWellFormed(snapshot);
    }
}

// Nested task items say their level when it changes (a missing check counts as not done); a diagram is said
// as one word; a heading further down pauses by its own level after it and the block change before it.
TEST(NoteSpeechSnapshot, TaskLevelsDiagramsAndHeadingsFurtherDown) {
    const std::string diagram = L10n::localizedStringForLocale("read.extension.diagram", "en");
    ASSERT_NE(diagram, "read.extension.diagram");
    const struct {
        const char* name;
        std::string markdown;
        std::vector<std::string> lines;
        std::vector<double> pauses;  // at the starts of the second line on
    } cases[] = {
        {"nested tasks", "- [ ] buy milk\n    - [x] whole milk\n- [ ] bread",
         {"Task: buy milk, not done.", "Level 2. Task: whole milk, done.", "Level 1. Task: bread, not done."}, {0.3, 0.3}},
        {"a diagram", "Before.\n\n```mermaid\ngraph TD; A-->B\n```\n\nAfter.", {"Before.", diagram, "After."}, {0.35, 0.35}},
        {"a first-level heading below text", "Intro.\n\n# Title\n\nText.", {"Intro.", "Title", "Text."}, {0.5, 0.6}},
        {"a third-level heading", "Intro.\n\n### Title\n\nText.", {"Intro.", "Title", "Text."}, {0.5, 0.4}},
        {"a fifth-level heading", "Intro.\n\n##### Title\n\nText.", {"Intro.", "Title", "Text."}, {0.5, 0.35}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto snapshot = buildNoteSpeechSnapshot(note(c.markdown), 0, "en");
        EXPECT_EQ(lines(snapshot), c.lines);
        expectWellFormed(snapshot);
        ASSERT_EQ(snapshot.lines.size(), c.pauses.size() + 1);
        for (std::size_t i = 0; i < c.pauses.size(); ++i) {
            const int64_t at = snapshot.lines[i + 1].byteStart;
            const auto found = std::find_if(snapshot.transitions.begin(), snapshot.transitions.end(),
                                            [&](const auto& t) { return t.offset == at; });
            ASSERT_NE(found, snapshot.transitions.end()) << i;
            EXPECT_DOUBLE_EQ(found->duration, c.pauses[i]) << i;
        }
    }
}

TEST(NoteSpeechSnapshot, TablesAreSummarisedAndLongOnesAbridged) {
    struct Case {
        const char* name;
        std::string markdown;
        std::vector<std::string> lines;
    };
    std::string longTable = "| Name | Notes |\n|---|---|\n";
    for (int i = 1; i <= 6; ++i)  // about 70 s in full; three shortened records fit in 15 s
        longTable += "| Person " + std::to_string(i) + " | a rather long remark about this person's many habits and quirks |\n";
    // Four many-word headers over long values: the first record's four shortened fields take over 15 s, so it is
    // read with two fields of eight characters and the second record no longer fits.
    const std::string words = "a b c d e f g h i j k l m n o p q r s t u v w x y z a b c d";  // 30 words
    std::string wideTable = "| one two three four | five six seven eight | nine ten eleven twelve | thirteen fourteen fifteen sixteen | last |\n"
                            "|---|---|---|---|---|\n";
    for (int i = 0; i < 2; ++i) wideTable += "| " + words + " | " + words + " | " + words + " | " + words + " | " + words + " |\n";
    // Only two records, both shortened, and still followed by the skipped notice.
    std::string twoRecords = "| N |\n|---|\n";
    for (int i = 0; i < 2; ++i) twoRecords += "| " + words + " " + words + " |\n";
    const std::vector<Case> cases = {
        {"first record over 15 s", wideTable,
         {"Table with 5 columns and 2 records. Columns: one two three four, five six seven eight, nine ten eleven twelve, "
          "and more columns. ",
          "Record 1: one two three four: a b c d  and more; five six seven eight: a b c d  and more; more fields.",
          "The rest of the table is skipped."}},
        {"two records", twoRecords,
         {"Table with 1 column and 2 records. Columns: N.", "Record 1: N: a b c d e f g h  and more.",
          "Record 2: N: a b c d e f g h  and more.", "The rest of the table is skipped."}},
        {"header only", "| A | B |\n|---|---|", {"Table with 2 columns and 0 records. Columns: A, B.", "End of table."}},
        {"one column, one record", "| A |\n|---|\n| x |", {"Table with 1 column and 1 record. Columns: A.", "Record 1: A: x.", "End of table."}},
        {"five headers", "| A | B | C | D | E |\n|---|---|---|---|---|\n| 1 | 2 | 3 | 4 | 5 |",
         {"Table with 5 columns and 1 record. Columns: A, B, C, and more columns. ",
          "Record 1: A: 1; B: 2; C: 3; D: 4; E: 5.", "End of table."}},
        {"an empty header and an empty record", "| A |  |\n|---|---|\n| 1 | 2 |\n|  |  |",
         {"Table with 2 columns and 2 records. Columns: A.", "Record 1: A: 1; Column 2: 2.", "Record 2: empty.", "End of table."}},
        {"long table", longTable,
         {"Table with 2 columns and 6 records. Columns: Name, Notes.",
          "Record 1: Name: Person 1; Notes: a rather long re and more.",
          "Record 2: Name: Person 2; Notes: a rather long re and more.",
          "Record 3: Name: Person 3; Notes: a rather long re and more.",
          "The rest of the table is skipped."}},
    };
    for (const auto& c : cases) {
        const auto snapshot = buildNoteSpeechSnapshot(note(c.markdown), 0, "en");
        EXPECT_EQ(lines(snapshot), c.lines) << c.name;
        expectWellFormed(snapshot);
    }
}

TEST(NoteSpeechSnapshot, ValueCharactersShareTheirFieldsSection) {
    const auto text = note("| Name |\n|---|\n| Ann |");
    int64_t section = 0;
    const auto groups = spokenTableGroups(text, 0, text.length(), 0, {}, "en", section);
    ASSERT_EQ(groups.size(), 3u);
    const auto& record = groups[1];  // "Record 1: ", "Name: ", "A", "n", "n", "."
    ASSERT_EQ(record.size(), 6u);
    EXPECT_EQ(record[1].text, "Name: ");
    for (int i = 2; i <= 4; ++i) EXPECT_EQ(record[i].section, record[1].section);
    EXPECT_GT(record[5].section, record[1].section);
    EXPECT_GT(record[1].section, record[0].section);
    EXPECT_TRUE(spokenTableGroups(text, 0, 0, 0, {}, "en", section).empty());
}

// A table's speaking time counts Han characters at 3.5 a second, words at 2.5, and each cell and record; a word
// is a run of letters and digits as characters, so a mark composed on a letter does not split it.
TEST(NoteSpeechSnapshot, TheSpeakingTimeCountsWordsAsCharactersRun) {
    struct Case {
        const char* text;
        double seconds;
    };
    const std::vector<Case> cases{
        {"Café noir, 42 cups.", 4 / 2.5},
        {"Cafe\u0301 noir, 42 cups.", 4 / 2.5},
        {"na\u0308ive re\u0301sume\u0301", 2 / 2.5},
        {"多喝水 ok", 3 / 3.5 + 2 / 2.5},  // the Han run is a word too
        {" -- ", 0},
    };
    for (const Case& c : cases) EXPECT_NEAR(estimatedSpeechSeconds(c.text, 0, 0), c.seconds, 1e-9) << c.text;
    EXPECT_NEAR(estimatedSpeechSeconds("word", 4, 2), 1 / 2.5 + 0.6 + 0.7, 1e-9);
}

TEST(NoteSpeechSnapshot, ChineseNotesGetChineseLabels) {
    const auto snapshot = buildNoteSpeechSnapshot(note("> [!TIP]\n> 多喝水\n\n| 名字 |\n|---|\n| 小明 |\n\n$a+b$"), 0, "en");
    const auto spoken = lines(snapshot);
    ASSERT_EQ(spoken.size(), 5u);
    EXPECT_EQ(spoken[0], L10n::localizedStringForLocale("read.extension.callout.TIP", "zh-Hans") + "\uFF1A\u2028多喝水");
    EXPECT_EQ(spoken[1].rfind(L10n::formatForLocale("read.table.intro", "zh-Hans",
                                                    {L10n::formatForLocale("read.table.columnCount.one", "zh-Hans", {"1"}),
                                                     L10n::formatForLocale("read.table.recordCount.one", "zh-Hans", {"1"})}),
                              0),
              0u);
    EXPECT_EQ(spoken[4], " a " + L10n::localizedStringForLocale("read.math.plus", "zh-Hans") + " b ");
}

// A picture's alternative text is spoken on one line: every line break, of any kind, becomes one space
// (CR LF counts as one break), and the ends are trimmed.
TEST(NoteSpeechSnapshot, AnImagesAlternativeTextIsFlattenedBreakByBreak) {
    const struct {
        const char* name;
        QString alt;
        std::string spoken;
    } cases[] = {
        {"line feed", QStringLiteral("a\nb"), "a b"},
        {"two line feeds", QStringLiteral("a\n\nb"), "a  b"},
        {"carriage return", QStringLiteral("a\rb"), "a b"},
        {"CR LF", QStringLiteral("a\r\nb"), "a b"},
        {"vertical tab", QStringLiteral("a\vb"), "a b"},
        {"form feed", QStringLiteral("a\fb"), "a b"},
        {"next line", QStringLiteral("a") + QChar(0x85) + QStringLiteral("b"), "a b"},
        {"line separator", QStringLiteral("a") + QChar(0x2028) + QStringLiteral("b"), "a b"},
        {"paragraph separator", QStringLiteral("a") + QChar(0x2029) + QStringLiteral("b"), "a b"},
        {"breaks at the ends", QStringLiteral("\n a b \n"), "a b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto text = note("![x](p.png)");
        std::optional<markdown::TextRange> image;
        text.enumerateAttribute(QStringLiteral("Tessaril.Markdown.imagePath"), {0, text.length()},
                                [&](markdown::TextRange r, const QVariant& v) {
                                    if (v.isValid() && !image) image = r;
                                });
        ASSERT_TRUE(image);
        text.addAttribute(QStringLiteral("Tessaril.Markdown.imageAlt"), c.alt, *image);
        const auto snapshot = buildNoteSpeechSnapshot(text, 0, "en");
        EXPECT_EQ(lines(snapshot), (std::vector<std::string>{"Image: " + c.spoken}));
    }
}

// Pasted text can hold a surrogate without its partner: it is spoken as the '?' the note's UTF-8 has, so
// the spoken text stays valid UTF-8 with its pieces in place.
TEST(NoteSpeechSnapshot, UnpairedSurrogatesBecomeQuestionMarks) {
    const QString high(QChar(0xD83D)), low(QChar(0xDE00));
    const auto text = markdown::MarkdownCodec::attributedString(
        QStringLiteral("a") + low + QStringLiteral("b ") + high + QStringLiteral("c ") + high + low + QStringLiteral(" 中") + high,
        std::nullopt, false);
    const auto snapshot = buildNoteSpeechSnapshot(text, 0, "en");
    EXPECT_EQ(lines(snapshot), (std::vector<std::string>{"a?b ?c \U0001F600 中?"}));
    EXPECT_EQ(snapshot.text, text.string().toStdString());
    expectWellFormed(snapshot);
}

}  // namespace
}  // namespace tessaril::reading
