#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <random>
#include <sstream>

#include "index/semantic/MarkdownChunker.hpp"

namespace tessaril::semantic {
namespace {

// Whitespace-separated words: a counter whose counts grow with the text, like a tokenizer's.
std::int64_t words(const std::string& text) {
    std::istringstream in(text);
    std::string word;
    std::int64_t count = 0;
    while (in >> word) ++count;
    return count;
}

ParsedDocument document(std::string text, std::optional<std::string> structure = std::nullopt,
                        std::string parserKind = "markdown") {
    ParsedDocument d;
    d.id = "doc";
    d.itemID = "item";
    d.contentVersion = 3;
    d.parserKind = std::move(parserKind);
    d.plainText = std::move(text);
    d.structuredJSON = std::move(structure);
    return d;
}

const platform::Clock::WallTime created{std::chrono::microseconds(1'700'000'000'000'500)};

TEST(MarkdownChunker, GoldenParagraphsWithOverlap) {
    MarkdownChunker chunker(6, 3);
    int calls = 0;
    auto counter = [&](const std::string& text) {
        ++calls;
        return words(text);
    };
    auto chunks = chunker.chunk(document("one two\n\nthree four\n\nfive six seven\n\neight"), counter, created);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].chunkText, "one two\n\n\nthree four");
    EXPECT_EQ(chunks[0].characterStart, 0);
    EXPECT_EQ(chunks[0].characterEnd, 20);
    EXPECT_EQ(chunks[0].tokenCount, 4);
    // The overlap ("three four") fits with the next paragraph; the last paragraph brings the count to exactly 6.
    EXPECT_EQ(chunks[1].chunkText, "three four\n\n\nfive six seven\n\n\neight");
    EXPECT_EQ(chunks[1].characterStart, 9);
    EXPECT_EQ(chunks[1].characterEnd, 42);
    EXPECT_EQ(chunks[1].tokenCount, 6);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_EQ(chunks[i].ordinal, static_cast<std::int64_t>(i));
        EXPECT_EQ(chunks[i].itemID, "item");
        EXPECT_EQ(chunks[i].parsedDocumentID, "doc");
        EXPECT_EQ(chunks[i].contentVersion, 3);
        EXPECT_EQ(chunks[i].createdAt, 1'700'000'000'001);  // 1,700,000,000,000.5 ms rounds away from zero
        EXPECT_EQ(chunks[i].sourceHash, MarkdownChunker::sourceHash(chunks[i].chunkText));
        EXPECT_EQ(chunks[i].sourceKind, "content");
        EXPECT_EQ(chunks[i].sourceHash.size(), 64u);
    }
    EXPECT_NE(chunks[0].id, chunks[1].id);
    EXPECT_EQ(MarkdownChunker::sourceHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    calls = 0;
    EXPECT_TRUE(chunker.chunk(document(" \n\t\n"), counter, created).empty());
    EXPECT_EQ(calls, 0);
}

TEST(MarkdownChunker, OverlongParagraphBecomesOverlappingPieces) {
    MarkdownChunker chunker(6, 3);
    auto chunks = chunker.chunk(document("w1 w2 w3 w4 w5 w6 w7 w8 w9 w10"), words, created);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].chunkText, "w1 w2 w3 w4 w5 w6 ");
    EXPECT_EQ(chunks[0].characterStart, 0);
    EXPECT_EQ(chunks[0].characterEnd, 18);
    EXPECT_EQ(chunks[1].chunkText, " w4 w5 w6 w7 w8 w9 ");
    EXPECT_EQ(chunks[1].characterStart, 8);
    EXPECT_EQ(chunks[2].chunkText, " w7 w8 w9 w10");
    EXPECT_EQ(chunks[2].characterEnd, 30);

    // Without overlap the pieces meet end to start.
    auto plain = MarkdownChunker(6, 0).chunk(document("w1 w2 w3 w4 w5 w6 w7 w8 w9 w10"), words, created);
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_EQ(plain[0].characterEnd, plain[1].characterStart);
}

