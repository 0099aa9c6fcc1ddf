// Pictures in the text view and the reading zoom: pictures fitted to the column at the zoom, swapped in when
// their import job completes, and retried from the context menu when the import failed. Real files in a
// temporary folder.

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QTimer>

#include "markdown/model/MarkdownImages.hpp"
#include "markdown/model/MarkdownObjects.hpp"
#include "tests/ui/editor/EditorTestSupport.hpp"

namespace tessaril::test {
namespace {

namespace md = tessaril::markdown;
using md::TextRange;

class ImageSizingTest : public EditorTest {
protected:
    QString path(const QString& name) const { return QString::fromStdString((root / name.toStdString()).string()); }
    void picture(const QString& name, QSize size) {
        QDir().mkpath(QFileInfo(path(name)).absolutePath());
        QImage image(size, QImage::Format_RGB32);
        image.fill(QColor(60, 120, 200));
        ASSERT_TRUE(image.save(path(name)));
    }
    // `filename`: the picture the job names, when it is not `name`'s.
    void job(const QString& name, const QString& phase, const QString& error = {}, const QString& filename = {}) {
        QDir().mkpath(QFileInfo(path(name)).absolutePath());
        QJsonObject object{{"filename", filename.isEmpty() ? QFileInfo(name).fileName() : filename}, {"phase", phase},
                           {"source", "https://example.com/x.png"},
                           {"convertToPNG", false}, {"local", false}};
        if (!error.isEmpty()) object.insert("error", error);
        QFile file(md::MarkdownImages::manifestURL(QUrl::fromLocalFile(path(name))).toLocalFile());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(object).toJson());
    }
    QJsonObject readJob(const QString& name) const {
        QFile file(md::MarkdownImages::manifestURL(QUrl::fromLocalFile(path(name))).toLocalFile());
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return QJsonDocument::fromJson(file.readAll()).object();
    }
    ui::editor::MarkdownNativeTextView& openNote(const QString& markdown, QSize size) {
        host = std::make_unique<QWidget>();
        host->resize(size);
        view = new ui::editor::MarkdownNativeTextView(host.get());
        view->setGeometry(QRect(QPoint(0, 0), size));
        view->beepHook = [this] { ++beeps; };
        view->imageDownloadResumer = [this](const QUrl& folder) { resumed.push_back(folder.toLocalFile()); };
        view->setDocumentURL(QUrl::fromLocalFile(path("note.md")));
        view->loadMarkdown(markdown);
        host->show();
        QApplication::processEvents();
        return *view;
    }
    // The image attachment of the n-th picture of the note.
    md::MarkdownImageAttachment* image(int n) const {
        qsizetype at = -1;
        for (int i = 0; i <= n; ++i) at = view->text().string().indexOf(QChar(0xFFFC), at + 1);
        if (at < 0) return nullptr;
        const QVariant value = view->text().attribute(md::DisplayKey::attachment, at);
        return dynamic_cast<md::MarkdownImageAttachment*>(value.value<md::MarkdownAttachmentRef>().object.get());
    }
    std::vector<QString> resumed;
};

TEST_F(ImageSizingTest, PicturesTakeTheirSizeTimesTheZoomButNeverMoreThanTheColumn) {
    picture("wide.png", {2000, 100});
    picture("small.png", {100, 50});
    const QString note = "![wide](wide.png)\n\n![small](small.png)\n";
    openNote(note, {900, 600});
    ASSERT_TRUE(image(0) && image(1));
    const double column = 900 - 2 * view->document()->documentMargin() - 16;
    EXPECT_DOUBLE_EQ(image(0)->bounds.width(), column);
    EXPECT_DOUBLE_EQ(image(0)->bounds.height(), 100 * column / 2000);
    struct Zoom {
        double requested, applied, smallWidth;
    };
    for (const Zoom& zoom : {Zoom{2, 2, 200}, Zoom{0.5, 0.5, 50}, Zoom{5, 4, 400}, Zoom{0.2, 0.5, 50}, Zoom{1, 1, 100}}) {
        view->applyReadingZoom(zoom.requested);
        EXPECT_DOUBLE_EQ(view->readingZoomScale, zoom.applied) << zoom.requested;
        EXPECT_DOUBLE_EQ(image(1)->bounds.width(), zoom.smallWidth) << zoom.requested;
        EXPECT_DOUBLE_EQ(image(0)->bounds.width(), column) << zoom.requested;
    }
    // A narrower view fits the wide picture again once the resize has settled.
    view->resize(500, 600);
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool((image(0)->bounds.width()) == (500 - 2 * view->document()->documentMargin() - 16)); }, 5000));
    EXPECT_EQ(view->markdown(), note);
    // A view of 100 or less leaves the pictures alone.
    view->resize(90, 600);
    view->updateImageWidths(true);
    EXPECT_DOUBLE_EQ(image(0)->bounds.width(), 500 - 2 * view->document()->documentMargin() - 16);
}

