// The formula and diagram editors of the source panel as a user meets them: texts that follow a switch of
// the interface language, category tabs that screen readers hear as tabs, a template list whose scroll bar
// follows the appearance, the formula preview's width and ground, and the diagram picture as an image.

#include <QAccessible>
#include <cmath>
#include <QAbstractButton>
#include <QLabel>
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

QString in(const char* language, const char* key) { return QString::fromStdString(L10n::localizedString(key, language)); }

class SourceEditors : public EditorTest {
protected:
    void TearDown() override {
        ui::setCurrentAppearance(ui::ThemeAppearance::light);
        md::MarkdownTheme::setDarkAppearance(false);
        setLanguage("zh-Hans-CN");
    }

    // The shown note with every block rendered.
    void openNote(const QString& markdown) {
        open(markdown, {820, 640});
        ASSERT_TRUE(runEventsUntil([&] { return everyExtensionRendered(*view); }));
        QApplication::processEvents();
    }

    // Opens the panel of the first block of `kind`, as the view's click does.
    MarkdownExtensionSourcePopover* openPanel(md::MarkdownExtensionKind kind) {
        const qsizetype index = firstExtensionOf(*view, kind);
        EXPECT_GE(index, 0);
        auto* popover = MarkdownExtensionSourcePopover::open(view, index);
        EXPECT_NE(popover, nullptr);
        if (popover) runEventsUntil([&] { return !popover->model().isRendering(); });
        QApplication::processEvents();
        return popover;
    }

    void closePanel(MarkdownExtensionSourcePopover* popover) {
        popover->cancel();
        ASSERT_TRUE(runEventsUntil([&] { return MarkdownExtensionSourcePopover::openFor(view) == nullptr; }));
    }

    // The interface language switched as the app does it: the setting, then every window told.
    void switchLanguage(const std::string& language) {
        setLanguage(language);
        for (QWidget* window : QApplication::topLevelWidgets()) {
            QEvent change(QEvent::LanguageChange);
            QApplication::sendEvent(window, &change);
        }
        QApplication::processEvents();
    }

    template <typename T = QWidget>
    static T* control(MarkdownExtensionSourcePopover& popover, const QString& name) {
        auto* found = popover.panel()->findChild<T*>(name);
        EXPECT_NE(found, nullptr) << name.toStdString();
        return found;
    }

    // The labels and buttons of the panel that show `text`.
    static QList<QWidget*> showing(MarkdownExtensionSourcePopover& popover, const QString& text) {
        QList<QWidget*> found;
        for (QWidget* widget : popover.panel()->findChildren<QWidget*>()) {
            const auto* label = qobject_cast<QLabel*>(widget);
            const auto* button = qobject_cast<QAbstractButton*>(widget);
            if ((label && label->text() == text) || (button && button->text() == text)) found.append(widget);
        }
        return found;
    }
    static QString shownText(QWidget* widget) {
        if (auto* label = qobject_cast<QLabel*>(widget)) return label->text();
        return static_cast<QAbstractButton*>(widget)->text();
    }
};

const QString kFormulas = QStringLiteral("Inline $x^2$ here.\n\n$$\n\\frac{a}{b}\n$$\n\nLast line\n");