TEST(MarkdownChunker, AHugeParagraphIsCutWithBoundedCounting) {
    // 200,000 words in one paragraph: the pieces are found without counting the rest of the paragraph again
    // and again (the whole text is counted a handful of times, not once per bisection step).
    std::string text;
    for (int i = 0; i < 200'000; ++i) text += "w ";
    std::int64_t counted = 0;
    auto counter = [&](const std::string& piece) {
        counted += static_cast<std::int64_t>(piece.size());
        return words(piece);
    };
    auto chunks = MarkdownChunker(512, 48).chunk(document(text), counter, created);
    ASSERT_FALSE(chunks.empty());
    for (const auto& chunk : chunks) EXPECT_LE(chunk.tokenCount, 512);
    EXPECT_LT(counted, static_cast<std::int64_t>(text.size()) * 40);
    // The same pieces a bisection over the whole rest gives: each piece holds 512 words, overlaps 48.
    EXPECT_EQ(chunks[0].tokenCount, 512);
    EXPECT_EQ(chunks[1].characterStart, chunks[0].characterEnd - 97);
}

// The pieces of one over-long paragraph as a plain bisection over the whole rest of the paragraph finds them.
std::vector<std::pair<std::size_t, std::size_t>> bisectedPieces(const std::string& text, std::int64_t maximum,
                                                                 std::int64_t overlap) {
    auto count = [&](std::size_t start, std::size_t end) { return words(text.substr(start, end - start)); };
    std::vector<std::pair<std::size_t, std::size_t>> pieces;
    std::size_t start = 0;
    const std::size_t end = text.size();
    while (start < end) {
        std::size_t lo = 1, hi = end - start, best = 1, length = 0;
        for (;;) {
            std::size_t mid = (lo + hi) / 2;
            if (count(start, start + mid) <= maximum) {
                if (mid < hi) best = mid, lo = mid + 1;
                else { length = mid; break; }
            } else if (lo < mid) {
                hi = mid - 1;
            } else {
                length = best;
                break;
            }
        }
        const std::size_t pieceEnd = start + length;
        pieces.emplace_back(start, pieceEnd);
        if (pieceEnd >= end) break;
        if (overlap <= 0) {
            start = pieceEnd;
            continue;
        }
        std::size_t slo = 0, shi = length, sbest = 0, suffix = 0;
        for (;;) {
            std::size_t mid = (slo + shi) / 2;
            if (count(pieceEnd - mid, pieceEnd) <= overlap) {
                if (mid < shi) sbest = mid, slo = mid + 1;
                else { suffix = mid; break; }
            } else if (slo < mid) {
                shi = mid - 1;
            } else {
                suffix = sbest;
                break;
            }
        }
        const std::size_t next = pieceEnd - suffix;
        start = next > start ? next : pieceEnd;
    }
    return pieces;
}

TEST(MarkdownChunker, BoundedSplittingFindsThePiecesOfAFullBisection) {
    std::mt19937 random(17);
    for (int round = 0; round < 20; ++round) {
        std::string text;
        const int length = 200 + static_cast<int>(random() % 600);
        while (static_cast<int>(text.size()) < length) {
            text += std::string(1 + random() % 6, static_cast<char>('a' + random() % 26));
            text += std::string(1 + random() % 3, ' ');
        }
        text.erase(text.find_last_not_of(' ') + 1);
        const std::int64_t maximum = 3 + static_cast<std::int64_t>(random() % 10);
        const std::int64_t overlap = static_cast<std::int64_t>(random() % 4);
        if (words(text) <= maximum) continue;
        auto chunks = MarkdownChunker(maximum, overlap).chunk(document(text), words, created);
        auto expected = bisectedPieces(text, maximum, overlap);
        ASSERT_EQ(chunks.size(), expected.size()) << round;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            EXPECT_EQ(static_cast<std::size_t>(chunks[i].characterStart), expected[i].first) << round << " " << i;
            EXPECT_EQ(static_cast<std::size_t>(chunks[i].characterEnd), expected[i].second) << round << " " << i;
        }
    }
}

TEST(MarkdownChunker, PiecesTheStoreWouldRefuseAreMended) {
    // One "character" that alone counts above the budget is still a piece; its count is clamped to the budget.
    auto counter = [](const std::string& text) -> std::int64_t { return text.find("X") != std::string::npos ? 900 : words(text); };
    auto chunks = MarkdownChunker(6, 0).chunk(document("X"), counter, created);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].tokenCount, 6);
    // A piece of white space only is left out; ordinals stay consecutive.
    std::string spaced = "a b c d e f" + std::string(40, ' ') + "g";
    auto spaceCounter = [](const std::string& text) -> std::int64_t { return static_cast<std::int64_t>(text.size()) / 4 + 1; };
    auto pieces = MarkdownChunker(6, 0).chunk(document(spaced), spaceCounter, created);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        EXPECT_FALSE(pieces[i].chunkText.find_first_not_of(' ') == std::string::npos) << i;
        EXPECT_EQ(pieces[i].ordinal, static_cast<std::int64_t>(i));
        EXPECT_GE(pieces[i].tokenCount, 1);
    }
}

