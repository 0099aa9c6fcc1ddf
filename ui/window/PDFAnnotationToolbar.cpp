/*
 * Shows a row 42 high with a highlight, an underline and a strikeout control, each a painted glyph
 * button beside a narrow menu button. The active tools, the colours and the underline style live
 * in the shell; the widgets read them when they paint or build a menu and keep no copy. A click on
 * a glyph asks the shell for the action, and the shell's published signal brings the outcome back
 * through refresh, which enables, announces and repaints the glyphs. The controls are built in a
 * fixed order because the lookups use a tool's number as an index.
 */
#include "ui/window/PDFAnnotationToolbar.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QIconEngine>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QStyleOption>
#include <QToolButton>

#include "localization/L10n.hpp"
#include "app/shell/AppShellState.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/LanguageChange.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"

namespace tessaril::ui {

namespace {

// The language is read at each call, so a text fetched earlier stays in the old language until it
// is fetched again.
QString localized(const char* key) { return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode())); }

const char* colorKey(PDFMarkupColor color) {
    switch (color) {
    case PDFMarkupColor::yellow: return "PDF Markup Yellow";
    case PDFMarkupColor::green: return "PDF Markup Green";
    case PDFMarkupColor::blue: return "PDF Markup Blue";
    case PDFMarkupColor::pink: return "PDF Markup Pink";
    case PDFMarkupColor::purple: return "PDF Markup Purple";
    case PDFMarkupColor::cyan: return "PDF Markup Cyan";
    case PDFMarkupColor::black: return "PDF Markup Black";
    }
    return "";
}

const char* categoryKey(PDFAnnotationCategory category) {
    switch (category) {
    case PDFAnnotationCategory::highlight: return "PDF Highlight";
    case PDFAnnotationCategory::underline: return "PDF Underline";
    case PDFAnnotationCategory::strikeOut: return "PDF Strikethrough";
    case PDFAnnotationCategory::note: return "便签";
    }
    return "";
}

// Each tool has its own colour in the preferences, so changing one leaves the other two alone. The
// return after the switch is reached only by a value outside the enum.
PDFMarkupColor currentColor(const PDFTextMarkupPreferences& preferences, PDFMarkupTool tool) {
    switch (tool) {
    case PDFMarkupTool::highlight: return preferences.highlightColor;
    case PDFMarkupTool::underline: return preferences.underlineColor;
    case PDFMarkupTool::strikeOut: return preferences.strikeOutColor;
    }
    return preferences.highlightColor;
}

// A printf-style template with "%@" string slots, filled in order.
QString formatSlots(QString format, const QStringList& arguments) {
    for (const QString& argument : arguments) {
        const auto at = format.indexOf("%@");
        // Surplus arguments are dropped here; too few leave the remaining "%@" visible in the
        // text.
        if (at < 0) break;
        format.replace(at, 2, argument);
    }
    return format;
}

// The pixmap is 32 pixels at ratio 2, so drawing happens in a 16 × 16 space: the 12-wide disc
// starting at 2 leaves a margin of 2 on every side. Setting the ratio before the painter opens is
// what makes these coordinates hold.
QIcon swatch(PDFMarkupColor color, bool lineVariant) {
    QPixmap image(32, 32);
    image.setDevicePixelRatio(2);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(lineVariant ? pdfLineColor(color) : pdfHighlightFillColor(color));
    // The outline is black at alpha 40 (0.16 × 255 = 40.8, cut to an integer), which keeps pale
    // fills distinct from a light menu.
    painter.setPen(QPen(QColor(0, 0, 0, static_cast<int>(0.16 * 255)), 0.7));
    painter.drawEllipse(QRectF(2, 2, 12, 12));
    return QIcon(image);
}

QIcon underlineStyleImage(PDFUnderlineStyle style) {
    QPixmap image(32, 32);
    image.setDevicePixelRatio(2);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(palette::primaryText(), 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    QPainterPath path;
    path.moveTo(2, 8);
    if (style == PDFUnderlineStyle::straight) {
        path.lineTo(14, 8);
    } else {
        // One S-shaped wave per 3 units, each starting where the last ended: for x = 5 it runs
        // from 2 to 5 with control points (2.75, 6) and (4.25, 10), so it bends up first and then
        // down around y = 8.
        for (double x : {5.0, 8.0, 11.0, 14.0}) path.cubicTo(x - 2.25, 6, x - 0.75, 10, x, 8);
    }
    painter.drawPath(path);
    return QIcon(image);
}

// A glyph button tells assistive technology that its tool is the active one by the selected state.
class MarkupGlyphAccessible final : public QAccessibleWidget {
public:
    explicit MarkupGlyphAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::Button) {}
    QAccessible::State state() const override {
        QAccessible::State value = QAccessibleWidget::state();
        // The cast relies on the factory below, which creates this interface for glyph buttons
        // only. The state is asked of the shell at each query, so it cannot lag behind.
        value.selected = static_cast<PDFMarkupGlyphButton*>(widget())->isActiveTool();
        return value;
    }
};