// Width changes in a row give one re-fit, once they pause, for the last width; widths of 100 or less, the
// width the pictures already fit and a view that only renders give none.
TEST_F(ImageSizingTest, WidthChangesInARowGiveOneRefitForTheLastWidth) {
    picture("wide.png", {2000, 100});
    struct Row {
        const char* name;
        bool exportView;
        std::vector<double> widths;  // -1: the view's own width
        int refits;
        double fitted;  // the view width the pictures fit afterwards; 0: as before
    };
    const Row rows[] = {
        {"three widths in a row", false, {400, 500, 600}, 1, 600},
        {"the same width twice", false, {650, 650}, 1, 650},
        {"100 or less", false, {90, 100}, 0, 0},
        {"the width they fit already", false, {-1}, 0, 0},  // -1: the view's own width
        {"a view that only renders", true, {400, 600}, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        openNote("![wide](wide.png)\n", {900, 600});
        auto* refit = view->findChild<QTimer*>(QStringLiteral("markdown.imageRefit"));
        ASSERT_NE(refit, nullptr);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !refit->isActive(); }, 5000));
        const double margins = 2 * view->document()->documentMargin() + 16;
        const double own = view->viewport()->width();
        ASSERT_DOUBLE_EQ(view->lastImageContentWidth, own - margins);
        view->isPDFExportView = row.exportView;
        int refits = 0;
        const auto counting = QObject::connect(refit, &QTimer::timeout, view, [&] { ++refits; });
        for (const double width : row.widths) view->scheduleImageResize(width < 0 ? own : width);
        if (row.refits > 0) ASSERT_TRUE(QTest::qWaitFor([&] { return refits >= row.refits && !refit->isActive(); }, 5000));
        else EXPECT_FALSE(refit->isActive());
        EXPECT_EQ(refits, row.refits);
        EXPECT_DOUBLE_EQ(view->lastImageContentWidth, (row.fitted > 0 ? row.fitted : own) - margins);
        if (row.fitted > 0) EXPECT_DOUBLE_EQ(image(0)->bounds.width(), row.fitted - margins);
        QObject::disconnect(counting);
        view->isPDFExportView = false;
    }
}

TEST_F(ImageSizingTest, AnImportedPictureIsSwappedInOnceItsJobCompletes) {
    job("images/photo.png", "downloading");
    openNote("Before\n\n![photo](images/photo.png)\n", {700, 500});
    ASSERT_TRUE(image(0)) << "the placeholder of an image on its way";
    const QSize placeholder = image(0)->sourceImage.size();
    view->refreshImportedImages();
    QApplication::processEvents();
    EXPECT_EQ(resumed, std::vector<QString>{path("images")}) << "the pending imports of its folder are resumed";
    EXPECT_TRUE(image(0)->sourceURL.isEmpty());
    picture("images/photo.png", {400, 300});
    job("images/photo.png", "complete");
    view->refreshImportedImages();
    EXPECT_EQ(image(0)->sourceImage.size(), QSize(400, 300));
    EXPECT_NE(image(0)->sourceImage.size(), placeholder);
    EXPECT_EQ(image(0)->sourceURL, QUrl::fromLocalFile(path("images/photo.png")));
    EXPECT_DOUBLE_EQ(image(0)->bounds.width(), 400);
    // A completed picture is not looked at again, even when its job file changes later.
    job("images/photo.png", "failed", "gone");
    view->refreshImportedImages();
    EXPECT_EQ(image(0)->sourceImage.size(), QSize(400, 300));
    EXPECT_EQ(view->markdown(), "Before\n\n![photo](images/photo.png)\n");
}

