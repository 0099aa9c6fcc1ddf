// The markup vocabulary, line rectangles and run arithmetic: plain values, no files.

#include <gtest/gtest.h>

#include "pdf/PDFAnnotationIndex.hpp"
#include "pdf/PDFAnnotationModel.hpp"
#include "pdf/PDFMarkupDocument.hpp"
#include "pdf/PDFMarkupFactory.hpp"
#include "pdf/PDFMarkupVocabulary.hpp"
#include "pdf/PDFNotes.hpp"

namespace tessaril::pdf {
namespace {

namespace Factory = PDFMarkupAnnotationFactory;
using C = PDFMarkupColor;

TEST(PDFMarkupVocabulary, ParsingAcceptsOnlyTheRawValues) {
    EXPECT_EQ(parseMarkupColor(7), std::nullopt);
    EXPECT_EQ(parseMarkupColor(-1), std::nullopt);
    EXPECT_EQ(parseMarkupColor(6), C::black);
    EXPECT_EQ(parseMarkupTool("strikeout"), std::nullopt);
    EXPECT_EQ(parseMarkupTool("strikeOut"), PDFMarkupTool::strikeOut);
    EXPECT_EQ(parseAnnotationCategory("strikeout"), std::nullopt);
    EXPECT_EQ(toolOf(PDFAnnotationCategory::note), std::nullopt);
    EXPECT_EQ(colorChoices(PDFMarkupTool::highlight).size(), 6u);
    EXPECT_EQ(colorChoices(PDFMarkupTool::underline).size(), 7u);
    EXPECT_EQ(accessibilityIdentifier(PDFMarkupTool::strikeOut), "preview.pdf.markup.strikeOut");
}

// The squiggly style's icon starts with a rise, as the squiggly line under text does.
TEST(PDFMarkupVocabulary, TheSquigglyIconRisesFirst) {
    const QImage icon = underlineStyleIcon(PDFUnderlineStyle::squiggly, Qt::black, 4);
    ASSERT_EQ(icon.size(), QSize(64, 64));
    // At x = 2.7 the first wave passes 0.56 above the middle line (y = 8, downwards).
    EXPECT_GT(qAlpha(icon.pixel(11, 28)), 0);
    EXPECT_EQ(qAlpha(icon.pixel(11, 36)), 0);
    const QImage straight = underlineStyleIcon(PDFUnderlineStyle::straight, Qt::black, 4);
    EXPECT_GT(qAlpha(straight.pixel(32, 32)), 0);
    EXPECT_EQ(qAlpha(straight.pixel(32, 28)), 0);
}

TEST(PDFMarkupVocabulary, DerivedRenderings) {
    const QColor blue = highlightAnnotationColor(C::blue);
    EXPECT_NEAR(blue.redF(), 0.8353, 0.0001);
    EXPECT_NEAR(blue.greenF(), 0.9259, 0.0001);
    EXPECT_NEAR(blue.blueF(), 0.9868, 0.0001);
    EXPECT_NEAR(halfShadeColor(C::yellow).redF() * 255, 127.5, 0.01);
    EXPECT_NEAR(highlightAnnotationColor(C::black).redF(), 0.6344, 0.0001);
}

TEST(PDFMarkupVocabulary, NearestColour) {
    for (C c : kAllMarkupColors) {
        for (const QColor& r : {lightColor(c), lineColor(c), highlightAnnotationColor(c), halfShadeColor(c)}) {
            // Black's light and line renderings are the same grey; every rendering maps back to its colour.
            EXPECT_EQ(nearestMarkupColor(r), c) << rawValue(c) << " " << r.name().toStdString();
        }
    }
    EXPECT_EQ(nearestMarkupColor(Qt::black), C::black);
    EXPECT_EQ(nearestMarkupColor(QColor::fromRgbF(1, 1, 0)), C::yellow);
}

TEST(PDFMarkupVocabulary, PreferencesFromStoredNumbers) {
    struct Case {
        std::map<std::string, double> dictionary;
        PDFTextMarkupPreferences expected;
    };
    const PDFTextMarkupPreferences d;
    auto with = [&](auto change) {
        PDFTextMarkupPreferences p;
        change(p);
        return p;
    };
    const std::vector<Case> cases = {
        {{}, d},
        {{{"pdf_markup_highlight_color", 4.5}}, with([](auto& p) { p.highlightColor = C::cyan; })},
        {{{"pdf_markup_highlight_color", 6.5}}, d},
        {{{"pdf_markup_highlight_color", -0.4}}, with([](auto& p) { p.highlightColor = C::yellow; })},
        {{{"pdf_markup_highlight_color", std::nan("")}}, d},
        {{{"pdf_markup_highlight_color", 1e300}}, d},
        {{{"pdf_markup_underline_style", 1.2}}, with([](auto& p) { p.underlineStyle = PDFUnderlineStyle::squiggly; })},
        {{{"pdf_markup_underline_style", 0.5}}, with([](auto& p) { p.underlineStyle = PDFUnderlineStyle::squiggly; })},
        {{{"pdf_markup_underline_style", 2}}, d},
        {{{"pdf_markup_strikeOut_color", 3}, {"pdf_markup_underline_color", 0}},
         with([](auto& p) { p.strikeOutColor = C::pink; p.underlineColor = C::yellow; })},
    };
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(PDFTextMarkupPreferences::fromDictionary(cases[i].dictionary), cases[i].expected) << i;
    const auto defaults = d.dictionaryRepresentation();
    EXPECT_EQ(defaults.at("pdf_markup_highlight_color"), 2.0);
    EXPECT_EQ(defaults.at("pdf_markup_underline_color"), 6.0);
    PDFTextMarkupPreferences some{C::purple, C::green, C::cyan, PDFUnderlineStyle::squiggly};
    EXPECT_EQ(PDFTextMarkupPreferences::fromDictionary(some.dictionaryRepresentation()), some);
}

TEST(PDFAnnotationModel, KindsIgnoreCaseAndSlashes) {
    struct Case {
        const char* subtype;
        PDFMarkupKind kind;
    };
    for (const Case& c : std::initializer_list<Case>{{"Highlight", PDFMarkupKind::highlight},
                                                   {"/Highlight", PDFMarkupKind::highlight},
                                                   {"//StrikeOut/", PDFMarkupKind::strikeOut},
                                                   {"Squiggly", PDFMarkupKind::squiggly},
                                                   {"Text", PDFMarkupKind::note},
                                                   {"Ink", PDFMarkupKind::none},
                                                   {"", PDFMarkupKind::none}}) {
        PDFAnnotation a;
        a.subtype = c.subtype;
        EXPECT_EQ(markupKind(a), c.kind) << c.subtype;
    }
    PDFAnnotation squiggly;
    squiggly.subtype = "Squiggly";
    EXPECT_TRUE(annotationMatchesTool(squiggly, PDFMarkupTool::underline));
    EXPECT_FALSE(annotationMatchesTool(squiggly, PDFMarkupTool::highlight));
}

TEST(PDFAnnotationModel, LineRectanglesFromQuadPointsAndStoredJSON) {
    PDFAnnotation a;
    a.subtype = "Underline";
    a.bounds = QRectF(10, 10, 100, 40);
    auto quad = [](QRectF r) {
        return std::vector<QPointF>{{r.left(), r.bottom()}, {r.right(), r.bottom()}, {r.left(), r.top()}, {r.right(), r.top()}};
    };
    for (auto p : quad(QRectF(10, 30, 100, 12))) a.quadPoints.push_back(p);
    for (auto p : quad(QRectF(10, 10, 60, 12))) a.quadPoints.push_back(p);
    EXPECT_EQ(markupLineRects(a).size(), 2u);
    a.quadPoints.push_back({1, 1});  // a trailing short group is ignored
    EXPECT_EQ(markupLineRects(a).size(), 2u);
    a.quadPoints.resize(3);
    ASSERT_EQ(markupLineRects(a).size(), 1u);
    EXPECT_EQ(markupLineRects(a)[0], a.bounds);

    PDFAnnotation s;
    s.subtype = "Squiggly";
    s.contents = *encodeLineRects({QRectF(72, 640.5, 211.3, 11.8)});
    ASSERT_EQ(markupLineRects(s).size(), 1u);
    EXPECT_EQ(markupLineRects(s)[0], QRectF(72, 640.5, 211.3, 11.8));
    s.contents = "[]";
    EXPECT_TRUE(markupLineRects(s).empty());  // no page lines given
    s.contents = R"([{"x":1,"y":2,"width":3,"height":0}])";
    ASSERT_TRUE(storedLineRects(s).has_value());
    EXPECT_TRUE(storedLineRects(s)->empty());
    s.contents = R"([{"x":1,"y":2,"width":3}])";
    EXPECT_FALSE(storedLineRects(s).has_value());
    EXPECT_FALSE(encodeLineRects({QRectF(0, 0, std::nan(""), 1)}).has_value());
}

// A squiggly underline whose contents hold no rectangles falls back to the page's lines under its bounds (only
// those with an area); stored rectangles that all lack an area leave it without lines, so it draws nothing.
TEST(PDFAnnotationModel, ASquigglyWithoutStoredLinesTakesThePageLinesUnderIt) {
    const std::vector<QRectF> pageLines{QRectF(72, 700, 200, 12), QRectF(72, 690, 0, 12), QRectF(72, 680, 150, 12)};
    std::vector<QRectF> asked;
    const PageLinesProvider lines = [&](const QRectF& bounds) {
        asked.push_back(bounds);
        return pageLines;
    };
    const struct {
        const char* name;
        std::optional<QString> contents;
        std::vector<QRectF> expected;
    } cases[] = {
        {"no contents", std::nullopt, {pageLines[0], pageLines[2]}},
        {"an empty array", QStringLiteral("[]"), {pageLines[0], pageLines[2]}},
        {"a comment", QStringLiteral("Check this wording"), {pageLines[0], pageLines[2]}},
        {"an array of something else", QStringLiteral("[1, 2]"), {pageLines[0], pageLines[2]}},
        {"stored lines", QStringLiteral(R"([{"height":11.8,"width":211.3,"y":640.5,"x":72}])"), {QRectF(72, 640.5, 211.3, 11.8)}},
        {"stored lines without an area", QStringLiteral(R"([{"x":72,"y":640,"width":100,"height":0}])"), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PDFAnnotation s;
        s.subtype = "/squiggly";
        s.bounds = QRectF(70, 676, 210, 40);
        s.contents = c.contents;
        asked.clear();
        EXPECT_EQ(markupLineRects(s, lines), c.expected);
        if (c.expected.size() == 2) EXPECT_EQ(asked, std::vector<QRectF>{s.bounds});
    }
}

TEST(PDFAnnotationModel, LineRectangleComparison) {
    const QRectF a(10, 100, 50, 10), b(10, 80, 40, 10);
    EXPECT_TRUE(lineRectsMatch({a, b}, {b, a}));
    EXPECT_TRUE(lineRectsMatch({a}, {a}));
    EXPECT_TRUE(lineRectsMatch({a}, {a.translated(1.5, 0)}));
    EXPECT_FALSE(lineRectsMatch({a}, {a.translated(0, 1.6)}));
    // Each edge on its own: 1.5 points apart still match, 1.6 do not.
    const struct {
        const char* edge;
        QMarginsF by;  // how far each edge moves out
    } edges[] = {{"left", {1, 0, 0, 0}}, {"top", {0, 1, 0, 0}}, {"right", {0, 0, 1, 0}}, {"bottom", {0, 0, 0, 1}}};
    for (const auto& e : edges) {
        SCOPED_TRACE(e.edge);
        EXPECT_TRUE(lineRectsMatch({a, b}, {a + e.by * 1.5, b}));
        EXPECT_FALSE(lineRectsMatch({a, b}, {a + e.by * 1.6, b}));
        EXPECT_FALSE(lineRectsMatch({a, b}, {a, b - e.by * 1.6}));
    }
    EXPECT_FALSE(lineRectsMatch({}, {}));
    EXPECT_FALSE(lineRectsMatch({a}, {a, b}));
}

TEST(PDFAnnotationModel, SquigglyWaves) {
    struct Case {
        QRectF line;
        int segments;
        double amplitude;
    };
    for (const Case& c : std::initializer_list<Case>{{QRectF(0, 10, 100, 10), 46, 0.75},
                                                   {QRectF(0, 10, 300, 40), 75, 1.5},
                                                   {QRectF(0, 10, 1, 10), 1, 0.75}}) {
        const auto wave = squigglyWave(c.line);
        EXPECT_EQ(wave.segments, c.segments);
        EXPECT_DOUBLE_EQ(wave.amplitude, c.amplitude);
        EXPECT_DOUBLE_EQ(wave.start.y(), 8);  // 2 points below the line
    }
}

PDFPageText latinPage(const QString& text) {
    // One glyph box of 6 × 10 per character on one line.
    std::vector<PDFPageText::Word> words;
    for (const QString& w : text.split(u' ')) {
        PDFPageText::Word word{w, {}, true};
        words.push_back(word);
    }
    double x = 0;
    for (auto& word : words) {
        for (qsizetype i = 0; i < word.text.size(); ++i, x += 6) word.glyphs.emplace_back(x, 100, 6, 10);
        x += 6;
    }
    return PDFPageText::fromLines({words}, QSizeF(600, 800));
}

TEST(PDFMarkupFactory, Trimming) {
    const auto page = latinPage(QStringLiteral("ab cdef gh"));
    // "ab cdef gh\n": " cdef\n"-like ranges trim to the word.
    EXPECT_EQ(Factory::trimmedTextRange({2, 6}, page), (PDFTextRange{3, 4}));
    EXPECT_EQ(Factory::trimmedTextRange({2, 1}, page), std::nullopt);
    EXPECT_EQ(Factory::trimmedTextRange({0, 40}, page), std::nullopt);  // beyond the text: rejected, not clipped
    EXPECT_EQ(Factory::trimmedTextRange({0, 0}, page), std::nullopt);
    const auto emoji = PDFPageText::fromLines({{PDFPageText::Word{QStringLiteral("😀"), {}, true}}}, QSizeF(10, 10));
    EXPECT_EQ(Factory::trimmedTextRange({0, 3}, emoji), (PDFTextRange{0, 2}));
    // "ab cdef  \n😀 😀 x\n": the emoji are two code units each, at 10 and 13.
    using W = PDFPageText::Word;
    const auto lines = PDFPageText::fromLines({{W{"ab", {}, true}, W{"cdef", {}, true}, W{" ", {}, false}},
                                               {W{QStringLiteral("😀"), {}, true}, W{QStringLiteral("😀"), {}, true}, W{"x", {}, false}}},
                                              QSizeF(600, 800));
    ASSERT_EQ(lines.text(), QStringLiteral("ab cdef  \n😀 😀 x\n"));
    const struct {
        const char* name;
        PDFTextRange range;
        std::optional<PDFTextRange> trimmed;
    } rows[] = {
        {"spaces and a line break only", {7, 3}, std::nullopt},
        {"a space, a word, spaces and a line break", {2, 8}, PDFTextRange{3, 4}},
        {"a space, an emoji and a space", {12, 4}, PDFTextRange{13, 2}},
        {"an emoji first, then a space", {10, 3}, PDFTextRange{10, 2}},
        {"one unit past the text", {10, 9}, std::nullopt},
    };
    for (const auto& row : rows) EXPECT_EQ(Factory::trimmedTextRange(row.range, lines), row.trimmed) << row.name;
}

TEST(PDFMarkupFactory, FlatteningRuns) {
    using S = PDFHighlightSpan;
    auto s = [](int at, int length, C color) { return S{{at, length}, color, PDFUnderlineStyle::straight}; };
    struct Case {
        std::vector<S> in;
        std::vector<S> out;
    };
    for (const Case& c : std::vector<Case>{
             {{s(0, 10, C::yellow), s(5, 10, C::blue)}, {s(0, 5, C::yellow), s(5, 10, C::blue)}},
             {{s(5, 10, C::blue), s(0, 10, C::yellow)}, {s(0, 10, C::yellow), s(10, 5, C::blue)}},
             {{s(0, 5, C::yellow), s(5, 5, C::yellow)}, {s(0, 10, C::yellow)}},
             {{s(0, 5, C::yellow), s(8, 2, C::yellow)}, {s(0, 5, C::yellow), s(8, 2, C::yellow)}},
             {{s(3, 0, C::yellow)}, {}},
         }) {
        EXPECT_EQ(Factory::flattenedSpans(c.in), c.out);
    }
}

TEST(PDFMarkupFactory, FullyMarked) {
    auto s = [](int at, int length, C color, PDFUnderlineStyle style = PDFUnderlineStyle::straight) {
        return PDFHighlightSpan{{at, length}, color, style};
    };
    const auto straight = PDFUnderlineStyle::straight;
    EXPECT_TRUE(Factory::isFullyMarked({{10, 5}}, {s(8, 4, C::blue), s(12, 6, C::blue)}, PDFMarkupTool::highlight, false, C::blue, straight));
    EXPECT_FALSE(Factory::isFullyMarked({{10, 5}}, {s(8, 4, C::blue), s(13, 6, C::blue)}, PDFMarkupTool::highlight, false, C::blue, straight));
    EXPECT_FALSE(Factory::isFullyMarked({{10, 5}}, {s(8, 10, C::pink)}, PDFMarkupTool::highlight, true, C::blue, straight));
    EXPECT_TRUE(Factory::isFullyMarked({{10, 5}}, {s(8, 10, C::pink, PDFUnderlineStyle::squiggly)}, PDFMarkupTool::underline, true, C::blue, straight));
    EXPECT_FALSE(Factory::isFullyMarked({{10, 5}}, {s(8, 10, C::pink, PDFUnderlineStyle::squiggly)}, PDFMarkupTool::underline, false, C::blue, straight));
    EXPECT_TRUE(Factory::isFullyMarked({}, {}, PDFMarkupTool::highlight, false, C::blue, straight));
    EXPECT_FALSE(Factory::isFullyMarked({{10, 5}}, {}, PDFMarkupTool::highlight, false, C::blue, straight));
}

TEST(PDFMarkupFactory, NewAnnotationGeometry) {
    const auto a = Factory::makeAnnotation(PDFMarkupTool::highlight, PDFUnderlineStyle::straight, C::blue,
                                           QRectF(100, 200, 50, 12), {QRectF(100, 200, 50, 12)}, QStringLiteral("n"));
    // Absolute points: top left, top right, bottom left, bottom right.
    EXPECT_EQ(a.quadPoints, (std::vector<QPointF>{{100, 212}, {150, 212}, {100, 200}, {150, 200}}));
    EXPECT_EQ(a.userName, "Tessaril");
    EXPECT_EQ(a.subtype, "Highlight");
    const auto page = latinPage(QStringLiteral("one two three"));
    const auto squiggly = Factory::lineRects({4, 3}, page, PDFMarkupTool::underline, PDFUnderlineStyle::squiggly);
    const auto plain = Factory::lineRects({4, 3}, page, PDFMarkupTool::underline, PDFUnderlineStyle::straight);
    ASSERT_TRUE(squiggly && plain);
    EXPECT_DOUBLE_EQ(squiggly->bounds.height(), plain->bounds.height() + 8);
    EXPECT_EQ(squiggly->lineRects, plain->lineRects);
    // The squiggly's points are its line's corners, 4 points inside the taller bounds at the top and the bottom.
    const auto wave = Factory::makeAnnotation(PDFMarkupTool::underline, PDFUnderlineStyle::squiggly, C::blue,
                                              squiggly->bounds, squiggly->lineRects, QStringLiteral("n"));
    EXPECT_EQ(wave.subtype, "Squiggly");
    const QRectF line = squiggly->lineRects.at(0);
    EXPECT_EQ(wave.quadPoints, (std::vector<QPointF>{line.bottomLeft(), line.bottomRight(), line.topLeft(), line.topRight()}));
    EXPECT_DOUBLE_EQ(wave.quadPoints[0].y() - squiggly->bounds.top(), line.height() + 4);
    EXPECT_DOUBLE_EQ(wave.quadPoints[2].y() - squiggly->bounds.top(), 4);
    const QString name = Factory::freshMarkupName();
    EXPECT_EQ(name.size(), 52);
    EXPECT_TRUE(name.startsWith("tessaril-markup-"));
    EXPECT_EQ(name.mid(16), name.mid(16).toUpper());
}

// Lines of words, 6 × 10 per character, each line 20 below the one before it, starting at y = 700.
PDFPageText pageOfLines(const std::vector<QString>& lines) {
    std::vector<std::vector<PDFPageText::Word>> words;
    for (size_t l = 0; l < lines.size(); ++l) {
        const double y = 700 - 20.0 * static_cast<double>(l);
        double x = 0;
        std::vector<PDFPageText::Word> line;
        for (const QString& w : lines[l].split(u' ')) {
            PDFPageText::Word word{w, {}, true};
            for (qsizetype i = 0; i < w.size(); ++i, x += 6) word.glyphs.emplace_back(x, y, 6, 10);
            x += 6;
            line.push_back(word);
        }
        words.push_back(line);
    }
    return PDFPageText::fromLines(words, QSizeF(600, 800));
}

// The text an annotation covers: from the first to the last character whose box centre lies in one of its
// line rectangles (minimum edges inside, maximum edges outside), with whatever lies between them.
TEST(PDFMarkupFactory, TheTextRangeOfAnAnnotationRunsFromTheFirstToTheLastCoveredCentre) {
    // "alpha beta\ngamma delta\n": "beta" is 6..9 at x 36..60, "gamma" 11..15 on the line below (y 680).
    const PDFPageText text = pageOfLines({QStringLiteral("alpha beta"), QStringLiteral("gamma delta")});
    ASSERT_EQ(text.text().mid(6, 4), "beta");
    const auto covering = [](const std::vector<QRectF>& rects) {
        QRectF bounds;
        for (const QRectF& r : rects) bounds = bounds.isNull() ? r : bounds.united(r);
        return Factory::makeAnnotation(PDFMarkupTool::highlight, PDFUnderlineStyle::straight, C::yellow, bounds, rects,
                                       QStringLiteral("n"));
    };
    const struct {
        const char* name;
        std::vector<QRectF> rects;
        std::optional<PDFTextRange> expected;
    } rows[] = {
        {"one word", {QRectF(36, 700, 24, 10)}, PDFTextRange{6, 4}},
        {"two lines, with the line break between", {QRectF(36, 700, 24, 10), QRectF(0, 680, 30, 10)}, PDFTextRange{6, 10}},
        // "b" has its centre at x 39, "e" at 45.
        {"a centre on the left edge", {QRectF(39, 700, 3, 10)}, PDFTextRange{6, 1}},
        {"a centre on the right edge", {QRectF(33, 700, 6, 10)}, std::nullopt},
        {"a centre on the bottom edge", {QRectF(36, 705, 24, 10)}, PDFTextRange{6, 4}},
        {"a centre on the top edge", {QRectF(36, 695, 24, 10)}, std::nullopt},
        {"no character under it", {QRectF(300, 300, 10, 10)}, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Factory::textRange(covering(row.rects), text), row.expected);
    }
    // A geometry passed in is the one searched: the page's own characters are not read again.
    const auto overBeta = covering({QRectF(36, 700, 24, 10)});
    const std::vector<Factory::TextGeometry> none;
    EXPECT_EQ(Factory::textRange(overBeta, text, &none), std::nullopt);
    const std::vector<Factory::TextGeometry> onlyE{{PDFTextRange{7, 1}, QRectF(42, 700, 6, 10)}};
    EXPECT_EQ(Factory::textRange(overBeta, text, &onlyE), (PDFTextRange{7, 1}));
}

// The list's snippets: every marked line read as its own line, white space collapsed; entries in reading
// order (higher first, then further left); the placeholders for markup without text and empty notes.
TEST(PDFAnnotationIndex, SnippetsReadEveryMarkedLineInReadingOrder) {
    const PDFPageText text = pageOfLines({QStringLiteral("alpha beta"), QStringLiteral("gamma delta")});
    auto markup = [](const char* subtype, QRectF bounds) {
        auto a = std::make_shared<PDFAnnotation>();
        a->subtype = subtype;
        a->bounds = bounds;
        a->color = lightColor(C::yellow);
        return a;
    };
    PDFMarkupDocument::Page page;
    page.size = QSizeF(600, 800);
    // Without quadrilateral points the bounds are its one rectangle, here over both lines.
    page.annotations.push_back(markup("Highlight", QRectF(0, 680, 200, 30)));
    page.annotations.push_back(markup("Highlight", QRectF(300, 100, 10, 10)));   // over no text
    page.annotations.push_back(markup("/HIGHLIGHT/", QRectF(36, 700, 24, 10)));  // "beta", higher up
    page.annotations.push_back(markup("Highlight", QRectF(0, 700, 30, 10)));     // "alpha", same middle, further left
    page.annotations.push_back(markup("Underline", QRectF(0, 700, 30, 10)));
    auto note = markup("Text", QRectF(10, 10, 36, 36));
    page.annotations.push_back(note);
    // A note of spaces only is listed with its spaces, not as an empty note.
    auto spaces = markup("Text", QRectF(60, 10, 36, 36));
    spaces->contents = QStringLiteral("   ");
    page.annotations.push_back(spaces);
    PDFMarkupDocument document({page}, [text](int) { return text; });

    const auto highlights = annotationIndexEntries(document, PDFMarkupTool::highlight);
    std::vector<QString> snippets;
    for (const auto& entry : highlights) snippets.push_back(entry.snippet);
    EXPECT_EQ(snippets, (std::vector<QString>{QStringLiteral("alpha"), QStringLiteral("beta"),
                                              QStringLiteral("alpha beta gamma delta"),
                                              localizedText("无可提取的标注文字")}));
    const auto notes = annotationIndexEntries(document, std::nullopt);
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].snippet, localizedText("空白便笺"));
    EXPECT_TRUE(notes[0].textRects.empty());
    EXPECT_EQ(notes[1].snippet, QStringLiteral("   "));
    EXPECT_FALSE(notes[1].snippetIsPlaceholder);
}

// Every kind of white space collapses, the ideographic and the no-break space as well as the plain one.
TEST(PDFAnnotationIndex, SnippetsCollapseEveryKindOfWhiteSpace) {
    const PDFPageText text = pageOfLines({QStringLiteral("\u7532\u3000\u3000\u4E59\u00A0\u4E19 end")});
    PDFMarkupDocument::Page page;
    page.size = QSizeF(600, 800);
    auto a = std::make_shared<PDFAnnotation>();
    a->subtype = "Highlight";
    a->bounds = QRectF(0, 700, 200, 10);
    a->color = lightColor(C::yellow);
    page.annotations.push_back(a);
    PDFMarkupDocument document({page}, [text](int) { return text; });
    const auto entries = annotationIndexEntries(document, PDFMarkupTool::highlight);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].snippet, QStringLiteral("\u7532 \u4E59 \u4E19 end"));
}

