// Markup written into real PDFs: the writer edits the live document, the save queue writes the file, and qpdf,
// poppler and mutool read it back.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QRegularExpression>

#include <algorithm>
#include <functional>
#include <set>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include "pdf/PDFAnnotationFile.hpp"
#include "pdf/PDFMarkupDocument.hpp"
#include "pdf/PDFMarkupFactory.hpp"
#include "pdf/PDFSpeech.hpp"
#include "pdf/PDFMarkupPersistence.hpp"
#include "pdf/PDFNotes.hpp"
#include "pdf/PDFTextMarkupWriter.hpp"
#include "platform/Clock.hpp"
#include "tests/pdf/PDFFixtures.hpp"
#include "tests/support/TempDir.hpp"

namespace tessaril::pdf {
namespace {

using namespace test;
using C = PDFMarkupColor;
namespace Writer = PDFTextMarkupWriter;

// A name the writer gives a new annotation: "tessaril-markup-" and an upper-case UUID, 52 characters.
bool isFreshMarkupName(const std::optional<QString>& name) {
    static const QRegularExpression form(QStringLiteral("^tessaril-markup-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"));
    return name && name->size() == 52 && form.match(*name).hasMatch();
}

struct MarkupFile {
    tessaril::test::TempDir dir{"pdf-markup"};
    QString path;
    platform::FakeClock clock;
    PDFMarkupPersistence queue{clock};
    std::unique_ptr<PDFMarkupDocument> document;
    int saveErrors = 0;

    explicit MarkupFile(int pages = 1) {
        path = writeTextPDF(dir.path() / "doc.pdf", pages);
        reload();
    }
    void reload() {
        document = PDFMarkupDocument::load(path);
        if (!document) throw std::runtime_error("fixture did not load");
    }
    bool apply(PDFMarkupTool tool, C color, const QString& phrase, PDFUnderlineStyle style = PDFUnderlineStyle::straight,
               bool anyUnderline = false, int page = 0) {
        return Writer::apply(tool, color, style, select(*document, page, phrase), *document, path, anyUnderline,
                             [this] { ++saveErrors; }, queue);
    }
    // Writes what is pending and returns the page's annotations as the file holds them.
    std::vector<PDFAnnotation> saved(int page = 0) {
        bool done = false;
        queue.flushPendingSaves([&](bool, QStringList) { done = true; });
        queue.waitUntilIdle();
        QCoreApplication::processEvents();
        EXPECT_TRUE(done);
        return fileAnnotations(path, page);
    }
    std::vector<PDFAnnotation> ofKind(const char* subtype, int page = 0) {
        std::vector<PDFAnnotation> result;
        for (auto& a : saved(page))
            if (a.subtype == QLatin1String(subtype)) result.push_back(a);
        return result;
    }
};

TEST(PDFMarkupFile, PageTextHoldsLatinAndChineseLines) {
    MarkupFile file;
    const QString text = file.document->text(0).text();
    EXPECT_TRUE(text.contains("The quick brown fox")) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("你好"))) << text.toStdString();
    EXPECT_TRUE(text.contains("five dozen")) << text.toStdString();
    const int at = text.indexOf("quick");
    const auto rects = file.document->text(0).selectionLineRects({at, 5});
    ASSERT_EQ(rects.size(), 1u);
    // The first line's baseline sits 100 points from the top of an 842-point page.
    EXPECT_GT(rects[0].y(), 842 - 100 - 6);
    EXPECT_LT(rects[0].y(), 842 - 100 + 6);
}

