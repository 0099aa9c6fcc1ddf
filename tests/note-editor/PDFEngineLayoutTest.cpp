// The PDF engine's layout of one prepared note: empty notes, pictures fitted to the page, inline formulas on
// their baseline, and several renderings of one preparation.

#include <gtest/gtest.h>

#include <QImage>
#include <QProcess>
#include <QRegularExpression>

#include <filesystem>
#include <fstream>
#include <memory>

#include "markdown/model/MarkdownObjects.hpp"
#include "markdown/model/MarkdownTheme.hpp"
#include "markdown/model/MarkdownVocabulary.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "ui/editor/MarkdownPDFExport.hpp"

namespace tessaril::ui::editor {
namespace {

namespace fs = std::filesystem;
namespace md = tessaril::markdown;

// Draws every diagram or formula as a plain picture of the size its source names ("600x3000").
class SizedRenderer : public md::MarkdownExtensionRenderer {
public:
    void render(const Request& request, Completion completion) override {
        // The first width-and-height pair anywhere in the source wins, so a diagram can carry its
        // size inside a node label: "flowchart TD" followed by "A[600x3000]" gives 600 by 3000. A
        // source without such a pair becomes a 10 by 10 picture.
        const auto match = QRegularExpression(QStringLiteral("(\\d+)x(\\d+)")).match(request.source);
        Output output;
        const QSize size = match.hasMatch() ? QSize(match.captured(1).toInt(), match.captured(2).toInt()) : QSize(10, 10);
        output.image = QImage(size, QImage::Format_ARGB32);
        output.image.fill(Qt::gray);
        output.size = size;
        // The completion runs before render returns, so the tests need no waiting for a drawing.
        completion(output);
    }
};

// Gives each test its own folder, environment and renderer. Members are destroyed in reverse
// order, so the environment goes before the folder its variables point into; keep root declared
// first.
class PDFEngineLayoutTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The sandbox is set up before the settings store is first asked for, and the tmp folder
        // exists before TMPDIR names it.
        environment.useXdgSandbox(root.path());
        fs::create_directories(root / "tmp");
        environment.set("TMPDIR", (root / "tmp").string());
        platform::SettingsStore::standard()->set("appLanguage", "en-US");
        fs::create_directories(root / "notes");
        // The shared renderer lives outside the fixture, so the old one is remembered before it is
        // replaced and TearDown puts it back.
        previous = md::sharedExtensionRenderer();
        md::setSharedExtensionRenderer(std::make_shared<SizedRenderer>());
    }
    void TearDown() override { md::setSharedExtensionRenderer(previous); }

    // The file on disk and the request hold the same text. The unnamed stream closes at the end of
    // its statement, so the file is complete before the request is returned.
    MarkdownPDFExportRequest request(const std::string& markdown, const std::string& name = "Plan.md") {
        const fs::path file = root / "notes" / name;
        std::ofstream(file) << markdown;
        return MarkdownPDFExportRequest{"id-" + name, markdown, file, name};
    }

    // Saves next to the notes that request writes, so a note can link to the picture by its bare
    // name. A failed assertion here leaves only this helper, not the test that called it.
    void picture(const std::string& name, int width, int height) {
        QImage image(width, height, QImage::Format_RGB32);
        image.fill(Qt::darkGreen);
        ASSERT_TRUE(image.save(QString::fromStdString((root / "notes" / name).string())));
    }

