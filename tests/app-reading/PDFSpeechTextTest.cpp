// The PDF text prepared for reading aloud: lines with their rectangles and UTF-8 offsets, the start inside a
// page, the line of an offset and the highlighted window.
#include <gtest/gtest.h>

#include <tuple>

#include "app/reading/PDFSpeechText.hpp"

namespace tessaril::reading {
namespace {

// A page of lines, each one word per entry, glyphs 6 pt wide on 12 pt high lines from the top.
pdf::PDFPageText page(const std::vector<std::vector<QString>>& lines) {
    std::vector<std::vector<pdf::PDFPageText::Word>> words;
    double y = 700;
    for (const auto& line : lines) {
        std::vector<pdf::PDFPageText::Word> row;
        double x = 72;
        for (const auto& text : line) {
            pdf::PDFPageText::Word word{text, {}, true};
            for (int i = 0; i < text.size(); ++i, x += 6) word.glyphs.push_back(QRectF(x, y, 6, 12));
            x += 6;
            row.push_back(word);
        }
        words.push_back(row);
        y -= 14;
    }
    return pdf::PDFPageText::fromLines(words, QSizeF(612, 792));
}

TEST(PDFSpeechText, LinesOfEveryPageWithTheirOffsets) {
    const auto snapshot = makePDFSpeechSnapshot({page({{"ab"}, {"cd", "ef"}}), page({}), page({{"你好"}, {"x"}})}, 4);
    ASSERT_EQ(snapshot.lines.size(), 4u);
    EXPECT_EQ(snapshot.text, QString::fromUtf8("ab\ncd ef\n你好\nx"));
    EXPECT_EQ(snapshot.lineStartOffsets, (std::vector<int>{0, 3, 9, 16}));
    EXPECT_EQ(snapshot.startPageIndex, 4);
    EXPECT_EQ(snapshot.lines[1].pageIndex, 4);
    EXPECT_EQ(snapshot.lines[2].pageIndex, 6);
    EXPECT_EQ(snapshot.lines[3].id, 3);
    EXPECT_EQ(snapshot.lines[1].bounds, QRectF(72, 686, 30, 12));
    EXPECT_GE(snapshot.columnMaxX, snapshot.columnMinX + 1);
}

// Lines placed on the page as given (a word each, its glyphs 6 pt wide, 12 pt high from its bottom edge).
pdf::PDFPageText placedLines(const std::vector<std::tuple<QString, double, double>>& lines) {
    std::vector<std::vector<pdf::PDFPageText::Word>> words;
    for (const auto& [text, x, y] : lines) {
        pdf::PDFPageText::Word word{text, {}, true};
        for (int i = 0; i < text.size(); ++i) word.glyphs.push_back(QRectF(x + 6 * i, y, 6, 12));
        words.push_back({word});
    }
    return pdf::PDFPageText::fromLines(words, QSizeF(612, 792));
}

TEST(PDFSpeechText, LinesAreReadTopToBottomAndSideBySideLinesLeftToRight) {
    struct Case {
        const char* what;
        std::vector<std::tuple<QString, double, double>> lines;  // in the page text's order
        QString text;
    };
    const std::vector<Case> cases{
        {"lower line first in the text", {{"low", 72, 600}, {"high", 72, 700}}, "high\nlow"},
        {"centres 2 pt apart: left first", {{"right", 300, 700}, {"left", 72, 702}}, "left\nright"},
        {"centres 2.5 pt apart: higher first", {{"right", 300, 702.5}, {"left", 72, 700}}, "right\nleft"},
        {"equal lines keep their order", {{"first", 72, 700}, {"second", 72, 700}}, "first\nsecond"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto snapshot = makePDFSpeechSnapshot({placedLines(c.lines)}, 0);
        EXPECT_EQ(snapshot.text, c.text);
        ASSERT_FALSE(snapshot.lines.empty());
        EXPECT_EQ(snapshot.lines.back().id, static_cast<int>(snapshot.lines.size()) - 1);
    }
}

TEST(PDFSpeechText, AStartCharacterCutsItsPage) {
    // "one two\nthree four\n": a start at "two" (4) keeps the first line from there; at 10 ("ree") the first
    // line goes and the second begins mid-word.
    struct Case {
        int character;
        QString text;
    };
    for (const Case& c : {Case{4, "two\nthree four\nnext"}, Case{10, "ree four\nnext"}, Case{0, "one two\nthree four\nnext"}}) {
        SCOPED_TRACE(c.character);
        const auto snapshot = makePDFSpeechSnapshot({page({{"one", "two"}, {"three", "four"}}), page({{"next"}})}, 0,
                                                    pdf::PDFSpeechStartPosition{0, c.character});
        EXPECT_EQ(snapshot.text, c.text);
    }
}

TEST(PDFSpeechText, ASnapshotCutAtALaterPageKeepsThatPageOnAndItsColumn) {
    // Pages 2, 3 (no text) and 4 of a document read through from page 2.
    const auto whole = makePDFSpeechSnapshot({page({{"ab"}, {"cd", "ef"}}), page({}), page({{"你好"}, {"x"}})}, 2);
    struct Case {
        int page;
        std::optional<QString> text;
        int firstPage;  // of the first line kept
    };
    for (const Case& c : {Case{2, QString::fromUtf8("ab\ncd ef\n你好\nx"), 2}, Case{3, QString::fromUtf8("你好\nx"), 4},
                          Case{4, QString::fromUtf8("你好\nx"), 4}, Case{5, std::nullopt, 0}, Case{0, QString::fromUtf8("ab\ncd ef\n你好\nx"), 2}}) {
        SCOPED_TRACE(c.page);
        const auto cut = snapshotFromPage(whole, c.page);
        ASSERT_EQ(cut.has_value(), c.text.has_value());
        if (!cut) continue;
        EXPECT_EQ(cut->text, *c.text);
        EXPECT_EQ(cut->startPageIndex, c.page);
        EXPECT_EQ(cut->lines.front().pageIndex, c.firstPage);
        // The same as extracting again from that page, but for the column, which stays the whole reading's.
        EXPECT_EQ(cut->lineStartOffsets, makeLineStartOffsets(cut->lines));
        for (std::size_t i = 0; i < cut->lines.size(); ++i) EXPECT_EQ(cut->lines[i].id, static_cast<int>(i));
        EXPECT_EQ(cut->columnMinX, whole.columnMinX);
        EXPECT_EQ(cut->columnMaxX, whole.columnMaxX);
    }
    EXPECT_EQ(snapshotFromPage(whole, 4)->lineStartOffsets, (std::vector<int>{0, 7}));
}

TEST(PDFSpeechText, SpokenLinesLoseBreaksAndNoBreakSpaces) {
    EXPECT_EQ(normalizedLineText(QString("a") + QChar(0x00A0) + "b\r"), "a b");
    EXPECT_EQ(normalizedLineText(QString(QChar(0x00A0)) + "  "), "");
    EXPECT_TRUE(makePDFSpeechSnapshot({page({})}, 0).lines.empty());
    EXPECT_EQ(makePDFSpeechSnapshot({page({})}, 0).columnMaxX, 1);
    // Pages without text: nothing at all to read, and the column's default edges.
    const auto empty = makePDFSpeechSnapshot({page({}), page({{QString(QChar(0x00A0))}, {"  "}})}, 0);
    EXPECT_TRUE(empty.lines.empty());
    EXPECT_TRUE(empty.text.isEmpty());
    EXPECT_TRUE(empty.lineStartOffsets.empty());
    EXPECT_EQ(empty.columnMinX, 0);
    EXPECT_EQ(empty.columnMaxX, 1);
}

TEST(PDFSpeechText, RadicalsAndCompatibilityIdeographsAreSpokenAsTheirIdeographs) {
    struct Case {
        char32_t in;
        char32_t out;
    };
    // Kangxi "man" through compatibility folding; supplement forms through their table, one of them to a
    // supplementary-plane ideograph; a compatibility ideograph; the ideograph itself and the unassigned
    // U+2E9A unchanged.
    for (const Case c : {Case{0x2F08, 0x4EBA}, Case{0x2E85, 0x4EBB}, Case{0x2E87, 0x20628}, Case{0xF900, 0x8C48},
                         Case{0x2F800, 0x4E3D}, Case{0x4EBA, 0x4EBA}, Case{0x2E9A, 0x2E9A}, Case{U'a', U'a'}}) {
        EXPECT_EQ(normalizedForSpeech(QString::fromUcs4(&c.in, 1)), QString::fromUcs4(&c.out, 1)) << std::hex << uint32_t(c.in);
    }
    // A line drawn with radical glyphs is spoken with the ideographs, and its offsets count their bytes.
    const QString drawn = QString::fromUcs4(U"\u2F08\u2F24", 2);  // 人 大
    const auto snapshot = makePDFSpeechSnapshot({page({{drawn}, {"x"}})}, 0);
    ASSERT_EQ(snapshot.lines.size(), 2u);
    EXPECT_EQ(snapshot.lines[0].text, QString::fromUtf8("人大"));
    EXPECT_EQ(snapshot.lineStartOffsets, (std::vector<int>{0, 7}));
}

TEST(PDFSpeechText, TheColumnComesFromLinesOfMoreThanSevenCharactersAsReadersCountThem) {
    // A line at x 20 of four accented letters written with combining marks (8 UTF-16 units, 4 characters)
    // and one at x 72 of eight letters: only the second is long enough to place the column.
    const auto line = [](const QString& text, double x, double y) {
        pdf::PDFPageText::Word word{text, {}, false};
        for (int i = 0; i < text.size(); ++i) word.glyphs.push_back(QRectF(x + 6 * i, y, 6, 12));
        return std::vector<pdf::PDFPageText::Word>{word};
    };
    const QString accented = QString("e\u0301").repeated(4);
    ASSERT_EQ(accented.size(), 8);
    const auto snapshot = makePDFSpeechSnapshot(
        {pdf::PDFPageText::fromLines({line(accented, 20, 700), line("abcdefgh", 72, 680)}, QSizeF(612, 792))}, 0);
    ASSERT_EQ(snapshot.lines.size(), 2u);
    EXPECT_DOUBLE_EQ(snapshot.columnMinX, 72);
    EXPECT_DOUBLE_EQ(snapshot.columnMaxX, 72 + 8 * 6);
}

TEST(PDFSpeechText, TheColumnEdgesAreTheTenthAndNinetiethPercentileOfTheLongLines) {
    // n lines of eight letters (48 pt wide) at x = 10, 20, …, 10n, given bottom line first and right to left so
    // the edges must be sorted; a short line far to the left and right never counts while long ones exist.
    struct Case {
        int n;
        double minX, maxX;
    };
    for (const Case c : {Case{1, 10, 58}, Case{2, 10, 68}, Case{10, 20, 148}, Case{11, 20, 148}, Case{20, 30, 238}}) {
        SCOPED_TRACE(c.n);
        std::vector<std::tuple<QString, double, double>> lines;
        for (int i = c.n; i >= 1; --i) lines.emplace_back("abcdefgh", 10.0 * i, 100.0 + 20 * i);
        lines.emplace_back("ab", 1, 50);
        lines.emplace_back("cd", 590, 30);
        const auto snapshot = makePDFSpeechSnapshot({placedLines(lines)}, 0);
        ASSERT_EQ(snapshot.lines.size(), static_cast<std::size_t>(c.n) + 2);
        EXPECT_DOUBLE_EQ(snapshot.columnMinX, c.minX);
        EXPECT_DOUBLE_EQ(snapshot.columnMaxX, c.maxX);
    }
    // Only short lines: all of them place the column.
    const auto shortOnly = makePDFSpeechSnapshot({placedLines({{"ab", 40, 700}, {"cd", 100, 680}})}, 0);
    EXPECT_DOUBLE_EQ(shortOnly.columnMinX, 40);
    EXPECT_DOUBLE_EQ(shortOnly.columnMaxX, 112);
}

TEST(PDFSpeechText, TheHighlightLagsHalfASecondBehindTheSegmentsStart) {
    struct Case {
        double heard, duration, fraction;
    };
    for (const Case c : {Case{0, 2, 0}, Case{0.4, 2, 0}, Case{0.5, 2, 0}, Case{1.5, 2, 0.5}, Case{2.5, 2, 1}, Case{9, 2, 1},
                         Case{3, 0, 0}, Case{3, -1, 0}}) {
        SCOPED_TRACE(testing::Message() << c.heard << " of " << c.duration);
        EXPECT_DOUBLE_EQ(spokenFraction(c.heard, c.duration), c.fraction);
    }
    // Lines 2–6 of ten bytes each spoken in one second: the first half second still shows line 2, past it the
    // window moves on through the bytes.
    pdf::PDFSpeechSnapshot snapshot;
    for (int i = 0; i < 12; ++i) {
        snapshot.lines.push_back({i, 0, "123456789", QRectF(0, 0, 1, 1)});
        snapshot.lineStartOffsets.push_back(i * 10);
    }
    for (const auto& [heard, first] : {std::pair{0.45, 2}, std::pair{0.8, 3}, std::pair{1.4, 6}}) {
        SCOPED_TRACE(heard);
        const auto window = pdfReadingWindow(snapshot, 2, 6, 20, 70, spokenFraction(heard, 1));
        ASSERT_TRUE(window);
        EXPECT_EQ(window->firstLine, first);
    }
}

TEST(PDFSpeechText, LineOfAnOffset) {
    pdf::PDFSpeechSnapshot snapshot;
    for (int i = 0; i < 3; ++i) snapshot.lines.push_back({i, 0, "x", QRectF(0, 0, 1, 1)});
    snapshot.lineStartOffsets = {0, 10, 20};
    struct Case {
        int64_t offset;
        int line;
    };
    for (const Case c : {Case{0, 0}, Case{9, 0}, Case{10, 1}, Case{25, 2}, Case{-3, 0}}) EXPECT_EQ(lineID(snapshot, c.offset), c.line) << c.offset;
}

TEST(PDFSpeechText, TheHighlightStaysOnOnePage) {
    pdf::PDFSpeechSnapshot snapshot;
    // Lines 0–6 on page 0, line 7 alone on page 1; ten bytes a line.
    for (int i = 0; i < 8; ++i) {
        snapshot.lines.push_back({i, i < 7 ? 0 : 1, "123456789", QRectF(0, 0, 1, 1)});
        snapshot.lineStartOffsets.push_back(i * 10);
    }
    struct Case {
        int startLine, endLine;
        double fraction;
        int first, last, page;
    };
    for (const Case c : {Case{0, 7, 0, 0, 4, 0}, Case{5, 7, 0, 5, 6, 0}, Case{6, 6, 0, 5, 6, 0}, Case{7, 7, 0, 7, 7, 1},
                         Case{0, 1, 0.99, 1, 2, 0}}) {
        SCOPED_TRACE(c.startLine);
        const auto window = pdfReadingWindow(snapshot, c.startLine, c.endLine, c.startLine * 10, (c.endLine + 1) * 10 - 1,
                                             c.fraction);
        ASSERT_TRUE(window);
        EXPECT_EQ(window->firstLine, c.first);
        EXPECT_EQ(window->lastLine, c.last);
        EXPECT_EQ(window->pageIndex, c.page);
    }
}

}  // namespace
}  // namespace tessaril::reading