// A reading starts where the selection starts in the document, not where its first range is listed: the
// smallest page, then the smallest location, white space included; a selection of only white space gives none.
TEST(PDFMarkupFile, TheSpeechStartIsTheSelectionsEarliestCharacter) {
    MarkupFile f(2);
    const PDFTextRange lazy = select(*f.document, 0, "lazy")[0].ranges[0];
    const PDFTextRange pack = select(*f.document, 0, "Pack")[0].ranges[0];
    const PDFTextRange fox = select(*f.document, 1, "fox")[0].ranges[0];
    const PDFTextRange space{lazy.location - 1, 1};  // the space before "lazy"
    struct Case {
        const char* name;
        PDFSelection selection;
        std::optional<PDFSpeechStartPosition> start;
    } cases[] = {
        {"later page listed first", {{1, {fox}}, {0, {pack}}}, PDFSpeechStartPosition{0, pack.location}},
        {"later range listed first", {{0, {pack, lazy}}}, PDFSpeechStartPosition{0, lazy.location}},
        {"leading white space", {{0, {space, lazy}}}, PDFSpeechStartPosition{0, space.location}},
        {"only white space", {{0, {space}}}, std::nullopt},
        {"empty ranges", {{0, {PDFTextRange{pack.location, 0}}}, {1, {fox}}}, PDFSpeechStartPosition{1, fox.location}},
        {"page out of range", {{5, {fox}}}, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(speechStartPosition(c.selection, *f.document), c.start) << c.name;
}

TEST(PDFMarkupFile, HighlightWrittenAsOtherReadersExpectIt) {
    MarkupFile file;
    ASSERT_TRUE(file.apply(PDFMarkupTool::highlight, C::blue, "quick brown"));
    // The live document shows it at once.
    ASSERT_EQ(file.document->page(0).annotations.size(), 1u);
    const auto saved = file.saved();
    ASSERT_EQ(saved.size(), 1u);
    const PDFAnnotation& a = saved[0];
    EXPECT_EQ(a.subtype, "Highlight");
    ASSERT_TRUE(a.name);
    EXPECT_EQ(a.name->size(), 52);
    EXPECT_EQ(a.userName, "Tessaril");
    ASSERT_EQ(a.quadPoints.size(), 4u);
    // Absolute points on the page: top left, top right, bottom left, bottom right.
    EXPECT_GT(a.quadPoints[0].x(), 71);
    EXPECT_GT(a.quadPoints[0].y(), a.quadPoints[2].y());
    EXPECT_GT(a.quadPoints[1].x(), a.quadPoints[0].x());
    EXPECT_DOUBLE_EQ(a.quadPoints[0].x(), a.quadPoints[2].x());
    EXPECT_EQ(file.saveErrors, 0);

    // MuPDF, a reader of its own, finds the same annotation with its colour as written.
    const QString shown = QString::fromUtf8(run("mutool", {"show", file.path, "trailer/Root/Pages/Kids/1/Annots/1"}));
    EXPECT_TRUE(shown.contains("/Subtype /Highlight")) << shown.toStdString();
    EXPECT_TRUE(shown.contains("/T (Tessaril)")) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QRegularExpression("/C \\[ 0?\\.8353 0?\\.9259 0?\\.9868 \\]"))) << shown.toStdString();
    const auto nm = QRegularExpression("/NM \\((tessaril-markup-[0-9A-F-]+)\\)").match(shown);
    ASSERT_TRUE(nm.hasMatch()) << shown.toStdString();
    EXPECT_EQ(nm.captured(1).size(), 52);

    // poppler draws the band: the pixel in the middle of the marked word is the highlight's blue.
    run("pdftoppm", {"-r", "72", "-f", "1", "-l", "1", "-png", file.path, QString::fromStdString((file.dir.path() / "page").string())});
    QImage page(QString::fromStdString((file.dir.path() / "page-1.png").string()));
    ASSERT_FALSE(page.isNull());
    const QRectF band = markupLineRects(a)[0];
    const QColor between = page.pixelColor(static_cast<int>(band.center().x()), static_cast<int>(842 - band.bottom() + 1));
    EXPECT_LT(between.red(), 235) << between.name().toStdString();
    EXPECT_GT(between.blue(), between.red()) << between.name().toStdString();
}

TEST(PDFMarkupFile, SameColourTwiceRemovesThriceAdds) {
    MarkupFile file;
    for (int round = 1; round <= 3; ++round) {
        ASSERT_TRUE(file.apply(PDFMarkupTool::highlight, C::yellow, "lazy dog"));
        EXPECT_EQ(file.ofKind("Highlight").size(), round % 2 == 1 ? 1u : 0u) << round;
    }
}

TEST(PDFMarkupFile, RecolouringInsideARunLeavesThreeRuns) {
    MarkupFile file;
    ASSERT_TRUE(file.apply(PDFMarkupTool::highlight, C::yellow, "quick brown fox jumps"));
    const auto first = file.saved();
    ASSERT_EQ(first.size(), 1u);
    ASSERT_TRUE(file.apply(PDFMarkupTool::highlight, C::blue, "brown fox"));
    const auto after = file.ofKind("Highlight");
    ASSERT_EQ(after.size(), 3u);
    std::map<C, int> colours;
    for (const auto& a : after) {
        ++colours[nearestMarkupColor(*a.color)];
        EXPECT_NE(a.name, first[0].name);  // all three are new
        EXPECT_TRUE(isFreshMarkupName(a.name)) << a.name.value_or("(none)").toStdString();
    }
    EXPECT_EQ(colours[C::yellow], 2);
    EXPECT_EQ(colours[C::blue], 1);
}

