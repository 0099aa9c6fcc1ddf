// Which of the text view's own targets a left press reaches: links the note follows itself go on the press,
// web links are left to the click.

#include <QDesktopServices>
#include <QTextBrowser>
#include <QTextCursor>

#include "EditorTestSupport.hpp"

namespace tessaril::test {
namespace {

using markdown::TextRange;

class PointerDispatch : public EditorTest {
protected:
    // A point on the character at `index`, in the viewport.
    QPoint pointOnCharacter(qsizetype index) const {
        QTextCursor cursor(view->document());
        cursor.setPosition(int(index));
        const QRect caret = view->cursorRect(cursor);
        return QPoint(caret.center().x() + 3, caret.center().y());
    }
    qsizetype indexOf(const QString& word) const { return view->text().string().indexOf(word); }
};

TEST_F(PointerDispatch, ALinkTheNoteFollowsItselfGoesOnThePressAndAWebLinkOnTheClick) {
    const TempDir notes("pointer-dispatch-notes");
    const QUrl noteURL = QUrl::fromLocalFile(QString::fromStdString((notes.path() / "this.md").string()));
    const QString note = QStringLiteral("[jump](#far-heading) [other](other.md) [web](https://example.org/page)\n\ntext\n\n# Far heading\n\nend\n");
    open(note);
    view->setDocumentURL(noteURL);
    view->loadMarkdown(note);
    QApplication::processEvents();
    std::vector<QUrl> localLinks;
    view->localMarkdownLinkHandler = [&](const QUrl& url) { localLinks.push_back(url); };
    QTextBrowser webOpened;
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &webOpened, "setSource");
    const qsizetype heading = indexOf(QStringLiteral("Far heading"));
    ASSERT_GT(heading, 0);

    // The press alone follows an anchor: the caret goes to its heading before the button comes up.
    view->setSelectedRange(TextRange{indexOf(QStringLiteral("text")), 0});
    QTest::mousePress(view->viewport(), Qt::LeftButton, Qt::NoModifier, pointOnCharacter(indexOf(QStringLiteral("jump")) + 1));
    EXPECT_EQ(view->selectedRange(), (TextRange{heading, 0}));
    QTest::mouseRelease(view->viewport(), Qt::LeftButton, Qt::NoModifier, pointOnCharacter(indexOf(QStringLiteral("jump")) + 1));

    // A path to another note reaches the host on the press.
    QTest::mousePress(view->viewport(), Qt::LeftButton, Qt::NoModifier, pointOnCharacter(indexOf(QStringLiteral("other")) + 1));
    ASSERT_EQ(localLinks.size(), 1u);
    EXPECT_EQ(localLinks[0], noteURL.resolved(QUrl(QStringLiteral("other.md"))));
    QTest::mouseRelease(view->viewport(), Qt::LeftButton, Qt::NoModifier, pointOnCharacter(indexOf(QStringLiteral("other")) + 1));
    EXPECT_EQ(localLinks.size(), 1u);  // and only once

    // A web link: the press places the caret as in text, the click's release opens it.
    const QPoint web = pointOnCharacter(indexOf(QStringLiteral("web")) + 1);
    QTest::mousePress(view->viewport(), Qt::LeftButton, Qt::NoModifier, web);
    EXPECT_TRUE(webOpened.source().isEmpty());
    QTest::mouseRelease(view->viewport(), Qt::LeftButton, Qt::NoModifier, web);
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    EXPECT_EQ(webOpened.source(), QUrl(QStringLiteral("https://example.org/page")));
    EXPECT_EQ(localLinks.size(), 1u);
}

}  // namespace
}  // namespace tessaril::test
