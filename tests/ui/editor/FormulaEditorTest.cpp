// The formula and diagram editors of the source panel as a user meets them: texts that follow a switch of
// the interface language, category tabs that screen readers hear as tabs, a template list whose scroll bar
// follows the appearance, the formula preview's width and ground, and the diagram picture as an image.

#include <QAccessible>
#include <cmath>
#include <QAbstractButton>
#include <QGridLayout>
#include <QLabel>
#include <QTimer>
#include <QMenu>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>

#include "EditorTestSupport.hpp"
#include "localization/L10n.hpp"
#include "markdown/model/MarkdownObjects.hpp"
#include "markdown/model/MarkdownTheme.hpp"
#include "tests/support/EventLoopWait.hpp"
#include "ui/editor/MarkdownDiagramCanvas.hpp"
#include "ui/editor/MarkdownExtensionSourcePanel.hpp"
#include "ui/editor/MarkdownSourceControls.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"

namespace tessaril::test {
namespace {

namespace md = tessaril::markdown;
using ui::editor::MarkdownExtensionSourcePopover;

// The language is passed in, so a test can work out the expected text of either language whatever
// the interface is set to. The codes are the catalogue's ("en", "zh-Hans"), while the setting
// takes "zh-Hans-CN". Some keys are themselves Chinese words.
QString in(const char* language, const char* key) { return QString::fromStdString(L10n::localizedString(key, language)); }

// The appearance, the Markdown theme's dark flag and the interface language outlive a single test.
// A test that changes one of them relies on TearDown to put it back, since the texts are looked up
// in Chinese first and the appearance tests start from light.
class SourceEditors : public EditorTest {
protected:
    // Runs after a test that stopped at a failed ASSERT too, so the resets belong here and not at
    // the end of a test body. The appearance is held in two places, the UI kit and the Markdown
    // theme, and both have to change together.
    void TearDown() override {
        ui::setCurrentAppearance(ui::ThemeAppearance::light);
        md::MarkdownTheme::setDarkAppearance(false);
        setLanguage("zh-Hans-CN");
    }

    // The shown note with every block rendered.
    void openNote(const QString& markdown) {
        open(markdown, {820, 640});
        // A failed wait ends this helper and marks the test failed, but the calling test body runs
        // on.
        ASSERT_TRUE(runEventsUntil([&] { return everyExtensionRendered(*view); }));
        QApplication::processEvents();
    }

    // Opens the panel of the first block of `kind`, as the view's click does.
    MarkdownExtensionSourcePopover* openPanel(md::MarkdownExtensionKind kind) {
        // The checks here are EXPECTs because a function that returns a value can't use ASSERT.
        // Callers therefore test the returned pointer with ASSERT_NE before they use it.
        const qsizetype index = firstExtensionOf(*view, kind);
        EXPECT_GE(index, 0);
        auto* popover = MarkdownExtensionSourcePopover::open(view, index);
        EXPECT_NE(popover, nullptr);
        // The first preview must be finished before a test looks at the panel, or a later wait for
        // a new rendering could be satisfied by the old one.
        if (popover) runEventsUntil([&] { return !popover->model().isRendering(); });
        QApplication::processEvents();
        return popover;
    }

    void closePanel(MarkdownExtensionSourcePopover* popover) {
        // The wait lasts until the view has no panel registered, so that a test which opens
        // several panels in turn starts each from a closed state.
        popover->cancel();
        ASSERT_TRUE(runEventsUntil([&] { return MarkdownExtensionSourcePopover::openFor(view) == nullptr; }));
    }

    // The interface language switched as the app does it: the setting, then every window told.
    void switchLanguage(const std::string& language) {
        // The setting comes first because the change event is handled at once, inside sendEvent,
        // and the handlers read the texts of the language set at that time. Only top-level windows
        // are addressed: QWidget passes a LanguageChange on to its children.
        setLanguage(language);
        for (QWidget* window : QApplication::topLevelWidgets()) {
            QEvent change(QEvent::LanguageChange);
            QApplication::sendEvent(window, &change);
        }
        // Lets repaints and layout work that the handlers put off take place before the caller
        // compares texts or pictures.
        QApplication::processEvents();
    }

    // Searches all descendants of the panel by object name and by type: a widget with the right
    // name but another class counts as not found. A miss is reported with the name and returned as
    // null, without ending the test.
    template <typename T = QWidget>
    static T* control(MarkdownExtensionSourcePopover& popover, const QString& name) {
        auto* found = popover.panel()->findChild<T*>(name);
        EXPECT_NE(found, nullptr) << name.toStdString();
        return found;
    }