// The underline list holds underline and squiggly annotations, their type read without surrounding slashes and
// in any case; a squiggly one is drawn wavy. The page comes first: a low annotation of page 1 stays before a
// high one of page 2.
TEST(PDFAnnotationIndex, TheUnderlineListTakesSquigglyMarksInPageOrder) {
    const PDFPageText text = pageOfLines({QStringLiteral("alpha beta"), QStringLiteral("gamma delta")});
    auto markup = [](const char* subtype, QRectF bounds) {
        auto a = std::make_shared<PDFAnnotation>();
        a->subtype = subtype;
        a->bounds = bounds;
        a->color = lightColor(C::blue);
        return a;
    };
    PDFMarkupDocument::Page first, second;
    first.size = second.size = QSizeF(600, 800);
    first.annotations.push_back(markup("Underline", QRectF(0, 680, 30, 10)));        // "gamma", low on page 1
    first.annotations.push_back(markup("/SQUIGGLY/", QRectF(0, 700, 30, 10)));       // "alpha", above it
    first.annotations.push_back(markup("Highlight", QRectF(36, 700, 24, 10)));       // another kind
    first.annotations.push_back(markup("StrikeOut", QRectF(36, 680, 30, 10)));       // another kind
    second.annotations.push_back(markup("squiggly", QRectF(36, 700, 24, 10)));       // "beta", high on page 2
    second.annotations.push_back(markup("//underLine", QRectF(36, 680, 30, 10)));    // "delta"
    PDFMarkupDocument document({first, second}, [text](int) { return text; });
    const auto entries = annotationIndexEntries(document, PDFMarkupTool::underline);
    const struct {
        int page;
        const char* snippet;
        PDFUnderlineStyle style;
    } expected[] = {{0, "alpha", PDFUnderlineStyle::squiggly},
                    {0, "gamma", PDFUnderlineStyle::straight},
                    {1, "beta", PDFUnderlineStyle::squiggly},
                    {1, "delta", PDFUnderlineStyle::straight}};
    ASSERT_EQ(entries.size(), std::size(expected));
    for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(expected[i].snippet);
        EXPECT_EQ(entries[i].pageIndex, expected[i].page);
        EXPECT_EQ(entries[i].snippet, QString::fromUtf8(expected[i].snippet));
        EXPECT_EQ(entries[i].underlineStyle, expected[i].style);
    }
}