TEST_F(ImageSizingTest, AShownNoteFollowsItsImportJobs) {
    constexpr int kWait = 20'000;
    job("images/late.png", "downloading");
    openNote("Before\n\n![late](images/late.png)\n", {700, 500});
    ASSERT_TRUE(image(0));
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->imageJobWatcher() && view->imageJobWatcher()->pendingJobs() == 1; }, kWait));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !resumed.empty(); }, kWait));
    EXPECT_EQ(resumed, std::vector<QString>{path("images")}) << "the pending imports of its folder are resumed";
    // The download lands and its job completes: the picture is swapped in.
    picture("images/late.png", {320, 200});
    job("images/late.png", "complete");
    ASSERT_TRUE(QTest::qWaitFor([&] { return image(0)->sourceImage.size() == QSize(320, 200); }, kWait));
    EXPECT_EQ(image(0)->sourceURL, QUrl::fromLocalFile(path("images/late.png")));
    EXPECT_DOUBLE_EQ(image(0)->bounds.width(), 320);
    EXPECT_TRUE(QTest::qWaitFor([&] { return view->imageJobWatcher()->pendingJobs() == 0; }, kWait));
    // A hidden note follows nothing.
    host->hide();
    QApplication::processEvents();
    EXPECT_TRUE(view->imageJobWatcher()->followed().isEmpty());
}

// A picture whose job file is not there yet is read again at the next tick: once its job appears (here a
// finished download over the file shown before), the picture is swapped in.
TEST_F(ImageSizingTest, AJobFileThatAppearsLaterIsSeenAtTheNextTick) {
    constexpr int kWait = 20'000;
    picture("later/photo.png", {200, 100});
    openNote("Before\n\n![later](later/photo.png)\n", {700, 500});
    ASSERT_TRUE(image(0));
    // Read once with no job there: nothing of the folder is watched from that read.
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->imageJobWatcher() && view->imageJobWatcher()->reportedScans() > 0; }, kWait));
    ASSERT_EQ(image(0)->sourceImage.size(), QSize(200, 100));
    picture("later/photo.png", {300, 180});
    job("later/photo.png", "complete");
    ASSERT_TRUE(QTest::qWaitFor([&] { return image(0)->sourceImage.size() == QSize(300, 180); }, kWait));
    EXPECT_EQ(image(0)->sourceURL, QUrl::fromLocalFile(path("later/photo.png")));
}

// The retry is offered, first in the menu, for a failed download and for a finished one whose file has gone
// since; not while a download waits or runs, nor for a finished one whose file is there.
TEST_F(ImageSizingTest, TheRetryIsOfferedForAFailedJobAndAFinishedOneWhoseFileIsGone) {
    struct Row {
        const char* name;
        QString phase;  // empty: no job file at all
        bool fileThere;
        bool offered;
        QString jobNames = {};  // the picture the job file names, when another
    };
    const Row rows[] = {{"failed", "failed", false, true},
                        {"finished, file deleted", "complete", false, true},
                        {"finished, file there", "complete", true, false},
                        {"waiting", "waiting", false, false},
                        {"downloading", "downloading", false, false},
                        {"no job file", QString(), true, false},
                        {"a failed job of another picture", "failed", true, false, QStringLiteral("other.png")}};
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QString name = QStringLiteral("images/picture-%1.png").arg(++n);
        if (!row.phase.isEmpty())
            job(name, row.phase, row.phase == u"failed" ? QStringLiteral("HTTP 500") : QString(), row.jobNames);
        if (row.fileThere) picture(name, {40, 30});
        openNote(QStringLiteral("Before\n\n![x](%1)\n\nAfter\n").arg(name), {700, 500});
        const qsizetype at = view->text().string().indexOf(QChar(0xFFFC));
        ASSERT_GE(at, 0);
        const auto target = view->imageTarget(at);
        ASSERT_TRUE(target);
        std::unique_ptr<QMenu> menu(view->makeContextMenu(target->rect.center().toPoint()));
        ASSERT_FALSE(menu->actions().isEmpty());
        QAction* first = menu->actions().first();
        EXPECT_EQ(first->objectName() == u"markdown.retryImage", row.offered) << first->objectName().toStdString();
        if (row.offered) {
            EXPECT_EQ(first->text(), "Retry image download");
            // Without an error text no tooltip is set: Qt then shows the item's own text.
            EXPECT_EQ(first->toolTip(), row.phase == u"failed" ? QStringLiteral("HTTP 500") : first->text());
        }
        EXPECT_EQ(menu->findChildren<QAction*>(QStringLiteral("markdown.retryImage")).size(), row.offered ? 1 : 0);
    }
}