// Qt offers this factory other objects as well; null for anything but a glyph button lets Qt go on
// to its other factories.
QAccessibleInterface* markupGlyphAccessibleFactory(const QString&, QObject* object) {
    if (auto* glyph = dynamic_cast<PDFMarkupGlyphButton*>(object)) return new MarkupGlyphAccessible(glyph);
    return nullptr;
}

}  // namespace

QString pdfMarkupColorName(PDFMarkupColor color) { return localized(colorKey(color)); }

// Variant 0 gives the highlight fill colour, any other value the stronger line colour.
QIcon pdfMarkupSwatchImage(PDFMarkupColor color, int variant) { return swatch(color, variant != 0); }


// Highlight gets six colours, the line tools seven. Black is removed with pop_back, so it has to
// stay last in the list; a colour added after it would be dropped in its place.
std::vector<PDFMarkupColor> pdfMarkupMenuColors(PDFMarkupTool tool) {
    std::vector<PDFMarkupColor> colors{PDFMarkupColor::yellow, PDFMarkupColor::green,  PDFMarkupColor::blue,
                                       PDFMarkupColor::pink,   PDFMarkupColor::purple, PDFMarkupColor::cyan,
                                       PDFMarkupColor::black};
    if (tool == PDFMarkupTool::highlight) colors.pop_back();
    return colors;
}

// Pale tones that text stays readable on, except black. A value outside the enum yields an invalid
// QColor.
QColor pdfHighlightFillColor(PDFMarkupColor color) {
    switch (color) {
    case PDFMarkupColor::yellow: return {255, 229, 126};
    case PDFMarkupColor::green: return {173, 230, 179};
    case PDFMarkupColor::blue: return {155, 210, 247};
    case PDFMarkupColor::pink: return {250, 184, 213};
    case PDFMarkupColor::purple: return {211, 183, 241};
    case PDFMarkupColor::cyan: return {120, 226, 230};
    case PDFMarkupColor::black: return {33, 33, 33};
    }
    return {};
}

// Darker counterparts of the fill colours, because a thin stroke in the pale tones would hardly
// show; yellow, for instance, turns from (255, 229, 126) into the orange (232, 143, 16). Black is
// the same in both tables.
QColor pdfLineColor(PDFMarkupColor color) {
    switch (color) {
    case PDFMarkupColor::yellow: return {232, 143, 16};
    case PDFMarkupColor::green: return {30, 150, 68};
    case PDFMarkupColor::blue: return {24, 119, 219};
    case PDFMarkupColor::pink: return {218, 64, 139};
    case PDFMarkupColor::purple: return {139, 75, 190};
    case PDFMarkupColor::cyan: return {0, 143, 164};
    case PDFMarkupColor::black: return {33, 33, 33};
    }
    return {};
}

// Also the stem of the object names of the glyph, its menu button and the menu's actions, so
// changing it renames all of them. The raw value is read as a C string and must end in a null
// character.
QString pdfMarkupLocalizationKey(PDFMarkupTool tool) {
    return "preview.pdf.markup." + QString::fromLatin1(pdfMarkupToolRawValue(tool).data());
}

PDFMarkupGlyphButton::PDFMarkupGlyphButton(AppShellState& shell, PDFMarkupTool tool, QWidget* parent)
    : QAbstractButton(parent), shell_(shell), tool_(tool) {
    // A function-local static runs the lambda once per process, with the first button built; later
    // buttons do not install the factory again.
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(markupGlyphAccessibleFactory);
        return true;
    }();
    (void)factoryInstalled;
    setObjectName(pdfMarkupLocalizationKey(tool));
    setFixedSize(30, 28);
    // The key points to a string literal, so the pointer captured by the callback below stays
    // valid for the button's whole life.
    const char* key = tool == PDFMarkupTool::highlight ? "PDF Highlight" : tool == PDFMarkupTool::underline ? "PDF Underline" : "PDF Strikethrough";
    retranslateOnLanguageChange(this, [this, key] {
        attachTooltip(this, localized(key), TooltipPlacement::bottom);
        setAccessibleName(localized(key));
    });
    // The button is not checkable and does not change its own look on a click; it looks active
    // once the shell lists the tool among the active ones.
    connect(this, &QAbstractButton::clicked, this, [this] { shell_.requestPDFMarkupAction(tool_); });
}

