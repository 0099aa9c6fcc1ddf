// Pictures of a demo note in the text view, to look at (test-artifacts/text-view/): light and dark, the
// Chinese and English interface, reading zoom 0.5, 1 and 4, every block kind. Nothing compares pixels; the
// checks are on what the view holds while it is drawn.

#include <QAbstractTextDocumentLayout>
#include <QMenu>
#include <QImage>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>

#include <functional>

#include "markdown/model/MarkdownTheme.hpp"
#include "tests/support/PaintedPaths.hpp"
#include "tests/ui/editor/EditorTestSupport.hpp"
#include "ui/editor/MarkdownExtensionSourcePanel.hpp"
#include "ui/kit/EditorOverlayFlags.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::test {
namespace {

namespace md = tessaril::markdown;
using md::TextRange;

// The first test depends on what this text holds: one fenced code block with "return 0;", at least
// two task items, and one each of code, callout, table and image for its list of kinds. The image
// link is relative, so it needs a pic.png beside the note's own path.
QString demoNote() {
    return QStringLiteral(
        "# 项目计划 Project plan\n\n"
        "正文段落，带有 **粗体**、*斜体*、`代码` 和 [链接](https://example.com)。A long line that keeps going so "
        "that it has to wrap around the edge of the editor at least once or twice, to show how wrapped lines sit.\n\n"
        "> [!NOTE]\n> 这是一个提示块。\n> Second line of the callout.\n\n"
        "```cpp\nint main() {\n    return 0;\n}\n```\n\n"
        "| 名称 | Value |\n| --- | ---: |\n| alpha | 1 |\n| beta | 2 |\n\n"
        "- [ ] 待办事项 one\n    - [x] done subtask\n- [ ] another task\n\n"
        "1. first\n2. second\n\n- bullet\n- bullet two\n\n> A quote\n\n---\n\n![picture](pic.png)\n");
}

class TextViewLooksTest : public EditorTest {
protected:
    // Takes whatever `host` holds at the moment of the call, so a test that swaps the host gets a
    // picture of the new widget. The host must exist by then.
    std::filesystem::path grab(const std::string& name) { return saveViewPicture(*host, name); }
};

TEST_F(TextViewLooksTest, DemoNoteInBothAppearancesLanguagesAndZooms) {
    QImage picture(120, 80, QImage::Format_ARGB32);
    picture.fill(QColor(80, 140, 220));
    // The painter is a temporary and ends with this statement, so the image is no longer being
    // painted on when it is saved below.
    QPainter(&picture).fillRect(20, 20, 80, 40, QColor(250, 200, 60));
    picture.save(QString::fromStdString((root / "pic.png").string()));
    struct Look {
        const char* name;
        ui::ThemeAppearance appearance;
        const char* language;
        double zoom;
    };
    // A chosen set, not every combination: English is drawn only in light, zoom 0.5 only in light
    // and zoom 4 only in dark. The name becomes part of the picture's file name, so it has to
    // differ from row to row or a later look would replace an earlier picture.
    const Look looks[] = {{"light-zh", ui::ThemeAppearance::light, "zh-Hans-CN", 1},
                          {"dark-zh", ui::ThemeAppearance::dark, "zh-Hans-CN", 1},
                          {"light-en", ui::ThemeAppearance::light, "en", 1},
                          {"light-zoom-0.5", ui::ThemeAppearance::light, "zh-Hans-CN", 0.5},
                          {"dark-zoom-4", ui::ThemeAppearance::dark, "zh-Hans-CN", 4}};
    for (const Look& look : looks) {
        // Language and both appearance settings are in place before the view is built, so the view
        // is never first built under those of the previous look.
        setLanguage(look.language);
        ui::setCurrentAppearance(look.appearance);
        md::MarkdownTheme::setDarkAppearance(look.appearance == ui::ThemeAppearance::dark);
        host = std::make_unique<QWidget>();
        host->resize(760, 1100);
        view = new ui::editor::MarkdownNativeTextView(host.get());
        view->setGeometry(host->rect());
        // The note's path is set before the text is loaded, so the relative picture link has a
        // folder to be looked up in. The folder is `root`, where pic.png was written.
        view->setDocumentURL(QUrl::fromLocalFile(QString::fromStdString((root / "note.md").string())));
        view->loadMarkdown(demoNote());
        view->refreshAppearance();
        view->applyReadingZoom(look.zoom);
        host->show();
        view->setFocus();
        // The layout's formats are read a few lines below with no event loop turn in between, so
        // the code colours have to be on the lines by the time this returns.
        view->flushCodeHighlighting();
        EXPECT_EQ(view->markdown(), demoNote()) << look.name << ": drawing and zoom leave the Markdown alone";
        // Code colours are overlays of the code block's lines, not text attributes.
        const qsizetype code = view->text().string().indexOf("return 0;");
        // A failed search gives -1, for which no text block exists, and the layout used below
        // would then be null. Hence the assertion that ends the test here.
        ASSERT_GE(code, 0);
        // An index into `text().string()` is used directly as a position in the Qt document. The
        // whole suite relies on the two counting alike, character for character; a change that
        // puts extra characters into one of them shifts the carets, clicks and probes in these
        // tests.
        const QTextBlock codeLine = view->document()->findBlock(int(code));
        // `formats()` holds the extra ranges laid over the line for drawing only. They are
        // separate from the character formats stored in the document, so colours kept there cannot
        // leak into the note's text.
        EXPECT_FALSE(codeLine.layout()->formats().isEmpty()) << look.name;
        EXPECT_FALSE(view->text().attribute(md::DisplayKey::foreground, code).value<QColor>() ==
                     codeLine.layout()->formats().first().format.foreground().color())
            << look.name << ": the overlay colour is not written into the text";
        // Every block kind is there to be drawn.
        const auto blocks = view->boundaryBlocks();
        // The set drops repeats and the comparison is exact, so a new kind reported for this note
        // fails here just as a missing one does. The demo note's lists, plain quote and horizontal
        // rule are not among the reported kinds.
        std::set<QString> kinds;
        for (const auto& block : blocks) kinds.insert(block.kind);
        EXPECT_EQ(kinds, (std::set<QString>{"code", "callout", "table", "image"})) << look.name;
        EXPECT_GE(view->taskCheckboxes().size(), 2u);
        // The caret after the code block, as the boundary caret draws it.
        for (const auto& block : blocks)
            if (block.kind == "code") view->setBlockBoundaryCaret(block, ui::editor::MarkdownBlockBoundaryCaret::Side::after, false);
        // Proves the boundary caret has a place to be drawn before the picture is taken, and
        // thereby that the loop above did find a code block.
        ASSERT_TRUE(view->blockBoundaryCaretRect());
        grab(std::string("note-") + look.name);
        // Removed before scrolling, so that the second picture shows the end of the note without
        // the boundary caret.
        view->clearBlockBoundaryCaret();
        view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
        grab(std::string("note-end-") + look.name);
        // The same note in source form, as the source editor shows it.
        host = std::make_unique<QWidget>();
        // Assigning the new host above destroyed the old one together with its child view. Nothing
        // from here to the end of the pass may touch the text view.
        host->resize(760, 1100);
        // The host is the parent and deletes the editor, so no owner is needed here.
        auto* source = new QPlainTextEdit(host.get());
        source->setObjectName("noteSource");
        source->setGeometry(host->rect());
        source->setFont(md::MarkdownTheme::codeFont());
        QPalette colours = source->palette();
        // The colours are taken for `look.appearance` by name rather than from the current
        // setting, and only background and text are replaced. The rest of the palette stays as Qt
        // supplies it.
        colours.setColor(QPalette::Base, ui::palette::themeChromeColor(look.appearance));
        colours.setColor(QPalette::Text, ui::palette::primaryText(look.appearance));
        source->setPalette(colours);
        source->setPlainText(demoNote());
        host->show();
        grab(std::string("note-source-") + look.name);
    }
    // Neither setting belongs to the fixture, so both are put back to light for the tests that run
    // after this one. Tests below that compare with light colours without setting an appearance
    // count on it.
    ui::setCurrentAppearance(ui::ThemeAppearance::light);
    md::MarkdownTheme::setDarkAppearance(false);
}

TEST_F(TextViewLooksTest, EmptyNoteAndLongLines) {
    auto& view = open("");
    EXPECT_EQ(view.markdown(), "");
    // A word in braces stands for a key press, here Return after the typed text.
    keys("Typed into an empty note{Return}");
    // A note built by typing ends with its last line.
    EXPECT_EQ(view.markdown(), "Typed into an empty note");
    grab("note-empty-typed");
    QString longLine;
    // Each round ends in a space, so the heading and the paragraph both end in one. The comparison
    // below therefore also demands that trailing spaces survive loading and writing back.
    for (int i = 0; i < 60; ++i) longLine += QStringLiteral("长行 long line %1 ").arg(i);
    auto& wide = open("# " + longLine + "\n\n" + longLine);
    EXPECT_EQ(wide.markdown(), "# " + longLine + "\n\n" + longLine);
    grab("note-long-lines");
}

TEST_F(TextViewLooksTest, HeadingRulesUnderTheLastLineOfLevelOneAndTwo) {
    QString wrapped;
    // Thirty words are meant to be too long for one line of the heading. The trailing space is
    // trimmed off when the note is put together, so the heading ends in a visible word.
    for (int i = 0; i < 30; ++i) wrapped += QStringLiteral("word%1 ").arg(i);
    auto& view = open("# " + wrapped.trimmed() + "\n\n## Second\n\n### Third\n\nBody text\n");
    const auto rules = view.headingRuleRects(TextRange{0, view.text().length()});
    // Stops the test on a wrong count, because both entries are indexed below.
    ASSERT_EQ(rules.size(), 2u) << "levels 1 and 2 have a rule, level 3 none";
    const QString& s = view.text().string();
    const auto caretAt = [&](qsizetype at) {
        // Gives the caret's rectangle in viewport coordinates. The rule rectangles are compared
        // with it directly, which works while both are measured from the same origin.
        QTextCursor cursor(view.document());
        cursor.setPosition(int(at));
        return QRectF(view.cursorRect(cursor));
    };
    // Guards the premise: with an unwrapped heading the first and last line would be the same, and
    // the checks below could not tell a rule under the last line from one under the first.
    ASSERT_GT(view.document()->findBlock(0).layout()->lineCount(), 1) << "the first heading wraps";
    // The first newline ends the heading's paragraph, so a caret there stands at the end of its
    // last wrapped line.
    const QRectF lastLine = caretAt(s.indexOf(u'\n'));
    const QRectF firstLine = caretAt(0);
    // One rule, below the wrapped heading's last line and above the next heading.
    EXPECT_GT(rules[0].top(), lastLine.bottom() - 1);
    // The rule has to be more than a pixel below the first line too. A rule drawn directly under
    // the first line of a wrapped heading fails here.
    EXPECT_GT(rules[0].top(), firstLine.bottom() + 1);
    const QRectF secondLine = caretAt(s.indexOf("Second"));
    EXPECT_LT(rules[0].bottom(), secondLine.top());
    // Measured only against the middle of the "Second" line: it shows that this rule belongs to
    // the second heading, not how far below the text it lies.
    EXPECT_GT(rules[1].top(), secondLine.center().y());
    for (const QRectF& rule : rules) {
        EXPECT_DOUBLE_EQ(rule.height(), 1);
        EXPECT_DOUBLE_EQ(rule.left(), view.document()->documentMargin());
    }
    grab("note-heading-rules");
}

TEST_F(TextViewLooksTest, AQuoteOfSeveralParagraphsHasOneBarAndAParagraphBetweenQuotesSplitsIt) {
    struct Case {
        const char* name;
        QString markdown;
        int bars;
    };
    // A line with a bare ">" keeps the paragraphs in one quote, so the bar must run on through the
    // gaps. The unquoted paragraph in the second case ends the first quote, so the bar must break
    // there.
    const std::vector<Case> cases{
        {"one quote, three paragraphs", "> one\n>\n> two\n>\n> three\n\nplain\n", 1},
        {"two quotes around a paragraph", "> one\n>\n> two\n\nplain\n\n> three\n", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto& view = open(c.markdown);
        view.viewport()->repaint();
        const QImage picture = view.viewport()->grab().toImage();
        // The grabbed picture is in device pixels while the view's rectangles are in logical ones.
        // Positions are multiplied by this ratio to look into the picture and divided by it to
        // compare rows with carets.
        const double ratio = picture.devicePixelRatio();
        const QColor blue = md::MarkdownTheme::systemBlueColor();
        // Down the bar's column: the drawn runs of the bar's colour.
        const int x = int((view.document()->documentMargin() + 1.5) * ratio);
        // Each pair is the first and last picture row of an unbroken stretch of bar colour, both
        // ends included. Matching rows 10, 11, 12 and 30 give (10, 12) and (30, 30).
        std::vector<std::pair<int, int>> runs;
        for (int y = 0; y < picture.height(); ++y) {
            const QColor pixel = picture.pixelColor(x, y);
            // Each channel may differ by up to 11, which allows for slight blending of the bar's
            // colour with what lies behind it.
            const bool onBar = std::abs(pixel.red() - blue.red()) < 12 && std::abs(pixel.green() - blue.green()) < 12 &&
                               std::abs(pixel.blue() - blue.blue()) < 12;
            // A gap needs no mark of its own: the next matching row is then not one below the last
            // run's end, and so it starts a new run.
            if (!onBar) continue;
            if (!runs.empty() && runs.back().second == y - 1) runs.back().second = y;
            else runs.emplace_back(y, y);
        }
        // The count is the main check. It also makes sure that the runs indexed below exist.
        ASSERT_EQ(int(runs.size()), c.bars);
        // The first bar reaches from the first quoted line to the last line of its quote.
        const auto caretAt = [&](const QString& word) {
            QTextCursor cursor(view.document());
            cursor.setPosition(int(view.text().string().indexOf(word)));
            return QRectF(view.cursorRect(cursor));
        };
        // The last word of the first quote: with one bar it covers all three paragraphs, with two
        // it stops at the second.
        const QString lastOfFirst = c.bars == 1 ? QStringLiteral("three") : QStringLiteral("two");
        // Row numbers are device pixels and are divided by the ratio before they meet the caret
        // rectangles. Only the middles of the first and last quoted lines must be covered, so the
        // bar's exact ends are left open.
        EXPECT_LE(runs[0].first / ratio, caretAt("one").center().y());
        EXPECT_GE(runs[0].second / ratio, caretAt(lastOfFirst).center().y());
        EXPECT_LT(runs[0].second / ratio, caretAt("plain").top());
        if (c.bars == 2) EXPECT_GT(runs[1].first / ratio, caretAt("plain").bottom());
    }
}

TEST_F(TextViewLooksTest, ClickOnCalloutTitleLinePutsCaretIntoTheBody) {
    auto& view = open("Before\n\n> [!NOTE]\n> Body line\n\nAfter\n");
    const QString& s = view.text().string();
    const qsizetype body = s.indexOf("Body line");
    ASSERT_GE(body, 0);
    // Any position inside the callout's body can be passed; the result is the body's range, or
    // nothing when there is none.
    const auto range = ui::editor::MarkdownNativeTextView::calloutBodyRange(view.text(), body);
    ASSERT_TRUE(range);
    // The title line is the callout paragraph's line above the body.
    QTextCursor title(view.document());
    // One position before the body starts is the end of the title line, before the line break. The
    // caret rectangle there gives the title line's height for the click.
    title.setPosition(int(range->location) - 1);
    const QRect titleLine = view.cursorRect(title);
    // Moves the caret out of the callout first, so that the position found after the click can
    // only come from the click.
    view.setSelectedRange(TextRange{0, 0});
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, QPoint(titleLine.left() + 6, titleLine.center().y()));
    EXPECT_EQ(view.selectedRange().location, range->location) << "a click on the title line lands at the body's start";
    EXPECT_EQ(view.selectedRange().length, 0);
    // A click in the body itself places the caret where it was clicked.
    QTextCursor inBody(view.document());
    // Four characters in is just after "Body". The expected position is that of the click and
    // differs from the body's start, which tells this case from the title click above.
    inBody.setPosition(int(body + 4));
    const QRect bodyCaret = view.cursorRect(inBody);
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, bodyCaret.center());
    EXPECT_EQ(view.selectedRange().location, body + 4);
}

