// PDF export of notes: the page geometry of the options, real PDFs checked with poppler and pdftotext, the
// refusals, the temporary folder, and the export dialog offscreen.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

#include <cmath>
#include <fstream>

#include "app/shell/AppShellState.hpp"
#include "markdown/model/MarkdownTheme.hpp"
#include "markdown/model/MarkdownVocabulary.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/UiHarness.hpp"
#include "ui/editor/MarkdownPDFExport.hpp"
#include "ui/editor/MarkdownPDFExportModal.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::ui::editor {
namespace {

namespace fs = std::filesystem;
using Paper = MarkdownPDFOptions::Paper;

class PDFExportTest : public ::testing::Test {
protected:
    void SetUp() override {
        environment.useXdgSandbox(root.path());
        fs::create_directories(root / "tmp");
        environment.set("TMPDIR", (root / "tmp").string());
        platform::SettingsStore::standard()->set("appLanguage", "en-US");
        fs::create_directories(root / "notes");
    }
    void TearDown() override {
        markdown::MarkdownTheme::setDarkAppearance(false);
        setCurrentAppearance(ThemeAppearance::light);
    }

    MarkdownPDFExportRequest request(const std::string& markdown, const std::string& name = "Plan.md") {
        const fs::path file = root / "notes" / name;
        std::ofstream(file) << markdown;
        return MarkdownPDFExportRequest{"id-" + name, markdown, file, name};
    }

    QByteArray render(const MarkdownPDFExportRequest& r, MarkdownPDFOptions options = {}) {
        return MarkdownPDFEngine::render(MarkdownPDFEngine::prepare(r), r, options);
    }

    bool exportFoldersRemain() const {
        for (const auto& entry : fs::directory_iterator(root / "tmp"))
            if (entry.path().filename().string().rfind("tessaril-pdf-", 0) == 0) return true;
        return false;
    }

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
        EXPECT_NEAR(width, c.width, 0.005);
        EXPECT_NEAR(height, c.height, 0.005);
    }
    EXPECT_EQ(MarkdownPDFOptions::paperFromRaw("Letter"), Paper::letter);
    EXPECT_EQ(MarkdownPDFOptions::paperFromRaw("a4"), std::nullopt);
    EXPECT_EQ(MarkdownPDFOptions::paperFromRaw("LETTER"), std::nullopt);
    EXPECT_EQ(MarkdownPDFOptions{}, (MarkdownPDFOptions{Paper::a4, false, 20, 100, false}));
}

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
        EXPECT_NEAR(summary->width, c.width, 1.0);
        EXPECT_NEAR(summary->height, c.height, 1.0);
    }
    EXPECT_FALSE(exportFoldersRemain());
}

TEST_F(PDFExportTest, ALongNoteBreaksIntoPagesAndAScaleChangesTheirNumber) {
    std::string markdown = "# Long\n\n";
    for (int i = 1; i <= 240; ++i) markdown += "Paragraph " + std::to_string(i) + " of a long note that fills pages.\n\n";
    const auto note = request(markdown, "Long.md");
    MarkdownPDFOptions options;
    const auto normal = MarkdownPDFEngine::inspect(render(note, options));
    options.scalePercent = 50;
    const auto half = MarkdownPDFEngine::inspect(render(note, options));
    options.scalePercent = 150;
    const auto large = MarkdownPDFEngine::inspect(render(note, options));
    ASSERT_TRUE(normal && half && large);
    EXPECT_GT(normal->pageCount, 3);
    EXPECT_LT(half->pageCount, normal->pageCount);
    EXPECT_GT(large->pageCount, normal->pageCount);
}