    // The labels and buttons of the panel that show `text`.
    static QList<QWidget*> showing(MarkdownExtensionSourcePopover& popover, const QString& text) {
        // The text has to match exactly. Hidden widgets are found as well, and one text may stand
        // on several widgets, so the result is a list; an empty list means the text is on no label
        // or button.
        QList<QWidget*> found;
        for (QWidget* widget : popover.panel()->findChildren<QWidget*>()) {
            const auto* label = qobject_cast<QLabel*>(widget);
            const auto* button = qobject_cast<QAbstractButton*>(widget);
            if ((label && label->text() == text) || (button && button->text() == text)) found.append(widget);
        }
        return found;
    }
    // Expects a widget from showing(): whatever isn't a label is taken for a button without a
    // check.
    static QString shownText(QWidget* widget) {
        if (auto* label = qobject_cast<QLabel*>(widget)) return label->text();
        return static_cast<QAbstractButton*>(widget)->text();
    }
};

// One inline and one display formula, so that openPanel() finds a block of either kind in the same
// note.
const QString kFormulas = QStringLiteral("Inline $x^2$ here.\n\n$$\n\\frac{a}{b}\n$$\n\nLast line\n");

// Every text of the formula editor and of its card reads in the language switched to while the panel is open,
// and back again.
TEST_F(SourceEditors, TheFormulaEditorsTextsFollowALanguageSwitch) {
    openNote(kFormulas);
    struct Row {
        md::MarkdownExtensionKind kind;
        std::vector<const char*> keys;  // texts shown on labels and buttons
    };
    // Texts common to both editors are listed once, with the display formula. The inline row adds
    // those tied to its own kind, such as the placement hint it has in place of the background
    // picker.
    const Row rows[] = {
        {md::MarkdownExtensionKind::mathBlock,
         {"markdown.formula.edit", "markdown.formula.display", "markdown.formula.code", "markdown.formula.wrapperHint",
          "markdown.formula.clear", "markdown.diagram.preview", "markdown.diagram.local", "markdown.formula.quickInput",
          "markdown.formula.insertHint", "markdown.formula.category.symbols", "markdown.formula.category.chemistry",
          "markdown.background.title", "删除", "取消", "保存"}},
        {md::MarkdownExtensionKind::mathInline,
         {"markdown.formula.inline", "markdown.formula.placementHint", "markdown.formula.category.physics"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(md::rawValue(row.kind).toStdString());
        auto* popover = openPanel(row.kind);
        ASSERT_NE(popover, nullptr);
        std::vector<std::pair<const char*, QList<QWidget*>>> shown;
        for (const char* key : row.keys) {
            // A key that reads the same in both languages would let the test pass without any
            // switch, so it is refused first.
            ASSERT_NE(in("zh-Hans", key), in("en", key)) << key;
            // Widgets are found by their Chinese text before the switch and checked afterwards
            // through the same pointers. The labels and buttons must thus be given new texts in
            // place; a panel that rebuilt them would leave these pointers dangling.
            const QList<QWidget*> widgets = showing(*popover, in("zh-Hans", key));
            ASSERT_FALSE(widgets.isEmpty()) << key;
            shown.emplace_back(key, widgets);
        }
        auto* field = control<QPlainTextEdit>(*popover, QStringLiteral("markdown.formula.body"));
        auto* clear = control(*popover, QStringLiteral("markdown.formula.clear"));
        auto* preview = control<QLabel>(*popover, QStringLiteral("markdown.formula.preview"));
        auto* status = control<QLabel>(*popover, QStringLiteral("markdown.formula.previewStatus"));
        auto* close = control(*popover, QStringLiteral("markdown.source.close"));
        auto* section = control<ui::editor::MarkdownFormulaTemplateSection>(*popover, QStringLiteral("markdown.formula.templates"));
        ASSERT_TRUE(field && clear && preview && status && close && section);
        // A dollar sign fails an inline body: the status names the failure; a display body is emptied instead.
        const bool inlineFormula = row.kind == md::MarkdownExtensionKind::mathInline;
        field->setFocus();
        if (inlineFormula) {
            // The dollar sign goes to the end of the body, so "x^2" becomes "x^2$".
            field->moveCursor(QTextCursor::End);
            QTest::keyClicks(field, QStringLiteral("$"));
            ASSERT_TRUE(runEventsUntil([&] { return popover->model().previewError().has_value(); }));
        } else {
            QTest::mouseClick(clear, Qt::LeftButton);
            ASSERT_TRUE(runEventsUntil([&] { return !popover->model().isRendering(); }));
        }
        // The panel was opened in Chinese, so English comes first and Chinese second: both steps
        // are real changes. Each pair holds the value for the setting and then the catalogue's
        // code for in().
        for (const auto& [language, code] : {std::pair{"en", "en"}, std::pair{"zh-Hans-CN", "zh-Hans"}}) {
            SCOPED_TRACE(language);
            switchLanguage(language);
            for (const auto& [key, widgets] : shown)
                for (QWidget* widget : widgets) EXPECT_EQ(shownText(widget), in(code, key)) << key;
            EXPECT_EQ(ui::attachedTooltip(clear), in(code, "markdown.formula.clearHint"));
            EXPECT_EQ(close->accessibleName(), in(code, "关闭"));
            EXPECT_EQ(field->accessibleName(), in(code, "markdown.extension.edit"));
            EXPECT_EQ(popover->panel()->accessibleName(), in(code, "markdown.formula.edit"));
            if (!inlineFormula) {
                // Only the display formula's panel has swatches. localizedName() takes no
                // language, so the swatch is compared with the name as it reads after the switch.
                auto* swatch = control(*popover, QStringLiteral("markdown.formula.background.green"));
                ASSERT_NE(swatch, nullptr);
                EXPECT_EQ(swatch->accessibleName(), md::localizedName(md::MarkdownBlockBackground::green));
                EXPECT_EQ(ui::attachedTooltip(swatch), swatch->accessibleName());
            }
            if (inlineFormula) EXPECT_EQ(status->text(), in(code, "markdown.formula.invalid"));
            else EXPECT_EQ(preview->text(), in(code, "markdown.formula.empty"));
            // The template tiles are named in the new language too.
            auto* tile = section->grid()->widget()->findChildren<QAbstractButton*>().value(0);
            ASSERT_NE(tile, nullptr);
            const QString named = tile->accessibleName();
            EXPECT_FALSE(named.isEmpty());
            // The tile's exact name isn't known here, so the English round checks that no Chinese
            // character (U+4E00 to U+9FFF) is left in it.
            if (std::string(code) == "en") EXPECT_FALSE(named.contains(QRegularExpression(QStringLiteral("[\\x{4e00}-\\x{9fff}]")))) << named.toStdString();
            if (std::string(code) == "en") saveViewPicture(*popover->panel(), "formula-editor-" + md::rawValue(row.kind).toStdString() + "-light-en");
        }
        closePanel(popover);
    }
}

// The diagram preview's own texts and the picture's accessible name follow the switch as well.
TEST_F(SourceEditors, TheDiagramPreviewsTextsFollowALanguageSwitch) {
    openNote(QStringLiteral("```mermaid\nflowchart TD\n  A --> B\n```\n"));
    auto* popover = openPanel(md::MarkdownExtensionKind::mermaid);
    ASSERT_NE(popover, nullptr);
    const std::vector<const char*> keys{"markdown.diagram.edit",       "markdown.diagram.source",
                                        "markdown.diagram.preview",    "markdown.diagram.local",
                                        "markdown.background.title",   "markdown.diagram.help",
                                        "markdown.diagram.help.basic", "markdown.diagram.help.ai",
                                        "markdown.diagram.help.docs"};
    std::vector<std::pair<const char*, QList<QWidget*>>> shown;
    for (const char* key : keys) {
        // As with the formula texts, a key with equal wording in both languages would prove
        // nothing.
        ASSERT_NE(in("zh-Hans", key), in("en", key)) << key;
        shown.emplace_back(key, showing(*popover, in("zh-Hans", key)));
        ASSERT_FALSE(shown.back().second.isEmpty()) << key;
    }
    auto* canvas = control<ui::editor::MarkdownDiagramCanvas>(*popover, QStringLiteral("markdown.diagram.preview"));
    ASSERT_NE(canvas, nullptr);
    switchLanguage("en");
    for (const auto& [key, widgets] : shown)
        for (QWidget* widget : widgets) EXPECT_EQ(shownText(widget), in("en", key)) << key;
    // The accessible name is on the inner widget that carries the picture, not on the scroll area
    // around it.
    EXPECT_EQ(canvas->canvas()->accessibleName(), in("en", "markdown.diagram.preview"));
    saveViewPicture(*popover->panel(), "diagram-editor-light-en");
    closePanel(popover);
}

// The diagram help's pages read in the language switched to while they are shown: the syntax names, the
// examples as shown, in their tooltips and as copied, the prompt's hint, the documentation cards and the copy
// buttons' words. The prompt itself keeps the text it was given, with the user's edits.
TEST_F(SourceEditors, TheDiagramHelpsPagesFollowALanguageSwitch) {
    openNote(QStringLiteral("```mermaid\nflowchart TD\n  A --> B\n```\n"));
    auto* popover = openPanel(md::MarkdownExtensionKind::mermaid);
    ASSERT_NE(popover, nullptr);
    // The prompt's page is opened and the prompt edited while the interface is still Chinese. The
    // words typed at its end tell an untouched prompt from one that was filled in afresh.
    QTest::mouseClick(control(*popover, QStringLiteral("markdown.diagram.help.ai")), Qt::LeftButton);
    auto* prompt = control<QPlainTextEdit>(*popover, QStringLiteral("markdown.diagram.ai.prompt"));
    ASSERT_NE(prompt, nullptr);
    prompt->setFocus();
    prompt->moveCursor(QTextCursor::End);
    QTest::keyClicks(prompt, QStringLiteral(" tea"));
    // The documentation page is shown, so its cards are drawn; the other pages are checked while hidden.
    QTest::mouseClick(control(*popover, QStringLiteral("markdown.diagram.help.docs")), Qt::LeftButton);
    // Built once from the Chinese prompt and used in both rounds: the prompt stays Chinese even
    // when everything around it is English.
    const QString edited = in("zh-Hans", "markdown.diagram.ai.prompt") + QStringLiteral(" tea");
    ASSERT_EQ(prompt->toPlainText(), edited);
    // Builds each row's example with the words of one language, for instance A["…"] around the
    // word for a step. The arrow's example holds no words, so it is the same in both.
    const auto examples = [](const char* code) {
        return std::vector<std::pair<const char*, QString>>{
            {"step", QStringLiteral("A[\"") + in(code, "markdown.diagram.step") + QStringLiteral("\"]")},
            {"decision", QStringLiteral("A{\"") + in(code, "markdown.diagram.question") + QStringLiteral("\"}")},
            {"label", QStringLiteral("A -->|") + in(code, "markdown.diagram.yes") + QStringLiteral("| B")},
            {"arrow", QStringLiteral("A --> B")}};
    };
    auto* intro = control<QAbstractButton>(*popover, QStringLiteral("markdown.diagram.docs.intro"));
    ASSERT_NE(intro, nullptr);
    ASSERT_TRUE(intro->isVisible());
    // The card as drawn in Chinese, the first picture to compare with. The page has to be visible
    // by now, which the check above makes sure of.
    QImage card = intro->grab().toImage();
    const auto showPage = [&](const char* tab) {
        QTest::mouseClick(control(*popover, QStringLiteral("markdown.diagram.help.") + QLatin1String(tab)), Qt::LeftButton);
        QApplication::processEvents();
    };
    for (const auto& [language, code] : {std::pair{"en", "en"}, std::pair{"zh-Hans-CN", "zh-Hans"}}) {
        SCOPED_TRACE(language);
        // The switch comes while the basic page is shown.
        showPage("basic");
        switchLanguage(language);
        for (const auto& [name, example] : examples(code)) {
            SCOPED_TRACE(name);
            const QString item = QStringLiteral("markdown.diagram.syntax.") + QLatin1String(name);
            auto* title = control<QLabel>(*popover, item + QStringLiteral(".title"));
            auto* shown = control<QLabel>(*popover, item + QStringLiteral(".example"));
            auto* column = control<QWidget>(*popover, item + QStringLiteral(".text"));
            auto* copy = control<QWidget>(*popover, item + QStringLiteral(".copy"));
            ASSERT_TRUE(title && shown && column && copy);
            // The labels are only laid out to their real width while the page is shown, and the
            // width decides whether a text is cut. A cut label passes if what stands before its
            // "…" begins the full text: "A --…" loses its last character, and "A --" begins "A -->
            // B".
            ASSERT_TRUE(title->isVisible());
            // Shown whole, or cut to the row's width with "…".
            for (const auto& [label, whole] :
                 {std::pair{title, in(code, (QByteArray("markdown.diagram.syntax.") + name).constData())}, std::pair{shown, example}})
                EXPECT_TRUE(label->text() == whole ||
                            (label->text().endsWith(QChar(0x2026)) && whole.startsWith(label->text().chopped(1))))
                    << label->text().toStdString() << " for " << whole.toStdString();
            // The tooltip must give the example in full, as the label beside it may be cut.
            EXPECT_EQ(ui::attachedTooltip(column), example);
            // The object name belongs to a child of the copy button, so the button itself is
            // reached through the parent. Its value is what would be copied, and must change with
            // the example shown.
            auto* copier = qobject_cast<ui::editor::MarkdownTimedCopyButton*>(copy->parentWidget());
            ASSERT_NE(copier, nullptr);
            EXPECT_EQ(copier->value(), example);
            EXPECT_EQ(ui::attachedTooltip(copier), in(code, "复制"));
            // Read without pressing the button: the confirmation label is there beforehand and has
            // to be retexted along with the rest.
            auto* copied = control<QLabel>(*popover, item + QStringLiteral(".copy.copied"));
            ASSERT_NE(copied, nullptr);
            EXPECT_EQ(copied->text(), in(code, "markdown.diagram.copied"));
        }
        showPage("ai");
        EXPECT_EQ(control<QLabel>(*popover, QStringLiteral("markdown.diagram.ai.hint"))->text(), in(code, "markdown.diagram.ai.hint"));
        EXPECT_EQ(control<QAbstractButton>(*popover, QStringLiteral("markdown.diagram.ai.copy"))->text(), in(code, "复制"));
        showPage("docs");
        for (const char* name : {"intro", "flowchart"}) {
            auto* docs = control<QAbstractButton>(*popover, QStringLiteral("markdown.diagram.docs.") + QLatin1String(name));
            ASSERT_NE(docs, nullptr);
            // The joined key is a temporary that lives to the end of the full expression; in()
            // returns a QString of its own, so nothing points into the key afterwards.
            EXPECT_EQ(docs->accessibleName(), in(code, (QByteArray("markdown.diagram.docs.") + name).constData()));
        }
        // The card's words are compared as a picture. This page was hidden during the switch, so
        // the check also covers a card that is drawn again only once it is shown.
        const QImage now = intro->grab().toImage();
        EXPECT_NE(now, card) << "the card is drawn with the new language's words";
        // Each round compares with the one before. If the first picture were kept, the second
        // round would set Chinese against Chinese, where equal pictures are right, and fail.
        card = now;
        EXPECT_EQ(prompt->toPlainText(), edited);
        if (std::string(code) == "en") saveViewPicture(*popover->panel(), "diagram-help-docs-light-en");
    }
    closePanel(popover);
}

// The flowchart direction menu names its directions in the language switched to while it is open.
TEST_F(SourceEditors, TheDirectionMenuFollowsALanguageSwitchWhileOpen) {
    openNote(QStringLiteral("```mermaid\nflowchart LR\n  A --> B\n```\n"));
    auto* popover = openPanel(md::MarkdownExtensionKind::mermaid);
    ASSERT_NE(popover, nullptr);
    auto* direction = control<QAbstractButton>(*popover, QStringLiteral("markdown.diagram.direction"));
    ASSERT_NE(direction, nullptr);
    const auto titles = [](QMenu* menu) {
        QStringList shown;
        for (QAction* action : menu->actions()) shown.append(action->text());
        return shown;
    };
    // The expected entries in menu order, each the direction's code, a middle dot and its name,
    // such as "TD · " followed by the name of TD.
    const auto expected = [](const char* code) {
        QStringList named;
        for (const char* d : {"TD", "LR", "BT", "RL"})
            named.append(QLatin1String(d) + QStringLiteral(" · ") + in(code, (QByteArray("markdown.diagram.direction.") + d).constData()));
        return named;
    };
    ASSERT_NE(expected("zh-Hans"), expected("en"));
    QStringList before, after;
    bool seen = false;
    // The menu is examined from a timer because a popup that runs its own event loop would hold
    // the mouse click below until it is closed. The timer keeps ticking in such a loop, so the
    // test works whether the click returns at once or not.
    auto* poll = new QTimer;
    poll->setInterval(20);
    QObject::connect(poll, &QTimer::timeout, poll, [&, poll] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu) return;
        // Stopped before the language is switched: switchLanguage() processes events, and another
        // tick there would enter this handler a second time and overwrite `before` with the new
        // texts.
        poll->stop();
        before = titles(menu);
        switchLanguage("en");
        after = titles(menu);
        seen = true;
        // Closing the menu lets a click that is waiting for it return. The timer is removed with
        // deleteLater because its own signal is still being delivered.
        menu->close();
        poll->deleteLater();
    });
    poll->start();
    QTest::mouseClick(direction, Qt::LeftButton);
    ASSERT_TRUE(runEventsUntil([&] { return seen; }));
    EXPECT_EQ(before, expected("zh-Hans"));
    EXPECT_EQ(after, expected("en"));
    // Neither the switch nor closing the menu may count as choosing a direction, so the source
    // still says LR.
    EXPECT_TRUE(popover->model().source().contains(QStringLiteral("flowchart LR")));
    closePanel(popover);
}

// The symbols of the diagram help's syntax rows are drawn in the accent colour of the appearance of the moment.
TEST_F(SourceEditors, TheHelpsSyntaxSymbolsTakeTheAccentOfANewAppearance) {
    openNote(QStringLiteral("```mermaid\nflowchart TD\n  A --> B\n```\n"));
    auto* popover = openPanel(md::MarkdownExtensionKind::mermaid);
    ASSERT_NE(popover, nullptr);
    QTest::mouseClick(control(*popover, QStringLiteral("markdown.diagram.help.basic")), Qt::LeftButton);
    auto* symbol = control<QWidget>(*popover, QStringLiteral("markdown.diagram.syntax.step.symbol"));
    ASSERT_NE(symbol, nullptr);
    // How many pixels of the symbol are drawn in exactly `colour`.
    const auto inked = [&](const QColor& colour) {
        // Only exact matches count. Pixels on smoothed edges are blends of accent and ground and
        // are left out, so the checks ask for more than zero and not for a certain number.
        const QImage shot = symbol->grab().toImage().convertToFormat(QImage::Format_ARGB32);
        int count = 0;
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x) count += shot.pixelColor(x, y).rgb() == colour.rgb() ? 1 : 0;
        return count;
    };
    // The panel opens light, so dark comes first and both rounds are real changes.
    for (const ui::ThemeAppearance appearance : {ui::ThemeAppearance::dark, ui::ThemeAppearance::light}) {
        const bool dark = appearance == ui::ThemeAppearance::dark;
        SCOPED_TRACE(dark ? "dark" : "light");
        ui::setCurrentAppearance(appearance);
        md::MarkdownTheme::setDarkAppearance(dark);
        QApplication::processEvents();
        EXPECT_GT(inked(ui::palette::accent(appearance)), 0);
        // None of the other appearance's accent may remain, which would betray a symbol drawn once
        // and kept. Together with the check above this needs the two accents to be different
        // colours.
        EXPECT_EQ(inked(ui::palette::accent(dark ? ui::ThemeAppearance::light : ui::ThemeAppearance::dark)), 0);
        if (dark) saveViewPicture(*popover->panel(), "diagram-help-basic-dark-zh");
    }
    closePanel(popover);
}

// The category tabs are a group of tabs to a screen reader: buttons, the chosen one selected, none a check box.
TEST_F(SourceEditors, TheCategoryTabsReadAsTabsWithTheChosenOneSelected) {
    openNote(kFormulas);
    auto* popover = openPanel(md::MarkdownExtensionKind::mathBlock);
    ASSERT_NE(popover, nullptr);
    const QStringList categories{QStringLiteral("symbols"), QStringLiteral("math"), QStringLiteral("physics"),
                                 QStringLiteral("chemistry")};
    // The symbols come first and are not clicked: that round checks the tab which is chosen when
    // the panel opens. The other rounds also check that the former tab is no longer selected.
    for (const QString& chosen : {QStringLiteral("symbols"), QStringLiteral("chemistry"), QStringLiteral("math")}) {
        SCOPED_TRACE(chosen.toStdString());
        if (chosen != QLatin1String("symbols"))
            QTest::mouseClick(control(*popover, QStringLiteral("markdown.formula.category.") + chosen), Qt::LeftButton);
        for (const QString& category : categories) {
            auto* tab = control<QAbstractButton>(*popover, QStringLiteral("markdown.formula.category.") + category);
            ASSERT_NE(tab, nullptr);
            EXPECT_FALSE(tab->isCheckable()) << category.toStdString();
            // QAccessible keeps and owns the interface, so the test doesn't delete it.
            QAccessibleInterface* reader = QAccessible::queryAccessibleInterface(tab);
            ASSERT_NE(reader, nullptr);
            EXPECT_EQ(reader->role(), QAccessible::Button) << category.toStdString();
            EXPECT_FALSE(reader->state().checkable) << category.toStdString();
            // `selected` is a one-bit field of the state, turned into a bool for the comparison.
            EXPECT_EQ(bool(reader->state().selected), category == chosen) << category.toStdString();
            EXPECT_EQ(reader->text(QAccessible::Name), tab->text());
        }
    }
    closePanel(popover);
}

// A switch of category shows that category's grid from its top, in six columns for the symbols and three for
// the others, whatever the former grid was scrolled to.
TEST_F(SourceEditors, AnotherCategoryShowsItsGridFromTheTop) {
    openNote(kFormulas);
    auto* popover = openPanel(md::MarkdownExtensionKind::mathBlock);
    ASSERT_NE(popover, nullptr);
    auto* section = control<ui::editor::MarkdownFormulaTemplateSection>(*popover, QStringLiteral("markdown.formula.templates"));
    ASSERT_NE(section, nullptr);
    QScrollBar* bar = section->grid()->verticalScrollBar();
    // The grid widget is fetched anew for each count, so a grid replaced on a switch of category
    // is the one that is counted.
    const auto columns = [&] {
        return qobject_cast<QGridLayout*>(section->grid()->widget()->layout())->columnCount();
    };
    // The section opens on the symbols, so each step leads to another category, and the steps go
    // from six columns to three, to six and to three again.
    const struct {
        const char* category;
        int columns;
    } steps[] = {{"math", 3}, {"symbols", 6}, {"physics", 3}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.category);
        // With nothing to scroll, setValue() would leave the bar at 0 and the check after the
        // switch would hold by itself. The former grid must therefore be scrollable, and really
        // scrolled, before each click.
        ASSERT_TRUE(runEventsUntil([&] { return bar->maximum() > 0; })) << "the grid is taller than the section";
        bar->setValue(bar->maximum());
        ASSERT_GT(bar->value(), 0);
        QTest::mouseClick(control(*popover, QStringLiteral("markdown.formula.category.") + QLatin1String(step.category)),
                          Qt::LeftButton);
        QApplication::processEvents();
        EXPECT_EQ(md::extensions::rawValue(section->category()), QLatin1String(step.category));
        EXPECT_EQ(columns(), step.columns);
        EXPECT_EQ(bar->value(), 0);
    }
    closePanel(popover);
}

