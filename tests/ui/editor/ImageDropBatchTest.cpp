// Several image files dropped or pasted at once go to the import one after another: what ends such a batch
// while one of its files is being imported, and what lets it go on.

#include <QBuffer>
#include <QDir>
#include <QDropEvent>
#include <QFileInfo>
#include <QImage>
#include <QMimeData>
#include <QRegularExpression>
#include <QTextCursor>
#include <QTimer>

#include "tests/ui/editor/EditorTestSupport.hpp"

namespace tessaril::test {
namespace {

using markdown::TextRange;
using ImportDone = ui::editor::MarkdownNativeTextView::ImageImportDone;

// Drops `data` on the view's viewport at `at`, entering first; answers whether the drop was taken.
bool dropOn(ui::editor::MarkdownNativeTextView& view, QMimeData& data, QPoint at) {
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view.viewport(), &enter);
    QDropEvent dropped(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view.viewport(), &dropped);
    return dropped.isAccepted();
}

// Returns once every task queued on the main thread before this call has run.
void runQueuedTasks() {
    bool ran = false;
    QTimer::singleShot(0, [&] { ran = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return ran; }, 5000));
}

TEST_F(EditorTest, ABatchOfImagesStopsForAnotherNoteAndForARefusalAfterAnEdit) {
    struct Row {
        const char* name;
        bool switchNote;  // another note is shown while the first file is imported
        bool edit;        // the user types while the first file is imported
        bool inserted;    // the import's answer for the first file
        std::vector<QString> received;
    };
    const Row rows[] = {
        {"inserted", false, false, true, {"one.png", "two.png", "three.png"}},
        {"inserted after an edit", false, true, true, {"one.png", "two.png", "three.png"}},
        {"refused, the text unchanged", false, false, false, {"one.png", "two.png", "three.png"}},
        {"refused after an edit", false, true, false, {"one.png"}},
        {"inserted, another note shown meanwhile", true, false, true, {"one.png"}},
        {"refused, another note shown meanwhile", true, false, false, {"one.png"}},
    };
    QList<QUrl> urls;
    for (const char* name : {"one.png", "two.png", "three.png"}) {
        writeFile(root / name, "\x89PNG");
        urls.append(QUrl::fromLocalFile(QString::fromStdString((root / name).string())));
    }
    const QUrl note = QUrl::fromLocalFile(QString::fromStdString((root / "note.md").string()));
    const QUrl other = QUrl::fromLocalFile(QString::fromStdString((root / "other.md").string()));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto& view = open("Text");
        view.setDocumentURL(note);
        view.setSelectedRange(TextRange{view.text().length(), 0});
        std::vector<QString> received;
        ui::editor::MarkdownNativeTextView::ImageImportDone first;
        view.imageImportHandler = [&](const QUrl& url, bool temporary, ui::editor::MarkdownNativeTextView::ImageImportDone done) {
            EXPECT_FALSE(temporary);
            received.push_back(QFileInfo(url.toLocalFile()).fileName());
            if (received.size() == 1) first = std::move(done);  // the first import is under way until answered
            else done(false);
        };
        QMimeData files;
        files.setUrls(urls);
        ASSERT_TRUE(view.pasteImage(files));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !received.empty(); }, 5000));
        ASSERT_EQ(received.size(), 1u);
        if (row.edit) view.insertText(QStringLiteral("!"));
        if (row.switchNote) view.setDocumentURL(other);
        first(row.inserted);
        EXPECT_EQ(received, row.received);
        view.imageImportHandler = nullptr;
    }
}

// A batch dropped on one note ends when another note is shown before the file being imported is answered:
// the answer no longer moves the caret, and now it is the other note's caret, so its selection stays.
TEST_F(EditorTest, ADroppedBatchLeavesTheNoteShownMeanwhileAsItIs) {
    QList<QUrl> urls;
    for (const char* name : {"one.png", "two.png"}) {
        writeFile(root / name, "\x89PNG");
        urls.append(QUrl::fromLocalFile(QString::fromStdString((root / name).string())));
    }
    auto& view = open("Text");
    view.setDocumentURL(QUrl::fromLocalFile(QString::fromStdString((root / "note.md").string())));
    std::vector<QString> received;
    ui::editor::MarkdownNativeTextView::ImageImportDone first;
    view.imageImportHandler = [&](const QUrl& url, bool, ui::editor::MarkdownNativeTextView::ImageImportDone done) {
        received.push_back(QFileInfo(url.toLocalFile()).fileName());
        if (!first) first = std::move(done);
        else done(true);
    };
    QMimeData files;
    files.setUrls(urls);
    const QPoint at = view.cursorRect(QTextCursor(view.document())).center();
    QDragEnterEvent enter(at, Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view.viewport(), &enter);
    QDropEvent dropped(QPointF(at), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view.viewport(), &dropped);
    ASSERT_TRUE(dropped.isAccepted());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !received.empty(); }, 5000));
    ASSERT_EQ(received.size(), 1u);
    view.setDocumentURL(QUrl::fromLocalFile(QString::fromStdString((root / "other.md").string())));
    view.loadMarkdown(QStringLiteral("Another note"));
    view.setSelectedRange(TextRange{0, 7});
    first(true);
    EXPECT_EQ(view.selectedRange(), (TextRange{0, 7}));
    EXPECT_EQ(view.markdown(), QStringLiteral("Another note"));
    EXPECT_EQ(received, (std::vector<QString>{"one.png"}));
}

