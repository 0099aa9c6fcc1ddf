// PDF export of notes: the page geometry of the options, real PDFs checked with poppler and pdftotext, the
// refusals, the temporary folder, and the export dialog offscreen.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QThread>
#include <QTimer>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QSpinBox>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <memory>

#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "markdown/extensions/MarkdownWebExtensionRenderer.hpp"
#include "markdown/model/MarkdownObjects.hpp"
#include "markdown/model/MarkdownTheme.hpp"
#include "markdown/model/MarkdownVocabulary.hpp"
#include "platform/Errors.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/PaintedPaths.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/UiHarness.hpp"
#include "ui/editor/MarkdownPDFExport.hpp"
#include "ui/editor/MarkdownNativeTextView.hpp"
#include "ui/editor/MarkdownPDFExportModal.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/EditorOverlayFlags.hpp"
#include "ui/kit/SegmentedPicker.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/window/RootLayers.hpp"
#include "ui/window/StandardModalOverlay.hpp"

namespace tessaril::ui::editor {
namespace {

namespace fs = std::filesystem;
using Paper = MarkdownPDFOptions::Paper;

// Base fixture that gives a test its own folder tree, with notes and their pictures in `notes` and
// the engine's temporary work in `tmp`. Settings, language and appearance are process-wide, so
// SetUp sets the first two and TearDown puts the appearance back to light, even after an ASSERT
// has left a test early.
class PDFExportTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The environment is redirected before this method first touches the settings store, so
        // that the language written below goes with the sandbox and not with the user's own
        // settings.
        environment.useXdgSandbox(root.path());
        fs::create_directories(root / "tmp");
        // Qt takes its temporary folder from TMPDIR on Unix. Pointing it at a folder of this
        // test's own lets exportFoldersRemain scan that folder without seeing the leftovers of
        // other processes.
        environment.set("TMPDIR", (root / "tmp").string());
        // Several tests compare texts written out here, such as "A4 (210 × 297 mm)", and a test
        // may change the language on its way. Setting it here means no test depends on the one
        // that ran before.
        platform::SettingsStore::standard()->set("appLanguage", "en-US");
        fs::create_directories(root / "notes");
    }
    void TearDown() override {
        markdown::MarkdownTheme::setDarkAppearance(false);
        setCurrentAppearance(ThemeAppearance::light);
    }

    // Writes the note to disk as well as into the request, because relative picture references are
    // looked up beside the file. The temporary stream closes at the end of its statement, so the
    // file is complete before the request is returned. Asking again with the same name overwrites
    // the earlier note.
    MarkdownPDFExportRequest request(const std::string& markdown, const std::string& name = "Plan.md") {
        const fs::path file = root / "notes" / name;
        std::ofstream(file) << markdown;
        return MarkdownPDFExportRequest{"id-" + name, markdown, file, name};
    }

    // Prepares the note afresh on each call and lays it out once. Tests that care how often a note
    // is prepared call the two engine steps themselves.
    QByteArray render(const MarkdownPDFExportRequest& r, MarkdownPDFOptions options = {}) {
        return MarkdownPDFEngine::render(MarkdownPDFEngine::prepare(r), r, options);
    }