TEST_F(ImageSizingTest, AFailedImportOffersItsRetryWhichPutsTheJobBackToWaiting) {
    job("images/broken.png", "failed", "HTTP 404");
    openNote("![broken](images/broken.png)\n\n![fine](fine.png)\n", {700, 500});
    picture("fine.png", {40, 40});
    const qsizetype at = view->text().string().indexOf(QChar(0xFFFC));
    ASSERT_GE(at, 0);
    const QPoint onImage = view->cursorRect([&] {
        QTextCursor cursor(view->document());
        cursor.setPosition(int(at));
        return cursor;
    }()).center() + QPoint(4, 0);
    std::unique_ptr<QMenu> menu(view->makeContextMenu(onImage));
    ASSERT_FALSE(menu->actions().isEmpty());
    QAction* retry = menu->actions().first();
    ASSERT_EQ(retry->objectName(), "markdown.retryImage");
    EXPECT_EQ(retry->text(), "Retry image download");
    EXPECT_EQ(retry->toolTip(), "HTTP 404");
    // Right of the picture's middle, where the nearest insertion point is after it, it is still the picture.
    const auto target = view->imageTarget(at);
    ASSERT_TRUE(target);
    std::unique_ptr<QMenu> right(view->makeContextMenu(QPointF(target->rect.right() - 3, target->rect.center().y()).toPoint()));
    ASSERT_FALSE(right->actions().isEmpty());
    EXPECT_EQ(right->actions().first()->objectName(), "markdown.retryImage");
    retry->trigger();
    QApplication::processEvents();
    const QJsonObject written = readJob("images/broken.png");
    EXPECT_EQ(written.value("phase").toString(), "waiting");
    EXPECT_FALSE(written.contains("error"));
    EXPECT_EQ(written.value("source").toString(), "https://example.com/x.png") << "the rest of the job stays";
    EXPECT_EQ(resumed, std::vector<QString>{path("images")});
    // No retry where nothing failed.
    const qsizetype second = view->text().string().indexOf(QChar(0xFFFC), at + 1);
    EXPECT_FALSE(view->retryableImage(second));
}

// A zoom asked for within a thousandth of the current one changes nothing unless forced; a zoom there and back
// gives every run its unzoomed font again, from the base font each run keeps.
TEST_F(ImageSizingTest, ANearlyEqualZoomIsIgnoredUnlessForcedAndAZoomBackRestoresEveryFont) {
    const QString note = "# Title\n\nPlain **bold** text\n\n- item\n\n```cpp\nint x = 1;\n```\n\nEnd\n";
    openNote(note, {700, 500});
    const auto fonts = [&] {
        std::vector<QFont> all;
        for (qsizetype at = 0; at < view->text().length(); ++at)
            all.push_back(view->text().attribute(md::DisplayKey::font, at).value<QFont>());
        return all;
    };
    const std::vector<QFont> unzoomed = fonts();
    struct Step {
        double requested;
        bool force;
        double scale;  // the zoom afterwards
    };
    const Step steps[] = {{1.0005, false, 1.0}, {0.9992, false, 1.0}, {2.0, false, 2.0}, {2.0009, false, 2.0},
                          {2.0009, true, 2.0009}, {1.0, false, 1.0}};
    for (const Step& step : steps) {
        const std::vector<QFont> before = fonts();
        view->applyReadingZoom(step.requested, step.force);
        EXPECT_DOUBLE_EQ(view->readingZoomScale, step.scale) << step.requested << (step.force ? " forced" : "");
        if (!step.force && step.scale != step.requested) EXPECT_TRUE(fonts() == before) << step.requested;
    }
    const std::vector<QFont> after = fonts();
    ASSERT_EQ(after.size(), unzoomed.size());
    for (size_t at = 0; at < after.size(); ++at)
        EXPECT_DOUBLE_EQ(after[at].pointSizeF(), unzoomed[at].pointSizeF()) << "at " << at;
    EXPECT_EQ(view->markdown(), note);
}

}  // namespace
}  // namespace tessaril::test