// The mean brightness of a widget as drawn, 0 to 255.
int brightness(QWidget& widget) {
    // grab() draws the widget into a picture of its own, so windows in front of it don't matter.
    // The sum is 64 bits wide, as an int would overflow from about 8.4 million white pixels. An
    // empty picture gives -1, and the divisor is at least 1. Half white and half black comes to
    // 127.
    const QImage shot = widget.grab().toImage().convertToFormat(QImage::Format_RGB32);
    long long sum = 0;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x) sum += qGray(shot.pixel(x, y));
    return shot.isNull() ? -1 : int(sum / std::max<long long>(1, qint64(shot.width()) * shot.height()));
}

// The template list's scroll bar is light in the light appearance, also after the panel has been dark.
TEST_F(SourceEditors, TheTemplateScrollBarFollowsEverySwitchOfAppearance) {
    openNote(kFormulas);
    auto* popover = openPanel(md::MarkdownExtensionKind::mathBlock);
    ASSERT_NE(popover, nullptr);
    auto* section = control<ui::editor::MarkdownFormulaTemplateSection>(*popover, QStringLiteral("markdown.formula.templates"));
    ASSERT_NE(section, nullptr);
    QScrollBar* bar = section->grid()->verticalScrollBar();
    ASSERT_TRUE(runEventsUntil([&] { return bar->isVisible(); })) << "the symbols need more than the section's height";
    // The first light drawing, before any switch, is what the later light rounds are measured
    // against.
    const int light = brightness(*bar);
    struct Step {
        ui::ThemeAppearance appearance;
        bool dark;
    };
    // Dark and light are gone through twice, so that a bar which follows the first change but not
    // later ones is found too.
    for (const Step step : {Step{ui::ThemeAppearance::dark, true}, Step{ui::ThemeAppearance::light, false},
                            Step{ui::ThemeAppearance::dark, true}, Step{ui::ThemeAppearance::light, false}}) {
        ui::setCurrentAppearance(step.appearance);
        md::MarkdownTheme::setDarkAppearance(step.dark);
        QApplication::processEvents();
        const int now = brightness(*bar);
        if (step.dark) EXPECT_LT(now, 128) << "dark";
        else EXPECT_GT(now, 128) << "light";
        // Being brighter than the middle isn't enough for a return to light: the bar has to come
        // within 8 of its first brightness, so for 240 between 232 and 248.
        if (!step.dark) EXPECT_NEAR(now, light, 8);
    }
    saveViewPicture(*popover->panel(), "formula-templates-after-dark-light-zh");
    closePanel(popover);
}

