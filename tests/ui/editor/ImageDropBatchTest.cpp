// Several image files dropped or pasted at once go to the import one after another: what ends such a batch
// while one of its files is being imported, and what lets it go on.

#include <QDropEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QTextCursor>

#include "tests/ui/editor/EditorTestSupport.hpp"

namespace tessaril::test {
namespace {

using markdown::TextRange;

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
    ASSERT_EQ(received.size(), 1u);
    view.setDocumentURL(QUrl::fromLocalFile(QString::fromStdString((root / "other.md").string())));
    view.loadMarkdown(QStringLiteral("Another note"));
    view.setSelectedRange(TextRange{0, 7});
    first(true);
    EXPECT_EQ(view.selectedRange(), (TextRange{0, 7}));
    EXPECT_EQ(view.markdown(), QStringLiteral("Another note"));
    EXPECT_EQ(received, (std::vector<QString>{"one.png"}));
}

}  // namespace
}  // namespace tessaril::test