TEST(PDFMarkupFile, TouchingRunsMergeAndASpaceKeepsThemApart) {
    MarkupFile touching;
    // "k my" starts right where "Pac" ends: one run, one annotation.
    ASSERT_TRUE(touching.apply(PDFMarkupTool::highlight, C::yellow, "Pac"));
    const auto earlier = touching.ofKind("Highlight");
    ASSERT_EQ(earlier.size(), 1u);
    ASSERT_TRUE(touching.apply(PDFMarkupTool::highlight, C::yellow, "k my"));
    const auto merged = touching.ofKind("Highlight");
    ASSERT_EQ(merged.size(), 1u);
    // The one annotation covers both, and is not the earlier one.
    const PDFPageText& text = touching.document->text(0);
    const auto covered = PDFMarkupAnnotationFactory::textRange(merged[0], text);
    ASSERT_TRUE(covered);
    EXPECT_EQ(text.text().mid(covered->location, covered->length), QStringLiteral("Pack my"));
    EXPECT_NE(merged[0].name, earlier[0].name);

    MarkupFile spaced;
    ASSERT_TRUE(spaced.apply(PDFMarkupTool::highlight, C::yellow, "Pack"));
    ASSERT_TRUE(spaced.apply(PDFMarkupTool::highlight, C::yellow, "my"));
    EXPECT_EQ(spaced.ofKind("Highlight").size(), 2u);
}

TEST(PDFMarkupFile, SquigglyUnderlineKeepsItsLinesAsJSON) {
    MarkupFile file;
    ASSERT_TRUE(file.apply(PDFMarkupTool::underline, C::pink, "five dozen", PDFUnderlineStyle::squiggly));
    const auto squiggly = file.ofKind("Squiggly");
    ASSERT_EQ(squiggly.size(), 1u);
    const auto stored = storedLineRects(squiggly[0]);
    ASSERT_TRUE(stored && stored->size() == 1);
    EXPECT_NEAR(squiggly[0].bounds.height(), (*stored)[0].height() + 8, 0.01);
    EXPECT_EQ(nearestMarkupColor(*squiggly[0].color), C::pink);
    // The underline tool's toolbar action takes any underline off; the style menu's request replaces it.
    file.reload();
    ASSERT_TRUE(file.apply(PDFMarkupTool::underline, C::pink, "five dozen", PDFUnderlineStyle::straight, false));
    EXPECT_EQ(file.ofKind("Squiggly").size(), 0u);
    EXPECT_EQ(file.ofKind("Underline").size(), 1u);
    ASSERT_TRUE(file.apply(PDFMarkupTool::underline, C::black, "five dozen", PDFUnderlineStyle::straight, true));
    EXPECT_EQ(file.ofKind("Underline").size(), 0u);
}

