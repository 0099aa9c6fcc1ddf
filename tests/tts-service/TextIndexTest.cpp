/*
 * Builds a text index from short literals and checks the clause table it produces: line, sentence
 * and clause numbers, exclusive byte ends, and the flags that tell where speech may be cut. The
 * same index then goes through text_index_make_segments, in places through
 * text_index_split_segments, and the resulting ranges are read back as spoken text. Offsets count
 * bytes of the normalised text held in the index, not of the input. Two small owners release the
 * index and the segment array when a test ends, also after a failed assertion.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tts-service/text_index.h"

namespace {

// The index starts zeroed because the destructor disposes of it even after a refused build. The
// builder has to leave a terminated string in buf on success too, since message is copied from it
// unconditionally. Use instances in place: a copy would dispose of the same index a second time.
struct Built {
    text_index index{};
    std::string message;
    int rc = 0;
    explicit Built(const std::string& text, size_t maximum = 1 << 26) {
        char buf[128];
        rc = text_index_build(text.data(), text.size(), maximum, &index, buf, sizeof buf);
        message = buf;
    }
    ~Built() { text_index_dispose(&index); }
};

// The array is released with free, so it has to come from the malloc family. Splitting takes the
// address of items and may change it; the destructor frees whatever pointer is there last, and a
// null one is harmless.
struct Segments {
    text_segment* items = nullptr;
    uint64_t count = 0;
    ~Segments() { free(items); }
};

// A null result becomes the marker "<null>", which keeps a refused range apart from one that
// speaks an empty string. The returned buffer belongs to the caller and is freed after the copy.
std::string speech(const text_index& idx, uint64_t a, uint64_t b) {
    char* s = text_index_speech_text(&idx, a, b);
    std::string out = s ? s : "<null>";
    free(s);
    return out;
}

TEST(TtsTextIndex, ValidationMessages) {
    struct Row {
        std::string text;
        size_t maximum;
        const char* message;
    };
    // The first row needs an explicit length, as the literal would otherwise stop at its NUL. The
    // four UTF-8 rows are an overlong NUL, a surrogate, a code point above U+10FFFF and a
    // three-byte character cut after two bytes.
    const Row rows[] = {
        {std::string("a\0b", 3), 100, "embedded NUL is not allowed"},
        {"ok \xC0\x80", 100, "invalid UTF-8"},
        {"\xED\xA0\x80", 100, "invalid UTF-8"},
        {"\xF4\x90\x80\x80", 100, "invalid UTF-8"},
        {"\xE4\xBD", 100, "invalid UTF-8"},
        {"12345", 4, "text exceeds maximum size"},
    };
    for (const Row& r : rows) {
        Built b(r.text, r.maximum);
        EXPECT_EQ(b.rc, -1);
        EXPECT_EQ(b.message, r.message);
    }
    // The maximum is inclusive: five bytes pass with a limit of 5, while the row above fails with
    // 4.
    Built exact("12345", 5);
    EXPECT_EQ(exact.rc, 0);
    EXPECT_EQ(exact.message, "");
}

TEST(TtsTextIndex, EmptyAndBlankTextsHaveNoClauses) {
    Built empty("");
    EXPECT_EQ(empty.rc, 0);
    EXPECT_EQ(empty.index.total_lines, 0u);
    EXPECT_EQ(empty.index.clause_count, 0u);
    // Two line breaks separate three lines, the last of them empty, yet blanks make no clause. The
    // empty text above counts zero lines, not one.
    Built blank("  \n \n");
    EXPECT_EQ(blank.rc, 0);
    EXPECT_EQ(blank.index.total_lines, 3u);
    EXPECT_EQ(blank.index.clause_count, 0u);
}

TEST(TtsTextIndex, NormalisesLineEnds) {
    // CR LF shrinks to one line feed and a lone CR also counts as a break, so six input bytes
    // become five.
    Built b("a\r\nb\rc");
    ASSERT_EQ(b.rc, 0);
    EXPECT_EQ(std::string(b.index.text), "a\nb\nc");
    EXPECT_EQ(b.index.length, 5u);
    EXPECT_EQ(b.index.total_lines, 3u);
}

TEST(TtsTextIndex, ChineseSentencesAndClauses) {
    Built b("你好，世界。今天天气很好！我们去公园吧？");
    ASSERT_EQ(b.rc, 0);
    EXPECT_EQ(b.index.total_lines, 1u);
    EXPECT_EQ(b.index.total_sentences, 3u);
    ASSERT_EQ(b.index.clause_count, 4u);
    // Columns are line, sentence and clause. The clause number starts again at 0 in each sentence:
    // the comma splits sentence 0 into clauses 0 and 1, and the next two sentences have a clause 0
    // each.
    const uint64_t expect[4][3] = {{0, 0, 0}, {0, 0, 1}, {0, 1, 0}, {0, 2, 0}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(b.index.clauses[i].line, expect[i][0]);
        EXPECT_EQ(b.index.clauses[i].sentence, expect[i][1]);
        EXPECT_EQ(b.index.clauses[i].clause, expect[i][2]);
    }
    Segments s;
    // The whole text is 20 characters or 60 bytes, short enough to stay together although it holds
    // three sentence ends.
    ASSERT_EQ(text_index_make_segments(&b.index, 120, 220, &s.items, &s.count), 0);
    ASSERT_EQ(s.count, 1u);
    std::string t = speech(b.index, s.items[0].start, s.items[0].end);
    EXPECT_EQ(t, "你好，世界。今天天气很好！我们去公园吧？");
}

TEST(TtsTextIndex, AbbreviationsDecimalsAndInitialsDoNotEndSentences) {
    // Of all these full stops just the one after "car" ends the sentence. The comma after "coast"
    // closes the first clause without ending the sentence, hence two clauses and one sentence.
    Built b("Dr. Smith came at 3.14 p.m. to the U.S. coast, e.g. by car.");
    ASSERT_EQ(b.rc, 0);
    EXPECT_EQ(b.index.total_sentences, 1u);
    ASSERT_EQ(b.index.clause_count, 2u);
    EXPECT_EQ(b.index.clauses[0].ends_sentence, 0);
    EXPECT_EQ(b.index.clauses[1].ends_sentence, 1);
    EXPECT_EQ(std::string(b.index.text + b.index.clauses[0].start,
                          b.index.clauses[0].end - b.index.clauses[0].start),
              "Dr. Smith came at 3.14 p.m. to the U.S. coast,");
}

TEST(TtsTextIndex, NumbersTimesAndWebAddresses) {
    // The comma inside 1,000 ends no clause, otherwise there would be three. The colon is at byte
    // 5 and the end is exclusive, giving 6.
    Built price("Price: 1,000 dollars.");
    ASSERT_EQ(price.index.clause_count, 2u);
    EXPECT_EQ(price.index.clauses[0].end, 6u);  // after "Price:"
    // Unlike the comma in a number, a colon between digits does end a clause, so the time is
    // divided after "10:".
    Built time("Meet at 10:30 today.");
    ASSERT_EQ(time.index.clause_count, 2u);
    EXPECT_EQ(time.index.clauses[0].end, 11u);  // after "10:"
    Built web("See www.example.com/a.b, then go. Next");
    ASSERT_EQ(web.rc, 0);
    // The dot inside the address is ignored; the comma after it (followed by a space) ends a clause.
    EXPECT_EQ(web.index.clauses[0].end, 24u);
    EXPECT_EQ(web.index.clauses[1].ends_sentence, 1);
    // The full stop that closes an address before a space ends the sentence.
    Built closing("Visit www.a.com. Then go.");
    ASSERT_EQ(closing.rc, 0);
    EXPECT_EQ(closing.index.total_sentences, 2u);
    ASSERT_EQ(closing.index.clause_count, 2u);
    EXPECT_EQ(closing.index.clauses[0].end, 16u);  // after "www.a.com."
    EXPECT_EQ(closing.index.clauses[0].ends_sentence, 1);
}

TEST(TtsTextIndex, LineTailsRunOnAcrossLines) {
    Built b("Title line\n\nBody text here.");
    ASSERT_EQ(b.rc, 0);
    EXPECT_EQ(b.index.total_lines, 3u);
    ASSERT_EQ(b.index.clause_count, 2u);
    // A line tail without closing punctuation is a clause of its own but no place to cut, so the
    // title stays with the body in one segment. The spoken form puts a single space where the two
    // line breaks were.
    EXPECT_EQ(b.index.clauses[0].breakable, 0);
    EXPECT_EQ(b.index.clauses[1].line, 2u);
    EXPECT_EQ(b.index.clauses[1].ends_sentence, 1);
    Segments s;
    ASSERT_EQ(text_index_make_segments(&b.index, 120, 220, &s.items, &s.count), 0);
    ASSERT_EQ(s.count, 1u);
    EXPECT_EQ(speech(b.index, s.items[0].start, s.items[0].end), "Title line Body text here.");
}

TEST(TtsTextIndex, OnlyTheTailOfTheLastLineEndsTheText) {
    struct Row {
        std::string text;
        int32_t lastFlags;  // ends_sentence and breakable of the last clause
        uint64_t lines;
    };
    // A trailing line break opens another, empty line, so "Hello" is then no longer on the last
    // line and loses both flags. Trailing spaces alone do not have this effect.
    const Row rows[] = {
        {"Hello", 1, 1},
        {"Hello   ", 1, 1},
        {"Hello\n", 0, 2},
        {"Hello\r\n", 0, 2},
        {"Hello\n  \n", 0, 3},
        {"Hello\nworld", 1, 2},
    };
    for (const Row& r : rows) {
        Built b(r.text);
        ASSERT_EQ(b.rc, 0) << r.text;
        EXPECT_EQ(b.index.total_lines, r.lines) << r.text;
        // The count is unsigned, so a zero would wrap in the subtraction below and index far
        // outside the array.
        ASSERT_GT(b.index.clause_count, 0u) << r.text;
        const text_clause& last = b.index.clauses[b.index.clause_count - 1];
        EXPECT_EQ(last.ends_sentence, r.lastFlags) << r.text;
        EXPECT_EQ(last.breakable, r.lastFlags) << r.text;
        // A tail is numbered as its own sentence even when its ends_sentence flag is 0.
        EXPECT_EQ(b.index.total_sentences, b.index.clause_count) << r.text;
    }
    // A tail followed by a final line break is no sentence end, so a long line is cut after its comma.
    const std::string letters(150, 'a');
    struct Cut {
        std::string text;
        uint64_t segments;
        uint64_t firstEnd;
    };
    // Both texts hold 150 + 1 + 150 = 301 bytes of speech. With the line break the cut falls after
    // the comma at 151; without it the tail ends a sentence and all 301 bytes stay together. The
    // break itself lies outside the last segment.
    const Cut cuts[] = {
        {letters + "," + letters + "\n", 2, 151},
        {letters + "," + letters, 1, 301},
    };
    for (const Cut& c : cuts) {
        Built b(c.text);
        Segments s;
        ASSERT_EQ(text_index_make_segments(&b.index, 120, 220, &s.items, &s.count), 0);
        ASSERT_EQ(s.count, c.segments) << c.text.size();
        EXPECT_EQ(s.items[0].end, c.firstEnd) << c.text.size();
        EXPECT_EQ(s.items[s.count - 1].end, 301u) << c.text.size();
    }
}

TEST(TtsTextIndex, SegmentLengthRules) {
    {
        std::string clause(149, 'a');
        // Commas end at 150, 300 and 450. The one at 150 does not close the segment, the one at
        // 300 does. The remaining 155 bytes speak as 154, because the space after the last comma
        // is dropped.
        std::string text = clause + "," + clause + "," + clause + ", end.";
        Built b(text);
        Segments s;
        ASSERT_EQ(text_index_make_segments(&b.index, 120, 220, &s.items, &s.count), 0);
        ASSERT_EQ(s.count, 2u);
        EXPECT_EQ(s.items[0].end, 300u);
        EXPECT_EQ(speech(b.index, s.items[1].start, s.items[1].end).size(), 154u);
    }
    {
        // A clause with no inner break is cut at 400 bytes, leaving 451 - 400 = 51. Both pieces
        // name the same clause start, as they come from one clause.
        Built b(std::string(450, 'x') + ".");
        Segments s;
        ASSERT_EQ(text_index_make_segments(&b.index, 120, 220, &s.items, &s.count), 0);
        ASSERT_EQ(s.count, 2u);
        EXPECT_EQ(s.items[0].end, 400u);
        EXPECT_EQ(s.items[1].end - s.items[1].start, 51u);
        EXPECT_EQ(s.items[0].first.start, s.items[1].first.start);
    }
    {
        // The short clause is closed at 101 and not filled up from the overlong one. That one has
        // 401 bytes, so the 400-byte cut leaves the full stop as a segment by itself.
        Built b(std::string(100, 'a') + "," + std::string(400, 'b') + ".");
        Segments s;
        ASSERT_EQ(text_index_make_segments(&b.index, 120, 220, &s.items, &s.count), 0);
        ASSERT_EQ(s.count, 3u);
        EXPECT_EQ(s.items[0].end - s.items[0].start, 101u);
        EXPECT_EQ(s.items[1].end - s.items[1].start, 400u);
        EXPECT_EQ(speech(b.index, s.items[2].start, s.items[2].end), ".");
    }
}

TEST(TtsTextIndex, ForcedBoundaries) {
    Built b("First sentence here. Second one.");
    Segments s;
    ASSERT_EQ(text_index_make_segments(&b.index, 120, 220, &s.items, &s.count), 0);
    ASSERT_EQ(s.count, 1u);
    // Refused lists leave the segments untouched.
    const std::vector<std::vector<uint64_t>> refused = {{0}, {20}, {32}, {40}, {21, 21}, {25, 21}};
    for (const auto& list : refused) {
        EXPECT_EQ(text_index_split_segments(&b.index, list.data(), list.size(), &s.items, &s.count), -1);
        EXPECT_EQ(s.count, 1u);
    }
    uint64_t cut = 21;
    ASSERT_EQ(text_index_split_segments(&b.index, &cut, 1, &s.items, &s.count), 0);
    ASSERT_EQ(s.count, 2u);
    EXPECT_EQ(s.items[0].end, 21u);
    EXPECT_EQ(s.items[0].last.sentence, 0u);
    EXPECT_EQ(s.items[1].first.sentence, 1u);
    EXPECT_EQ(s.items[1].end, 32u);
    // A boundary at the start of a segment cuts nothing.
    Built three(std::string(100, 'a') + "," + std::string(400, 'b') + ".");
    Segments t;
    ASSERT_EQ(text_index_make_segments(&three.index, 120, 220, &t.items, &t.count), 0);
    ASSERT_EQ(t.count, 3u);
    uint64_t atStart = t.items[1].start;
    ASSERT_EQ(atStart, 101u);
    ASSERT_EQ(text_index_split_segments(&three.index, &atStart, 1, &t.items, &t.count), 0);
    ASSERT_EQ(t.count, 3u);
    EXPECT_EQ(t.items[0].end, 101u);
    EXPECT_EQ(t.items[1].start, 101u);
    EXPECT_EQ(t.items[1].end, 501u);
    // Each character takes three bytes, so a cut at 1 would split the first one.
    Built cjk("你好世界");
    Segments c;
    ASSERT_EQ(text_index_make_segments(&cjk.index, 120, 220, &c.items, &c.count), 0);
    uint64_t inside = 1;  // a continuation byte
    EXPECT_EQ(text_index_split_segments(&cjk.index, &inside, 1, &c.items, &c.count), -1);
}

TEST(TtsTextIndex, ForcedBoundaryMayNotLeaveAPieceWithoutSpeech) {
    // The second segment starts with the space after the first sentence; a cut right after that space
    // would leave a piece that speaks nothing.
    std::string first = std::string(130, 'a') + ".";
    // The first sentence takes bytes 0 to 130, so the second segment starts at 131. A cut at 132
    // would leave just the space; a cut at 133 leaves " S", which speaks "S".
    Built b(first + " Second sentence.");
    Segments s;
    ASSERT_EQ(text_index_make_segments(&b.index, 120, 220, &s.items, &s.count), 0);
    ASSERT_EQ(s.count, 2u);
    ASSERT_EQ(s.items[1].start, first.size());
    ASSERT_EQ(b.index.text[s.items[1].start], ' ');
    uint64_t after_space = first.size() + 1;
    EXPECT_EQ(text_index_split_segments(&b.index, &after_space, 1, &s.items, &s.count), -1);
    EXPECT_EQ(s.count, 2u);
    // One character later the piece holds speech and the cut is made.
    uint64_t later = first.size() + 2;
    ASSERT_EQ(text_index_split_segments(&b.index, &later, 1, &s.items, &s.count), 0);
    ASSERT_EQ(s.count, 3u);
    EXPECT_EQ(speech(b.index, s.items[1].start, s.items[1].end), "S");
}

TEST(TtsTextIndex, SpeechTextJoinsWordsAcrossGaps) {
    Built b("Hello  world here. Second\tone");
    // The double space and the tab each become one space, while the space after the full stop
    // disappears.
    EXPECT_EQ(speech(b.index, 0, b.index.length), "Hello world here.Second one");
    // A range whose end lies before its start is refused, and so is the one below that starts
    // inside a character.
    EXPECT_EQ(speech(b.index, 5, 2), "<null>");
    Built c("你好");
    EXPECT_EQ(speech(c.index, 1, 3), "<null>");
}

}  // namespace