// A double click on an ordinary word selects the word, as in any text.
TEST_F(TextViewLooksTest, ADoubleClickOnAnOrdinaryWordSelectsTheWord) {
    auto& view = open("Plain words here\n\nEnd\n");
    const qsizetype at = view.text().string().indexOf("words");
    QTextCursor cursor(view.document());
    cursor.setPosition(int(at + 2));
    // The caret at +2 stands between "wo" and "rds". Three pixels to the right put the click on a
    // letter instead of on the boundary between two.
    QTest::mouseDClick(view.viewport(), Qt::LeftButton, {}, view.cursorRect(cursor).center() + QPoint(3, 0));
    EXPECT_EQ(view.selectedRange(), (TextRange{at, 5}));
}

// A callout's title is bold body-size text in the blue title colour of the appearance the note is shown in,
// also after the appearance changes while it is open; its body keeps its marks and is set at the body size.
TEST_F(TextViewLooksTest, CalloutTitleAndBodyFonts) {
    struct Look {
        const char* name;
        bool openedDark;
        bool shownDark;
        QColor title;
    };
    // The first two rows open and show the note in the same appearance. The last two switch it
    // while the note is open, and their title colour is that of the appearance shown, not of the
    // one it was opened in.
    const Look looks[] = {{"light", false, false, QColor(9, 105, 218)},
                          {"dark", true, true, QColor(121, 184, 255)},
                          {"opened light, switched to dark", false, true, QColor(121, 184, 255)},
                          {"opened dark, switched to light", true, false, QColor(9, 105, 218)}};
    for (const Look& look : looks) {
        SCOPED_TRACE(look.name);
        ui::setCurrentAppearance(look.openedDark ? ui::ThemeAppearance::dark : ui::ThemeAppearance::light);
        md::MarkdownTheme::setDarkAppearance(look.openedDark);
        auto& view = open(QStringLiteral("Before\n\n> [!warning] Be careful\n> body **b** plain\n\nAfter\n"));
        view.refreshAppearance();
        // Only the interface appearance is changed here. `MarkdownTheme` is not told separately,
        // so the colours checked below can be right only if the switch reaches it through the
        // view.
        if (look.shownDark != look.openedDark) {
            ui::setCurrentAppearance(look.shownDark ? ui::ThemeAppearance::dark : ui::ThemeAppearance::light);
            view.refreshAppearance();
        }
        QApplication::processEvents();
        const QString& s = view.text().string();
        // The format the view draws the character at `at` with.
        const auto drawn = [&](qsizetype at) {
            // With nothing selected, a cursor reports the format of the character before its
            // position. One step past `at` is therefore needed to read the character at `at`
            // itself.
            QTextCursor cursor(view.document());
            cursor.setPosition(int(at + 1));
            return cursor.charFormat();
        };
        struct Run {
            const char* text;
            bool bold;
            bool titleColour;
        };
        // "b plain" finds the bold "b" between the two plain words: searching for "b" alone would
        // stop at "body". The format read is that of the first character of each search text, so
        // "plain" is checked at its "p".
        const Run runs[] = {{"Be careful", true, true}, {"body", false, false}, {"b plain", true, false},
                            {"plain", false, false}};
        for (const Run& run : runs) {
            const qsizetype at = s.indexOf(QString::fromUtf8(run.text));
            ASSERT_GE(at, 0) << run.text;
            const QTextCharFormat format = drawn(at);
            EXPECT_EQ(format.font().bold(), run.bold) << run.text;
            EXPECT_DOUBLE_EQ(md::MarkdownTheme::designSize(format.font()), 16) << run.text;
            // The title must match its colour exactly. The other runs must merely not have it, and
            // that comparison leaves out alpha.
            if (run.titleColour) EXPECT_EQ(format.foreground().color(), look.title) << run.text;
            else EXPECT_NE(format.foreground().color().rgb(), look.title.rgb()) << run.text;
            // Reading zoom scales from the body-size font of the run.
            const QFont base = view.text().attribute(md::MarkdownAttributeKey::readingZoomBaseFont(), at).value<QFont>();
            EXPECT_DOUBLE_EQ(md::MarkdownTheme::designSize(base), 16) << run.text;
            EXPECT_EQ(base.bold(), run.bold) << run.text;
        }
    }
    ui::setCurrentAppearance(ui::ThemeAppearance::light);
    md::MarkdownTheme::setDarkAppearance(false);
}