// The formula preview renders at its pane's width less 24, never below 120, and lies on the formula's
// background (the chrome colour without one); its message is in the 12-point system font.
TEST_F(SourceEditors, TheFormulaPreviewFollowsItsWidthAndLiesOnItsBackground) {
    openNote(kFormulas);
    auto* popover = openPanel(md::MarkdownExtensionKind::mathBlock);
    ASSERT_NE(popover, nullptr);
    auto& model = popover->model();
    auto* preview = control<QLabel>(*popover, QStringLiteral("markdown.formula.preview"));
    ASSERT_NE(preview, nullptr);
    EXPECT_EQ(model.requestedPreviewWidth(), preview->width() - 24);
    const int narrow = preview->width();
    // The layout and the new request follow the resize through the event loop, so the check waits
    // for both: a wider label, and a request that matches it.
    popover->panel()->resize(popover->panel()->width() + 120, popover->panel()->height());
    ASSERT_TRUE(runEventsUntil([&] { return preview->width() > narrow && model.requestedPreviewWidth() == preview->width() - 24; }))
        << preview->width() << " " << model.requestedPreviewWidth();
    // 130 less 24 would be 106, which is under the lower limit, so 120 is requested.
    preview->setFixedWidth(130);
    ASSERT_TRUE(runEventsUntil([&] { return model.requestedPreviewWidth() == 120; })) << model.requestedPreviewWidth();
    // Takes back both limits that setFixedWidth() set, so the layout can give the preview its full
    // width again for the background checks.
    preview->setMinimumWidth(0);
    preview->setMaximumWidth(QWIDGETSIZE_MAX);

    struct Row {
        md::MarkdownBlockBackground background;
        bool dark;
    };
    // Each appearance is tried with a colour first and then with none, so that a ground left over
    // from the colour shows up in the second row.
    for (const Row row : {Row{md::MarkdownBlockBackground::pink, false}, Row{md::MarkdownBlockBackground::none, false},
                          Row{md::MarkdownBlockBackground::yellow, true}, Row{md::MarkdownBlockBackground::none, true}}) {
        SCOPED_TRACE(md::rawValue(row.background).toStdString() + (row.dark ? " dark" : " light"));
        ui::setCurrentAppearance(row.dark ? ui::ThemeAppearance::dark : ui::ThemeAppearance::light);
        md::MarkdownTheme::setDarkAppearance(row.dark);
        QTest::mouseClick(control(*popover, QStringLiteral("markdown.formula.background.") + md::rawValue(row.background)),
                          Qt::LeftButton);
        // The model must know the new background as soon as the click returns; only the rendering
        // is waited for.
        ASSERT_EQ(model.formulaBackground(), row.background);
        ASSERT_TRUE(runEventsUntil([&] { return !model.isRendering(); }));
        QApplication::processEvents();
        // themeChromeColor() takes no appearance, so it has to be called after the appearance is
        // set for this row.
        const QColor ground = row.background == md::MarkdownBlockBackground::none ? ui::palette::themeChromeColor()
                                                                                   : md::fillColor(row.background, row.dark);
        // Inside the rounded outline, away from the picture in the middle.
        const QImage shot = preview->grab().toImage();
        // The point is in the widget's units and the picture in device pixels. At a ratio of 2 and
        // a height of 100, (14, 50) becomes (28, 100).
        const QPoint inside = QPoint(14, preview->height() / 2) * shot.devicePixelRatio();
        const QColor seen = shot.pixelColor(inside);
        // The differences of the three channels are added up, so a rounding of 2 in each still
        // passes.
        EXPECT_LE(std::abs(seen.red() - ground.red()) + std::abs(seen.green() - ground.green()) + std::abs(seen.blue() - ground.blue()), 6)
            << seen.name().toStdString() << " for " << ground.name().toStdString();
    }
    ui::setCurrentAppearance(ui::ThemeAppearance::light);
    md::MarkdownTheme::setDarkAppearance(false);
    // An empty formula makes the label show its message in place of a picture, and only then do
    // the font and margin checks concern the message.
    QTest::mouseClick(control(*popover, QStringLiteral("markdown.formula.clear")), Qt::LeftButton);
    QApplication::processEvents();
    ASSERT_EQ(preview->text(), in("zh-Hans", "markdown.formula.empty"));
    // QFontInfo reports the size of the font really in use, whether it was asked for in points or
    // in pixels. The margin of 12 on either side makes up the 24 taken off the requested width.
    EXPECT_EQ(QFontInfo(preview->font()).pixelSize(), 12);
    EXPECT_EQ(preview->margin(), 12);
    closePanel(popover);
}