    // Waits until the dialog shows the PDF of its current options (or the failure of their rendering).
    static bool settled(MarkdownPDFExportModal& modal) {
        // True also when the rendering ended in a failure, so callers check the error or the page
        // count afterwards. False means that 30 seconds went by, which is why callers wrap it in
        // ASSERT_TRUE.
        return QTest::qWaitFor([&] { return !modal.model().rendering(); }, 30'000);
    }

    bool exportFoldersRemain() const {
        // Searching backwards from position 0 can match at position 0 only, so this is a prefix
        // test. Just the direct entries of `tmp` are looked at.
        for (const auto& entry : fs::directory_iterator(root / "tmp"))
            if (entry.path().filename().string().rfind("tessaril-pdf-", 0) == 0) return true;
        return false;
    }

    // Declared before `environment`, so it is destroyed after it: the variables that point into
    // the folder are given up before the folder object goes.
    test::TempDir root{"pdf-export"};
    test::ScopedEnvironment environment;
};

TEST_F(PDFExportTest, LayoutSizesFollowPaperMarginScaleAndOrientation) {
    struct Case {
        Paper paper;
        bool landscape;
        int margin;
        double scale;
        double width, height;
    };
    // The layout size is the paper less both margins, divided by the scale. A4 is 595.28 points
    // wide; two margins of 20 mm take 113.39 and leave 481.89. At 50 % that becomes 963.78 and at
    // 150 % it becomes 321.26. Landscape swaps the sides before the margins come off.
    const std::vector<Case> cases{
        {Paper::a4, false, 20, 100, 481.89, 728.50}, {Paper::a4, false, 10, 100, 538.58, 785.20},
        {Paper::a4, false, 0, 100, 595.28, 841.89},  {Paper::a4, true, 20, 100, 728.50, 481.89},
        {Paper::letter, false, 20, 100, 498.61, 678.61}, {Paper::a4, false, 20, 50, 963.78, 1457.01},
        {Paper::a4, false, 20, 150, 321.26, 485.67},
    };
    for (const Case& c : cases) {
        MarkdownPDFOptions options;
        options.paper = c.paper;
        options.landscape = c.landscape;
        options.marginMM = c.margin;
        options.scalePercent = c.scale;
        const auto [width, height] = options.layoutSize();
        // The table holds values rounded to two decimals, so half of the last digit is the largest
        // difference that rounding alone can explain.
        EXPECT_NEAR(width, c.width, 0.005);
        EXPECT_NEAR(height, c.height, 0.005);
    }
    // Raw names are matched with their exact case. An unknown spelling gives nullopt rather than a
    // default paper, so the caller has to choose the fallback.
    EXPECT_EQ(MarkdownPDFOptions::paperFromRaw("Letter"), Paper::letter);
    EXPECT_EQ(MarkdownPDFOptions::paperFromRaw("a4"), std::nullopt);
    EXPECT_EQ(MarkdownPDFOptions::paperFromRaw("LETTER"), std::nullopt);
    // Pins the defaults by position: A4, portrait, 20 mm, 100 %, no title line. Reordering the
    // fields of the options breaks this line as well as changing a default does.
    EXPECT_EQ(MarkdownPDFOptions{}, (MarkdownPDFOptions{Paper::a4, false, 20, 100, false}));
}

// The four papers in the order the dialog offers them, their portrait sizes in unrounded points (millimetres
// times 72 / 25.4) and their names: "Letter" is the one name that is translated.
TEST_F(PDFExportTest, PapersComeInTheirOrderWithTheirPortraitSizesAndNames) {
    const struct {
        Paper paper;
        const char* raw;
        double widthMM, heightMM;
    } papers[] = {{Paper::a5, "A5", 148, 210}, {Paper::letter, "Letter", 215.9, 279.4}, {Paper::a4, "A4", 210, 297},
                  {Paper::a3, "A3", 297, 420}};
    // Fatal on purpose: the loop below indexes the engine's list with the table's positions and
    // would run past the end of a shorter list.
    ASSERT_EQ(MarkdownPDFOptions::allPapers().size(), std::size(papers));
    for (size_t i = 0; i < std::size(papers); ++i) {
        const auto& c = papers[i];
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(MarkdownPDFOptions::allPapers()[i], c.paper);
        EXPECT_EQ(MarkdownPDFOptions::rawValue(c.paper), c.raw);
        EXPECT_EQ(MarkdownPDFOptions::paperFromRaw(c.raw), c.paper);
        const auto [width, height] = MarkdownPDFOptions::portraitSize(c.paper);
        EXPECT_DOUBLE_EQ(width, c.widthMM * 2.834645669291339);
        EXPECT_DOUBLE_EQ(height, c.heightMM * 2.834645669291339);
    }
    // Two values written out as a check on the factor itself: 148 mm give 419.53 points and 420 mm
    // give 1190.55. The loop above would not notice a wrong factor used on both sides.
    EXPECT_NEAR(MarkdownPDFOptions::portraitSize(Paper::a5).first, 419.53, 0.005);
    EXPECT_NEAR(MarkdownPDFOptions::portraitSize(Paper::a3).second, 1190.55, 0.005);
    for (const char* language : {"en-US", "zh-Hans-CN"}) {
        SCOPED_TRACE(language);
        platform::SettingsStore::standard()->set("appLanguage", language);
        const QString letter = QString::fromStdString(L10n::localizedString("markdown.pdf.letter", L10n::currentLanguageCode()));
        // If a missing text came back as its own key, the comparison below would hold for two
        // equal keys and prove nothing. This line rules that out first.
        EXPECT_NE(letter, "markdown.pdf.letter");
        EXPECT_EQ(MarkdownPDFOptions::localizedName(Paper::letter), letter);
        for (const Paper paper : {Paper::a5, Paper::a4, Paper::a3})
            EXPECT_EQ(MarkdownPDFOptions::localizedName(paper), MarkdownPDFOptions::rawValue(paper));
    }
    platform::SettingsStore::standard()->set("appLanguage", "en-US");
}

// Checks the finished pages and not the layout area: margin and scale don't enter the expected
// sizes, and landscape only swaps them. A5 is as high as A4 is wide, 210 mm or 595.28 points.
TEST_F(PDFExportTest, PopplerConfirmsPageSizesAndCounts) {
    const auto note = request("# Plan\n\nA short note.\n");
    struct Case {
        const char* name;
        Paper paper;
        bool landscape;
        double width, height;
    };
    const std::vector<Case> cases{
        {"A4", Paper::a4, false, 595.28, 841.89},  {"A5", Paper::a5, false, 419.53, 595.28},
        {"Letter", Paper::letter, false, 612, 792}, {"A3", Paper::a3, false, 841.89, 1190.55},
        {"A4 landscape", Paper::a4, true, 841.89, 595.28},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MarkdownPDFOptions options;
        options.paper = c.paper;
        options.landscape = c.landscape;
        const QByteArray pdf = render(note, options);
        ASSERT_TRUE(pdf.startsWith("%PDF"));
        const auto summary = MarkdownPDFEngine::inspect(pdf);
        ASSERT_TRUE(summary);
        EXPECT_EQ(summary->pageCount, 1);
        // A whole point of tolerance leaves room for page sizes rounded on their way into the PDF,
        // while the closest papers in the table still differ by far more.
        EXPECT_NEAR(summary->width, c.width, 1.0);
        EXPECT_NEAR(summary->height, c.height, 1.0);
    }
    EXPECT_FALSE(exportFoldersRemain());
}

TEST_F(PDFExportTest, ALongNoteBreaksIntoPagesAndAScaleChangesTheirNumber) {
    std::string markdown = "# Long\n\n";
    // The blank line after each sentence makes it a paragraph of its own, so the length of the
    // note grows with the count and not with line wrapping.
    for (int i = 1; i <= 240; ++i) markdown += "Paragraph " + std::to_string(i) + " of a long note that fills pages.\n\n";
    const auto note = request(markdown, "Long.md");
    MarkdownPDFOptions options;
    const auto normal = MarkdownPDFEngine::inspect(render(note, options));
    // A smaller scale means a larger layout area: at 50 % a page takes twice the width and height,
    // so fewer pages are needed. At 150 % it has two thirds of each side and the note runs longer.
    options.scalePercent = 50;
    const auto half = MarkdownPDFEngine::inspect(render(note, options));
    options.scalePercent = 150;
    const auto large = MarkdownPDFEngine::inspect(render(note, options));
    // The three results are optional and are dereferenced below, so an unreadable PDF has to end
    // the test here.
    ASSERT_TRUE(normal && half && large);
    EXPECT_GT(normal->pageCount, 3);
    EXPECT_LT(half->pageCount, normal->pageCount);
    EXPECT_GT(large->pageCount, normal->pageCount);
}

TEST_F(PDFExportTest, TheTitleLineAndTheTextReachThePDF) {
    const auto note = request("Body words here.\n", "Quarterly Review.md");
    MarkdownPDFOptions options;
    // The title line is off by default. With it on, the note's name is printed above the text
    // without its extension, while the document's metadata keeps the full name; both are checked
    // below.
    options.addFilenameTitle = true;
    const QByteArray pdf = render(note, options);
    const fs::path file = root / "out.pdf";
    // The stream is a temporary and closes at the end of this statement. Were it kept open,
    // pdftotext could read a file whose last bytes are still in the buffer.
    std::ofstream(file, std::ios::binary).write(pdf.constData(), pdf.size());
    QProcess text;
    // The dash sends the text to standard output instead of a file beside the PDF. The tool has to
    // be on the PATH; if it cannot start, the wait below returns false and the test stops.
    text.start("pdftotext", {QString::fromStdString(file.string()), "-"});
    ASSERT_TRUE(text.waitForFinished(60'000));
    const QString extracted = QString::fromUtf8(text.readAllStandardOutput());
    EXPECT_TRUE(extracted.contains("Quarterly Review")) << extracted.toStdString();
    EXPECT_FALSE(extracted.contains("Quarterly Review.md"));
    EXPECT_TRUE(extracted.contains("Body words here."));
    // A missing text has index -1 and could pass this comparison by accident, so the order means
    // something only together with the two checks above.
    EXPECT_LT(extracted.indexOf("Quarterly Review"), extracted.indexOf("Body words"));
    // The document's title is the note's name as it is, extension and all.
    QProcess info;
    info.start("pdfinfo", {QString::fromStdString(file.string())});
    ASSERT_TRUE(info.waitForFinished(60'000));
    const QStringList lines = QString::fromUtf8(info.readAllStandardOutput()).split(u'\n');
    // pdfinfo prints one field per line, so the title is found by its label and not by its
    // position in the output.
    const auto title = std::find_if(lines.begin(), lines.end(), [](const QString& line) { return line.startsWith("Title:"); });
    ASSERT_NE(title, lines.end());
    // Six characters are the length of "Title:"; trimming then removes the padding that lines up
    // the values.
    EXPECT_EQ(title->mid(6).trimmed(), QStringLiteral("Quarterly Review.md"));
}

TEST_F(PDFExportTest, DarkModeStillGivesWhitePagesWithDarkText) {
    // Two separate switches: one for the app's interface and one for the Markdown theme. Both are
    // turned dark so that neither can carry its colours into the PDF unnoticed.
    setCurrentAppearance(ThemeAppearance::dark);
    markdown::MarkdownTheme::setDarkAppearance(true);
    const auto note = request("# Dark\n\nText on paper.\n");
    // At 36 dpi a point is half a pixel, so A4 is about 298 × 421 pixels. The 20 mm margin is
    // about 28 of them, so both points tested below lie in the margin, where the page ground shows
    // and no text does.
    const QImage page = MarkdownPDFEngine::renderPage(render(note), 0, 36);
    ASSERT_FALSE(page.isNull());
    EXPECT_EQ(page.pixelColor(2, 2), QColor(Qt::white));
    EXPECT_EQ(page.pixelColor(page.width() / 2, page.height() - 3), QColor(Qt::white));
    // White corners alone would also pass with white text on white paper. The search covers the
    // top quarter, where the heading is, and the flag in both loop conditions ends it at the first
    // dark pixel.
    bool darkInk = false;
    for (int y = 0; y < page.height() / 4 && !darkInk; ++y)
        for (int x = 0; x < page.width() && !darkInk; ++x) darkInk = page.pixelColor(x, y).lightness() < 100;
    EXPECT_TRUE(darkInk);
    EXPECT_TRUE(markdown::MarkdownTheme::isDarkAppearance());  // the theme is back as it was
}

TEST_F(PDFExportTest, DiagramsAreExportedAsTheirPictures) {
    // A diagram with a pink background: its picture, not its loading card, reaches the page.
    const auto note = request("Before\n\n```mermaid\nflowchart LR\n  A[One] --> B[Two]\n```\n"
                              "<!-- tessaril:appearance background=\"pink\" -->\n\nAfter\n");
    const QImage page = MarkdownPDFEngine::renderPage(render(note), 0, 72);
    ASSERT_FALSE(page.isNull());
    // The fill is asked of the same palette function the product code offers, so a change to the
    // shade of pink does not break the test.
    const QColor pink(markdown::rendererPalette(markdown::MarkdownBlockBackground::pink, false).value("fill"));
    int tinted = 0;
    for (int y = 0; y < page.height(); ++y)
        for (int x = 0; x < page.width(); ++x) {
            const QColor c = page.pixelColor(x, y);
            // The comparison binds more loosely than the sums and adds 0 or 1. A pixel counts when
            // its three channel differences together stay below 8: off by 2, 3 and 2 counts, off
            // by 3, 3 and 2 does not.
            tinted += std::abs(c.red() - pink.red()) + std::abs(c.green() - pink.green()) + std::abs(c.blue() - pink.blue()) < 8;
        }
    // At 72 dpi a pixel is one square point, so 2000 asks for a real area, not a few stray pixels
    // of a similar colour.
    EXPECT_GT(tinted, 2000);
}

// The real renderer, counted: how often the export asks for a picture.
class CountingRenderer : public markdown::MarkdownExtensionRenderer {
public:
    // Counts first and then hands the request on to the real renderer. The completion is moved, so
    // it must not be used here after that.
    void render(const Request& request, Completion completion) override {
        ++calls;
        real->render(request, std::move(completion));
    }
    std::shared_ptr<markdown::MarkdownExtensionRenderer> real = std::make_shared<markdown::extensions::MarkdownWebExtensionRenderer>();
    int calls = 0;
};

// The width in pixels of the pink diagram on the first page (72 dpi), -1 when there is none.
int pinkWidth(const QByteArray& pdf) {
    // Looks at the first page only. A page that cannot be rendered gives a null image of width and
    // height 0, the loops don't run, and the result is the same -1 as for a page without pink.
    const QImage page = MarkdownPDFEngine::renderPage(pdf, 0, 72);
    const QColor pink(markdown::rendererPalette(markdown::MarkdownBlockBackground::pink, false).value("fill"));
    int left = -1, right = -1;
    for (int y = 0; y < page.height(); ++y)
        for (int x = 0; x < page.width(); ++x) {
            const QColor c = page.pixelColor(x, y);
            if (std::abs(c.red() - pink.red()) + std::abs(c.green() - pink.green()) + std::abs(c.blue() - pink.blue()) >= 8) continue;
            // The first hit replaces the -1, and later ones can only move the edge outwards.
            // Taking the minimum with -1 from the start would leave the edge at -1 for good.
            left = left < 0 ? x : std::min(left, x);
            right = std::max(right, x);
        }
    // The distance between the outermost columns, one less than their number: pink from column 100
    // to 349 gives 249. The tests compare such widths with each other, so the missing one does not
    // matter.
    return left < 0 ? -1 : right - left;
}

// Diagrams are rendered once, when the note is prepared; every set of options then lays that picture out
// afresh: a rendering that shrank it to a narrow page does not keep it small on a wide one.
TEST_F(PDFExportTest, DiagramsAreRenderedOnceWhenTheNoteIsPrepared) {
    // The shared renderer is global, so the previous one is kept to be put back. Preparation finds
    // the counting one without being given it.
    auto counting = std::make_shared<CountingRenderer>();
    const auto previous = markdown::sharedExtensionRenderer();
    markdown::setSharedExtensionRenderer(counting);
    std::string chart = "Before\n\n```mermaid\nflowchart LR\n";
    // Six links make a chain of seven boxes from N0 to N6. Running left to right with long labels,
    // the chart comes out too wide for the narrow layout below.
    for (int i = 0; i < 6; ++i) chart += "  N" + std::to_string(i) + "[Step number " + std::to_string(i) + "] --> N" + std::to_string(i + 1) + "\n";
    chart += "```\n<!-- tessaril:appearance background=\"pink\" -->\n\nAfter\n";
    const auto note = request(chart, "Wide.md");
    const auto prepared = MarkdownPDFEngine::prepare(note);
    // Taken before any layout, so that the later comparison separates the requests of preparation
    // from those a rendering might add.
    const int afterPreparation = counting->calls;
    EXPECT_EQ(afterPreparation, 1);
    MarkdownPDFOptions large;
    large.scalePercent = 150;
    MarkdownPDFOptions small;
    small.scalePercent = 50;
    // The narrow layout comes first on purpose. At 150 % the page offers 321.26 points of width
    // and at 50 % it offers 963.78; had the first rendering resized the picture held in
    // `prepared`, the second would show it too small.
    const int narrow = pinkWidth(MarkdownPDFEngine::render(prepared, note, large));
    const int wide = pinkWidth(MarkdownPDFEngine::render(prepared, note, small));
    EXPECT_EQ(counting->calls, afterPreparation) << "no rendering renders the diagram again";
    // Prepares once more and so asks the counting renderer again. That is why the count is
    // compared on the line before and not after this one.
    const int fresh = pinkWidth(MarkdownPDFEngine::render(MarkdownPDFEngine::prepare(note), note, small));
    // Stands before the ASSERT below, which leaves the test when it fails and would otherwise
    // leave the counting renderer installed for the tests that follow.
    markdown::setSharedExtensionRenderer(previous);
    ASSERT_GT(narrow, 0);
    // In layout points (the page shows them scaled): 150 % shrinks the chart to its narrow page; at 50 % it
    // has its own size, as from a fresh preparation.
    EXPECT_LT(narrow / 1.5, wide / 0.5);
    // Two pixels of tolerance for edges that fall between pixels; a picture left at its narrow
    // size would miss by far more.
    EXPECT_NEAR(wide, fresh, 2);
}

TEST_F(PDFExportTest, ADiagramTallerThanAPageIsShrunkToThePageLessTwentyPoints) {
    // A long top-down chart on A5 (layout 419.53 × 481.89 at 20 mm and 100 %): it must fit 461.89 points high.
    std::string chart = "```mermaid\nflowchart TD\n";
    // Fourteen links stack fifteen boxes from N0 to N14, taller than one A5 page can hold at full
    // size.
    for (int i = 0; i < 14; ++i) chart += "  N" + std::to_string(i) + "[Step " + std::to_string(i) + "] --> N" + std::to_string(i + 1) + "\n";
    chart += "```\n<!-- tessaril:appearance background=\"pink\" -->\n";
    MarkdownPDFOptions a5;
    a5.paper = Paper::a5;
    const QByteArray pdf = render(request(chart, "Chart.md"), a5);
    const auto summary = MarkdownPDFEngine::inspect(pdf);
    ASSERT_TRUE(summary);
    const QColor pink(markdown::rendererPalette(markdown::MarkdownBlockBackground::pink, false).value("fill"));
    // Pages are scanned in order and rows from the top, so the first pink pixel gives the top edge
    // and the page of the chart, and the last one leaves the bottom edge.
    int top = -1, bottom = -1, pageOfChart = -1;
    for (int index = 0; index < summary->pageCount; ++index) {
        const QImage page = MarkdownPDFEngine::renderPage(pdf, index, 72);
        for (int y = 0; y < page.height(); ++y)
            for (int x = 0; x < page.width(); ++x) {
                const QColor c = page.pixelColor(x, y);
                if (std::abs(c.red() - pink.red()) + std::abs(c.green() - pink.green()) + std::abs(c.blue() - pink.blue()) >= 8)
                    continue;
                if (pageOfChart < 0) pageOfChart = index;
                // Reached for each pink pixel, so a chart cut across two pages stops the test at
                // its first row on the second page. Without this, `top` and `bottom` would come
                // from different pages.
                ASSERT_EQ(index, pageOfChart) << "the chart is on one page";
                if (top < 0) top = y;
                bottom = y;
            }
    }
    ASSERT_GE(top, 0) << "the chart is on the page";
    // 461.89 points is the limit at 72 dpi; the rest up to 463 allows for pixels that are only
    // partly covered at the two edges.
    EXPECT_LE(bottom - top, 463) << "shrunk to fit the page less 20 points";
    EXPECT_GT(bottom - top, 300) << "and not more than that";
}

TEST_F(PDFExportTest, OptionsOutsideTheAcceptedValuesAndMissingImagesAreRefused) {
    const auto note = request("text\n");
    const auto prepared = MarkdownPDFEngine::prepare(note);
    // The first two scales lie one hundredth outside 50 to 150. NAN is listed because it compares
    // false with both limits, so a test for "too small or too large" alone would let it pass. The
    // margin of 15 lies between accepted values and shows that margins are a set, not a range.
    for (const auto& [scale, margin] : std::vector<std::pair<double, int>>{{49.99, 20}, {150.01, 20}, {NAN, 20}, {100, 15}}) {
        MarkdownPDFOptions options;
        options.scalePercent = scale;
        options.marginMM = margin;
        try {
            MarkdownPDFEngine::render(prepared, note, options);
            // Reached only when nothing was thrown; without it, accepted options would leave the
            // test green.
            ADD_FAILURE() << scale << " " << margin;
        } catch (const MarkdownPDFEngine::Failure& failure) {
            EXPECT_EQ(failure.kind(), MarkdownPDFEngine::Failure::Kind::invalidPDF);
            EXPECT_FALSE(failure.localizedDescription().empty());
        }
    }
    // The smallest accepted scale with no margin at all gives the largest layout area, and it has
    // to render.
    MarkdownPDFOptions edge;
    edge.scalePercent = 50;
    edge.marginMM = 0;
    EXPECT_TRUE(MarkdownPDFEngine::inspect(MarkdownPDFEngine::render(prepared, note, edge)));
    EXPECT_FALSE(exportFoldersRemain());

    // A web address counts as a picture that is not ready, just like a file that does not exist,
    // so two references give a count of 2. The message has to contain that number.
    const auto missing = request("![a](missing.png)\n\n![b](https://example.com/b.png)\n", "Images.md");
    try {
        MarkdownPDFEngine::prepare(missing);
        ADD_FAILURE() << "missing images were accepted";
    } catch (const MarkdownPDFEngine::Failure& failure) {
        EXPECT_EQ(failure.kind(), MarkdownPDFEngine::Failure::Kind::imagesNotReady);
        EXPECT_EQ(failure.count(), 2);
        EXPECT_NE(failure.localizedDescription().find('2'), std::string::npos);
    }
    // A real picture next to the note is fine.
    QImage picture(40, 30, QImage::Format_RGB32);
    // A new QImage has undefined pixels until it is filled.
    picture.fill(Qt::blue);
    ASSERT_TRUE(picture.save(QString::fromStdString((root / "notes" / "pic.png").string())));
    const auto withImage = request("![pic](pic.png)\n", "Picture.md");
    EXPECT_TRUE(MarkdownPDFEngine::inspect(render(withImage)));
    // A file whose header reads as a picture but whose data is cut off cannot be shown: it is not ready,
    // rather than printed as its "missing image" text.
    QFile whole(QString::fromStdString((root / "notes" / "pic.png").string()));
    ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
    // Forty bytes cover the 8-byte PNG signature and the 25-byte IHDR chunk with the picture's
    // size, and end inside the chunk that follows. The format and size can be read while the
    // pixels cannot.
    const QByteArray header = whole.read(40);
    whole.close();
    std::ofstream(root / "notes" / "cut.png", std::ios::binary).write(header.constData(), header.size());
    try {
        MarkdownPDFEngine::prepare(request("![pic](pic.png)\n\n![cut](cut.png)\n", "Cut.md"));
        ADD_FAILURE() << "a picture that cannot be shown was accepted";
    } catch (const MarkdownPDFEngine::Failure& failure) {
        EXPECT_EQ(failure.kind(), MarkdownPDFEngine::Failure::Kind::imagesNotReady);
        // The intact picture in the same note is not counted, so the number names the pictures
        // that fail and not the ones looked at.
        EXPECT_EQ(failure.count(), 1);
    }
}

TEST_F(PDFExportTest, SVGPicturesAreRasterisedAndABrokenOneIsRefused) {
    std::ofstream(root / "notes" / "mark.svg")
        << "<svg xmlns='http://www.w3.org/2000/svg' width='200' height='120'>"
           "<rect width='200' height='120' fill='#e01010'/></svg>";
    const auto withSVG = request("Before\n\n![mark](mark.svg)\n\nAfter\n", "Vector.md");
    const QByteArray pdf = render(withSVG);
    ASSERT_TRUE(MarkdownPDFEngine::inspect(pdf));
    const QImage page = MarkdownPDFEngine::renderPage(pdf, 0, 72);
    ASSERT_FALSE(page.isNull());
    // Every second pixel in both directions is sampled, a quarter of the page. At one point per
    // unit the 200 × 120 picture would give 6000 samples, so 500 passes even if it is drawn a good
    // deal smaller. Its colour, 224, 16, 16, lies well inside the three limits.
    int red = 0;
    for (int y = 0; y < page.height(); y += 2)
        for (int x = 0; x < page.width(); x += 2) {
            const QColor c = page.pixelColor(x, y);
            if (c.red() > 180 && c.green() < 80 && c.blue() < 80) ++red;
        }
    EXPECT_GT(red, 500) << "the picture is on the page";

    // Begins as an SVG and breaks off inside an element, so it is taken for a vector picture and
    // fails when it is read in full. The text file further down fails earlier, because it holds no
    // SVG at all.
    std::ofstream(root / "notes" / "broken.svg") << "<svg xmlns='http://www.w3.org/2000/svg'><rect";
    try {
        MarkdownPDFEngine::prepare(request("![b](broken.svg)\n", "Broken.md"));
        ADD_FAILURE() << "a broken SVG was accepted";
    } catch (const MarkdownPDFEngine::Failure& failure) {
        EXPECT_EQ(failure.kind(), MarkdownPDFEngine::Failure::Kind::imagesNotReady);
        EXPECT_EQ(failure.count(), 1);
    }
    // The references are counted first: a web picture and a deleted one are two, whatever the vector picture.
    try {
        MarkdownPDFEngine::prepare(
            request("![w](https://example.com/w.png)\n\n![d](deleted.png)\n\n![b](broken.svg)\n", "Mixed.md"));
        ADD_FAILURE() << "unusable pictures were accepted";
    } catch (const MarkdownPDFEngine::Failure& failure) {
        // Two and not three: the web picture and the deleted one already refuse the note, so the
        // broken SVG is not rasterised and not added to the count.
        EXPECT_EQ(failure.count(), 2);
    }
    // A file named as a vector picture that holds no SVG is counted with the others, before any rasterising.
    std::ofstream(root / "notes" / "words.svg") << "plain words, no picture\n";
    try {
        MarkdownPDFEngine::prepare(request("![t](words.svg)\n\n![d](deleted.png)\n", "Words.md"));
        ADD_FAILURE() << "a text file named .svg was accepted";
    } catch (const MarkdownPDFEngine::Failure& failure) {
        EXPECT_EQ(failure.count(), 2);
    }
    EXPECT_FALSE(exportFoldersRemain());
}

namespace md = tessaril::markdown;

// Answers every diagram at once (on the next turn of the event loop) with a small green picture and counts
// the requests; `onRequest` runs as each one arrives. Installed as the shared renderer while it lives.
class CountingExtensionRenderer final : public md::MarkdownExtensionRenderer {
public:
    int requests = 0;
    std::function<void(int)> onRequest;
    void render(const Request&, Completion completion) override {
        ++requests;
        // Called before the answer is queued, so whatever the hook changes, such as a cancel flag,
        // is in force by the time the picture arrives.
        if (onRequest) onRequest(requests);
        // The answer comes from the event loop and not from within this call, so whoever waits for
        // it has to run one. The completion is copied into the handler, which outlives this call.
        QTimer::singleShot(0, [completion] {
            Output out;
            out.image = QImage(12, 12, QImage::Format_ARGB32);
            out.image.fill(Qt::green);
            out.size = QSizeF(12, 12);
            completion(out);
        });
    }
};

struct InstalledRenderer {
    // Members are initialised before the constructor's body runs, so this holds the renderer from
    // before the swap. The shared pointer also keeps it alive while the other one is installed.
    std::shared_ptr<md::MarkdownExtensionRenderer> previous = md::sharedExtensionRenderer();
    std::shared_ptr<CountingExtensionRenderer> renderer = std::make_shared<CountingExtensionRenderer>();
    InstalledRenderer() { md::setSharedExtensionRenderer(renderer); }
    // Restores on each way out of a test, a failed ASSERT included, which a statement at the end
    // of the test would not.
    ~InstalledRenderer() { md::setSharedExtensionRenderer(previous); }
};

// Two separate blocks make two requests, so a test can tell a stop before the first, between them
// and after the last.
const std::string twoDiagrams =
    "Before\n\n```mermaid\nflowchart LR\n  A --> B\n```\n\nBetween\n\n```mermaid\nflowchart LR\n  C --> D\n```\n\nAfter\n";

// Preparation stops at its next check once cancelled: before a vector picture, before each diagram and at
// the end; nothing after that check is rendered.
TEST_F(PDFExportTest, ACancelledPreparationStopsAtItsNextCheck) {
    // Rasterising this file would end in a Failure, which the test does not catch. The first case
    // therefore passes only when the cancellation is noticed before the picture is read.
    std::ofstream(root / "notes" / "broken.svg") << "<svg xmlns='http://www.w3.org/2000/svg'><rect";
    const struct {
        const char* name;
        std::string markdown;
        int cancelAtRequest;  // 0: from the start; -1: never
        int requests;
        bool cancelled;
    } cases[] = {
        {"before the vector picture", "![b](broken.svg)\n", 0, 0, true},
        {"before the first diagram", twoDiagrams, 0, 0, true},
        {"while the first diagram renders", twoDiagrams, 1, 1, true},
        {"while the last diagram renders", twoDiagrams, 2, 2, true},
        {"never", twoDiagrams, -1, 2, false},
    };
    // Traced for the second diagram case: request 1 sets the flag, its picture still arrives, and
    // the check before the next diagram throws, leaving 1 request. In the third, request 2 sets it
    // and the check at the end throws, leaving 2.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstalledRenderer installed;
        // Requests are numbered from 1, so a value of 0 can match none in the hook below and has
        // to be set here, while -1 matches nothing anywhere.
        bool stop = c.cancelAtRequest == 0;
        installed.renderer->onRequest = [&](int request) {
            if (request == c.cancelAtRequest) stop = true;
        };
        bool cancelled = false;
        try {
            // The second argument is asked by the preparation itself at its checks. It reads the
            // local flag by reference, so a change made inside the event loop is seen.
            MarkdownPDFEngine::prepare(request(c.markdown, "Cancel.md"), [&] { return stop; });
        } catch (const platform::CancellationError&) {
            cancelled = true;
        }
        EXPECT_EQ(cancelled, c.cancelled);
        EXPECT_EQ(installed.renderer->requests, c.requests);
    }
}

// A web picture and a deleted one refuse the note before any of its diagrams is rendered.
TEST_F(PDFExportTest, UnusablePicturesRefuseTheNoteBeforeItsDiagramsAreRendered) {
    InstalledRenderer installed;
    try {
        // One bad reference stands before the diagrams and one after them. A count of 2 with no
        // request shows that the whole note is searched for pictures before the first diagram is
        // started.
        MarkdownPDFEngine::prepare(request("![w](https://example.com/w.png)\n\n" + twoDiagrams + "\n![d](deleted.png)\n", "Refused.md"));
        ADD_FAILURE() << "unusable pictures were accepted";
    } catch (const MarkdownPDFEngine::Failure& failure) {
        EXPECT_EQ(failure.kind(), MarkdownPDFEngine::Failure::Kind::imagesNotReady);
        EXPECT_EQ(failure.count(), 2);
    }
    EXPECT_EQ(installed.renderer->requests, 0);
}

// The dialog's layer of the root view: tenth in the table, above the file metadata sheet (z 24, which is
// also its Ctrl+W priority), shown at once, and framed by the window's size as the window changes.
TEST_F(PDFExportTest, TheDialogsLayerFollowsTheWindowWithinItsLimits) {
    // The frame is the window less 48 points on each axis, held between 0 and 880 × 650. A window
    // 900 wide gives 852, one 1200 wide would give 1152 and is held at 880, and one 40 wide gives
    // 0 and not -8.
    const struct {
        int width, height;
        QSize frame;
    } sizes[] = {{900, 600, {852, 552}}, {1200, 800, {880, 650}}, {40, 700, {0, 650}}, {700, 30, {652, 0}}};
    for (const auto& size : sizes)
        EXPECT_EQ(pdfExportFrameSize(size.width, size.height), size.frame) << size.width << " x " << size.height;
    // The row has to be registered before the table is searched for it below.
    registerPDFExportLayer();
    const RootLayerRow* row = nullptr;
    for (const auto& candidate : rootLayerRows())
        if (candidate.name == "layer.markdownPDFExport") row = &candidate;
    ASSERT_TRUE(row);
    EXPECT_EQ(row->tableOrder, 10);
    EXPECT_EQ(row->z, 24);
    EXPECT_FALSE(row->fades);
    AppShellState shell(nullptr, false);
    shell.markdownPDFExportRequest = request("# Plan\n\nText.\n", "Plan.md");
    // From here on `root` is this window and hides the fixture's folder of the same name;
    // `request` still writes to the folder, since it uses the member.
    QWidget root;
    root.resize(900, 600);
    // A note's text view under the dialog shows the arrow while it is there, and its own cursor again after.
    auto* note = new MarkdownNativeTextView(&root);
    // Set before the layer is made, so that the arrow found afterwards can only have come from the
    // layer.
    note->viewport()->setCursor(Qt::IBeamCursor);
    auto* layer = qobject_cast<StandardModalOverlay*>(row->make(shell, &root));
    ASSERT_TRUE(layer);
    // The note's text views skip their pointer handling (hover controls, cursors) while the dialog is there.
    EXPECT_TRUE(EditorOverlayFlags::shared().pdfExportDialogShown);
    EXPECT_EQ(note->viewport()->cursor().shape(), Qt::ArrowCursor);
    EXPECT_EQ(layer->cursor().shape(), Qt::ArrowCursor);
    // No layout places the layer in this window, so the test gives it the window's rectangle by
    // hand, and again after the window is resized.
    layer->setGeometry(root.rect());
    root.show();
    QApplication::processEvents();
    EXPECT_EQ(layer->options().closePriority, 24);
    EXPECT_EQ(layer->panelGeometry().width(), 852);
    // The height is an upper bound only, since the panel may be lower than its frame, while the
    // width fills it exactly.
    EXPECT_LE(layer->panelGeometry().height(), 552);
    root.resize(1200, 800);
    layer->setGeometry(root.rect());
    QApplication::processEvents();
    EXPECT_EQ(layer->panelGeometry().width(), 880);
    EXPECT_LE(layer->panelGeometry().height(), 650);
    const auto directory = test::UiHarness::artifactsDirectory() / "note-editor";
    fs::create_directories(directory);
    root.grab().save(QString::fromStdString((directory / "editor-pdf-dialog-layer-1200x800.png").string()));
    // Deleted explicitly, ahead of the window that owns it, because the checks below are about
    // what is left once it has gone. A deleted child leaves its parent's list, so the window does
    // not delete it again.
    delete layer;
    EXPECT_FALSE(EditorOverlayFlags::shared().pdfExportDialogShown);
    // setCursor sets this attribute and unsetCursor clears it. The arrow therefore has to be taken
    // off, not covered with another shape.
    EXPECT_FALSE(note->viewport()->testAttribute(Qt::WA_SetCursor));
}

TEST_F(PDFExportTest, TheDialogKeepsOnePDFPerOptionsAndSavesTheChosenFile) {
    const struct {
        const char* name;
        const char* language;
        ThemeAppearance appearance;
    } looks[] = {{"editor-pdf-dialog-light-en", "en-US", ThemeAppearance::light},
                 {"editor-pdf-dialog-dark-zh", "zh-Hans-CN", ThemeAppearance::dark}};
    // Each look gets a new shell and dialog, so the cache counts start from zero both times.
    for (const auto& look : looks) {
        SCOPED_TRACE(look.name);
        platform::SettingsStore::standard()->set("appLanguage", look.language);
        setCurrentAppearance(look.appearance);
        AppShellState shell(nullptr, false);
        const auto note = request("# 计划 Plan\n\nSome text for the preview.\n\n- one\n- two\n", "Plan.md");
        shell.markdownPDFExportRequest = note;
        MarkdownPDFExportModal modal(shell, note);
        modal.resize(860, 600);
        modal.show();
        ASSERT_TRUE(settled(modal));
        EXPECT_EQ(modal.model().cachedCount(), 1u);
        auto* title = modal.findChild<QCheckBox*>("markdown.pdf.addTitle");
        title->setChecked(true);
        ASSERT_TRUE(settled(modal));
        EXPECT_EQ(modal.model().cachedCount(), 2u);
        // Returns to the options the dialog opened with. The count stays at 2, where a second copy
        // of the same PDF would have made it 3.
        title->setChecked(false);
        ASSERT_TRUE(settled(modal));
        EXPECT_EQ(modal.model().cachedCount(), 2u);  // the first PDF came from the cache
        EXPECT_FALSE(modal.findChild<QLabel*>("markdown.pdf.pageCount")->text().isEmpty());
        EXPECT_FALSE(modal.findChild<MarkdownPDFPreviewArea*>("markdown.pdf.preview")->preview().isNull());
        const auto directory = test::UiHarness::artifactsDirectory() / "note-editor";
        fs::create_directories(directory);
        modal.grab().save(QString::fromStdString((directory / (std::string(look.name) + ".png")).string()));

        const fs::path target = root / (std::string(look.name) + ".pdf");
        // Takes the place of the save panel, which would wait for a person. The suggested name is
        // the note's name with its extension replaced.
        modal.model().chooseSavePath = [&](const QString& suggested) {
            EXPECT_EQ(suggested, "Plan.pdf");
            return QString::fromStdString(target.string());
        };
        modal.findChild<QAbstractButton*>("markdown.pdf.export")->click();
        // Checked directly after the click without waiting, so the file has to be written before
        // the click handler returns.
        ASSERT_TRUE(fs::exists(target));
        std::ifstream in(target, std::ios::binary);
        std::string head(4, '\0');
        in.read(head.data(), 4);
        EXPECT_EQ(head, "%PDF");
        // A successful export clears the request in the shell, which is what keeps the dialog
        // open; a cancelled panel leaves it set.
        EXPECT_FALSE(shell.markdownPDFExportRequest());
    }
    EXPECT_FALSE(exportFoldersRemain());
}

// The model with the engine's rendering counted: what reaches the engine, what the cache answers and what a
// newer request overrides.
class PDFExportModelTest : public PDFExportTest {
protected:
    void SetUp() override {
        // The base comes first, because `request` writes into the folder that it creates.
        PDFExportTest::SetUp();
        note = request("# Plan\n\none\n\n" + std::string(40, 'x') + "\n", "Plan.md");
        // The hooks below belong to this one model. Tests that build another lose them, so
        // `engineCalls` no longer counts for the replacement unless they install a renderer again.
        model = std::make_unique<MarkdownPDFExportModel>(note);
        model->renderer = [this](const MarkdownPDFEngine::Prepared& prepared, const MarkdownPDFExportRequest& r,
                                 const MarkdownPDFOptions& options) {
            ++engineCalls;
            // The hook is emptied before it is called, so it runs once. If it asks for another
            // rendering, that one passes through here without triggering it again.
            if (duringRender) std::exchange(duringRender, nullptr)();
            // Bytes supplied by a test replace the engine's work but still count as a call, since
            // the counter has already gone up.
            if (bytesFor) return bytesFor(options);
            return MarkdownPDFEngine::render(prepared, r, options);
        };
        // Goes straight to the engine here. Tests replace it to count preparations or to act in
        // the middle of one, and pass the cancel check on.
        model->prepare = [](const MarkdownPDFExportRequest& r, const std::function<bool()>& c) { return MarkdownPDFEngine::prepare(r, c); };
    }
    bool idle() { return QTest::qWaitFor([&] { return !model->rendering(); }, 30'000); }
    // The default options with another scale, the simplest way to get sets of options that the
    // cache has to tell apart.
    static MarkdownPDFOptions scaled(double percent) {
        MarkdownPDFOptions options;
        options.scalePercent = percent;
        return options;
    }

    MarkdownPDFExportRequest note;
    std::unique_ptr<MarkdownPDFExportModel> model;
    int engineCalls = 0;
    std::function<void()> duringRender;
    std::function<QByteArray(const MarkdownPDFOptions&)> bytesFor;
};

TEST_F(PDFExportModelTest, ANewModelIsBusyUntilItsFirstPDFAndOptionsSeenBeforeComeBackAtOnce) {
    // Busy before anything was asked for, so a dialog that opens can show its wait state and hold
    // Export from the first moment.
    EXPECT_TRUE(model->rendering());
    EXPECT_FALSE(model->canSave());
    const MarkdownPDFOptions a = scaled(100), b = scaled(120);
    model->render(a);
    ASSERT_TRUE(idle());
    EXPECT_TRUE(model->canSave());
    EXPECT_EQ(model->renderedOptions(), std::optional(a));
    model->render(b);
    ASSERT_TRUE(idle());
    EXPECT_EQ(engineCalls, 2);
    // A again: shown before this call returns, without the wait and without the engine.
    model->render(a);
    EXPECT_FALSE(model->rendering());
    EXPECT_EQ(model->renderedOptions(), std::optional(a));
    EXPECT_EQ(engineCalls, 2);
    // Two calls in a row: only the second reaches the engine.
    model->render(scaled(50));
    model->render(scaled(60));
    ASSERT_TRUE(idle());
    // Three and not four: the request for 50 % was replaced before its turn came. Moving a slider
    // quickly therefore does not cost one rendering per step.
    EXPECT_EQ(engineCalls, 3);
    EXPECT_EQ(model->renderedOptions(), std::optional(scaled(60)));
}

TEST_F(PDFExportModelTest, ANewerRequestWinsOverOneTheEngineIsStillMaking) {
    model->render(scaled(100));
    ASSERT_TRUE(idle());
    // Runs inside the engine's call for 120 %, so the newer request arrives when the older one can
    // no longer be skipped, only discarded.
    duringRender = [this] { model->render(scaled(130)); };
    model->render(scaled(120));
    // The calls are 100, 120 and 130, so the third has to have happened. Waiting for an idle model
    // alone would not show which rendering it had finished.
    ASSERT_TRUE(QTest::qWaitFor([&] { return engineCalls == 3 && !model->rendering(); }, 30'000));
    EXPECT_EQ(model->renderedOptions(), std::optional(scaled(130)));
    EXPECT_EQ(model->cachedCount(), 2u) << "the outdated PDF is not kept";
    model->render(scaled(120));
    EXPECT_TRUE(model->rendering()) << "120 % was never cached";
}

// A preparation that a newer request overtakes is kept for it: the note is prepared once, and only the
// newer options reach the engine.
TEST_F(PDFExportModelTest, APreparationOvertakenByANewerRequestServesThatRequest) {
    int preparations = 0;
    model->prepare = [this, &preparations](const MarkdownPDFExportRequest& r, const std::function<bool()>& cancelled) {
        // Asks for 130 % from inside the preparation started for 120 %. The condition keeps this
        // to the first preparation, so a second one would be counted and not set off a further
        // request.
        if (++preparations == 1) model->render(scaled(130));
        return MarkdownPDFEngine::prepare(r, cancelled);
    };
    model->render(scaled(120));
    ASSERT_TRUE(QTest::qWaitFor([&] { return engineCalls == 1 && !model->rendering(); }, 30'000));
    EXPECT_EQ(model->renderedOptions(), std::optional(scaled(130)));
    EXPECT_EQ(preparations, 1);
    EXPECT_EQ(model->cachedCount(), 1u);
}

TEST_F(PDFExportModelTest, TheCacheKeepsSixPDFsAndSixtyFourMebibytesOldestOutFirst) {
    // Seven scales from 50 to 80 in steps of 5 for six places. After the loop the cache holds 55
    // to 80; bringing 50 back pushes out 55, so both have to be rendered again below.
    for (int i = 0; i < 7; ++i) {
        model->render(scaled(50 + 5 * i));
        ASSERT_TRUE(idle());
    }
    EXPECT_EQ(model->cachedCount(), 6u);
    model->render(scaled(50));
    EXPECT_TRUE(model->rendering()) << "the first options were evicted";
    ASSERT_TRUE(idle());
    model->render(scaled(55));
    EXPECT_TRUE(model->rendering()) << "then the second";

    // Large PDFs: a real PDF grown by a comment after its end, and its cross-reference pointer repeated, as an
    // incremental update would leave it.
    const QByteArray real = MarkdownPDFEngine::render(MarkdownPDFEngine::prepare(note), note, {});
    // A PDF reader looks for the last "startxref" near the end of the file. The copy keeps that
    // pointer in place after the filler.
    const QByteArray trailer = real.mid(real.lastIndexOf("startxref"));
    const auto padded = [&](qsizetype size) {
        QByteArray bytes = real;
        bytes += '%';
        // The 2 stands for the percent sign and the line break, so that the real PDF, the filler
        // and the repeated trailer add up to exactly `size`. The size must be larger than those
        // parts together.
        bytes += QByteArray(size - real.size() - trailer.size() - 2, 'x');
        bytes += '\n';
        bytes += trailer;
        return bytes;
    };
    constexpr qsizetype MiB = 1024 * 1024;
    // The sizes are chosen around the limit of 64 MiB: two PDFs of 30 fit with 60, a third makes
    // 90, and one of 70 is too large by itself.
    bytesFor = [&](const MarkdownPDFOptions& options) { return padded(options.scalePercent == 150 ? 70 * MiB : 30 * MiB); };
    model = std::make_unique<MarkdownPDFExportModel>(note);
    model->renderer = [&](const auto&, const auto&, const MarkdownPDFOptions& options) { return bytesFor(options); };
    model->render(scaled(100));
    ASSERT_TRUE(idle());
    model->render(scaled(110));
    ASSERT_TRUE(idle());
    EXPECT_EQ(model->cachedCount(), 2u);
    model->render(scaled(120));
    ASSERT_TRUE(idle());
    EXPECT_EQ(model->cachedCount(), 2u) << "90 MiB do not fit: the oldest went";
    model->render(scaled(150));
    ASSERT_TRUE(idle());
    EXPECT_TRUE(model->canSave()) << "a PDF larger than the cache is still shown";
    EXPECT_EQ(model->pdfData()->size(), 70 * MiB);
    // The large PDF is not kept, and the two before it are gone as well. What is on show is held
    // apart from the cache, so it can still be saved.
    EXPECT_EQ(model->cachedCount(), 0u);
}

TEST_F(PDFExportModelTest, PagesStayInTheDocumentAndAFailureKeepsTheLastGoodOptions) {
    // Eight pages of text at 150 %, fewer at 50 %.
    std::string longNote;
    for (int i = 0; i < 160; ++i) longNote += "Line " + std::to_string(i) + " of a note long enough for pages.\n\n";
    note = request(longNote, "Long.md");
    // Has to be a new model, since the note is given at construction. It uses its own renderer,
    // which is the engine's unless a test replaces it.
    model = std::make_unique<MarkdownPDFExportModel>(note);
    model->render(scaled(150));
    ASSERT_TRUE(idle());
    const int many = model->pageCount();
    ASSERT_GT(many, 3);
    model->movePage(-1);
    EXPECT_EQ(model->pageIndex(), 0);
    // Two steps more than there are pages, so the last ones have to stop at the end instead of
    // leaving the document.
    for (int i = 0; i < many + 2; ++i) model->movePage(1);
    EXPECT_EQ(model->pageIndex(), many - 1);
    EXPECT_FALSE(model->preview().isNull());
    model->render(scaled(50));
    model->movePage(-1);
    EXPECT_EQ(model->pageIndex(), many - 1) << "nothing moves while rendering";
    ASSERT_TRUE(idle());
    EXPECT_LT(model->pageCount(), many);
    // The index was on the last of many pages, beyond the shorter document. It is pulled back to
    // the new last page, so with 8 pages falling to 3 it goes from 7 to 2, not to 0.
    EXPECT_EQ(model->pageIndex(), model->pageCount() - 1) << "the last page that still exists";

    // Options the engine refuses: the error, no pages, and the last good options kept.
    MarkdownPDFOptions refused;
    // A margin the engine rejects makes the rendering fail without a damaged note, so the note is
    // still good for the other options.
    refused.marginMM = 15;
    model->render(refused);
    ASSERT_TRUE(idle());
    ASSERT_TRUE(model->error().has_value());
    EXPECT_EQ(model->pageCount(), 0);
    EXPECT_FALSE(model->canSave());
    EXPECT_EQ(model->renderedOptions(), std::optional(scaled(50)));
    // Neither set can be saved: the refused options have no PDF, and the last good ones are
    // remembered without theirs being on show.
    EXPECT_FALSE(model->save(refused));
    EXPECT_FALSE(model->save(scaled(50)));
}

TEST_F(PDFExportModelTest, AChangedPictureOfTheNotePreparesItAgain) {
    const fs::path picture = root / "notes" / "dot.png";
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::red);
    ASSERT_TRUE(image.save(QString::fromStdString(picture.string())));
    note = request("![dot](dot.png)\n", "Picture.md");
    model = std::make_unique<MarkdownPDFExportModel>(note);
    int prepared = 0;
    model->prepare = [&](const MarkdownPDFExportRequest& r, const std::function<bool()>& cancelled) {
        ++prepared;
        return MarkdownPDFEngine::prepare(r, cancelled);
    };
    model->render(scaled(100));
    ASSERT_TRUE(idle());
    model->render(scaled(110));
    ASSERT_TRUE(idle());
    // A change of options alone reuses the prepared note; only a change to its files should cost a
    // new preparation.
    EXPECT_EQ(prepared, 1);
    // Differs in size and content from the first picture, so the change does not hang on the time
    // stamps of two quick writes being apart.
    image = QImage(16, 16, QImage::Format_RGB32);
    image.fill(Qt::blue);
    ASSERT_TRUE(image.save(QString::fromStdString(picture.string())));
    // 100 % was rendered before and would come from the cache, but that PDF shows the old picture.
    // Both the cache and the prepared note have to be dropped.
    model->render(scaled(100));
    EXPECT_TRUE(model->rendering()) << "the cache went with the prepared note";
    ASSERT_TRUE(idle());
    EXPECT_EQ(prepared, 2);
}

TEST_F(PDFExportModelTest, ClosingTheDialogWhileTheEngineWaitsForADiagramLeavesNothingBehind) {
    // The engine waits for the diagram in an event loop of its own; the dialog, and with it the model, may go
    // in that loop (a press on Cancel), before the engine returns.
    note = request("Before\n\n```mermaid\nflowchart LR\n  Open[Opened] --> Shut[Closed meanwhile]\n```\n\nAfter\n", "Chart.md");
    model = std::make_unique<MarkdownPDFExportModel>(note);
    int changes = 0;
    QObject listener;  // disconnects the handler before the locals it uses go
    QObject::connect(model.get(), &MarkdownPDFExportModel::changed, &listener, [&] { ++changes; });
    model->render(scaled(100));
    // Taken after `render`, which may publish a change of its own. What counts is what comes once
    // the model has gone.
    const int before = changes;
    bool released = false, returned = false, goneInsideTheEngine = false;
    QTimer watch;
    watch.setInterval(1);
    QObject listener2;  // disconnects the handler before the locals it uses go
    QObject::connect(&watch, &QTimer::timeout, &listener2, [&] {
        // qWaitFor turns over events without entering a QEventLoop, so the level is 0 in the
        // test's own wait. A level above 0 means that this tick runs in the loop the engine
        // opened.
        const bool insideTheEngine = QThread::currentThread()->loopLevel() > 0;
        if (insideTheEngine && !released) {
            released = true;
            // Ownership leaves the pointer, because deleteLater is going to destroy the object and
            // the fixture must not do so a second time.
            MarkdownPDFExportModel* closing = model.release();
            QObject::connect(closing, &QObject::destroyed, &listener2, [&] { goneInsideTheEngine = QThread::currentThread()->loopLevel() > 0; });
            // An object given to deleteLater inside a nested loop is deleted when control comes
            // back to that loop. So the model goes while the engine's call is still on the stack,
            // which `goneInsideTheEngine` confirms.
            closing->deleteLater();
        } else if (!insideTheEngine && released) {
            // The first tick outside the loop after the release shows that the engine has
            // returned, with the model already gone. Ending the wait earlier would miss a late
            // write to the dead model.
            returned = true;
        }
    });
    watch.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return returned; }, 60'000));
    EXPECT_TRUE(goneInsideTheEngine);
    EXPECT_EQ(changes, before) << "a model that is gone publishes nothing";
    EXPECT_FALSE(exportFoldersRemain());
}

TEST_F(PDFExportModelTest, ClosingTheDialogDuringTheFirstOfTwoDiagramsLeavesTheSecondUnrendered) {
    InstalledRenderer installed;
    note = request(twoDiagrams, "Charts.md");
    model = std::make_unique<MarkdownPDFExportModel>(note);
    // The dialog goes while the engine waits for the first diagram, in the engine's own event loop.
    installed.renderer->onRequest = [this](int request) {
        // Queued before the renderer queues its picture, and destroying the model straight from
        // the engine's loop. The preparation has to notice this at its check before the second
        // diagram.
        if (request == 1) QTimer::singleShot(0, [this] { model.reset(); });
    };
    model->render(scaled(100));
    // The condition is tested only between turns of events, so by the time it is seen the engine's
    // call has unwound and the count below is final.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model; }, 30'000));
    EXPECT_EQ(installed.renderer->requests, 1);
    EXPECT_FALSE(exportFoldersRemain());
}

TEST_F(PDFExportModelTest, SavingWritesOnlyTheRenderedOptionsAndKeepsAFailureOnScreen) {
    model->render(scaled(100));
    ASSERT_TRUE(idle());
    int asked = 0;
    // An empty path is how a cancelled panel reports itself to the model.
    model->chooseSavePath = [&](const QString& suggested) {
        ++asked;
        EXPECT_EQ(suggested, "Plan.pdf");
        return QString();  // cancelled
    };
    // The PDF on show belongs to 100 %, so asking to save 120 % is turned down before a path is
    // requested; otherwise the file would not match the options.
    EXPECT_FALSE(model->save(scaled(120)));
    EXPECT_EQ(asked, 0) << "other options open no panel";
    EXPECT_FALSE(model->save(scaled(100)));
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(model->saveError().has_value()) << "a cancelled panel says nothing";
    // The parent folder does not exist and is not created, so writing the file fails after a path
    // was chosen.
    model->chooseSavePath = [&](const QString&) { return QString::fromStdString((root / "missing" / "x.pdf").string()); };
    EXPECT_FALSE(model->save(scaled(100)));
    ASSERT_TRUE(model->saveError().has_value());
    // Told in the app's own words for a missing folder, not the file layer's English.
    EXPECT_EQ(*model->saveError(), L10n::localizedString("error.fileNotFound", L10n::currentLanguageCode()));
    EXPECT_TRUE(model->canSave()) << "the PDF stays for another try";
    const fs::path target = root / "Plan.pdf";
    model->chooseSavePath = [&](const QString&) { return QString::fromStdString(target.string()); };
    EXPECT_TRUE(model->save(scaled(100)));
    EXPECT_EQ(fs::file_size(target), std::size_t(model->pdfData()->size()));
    // The real panel offers PDF files only: a name typed without an extension is saved as a PDF file.
    model->chooseSavePath = nullptr;
    QString proposed;
    QStringList filters;
    // Scheduled before `save`, which does not return while the panel is open. The timer fires
    // inside the panel's own event loop and finds it as the active modal widget.
    QTimer::singleShot(0, [&] {
        auto* panel = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(panel, nullptr);
        EXPECT_EQ(panel->acceptMode(), QFileDialog::AcceptSave);
        filters = panel->nameFilters();
        // value(0) gives an empty string for an empty list, where indexing would stop the program.
        proposed = panel->selectedFiles().value(0);
        panel->selectFile(QString::fromStdString((root / "Typed").string()));
        // QFileDialog makes accept protected, while QDialog has it public. It is virtual, so the
        // file dialog's version still runs, with its handling of the extension.
        static_cast<QDialog*>(panel)->accept();  // as the Save button does
    });
    EXPECT_TRUE(model->save(scaled(100)));
    EXPECT_EQ(filters, QStringList{"PDF (*.pdf)"});
    EXPECT_EQ(QFileInfo(proposed).fileName(), "Plan.pdf");
    EXPECT_TRUE(fs::exists(root / "Typed.pdf"));
    EXPECT_FALSE(fs::exists(root / "Typed"));

    struct Case {
        const char* name;
        const char* proposed;
    };
    // Only the last extension is replaced, so "a.b.txt" keeps its first dot, and a name without
    // one gets ".pdf" appended. The name needs no rendering, so a temporary model will do.
    for (const Case c : {Case{"Weekly report.md", "Weekly report.pdf"}, Case{"notes", "notes.pdf"},
                         Case{"a.b.txt", "a.b.pdf"}}) {
        MarkdownPDFExportRequest named = note;
        named.name = c.name;
        EXPECT_EQ(MarkdownPDFExportModel(named).suggestedFileName(), c.proposed);
    }
}

// The save panel is the sheet of the key window: modal to that window when there is one, and to the whole
// application without one. Cancelled either way, it saves nothing and says nothing.
TEST_F(PDFExportModelTest, TheSavePanelIsModalToTheKeyWindowOrToTheApplicationWithoutOne) {
    model->render(scaled(100));
    ASSERT_TRUE(idle());
    model->chooseSavePath = nullptr;
    std::unique_ptr<QWidget> window;
    const struct {
        const char* name;
        bool keyWindow;
        Qt::WindowModality modality;
    } rows[] = {{"no key window", false, Qt::ApplicationModal}, {"a key window", true, Qt::WindowModal}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Removes the window of an earlier row, so that it cannot be the active one for this row.
        window.reset();
        if (row.keyWindow) {
            window = std::make_unique<QWidget>();
            window->resize(400, 300);
            window->show();
            window->activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        } else {
            // Waits until the application has no active window, since one that was just closed may
            // stay active for a moment.
            ASSERT_TRUE(QTest::qWaitFor([] { return QApplication::activeWindow() == nullptr; }, 10'000));
        }
        // Stays empty when the panel never opens, so the comparison below fails then instead of
        // matching a default value.
        std::optional<Qt::WindowModality> modality;
        QWidget* owner = nullptr;
        QTimer::singleShot(0, [&] {
            auto* panel = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            ASSERT_NE(panel, nullptr);
            modality = panel->windowModality();
            owner = panel->parentWidget();
            panel->reject();
        });
        EXPECT_FALSE(model->save(scaled(100)));
        EXPECT_EQ(modality, std::optional(row.modality));
        // In the row without a window both sides are null: the panel has no parent.
        EXPECT_EQ(owner, window.get());
        EXPECT_FALSE(model->saveError().has_value());
        // The flag has to fall after a cancelled panel too, because it is what locks the dialog.
        EXPECT_FALSE(model->saving());
    }
}

TEST_F(PDFExportTest, TheDialogDimsAStalePageLabelsPapersByOrientationAndPagesWithinTheDocument) {
    platform::SettingsStore::standard()->set("appLanguage", "en-US");
    AppShellState shell(nullptr, false);
    std::string text;
    for (int i = 0; i < 120; ++i) text += "Paragraph " + std::to_string(i) + " with words enough to fill a page.\n\n";
    const auto note = request(text, "Long.md");
    shell.markdownPDFExportRequest = note;
    MarkdownPDFExportModal modal(shell, note);
    modal.resize(860, 600);
    modal.show();
    auto* busy = modal.findChild<QWidget*>("markdown.pdf.busy");
    auto* exportButton = modal.findChild<QAbstractButton*>("markdown.pdf.export");
    auto* counter = modal.findChild<QLabel*>("markdown.pdf.pageCount");
    auto* previous = modal.findChild<QAbstractButton*>("markdown.pdf.previous");
    auto* next = modal.findChild<QAbstractButton*>("markdown.pdf.next");
    auto* paper = modal.findChild<QComboBox*>("markdown.pdf.paper");
    EXPECT_EQ(modal.options(), MarkdownPDFOptions()) << "A4, portrait, 20 mm, 100 %, no title";
    // Checked before any wait, so these lines describe the dialog's first appearance: busy,
    // without a page count and with nothing to press.
    EXPECT_TRUE(busy->isVisible());
    EXPECT_FALSE(exportButton->isEnabled());
    EXPECT_EQ(counter->text(), QStringLiteral("—"));
    EXPECT_FALSE(previous->isEnabled());
    EXPECT_FALSE(next->isEnabled());
    EXPECT_EQ(paper->currentText(), "A4 (210 × 297 mm)");
    // Position 1 because the menu follows the papers' order: A5, Letter, A4, A3. Letter's name is
    // translated, so the expected text is looked up and not written out.
    EXPECT_EQ(paper->itemText(1), QString::fromStdString(L10n::localizedString("markdown.pdf.letter", "en")) + " (215.9 × 279.4 mm)");
    ASSERT_TRUE(settled(modal));
    EXPECT_FALSE(busy->isVisible());
    EXPECT_TRUE(exportButton->isEnabled());
    const int pages = modal.model().pageCount();
    ASSERT_GT(pages, 1);
    // The label counts from 1 while the model's page index starts at 0.
    EXPECT_EQ(counter->text().toStdString(), L10n::format("markdown.pdf.pageCount", {"1", std::to_string(pages)}));
    EXPECT_FALSE(previous->isEnabled());
    EXPECT_TRUE(next->isEnabled());
    next->click();
    EXPECT_EQ(counter->text().toStdString(), L10n::format("markdown.pdf.pageCount", {"2", std::to_string(pages)}));
    EXPECT_TRUE(previous->isEnabled());
    // Hovered, a page button fills a shape of continuous corners behind its symbol.
    {
        test::UiHarness::hover(previous);
        // The click above may have left focus on the button; without it, nothing drawn for focus
        // is among the recorded paths.
        previous->clearFocus();
        test::PaintedPaths paths(previous->size());
        // Asking for the children alone leaves out the widget's window background, which would
        // otherwise be recorded as a second fill.
        previous->render(&paths, QPoint(), QRegion(), QWidget::DrawChildren);
        const QRectF whole(previous->rect());
        const auto fills = paths.paintedWithin(whole);
        ASSERT_EQ(fills.size(), 1u);
        EXPECT_TRUE(test::PaintedPaths::sameOutline(fills.front().path, continuousRoundedRect(whole, 7)));
        test::UiHarness::unhover(previous);
    }

    // A moved slider dims the page at once and holds Export until the new PDF is shown.
    auto* scale = modal.findChild<QSlider*>("markdown.pdf.scale");
    scale->setValue(scale->value() + 2);
    // Two steps of the slider move the scale from 100 to 110, so one step is 5 per cent. The value
    // is checked without waiting: the options change at once and only the PDF comes later.
    EXPECT_EQ(modal.options().scalePercent, 110);
    EXPECT_EQ(modal.findChild<QLabel*>("markdown.pdf.scaleValue")->text(), "110%");
    EXPECT_TRUE(modal.isPreviewStale());
    EXPECT_TRUE(busy->isVisible());
    EXPECT_FALSE(exportButton->isEnabled());
    EXPECT_FALSE(next->isEnabled());
    ASSERT_TRUE(settled(modal));
    EXPECT_TRUE(exportButton->isEnabled());

    // Landscape relabels every paper with its sides swapped, and the information line says so.
    auto* orientation = modal.findChild<AppSegmentedPicker*>("markdown.pdf.orientation");
    orientation->choose(1);
    EXPECT_TRUE(modal.options().landscape);
    // Paper sizes are listed in portrait in the model; the labels swap them, so the text matches
    // the page in the preview.
    EXPECT_EQ(paper->currentText(), "A4 (297 × 210 mm)");
    EXPECT_EQ(paper->itemText(0), "A5 (210 × 148 mm)");
    EXPECT_TRUE(modal.findChild<QLabel*>("markdown.pdf.info")->text().endsWith(
        QString::fromStdString(L10n::localizedString("markdown.pdf.landscape", "en"))));
    ASSERT_TRUE(settled(modal));
    const fs::path directory = test::UiHarness::artifactsDirectory() / "note-editor";
    fs::create_directories(directory);
    modal.grab().save(QString::fromStdString((directory / "editor-pdf-dialog-landscape-light-en.png").string()));

    // Reset brings the defaults back and renders them (from the cache: they were shown before).
    modal.findChild<QAbstractButton*>("markdown.pdf.resetDefaults")->click();
    EXPECT_EQ(modal.options(), MarkdownPDFOptions());
    EXPECT_EQ(orientation->selection(), 0);
    EXPECT_EQ(paper->currentText(), "A4 (210 × 297 mm)");
    // Not stale directly after the click, without any wait: the default PDF from the opening is
    // still in the cache.
    EXPECT_FALSE(modal.isPreviewStale());

    // Escape cancels.
    QTest::keyClick(&modal, Qt::Key_Escape);
    EXPECT_FALSE(shell.markdownPDFExportRequest());
    EXPECT_FALSE(exportFoldersRemain());
}

TEST_F(PDFExportTest, AFailedPreviewShowsItsErrorAndRetryRendersTheSameOptionsAgain) {
    AppShellState shell(nullptr, false);
    // A picture that is not there yet: the note cannot be prepared.
    const auto note = request("![late](late.png)\n", "Late.md");
    shell.markdownPDFExportRequest = note;
    MarkdownPDFExportModal modal(shell, note);
    modal.resize(860, 600);
    modal.show();
    ASSERT_TRUE(settled(modal));
    auto* panel = modal.findChild<QWidget*>("markdown.pdf.errorPanel");
    EXPECT_TRUE(panel->isVisible());
    EXPECT_FALSE(modal.findChild<QWidget*>("markdown.pdf.busy")->isVisible());
    EXPECT_FALSE(modal.findChild<QAbstractButton*>("markdown.pdf.export")->isEnabled());
    // The expected text is built by the same failure type with a count of 1, so the test follows
    // changes in its wording.
    EXPECT_EQ(modal.findChild<QLabel*>("markdown.pdf.error")->text().toStdString(),
              MarkdownPDFEngine::Failure::imagesNotReady(1).localizedDescription());
    const fs::path directory = test::UiHarness::artifactsDirectory() / "note-editor";
    fs::create_directories(directory);
    modal.grab().save(QString::fromStdString((directory / "editor-pdf-dialog-error-light-en.png").string()));
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::green);
    // The picture appears after the failure. Retry has to prepare the note again, as the options
    // are unchanged and a remembered failure would show the same error.
    ASSERT_TRUE(image.save(QString::fromStdString((root / "notes" / "late.png").string())));
    modal.findChild<QAbstractButton*>("markdown.pdf.retry")->click();
    // The dialog has to be busy directly after the click, which shows that a new attempt was
    // started.
    EXPECT_TRUE(modal.model().rendering());
    ASSERT_TRUE(settled(modal));
    EXPECT_FALSE(panel->isVisible());
    EXPECT_TRUE(modal.findChild<QAbstractButton*>("markdown.pdf.export")->isEnabled());
}

}  // namespace
}  // namespace tessaril::ui::editor

namespace tessaril::ui::editor {
namespace {

// The dialog stays open while the desktop turns dark: its texts, its warning and the hairline between the
// page and the settings take the colours of the new appearance.
TEST_F(PDFExportTest, TheDialogFollowsASwitchOfAppearanceWhileItIsShown) {
    setCurrentAppearance(ThemeAppearance::light);
    AppShellState shell(nullptr, false);
    // The picture is missing on purpose: the failure puts the warning symbol and the error text on
    // the dialog, which this test needs to look at.
    const auto note = request("![late](late.png)\n", "Late.md");
    shell.markdownPDFExportRequest = note;
    MarkdownPDFExportModal modal(shell, note);
    modal.resize(860, 600);
    modal.show();
    ASSERT_TRUE(settled(modal));
    auto* divider = modal.findChild<QWidget*>("markdown.pdf.divider");
    ASSERT_TRUE(divider);
    // The hairline over a known ground: the separator's translucent ink, not an opaque border grey.
    const auto hairline = [&] {
        QImage ground(divider->size(), QImage::Format_ARGB32);
        ground.fill(Qt::white);
        divider->render(&ground, QPoint(), QRegion(), QWidget::DrawChildren);
        return ground.pixelColor(0, ground.height() / 2);
    };
    // The usual blend of an ink over white, channel by channel: ink times alpha plus the rest of
    // white. Black at an alpha of 0.1 gives 0.9, or about 230 of 255.
    const auto over = [](const QColor& ink) {
        const double a = ink.alphaF();
        return QColor::fromRgbF(float(ink.redF() * a + (1 - a)), float(ink.greenF() * a + (1 - a)),
                                float(ink.blueF() * a + (1 - a)));
    };
    // Two steps per channel allow for rounding in the painter and in the blend above.
    const auto near = [](const QColor& a, const QColor& b) {
        return std::abs(a.red() - b.red()) <= 2 && std::abs(a.green() - b.green()) <= 2 && std::abs(a.blue() - b.blue()) <= 2;
    };
    EXPECT_TRUE(near(hairline(), over(palette::separatorColor(ThemeAppearance::light)))) << hairline().name().toStdString();
    // Reads the colour from the label's palette, which QLabel uses for its text. A label need not
    // be visible for this, so the list below can include ones that are not on screen.
    const auto ink = [&](const char* name) {
        return modal.findChild<QLabel*>(name)->palette().color(QPalette::WindowText);
    };
    const auto warning = [&] { return modal.findChild<QLabel*>("markdown.pdf.warning")->pixmap().toImage(); };
    // Kept from before the switch. The symbol is a finished picture and does not follow a palette,
    // so it has to be made anew for the dark appearance.
    const QImage lightWarning = warning();
    EXPECT_EQ(ink("markdown.pdf.info"), palette::secondaryText(ThemeAppearance::light));
    EXPECT_EQ(ink("markdown.pdf.error"), palette::primaryText(ThemeAppearance::light));

    setCurrentAppearance(ThemeAppearance::dark);
    // Gives updates that were queued by the switch a chance to run before the colours are read.
    QApplication::processEvents();
    const struct {
        const char* label;
        QColor colour;
    } labels[] = {{"markdown.pdf.info", palette::secondaryText(ThemeAppearance::dark)},
                  {"markdown.pdf.name", palette::secondaryText(ThemeAppearance::dark)},
                  {"markdown.pdf.pageCount", palette::primaryText(ThemeAppearance::dark)},
                  {"markdown.pdf.error", palette::primaryText(ThemeAppearance::dark)},
                  {"markdown.pdf.titleHint", palette::secondaryText(ThemeAppearance::dark)},
                  {"markdown.pdf.saveError", palette::red(ThemeAppearance::dark)}};
    for (const auto& row : labels) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(ink(row.label), row.colour);
    }
    EXPECT_NE(warning(), lightWarning);
    QImage dark(divider->size(), QImage::Format_ARGB32);
    dark.fill(Qt::black);
    divider->render(&dark, QPoint(), QRegion(), QWidget::DrawChildren);
    const QColor separator = palette::separatorColor(ThemeAppearance::dark);
    // Over black the blend leaves ink times alpha. For a white ink this is alpha times 255, so an
    // alpha of 0.1 gives 26; the expectation rests on the dark separator being white.
    const int expected = int(std::lround(separator.alphaF() * 255));
    EXPECT_NEAR(dark.pixelColor(0, dark.height() / 2).red(), expected, 2);
}

// Return is the Export button's key: it saves once the PDF of the options is shown, and does nothing before.
TEST_F(PDFExportTest, ReturnExportsOnlyWhileExportIsEnabled) {
    AppShellState shell(nullptr, false);
    const auto note = request("# Plan\n\ntext\n", "Plan.md");
    shell.markdownPDFExportRequest = note;
    MarkdownPDFExportModal modal(shell, note);
    modal.resize(860, 600);
    modal.show();
    int asked = 0;
    const fs::path target = root / "Return.pdf";
    modal.model().chooseSavePath = [&](const QString&) {
        ++asked;
        return QString::fromStdString(target.string());
    };
    // Guards the premise: if the PDF were already there, the key press below would export and the
    // test would say nothing about waiting.
    ASSERT_TRUE(modal.model().rendering());
    QTest::keyClick(&modal, Qt::Key_Return);
    EXPECT_EQ(asked, 0);
    // The early Return neither saved nor closed anything.
    EXPECT_TRUE(shell.markdownPDFExportRequest());
    ASSERT_TRUE(settled(modal));
    ASSERT_TRUE(modal.findChild<QAbstractButton*>("markdown.pdf.export")->isEnabled());
    // From the settings too: the slider and the paper menu leave Return to the dialog.
    modal.findChild<QSlider*>("markdown.pdf.scale")->setFocus();
    // Sent to the slider itself, which holds the focus. A key that a widget ignores goes on to its
    // parent, and that is how the dialog gets to see it.
    QTest::keyClick(modal.findChild<QSlider*>("markdown.pdf.scale"), Qt::Key_Return);
    // Exactly one: the Return reached the dialog once and was not handled a second time on its way
    // up.
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(fs::exists(target));
    EXPECT_FALSE(shell.markdownPDFExportRequest());
}

// While the save panel is open nothing in the dialog can change the options or close it; a cancelled panel
// leaves the dialog as it was, without a message.
TEST_F(PDFExportTest, WhileSavingTheDialogIsLockedAndACancelledPanelSaysNothing) {
    AppShellState shell(nullptr, false);
    const auto note = request("# Plan\n\ntext\n", "Plan.md");
    shell.markdownPDFExportRequest = note;
    MarkdownPDFExportModal modal(shell, note);
    modal.resize(860, 600);
    modal.show();
    ASSERT_TRUE(settled(modal));
    // Options other than the defaults, so that a Reset would show.
    auto* scale = modal.findChild<QSlider*>("markdown.pdf.scale");
    scale->setValue(24);
    ASSERT_TRUE(settled(modal));
    const MarkdownPDFOptions chosen = modal.options();
    // The Reset pressed while saving could not be noticed if the options were already the
    // defaults.
    ASSERT_FALSE(chosen == MarkdownPDFOptions());
    const auto button = [&](const char* name) { return modal.findChild<QAbstractButton*>(name); };
    // Each entry asks its control when it is called and stores no answer, so the same table serves
    // during the panel and after it.
    const struct {
        const char* what;
        std::function<bool()> enabled;
    } controls[] = {
        {"the paper menu", [&] { return modal.findChild<QComboBox*>("markdown.pdf.paper")->isEnabled(); }},
        {"the scale slider", [&] { return scale->isEnabled(); }},
        {"the title box", [&] { return modal.findChild<QCheckBox*>("markdown.pdf.addTitle")->isEnabled(); }},
        {"Reset", [&] { return button("markdown.pdf.resetDefaults")->isEnabled(); }},
        {"Cancel", [&] { return button("markdown.pdf.cancel")->isEnabled(); }},
        {"the close button", [&] { return button("modal.close")->isEnabled(); }},
        {"Export", [&] { return button("markdown.pdf.export")->isEnabled(); }},
    };
    int asked = 0;
    // Runs at the moment the save panel would be open, so the state seen in here is that of a
    // dialog in the middle of saving.
    modal.model().chooseSavePath = [&](const QString&) {
        ++asked;
        for (const auto& control : controls) EXPECT_FALSE(control.enabled()) << control.what << " while saving";
        // A disabled button ignores click, and Escape goes to the dialog itself. Neither may have
        // an effect; the options and the shell's request are compared once the panel is gone.
        button("markdown.pdf.resetDefaults")->click();
        QTest::keyClick(&modal, Qt::Key_Escape);
        return QString();  // cancelled
    };
    button("markdown.pdf.export")->click();
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(shell.markdownPDFExportRequest()) << "still open";
    EXPECT_EQ(modal.options(), chosen) << "Reset did nothing while saving";
    EXPECT_FALSE(modal.findChild<QLabel*>("markdown.pdf.saveError")->isVisible());
    // The lock has to be lifted after a cancelled panel, or the dialog could be neither used nor
    // closed.
    for (const auto& control : controls) EXPECT_TRUE(control.enabled()) << control.what << " after the panel";
}

// The settings fit their 220-point column in both languages: the title box's long text wraps instead of
// pushing the column's controls past its edge, and a click on that text ticks the box.
TEST_F(PDFExportTest, TheSettingsFitTheirColumnAndTheTitleTextTicksItsBox) {
    for (const char* language : {"en-US", "zh-Hans-CN"}) {
        SCOPED_TRACE(language);
        platform::SettingsStore::standard()->set("appLanguage", language);
        AppShellState shell(nullptr, false);
        const auto note = request("# Plan\n\ntext\n", "Plan.md");
        shell.markdownPDFExportRequest = note;
        MarkdownPDFExportModal modal(shell, note);
        modal.resize(860, 600);
        modal.show();
        QApplication::processEvents();
        auto* settings = modal.findChild<QScrollArea*>("markdown.pdf.settings");
        ASSERT_TRUE(settings && settings->widget());
        // Content wider than the viewport would be cut off or would need scrolling sideways.
        EXPECT_LE(settings->widget()->width(), settings->viewport()->width());
        auto* box = modal.findChild<QCheckBox*>("markdown.pdf.addTitle");
        auto* text = modal.findChild<QLabel*>("markdown.pdf.addTitleText");
        ASSERT_TRUE(box && text);
        // The visible text is a separate label, so the box has none of its own and needs this name
        // for screen readers.
        EXPECT_EQ(box->accessibleName().toStdString(), L10n::localizedString("markdown.pdf.addTitle", L10n::currentLanguageCode()));
        // Clicks the label and not the box, near its top left corner, where the text begins in
        // both languages.
        QTest::mouseClick(text, Qt::LeftButton, {}, QPoint(4, 4));
        EXPECT_TRUE(box->isChecked());
        EXPECT_TRUE(modal.options().addFilenameTitle);
        // The tick starts a new rendering; it is awaited before the dialog goes out of scope and
        // the next language begins.
        ASSERT_TRUE(settled(modal));
    }
}

}  // namespace
}  // namespace tessaril::ui::editor