// Paragraph bounds, overlap that only comes along when it fits, sections that never share a chunk.
TEST(MarkdownChunker, OverlapAndParagraphsAtTheirBounds) {
    const struct {
        const char* name;
        int maximum, overlap;
        const char* text;
        std::vector<std::string> chunkTexts;
        std::vector<std::int64_t> starts;
    } cases[] = {
        {"a single line feed keeps one paragraph", 2, 0, "a\nb\n\nc", {"a\nb", "c"}, {0, 5}},
        {"the whole chunk as overlap never fits with the paragraph that overflowed it", 6, 3, "a b c\n\nd e f g h",
         {"a b c", "d e f g h"}, {0, 7}},
        {"an overlap that counts its budget exactly comes along", 7, 3, "a b c d\n\ne f g\n\nh i",
         {"a b c d\n\n\ne f g", "e f g\n\n\nh i"}, {0, 9}},
        {"the chunk after pieces starts without overlap", 4, 2, "a b\n\nc d e f g\n\nh",
         {"a b", "c d e f ", " e f g\n", "h"}, {0, 5, 8, 16}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto chunks = MarkdownChunker(c.maximum, c.overlap).chunk(document(c.text), words, created);
        std::vector<std::string> texts;
        std::vector<std::int64_t> starts;
        for (const auto& chunk : chunks) {
            texts.push_back(chunk.chunkText);
            starts.push_back(chunk.characterStart);
        }
        EXPECT_EQ(texts, c.chunkTexts);
        EXPECT_EQ(starts, c.starts);
    }
    // Two equal texts: one hash, two ids.
    const auto twins = MarkdownChunker(2, 0).chunk(document("x y\n\nx y"), words, created);
    ASSERT_EQ(twins.size(), 2u);
    EXPECT_EQ(twins[0].sourceHash, twins[1].sourceHash);
    EXPECT_NE(twins[0].id, twins[1].id);
}

TEST(MarkdownChunker, ACounterErrorEndsTheCall) {
    int calls = 0;
    auto failing = [&](const std::string& text) -> std::int64_t {
        if (++calls == 3) throw std::runtime_error("tokenizer gone");
        return words(text);
    };
    EXPECT_THROW(MarkdownChunker(2, 1).chunk(document("a b\n\nc d\n\ne f"), failing, created), std::runtime_error);
}

// A chunk's pages at the label boundaries: the last label at or before its start, and the last at or before its
// exclusive end, so a chunk ending where the next label line begins reaches that page.
TEST(ChunkSourceStructure, PageRangesAtTheLabelBoundaries) {
    const std::vector<MarkdownChunker::PageMarker> pages{{10, 0}, {30, 1}};
    struct Row {
        std::size_t start, end;
        std::optional<std::int64_t> pageStart, pageEnd;
    };
    const Row rows[] = {
        {0, 5, std::nullopt, std::nullopt},  // wholly before the first label
        {0, 20, std::nullopt, 0},            // starts before the first label, ends on its page
        {0, 10, std::nullopt, 0},            // ends where the first label begins
        {12, 29, 0, 0},
        {12, 30, 0, 1},                      // ends where the next page's label begins
        {30, 40, 1, 1},                      // starts on the label
    };
    for (const Row& row : rows) {
        const auto location = MarkdownChunker::location(row.start, row.end, "text", pages, {}, {}, "pdfkit_vision");
        EXPECT_EQ(location.pageStart, row.pageStart) << row.start << "-" << row.end;
        EXPECT_EQ(location.pageEnd, row.pageEnd) << row.start << "-" << row.end;
        EXPECT_EQ(location.sourceKind, "content");
    }
    // Through the chunker: a text with an introduction before its first label is one chunk without a first page.
    auto chunks = MarkdownChunker(50, 0).chunk(document("intro\n[Page 1]\nalpha", std::nullopt, "pdf"), words, created);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_FALSE(chunks[0].pageStart);
    EXPECT_EQ(chunks[0].pageEnd, 0);
}

TEST(ChunkSourceStructure, PagesSheetsCellsHeadingsAndGraphemes) {
    MarkdownChunker chunker(4, 0);
    // Page labels and the page sources of the structure.
    const std::string pdf = "[Page 1]\nalpha beta\n\n[Page 2]\ngamma delta\n\n[Page 3]\nepsilon";
    auto pages = chunker.chunk(
        document(pdf, R"({"pages":[{"index":0,"source":"content"},{"index":1,"source":"ocr"},{"index":2,"source":"blank"}]})", "pdf"),
        words, created);
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[0].pageStart, 0);
    EXPECT_EQ(pages[0].sourceKind, "content");
    EXPECT_EQ(pages[1].pageStart, 1);
    EXPECT_EQ(pages[1].sourceKind, "ocr");
    EXPECT_EQ(pages.back().pageStart, 2);
    EXPECT_EQ(pages[0].pageEnd, 0);
    EXPECT_EQ(pages.back().sourceKind, "content");  // a blank page falls back to the default kind

    std::vector<MarkdownChunker::PageMarker> markers;
    std::vector<MarkdownChunker::SheetMarker> sheets;
    MarkdownChunker::scanMarkers("[Page 3]\n [Page 4]\n[Page ]\n[Sheet ]\n[Sheet 1] Name\n[Page -2]", markers, sheets);
    ASSERT_EQ(markers.size(), 2u);
    EXPECT_EQ(markers[0].pageIndex, 2);
    EXPECT_EQ(markers[1].pageIndex, -3);
    ASSERT_EQ(sheets.size(), 1u);
    EXPECT_EQ(sheets[0].name, "");

    // Label lines end at line feeds only, and their offsets count characters: a CR LF pair is one character
    // and no line end, an emoji with a skin tone is one character.
    struct MarkerCase {
        std::string text;
        std::vector<std::pair<std::size_t, std::int64_t>> pages;  // offset, page index
        std::vector<std::pair<std::size_t, std::string>> sheets;
    };
    const std::vector<MarkerCase> markerCases{
        {"[Page 1]\r\nx\r\n[Page 2]", {}, {}},
        {"a\r\nb\n[Page 5]", {{4, 4}}, {}},
        {"\U0001F44D\U0001F3FD\n[Sheet S]\n[Page +2]\n", {{12, 1}}, {{2, "S"}}},
        {"[Page 1]\n\n[Page x]\n[Page 2] \n[Page 3]", {{0, 0}, {29, 2}}, {}},
    };
    for (const auto& c : markerCases) {
        std::vector<MarkdownChunker::PageMarker> foundPages;
        std::vector<MarkdownChunker::SheetMarker> foundSheets;
        MarkdownChunker::scanMarkers(c.text, foundPages, foundSheets);
        std::vector<std::pair<std::size_t, std::int64_t>> pageList;
        for (const auto& m : foundPages) pageList.emplace_back(m.offset, m.pageIndex);
        std::vector<std::pair<std::size_t, std::string>> sheetList;
        for (const auto& m : foundSheets) sheetList.emplace_back(m.offset, m.name);
        EXPECT_EQ(pageList, c.pages) << c.text;
        EXPECT_EQ(sheetList, c.sheets) << c.text;
    }
    // A chunk of a text with CR LF line ends has no page, although its text holds a label.
    auto crlf = MarkdownChunker(50, 0).chunk(document("intro\r\n[Page 2]\r\nbody", std::nullopt, "pdf"), words, created);
    ASSERT_EQ(crlf.size(), 1u);
    EXPECT_FALSE(crlf[0].pageStart);
    EXPECT_FALSE(crlf[0].pageEnd);

    // Sheets and cell ranges in text order.
    auto sheet = MarkdownChunker(50, 0).chunk(document("[Sheet Budget]\nA2: 1\nC9: 2\nA3: 3", std::nullopt, "ooxml"), words, created);
    ASSERT_EQ(sheet.size(), 1u);
    EXPECT_EQ(sheet[0].sheetName, "Budget");
    EXPECT_EQ(sheet[0].cellRange, "A2:A3");
    EXPECT_EQ(sheet[0].sourceKind, "sheet");
    EXPECT_EQ(MarkdownChunker::cellRange("B7: x"), "B7");
    EXPECT_FALSE(MarkdownChunker::cellRange("b7: x\n 7A: y"));
    // Cell lines start after any line terminator, not only after a line feed.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cellCases{
        {"A1: x\r\nB2: y", "A1:B2"},
        {"A1: x\u2028C3: y\u0085D4: z", "A1:D4"},
        {"note A1: x", std::nullopt},
        {"AB12:", "AB12"},
    };
    for (const auto& [text, range] : cellCases) EXPECT_EQ(MarkdownChunker::cellRange(text), range) << text;

    // Headings from the structure JSON: titles found in order, level 3 under level 1 skips the empty slot.
    const std::string note = "Intro text\nTop\nbody one\nDeep\nbody two\nMiddle\nbody three";
    auto sections = MarkdownChunker::sections(
        note, R"({"headings":[{"level":1,"title":"Top","line":2},{"level":3,"title":"Deep"},{"level":7,"title":"body"},{"level":2,"title":"Middle"}]})");
    ASSERT_EQ(sections.size(), 4u);
    EXPECT_EQ(sections[0].headingPath, "");
    EXPECT_EQ(sections[1].headingPath, "Top");
    EXPECT_EQ(sections[1].range.start, 11u);
    EXPECT_EQ(sections[2].headingPath, "Top / Deep");
    EXPECT_EQ(sections[3].headingPath, "Top / Middle");

    // Titles match whole characters, canonically equivalent ones alike: a composed title is found in decomposed
    // text and the reverse, but not as the start of a letter with a combining accent, nor after the line feed
    // inside a CR LF pair.
    struct TitleCase {
        std::string title;
        std::string text;
        std::vector<std::pair<std::string, std::size_t>> sections;  // heading path, start
    };
    const std::vector<TitleCase> titleCases{
        {"e", "x\ne\u0301tude\ne more", {{"", 0}, {"e", 8}}},
        {"e", "x\netude", {{"", 0}, {"e", 2}}},
        {"Top", "intro\r\nTop\nbody", {{"", 0}}},
        {"Top", "intro\r\nTop\nTop again", {{"", 0}, {"Top", 10}}},
        {"\u00C9tude", "x\nE\u0301tude\nbody", {{"", 0}, {"\u00C9tude", 2}}},
        {"E\u0301tude", "\u00C9tude\nbody", {{"E\u0301tude", 0}}},
        {"Caf\u00E9", "intro\nCafe\u0301 menu", {{"", 0}, {"Caf\u00E9", 6}}},
        {"\uD55C", "x\n\u1112\u1161\u11AB", {{"", 0}, {"\uD55C", 2}}},  // Hangul syllable and its jamo
    };
    for (const auto& c : titleCases) {
        SCOPED_TRACE(c.text);
        std::vector<std::pair<std::string, std::size_t>> found;
        const std::string structure = nlohmann::json{{"headings", {{{"level", 1}, {"title", c.title}}}}}.dump();
        for (const auto& section : MarkdownChunker::sections(c.text, structure))
            found.emplace_back(section.headingPath, section.range.start);
        EXPECT_EQ(found, c.sections);
    }

    // Heading lines when the structure holds none.
    auto lines = MarkdownChunker::sections("# A\ntext\n#B\n####### C\n#  \nmore\n## D\nend", R"({"headings":[]})");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].headingPath, "A");
    EXPECT_EQ(lines[1].headingPath, "");  // "#  " is a heading with an empty title
    EXPECT_EQ(lines[2].headingPath, "D");
    // CR LF line ends are no line feeds: the whole text is one line and one section.
    EXPECT_EQ(MarkdownChunker::sections("# A\r\ntext\r\n# B", std::nullopt).size(), 1u);

    // An emoji with a skin tone is one character of the offsets.
    auto emoji = MarkdownChunker(3, 0).chunk(document("👍🏽 ok\n\nnext para here\n\nlast"), words, created);
    ASSERT_GE(emoji.size(), 2u);
    EXPECT_EQ(emoji[1].characterStart, 6);

    // A picture's recognised text takes the source kind "ocr".
    auto ocr = chunker.chunk(document("seen text", std::nullopt, "vision_image_ocr"), words, created);
    ASSERT_EQ(ocr.size(), 1u);
    EXPECT_EQ(ocr[0].sourceKind, "ocr");
}

}  // namespace
}  // namespace tessaril::semantic