// The placement hint of an inline formula takes the background picker's 24 points: the preview of either
// kind has the same place in a panel of the same size.
TEST_F(SourceEditors, AnInlineAndADisplayFormulaGiveThePreviewTheSamePlace) {
    openNote(kFormulas);
    // Index 0 is the inline formula and index 1 the display formula, in the order of the loop.
    QRect places[2];
    int i = 0;
    for (const auto kind : {md::MarkdownExtensionKind::mathInline, md::MarkdownExtensionKind::mathBlock}) {
        auto* popover = openPanel(kind);
        ASSERT_NE(popover, nullptr);
        auto* preview = control<QLabel>(*popover, QStringLiteral("markdown.formula.preview"));
        ASSERT_NE(preview, nullptr);
        QWidget* below = kind == md::MarkdownExtensionKind::mathInline
                             ? control(*popover, QStringLiteral("markdown.formula.placementHint"))
                             : control(*popover, QStringLiteral("markdown.formula.background"));
        ASSERT_NE(below, nullptr);
        EXPECT_EQ(below->height(), 24);
        // Mapped into the panel's coordinates, so the two can be compared even if the second panel
        // opens elsewhere on the screen.
        places[i++] = QRect(preview->mapTo(popover->panel(), QPoint(0, 0)), preview->size());
        closePanel(popover);
    }
    EXPECT_EQ(places[0], places[1]);
}