    // Writes the PDF to a file, overwritten on each call, and has pdftotext print its words to
    // standard output. Trimming also drops the form feed that ends each page, so a blank page
    // gives an empty string. If the tool cannot run, the expectation fails and the result is
    // empty.
    QString text(const QByteArray& pdf) {
        const fs::path file = root / "out.pdf";
        std::ofstream(file, std::ios::binary | std::ios::trunc).write(pdf.constData(), pdf.size());
        QProcess process;
        process.start("pdftotext", {QString::fromStdString(file.string()), "-"});
        EXPECT_TRUE(process.waitForFinished(60'000));
        return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    }

    // The attachments of the prepared note, in text order.
    static std::vector<std::shared_ptr<md::MarkdownAttachment>> attachments(const MarkdownPDFEngine::Prepared& prepared) {
        std::vector<std::shared_ptr<md::MarkdownAttachment>> found;
        const md::AttributedText& document = prepared.document;
        document.enumerateAttribute(md::DisplayKey::attachment, md::TextRange{0, document.length()}, [&](md::TextRange, const QVariant& value) {
            // The pointers are shared with the prepared document, so bounds read through them are
            // the ones the last rendering left there.
            if (value.canConvert<md::MarkdownAttachmentRef>()) found.push_back(value.value<md::MarkdownAttachmentRef>().object);
        });
        return found;
    }

    test::TempDir root{"pdf-engine-layout"};
    test::ScopedEnvironment environment;
    std::shared_ptr<md::MarkdownExtensionRenderer> previous;
};

TEST_F(PDFEngineLayoutTest, AnEmptyNoteGivesOneBlankPageOrOnlyItsTitle) {
    struct Case {
        bool title;
        const char* text;
    };
    // The title is the file name without its extension, so "Empty.md" must yield the single word
    // "Empty"; without the option the page must hold no text at all.
    for (const Case c : {Case{false, ""}, Case{true, "Empty"}}) {
        SCOPED_TRACE(c.title);
        const auto note = request("", "Empty.md");
        MarkdownPDFOptions options;
        options.addFilenameTitle = c.title;
        const QByteArray pdf = MarkdownPDFEngine::render(MarkdownPDFEngine::prepare(note), note, options);
        const auto summary = MarkdownPDFEngine::inspect(pdf);
        ASSERT_TRUE(summary);
        EXPECT_EQ(summary->pageCount, 1);
        EXPECT_EQ(text(pdf), QString::fromUtf8(c.text));
    }
}

// On A4 portrait with 20 mm margins at 100 % the layout is 481.89 × 728.50 points. Pictures stay within
// 2048 pixels, which the note knows at their exact size.
TEST_F(PDFEngineLayoutTest, PicturesShrinkToTheLayoutWidthAndThePageLessTwentyPointsButNeverGrow) {
    picture("wide.png", 2000, 1000);
    picture("small.png", 300, 200);
    picture("tall.png", 400, 2000);
    const auto note = request("![w](wide.png)\n\n![s](small.png)\n\n![t](tall.png)\n\n```mermaid\nflowchart TD\n  A[600x3000]\n```\n");
    const auto prepared = MarkdownPDFEngine::prepare(note);
    // The PDF itself is not needed. Rendering is what lays the attachments out, so their bounds
    // are read only afterwards.
    MarkdownPDFEngine::render(prepared, note, MarkdownPDFOptions{});
    const auto shown = attachments(prepared);
    ASSERT_EQ(shown.size(), 4u);
    // The wide picture is scaled by 481.89 / 2000, which gives 240.94 in height. The small one
    // fits and keeps its size. The tall one is narrow enough, but its height is limited to 728.50
    // - 20 = 708.50, so 400 * 708.50 / 2000 = 141.70. The diagram exceeds both limits; the height
    // is the stricter one, and 600 * 708.50 / 3000 is again 141.70.
    const std::vector<QSizeF> expected{{481.89, 240.94}, {300, 200}, {141.70, 708.50}, {141.70, 708.50}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(shown[i]->bounds.width(), expected[i].width(), 0.01);
        EXPECT_NEAR(shown[i]->bounds.height(), expected[i].height(), 0.01);
    }
    // The first is a picture file and the last a drawn diagram, which shows that both kinds obey
    // the same limits.
    EXPECT_TRUE(dynamic_cast<md::MarkdownImageAttachment*>(shown[0].get()));
    EXPECT_TRUE(dynamic_cast<md::MarkdownExtensionAttachment*>(shown[3].get()));
}

TEST_F(PDFEngineLayoutTest, AnInlineFormulaSitsFivePointsTimesItsScaleBelowTheBaseline) {
    struct Case {
        const char* source;
        double r;
    };
    // The first formula fits the line and keeps scale 1, so it sits at -5. The second is shrunk to
    // the layout width, a scale of about 0.241, so its offset shrinks along with it to about
    // -1.20.
    for (const Case c : {Case{"100x20", 1}, Case{"2000x40", 481.89 / 2000}}) {
        SCOPED_TRACE(c.source);
        const auto note = request(std::string("Area $") + c.source + "$ here.\n");
        const auto prepared = MarkdownPDFEngine::prepare(note);
        MarkdownPDFEngine::render(prepared, note, MarkdownPDFOptions{});
        const auto shown = attachments(prepared);
        ASSERT_EQ(shown.size(), 1u);
        const auto* formula = dynamic_cast<md::MarkdownExtensionAttachment*>(shown[0].get());
        ASSERT_TRUE(formula);
        EXPECT_EQ(formula->kind, md::MarkdownExtensionKind::mathInline);
        EXPECT_NEAR(formula->boundsY, -5 * c.r, 0.001);
    }
}

// Renders with a title on the default paper first, then without a title on Letter. Anything the
// first pass left behind in the prepared note would show up in the second.
TEST_F(PDFEngineLayoutTest, OnePreparedNoteRendersIntoIndependentPDFs) {
    const auto note = request("Body words here.\n", "Twice.md");
    const auto prepared = MarkdownPDFEngine::prepare(note);
    MarkdownPDFOptions titled;
    titled.addFilenameTitle = true;
    MarkdownPDFOptions letter;
    letter.paper = MarkdownPDFOptions::Paper::letter;
    const QByteArray first = MarkdownPDFEngine::render(prepared, note, titled);
    const QByteArray second = MarkdownPDFEngine::render(prepared, note, letter);
    EXPECT_TRUE(text(first).startsWith(QStringLiteral("Twice")));
    // An exact match, unlike the check above, so a title carried over from the first rendering
    // would fail here.
    EXPECT_EQ(text(second), QStringLiteral("Body words here."));
    const auto a = MarkdownPDFEngine::inspect(first);
    const auto b = MarkdownPDFEngine::inspect(second);
    ASSERT_TRUE(a && b);
    // Page widths in points: 595.28 is A4, which the titled options leave as the default, and 612
    // is Letter.
    EXPECT_NEAR(a->width, 595.28, 1.0);
    EXPECT_NEAR(b->width, 612, 1.0);
}

}  // namespace
}  // namespace tessaril::ui::editor
