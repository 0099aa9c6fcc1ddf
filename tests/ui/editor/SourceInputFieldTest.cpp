// The source panel's code field on its own: the flowchart direction menu and its button, the short context
// menu and the field's name, in the current interface language.

#include <QAction>
#include <QClipboard>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QMenu>
#include <QPainter>
#include <QTimer>

#include "EditorTestSupport.hpp"
#include "tests/support/EventLoopWait.hpp"
#include "ui/editor/MarkdownSourceInput.hpp"

namespace tessaril::test {
namespace {

namespace md = tessaril::markdown;
using ui::editor::MarkdownDirectionButton;
using ui::editor::MarkdownSourceTextView;

QString localized(const char* key) { return md::localization::localizedString(QString::fromLatin1(key)); }

class SourceInputField : public EditorTest {
protected:
    // A shown field in the protected flowchart mode over `text`.
    MarkdownSourceTextView& flowchartField(const QString& text) {
        host = std::make_unique<QWidget>();
        host->resize(420, 240);
        field = new MarkdownSourceTextView(host.get());
        field->setGeometry(0, 0, 420, 240);
        field->setBoundText(text);
        field->setProtectedFlowchart(true);
        host->show();
        QApplication::processEvents();
        return *field;
    }

    MarkdownSourceTextView* field = nullptr;
};

struct MenuItem {
    QString title;
    bool checked = false;
    QString data;
};

// Opens the direction menu from its button, reads its items and closes it without a choice.
QList<MenuItem> directionMenuItems(MarkdownSourceTextView& field) {
    QList<MenuItem> items;
    bool seen = false;
    auto* poll = new QTimer;
    poll->setInterval(20);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, &items, &seen] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu) return;
        for (const QAction* action : menu->actions())
            items.append({action->text(), action->isChecked(), action->data().toString()});
        seen = true;
        menu->close();
        poll->deleteLater();
    });
    poll->start();
    QTest::mouseClick(field.directionButton(), Qt::LeftButton);
    EXPECT_TRUE(runEventsUntil([&] { return seen; }));
    return items;
}