// A squiggly underline read from a file is rebuilt as the app's own before it is shown: its lines are taken from
// the page under the bounds as read and kept as JSON, the bounds grow 4 points at the bottom and the top, and it
// moves behind the page's other annotations. The file stays as it was, and clearing underlines still finds it.
TEST(PDFMarkupFile, ASquigglyUnderlineFromTheFileIsRebuiltAsTheAppsOwn) {
    MarkupFile file;
    ASSERT_TRUE(file.apply(PDFMarkupTool::underline, C::pink, "five dozen", PDFUnderlineStyle::squiggly));
    ASSERT_TRUE(file.apply(PDFMarkupTool::highlight, C::green, "quick"));
    ASSERT_EQ(file.saved().size(), 2u);
    const QRectF line = makeSquigglyForeign(file.path);
    ASSERT_FALSE(line.isEmpty());
    const QByteArray before = sha256(file.path);

    file.reload();
    file.document->adoptSquigglyAnnotations();
    const auto annotations = file.document->page(0).annotations;
    ASSERT_EQ(annotations.size(), 2u);
    EXPECT_EQ(annotations[0]->subtype, QStringLiteral("Highlight"));
    const PDFAnnotation& squiggly = *annotations[1];
    EXPECT_EQ(squiggly.subtype, QStringLiteral("Squiggly"));
    EXPECT_EQ(markupKind(squiggly), PDFMarkupKind::squiggly);
    EXPECT_NEAR(squiggly.bounds.top(), line.top() - 4, 0.01);
    EXPECT_NEAR(squiggly.bounds.bottom(), line.bottom() + 4, 0.01);
    EXPECT_NEAR(squiggly.bounds.left(), line.left(), 0.01);
    EXPECT_NEAR(squiggly.bounds.width(), line.width(), 0.01);
    const auto stored = storedLineRects(squiggly);
    ASSERT_TRUE(stored) << squiggly.contents.value_or("(none)").toStdString();
    EXPECT_TRUE(lineRectsMatch(*stored, {line})) << stored->size();
    EXPECT_EQ(nearestMarkupColor(squiggly), C::pink);
    EXPECT_EQ(squiggly.userName, QString::fromLatin1(kMarkupAuthor));
    EXPECT_EQ(squiggly.quadPoints.size(), 4u);
    // Once the app's own, it is left alone.
    file.document->adoptSquigglyAnnotations();
    EXPECT_EQ(file.document->page(0).annotations, annotations);
    EXPECT_EQ(sha256(file.path), before);

    EXPECT_EQ(Writer::clear(PDFAnnotationCategory::underline, std::nullopt, *file.document, file.path, {}, file.queue), 1);
    const auto left = file.saved();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].subtype, QStringLiteral("Highlight"));
}