TEST_F(TextViewLooksTest, FormulaBandAndOutlinedCallout) {
    for (const bool dark : {false, true}) {
        ui::setCurrentAppearance(dark ? ui::ThemeAppearance::dark : ui::ThemeAppearance::light);
        md::MarkdownTheme::setDarkAppearance(dark);
        // The appearance comment stands on the line after the block it belongs to, both for the
        // formula and for the callout. Neither comment's text is expected as part of the block.
        auto& view = open(QStringLiteral("Before\n\n$$\nE = mc^2\n$$\n<!-- tessaril:appearance background=\"pink\" -->\n\n"
                                         "> [!NOTE]\n> Outlined\n<!-- tessaril:appearance background=\"none\" -->\n\nAfter\n"));
        view.refreshAppearance();
        QApplication::processEvents();
        // The formula is a single object replacement character, U+FFFC, in the view's text, so its
        // source cannot be searched for here. The first such character is the only formula of this
        // note.
        const qsizetype formula = view.text().string().indexOf(QChar(0xFFFC));
        ASSERT_GE(formula, 0);
        EXPECT_EQ(view.text().attribute(md::MarkdownAttributeKey::blockBackground(), formula).toString(), "pink");
        // The band's colour shows beside the formula, left of where its picture is drawn.
        const QImage picture = view.viewport()->grab().toImage();
        // The layout measures from the top of the document, so the scroll position is taken off
        // below to get a point in the viewport.
        const QRectF frame = view.document()->documentLayout()->blockBoundingRect(view.document()->findBlock(int(formula)));
        const QPoint probe(int(view.document()->documentMargin()) + 4,
                           int(frame.center().y() - view.verticalScrollBar()->value()));
        const QColor seen = picture.pixelColor(probe * picture.devicePixelRatio());
        // Only asks for more red than blue, which holds for a pink tint on a light and on a dark
        // ground without fixing the exact shade of either.
        EXPECT_GT(seen.red(), seen.blue()) << (dark ? "dark" : "light") << ": a pink band behind the formula";
        const qsizetype outlined = view.text().string().indexOf("Outlined");
        ASSERT_GE(outlined, 0);
        EXPECT_EQ(view.text().attribute(md::MarkdownAttributeKey::blockBackground(), outlined).toString(), "none");
        grab(std::string("note-formula-band-") + (dark ? "dark" : "light"));
    }
    ui::setCurrentAppearance(ui::ThemeAppearance::light);
    md::MarkdownTheme::setDarkAppearance(false);
}

