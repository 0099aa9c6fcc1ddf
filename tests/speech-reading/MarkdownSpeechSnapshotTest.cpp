/*
 * Checks how blocks of a note are composed into one spoken text with lines, pauses and spans that
 * lead from its bytes back to the note. Small builders make the blocks; the local compose() hands
 * them to MarkdownSpeechSnapshot::compose and runs expectWellFormed on the result, so a test that
 * composes checks the general rules along with its own values. Offsets in the expectations are
 * bytes of the spoken text, while a TextRange is a place in the note. The two drift apart as soon
 * as a prefix, a label or a cut comes in.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "speech/reading/MarkdownSpeechSnapshot.hpp"

namespace tessaril::speech {
namespace {

using Transition = MarkdownSpeechSnapshot::Transition;

// A block of ordinary characters, one piece per byte, starting at note location `at`.
SpeechBlock textBlock(const std::string& text, int64_t at, int64_t section, int64_t group,
                      const std::string& kind = "paragraph") {
    // For ASCII text only: one piece per byte would split a longer UTF-8 character. Byte i of the
    // block leads back to note location at + i.
    SpeechBlock block;
    for (std::size_t i = 0; i < text.size(); ++i)
        block.pieces.push_back({std::string(1, text[i]), {at + static_cast<int64_t>(i), 1}, section});
    block.group = group;
    block.kind = kind;
    // A block at location 0 counts as the opening of the note, which gives heading1 a pause of 1.0
    // instead of 0.6.
    block.headingPause = MarkdownSpeechSnapshot::headingPause(kind, at == 0);
    return block;
}

SpeechBlock taskBlock(const std::string& text, int64_t at, int64_t section, int64_t group, bool checked,
                      int64_t depth) {
    SpeechBlock block = textBlock(text, at, section, group, "taskList");
    block.checked = checked;
    block.depth = depth;
    return block;
}

// The description is a single piece, so its words lead back to the whole run of the picture,
// however long they are.
SpeechBlock imageBlock(const std::string& alt, TextRange run, int64_t section, int64_t group) {
    SpeechBlock block;
    block.pieces.push_back({alt, run, section});
    block.image = true;
    block.group = group;
    block.kind = "image";
    return block;
}

// The spaces on both sides keep the words from running into their neighbours in the text.
SpokenPiece formulaPiece(const std::string& words, TextRange source, int64_t section) {
    return {" " + words + " ", source, section};
}

bool isBoundarySpace(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// What every composed snapshot promises, whatever the blocks were.
void expectWellFormed(const MarkdownSpeechSnapshot& snapshot) {
    const auto length = static_cast<int64_t>(snapshot.text.size());
    // Counts the spans over each byte. A line feed must end up with none and any other byte with
    // exactly one, so that there is one place to highlight for whatever is being spoken.
    std::vector<int> cover(snapshot.text.size(), 0);
    int64_t previousEnd = 0;
    for (const auto& span : snapshot.spans) {
        EXPECT_GE(span.bytes.lower, previousEnd) << "spans overlap or go backwards";
        EXPECT_LE(span.bytes.upper, length);
        previousEnd = span.bytes.upper;
        for (int64_t i = span.bytes.lower; i < span.bytes.upper; ++i) ++cover[i];
    }
    for (std::size_t i = 0; i < cover.size(); ++i)
        EXPECT_EQ(cover[i], snapshot.text[i] == '\n' ? 0 : 1) << "byte " << i << " of \"" << snapshot.text << '"';
    for (std::size_t i = 0; i < snapshot.lines.size(); ++i) {
        const auto& line = snapshot.lines[i];
        EXPECT_EQ(snapshot.text.substr(line.byteStart, line.text.size()), line.text);
        // Lines follow one another with a single line feed between them: after "Hi there" at 0,
        // the next line starts at 0 + 8 + 1 = 9.
        const int64_t expectedStart =
            i == 0 ? 0 : snapshot.lines[i - 1].byteStart + static_cast<int64_t>(snapshot.lines[i - 1].text.size()) + 1;
        EXPECT_EQ(line.byteStart, expectedStart);
    }
    for (std::size_t i = 0; i < snapshot.transitions.size(); ++i) {
        const auto offset = snapshot.transitions[i].offset;
        // Asserted rather than expected, since the offset is used as an index into the text just
        // below.
        ASSERT_GT(offset, 0);
        ASSERT_LT(offset, length);
        EXPECT_FALSE(isBoundarySpace(snapshot.text[offset])) << "pause on white space at " << offset;
        if (i > 0) {
            // Strictly greater, because pauses that fall on one offset must already have been
            // merged.
            EXPECT_GT(offset, snapshot.transitions[i - 1].offset);
        }
    }
}

// display holds the sections whose formulas stand on their own and get a pause on either side; by
// default there are none.
MarkdownSpeechSnapshot compose(const std::vector<SpeechBlock>& blocks, int64_t start = 0,
                               const std::set<int64_t>& display = {}) {
    auto snapshot = MarkdownSpeechSnapshot::compose(blocks, start, "en", display);
    expectWellFormed(snapshot);
    return snapshot;
}

TEST(MarkdownSpeechSnapshotCompose, NothingToSpeakGivesAnEmptySnapshot) {
    EXPECT_TRUE(compose({}).empty());
    // Start 5 is the end of "Hello", so the cut leaves nothing to speak.
    const auto cut = compose({textBlock("Hello", 0, 0, 0)}, 5);
    EXPECT_TRUE(cut.empty());
    EXPECT_TRUE(cut.lines.empty());
    EXPECT_TRUE(cut.spans.empty());
    EXPECT_TRUE(cut.transitions.empty());
    SpeechBlock blank = textBlock("   ", 0, 0, 0);
    EXPECT_TRUE(compose({blank}).empty());
}

TEST(MarkdownSpeechSnapshotCompose, TwoParagraphsAreTwoLinesWithABlockChangePause) {
    const auto snapshot = compose({textBlock("Hi there", 0, 0, 0), textBlock("Bye", 9, 0, 1)});
    EXPECT_EQ(snapshot.text, "Hi there\nBye");
    ASSERT_EQ(snapshot.lines.size(), 2u);
    EXPECT_EQ(snapshot.lines[1].byteStart, 9);
    // The pause sits at byte 9, the B of "Bye", and keeps the focus on the eight characters before
    // it. The 11 spans checked next are 8 + 3 bytes; the line feed has none.
    EXPECT_EQ(snapshot.transitions, (std::vector<Transition>{{9, {0, 8}, 0.35}}));
    EXPECT_EQ(snapshot.spans.size(), 11u);
    EXPECT_EQ(snapshot.transitionOffsets(), (std::vector<int64_t>{9}));
}

TEST(MarkdownSpeechSnapshotCompose, PauseBetweenBlocksDependsOnTheirKinds) {
    struct Case {
        const char* name;
        std::string previousKind;
        std::string kind;
        double expected;
    };
    // Where a heading's own pause meets the block change, the longer one counts. A table's kind
    // carries its id, so t1 after t1 is a step within one table (0.3), while t2 after t1 starts a
    // new one (0.5).
    const std::vector<Case> cases{
        {"heading first, then paragraph: heading pause wins", "heading1", "paragraph", 1.0},
        {"second-level heading", "heading2", "paragraph", 0.6},
        {"paragraph before a heading", "paragraph", "heading2", 0.5},
        {"two list items", "bulletList", "bulletList", 0.3},
        {"ordered after bullet", "bulletList", "orderedList", 0.3},
        {"paragraph after a list item", "bulletList", "paragraph", 0.35},
        {"table after paragraph", "paragraph", "table:t1", 0.5},
        {"two groups of one table", "table:t1", "table:t1", 0.3},
        {"two different tables", "table:t1", "table:t2", 0.5},
        {"quote after paragraph", "paragraph", "quote", 0.35},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto snapshot = compose({textBlock("Alpha", 0, 0, 0, c.previousKind), textBlock("Beta", 6, 0, 1, c.kind)});
        ASSERT_EQ(snapshot.transitions.size(), 1u);
        EXPECT_EQ(snapshot.transitions[0].offset, 6);
        EXPECT_EQ(snapshot.transitions[0].focusBefore, (TextRange{0, 5}));
        EXPECT_DOUBLE_EQ(snapshot.transitions[0].duration, c.expected);
    }
}

// Pauses at one offset become one: the longest of them, held on the range of the first made (a heading's
// pause is made before the pause in front of a picture).
TEST(MarkdownSpeechSnapshotCompose, PausesAtOneOffsetMergeIntoTheLongestWithTheFirstFocus) {
    struct Case {
        const char* heading;
        double expected;
    };
    // The picture brings a pause of 0.5. heading2 has 0.6 of its own and wins; heading3 has only
    // 0.4, so 0.5 stands. The focus stays on "Title", {6, 5}, whichever length is taken.
    for (const Case& c : {Case{"heading2", 0.6}, Case{"heading3", 0.5}, Case{"heading5", 0.5}}) {
        SCOPED_TRACE(c.heading);
        const auto snapshot = compose({textBlock("Intro", 0, 0, 0), textBlock("Title", 6, 1, 1, c.heading),
                                       imageBlock("A red fox", {12, 3}, 3, 2), textBlock("Done", 16, 4, 3)});
        ASSERT_EQ(snapshot.lines.size(), 4u);
        const auto at = std::find_if(snapshot.transitions.begin(), snapshot.transitions.end(),
                                     [&](const Transition& t) { return t.offset == snapshot.lines[2].byteStart; });
        ASSERT_NE(at, snapshot.transitions.end());
        EXPECT_EQ(at->focusBefore, (TextRange{6, 5}));
        EXPECT_DOUBLE_EQ(at->duration, c.expected);
    }
}

TEST(MarkdownSpeechSnapshotCompose, ImagesAreIntroducedAndTheTextAfterThemIsAnnounced) {
    const auto snapshot = compose({textBlock("Look", 0, 0, 0), imageBlock("A red fox", {5, 3}, 2, 1),
                                   imageBlock("A hen", {8, 3}, 4, 1), textBlock("Done", 12, 5, 1)});
    ASSERT_EQ(snapshot.lines.size(), 4u);
    EXPECT_EQ(snapshot.lines[1].text, "Image: A red fox");
    EXPECT_EQ(snapshot.lines[2].text, "Next image: A hen");
    EXPECT_EQ(snapshot.lines[3].text, "Back to the text. Done");
    // The pause before a picture is held on the picture's own run, not on the text before it. The
    // pause on the way back to the text stays on the last picture, {8, 3}.
    const std::vector<Transition> expected{
        {snapshot.lines[1].byteStart, {5, 3}, 0.5},
        {snapshot.lines[2].byteStart, {8, 3}, 0.5},
        {snapshot.lines[3].byteStart, {8, 3}, 0.5},
    };
    EXPECT_EQ(snapshot.transitions, expected);
    // The prefix is highlighted as the image's own run.
    EXPECT_EQ(snapshot.spans[4].source, (TextRange{5, 3}));
}

TEST(MarkdownSpeechSnapshotCompose, TaskItemsGetLabelsStatesAndLevels) {
    const auto snapshot = compose({textBlock("Intro", 0, 0, 0), taskBlock("Buy milk", 6, 0, 1, false, 0),
                                   taskBlock("Ship it.", 15, 0, 2, true, 1), taskBlock("Rest", 24, 0, 3, false, 0)});
    ASSERT_EQ(snapshot.lines.size(), 4u);
    // The state follows a comma unless the item already ends with a full stop, as "Ship it." does.
    // The level is spoken as depth + 1 when the depth changes: the first item at depth 0 has none,
    // and the return to depth 0 says "Level 1".
    EXPECT_EQ(snapshot.lines[1].text, "Task: Buy milk, not done.");
    EXPECT_EQ(snapshot.lines[2].text, "Level 2. Task: Ship it. done.");
    EXPECT_EQ(snapshot.lines[3].text, "Level 1. Task: Rest, not done.");
    // This is byte 6. "Task: " takes 6 bytes, so the pause after the label is at 12; 8 bytes of
    // text and ", " lead on to 22, the n of "not". The focus is a single character of the item,
    // first the one at 6, then the last one at 6 + 7 = 13.
    const int64_t line1 = snapshot.lines[1].byteStart;
    // Block change (task after text: 0.5), after the label (0.15), before the state word (0.25).
    const std::vector<Transition> firstTask{
        {line1, {0, 5}, 0.5},
        {line1 + 6, {6, 1}, 0.15},
        {line1 + 6 + 8 + 2, {13, 1}, 0.25},
    };
    EXPECT_EQ(std::vector<Transition>(snapshot.transitions.begin(), snapshot.transitions.begin() + 3), firstTask);
    // Between two tasks the block change is 0.3.
    const auto second = std::find_if(snapshot.transitions.begin(), snapshot.transitions.end(),
                                     [&](const Transition& t) { return t.offset == snapshot.lines[2].byteStart; });
    ASSERT_NE(second, snapshot.transitions.end());
    EXPECT_DOUBLE_EQ(second->duration, 0.3);
}

TEST(MarkdownSpeechSnapshotCompose, FormulaBlocksPauseOnTextNeverOnWhiteSpace) {
    // A paragraph, a formula block, a paragraph: the formula keeps its padding; its opening pause moves from
    // the padding to its first word, and its closing pause from the line feed to the first byte of the next
    // line (merged with the block change there).
    SpeechBlock formula;
    formula.pieces.push_back(formulaPiece("x plus y", {4, 1}, 7));
    formula.group = 1;
    formula.kind = "paragraph";
    const auto snapshot =
        compose({textBlock("Sum", 0, 0, 0), formula, textBlock("End", 6, 9, 2)}, 0, std::set<int64_t>{7});
    // "Sum" and its line feed take bytes 0 to 3 and the padding byte 4, so the opening pause is on
    // the x at 5. The words fill 5 to 12, padding and line feed follow, and "End" starts at 15.
    // There the formula's 0.45 outlasts the 0.35 of a change between paragraphs.
    EXPECT_EQ(snapshot.text, "Sum\n x plus y \nEnd");
    const std::vector<Transition> expected{
        {5, {0, 3}, 0.45},
        {15, {4, 1}, 0.45},
    };
    EXPECT_EQ(snapshot.transitions, expected);
    // One piece gives one span, padding included: bytes 4 to 13, the upper bound not being
    // counted.
    EXPECT_EQ(snapshot.spans[3].bytes, (ByteRange{4, 14}));
}

TEST(MarkdownSpeechSnapshotCompose, FormulasInsideTextKeepTheirSpacing) {
    struct Case {
        const char* name;
        bool formulaFirst;
        std::string expected;
    };
    for (const Case& c : {Case{"opening formula keeps its padding", true, " x squared is big"},
                          Case{"inner formula keeps both spaces", false, "so x squared is big"}}) {
        SCOPED_TRACE(c.name);
        // An empty text adds no pieces, so the formula then opens the block. Its section is not in
        // the display set, which is why no pause is expected around it.
        SpeechBlock block = textBlock(c.formulaFirst ? "" : "so", 0, 0, 0);
        block.pieces.push_back(formulaPiece("x squared", {2, 1}, 1));
        for (const auto& piece : textBlock("is big", 3, 2, 0).pieces) block.pieces.push_back(piece);
        const auto snapshot = compose({block});
        EXPECT_EQ(snapshot.text, c.expected);
        EXPECT_TRUE(snapshot.transitions.empty());
    }
}

TEST(MarkdownSpeechSnapshotCompose, AFormulaBlockAtTheEndLosesItsClosingPause) {
    SpeechBlock formula;
    formula.pieces.push_back(formulaPiece("a over b", {6, 1}, 3));
    formula.group = 1;
    const auto snapshot = compose({textBlock("Ratio", 0, 0, 0), formula}, 0, std::set<int64_t>{3});
    EXPECT_EQ(snapshot.text, "Ratio\n a over b ");
    // The closing pause would fall on the end of the text, where no byte is left to speak. The
    // opening one is at 7: five bytes of "Ratio", the line feed and the padding.
    EXPECT_EQ(snapshot.transitions, (std::vector<Transition>{{7, {0, 5}, 0.45}}));
}

TEST(MarkdownSpeechSnapshotCompose, ReadingFromTheCaretDropsWhatComesBefore) {
    // Start 10 lies inside "Second", which begins at 6, so S, e, c and o are dropped and reading
    // starts at the n. "First" ends before the start and leaves no line behind.
    const auto snapshot =
        compose({textBlock("First", 0, 0, 0), textBlock("Second part", 6, 0, 1), taskBlock("Todo", 18, 0, 2, false, 0)},
                10);
    ASSERT_EQ(snapshot.lines.size(), 2u);
    EXPECT_EQ(snapshot.lines[0].text, "nd part");
    EXPECT_EQ(snapshot.lines[1].text, "Task: Todo, not done.");
    EXPECT_EQ(snapshot.spans.front().source, (TextRange{10, 1}));
}

TEST(MarkdownSpeechSnapshotCompose, ChinesePhrasesFollowTheBlockLanguage) {
    const auto snapshot = compose({textBlock("Look", 0, 0, 0), imageBlock("一只狐狸", {5, 1}, 2, 1)});
    ASSERT_EQ(snapshot.lines.size(), 2u);
    // compose() passes "en", yet the prefix is Chinese, colon included, because the description of
    // this picture is Chinese.
    EXPECT_EQ(snapshot.lines[1].text, "图片：一只狐狸");
}

TEST(MarkdownSpeechSnapshotCompose, HeadingPauses) {
    EXPECT_DOUBLE_EQ(MarkdownSpeechSnapshot::headingPause("heading1", true), 1.0);
    EXPECT_DOUBLE_EQ(MarkdownSpeechSnapshot::headingPause("heading1", false), 0.6);
    EXPECT_DOUBLE_EQ(MarkdownSpeechSnapshot::headingPause("heading3", false), 0.4);
    EXPECT_DOUBLE_EQ(MarkdownSpeechSnapshot::headingPause("heading6", true), 0.35);
    // A kind that is no heading gets 0, so textBlock can ask for the pause of whatever kind it is
    // given.
    EXPECT_DOUBLE_EQ(MarkdownSpeechSnapshot::headingPause("paragraph", true), 0);
}

}  // namespace
}  // namespace tessaril::speech
