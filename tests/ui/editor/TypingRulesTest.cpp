// The typing entry's first-line indent in the view: which blocks take it, how leading spaces before an
// ideograph turn into en spaces, and the letter spacing that makes each en space half an ideograph wide.

#include <QFontMetricsF>
#include <QKeyEvent>

#include "markdown/model/MarkdownVocabulary.hpp"
#include "tests/ui/editor/EditorTestSupport.hpp"

namespace tessaril::test {
namespace {

namespace md = tessaril::markdown;
using md::TextRange;

const QChar kIndentEnSpace(0x2002);

TEST_F(EditorTest, TheFirstLineIndentTakesOnlyBodyParagraphsAndTurnsLeadingSpacesBeforeAnIdeographIntoEnSpaces) {
    const QString en(kIndentEnSpace);
    const struct {
        const char* name;
        QString markdown;
        qsizetype caret;
        bool chinese;  // what the input source probe answers
        QString typed;
        QString expected;  // the view's text afterwards
    } rows[] = {
        // Spaces before Latin text stay spaces until an ideograph is typed after them.
        {"an ideograph after three spaces", "x\n", 0, false, "   你", en + en + en + "你x"},
        {"a space with a Chinese source", "hello\n", 0, true, " ", en + "hello"},
        // A heading and a quote keep what is typed as it is, whatever the source.
        {"a space in a heading", "# 标题\n", 0, true, " ", " 标题"},
        {"a space in a quote", "> 引文\n", 0, true, " ", " 引文"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto& view = open(row.markdown);
        view.chineseInputProbe = [chinese = row.chinese] { return chinese; };
        view.setSelectedRange(TextRange{row.caret, 0});
        // Each character as a key press carrying its text (an ideograph has no key of its own).
        for (QChar c : row.typed) {
            QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
            QApplication::sendEvent(&view, &press);
        }
        QString after = view.text().string();
        if (after.endsWith(u'\n')) after.chop(1);
        EXPECT_EQ(after, row.expected);
        // Each leading en space of a body paragraph is spaced out to half the width of "中".
        qsizetype spaces = 0;
        while (spaces < row.expected.size() && row.expected[spaces] == kIndentEnSpace) ++spaces;
        for (qsizetype i = 0; i < after.size(); ++i) {
            const QVariant kern = view.text().attribute(md::DisplayKey::kern, i);
            if (i >= spaces) {
                EXPECT_FALSE(kern.isValid()) << i;
                continue;
            }
            ASSERT_TRUE(kern.isValid()) << i;
            const QFontMetricsF metrics(view.text().attribute(md::DisplayKey::font, i).value<QFont>());
            EXPECT_NEAR(metrics.horizontalAdvance(en) + kern.toDouble(), metrics.horizontalAdvance(QStringLiteral("中")) / 2,
                        1e-3)
                << i;
        }
    }
}

}  // namespace
}  // namespace tessaril::test