// A callout without a background attribute is filled with the pale blue; one with "none" is only outlined, its
// inside the view's own background.
TEST_F(TextViewLooksTest, ACalloutIsPaleBlueByDefaultAndOnlyOutlinedWithNone) {
    const struct {
        const char* name;
        QString markdown;
        bool filled;
    } cases[] = {
        {"default", QStringLiteral("Before\n\n> [!NOTE]\n> Inside\n\nAfter\n"), true},
        {"none", QStringLiteral("Before\n\n> [!NOTE]\n> Inside\n<!-- tessaril:appearance background=\"none\" -->\n\nAfter\n"),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& view = open(c.markdown);
        QApplication::processEvents();
        const qsizetype inside = view.text().string().indexOf("Inside");
        ASSERT_GE(inside, 0);
        const QImage picture = view.viewport()->grab().toImage();
        QTextCursor cursor(view.document());
        cursor.setPosition(int(inside));
        // All samples are taken along this one row, through the middle of the "Inside" line, so
        // that only the distance from the left edge differs between them.
        const int y = view.cursorRect(cursor).center().y();
        const int inset = int(view.document()->documentMargin());
        // The background is sampled at x = 1, left of the box. The margin has to be wider than 2
        // to keep that sample apart from the outline at x = `inset`.
        ASSERT_GT(inset, 2);
        const auto at = [&](int x) { return picture.pixelColor(QPoint(x, y) * picture.devicePixelRatio()); };
        const QColor background = at(1);
        // `false` asks for the light fill, and this test sets no appearance of its own: it needs
        // the light one that the other tests restore when they finish.
        const QColor fill = md::fillColor(md::MarkdownBlockBackground::blue, false);
        // Ordinary blending of one colour channel by the fill's alpha. With alpha 0.5 over a white
        // ground, a fill value of 155 gives 155 * 0.5 + 255 * 0.5 = 205.
        const auto over = [&](double f, double b) { return f * fill.alphaF() + b * (1 - fill.alphaF()); };
        const QColor seen = at(inset + 4);
        if (c.filled) {
            // The channel values are written out instead of read from `fill`, so a changed blue
            // fails here. Only the alpha is taken from it, and 3 steps are left for rounding.
            EXPECT_NEAR(seen.red(), over(155, background.red()), 3);
            EXPECT_NEAR(seen.green(), over(210, background.green()), 3);
            EXPECT_NEAR(seen.blue(), over(247, background.blue()), 3);
        } else {
            EXPECT_EQ(seen.rgb(), background.rgb());
            EXPECT_NE(at(inset).rgb(), background.rgb()) << "the 1 pt outline at the box's left edge";
            EXPECT_EQ(at(inset + 2).rgb(), background.rgb()) << "only 1 pt wide";
        }
    }
}

// Every formula block gets a colour button at the top right of its band; only a formula with a background
// gets the band itself: 8 points beyond the formula's picture above and below, across the text width, in
// the background's colour (gray: the code background of the appearance).
TEST_F(TextViewLooksTest, EveryFormulaBlockHasAColourButtonAndOnlyAColouredOneABand) {
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        ui::setCurrentAppearance(dark ? ui::ThemeAppearance::dark : ui::ThemeAppearance::light);
        md::MarkdownTheme::setDarkAppearance(dark);
        auto& view = open(QStringLiteral("Before\n\n$$\nx^2\n$$\n\nMiddle\n\n$$\ny^2\n$$\n"
                                         "<!-- tessaril:appearance background=\"gray\" -->\n\nAfter\n"));
        view.refreshAppearance();
        const double inset = view.document()->documentMargin();
        const double width = std::max(view.viewport()->width() - 2 * inset, 1.0);
        // A formula frame with top 100 and height 40 gives a band from 92, with height 56, down to
        // 148. Its left edge and width come from the text area, not from the formula's picture.
        const auto band = [&](const QRectF& z) { return QRectF(inset, z.top() - 8, width, z.height() + 16); };
        const auto formulaFrames = [&] {
            std::vector<QRectF> frames;
            for (const auto& block : view.boundaryBlocks())
                if (block.kind == QStringLiteral("mathBlock")) frames.push_back(block.rect);
            return frames;
        };
        const auto buttons = [&] {
            std::vector<QWidget*> found;
            for (QWidget* child : view.viewport()->findChildren<QWidget*>(QStringLiteral("markdown.formula.background.menu")))
                if (child->isVisible()) found.push_back(child);
            // `findChildren` does not promise an order from top to bottom, so the buttons are
            // sorted by height on the page to pair each with the formula frame of the same index.
            std::sort(found.begin(), found.end(), [](QWidget* a, QWidget* b) { return a->y() < b->y(); });
            return found;
        };
        // Each button at the top right of its formula's band (a rendering that arrives meanwhile moves both).
        const auto buttonsOnTheirBands = [&] {
            const auto frames = formulaFrames();
            const auto shown = buttons();
            // Both counts are checked before anything is indexed. While a button is still missing
            // this just says "not yet", and the wait below tries again.
            if (frames.size() != 2 || shown.size() != 2) return false;
            for (size_t i = 0; i < 2; ++i)
                if (shown[i]->pos() != QPoint(int(band(frames[i]).right() - 32), int(band(frames[i]).top() + 6))) return false;
            return true;
        };
        ASSERT_TRUE(QTest::qWaitFor(buttonsOnTheirBands, 5000));
        // Read again only after the wait, since frames taken earlier may have moved when a
        // formula's picture arrived.
        const std::vector<QRectF> formulas = formulaFrames();
        test::PaintedPaths paths(view.viewport()->size());
        // Draws the viewport into a device that records the painted paths. The flags leave out
        // `DrawChildren`, so the colour buttons lying on the bands are not painted and cannot be
        // counted as fills.
        view.viewport()->render(&paths, QPoint(), QRegion(), QWidget::DrawWindowBackground);
        const auto fills = [&](const QRectF& bounds) {
            std::vector<QColor> colours;
            // Shapes that are only stroked are passed over: what counts as a band here is a filled
            // shape inside the given bounds.
            for (const auto& painted : paths.paintedWithin(bounds))
                if (painted.filled) colours.push_back(painted.fill);
            return colours;
        };
        EXPECT_TRUE(fills(band(formulas[0])).empty()) << "no band without a background";
        // Exactly one fill of exactly this colour: a band painted twice would fail as well as one
        // left out.
        EXPECT_EQ(fills(band(formulas[1])), (std::vector<QColor>{md::fillColor(md::MarkdownBlockBackground::gray, dark)}));
        // The check above takes its expected colour from `fillColor` itself. This line fixes what
        // that function has to return in each appearance.
        EXPECT_EQ(md::fillColor(md::MarkdownBlockBackground::gray, dark), dark ? QColor(22, 27, 34) : QColor(246, 248, 250));
        grab(std::string("note-formula-gray-band-") + (dark ? "dark" : "light"));
    }
    ui::setCurrentAppearance(ui::ThemeAppearance::light);
    md::MarkdownTheme::setDarkAppearance(false);
}