// Every text of the formula editor and of its card reads in the language switched to while the panel is open,
// and back again.
TEST_F(SourceEditors, TheFormulaEditorsTextsFollowALanguageSwitch) {
    openNote(kFormulas);
    struct Row {
        md::MarkdownExtensionKind kind;
        std::vector<const char*> keys;  // texts shown on labels and buttons
    };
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
            ASSERT_NE(in("zh-Hans", key), in("en", key)) << key;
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
            field->moveCursor(QTextCursor::End);
            QTest::keyClicks(field, QStringLiteral("$"));
            ASSERT_TRUE(runEventsUntil([&] { return popover->model().previewError().has_value(); }));
        } else {
            QTest::mouseClick(clear, Qt::LeftButton);
            ASSERT_TRUE(runEventsUntil([&] { return !popover->model().isRendering(); }));
        }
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
        ASSERT_NE(in("zh-Hans", key), in("en", key)) << key;
        shown.emplace_back(key, showing(*popover, in("zh-Hans", key)));
        ASSERT_FALSE(shown.back().second.isEmpty()) << key;
    }
    auto* canvas = control<ui::editor::MarkdownDiagramCanvas>(*popover, QStringLiteral("markdown.diagram.preview"));
    ASSERT_NE(canvas, nullptr);
    switchLanguage("en");
    for (const auto& [key, widgets] : shown)
        for (QWidget* widget : widgets) EXPECT_EQ(shownText(widget), in("en", key)) << key;
    EXPECT_EQ(canvas->canvas()->accessibleName(), in("en", "markdown.diagram.preview"));
    saveViewPicture(*popover->panel(), "diagram-editor-light-en");
    closePanel(popover);
}

// The category tabs are a group of tabs to a screen reader: buttons, the chosen one selected, none a check box.
TEST_F(SourceEditors, TheCategoryTabsReadAsTabsWithTheChosenOneSelected) {
    openNote(kFormulas);
    auto* popover = openPanel(md::MarkdownExtensionKind::mathBlock);
    ASSERT_NE(popover, nullptr);
    const QStringList categories{QStringLiteral("symbols"), QStringLiteral("math"), QStringLiteral("physics"),
                                 QStringLiteral("chemistry")};
    for (const QString& chosen : {QStringLiteral("symbols"), QStringLiteral("chemistry"), QStringLiteral("math")}) {
        SCOPED_TRACE(chosen.toStdString());
        if (chosen != QLatin1String("symbols"))
            QTest::mouseClick(control(*popover, QStringLiteral("markdown.formula.category.") + chosen), Qt::LeftButton);
        for (const QString& category : categories) {
            auto* tab = control<QAbstractButton>(*popover, QStringLiteral("markdown.formula.category.") + category);
            ASSERT_NE(tab, nullptr);
            EXPECT_FALSE(tab->isCheckable()) << category.toStdString();
            QAccessibleInterface* reader = QAccessible::queryAccessibleInterface(tab);
            ASSERT_NE(reader, nullptr);
            EXPECT_EQ(reader->role(), QAccessible::Button) << category.toStdString();
            EXPECT_FALSE(reader->state().checkable) << category.toStdString();
            EXPECT_EQ(bool(reader->state().selected), category == chosen) << category.toStdString();
            EXPECT_EQ(reader->text(QAccessible::Name), tab->text());
        }
    }
    closePanel(popover);
}