bool PDFMarkupGlyphButton::isActiveTool() const { return shell_.activePDFMarkupTools().contains(tool_); }

// Called from the toolbar's event filter, since the hover area is the whole control, menu button
// included, and not just this glyph.
void PDFMarkupGlyphButton::setRowHovered(bool hovered) {
    rowHovered_ = hovered;
    update();
}

void PDFMarkupGlyphButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPainterPath background = continuousRoundedRect(QRectF(rect()), 9);
    // Active wins over hover. The background is filled before the opacity is lowered, so a
    // disabled button fades its glyph but not its background.
    if (isActiveTool()) painter.fillPath(background, palette::chromeHoverFill());
    else if (rowHovered_) painter.fillPath(background, palette::withOpacity(palette::chromeHoverFill(), 0.65));
    if (!isEnabled()) painter.setOpacity(disabledOpacity);
    const auto& preferences = shell_.pdfTextMarkupPreferences();
    const PDFMarkupColor color = currentColor(preferences, tool_);
    // A 22 × 22 box centred in the button: with 30 × 28 the centre is (15, 14), so the box runs
    // from (4, 3) to (26, 25). The offsets below are measured from it.
    const QRectF glyph(QRectF(rect()).center() - QPointF(11, 11), QSizeF(22, 22));
    const QColor letter = palette::secondaryText();
    switch (tool_) {
    case PDFMarkupTool::highlight: {
        // The bar and the letter 1.8 down, the whole glyph stretched to 12/11 of its height from its foot.
        painter.save();
        // Painter transforms apply to points in reverse order of the calls: move the foot to the
        // origin, stretch, move back. The foot at y = 25 stays put, while the bar, laid out from
        // 11 to 20.6, ends up at about 9.7 to 20.2.
        painter.translate(glyph.center().x(), glyph.bottom());
        painter.scale(1, 12.0 / 11.0);
        painter.translate(-glyph.center().x(), -glyph.bottom());
        const QPainterPath bar =
            continuousRoundedRect(QRectF(glyph.center().x() - 11.7, glyph.center().y() - 4.8 + 1.8, 23.4, 9.6), 1);
        // The bar comes before the letter, or it would cover it.
        painter.fillPath(bar, pdfHighlightFillColor(color));
        painter.setPen(letter);
        painter.setFont(uiFont(15, QFont::DemiBold));
        painter.drawText(glyph.translated(0, 1.8), Qt::AlignCenter, QStringLiteral("文"));
        painter.restore();
        break;
    }
    case PDFMarkupTool::underline: {
        QFont serif = uiFont(18, QFont::DemiBold);
        serif.setStyleHint(QFont::Serif);
        // The serif style hint set before this steers font matching when the named family is not
        // installed.
        serif.setFamily("DejaVu Serif");
        painter.setPen(letter);
        painter.setFont(serif);
        painter.drawText(glyph.translated(0, -1), Qt::AlignCenter, QStringLiteral("U"));
        const QRectF line(glyph.center().x() - 7.2, glyph.center().y() + 7.2 - 1.2, 14.4, 2.4);
        QPainterPath path;
        path.moveTo(line.left(), line.center().y());
        if (preferences.underlineStyle == PDFUnderlineStyle::straight) {
            path.lineTo(line.right(), line.center().y());
        } else {
            const double w = line.width() / 6;
            for (int i = 0; i < 6; ++i) {
                // Six arcs of 2.4 each, alternately above and below the centre line at y = 21.2. A
                // quadratic curve gets only halfway to its control point, so controls 2.4 away
                // give waves 1.2 high, between 20 and 22.4.
                const double controlY = i % 2 == 0 ? line.center().y() - line.height() : line.center().y() + line.height();
                path.quadTo(line.left() + i * w + w / 2, controlY, line.left() + (i + 1) * w, line.center().y());
            }
        }
        painter.setPen(QPen(pdfLineColor(color), 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.drawPath(path);
        break;
    }
    case PDFMarkupTool::strikeOut: {
        // Letter and stroke scaled by 12/11 from the glyph's foot, then 1 down; the stroke leans −8° about
        // its own centre.
        painter.save();
        // Called first, so it takes effect last: the shift is a full 1 unit and is not enlarged by
        // the scale.
        painter.translate(0, 1);
        painter.translate(glyph.center().x(), glyph.bottom());
        painter.scale(12.0 / 11.0, 12.0 / 11.0);
        painter.translate(-glyph.center().x(), -glyph.bottom());
        QFont serif = uiFont(19.5, QFont::DemiBold);
        serif.setFamily("DejaVu Serif");
        painter.setPen(letter);
        painter.setFont(serif);
        painter.drawText(glyph, Qt::AlignCenter, QStringLiteral("S"));
        // From here the origin is the glyph's centre, which makes the rotation turn the stroke
        // about its own middle.
        painter.translate(glyph.center());
        painter.rotate(-8);
        painter.setPen(QPen(pdfLineColor(color), 1.8, Qt::SolidLine, Qt::RoundCap, Qt::MiterJoin));
        // The end points already rise to the right by about 9.5° (1.3 over 7.8); the rotation adds
        // 8°, so the drawn stroke rises by about 17.5°.
        painter.drawLine(QPointF(-7.8, 1.3), QPointF(7.8, -1.3));
        painter.restore();
        break;
    }
    }
}

PDFAnnotationToolbar::PDFAnnotationToolbar(AppShellState& shell, QWidget* parent) : QWidget(parent), shell_(shell) {
    setObjectName("pdf.annotationToolbar");
    setFixedHeight(42);
    // Over the toolbar the pointer is the arrow, whatever the page view below set.
    setCursor(Qt::ArrowCursor);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(20, 0, 20, 0);
    row->setSpacing(6);
    // This order fills glyphs_ and menus_, which glyphButton and menuButton index by the tool's
    // number. It has to match the enum's order, with the numbers starting at 0.
    for (const PDFMarkupTool tool : {PDFMarkupTool::highlight, PDFMarkupTool::underline, PDFMarkupTool::strikeOut}) {
        auto* control = new QWidget(this);
        control->setObjectName(QString::fromLatin1(pdfMarkupToolRawValue(tool).data()));
        // Without this attribute Qt sends the wrapper no HoverEnter or HoverLeave, and the event
        // filter would have nothing to act on.
        control->setAttribute(Qt::WA_Hover);
        control->installEventFilter(this);
        auto* controlRow = new QHBoxLayout(control);
        controlRow->setContentsMargins(0, 0, 0, 0);
        controlRow->setSpacing(0);
        auto* glyph = new PDFMarkupGlyphButton(shell_, tool, control);
        auto* menuButton = new QToolButton(control);
        menuButton->setObjectName(pdfMarkupLocalizationKey(tool) + ".menu");
        menuButton->setFixedSize(12, 28);
        menuButton->setAutoRaise(true);
        menuButton->setPopupMode(QToolButton::InstantPopup);
        menuButton->setStyleSheet("QToolButton { border: none; } QToolButton::menu-indicator { image: none; }");
        menuButton->setArrowType(Qt::NoArrow);
        const char* menuKey = tool == PDFMarkupTool::highlight   ? "选择高亮颜色"
                              : tool == PDFMarkupTool::underline ? "选择下划线颜色"
                                                                 : "选择删除线颜色";
        retranslateOnLanguageChange(menuButton, [menuButton, menuKey] {
            attachTooltip(menuButton, localized(menuKey), TooltipPlacement::bottom);
            menuButton->setAccessibleName(localized(menuKey));
        });
        auto* menu = new QMenu(menuButton);
        connect(menu, &QMenu::aboutToShow, this, [this, menu, tool] {
            menu->clear();
            QMenu* fresh = buildMenu(tool, nullptr);
            for (QAction* action : fresh->actions()) {
                action->setParent(menu);
                menu->addAction(action);
            }
            delete fresh;
        });
        // setMenu does not take ownership; the menu is deleted because the button is its parent.
        menuButton->setMenu(menu);
        menuButton->setIcon(pdfMenuChevronIcon());
        // Equal to the 12 × 16 box the chevron is designed in, so it is drawn at scale 1.
        menuButton->setIconSize(QSize(12, 16));
        controlRow->addWidget(glyph);
        controlRow->addWidget(menuButton);
        row->addWidget(control);
        glyphs_.push_back(glyph);
        menus_.push_back(menuButton);
    }
    // The stretch takes the spare width and keeps the controls at the left; a note control goes in
    // ahead of it.
    row->addStretch(1);
    connect(&shell_, &AppShellState::published, this, [this](const QString& name) {
        // These three values decide the glyphs' colours and underline shape, their active state
        // and whether they are enabled. Other published names are ignored.
        if (name == "pdfTextMarkupPreferences" || name == "activePDFMarkupTools" || name == "detailPDFPageCount") refresh();
    });
    // The signal reports changes only, so the first state has to be fetched here.
    refresh();
}

PDFMarkupGlyphButton* PDFAnnotationToolbar::glyphButton(PDFMarkupTool tool) const {
    return glyphs_[static_cast<std::size_t>(tool)];
}

QToolButton* PDFAnnotationToolbar::menuButton(PDFMarkupTool tool) const { return menus_[static_cast<std::size_t>(tool)]; }

// Replaces the earlier note control, which is deleted; null just removes it. The layout reparents
// the new widget to the toolbar, which then owns it.
void PDFAnnotationToolbar::setNoteControl(QWidget* control) {
    delete noteControl_.data();
    noteControl_ = control;
    if (!control) return;
    auto* row = static_cast<QHBoxLayout*>(layout());
    // With three tool controls the index is 3, the stretch's place, so the widget lands right
    // after strikeout and pushes the stretch along.
    row->insertWidget(static_cast<int>(glyphs_.size()), control);
}

// Glyphs stay disabled until the page count is known; the menu buttons are not touched.
void PDFAnnotationToolbar::refresh() {
    const bool known = shell_.detailPDFPageCount().has_value();
    for (auto* glyph : glyphs_) {
        glyph->setEnabled(known);
        const bool active = glyph->isActiveTool();
        // The property remembers what was last announced, so assistive technology hears of real
        // changes only. It is unset at first and reads as false, so a tool that starts inactive
        // causes no event.
        if (glyph->property("announcedActive").toBool() != active) {
            glyph->setProperty("announcedActive", active);
            QAccessible::State changed;
            // In this event a set bit means that the state changed, not that it is now on; the new
            // value is read from the accessible's state().
            changed.selected = true;
            QAccessibleStateChangeEvent event(glyph, changed);
            QAccessible::updateAccessibility(&event);
        }
        // Repaints even when the active state is unchanged, since the colour or the underline
        // style may be what changed.
        glyph->update();
    }
}

// With a null parent the caller owns the menu. Check marks and enabled items reflect the shell at
// the moment of building and are not updated afterwards.
QMenu* PDFAnnotationToolbar::buildMenu(PDFMarkupTool tool, QWidget* parent) const {
    auto* menu = new QMenu(parent);
    const QString prefix = pdfMarkupLocalizationKey(tool);
    const auto& preferences = shell_.pdfTextMarkupPreferences();
    const PDFMarkupColor current = currentColor(preferences, tool);
    AppShellState* shell = &shell_;
    for (const PDFMarkupColor color : pdfMarkupMenuColors(tool)) {
        QAction* action = menu->addAction(swatch(color, tool != PDFMarkupTool::highlight), localized(colorKey(color)));
        // The name ends in the enum's number, so reordering the colours changes the object names.
        action->setObjectName(prefix + ".color." + QString::number(static_cast<int>(color)));
        action->setCheckable(true);
        action->setChecked(color == current);
        QObject::connect(action, &QAction::triggered, menu, [shell, color, tool] { shell->setPDFMarkupColor(color, tool); });
    }
    if (tool == PDFMarkupTool::underline) {
        menu->addSeparator();
        for (const PDFUnderlineStyle style : {PDFUnderlineStyle::straight, PDFUnderlineStyle::squiggly}) {
            QAction* action = menu->addAction(underlineStyleImage(style), localized(style == PDFUnderlineStyle::straight
                                                                                   ? "PDF Straight Underline"
                                                                                   : "PDF Squiggly Underline"));
            action->setObjectName(prefix + ".style." + QString::number(static_cast<int>(style)));
            action->setCheckable(true);
            action->setChecked(preferences.underlineStyle == style);
            QObject::connect(action, &QAction::triggered, menu, [shell, style] { shell->setPDFUnderlineStyle(style); });
        }
    }
    menu->addSeparator();
    // Converts by number: the first three categories must have the same values as the three tools.
    // The clear-colour item is for the tool's current colour, not for every colour in use.
    addPDFClearMenuItems(*menu, shell_, static_cast<PDFAnnotationCategory>(static_cast<int>(tool)), current);
    return menu;
}

namespace {

// The menu chevron is a shape, not a picture: every time it is asked for it is stroked in the secondary text
// colour of the appearance the app draws in at that moment, so a switch between light and dark recolours it.
class MenuChevronEngine final : public QIconEngine {
public:
    // Drawn in a 12 × 16 design box stretched to the target: a 24 × 32 rectangle gives scale 2,
    // and the stroke widens from 1 to 2 with it. The mode is ignored here; pixmap handles it.
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode, QIcon::State) override {
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->translate(rect.topLeft());
        painter->scale(rect.width() / 12.0, rect.height() / 16.0);
        painter->setPen(QPen(palette::secondaryText(), 1, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter->drawPolyline(QPolygonF({QPointF(3, 8.5), QPointF(6, 11.5), QPointF(9, 8.5)}));
        painter->restore();
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        QPixmap chevron(size);
        chevron.fill(Qt::transparent);
        {
            // The inner block ends this painter before the pixmap is returned or handed to the
            // style.
            QPainter painter(&chevron);
            paint(&painter, QRect(QPoint(0, 0), size), QIcon::Normal, state);
        }
        if (mode == QIcon::Normal || !QApplication::style()) return chevron;
        QStyleOption option;
        option.palette = QApplication::palette();
        // The style derives looks such as disabled from the normal chevron; if it returns nothing,
        // the normal one is used.
        const QPixmap generated = QApplication::style()->generatedIconPixmap(mode, chevron, &option);
        return generated.isNull() ? chevron : generated;
    }

    // The engine holds no data, so a new one is as good as a copy.
    QIconEngine* clone() const override { return new MenuChevronEngine; }
};

}  // namespace

QIcon pdfMenuChevronIcon() {
    // One icon shared by every tool control for the whole run; its colour is taken when it is drawn.
    static const QIcon icon(new MenuChevronEngine);
    return icon;
}

// Also fills a menu for notes, a category that has no markup tool. The shell must outlive the
// menu, as the handlers keep a pointer to it.
void addPDFClearMenuItems(QMenu& menu, AppShellState& shell, PDFAnnotationCategory category, PDFMarkupColor current) {
    AppShellState* state = &shell;
    const QString categoryRaw = QString::fromLatin1(pdfAnnotationCategoryRawValue(category).data());
    // Slots are filled by position, colour first and category second, so each translation of the
    // template has to keep that order.
    QAction* clearColor = menu.addAction(formatSlots(localized("PDF Clear Color Markup"), {localized(colorKey(current)), localized(categoryKey(category))}));
    clearColor->setObjectName("preview.pdf." + categoryRaw + ".clearColor");
    clearColor->setEnabled(shell.hasPDFAnnotations(category, current));
    QObject::connect(clearColor, &QAction::triggered, &menu, [state, category, current] { state->requestPDFAnnotationClear(category, current); });
    QAction* clearAll = menu.addAction(formatSlots(localized("PDF Clear All Markup"), {localized(categoryKey(category))}));
    clearAll->setObjectName("preview.pdf." + categoryRaw + ".clearAll");
    // No colour given means the whole category, so this item can be enabled while the one above is
    // not, for example with only green highlights while yellow is current.
    clearAll->setEnabled(shell.hasPDFAnnotations(category, std::nullopt));
    QObject::connect(clearAll, &QAction::triggered, &menu, [state, category] { state->requestPDFAnnotationClear(category, std::nullopt); });
}

void PDFAnnotationToolbar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), palette::themeChromeColor());
}

// Watches the three tool controls; a note control gets no filter. Returning false lets the event
// go on to the control itself.
bool PDFAnnotationToolbar::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::HoverEnter || event->type() == QEvent::HoverLeave) {
        if (auto* control = qobject_cast<QWidget*>(watched))
            if (auto* glyph = control->findChild<PDFMarkupGlyphButton*>()) glyph->setRowHovered(event->type() == QEvent::HoverEnter);
    }
    return false;
}

}  // namespace tessaril::ui