// Applying a tool over markup the page already has. Each row sets the page up, applies once, and lists the page's
// markup of that kind in the file afterwards: the text each covers, its colour, and which of the earlier
// annotations it still is (by position in the page before the apply; -1: made anew).
TEST(PDFMarkupFile, ApplyingOverExistingMarkup) {
    using S = PDFUnderlineStyle;
    using T = PDFMarkupTool;
    struct Left {
        const char* text;
        C color;
        const char* subtype;
        int earlier;
    };
    struct Case {
        const char* name;
        std::function<void(MarkupFile&)> before;
        T tool;
        C color;
        const char* phrase;
        S style;
        bool anyUnderline;
        std::vector<Left> after;
    };
    // A second annotation another program wrote over exactly the same words, in the same colour.
    const auto duplicateFirst = [](MarkupFile& f) {
        f.saved();
        editWithQPDF(f.path, [](QPDF& pdf) {
            auto page = QPDFPageDocumentHelper(pdf).getAllPages().at(0).getObjectHandle();
            auto annots = page.getKey("/Annots");
            auto copy = annots.getArrayItem(0).shallowCopy();
            copy.replaceKey("/NM", QPDFObjectHandle::newUnicodeString("copied-by-another-reader"));
            annots.appendItem(pdf.makeIndirectObject(copy));
        });
        f.reload();
    };
    const Case cases[] = {
        {"two annotations on one run: the first is kept, the second removed",
         [&](MarkupFile& f) {
             f.apply(T::highlight, C::yellow, "quick");
             duplicateFirst(f);
         },
         T::highlight, C::yellow, "lazy", S::straight, false,
         {{"quick", C::yellow, "Highlight", 0}, {"lazy", C::yellow, "Highlight", -1}}},
        {"toolbar underline over half-underlined text underlines the whole selection",
         [](MarkupFile& f) { f.apply(T::underline, C::blue, "quick brown"); },
         T::underline, C::pink, "brown fox", S::straight, true,
         {{"quick", C::blue, "Underline", -1}, {"brown fox", C::pink, "Underline", -1}}},
        {"toolbar underline over a blue squiggly takes it off",
         [](MarkupFile& f) { f.apply(T::underline, C::blue, "five dozen", S::squiggly); },
         T::underline, C::pink, "five dozen", S::straight, true, {}},
        {"the style menu over a blue squiggly replaces it",
         [](MarkupFile& f) { f.apply(T::underline, C::blue, "five dozen", S::squiggly); },
         T::underline, C::pink, "five dozen", S::straight, false, {{"five dozen", C::pink, "Underline", -1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MarkupFile f;
        c.before(f);
        const std::vector<PDFAnnotationRef> earlier = f.document->page(0).annotations;
        ASSERT_TRUE(f.apply(c.tool, c.color, c.phrase, c.style, c.anyUnderline));

        // The live page: an earlier annotation that is kept is still the same object.
        std::vector<PDFAnnotationRef> live;
        for (const auto& a : f.document->page(0).annotations)
            if (annotationMatchesTool(*a, c.tool)) live.push_back(a);
        ASSERT_EQ(live.size(), c.after.size());
        for (size_t i = 0; i < live.size(); ++i) {
            const auto at = std::find(earlier.begin(), earlier.end(), live[i]);
            EXPECT_EQ(at == earlier.end() ? -1 : static_cast<int>(at - earlier.begin()), c.after[i].earlier) << i;
        }

        // The file, as the save queue wrote it.
        const PDFPageText& text = f.document->text(0);
        std::vector<PDFAnnotation> written;
        for (const auto& a : f.saved())
            if (annotationMatchesTool(a, c.tool)) written.push_back(a);
        ASSERT_EQ(written.size(), c.after.size());
        for (size_t i = 0; i < written.size(); ++i) {
            const Left& want = c.after[i];
            const auto range = PDFMarkupAnnotationFactory::textRange(written[i], text);
            ASSERT_TRUE(range) << i;
            EXPECT_EQ(text.text().mid(range->location, range->length), QString::fromUtf8(want.text)) << i;
            EXPECT_EQ(nearestMarkupColor(*written[i].color), want.color) << i;
            EXPECT_EQ(written[i].subtype, QLatin1String(want.subtype)) << i;
            if (want.earlier >= 0)
                EXPECT_EQ(written[i].name, earlier[want.earlier]->name) << i;
            else
                EXPECT_TRUE(isFreshMarkupName(written[i].name)) << i;
        }
        EXPECT_EQ(f.saveErrors, 0);
    }
}

TEST(PDFMarkupFile, StrikeOutLeavesAHighlightAlone) {
    MarkupFile file;
    ASSERT_TRUE(file.apply(PDFMarkupTool::highlight, C::green, "liquor jugs"));
    ASSERT_TRUE(file.apply(PDFMarkupTool::strikeOut, C::black, "liquor"));
    EXPECT_EQ(file.ofKind("Highlight").size(), 1u);
    EXPECT_EQ(file.ofKind("StrikeOut").size(), 1u);
}

TEST(PDFMarkupFile, OnlyWhiteSpaceChangesNothing) {
    MarkupFile file;
    const QString& text = file.document->text(0).text();
    const int space = text.indexOf(' ');
    EXPECT_FALSE(Writer::apply(PDFMarkupTool::highlight, C::blue, PDFUnderlineStyle::straight,
                               {PDFSelectionPage{0, {{space, 1}}}}, *file.document, file.path, false, {}, file.queue));
    EXPECT_FALSE(file.queue.hasPendingChanges(file.path));
}

TEST(PDFMarkupFile, SelectionAcrossTwoPages) {
    MarkupFile file(2);
    PDFSelection selection = select(*file.document, 0, "lazy dog");
    selection.push_back(select(*file.document, 1, "Pack my")[0]);
    ASSERT_TRUE(Writer::apply(PDFMarkupTool::highlight, C::cyan, PDFUnderlineStyle::straight, selection, *file.document,
                              file.path, false, {}, file.queue));
    EXPECT_EQ(file.saved(0).size(), 1u);
    EXPECT_EQ(fileAnnotations(file.path, 1).size(), 1u);
}

TEST(PDFMarkupFile, ClearByCategoryAndColour) {
    MarkupFile file;
    ASSERT_TRUE(file.apply(PDFMarkupTool::highlight, C::blue, "quick"));
    ASSERT_TRUE(file.apply(PDFMarkupTool::highlight, C::yellow, "lazy"));
    ASSERT_TRUE(file.apply(PDFMarkupTool::underline, C::blue, "Pack", PDFUnderlineStyle::squiggly));
    ASSERT_TRUE(file.apply(PDFMarkupTool::underline, C::blue, "jugs"));
    EXPECT_EQ(Writer::clear(PDFAnnotationCategory::highlight, C::blue, *file.document, file.path, {}, file.queue), 1);
    EXPECT_EQ(Writer::clear(PDFAnnotationCategory::underline, std::nullopt, *file.document, file.path, {}, file.queue), 2);
    const auto left = file.saved();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(nearestMarkupColor(*left[0].color), C::yellow);
    EXPECT_EQ(Writer::clear(PDFAnnotationCategory::strikeOut, std::nullopt, *file.document, file.path, {}, file.queue), 0);
}

// On a page holding another program's squiggly and sticky note, the squiggly is rebuilt first and the note made
// over after it: the note ends last on the page, drawn and hit above the squiggly it overlaps.
TEST(PDFMarkupFile, AForeignNoteIsDrawnAboveARebuiltSquiggly) {
    MarkupFile file;
    ASSERT_TRUE(file.apply(PDFMarkupTool::underline, C::pink, "five dozen", PDFUnderlineStyle::squiggly));
    ASSERT_TRUE(file.apply(PDFMarkupTool::highlight, C::green, "quick"));
    ASSERT_EQ(file.saved().size(), 2u);
    const QRectF line = makeSquigglyForeign(file.path);
    ASSERT_FALSE(line.isEmpty());
    editWithQPDF(file.path, [&](QPDF& pdf) { addForeignNote(pdf, line.left(), line.top(), "over the wave"); });
    file.reload();
    file.document->adoptSquigglyAnnotations();  // as the view does with the document it takes
    std::vector<std::string> order;
    for (const auto& a : file.document->page(0).annotations) order.push_back(a->subtype.toStdString());
    EXPECT_EQ(order, (std::vector<std::string>{"Highlight", "Popup", "Squiggly", "Text"}));
    EXPECT_EQ(file.document->page(0).annotations.back()->bounds.size(), QSizeF(36, 36));
}

TEST(PDFMarkupFile, ForeignNoteShowsAsOursAndIsUpdatedInPlace) {
    MarkupFile file;
    editWithQPDF(file.path, [](QPDF& pdf) {
        addForeignNote(pdf, 100, 200, "first");
        addForeignNote(pdf, 150, 260, "second");
    });
    file.reload();
    std::vector<PDFAnnotationRef> notes;
    for (const auto& a : file.document->page(0).annotations)
        if (isTextAnnotation(*a)) notes.push_back(a);
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0]->bounds, QRectF(100, 200, 36, 36));
    EXPECT_EQ(notes[0]->contents, "first");
    EXPECT_FALSE(notes[0]->noteID);

    // The controller gives it an identity at its first change; the file's own 20 × 20 note is the one updated.
    PDFNoteMutation change{notes[0]->bounds, QRectF(110, 210, 36, 36), freshNoteIdentifier(), "edited",
                           lightColor(C::green), QSizeF(320, 250), false};
    PDFMarkupMutation record;
    record.note = change;
    file.queue.enqueue({record}, file.path, {});
    auto saved = file.saved();
    std::vector<PDFAnnotation> texts;
    for (const auto& a : saved)
        if (isTextAnnotation(a)) texts.push_back(a);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0].contents, "edited");
    EXPECT_EQ(texts[0].noteID, change.name);
    EXPECT_EQ(texts[0].bounds, QRectF(110, 210, 36, 36));
    EXPECT_FALSE(texts[0].hasAppearance);
    EXPECT_TRUE(texts[0].hasPopup);  // everything else of the note is kept
    EXPECT_EQ(texts[1].contents, "second");

    // Later changes find it by its identity.
    change.previousBounds = change.bounds;
    change.bounds = QRectF(400, 400, 36, 36);
    change.contents = "moved";
    record.note = change;
    file.queue.enqueue({record}, file.path, {});
    saved = file.saved();
    int moved = 0;
    for (const auto& a : saved) moved += a.contents == QStringLiteral("moved") ? 1 : 0;
    EXPECT_EQ(moved, 1);

    // Clearing notes removes them with their pop-ups, from the page shown as from the file; a pop-up whose note
    // stays is kept.
    file.reload();
    ASSERT_EQ(file.document->page(0).annotations.size(), 4u);
    EXPECT_EQ(Writer::clear(PDFAnnotationCategory::note, C::green, *file.document, file.path, {}, file.queue), 1);
    std::multiset<QString> left;
    for (const auto& a : file.document->page(0).annotations) left.insert(a->subtype + u':' + a->contents.value_or(""));
    EXPECT_EQ(left, (std::multiset<QString>{"Popup:", "Text:second"}));
    EXPECT_EQ(Writer::clear(PDFAnnotationCategory::note, std::nullopt, *file.document, file.path, {}, file.queue), 1);
    EXPECT_TRUE(file.document->page(0).annotations.empty()) << file.document->page(0).annotations.size();
    EXPECT_TRUE(file.saved().empty());
}