TEST(PDFNotes, EditorSizeAndOrigin) {
    struct Case {
        std::optional<std::vector<double>> stored;
        QSizeF size;
    };
    for (const Case& c : std::vector<Case>{{std::vector<double>{1000, 50}, {800, 130}},
                                           {std::vector<double>{100}, {300, 240}},
                                           {std::nullopt, {300, 240}},
                                           {std::vector<double>{400, 300}, {400, 300}}}) {
        PDFAnnotation a;
        a.noteEditorSize = c.stored;
        EXPECT_EQ(noteEditorSize(a), c.size);
    }
    PDFAnnotation note;
    note.subtype = "Text";
    note.bounds = QRectF(100, 200, 20, 20);
    note.noteBounds = std::vector<double>{50, 60, 0, 36};  // zero width: ignored
    EXPECT_EQ(normalizedNote(note).bounds, QRectF(100, 200, 36, 36));
    note.noteBounds = std::vector<double>{50, 60, 36, 36};
    EXPECT_EQ(normalizedNote(note).bounds, QRectF(50, 60, 36, 36));
}

// The note icon shows the first four characters of the note's text without its white space.
TEST(PDFNotes, TheIconShowsTheFirstFourCharactersWithoutWhiteSpace) {
    struct Case {
        QString contents;
        std::vector<QString> shown;
    };
    for (const Case& c : std::vector<Case>{
             {QStringLiteral(" a b\nc d e"), {"a", "b", "c", "d"}},
             {QString(), {}},
             {QStringLiteral(" \t\n"), {}},
             {QStringLiteral("\t中 文\u3000字符号"), {"中", "文", "字", "符"}},
             {QStringLiteral("x😀👍🏽"), {"x", "😀", "👍🏽"}},
         }) {
        EXPECT_EQ(noteIconCharacters(c.contents), c.shown) << c.contents.toStdString();
    }
}