// The drop or paste is answered at once and the import starts afterwards: only when the same note still
// shows the same text, and then at the selection the files were dropped at.
TEST_F(EditorTest, AnImportStartsOnlyOnTheNoteAndTextItWasDroppedOn) {
    const struct {
        const char* name;
        bool edit, switchNote, moveCaret;
        bool imported;
    } rows[] = {
        {"unchanged", false, false, false, true},
        {"the caret moved meanwhile", false, false, true, true},
        {"the text edited before the start", true, false, false, false},
        {"another note shown before the start", false, true, false, false},
    };
    writeFile(root / "one.png", "\x89PNG");
    const QUrl file = QUrl::fromLocalFile(QString::fromStdString((root / "one.png").string()));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto& view = open("Some text");
        view.setDocumentURL(QUrl::fromLocalFile(QString::fromStdString((root / "note.md").string())));
        view.setSelectedRange(TextRange{4, 0});
        std::vector<TextRange> calledAt;
        view.imageImportHandler = [&](const QUrl&, bool, ImportDone done) {
            calledAt.push_back(view.selectedRange());
            done(true);
        };
        QMimeData files;
        files.setUrls({file});
        ASSERT_TRUE(view.pasteImage(files));
        EXPECT_TRUE(calledAt.empty()) << "the paste does not wait for the import";
        if (row.moveCaret) view.setSelectedRange(TextRange{0, 2});
        if (row.edit) view.insertText(QStringLiteral("!"));
        if (row.switchNote) view.setDocumentURL(QUrl::fromLocalFile(QString::fromStdString((root / "other.md").string())));
        runQueuedTasks();
        if (row.imported) EXPECT_EQ(calledAt, (std::vector<TextRange>{TextRange{4, 0}}));
        else EXPECT_TRUE(calledAt.empty());
        view.imageImportHandler = nullptr;
    }
}

// Files dropped together go in in their order at the drop point, each after the one inserted before it.
TEST_F(EditorTest, DroppedFilesGoInOneAfterAnotherAtTheDropPoint) {
    auto& view = open("Text");
    QList<QUrl> urls;
    for (const char* name : {"A.jpg", "B.jpg", "C.jpg"}) {
        writeFile(root / name, "\xFF\xD8\xFF\xD9");
        urls.append(QUrl::fromLocalFile(QString::fromStdString((root / name).string())));
    }
    int answered = 0;
    // Stands for the image import: puts a letter in at the selection and leaves it selected.
    view.imageImportHandler = [&](const QUrl& url, bool, ImportDone done) {
        const qsizetype at = view.selectedRange().location;
        view.insertText(QFileInfo(url.toLocalFile()).baseName());
        view.setSelectedRange(TextRange{at, 1});
        ++answered;
        done(true);
    };
    QMimeData files;
    files.setUrls(urls);
    QTextCursor end(view.document());
    end.movePosition(QTextCursor::End);
    ASSERT_TRUE(dropOn(view, files, view.cursorRect(end).center()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return answered == 3; }, 5000));
    EXPECT_EQ(view.text().string(), QStringLiteral("TextABC"));
}

// Bitmap data without files, dropped or pasted, goes to the import as a private PNG file named by a new
// UUID, which is gone again afterwards, also when no import is installed.
TEST_F(EditorTest, ABitmapGoesInAsATemporaryPNGNamedByAUUID) {
    QImage picture(4, 4, QImage::Format_ARGB32);
    picture.fill(Qt::blue);
    QByteArray png;
    {
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        ASSERT_TRUE(picture.save(&buffer, "PNG"));
    }
    const struct {
        const char* name;
        bool dropped, pngBytes, handler;
    } rows[] = {
        {"PNG bytes dropped", true, true, true},
        {"an image dropped", true, false, true},
        {"PNG bytes pasted", false, true, true},
        {"an image pasted without an import", false, false, false},
    };
    const QRegularExpression uuidName(
        QStringLiteral("^tessaril-md-image-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.png$"));
    const QDir temporary(QString::fromStdString((root / "tmp").string()));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto& view = open("Text");
        std::vector<QString> received;
        if (row.handler)
            view.imageImportHandler = [&](const QUrl& url, bool isTemporary, ImportDone done) {
                EXPECT_TRUE(isTemporary);
                EXPECT_TRUE(QFile::exists(url.toLocalFile()));
                EXPECT_EQ(QFileInfo(url.toLocalFile()).absolutePath(), temporary.absolutePath());
                received.push_back(QFileInfo(url.toLocalFile()).fileName());
                done(true);
            };
        QMimeData data;
        if (row.pngBytes) data.setData(QStringLiteral("image/png"), png);
        else data.setImageData(picture);
        if (row.dropped) ASSERT_TRUE(dropOn(view, data, view.cursorRect(QTextCursor(view.document())).center()));
        else ASSERT_TRUE(view.pasteImage(data));
        runQueuedTasks();
        if (row.handler) {
            ASSERT_EQ(received.size(), 1u);
            EXPECT_TRUE(uuidName.match(received[0]).hasMatch()) << received[0].toStdString();
        }
        EXPECT_TRUE(temporary.entryList({"tessaril-md-image-*"}, QDir::Files).isEmpty());
        view.imageImportHandler = nullptr;
    }
}

}  // namespace
}  // namespace tessaril::test