// The mean brightness of a widget as drawn, 0 to 255.
int brightness(QWidget& widget) {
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
    const int light = brightness(*bar);
    struct Step {
        ui::ThemeAppearance appearance;
        bool dark;
    };
    for (const Step step : {Step{ui::ThemeAppearance::dark, true}, Step{ui::ThemeAppearance::light, false},
                            Step{ui::ThemeAppearance::dark, true}, Step{ui::ThemeAppearance::light, false}}) {
        ui::setCurrentAppearance(step.appearance);
        md::MarkdownTheme::setDarkAppearance(step.dark);
        QApplication::processEvents();
        const int now = brightness(*bar);
        if (step.dark) EXPECT_LT(now, 128) << "dark";
        else EXPECT_GT(now, 128) << "light";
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
    popover->panel()->resize(popover->panel()->width() + 120, popover->panel()->height());
    ASSERT_TRUE(runEventsUntil([&] { return preview->width() > narrow && model.requestedPreviewWidth() == preview->width() - 24; }))
        << preview->width() << " " << model.requestedPreviewWidth();
    preview->setFixedWidth(130);
    ASSERT_TRUE(runEventsUntil([&] { return model.requestedPreviewWidth() == 120; })) << model.requestedPreviewWidth();
    preview->setMinimumWidth(0);
    preview->setMaximumWidth(QWIDGETSIZE_MAX);

    struct Row {
        md::MarkdownBlockBackground background;
        bool dark;
    };
    for (const Row row : {Row{md::MarkdownBlockBackground::pink, false}, Row{md::MarkdownBlockBackground::none, false},
                          Row{md::MarkdownBlockBackground::yellow, true}, Row{md::MarkdownBlockBackground::none, true}}) {
        SCOPED_TRACE(md::rawValue(row.background).toStdString() + (row.dark ? " dark" : " light"));
        ui::setCurrentAppearance(row.dark ? ui::ThemeAppearance::dark : ui::ThemeAppearance::light);
        md::MarkdownTheme::setDarkAppearance(row.dark);
        QTest::mouseClick(control(*popover, QStringLiteral("markdown.formula.background.") + md::rawValue(row.background)),
                          Qt::LeftButton);
        ASSERT_EQ(model.formulaBackground(), row.background);
        ASSERT_TRUE(runEventsUntil([&] { return !model.isRendering(); }));
        QApplication::processEvents();
        const QColor ground = row.background == md::MarkdownBlockBackground::none ? ui::palette::themeChromeColor()
                                                                                   : md::fillColor(row.background, row.dark);
        // Inside the rounded outline, away from the picture in the middle.
        const QImage shot = preview->grab().toImage();
        const QPoint inside = QPoint(14, preview->height() / 2) * shot.devicePixelRatio();
        const QColor seen = shot.pixelColor(inside);
        EXPECT_LE(std::abs(seen.red() - ground.red()) + std::abs(seen.green() - ground.green()) + std::abs(seen.blue() - ground.blue()), 6)
            << seen.name().toStdString() << " for " << ground.name().toStdString();
    }
    ui::setCurrentAppearance(ui::ThemeAppearance::light);
    md::MarkdownTheme::setDarkAppearance(false);
    QTest::mouseClick(control(*popover, QStringLiteral("markdown.formula.clear")), Qt::LeftButton);
    QApplication::processEvents();
    ASSERT_EQ(preview->text(), in("zh-Hans", "markdown.formula.empty"));
    EXPECT_EQ(QFontInfo(preview->font()).pixelSize(), 12);
    EXPECT_EQ(preview->margin(), 12);
    closePanel(popover);
}

// The placement hint of an inline formula takes the background picker's 24 points: the preview of either
// kind has the same place in a panel of the same size.
TEST_F(SourceEditors, AnInlineAndADisplayFormulaGiveThePreviewTheSamePlace) {
    openNote(kFormulas);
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
        places[i++] = QRect(preview->mapTo(popover->panel(), QPoint(0, 0)), preview->size());
        closePanel(popover);
    }
    EXPECT_EQ(places[0], places[1]);
}

// A diagram larger than its pane starts 12 points from the top left and scrolls both ways: a tall one in a
// pane narrowed below 144 points, where it renders 120 wide. Its picture is an image to screen readers, whose
// value names the outlined elements.
TEST_F(SourceEditors, ALargeDiagramScrollsBothWaysAndItsPictureIsAnImage) {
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
    ASSERT_TRUE(runEventsUntil([&] {
        return model.requestedPreviewWidth() == 120 && !model.isRendering() && !model.preview().isNull() &&
               model.previewSize().width() <= 120;
    })) << model.requestedPreviewWidth() << " " << model.previewSize().width();
    QApplication::processEvents();
    const QSizeF natural = model.previewSize();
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
    cursor.setPosition(int(field->toPlainText().indexOf(QStringLiteral("N9[Step 9")) + 2));
    field->setTextCursor(cursor);
    QApplication::processEvents();
    QStringList labels;
    for (const auto& target : model.highlightedPreviewTargets()) labels << target.label;
    ASSERT_FALSE(labels.isEmpty());
    EXPECT_EQ(reader->text(QAccessible::Value), labels.join(QStringLiteral(", ")));
    closePanel(popover);
}

}  // namespace
}  // namespace tessaril::test