TEST_F(PDFExportTest, TheTitleLineAndTheTextReachThePDF) {
    const auto note = request("Body words here.\n", "Quarterly Review.md");
    MarkdownPDFOptions options;
    options.addFilenameTitle = true;
    const QByteArray pdf = render(note, options);
    const fs::path file = root / "out.pdf";
    std::ofstream(file, std::ios::binary).write(pdf.constData(), pdf.size());
    QProcess text;
    text.start("pdftotext", {QString::fromStdString(file.string()), "-"});
    ASSERT_TRUE(text.waitForFinished(60'000));
    const QString extracted = QString::fromUtf8(text.readAllStandardOutput());
    EXPECT_TRUE(extracted.contains("Quarterly Review")) << extracted.toStdString();
    EXPECT_FALSE(extracted.contains("Quarterly Review.md"));
    EXPECT_TRUE(extracted.contains("Body words here."));
    EXPECT_LT(extracted.indexOf("Quarterly Review"), extracted.indexOf("Body words"));
}

TEST_F(PDFExportTest, DarkModeStillGivesWhitePagesWithDarkText) {
    setCurrentAppearance(ThemeAppearance::dark);
    markdown::MarkdownTheme::setDarkAppearance(true);
    const auto note = request("# Dark\n\nText on paper.\n");
    const QImage page = MarkdownPDFEngine::renderPage(render(note), 0, 36);
    ASSERT_FALSE(page.isNull());
    EXPECT_EQ(page.pixelColor(2, 2), QColor(Qt::white));
    EXPECT_EQ(page.pixelColor(page.width() / 2, page.height() - 3), QColor(Qt::white));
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
    const QColor pink(markdown::rendererPalette(markdown::MarkdownBlockBackground::pink, false).value("fill"));
    int tinted = 0;
    for (int y = 0; y < page.height(); ++y)
        for (int x = 0; x < page.width(); ++x) {
            const QColor c = page.pixelColor(x, y);
            tinted += std::abs(c.red() - pink.red()) + std::abs(c.green() - pink.green()) + std::abs(c.blue() - pink.blue()) < 8;
        }
    EXPECT_GT(tinted, 2000);
}

TEST_F(PDFExportTest, OptionsOutsideTheAcceptedValuesAndMissingImagesAreRefused) {
    const auto note = request("text\n");
    const auto prepared = MarkdownPDFEngine::prepare(note);
    for (const auto& [scale, margin] : std::vector<std::pair<double, int>>{{49.99, 20}, {150.01, 20}, {NAN, 20}, {100, 15}}) {
        MarkdownPDFOptions options;
        options.scalePercent = scale;
        options.marginMM = margin;
        try {
            MarkdownPDFEngine::render(prepared, note, options);
            ADD_FAILURE() << scale << " " << margin;
        } catch (const MarkdownPDFEngine::Failure& failure) {
            EXPECT_EQ(failure.kind(), MarkdownPDFEngine::Failure::Kind::invalidPDF);
            EXPECT_FALSE(failure.localizedDescription().empty());
        }
    }
    MarkdownPDFOptions edge;
    edge.scalePercent = 50;
    edge.marginMM = 0;
    EXPECT_TRUE(MarkdownPDFEngine::inspect(MarkdownPDFEngine::render(prepared, note, edge)));
    EXPECT_FALSE(exportFoldersRemain());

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
    picture.fill(Qt::blue);
    ASSERT_TRUE(picture.save(QString::fromStdString((root / "notes" / "pic.png").string())));
    const auto withImage = request("![pic](pic.png)\n", "Picture.md");
    EXPECT_TRUE(MarkdownPDFEngine::inspect(render(withImage)));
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
    int red = 0;
    for (int y = 0; y < page.height(); y += 2)
        for (int x = 0; x < page.width(); x += 2) {
            const QColor c = page.pixelColor(x, y);
            if (c.red() > 180 && c.green() < 80 && c.blue() < 80) ++red;
        }
    EXPECT_GT(red, 500) << "the picture is on the page";

    std::ofstream(root / "notes" / "broken.svg") << "<svg xmlns='http://www.w3.org/2000/svg'><rect";
    try {
        MarkdownPDFEngine::prepare(request("![b](broken.svg)\n", "Broken.md"));
        ADD_FAILURE() << "a broken SVG was accepted";
    } catch (const MarkdownPDFEngine::Failure& failure) {
        EXPECT_EQ(failure.kind(), MarkdownPDFEngine::Failure::Kind::imagesNotReady);
        EXPECT_EQ(failure.count(), 1);
    }
    EXPECT_FALSE(exportFoldersRemain());
}

TEST_F(PDFExportTest, TheDialogKeepsOnePDFPerOptionsAndSavesTheChosenFile) {
    const struct {
        const char* name;
        const char* language;
        ThemeAppearance appearance;
    } looks[] = {{"editor-pdf-dialog-light-en", "en-US", ThemeAppearance::light},
                 {"editor-pdf-dialog-dark-zh", "zh-Hans-CN", ThemeAppearance::dark}};
    for (const auto& look : looks) {
        SCOPED_TRACE(look.name);
        platform::SettingsStore::standard()->set("appLanguage", look.language);
        setCurrentAppearance(look.appearance);
        AppShellState shell(nullptr, false);
        const auto note = request("# 计划 Plan\n\nSome text for the preview.\n\n- one\n- two\n", "Plan.md");
        shell.markdownPDFExportRequest = note;
        MarkdownPDFExportModal modal(shell, note);
        modal.resize(760, 540);
        modal.show();
        QApplication::processEvents();
        EXPECT_EQ(modal.model().cachedCount(), 1u);
        auto* title = modal.findChild<QCheckBox*>("markdown.pdf.addTitle");
        title->setChecked(true);
        EXPECT_EQ(modal.model().cachedCount(), 2u);
        title->setChecked(false);
        EXPECT_EQ(modal.model().cachedCount(), 2u);  // the first PDF came from the cache
        EXPECT_FALSE(modal.findChild<QLabel*>("markdown.pdf.pages")->text().isEmpty());
        EXPECT_FALSE(modal.findChild<QLabel*>("markdown.pdf.preview")->pixmap().isNull());
        const auto directory = test::UiHarness::artifactsDirectory() / "note-editor";
        fs::create_directories(directory);
        modal.grab().save(QString::fromStdString((directory / (std::string(look.name) + ".png")).string()));

        const fs::path target = root / (std::string(look.name) + ".pdf");
        modal.chooseSavePath = [&](const QString& suggested) {
            EXPECT_EQ(suggested, "Plan.pdf");
            return QString::fromStdString(target.string());
        };
        modal.findChild<QPushButton*>("markdown.pdf.save")->click();
        ASSERT_TRUE(fs::exists(target));
        std::ifstream in(target, std::ios::binary);
        std::string head(4, '\0');
        in.read(head.data(), 4);
        EXPECT_EQ(head, "%PDF");
        EXPECT_FALSE(shell.markdownPDFExportRequest());
    }
    EXPECT_FALSE(exportFoldersRemain());
}

}  // namespace
}  // namespace tessaril::ui::editor