// A diagram larger than its pane starts 12 points from the top left and scrolls both ways: a tall one in a
// pane narrowed below 144 points, where it renders 120 wide. Its picture is an image to screen readers, whose
// value names the outlined elements.
TEST_F(SourceEditors, ALargeDiagramScrollsBothWaysAndItsPictureIsAnImage) {
    // The loop writes 15 links that join 16 boxes into one chain, such as N9 to N10 for i = 9. The
    // long labels and the single column make the picture both wide and tall.
    QString chain = QStringLiteral("```mermaid\nflowchart TD\n");
    for (int i = 1; i < 16; ++i)
        chain += QStringLiteral("  N%1[Step %1 of the long way down] --> N%2[Step %2 of the long way down]\n").arg(i).arg(i + 1);
    chain += QStringLiteral("```\n");
    openNote(chain);
    auto* popover = openPanel(md::MarkdownExtensionKind::mermaid);
    ASSERT_NE(popover, nullptr);
    auto& model = popover->model();
    auto* canvas = control<ui::editor::MarkdownDiagramCanvas>(*popover, QStringLiteral("markdown.diagram.preview"));
    ASSERT_NE(canvas, nullptr);
    canvas->setFixedWidth(130);
    // The requested width changes before the new picture is there. Waiting for a finished,
    // non-empty picture of at most 120 keeps the wider one from before out of the measurements.
    ASSERT_TRUE(runEventsUntil([&] {
        return model.requestedPreviewWidth() == 120 && !model.isRendering() && !model.preview().isNull() &&
               model.previewSize().width() <= 120;
    })) << model.requestedPreviewWidth() << " " << model.previewSize().width();
    QApplication::processEvents();
    const QSizeF natural = model.previewSize();
    // Makes sure there is something to scroll in both directions before the scroll bars are
    // checked. A picture 120 wide needs 144 with its margins, more than the 130 of the pane.
    ASSERT_GT(natural.width() + 24, canvas->viewport()->width());
    ASSERT_GT(natural.height() + 24, canvas->viewport()->height());
    EXPECT_EQ(canvas->pictureOrigin(), QPointF(12, 12));
    // 12 points of room beyond the picture on the far sides too.
    EXPECT_EQ(canvas->canvas()->size(), QSize(int(std::ceil(natural.width() + 24)), int(std::ceil(natural.height() + 24))));
    EXPECT_GT(canvas->horizontalScrollBar()->maximum(), 0);
    EXPECT_GT(canvas->verticalScrollBar()->maximum(), 0);

    QAccessibleInterface* reader = QAccessible::queryAccessibleInterface(canvas->canvas());
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->role(), QAccessible::Graphic);
    EXPECT_EQ(reader->text(QAccessible::Name), in("zh-Hans", "markdown.diagram.preview"));
    auto* field = control<QPlainTextEdit>(*popover, QStringLiteral("markdown.extension.source"));
    ASSERT_NE(field, nullptr);
    QTextCursor cursor = field->textCursor();
    // The first match is in the line that links N8 to N9; two characters on, the cursor stands
    // just behind "N9". Moving the cursor alone, with no edit, is what outlines elements in the
    // preview.
    cursor.setPosition(int(field->toPlainText().indexOf(QStringLiteral("N9[Step 9")) + 2));
    field->setTextCursor(cursor);
    QApplication::processEvents();
    QStringList labels;
    for (const auto& target : model.highlightedPreviewTargets()) labels << target.label;
    // Without an outlined element both sides of the next check could be empty and agree.
    ASSERT_FALSE(labels.isEmpty());
    // `reader` was fetched before the cursor moved, so its value has to be worked out when asked
    // for, not when the interface was made.
    EXPECT_EQ(reader->text(QAccessible::Value), labels.join(QStringLiteral(", ")));
    closePanel(popover);
}

}  // namespace
}  // namespace tessaril::test