// A note made over as the app shows it is put back on its page as a new annotation: after every other
// annotation of the page, so it is drawn (and hit) above the markup it overlaps. Notes keep their order among
// themselves, and a page without a note to make over keeps its order.
TEST(PDFNotes, NormalisedNotesGoAboveTheOtherAnnotationsOfTheirPage) {
    const auto make = [](const char* subtype, const char* name) {
        PDFAnnotation a;
        a.subtype = QString::fromLatin1(subtype);
        a.name = QString::fromLatin1(name);
        a.bounds = QRectF(10, 10, 20, 20);
        return a;
    };
    const auto page = [](std::initializer_list<PDFAnnotation> annotations) {
        PDFMarkupDocument::Page out;
        for (const auto& a : annotations) out.annotations.push_back(std::make_shared<PDFAnnotation>(a));
        return out;
    };
    const std::vector<PDFMarkupDocument::Page> before = {
        page({make("Text", "note 1"), make("Highlight", "mark 1"), make("Text", "note 2"), make("Underline", "mark 2")}),
        page({normalizedNote(make("Text", "note 3")), make("Highlight", "mark 3"), make("StrikeOut", "mark 4")}),
    };
    // What a loaded file goes through.
    PDFMarkupDocument document(before, {});
    document.normalizeNotes();
    const auto names = [&](int p) {
        std::vector<std::string> out;
        for (const auto& a : document.page(p).annotations) out.push_back(a->name.value_or(QString()).toStdString());
        return out;
    };
    EXPECT_EQ(names(0), (std::vector<std::string>{"mark 1", "mark 2", "note 1", "note 2"}));
    EXPECT_EQ(names(1), (std::vector<std::string>{"note 3", "mark 3", "mark 4"}));
    const auto& shown = document.page(0).annotations;
    EXPECT_EQ(shown[2]->bounds, QRectF(10, 10, 36, 36));
    // A note made over is a new object: the old one, which others may still hold, is left as it was.
    EXPECT_NE(shown[2], before[0].annotations[0]);
    EXPECT_EQ(before[0].annotations[0]->bounds, QRectF(10, 10, 20, 20));
    EXPECT_EQ(shown[0], before[0].annotations[1]) << "the other annotations keep their objects";
    auto again = document.page(0).annotations;
    EXPECT_EQ(normalizeStickyNotes(again), 0) << "made over once";
    EXPECT_EQ(again, shown);
}

}  // namespace
}  // namespace tessaril::pdf