// The keys a note keeps in the file, as another program or an older save may have left them: a stored place
// counts only with four finite numbers and an area, a stored editor size only as two numbers (clamped). Everything
// else the note held is kept when it is shown as the app's own.
TEST(PDFMarkupFile, ANotesStoredPlaceAndEditorSizeAreReadOnlyWhenWellFormed) {
    const struct {
        const char* name;
        const char* noteBounds;  // the stored place, or none
        const char* editorSize;  // the stored editor size, or none
        QPointF origin;
        QSizeF size;
    } rows[] = {
        {"no keys", nullptr, nullptr, {100, 200}, {300, 240}},
        {"a stored place without width", "[ 50 60 0 36 ]", nullptr, {100, 200}, {300, 240}},
        {"a stored place", "[ 50 60 36 36 ]", nullptr, {50, 60}, {300, 240}},
        {"an editor too large and too low", nullptr, "[ 1000 50 ]", {100, 200}, {800, 130}},
        {"an editor size of one number", nullptr, "[ 100 ]", {100, 200}, {300, 240}},
        {"an editor size of two texts", nullptr, "[ (400) (300) ]", {100, 200}, {300, 240}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        MarkupFile file;
        editWithQPDF(file.path, [&](QPDF& pdf) {
            addForeignNote(pdf, 100, 200, "theirs");
            auto note = QPDFPageDocumentHelper(pdf).getAllPages().at(0).getObjectHandle().getKey("/Annots").getArrayItem(0);
            if (row.noteBounds) note.replaceKey("/TessarilNoteBounds", QPDFObjectHandle::parse(row.noteBounds));
            if (row.editorSize) note.replaceKey("/TessarilNoteEditorSize", QPDFObjectHandle::parse(row.editorSize));
        });
        file.reload();
        std::vector<PDFAnnotationRef> notes;
        for (const auto& a : file.document->page(0).annotations)
            if (isTextAnnotation(*a)) notes.push_back(a);
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_EQ(notes[0]->bounds, QRectF(row.origin, QSizeF(36, 36)));
        EXPECT_EQ(noteEditorSize(*notes[0]), row.size);
        EXPECT_EQ(notes[0]->contents, QStringLiteral("theirs"));
        ASSERT_TRUE(notes[0]->color);
        EXPECT_EQ(notes[0]->color->toRgb(), QColor(255, 255, 0));
        EXPECT_TRUE(notes[0]->hasPopup);
        EXPECT_EQ(notes[0]->userName, QStringLiteral("Someone"));
    }
}

// A change finds its stored note by its identity, or, for a note stored without one, by its place; a note with
// another identity is never taken for it. A deletion that finds no note leaves the file's annotations as they are;
// an update that finds none adds a note.
TEST(PDFMarkupFile, ANoteChangeTakesOnlyItsOwnStoredNote) {
    MarkupFile file;
    editWithQPDF(file.path, [](QPDF& pdf) { addForeignNote(pdf, 100, 200, "foreign"); });
    const QString ours = freshNoteIdentifier();
    const auto send = [&](const PDFNoteMutation& change) {
        PDFMarkupMutation record;
        record.note = change;
        file.queue.enqueue({record}, file.path, {});
        return file.saved();
    };
    // A note of the app's own at (300, 300).
    send({QRectF(300, 300, 36, 36), QRectF(300, 300, 36, 36), ours, "ours", lightColor(C::blue), QSizeF(300, 240), false});
    const auto summary = [](const std::vector<PDFAnnotation>& annotations) {
        std::vector<std::string> out;
        for (const auto& a : annotations)
            if (isTextAnnotation(a)) out.push_back(a.contents.value_or(QString()).toStdString() + "@" + std::to_string(std::lround(a.bounds.x())));
        return out;
    };
    const auto before = summary(file.saved());
    ASSERT_EQ(before, (std::vector<std::string>{"foreign@100", "ours@300"}));
    const struct {
        const char* name;
        PDFNoteMutation change;
        std::vector<std::string> after;
    } rows[] = {
        {"a deletion of a note stored nowhere",
         {QRectF(500, 500, 36, 36), QRectF(500, 500, 36, 36), freshNoteIdentifier(), "", lightColor(C::blue), QSizeF(300, 240), true},
         before},
        {"a deletion at the place of a note with another identity",
         {QRectF(300, 300, 36, 36), QRectF(300, 300, 36, 36), freshNoteIdentifier(), "", lightColor(C::blue), QSizeF(300, 240), true},
         before},
        {"an update at the place of a note with another identity",
         {QRectF(300, 300, 36, 36), QRectF(300, 300, 36, 36), freshNoteIdentifier(), "new", lightColor(C::pink), QSizeF(300, 240), false},
         {"foreign@100", "ours@300", "new@300"}},
        {"an update at the place of the note without an identity",
         {QRectF(100, 200, 36, 36), QRectF(120, 220, 36, 36), freshNoteIdentifier(), "edited", lightColor(C::green), QSizeF(300, 240), false},
         {"edited@120", "ours@300"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const QString kept = file.path + ".kept";
        QFile::remove(kept);
        ASSERT_TRUE(QFile::copy(file.path, kept));
        EXPECT_EQ(summary(send(row.change)), row.after);
        // Each row starts from the file as it was.
        ASSERT_TRUE(QFile::remove(file.path));
        ASSERT_TRUE(QFile::copy(kept, file.path));
    }
}

TEST(PDFMarkupFile, ColourRefreshGivesOlderMarkupTodaysColours) {
    MarkupFile file;
    editWithQPDF(file.path, [](QPDF& pdf) {
        auto page = QPDFPageDocumentHelper(pdf).getAllPages().at(0).getObjectHandle();
        auto annots = QPDFObjectHandle::newArray();
        const QColor yellow = lightColor(C::yellow);
        const QColor half = halfShadeColor(C::blue);
        auto add = [&](const char* subtype, const QColor& c, const char* author) {
            annots.appendItem(pdf.makeIndirectObject(QPDFObjectHandle::parse(
                QString("<< /Type /Annot /Subtype /%1 /Rect [ 72 700 200 714 ] /C [ %2 %3 %4 ] /T (%5) >>")
                    .arg(subtype).arg(c.redF()).arg(c.greenF()).arg(c.blueF()).arg(author).toStdString())));
        };
        add("Highlight", yellow, "Tessaril");
        add("Underline", half, "Tessaril");
        add("Underline", lightColor(C::black), "Tessaril");
        add("Highlight", yellow, "Someone");
        page.replaceKey("/Annots", annots);
    });
    file.reload();
    EXPECT_TRUE(Writer::refreshMarkupColors(*file.document));
    EXPECT_FALSE(Writer::refreshMarkupColors(*file.document));  // a second refresh changes nothing
    ASSERT_TRUE(rewritePDFColorRefresh(file.path));
    const auto saved = fileAnnotations(file.path);
    ASSERT_EQ(saved.size(), 4u);
    EXPECT_LT(colorDistanceSquared(*saved[0].color, highlightAnnotationColor(C::yellow)), 1e-6);
    EXPECT_LT(colorDistanceSquared(*saved[1].color, lineColor(C::blue)), 1e-6);
    EXPECT_LT(colorDistanceSquared(*saved[2].color, lightColor(C::black)), 1e-6);
    EXPECT_LT(colorDistanceSquared(*saved[3].color, lightColor(C::yellow)), 1e-6);
}

TEST(PDFMarkupFile, HostileFilesLoadWithoutCrashing) {
    tessaril::test::TempDir dir("pdf-hostile");
    const auto text = dir.path() / "notes.pdf";
    {
        FILE* f = std::fopen(text.c_str(), "w");
        std::fputs("just some text, not a PDF\n", f);
        std::fclose(f);
    }
    EXPECT_EQ(PDFMarkupDocument::load(QString::fromStdString(text.string())), nullptr);
    // /Annots that is not an array, entries that are not dictionaries, numbers where strings belong.
    const QString path = writeTextPDF(dir.path() / "bad.pdf");
    editWithQPDF(path, [](QPDF& pdf) {
        auto page = QPDFPageDocumentHelper(pdf).getAllPages().at(0).getObjectHandle();
        page.replaceKey("/Annots", QPDFObjectHandle::parse(
            "[ 1 (text) /Name << /Subtype /Highlight /Rect [ 1 2 ] /QuadPoints [ 1 (x) ] /C [ 1 2 3 4 5 ] /NM 12 >> "
            "<< /Subtype /Text /TessarilNoteBounds [ (a) 1 2 3 ] /TessarilNoteEditorSize 7 >> ]"));
    });
    auto document = PDFMarkupDocument::load(path);
    ASSERT_NE(document, nullptr);
    EXPECT_EQ(document->page(0).annotations.size(), 2u);
    EXPECT_EQ(document->page(0).annotations[1]->bounds.size(), QSizeF(36, 36));
}

}  // namespace
}  // namespace tessaril::pdf