// The empty last line after a code block that ends the note, with the caret there typing code, is inside the
// block's gray box; with plain typing attributes it is not.
TEST_F(TextViewLooksTest, TheCodeBoxTakesInTheEmptyLastLineWhileItTypesCode) {
    const struct {
        const char* name;
        bool typesCode;
    } cases[] = {{"typing code", true}, {"typing text", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& view = open(QStringLiteral("Before\n\n```\ncode\n```\n"));
        const qsizetype length = view.text().length();
        // The newline at the end of the text is what makes the empty last line. Without it the
        // caret would stand on the code line and the test would have no line to ask about.
        ASSERT_TRUE(view.text().string().endsWith(u'\n')) << view.text().string().toStdString();
        view.setSelectedRange(md::TextRange{length, 0});
        md::Attributes typing = md::MarkdownTheme::defaultTypingAttributes();
        // The last character belongs to the code block, so its attributes make the next typed
        // character code. The default attributes do not, and the assertion below confirms both
        // cases.
        if (c.typesCode) typing = view.text().attributesAt(length - 1);
        ASSERT_EQ(typing.value(md::MarkdownAttributeKey::blockKind()).toString() == u"codeBlock", c.typesCode);
        view.setTypingAttributes(typing);
        view.viewport()->update();
        QApplication::processEvents();
        const QImage picture = view.viewport()->grab().toImage();
        const QTextBlock last = view.document()->lastBlock();
        // Makes sure that the last document block is the empty line after the final newline and
        // not the line of code.
        ASSERT_GE(last.position(), length);
        const QRectF lastLine = view.document()->documentLayout()->blockBoundingRect(last).translated(
            0, -view.verticalScrollBar()->value());
        const int inset = int(view.document()->documentMargin());
        const auto at = [&](double y) { return picture.pixelColor(QPoint(inset + 4, int(y)) * picture.devicePixelRatio()); };
        // Taken at x = 1, left of the box, at the empty line's height. The gray used for
        // comparison is sampled from the code line itself, so the test needs no fixed colour.
        const QColor background = picture.pixelColor(QPoint(1, int(lastLine.center().y())) * picture.devicePixelRatio());
        QTextCursor code(view.document());
        code.setPosition(int(view.text().string().indexOf("code")));
        const QColor gray = at(view.cursorRect(code).center().y());
        ASSERT_NE(gray.rgb(), background.rgb()) << "the gray box around the code";
        // 16 points below the empty line: the box's padding when it takes the line in.
        EXPECT_EQ(at(lastLine.bottom() + 8).rgb() == gray.rgb(), c.typesCode);
    }
}

// Colours the passes set as plain values, an owner mention's blue in a relay note and the code text colour,
// are those of an appearance switched to while the note is open.
TEST_F(TextViewLooksTest, OwnerMentionsAndCodeTextFollowAnAppearanceSwitch) {
    const struct {
        const char* name;
        bool openedDark;
        bool shownDark;
    } looks[] = {{"opened light, switched to dark", false, true}, {"opened dark, switched to light", true, false}};
    for (const auto& look : looks) {
        SCOPED_TRACE(look.name);
        ui::setCurrentAppearance(look.openedDark ? ui::ThemeAppearance::dark : ui::ThemeAppearance::light);
        md::MarkdownTheme::setDarkAppearance(look.openedDark);
        auto& view = open(QStringLiteral("AI Relay-Plan\n\n- [ ] @Claude fix the build\n\n```\nlet x = 1\n```\n"));
        view.refreshAppearance();
        // As in the callout test, the switch is made on the interface appearance alone, followed
        // by a refresh of the view.
        ui::setCurrentAppearance(look.shownDark ? ui::ThemeAppearance::dark : ui::ThemeAppearance::light);
        view.refreshAppearance();
        QApplication::processEvents();
        const QString& s = view.text().string();
        const qsizetype owner = s.indexOf(u'@');
        const qsizetype code = s.indexOf(QStringLiteral("let x"));
        ASSERT_GE(owner, 0);
        ASSERT_GE(code, 0);
        // The mention has to be recognised as an owner first. Otherwise the colour check below
        // would be made on ordinary text.
        ASSERT_TRUE(view.text().attribute(md::MarkdownAttributeKey::taskOwner(), owner).isValid());
        EXPECT_EQ(view.text().attribute(md::DisplayKey::foreground, owner).value<QColor>(), md::MarkdownTheme::systemBlueColor());
        EXPECT_EQ(view.text().attribute(md::DisplayKey::foreground, code).value<QColor>(), md::MarkdownTheme::codeTextColor());
        // The two colours above are compared with the theme's present ones, which would also agree
        // if neither the theme nor the text had switched. This line rules that out.
        EXPECT_EQ(md::MarkdownTheme::isDarkAppearance(), look.shownDark);
    }
    ui::setCurrentAppearance(ui::ThemeAppearance::light);
    md::MarkdownTheme::setDarkAppearance(false);
}

// A code block's copy button already standing takes the tint of an appearance switched to while the note is open.
TEST_F(TextViewLooksTest, CodeCopyButtonsFollowAnAppearanceSwitch) {
    ui::setCurrentAppearance(ui::ThemeAppearance::light);
    md::MarkdownTheme::setDarkAppearance(false);
    auto& view = open(QStringLiteral("Intro\n\n```\none\n```\n"));
    view.refreshAppearance();
    ASSERT_TRUE(QTest::qWaitFor([&] {
        QApplication::processEvents();
        return view.codeCopyButtons().size() == 1;
    }, 10'000));
    // A guarded pointer becomes null when the button is deleted. The second assertion on it, after
    // the switch, thus shows that the same button was re-tinted and not replaced.
    const QPointer<md::MarkdownCodeCopyButton> button = view.codeCopyButtons().begin()->second;
    ASSERT_TRUE(button);
    const QColor light = button->tintColor();
    ui::setCurrentAppearance(ui::ThemeAppearance::dark);
    view.refreshAppearance();
    QApplication::processEvents();
    ASSERT_TRUE(button);
    EXPECT_EQ(button->tintColor(), md::MarkdownTheme::secondaryLabelColor());
    // Without this the check above could pass with a tint that is the same in both appearances.
    EXPECT_NE(button->tintColor(), light);
    ui::setCurrentAppearance(ui::ThemeAppearance::light);
    md::MarkdownTheme::setDarkAppearance(false);
}

// A task line whose marker is not the generated one has no checkbox. Code blocks without ids have copy
// buttons keyed by their starts; once a deletion before them has moved the starts, the buttons are made again.
TEST_F(TextViewLooksTest, CheckboxesNeedTheGeneratedMarkerAndIdlessCodeButtonsFollowTheirStarts) {
    namespace Key = md::MarkdownAttributeKey;
    {
        auto& view = open(QStringLiteral("- [ ] first\n- [ ] second\n"));
        ASSERT_EQ(view.taskCheckboxes().size(), 2u);
        // The start of the second task's paragraph, where its two generated marker characters
        // stand. Only the attribute is removed from them below; the characters stay in the text.
        const int second = int(view.text().paragraphRange(view.text().string().indexOf("second")).location);
        view.removeAttribute(Key::generatedPrefix(), md::TextRange{second, 2});
        const auto boxes = view.taskCheckboxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].location, 0);
    }
    auto& view = open(QStringLiteral("Intro text\n\n```\none\n```\n\n```\ntwo\n```\n\nafter\n"));
    view.removeAttribute(Key::codeBlockID(), md::TextRange{0, view.text().length()});
    view.viewport()->update();
    ASSERT_TRUE(QTest::qWaitFor([&] {
        QApplication::processEvents();
        const auto& buttons = view.codeCopyButtons();
        // Waits for the key as well as the count, since two buttons keyed by block ids could still
        // be standing from before the ids were removed.
        return buttons.size() == 2 && buttons.count(QString::number(view.text().string().indexOf("one"))) == 1;
    }, 10'000));
    // A copy, so it outlasts changes to the view's own map. Its guarded pointers turn null when
    // the old buttons go, so a new button that happens to get an old one's address is not taken
    // for it.
    std::map<QString, QPointer<md::MarkdownCodeCopyButton>> before = view.codeCopyButtons();
    const QStringList keysBefore = [&] {
        QStringList keys;
        for (const auto& entry : before) keys << entry.first;
        return keys;
    }();
    // The map sorts its keys as text, in which "9" would come after "12". The list is in order of
    // position because both starts have two digits here.
    EXPECT_EQ(keysBefore, (QStringList{QString::number(view.text().string().indexOf("one")),
                                       QString::number(view.text().string().indexOf("two"))}));
    // Removes "Intro " and moves both starts back by 6. The check for unseen keys needs this shift
    // to differ from the distance between the two blocks, or one new start would equal an old one.
    view.setSelectedRange(md::TextRange{0, 6});
    keys("{BS}");
    ASSERT_TRUE(view.text().string().startsWith("text"));
    // The edit tags the blocks again; without their ids they are known by their new starts.
    view.removeAttribute(Key::codeBlockID(), md::TextRange{0, view.text().length()});
    view.viewport()->update();
    ASSERT_TRUE(QTest::qWaitFor([&] {
        QApplication::processEvents();
        return view.codeCopyButtons().count(QString::number(view.text().string().indexOf("one"))) == 1;
    }, 10'000)) << [&] {
        // Runs only when the wait has failed, and lists the keys then present together with the
        // text.
        std::string keys;
        for (const auto& entry : view.codeCopyButtons()) keys += entry.first.toStdString() + " ";
        return keys + "/ " + view.text().string().toStdString();
    }();
    ASSERT_EQ(view.codeCopyButtons().size(), 2u);
    for (const auto& [key, button] : view.codeCopyButtons()) {
        EXPECT_FALSE(keysBefore.contains(key)) << key.toStdString();
        for (const auto& [oldKey, old] : before) EXPECT_NE(button.data(), old.data()) << key.toStdString();
    }
}

// The app launched in dark mode shows a note with light text, and a later switch of the app's appearance
// re-colours the note it shows; nothing but the appearance itself is set.
TEST_F(TextViewLooksTest, ANoteFollowsTheAppsAppearanceFromItsFirstLoad) {
    // The theme is deliberately left light while the app is set to dark on the next line, so the
    // light text expected below can come only from the view picking up the app's appearance.
    md::MarkdownTheme::setDarkAppearance(false);  // the theme as it stands before any note view exists
    ui::setCurrentAppearance(ui::ThemeAppearance::dark);
    auto& view = open(QStringLiteral("# Profiling plan\n\nBody text of the note.\n"));
    // Lightness runs from 0 to 255, so the limits 200 and 60 separate light text from dark without
    // naming a colour. An assertion that returns cannot be used in a lambda with a result, so a
    // missing word is reported and the index is held at 0 or above.
    const auto lightnessAt = [&](const char* word) {
        const qsizetype at = view.text().string().indexOf(QLatin1String(word));
        EXPECT_GE(at, 0) << word;
        return view.text().attribute(md::DisplayKey::foreground, std::max<qsizetype>(at, 0)).value<QColor>().lightness();
    };
    EXPECT_GT(lightnessAt("Profiling"), 200);
    EXPECT_GT(lightnessAt("Body"), 200);
    ui::setCurrentAppearance(ui::ThemeAppearance::light);
    // No refresh is asked for, unlike in the tests above. Handling the waiting events has to be
    // enough for the view to re-colour its text.
    QApplication::processEvents();
    EXPECT_LT(lightnessAt("Profiling"), 60);
    EXPECT_LT(lightnessAt("Body"), 60);
    // Switching back shows that the view goes on following, not just for the first change.
    ui::setCurrentAppearance(ui::ThemeAppearance::dark);
    QApplication::processEvents();
    EXPECT_GT(lightnessAt("Body"), 200);
    ui::setCurrentAppearance(ui::ThemeAppearance::light);
    md::MarkdownTheme::setDarkAppearance(false);
}

TEST_F(TextViewLooksTest, CheckboxClicksAreDispatchedWhileAnOverlayFlagIsSet) {
    auto& view = open("- [ ] first\n- [ ] second\n");
    std::vector<int> toggled;
    view.taskToggleHandler = [&](int location) { toggled.push_back(location); };
    const auto boxes = view.taskCheckboxes();
    ASSERT_EQ(boxes.size(), 2u);
    // The flag is shared by everything in the process, so it is set only around the click and
    // cleared before any check can end the test.
    ui::EditorOverlayFlags::shared().settingsOverlayShown = true;
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, boxes[1].rect.center().toPoint());
    ui::EditorOverlayFlags::shared().settingsOverlayShown = false;
    // Compares the whole list: one call, with the clicked box's location. A click handled twice,
    // or given to the first box, fails.
    EXPECT_EQ(toggled, std::vector<int>{boxes[1].location});
    // A box sits half a cap height above its task text's baseline: its middle on the text's line.
    QTextCursor text(view.document());
    // Two characters on, past the generated marker, is the first character of the task's text.
    text.setPosition(boxes[0].location + 2);
    const QRect caret = view.cursorRect(text);
    EXPECT_GT(boxes[0].rect.center().y(), caret.top());
    EXPECT_LT(boxes[0].rect.center().y(), caret.bottom());
}

// A callout's body is text of the note, not kept source: a double click there selects a word.
// A click on a task's generated marker characters, beside its checkbox, toggles the task with the index
// clicked; a click on its text toggles nothing.
TEST_F(TextViewLooksTest, AClickOnATasksMarkerCharactersTogglesItWithTheClickedIndex) {
    auto& view = open("intro\n- [ ] first task\n");
    std::vector<int> toggled;
    view.taskToggleHandler = [&](int location) { toggled.push_back(location); };
    // U+2610 is the marker's first character. The generated prefix covers the one after it as
    // well, which is the character clicked here.
    const qsizetype task = view.text().string().indexOf(QChar(0x2610));
    ASSERT_GE(task, 0);
    ASSERT_TRUE(view.text().attribute(md::MarkdownAttributeKey::generatedPrefix(), task + 1).toBool());
    const auto boxes = view.taskCheckboxes();
    ASSERT_EQ(boxes.size(), 1u);
    // A point on the marker's line, off the checkbox, whose insertion index is the marker's second character.
    QTextCursor cursor(view.document());
    cursor.setPosition(int(task + 1));
    const QRect at = view.cursorRect(cursor);
    std::optional<QPoint> marker;
    // Tries the 13 columns from 6 left to 6 right of the caret and stops at the first that fits. A
    // fixed offset would depend on the font's character widths.
    for (int x = at.center().x() - 6; x <= at.center().x() + 6 && !marker; ++x) {
        const QPoint point(x, at.center().y());
        // Keeps 3 points clear of the checkbox, so that the click is answered through the marker
        // characters and not through the box.
        if (boxes[0].rect.adjusted(-3, -3, 3, 3).contains(point)) continue;
        if (view.cursorForPosition(point).position() == task + 1) marker = point;
    }
    ASSERT_TRUE(marker) << "no point of the marker lies off the checkbox";
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, *marker);
    // The handler gets the index that was clicked, one past the marker's start, whereas a click on
    // a checkbox reports the box's own location.
    EXPECT_EQ(toggled, std::vector<int>{int(task + 1)});
    cursor.setPosition(int(view.text().string().indexOf("task") + 2));
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, view.cursorRect(cursor).center());
    EXPECT_EQ(toggled.size(), 1u);
}

TEST_F(TextViewLooksTest, ADoubleClickInACalloutBodyOpensNoSourcePanel) {
    using ui::editor::MarkdownExtensionSourcePopover;
    auto& view = open("> [!NOTE]\n> body words here\n\nEnd");
    const qsizetype at = view.text().string().indexOf("words");
    ASSERT_GE(at, 0);
    QTextCursor cursor(view.document());
    cursor.setPosition(int(at + 2));
    QTest::mouseDClick(view.viewport(), Qt::LeftButton, {}, view.cursorRect(cursor).center() + QPoint(3, 0));
    EXPECT_EQ(MarkdownExtensionSourcePopover::openFor(&view), nullptr);
    // Read back from the text by location and length, so the check is on the word selected and not
    // on a fixed position.
    const TextRange selected = view.selectedRange();
    EXPECT_EQ(view.text().string().mid(selected.location, selected.length), QStringLiteral("words"));
}

TEST_F(TextViewLooksTest, ADoubleClickOrTheBlockMenuOpensTheSourcePanelOfPreservedSource) {
    using ui::editor::MarkdownExtensionSourcePopover;
    auto& view = open("Intro words\n\n<div>kept</div>\n\nEnd");
    // Works out the rectangle at each call, because opening and closing a source panel may move
    // the layout between two routes.
    const auto caretCentre = [&](qsizetype at) {
        QTextCursor cursor(view.document());
        cursor.setPosition(int(at));
        return view.cursorRect(cursor).center() + QPoint(3, 0);
    };
    // An ordinary word: the usual word selection, no source panel.
    QTest::mouseDClick(view.viewport(), Qt::LeftButton, {}, caretCentre(1));
    EXPECT_EQ(MarkdownExtensionSourcePopover::openFor(&view), nullptr);
    EXPECT_GT(view.selectedRange().length, 0);
    // Walks to the first character that carries preserved source. If there is none it stops at the
    // text's length, which the assertion below turns into a failure.
    qsizetype at = 0;
    while (at < view.text().length() && !view.text().attribute(md::MarkdownAttributeKey::preservedSource(), at).isValid()) ++at;
    ASSERT_LT(at, view.text().length());
    const struct {
        const char* route;
        // Each way of opening is stored as a function, so it runs only when its turn comes, after
        // the previous panel has closed.
        std::function<void()> open;
    } routes[] = {
        {"double click", [&] { QTest::mouseDClick(view.viewport(), Qt::LeftButton, {}, caretCentre(at + 1)); }},
        {"block menu", [&] {
             // The menu is never shown; its action is triggered directly. The action is found
             // among the menu's children, so the menu has to stay alive until after the trigger. A
             // failed assertion here leaves only this function, and the check for the panel below
             // then ends the test.
             std::unique_ptr<QMenu> menu(view.makeContextMenu(caretCentre(at + 1)));
             ASSERT_NE(menu, nullptr);
             auto* edit = menu->findChild<QAction*>("markdown.content.edit");
             ASSERT_NE(edit, nullptr);
             edit->trigger();
         }},
    };
    for (const auto& route : routes) {
        SCOPED_TRACE(route.route);
        route.open();
        auto* popover = MarkdownExtensionSourcePopover::openFor(&view);
        ASSERT_NE(popover, nullptr);
        // The block's own source in the plain field, with Delete, at most 600 x 500.
        EXPECT_EQ(popover->content(), MarkdownExtensionSourcePopover::Content::other);
        EXPECT_TRUE(popover->model().original().contains(QStringLiteral("<div>kept</div>")));
        EXPECT_NE(popover->panel()->findChild<QWidget*>("markdown.source.delete"), nullptr);
        EXPECT_LE(popover->panel()->width(), 600);
        EXPECT_LE(popover->panel()->height(), 500);
        popover->cancel();
        // Waits until the panel is really gone. Otherwise the next route could find this one still
        // open and pass without having opened anything.
        ASSERT_TRUE(QTest::qWaitFor([&] { return MarkdownExtensionSourcePopover::openFor(&view) == nullptr; }));
    }
}

}  // namespace
}  // namespace tessaril::test