// Each direction is named "D · name" in the order TD, LR, BT, RL; the current one is checked, and a "TB"
// flowchart (the same direction under its other name) shows TD checked while its button keeps "TB".
TEST_F(SourceInputField, TheDirectionMenuNamesEachDirectionAndChecksTheCurrentOne) {
    const struct {
        const char* written;
        const char* checked;
    } cases[] = {{"TB", "TD"}, {"TD", "TD"}, {"LR", "LR"}, {"BT", "BT"}, {"RL", "RL"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        const QString direction = QString::fromLatin1(c.written);
        MarkdownSourceTextView& shown = flowchartField(QStringLiteral("```mermaid\nflowchart ") + direction +
                                                       QStringLiteral("\n  A --> B\n```"));
        ASSERT_NE(shown.directionButton(), nullptr);
        EXPECT_EQ(shown.directionButton()->text(), direction);
        const QList<MenuItem> items = directionMenuItems(shown);
        const QStringList order{QStringLiteral("TD"), QStringLiteral("LR"), QStringLiteral("BT"), QStringLiteral("RL")};
        ASSERT_EQ(items.size(), order.size());
        for (qsizetype i = 0; i < order.size(); ++i) {
            const QString key = QStringLiteral("markdown.diagram.direction.") + order[i];
            EXPECT_EQ(items[i].title, order[i] + QStringLiteral(" \u00B7 ") + md::localization::localizedString(key));
            EXPECT_EQ(items[i].data, order[i]);
            EXPECT_EQ(items[i].checked, order[i] == QLatin1String(c.checked)) << order[i].toStdString();
        }
        // Closing the menu without a choice changes nothing.
        EXPECT_EQ(shown.toPlainText(), QStringLiteral("```mermaid\nflowchart ") + direction + QStringLiteral("\n  A --> B\n```"));
    }
}

// The chevron after the title points down: its middle lies lower than its two ends.
TEST_F(SourceInputField, TheDirectionChevronPointsDown) {
    MarkdownDirectionButton button(nullptr);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(14);
    button.setFont(mono);
    button.setText(QStringLiteral("TD"));
    button.resize(42, 20);
    QImage picture(button.size() * 4, QImage::Format_ARGB32_Premultiplied);
    picture.setDevicePixelRatio(4);
    picture.fill(Qt::transparent);
    button.render(&picture, QPoint(), QRegion(), QWidget::RenderFlags());
    saveViewPicture(button, "source-field-direction-button");
    const double w = QFontMetricsF(mono).horizontalAdvance(button.text());
    // The ink's mean height in one column of points, from the alpha of its pixels.
    auto meanY = [&](double x) {
        const int column = int(std::round(x * 4));
        double sum = 0, weight = 0;
        for (int y = 0; y < picture.height(); ++y) {
            const double alpha = qAlpha(picture.pixel(column, y));
            sum += alpha * y / 4.0;
            weight += alpha;
        }
        EXPECT_GT(weight, 0) << "no ink at " << x;
        return weight > 0 ? sum / weight : 0;
    };
    const double left = meanY(w + 8.5), middle = meanY(w + 11), right = meanY(w + 13.5);
    EXPECT_GT(middle, left + 1);
    EXPECT_GT(middle, right + 1);
}

// Cut, Copy and Paste only, and the field's name, in the language of the moment.
TEST_F(SourceInputField, ItsContextMenuAndNameFollowTheInterfaceLanguage) {
    MarkdownSourceTextView& shown = flowchartField(QStringLiteral("plain text"));
    for (const char* language : {"zh-Hans-CN", "en"}) {
        SCOPED_TRACE(language);
        setLanguage(language);
        QEvent change(QEvent::LanguageChange);
        QApplication::sendEvent(&shown, &change);
        EXPECT_EQ(shown.accessibleName(), localized("markdown.extension.edit"));
        std::unique_ptr<QMenu> menu(shown.makeContextMenu());
        QStringList titles;
        for (const QAction* action : menu->actions()) titles.append(action->text());
        EXPECT_EQ(titles, (QStringList{localized("Cut"), localized("Copy"), localized("Paste")}));
    }
    EXPECT_EQ(shown.accessibleName(), QStringLiteral("Edit Block"));
}

// The mode button's name tells what a click does, in either mode, and follows a switch of the language.
TEST_F(SourceInputField, TheModeButtonsNameFollowsTheInterfaceLanguage) {
    QWidget panel;
    auto* mode = new ui::editor::MarkdownSourceModeButton(&panel);
    panel.show();
    QApplication::processEvents();
    for (const bool fullSource : {false, true}) {
        mode->setFullSource(fullSource);
        const char* key = fullSource ? "markdown.diagram.bodyOnly" : "markdown.diagram.fullSource";
        for (const char* language : {"zh-Hans-CN", "en"}) {
            SCOPED_TRACE(std::string(language) + (fullSource ? ", whole block" : ", body"));
            setLanguage(language);
            QEvent change(QEvent::LanguageChange);
            QApplication::sendEvent(mode, &change);
            EXPECT_EQ(mode->accessibleName(), localized(key));
        }
    }
    EXPECT_EQ(mode->accessibleName(), localized("markdown.diagram.bodyOnly"));
}

// Cut and Copy are offered only for a selection, Paste only with text on the clipboard.
TEST_F(SourceInputField, ItsContextMenuOffersOnlyWhatCanBeDone) {
    MarkdownSourceTextView& shown = flowchartField(QStringLiteral("a + b"));
    const struct {
        const char* what;
        bool selected;
        bool clipboardText;
    } cases[] = {{"caret, empty clipboard", false, false},
                 {"caret, text on the clipboard", false, true},
                 {"selection, empty clipboard", true, false},
                 {"selection, text on the clipboard", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.clipboardText) QApplication::clipboard()->setText(QStringLiteral("x"));
        else QApplication::clipboard()->clear();
        QTextCursor cursor = shown.textCursor();
        cursor.setPosition(0);
        if (c.selected) cursor.setPosition(1, QTextCursor::KeepAnchor);
        shown.setTextCursor(cursor);
        std::unique_ptr<QMenu> menu(shown.makeContextMenu());
        const QList<QAction*> items = menu->actions();
        ASSERT_EQ(items.size(), 3);
        EXPECT_EQ(items[0]->isEnabled(), c.selected);
        EXPECT_EQ(items[1]->isEnabled(), c.selected);
        EXPECT_EQ(items[2]->isEnabled(), c.clipboardText);
    }
    // A cut from the menu takes the selection to the clipboard.
    std::unique_ptr<QMenu> menu(shown.makeContextMenu());
    menu->actions()[0]->trigger();
    EXPECT_EQ(shown.toPlainText(), QStringLiteral(" + b"));
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("a"));
}

}  // namespace
}  // namespace tessaril::test
