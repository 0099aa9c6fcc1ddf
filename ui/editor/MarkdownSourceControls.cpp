/*
 * These are the controls of the source panel: labels that follow the appearance, copy buttons with
 * a timed confirmation, the background swatches, the diagram help and the formula templates. Most
 * of them are drawn by callbacks that read the owner's current state as they paint, so a change of
 * state sets a field and then asks for a repaint. Words are looked up again through callbacks run
 * on a language change, and colours are looked up at paint time or on a palette change. Both tab
 * rows work alike: a moving capsule lies beneath the buttons, is painted through an event filter
 * and is placed by arithmetic that must agree with the buttons' positions. Formula thumbnails are
 * requested lazily for the tiles in view and arrive through a callback that checks whether they
 * are still wanted.
 */
#include "ui/editor/MarkdownSourceControls.hpp"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QEvent>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "localization/L10n.hpp"
#include "markdown/model/MarkdownObjects.hpp"
#include "ui/editor/MarkdownSourceInput.hpp"
#include "ui/editor/MarkdownPaneOutline.hpp"
#include "ui/kit/ChoiceButtonAccessibility.hpp"
#include "ui/kit/AccessibilityPrefs.hpp"
#include "ui/kit/ButtonStyles.hpp"
#include "ui/kit/LanguageChange.hpp"
#include "ui/kit/ModalArrowCursorView.hpp"
#include "ui/kit/SpringMotion.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"

namespace tessaril::ui::editor {

namespace md = tessaril::markdown;
namespace mx = tessaril::markdown::extensions;

namespace {

// A key is either a dotted name or a Chinese text such as "复制". The language is read at each call,
// so a string kept by a caller stays in the old language until it is looked up again.
QString l10n(const std::string& key) { return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode())); }

QFont systemFont(int pixels, QFont::Weight weight = QFont::Normal) {
    QFont font = QApplication::font();
    font.setPixelSize(pixels);
    font.setWeight(weight);
    return font;
}

QLabel* label(const QString& text, int pixels, bool secondary, QWidget* parent, QFont::Weight weight = QFont::Normal) {
    return makeSourcePanelLabel(text, pixels, secondary, parent, weight);
}

// A flat button drawn by a function of its own.
class PaintedButton final : public QAbstractButton {
public:
    using Painter = std::function<void(QPainter&, const PaintedButton&)>;
    // The painter function runs at every paint and usually captures its owner, so it must not
    // outlive what it captures. Making the button a child of that owner ensures this.
    PaintedButton(QSize size, Painter painter, QWidget* parent) : QAbstractButton(parent), size_(size), painter_(std::move(painter)) {
        setCursor(Qt::ArrowCursor);
        setFocusPolicy(Qt::TabFocus);
        setAttribute(Qt::WA_Hover);
    }
    QSize sizeHint() const override { return size_; }
    bool hovered() const { return underMouse(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter_(painter, *this);
    }
    bool event(QEvent* e) override {
        // hovered() merely reports where the pointer is. These events, which WA_Hover turns on,
        // cause the repaint that makes a change of it visible.
        if (e->type() == QEvent::HoverEnter || e->type() == QEvent::HoverLeave) update();
        return QAbstractButton::event(e);
    }

private:
    QSize size_;
    Painter painter_;
};

// A scroll area that shows what lies behind it. No style sheet: one would fix the palette of its scroll
// bars at the appearance it was polished in, so they would keep a dark look after a switch back to light.
void makeClear(QScrollArea* scroll) {
    scroll->setAutoFillBackground(false);
    scroll->viewport()->setAutoFillBackground(false);
    // QScrollArea::setWidget switches on the background fill of the widget it takes, so makeClear
    // has to run after setWidget; called earlier, it would leave the page opaque.
    if (scroll->widget()) scroll->widget()->setAutoFillBackground(false);
}

// A brightness change: the same amount added to red, green and blue.
QColor brightened(QColor colour, double amount) {
    // Clamped, so a channel of 0.05 shifted by -0.12 gives 0 rather than a value fromRgbF rejects.
    // Alpha is left as it was.
    const auto shift = [amount](double channel) { return std::clamp(channel + amount, 0.0, 1.0); };
    return QColor::fromRgbF(float(shift(colour.redF())), float(shift(colour.greenF())), float(shift(colour.blueF())), colour.alphaF());
}

// A help page in a vertical scroll view, so a low help area or a long text scrolls instead of cutting it.
QScrollArea* scrolling(QWidget* page) {
    // The scroll area takes the page's place under the page's parent, which has to be read here:
    // setWidget below moves the page into the viewport.
    auto* scroll = new QScrollArea(page->parentWidget());
    scroll->setObjectName(page->objectName() + QStringLiteral(".scroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(page);
    makeClear(scroll);
    return scroll;
}

void fillRounded(QPainter& painter, const QRectF& rect, double radius, const QColor& colour) {
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    painter.fillPath(path, colour);
}

}  // namespace

namespace {

// A label of the panel whose colour is looked up again whenever the appearance changes.
class PanelLabel final : public QLabel {
public:
    PanelLabel(const QString& text, bool secondary, QWidget* parent) : QLabel(text, parent), secondary_(secondary) { recolour(); }

    // The colour of the label's tone in the current appearance.
    void recolour() {
        // setPalette sends this label a PaletteChange at once, and event() answers that by calling
        // recolour again. The flag ends this recursion at its first step.
        if (recolouring_) return;
        recolouring_ = true;
        // palette() is the widget's own QPalette, while palette:: below names the theme's colour
        // functions; before "::" the compiler considers only namespaces and types, so the member
        // function is no obstacle. Starting from the current palette keeps its other roles.
        QPalette colours = palette();
        QColor colour = secondary_ ? palette::secondaryText() : palette::primaryText();
        // A warning or error tone takes precedence over the primary or secondary choice; the tone
        // "own" leaves that choice standing.
        if (tone_ == SourcePanelLabelTone::warning) colour = palette::orange();
        if (tone_ == SourcePanelLabelTone::error) colour = palette::red();
        colours.setColor(QPalette::WindowText, colour);
        setPalette(colours);
        recolouring_ = false;
    }

    void setTone(SourcePanelLabelTone tone) {
        if (tone_ == tone) return;
        tone_ = tone;
        recolour();
    }

    // Keeps the text on one line, cut at its end with "…" to the width the label gets.
    void cutToOneLine() {
        // The whole text is saved before refit replaces the visible one. From here on text() may
        // be a shortened form, so a new text has to come through setFullText: one given to setText
        // would be overwritten at the next resize.
        full_ = text();
        cut_ = true;
        // With the width policy Ignored, the layout decides the width alone. Otherwise the label's
        // hint would follow its text, and a long text would push its neighbours aside instead of
        // being cut.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setMinimumWidth(10);
        refit();
    }
    // A new whole text for a label cut to one line.
    void setFullText(const QString& text) {
        full_ = text;
        if (cut_) refit();
        else setText(text);
    }

protected:
    bool event(QEvent* e) override {
        // A new appearance reaches a label as a change of the palette it inherits.
        if (e->type() == QEvent::ApplicationPaletteChange || e->type() == QEvent::PaletteChange) recolour();
        // Another font changes the width of the letters, so the cut is computed anew.
        // buildBasicPage relies on this when it gives an already cut label a fixed-width font.
        if (e->type() == QEvent::FontChange && cut_) refit();
        return QLabel::event(e);
    }
    void resizeEvent(QResizeEvent* e) override {
        QLabel::resizeEvent(e);
        if (cut_) refit();
    }

private:
    void refit() {
        // Cutting starts from full_ and not from text(), so a label that grows wider gets its
        // letters back. The comparison below avoids a needless setText, which would ask the layout
        // to work again.
        const QString fitted = fontMetrics().elidedText(full_, Qt::ElideRight, width());
        if (text() != fitted) setText(fitted);
    }
    bool secondary_;
    SourcePanelLabelTone tone_ = SourcePanelLabelTone::own;
    bool recolouring_ = false;
    bool cut_ = false;
    QString full_;
};

PanelLabel* oneLineLabel(const QString& text, int pixels, bool secondary, QWidget* parent, QFont::Weight weight = QFont::Normal) {
    auto* shown = new PanelLabel(text, secondary, parent);
    // The font comes before the first cut, which measures the text in it.
    shown->setFont(systemFont(pixels, weight));
    shown->cutToOneLine();
    return shown;
}

// A system symbol in the accent colour of the appearance it is drawn in.
class AccentSymbol final : public QWidget {
public:
    // The name is kept as a pointer and read at every paint, so it must outlive the widget. The
    // string literals passed in this code do.
    AccentSymbol(const char* name, double size, QWidget* parent) : QWidget(parent), name_(name), size_(size) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        Symbols::paint(painter, QRectF(rect()), name_, size_, palette::accent());
    }

private:
    const char* name_;
    double size_;
};

}  // namespace

// Callers get a plain QLabel because the label class is private to this code. What that class adds
// is reached through setSourcePanelLabelTone and followAppearance, which find it again with
// dynamic_cast.
QLabel* makeSourcePanelLabel(const QString& text, int pixels, bool secondary, QWidget* parent, QFont::Weight weight) {
    auto* shown = new PanelLabel(text, secondary, parent);
    shown->setFont(systemFont(pixels, weight));
    return shown;
}

void followAppearance(QWidget* root) {
    // findChildren covers descendants at any depth but not root itself, so a label passed as root
    // is not recoloured.
    for (QLabel* shown : root->findChildren<QLabel*>())
        if (auto* panelLabel = dynamic_cast<PanelLabel*>(shown)) panelLabel->recolour();
    for (MarkdownSourceTextView* field : root->findChildren<MarkdownSourceTextView*>()) field->followAppearance();
}

void setSourcePanelLabelTone(QLabel* shown, SourcePanelLabelTone tone) {
    // A label not made by makeSourcePanelLabel, or a null pointer, fails the cast and is left
    // alone.
    if (auto* panelLabel = dynamic_cast<PanelLabel*>(shown)) panelLabel->setTone(tone);
}

// ---- copy feedback

MarkdownCopyFeedback::MarkdownCopyFeedback(QObject* parent) : QObject(parent) {
    reset_.setSingleShot(true);
    reset_.setTimerType(Qt::PreciseTimer);
    // The end of the confirmation is announced by the same signal as its start, so one slot that
    // reads copied() can handle both.
    connect(&reset_, &QTimer::timeout, this, [this] {
        copied_ = false;
        emit changed();
    });
}

// Returns true only when the clipboard gives the same text back. A failure emits nothing and
// leaves a running confirmation to end by itself. Each success restarts the timer: with a
// resetAfter of 1000 ms, a second copy 600 ms after the first keeps the mark until 1600 ms.
bool MarkdownCopyFeedback::copy(const QString& value, std::chrono::milliseconds resetAfter) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) return false;
    // Emptied first, so that the comparison below cannot be satisfied by the same text left from
    // an earlier copy.
    clipboard->clear();
    clipboard->setText(value);
    if (clipboard->text() != value) return false;  // the clipboard did not take it
    copied_ = true;
    reset_.start(resetAfter);
    emit changed();
    return true;
}

// The area is made a sibling of the control, not its child, so the control needs a parent before
// this constructor runs. It lets mouse events through and follows the control's geometry by means
// of an event filter. Since it sits outside any layout, that filter is what keeps it in place.
MarkdownControlCursorArea::MarkdownControlCursorArea(QWidget* control, const QString& identifier, bool enabled)
    : QWidget(control->parentWidget()), control_(control), hosted_(new ModalArrowCursorView(this)) {
    hosted_->setObjectName(identifier);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    control_->installEventFilter(this);
    follow();
    show();
    hosted_->setVisible(enabled);
    if (enabled) control_->setCursor(Qt::ArrowCursor);
}

void MarkdownControlCursorArea::setActive(bool enabled) {
    if (isActive() == enabled) return;
    hosted_->setVisible(enabled);
    if (enabled) control_->setCursor(Qt::ArrowCursor);
    else control_->unsetCursor();
}

bool MarkdownControlCursorArea::eventFilter(QObject* watched, QEvent* event) {
    // The control's layout moves and resizes it at any time; its geometry is in the coordinates of
    // the shared parent, so it can be copied unchanged.
    if (watched == control_ && (event->type() == QEvent::Move || event->type() == QEvent::Resize)) follow();
    return QWidget::eventFilter(watched, event);
}

void MarkdownControlCursorArea::follow() {
    setGeometry(control_->geometry());
    // stackUnder works between siblings and puts the area directly below the control, which stays
    // on top to receive the clicks.
    stackUnder(control_);
}

QAbstractButton* MarkdownTimedCopyButton::button() const { return button_; }

// Copying runs in a circle: a click hands the value to the feedback object, its changed signal
// calls refresh, and refresh draws the state; the timer's later signal takes the same way back.
// The icon form has a separate word beside the button, while the text form changes the button's
// own caption, so copiedLabel_ exists in the icon form alone.
MarkdownTimedCopyButton::MarkdownTimedCopyButton(QString value, bool iconOnly, const QString& accessibilityID, QWidget* parent)
    : QWidget(parent), value_(std::move(value)), iconOnly_(iconOnly), feedback_(new MarkdownCopyFeedback(this)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(3);
    row->setAlignment(Qt::AlignVCenter);
    if (iconOnly_) {
        copiedLabel_ = label(l10n("markdown.diagram.copied"), 11, true, this);
        copiedLabel_->setObjectName(accessibilityID + QStringLiteral(".copied"));
        // Hidden, the word keeps its room: the row never changes width, and its colour stays the label's
        // own, which follows the appearance.
        QSizePolicy keepsRoom = copiedLabel_->sizePolicy();
        keepsRoom.setRetainSizeWhenHidden(true);
        copiedLabel_->setSizePolicy(keepsRoom);
        row->addWidget(copiedLabel_);
        button_ = new KitButton(ButtonStyle::icon, QString(), this);
    } else {
        button_ = new KitButton(ButtonStyle::compactSecondary, QString(), this);
    }
    button_->setObjectName(accessibilityID);
    row->addWidget(button_);
    cursorArea_ = new MarkdownControlCursorArea(button_, QStringLiteral("markdown.diagram.controlCursor"), true);
    // value_ is read at the click, so the text copied is the one current then and not the one
    // given at construction.
    connect(button_, &QAbstractButton::clicked, this, [this] { feedback_->copy(value_); });
    connect(feedback_, &MarkdownCopyFeedback::changed, this, &MarkdownTimedCopyButton::refresh);
    // Its words are those of the language of the moment.
    retranslateOnLanguageChange(this, [this] {
        if (copiedLabel_) copiedLabel_->setText(l10n("markdown.diagram.copied"));
        refresh();
    });
}

void MarkdownTimedCopyButton::setCursorEnabled(bool enabled) { cursorArea_->setActive(enabled); }

// Derives everything shown from feedback_->copied() and the current language, so it can run at any
// time and in any order with the two events that call it.
void MarkdownTimedCopyButton::refresh() {
    const QString text = l10n(feedback_->copied() ? "markdown.diagram.copied" : "复制");
    if (copiedLabel_) {
        // Not shown and not heard until a copy succeeded.
        copiedLabel_->setVisible(feedback_->copied());
        button_->setSymbol(feedback_->copied() ? "checkmark" : "square.on.square", 11);
    } else {
        button_->setText(text);
    }
    // The whole control carries the app's tooltip, below it, in the scope of the panel it sits in.
    attachTooltip(this, text, TooltipPlacement::bottom);
    setAccessibleName(text);
    button_->setAccessibleName(text);
    button_->update();
}

// ---- background picker

MarkdownBlockBackgroundPicker::MarkdownBlockBackgroundPicker(const QString& identifier, QWidget* parent) : QWidget(parent) {
    setObjectName(identifier);
    setFixedHeight(24);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(7);
    QLabel* title = label(QString(), 11, true, this);
    retranslateOnLanguageChange(title, [title] { title->setText(l10n("markdown.background.title")); });
    row->addWidget(title);
    for (const md::MarkdownBlockBackground choice : md::allBlockBackgrounds()) {
        // The painter looks at selection_ each time it runs, so no swatch keeps a selected state
        // of its own that could disagree with the picker's.
        auto* swatch = new PaintedButton({24, 24}, [this, choice](QPainter& painter, const PaintedButton& self) {
            const bool dark = currentAppearance() == ThemeAppearance::dark;
            const QRectF circle(3, 3, 18, 18);
            if (choice == md::MarkdownBlockBackground::none) {
                // No colour: the model's own swatch, used as a shape and tinted in the secondary colour.
                const qreal ratio = self.devicePixelRatioF();
                // The scale is 18/16 times the device pixel ratio, 2.25 at a ratio of 2, so the
                // shape stays sharp when it is fitted into the 18-point circle. The premultiplied
                // alpha format suits the composition below.
                QImage shape = md::swatchImage(choice, dark, 18 / 16.0 * ratio).convertToFormat(QImage::Format_ARGB32_Premultiplied);
                QPainter tint(&shape);
                // SourceIn keeps the transparency of the shape and replaces its colour, so the
                // fill over the whole rectangle tints just the drawn parts.
                tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
                tint.fillRect(shape.rect(), palette::secondaryText());
                // The painter must let go of the image before the image itself is drawn.
                tint.end();
                painter.drawImage(circle, shape);
            } else {
                painter.setPen(Qt::NoPen);
                painter.setBrush(md::fillColor(choice, dark));
                painter.drawEllipse(circle);
            }
            painter.setBrush(Qt::NoBrush);
            if (choice == selection_) {
                painter.setPen(QPen(palette::accent(), 2));
                // Inset by 1, the 2-wide ring stays within the circle: its path has radius 8 and
                // covers radii 7 to 9. The thin ring below is inset by half of its own width for
                // the same reason.
                painter.drawEllipse(circle.adjusted(1, 1, -1, -1));
            } else if (choice != md::MarkdownBlockBackground::none) {
                painter.setPen(QPen(palette::withOpacity(palette::secondaryText(), 0.35), 1));
                painter.drawEllipse(circle.adjusted(0.5, 0.5, -0.5, -0.5));
            }
        }, this);
        swatch->setObjectName(identifier + u'.' + md::rawValue(choice));
        // A button of a group, not a check box: screen readers hear the current one as selected.
        makeChoiceButton(swatch, [this, choice] { return choice == selection_; });
        // The app's tooltip, above the swatch.
        retranslateOnLanguageChange(swatch, [swatch, choice] {
            attachTooltip(swatch, md::localizedName(choice), TooltipPlacement::top);
            swatch->setAccessibleName(md::localizedName(choice));
        });
        swatch->setFixedSize(24, 24);
        connect(swatch, &QAbstractButton::clicked, this, [this, choice] {
            // The selection changes before the signal goes out, so a slot that asks the picker
            // finds the new choice.
            setSelection(choice);
            emit chosen(choice);
        });
        row->addWidget(swatch);
    }
    row->addStretch(1);
}

void MarkdownBlockBackgroundPicker::setSelection(md::MarkdownBlockBackground selection) {
    // chosen is not emitted here, so an owner can set the selection from its own state without
    // hearing it back as a user's choice.
    selection_ = selection;
    // Repaints the rings and lets screen readers follow the selected swatch.
    announceChoice(findChildren<QAbstractButton*>());
}

// ---- diagram help

namespace {
QUrl& documentationSite() {
    static QUrl site(QStringLiteral("https://mermaid.js.org"));
    return site;
}
// The order matters in three places: a tab's index gives its x position, the pill's target and the
// page shown. The pages must be added to pages_ in this same order.
const QList<MarkdownMermaidHelp::Tab>& helpTabs() {
    static const QList<MarkdownMermaidHelp::Tab> tabs{MarkdownMermaidHelp::Tab::basic, MarkdownMermaidHelp::Tab::ai,
                                                      MarkdownMermaidHelp::Tab::docs};
    return tabs;
}
}  // namespace

QUrl MarkdownMermaidHelp::documentationBase() { return documentationSite(); }

// The words become part of object names and of translation keys, such as
// "markdown.diagram.help.ai", so changing one also calls for a matching key.
QString MarkdownMermaidHelp::rawValue(Tab tab) {
    switch (tab) {
        case Tab::basic: return QStringLiteral("basic");
        case Tab::ai: return QStringLiteral("ai");
        case Tab::docs: return QStringLiteral("docs");
    }
    return {};
}

// Built afresh at each call, because three of the examples contain words of the current language.
// The order has to stay fixed: buildBasicPage finds an example again by its index after a language
// change. The horizontal example is derived from the vertical one, "flowchart TD" becoming
// "flowchart LR".
QList<std::pair<QString, QString>> MarkdownMermaidHelp::syntaxExamples() {
    const QString vertical = QStringLiteral("flowchart TD");
    return {
        {QStringLiteral("step"), QStringLiteral("A[\"") + l10n("markdown.diagram.step") + QStringLiteral("\"]")},
        {QStringLiteral("decision"), QStringLiteral("A{\"") + l10n("markdown.diagram.question") + QStringLiteral("\"}")},
        {QStringLiteral("arrow"), QStringLiteral("A --> B")},
        {QStringLiteral("label"), QStringLiteral("A -->|") + l10n("markdown.diagram.yes") + QStringLiteral("| B")},
        {QStringLiteral("vertical"), vertical},
        {QStringLiteral("horizontal"), QString(vertical).replace(QStringLiteral("TD"), QStringLiteral("LR"))},
    };
}

MarkdownMermaidHelp::MarkdownMermaidHelp(int contentHeight, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("markdown.diagram.help"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    auto* header = new QHBoxLayout;
    header->setSpacing(16);
    toggle_ = new PaintedButton({140, 28}, [this](QPainter& painter, const PaintedButton& self) {
        painter.setPen(palette::primaryText());
        Symbols::paint(painter, QRectF(0, 0, 14, self.height()), expanded_ ? "chevron.down" : "chevron.right", 10,
                       palette::primaryText());
        painter.setFont(systemFont(12, QFont::Medium));
        painter.drawText(QRectF(19, 0, self.width() - 19, self.height()), Qt::AlignVCenter | Qt::AlignLeft, self.text());
    }, this);
    toggle_->setObjectName(QStringLiteral("markdown.diagram.help.toggle"));
    retranslateOnLanguageChange(toggle_, [this] {
        toggle_->setText(l10n("markdown.diagram.help"));
        // The caption starts at x = 19, behind the arrow, so the 24 added to its width leave 5
        // free at the right. The width is measured in the same font the painter uses.
        toggle_->setFixedSize(QFontMetrics(systemFont(12, QFont::Medium)).horizontalAdvance(toggle_->text()) + 24, 28);
    });
    connect(toggle_, &QAbstractButton::clicked, this, [this] { setExpanded(!expanded_); });
    header->addWidget(toggle_);

    // The tabs on a rounded track, the selected one on a pill that slides and stretches a little.
    tabs_ = new QWidget(this);
    tabs_->setObjectName(QStringLiteral("markdown.diagram.help.tabs"));
    // 3 + 288 + 4 + 3 = 298: three tabs of 96 with gaps of 2 and a margin of 3. The tabs therefore
    // begin at 3, 101 and 199, the 3 + 98 * i used below and in select(), and the last one ends at
    // 295.
    tabs_->setFixedSize(3 + 3 * 96 + 2 * 2 + 3, 34);
    tabs_->installEventFilter(this);
    // Made before the tab buttons, so that it lies beneath them: a later sibling is stacked above
    // an earlier one.
    pill_ = new QWidget(tabs_);
    pill_->setObjectName(QStringLiteral("markdown.diagram.help.pill"));
    pill_->setGeometry(3, 3, 96, 28);
    pill_->installEventFilter(this);
    for (int i = 0; i < int(helpTabs().size()); ++i) {
        const Tab tab = helpTabs()[i];
        auto* button = new PaintedButton({96, 28}, [this, tab](QPainter& painter, const PaintedButton& self) {
            if (self.hovered() && tab != selected_) fillRounded(painter, QRectF(self.rect()), 16, palette::withOpacity(palette::primaryText(), 0.08));
            painter.setPen(palette::primaryText());
            painter.setFont(systemFont(12, tab == selected_ ? QFont::Bold : QFont::Normal));
            painter.drawText(self.rect(), Qt::AlignCenter, self.text());
        }, tabs_);
        makeChoiceButton(button, [this, tab] { return tab == selected_; });
        button->setObjectName(QStringLiteral("markdown.diagram.help.") + rawValue(tab));
        retranslateOnLanguageChange(button, [button, tab] {
            button->setText(l10n("markdown.diagram.help." + rawValue(tab).toStdString()));
            button->update();
        });
        button->setGeometry(3 + 98 * i, 3, 96, 28);
        connect(button, &QAbstractButton::clicked, this, [this, tab] {
            // The click also opens the help. This is a separate step because select() returns
            // early for the tab already chosen, which must still open when the help is closed.
            select(tab);
            setExpanded(true);
        });
        tabButtons_.append(button);
    }
    header->addWidget(tabs_);
    header->addStretch(1);
    column->addLayout(header);

    pages_ = new QStackedWidget(this);
    pages_->setObjectName(QStringLiteral("markdown.diagram.help.pages"));
    pages_->addWidget(buildBasicPage());
    pages_->addWidget(scrolling(buildAIPage()));
    pages_->addWidget(scrolling(buildDocsPage()));
    column->addWidget(pages_);
    setContentHeight(contentHeight);

    slide_ = new QVariantAnimation(this);
    slide_->setObjectName(QStringLiteral("markdown.diagram.help.slide"));
    // The animated value is the elapsed time in seconds, rising evenly; the motion itself comes
    // from pillState, which turns a time into a position and a stretch.
    slide_->setStartValue(0.0);
    slide_->setEndValue(pillAnimationMilliseconds / 1000.0);
    slide_->setDuration(pillAnimationMilliseconds);
    connect(slide_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        // Wider by v, lower by 1 / √v, about the centre.
        const PillState state = pillState(value.toDouble(), slideFrom_, slideTo_);
        // At the peak stretch of 1.18 the pill is about 113.3 wide and 25.8 high. state.x is the
        // left edge of the unstretched pill, so x + 48 and 3 + 14 are the centre around which it
        // swells.
        const double w = 96 * state.stretch, h = 28 / std::sqrt(state.stretch);
        pill_->setGeometry(QRectF(state.x + 48 - w / 2, 3 + 14 - h / 2, w, h).toRect());
    });
    // Comes last, since it touches the toggle, the pages, the prompt and the tab buttons, which
    // must all exist by then.
    refresh();
}

// Depends on its arguments alone, so each frame is computed from the elapsed time and a skipped
// frame leaves no error behind. Once the duration is over it returns the exact target, which the
// decaying exponential would merely approach.
MarkdownMermaidHelp::PillState MarkdownMermaidHelp::pillState(double seconds, double from, double to) {
    const double t = std::max(seconds, 0.0);
    if (t >= pillAnimationMilliseconds / 1000.0) return {to, 1.0};
    // Critically damped: x(t) = to + (from − to)(1 + ωt)e^(−ωt), ω = 2π / response.
    const double slide = 2 * M_PI / 0.3;
    // Example: sliding from 3 to 101, after 0.1 s slide * t is about 2.09, the remaining share
    // about 0.381, and x about 63.7.
    const double x = to + (from - to) * (1 + slide * t) * std::exp(-slide * t);
    double stretch = 1.0;
    if (t <= 0.1) {
        // The swell grows evenly to its peak at 0.1 s; at 0.05 s it is 1.09.
        stretch = 1.0 + 0.18 * (t / 0.1);
    } else if (t < 0.3) {
        // The spring takes over at 1.18 with the rising segment's speed, so the swell stays smooth.
        const double settle = 2 * M_PI / 0.5, offset = 0.18, speed = 0.18 / 0.1, tau = t - 0.1;
        // At t = 0.2 tau is 0.1, which gives a stretch of about 1.167. At tau = 0 the term is
        // 0.18, so this branch begins at the value the rising one ended with.
        stretch = 1.0 + (offset + (speed + settle * offset) * tau) * std::exp(-settle * tau);
    }
    return {x, stretch};
}

void MarkdownMermaidHelp::setContentHeight(int height) { pages_->setFixedHeight(height); }

void MarkdownMermaidHelp::setExpanded(bool expanded) {
    expanded_ = expanded;
    refresh();
}

void MarkdownMermaidHelp::select(Tab tab) {
    if (tab == selected_) return;
    selected_ = tab;
    const double target = 3 + 98 * helpTabs().indexOf(tab);
    // A slide still running would go on writing the pill's geometry, also over the direct
    // placement made for reduced motion.
    slide_->stop();
    if (AccessibilityPrefs::shared().reduceMotion()) {
        pill_->setGeometry(int(target), 3, 96, 28);
    } else {
        // Taken from the centre, because an interrupted slide may leave the pill stretched: at
        // 1.18 its left edge lies about 8.6 further out than that of the plain pill, and the new
        // slide would start with a jump.
        slideFrom_ = pill_->geometry().center().x() - 48;
        slideTo_ = target;
        slide_->start();
    }
    refresh();
}

// Brings the widgets into line with expanded_ and selected_ and holds no state itself, so both
// setters finish by calling it.
void MarkdownMermaidHelp::refresh() {
    toggle_->update();
    pages_->setVisible(expanded_);
    pages_->setCurrentIndex(int(helpTabs().indexOf(selected_)));
    // The copy buttons of every page exist all the time; the cursor areas are switched on for the
    // current page alone and off for the others.
    for (int i = 0; i < pages_->count(); ++i)
        for (auto* copy : pages_->widget(i)->findChildren<MarkdownTimedCopyButton*>()) copy->setCursorEnabled(i == pages_->currentIndex());
    // The prompt can be edited only while its own tab is selected.
    if (prompt_) prompt_->setReadOnly(selected_ != Tab::ai);
    // Screen readers follow the selected tab as it moves.
    announceChoice(tabButtons_);
}

// The track and the pill are plain widgets without a class of their own, so they are painted from
// here. Returning true ends their paint event; their children still get paint events of their own.
bool MarkdownMermaidHelp::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Paint && (watched == tabs_ || watched == pill_)) {
        auto* widget = static_cast<QWidget*>(watched);
        QPainter painter(widget);
        painter.setRenderHint(QPainter::Antialiasing);
        // The radii 19 and 16 exceed half the heights, 17 and 14, so no straight edge remains at
        // the left and right ends.
        if (watched == tabs_) fillRounded(painter, QRectF(widget->rect()), 19, palette::themeControlFillColor());
        else fillRounded(painter, QRectF(widget->rect()), 16, palette::themeChromeColor());
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

QWidget* MarkdownMermaidHelp::buildBasicPage() {
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("markdown.diagram.help.basic.page"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* page = new QWidget(scroll);
    page->setAutoFillBackground(false);
    auto* grid = new QGridLayout(page);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(8);
    // Keyed by the names syntaxExamples returns. A new example needs an entry here, since value()
    // yields a null pointer for a name it does not know.
    static const QMap<QString, const char*> symbols{{QStringLiteral("step"), "rectangle"},
                                                    {QStringLiteral("decision"), "diamond"},
                                                    {QStringLiteral("arrow"), "arrow.right"},
                                                    {QStringLiteral("label"), "arrow.right"},
                                                    {QStringLiteral("vertical"), "arrow.down"},
                                                    {QStringLiteral("horizontal"), "arrow.right"}};
    const auto examples = syntaxExamples();
    for (int i = 0; i < int(examples.size()); ++i) {
        const auto& [name, example] = examples[i];
        auto* item = new QWidget(page);
        item->setObjectName(QStringLiteral("markdown.diagram.syntax.") + name);
        item->setMinimumHeight(46);
        auto* row = new QHBoxLayout(item);
        row->setContentsMargins(0, 4, 0, 4);
        row->setSpacing(10);
        auto* symbol = new AccentSymbol(symbols.value(name), 21, item);
        symbol->setObjectName(item->objectName() + QStringLiteral(".symbol"));
        symbol->setFixedSize(36, 32);
        row->addWidget(symbol);
        // The name over the example, each on one line; the whole example shows below the pair.
        auto* column = new QWidget(item);
        column->setObjectName(item->objectName() + QStringLiteral(".text"));
        // The column gives up its own width wish so that it can shrink with the grid cell; the two
        // labels inside are then cut to what is left.
        column->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        auto* text = new QVBoxLayout(column);
        text->setContentsMargins(0, 0, 0, 0);
        text->setSpacing(4);
        PanelLabel* title = oneLineLabel(QString(), 12, false, column, QFont::Medium);
        title->setObjectName(item->objectName() + QStringLiteral(".title"));
        text->addWidget(title);
        QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        mono.setPixelSize(11);
        PanelLabel* shown = oneLineLabel(example, 11, true, column);
        shown->setObjectName(item->objectName() + QStringLiteral(".example"));
        shown->setFont(mono);
        text->addWidget(shown);
        row->addWidget(column, 1);
        auto* copy = new MarkdownTimedCopyButton(example, true, item->objectName() + QStringLiteral(".copy"), item);
        row->addWidget(copy);
        // The name and the example (shown, in the tooltip and copied) are those of the language of the moment.
        retranslateOnLanguageChange(item, [i, name = name, title, shown, column, copy] {
            const QString current = syntaxExamples().value(i).second;
            title->setFullText(l10n("markdown.diagram.syntax." + name.toStdString()));
            shown->setFullText(current);
            attachTooltip(column, current, TooltipPlacement::bottom);
            copy->setValue(current);
        });
        // Three to a row: the fifth example, i = 4, goes to row 1, column 1.
        grid->addWidget(item, i / 3, i % 3);
    }
    for (int c = 0; c < 3; ++c) grid->setColumnStretch(c, 1);
    // Row 2 holds no item and takes the spare height, which keeps the two rows of examples
    // together at the top.
    grid->setRowStretch(2, 1);
    scroll->setWidget(page);
    makeClear(scroll);
    page->installEventFilter(this);
    return scroll;
}

QWidget* MarkdownMermaidHelp::buildAIPage() {
    auto* page = new QWidget(this);
    page->setObjectName(QStringLiteral("markdown.diagram.help.ai.page"));
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    prompt_ = new MarkdownSourceTextView(page);
    prompt_->setObjectName(QStringLiteral("markdown.diagram.ai.prompt"));
    prompt_->setFont(systemFont(12));
    prompt_->setBoundText(l10n("markdown.diagram.ai.prompt"));
    // Without this, undo could take away the initial prompt as if the user had typed it.
    prompt_->document()->clearUndoRedoStacks();
    prompt_->setFixedHeight(66);
    prompt_->setFillOpacity(0.035);
    // Not kept in a variable: the prompt is its parent and deletes it. It names itself after the
    // prompt, so it comes after setObjectName.
    new MarkdownPaneOutline(prompt_, 9, 0.10);
    column->addWidget(prompt_);
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    QLabel* hint = label(QString(), 11, true, page);
    hint->setObjectName(QStringLiteral("markdown.diagram.ai.hint"));
    hint->setWordWrap(true);
    retranslateOnLanguageChange(hint, [hint] { hint->setText(l10n("markdown.diagram.ai.hint")); });
    row->addWidget(hint, 1);
    auto* copy = new MarkdownTimedCopyButton(prompt_->toPlainText(), false, QStringLiteral("markdown.diagram.ai.copy"), page);
    // The button begins with the initial text and is handed each edit, so it copies the prompt as
    // the user left it. With the button as context object, the connection ends when the button is
    // deleted.
    connect(prompt_, &MarkdownSourceTextView::textEdited, copy, [copy](const QString& text) { copy->setValue(text); });
    row->addWidget(copy);
    column->addLayout(row);
    column->addStretch(1);
    return page;
}

QWidget* MarkdownMermaidHelp::buildDocsPage() {
    auto* page = new QWidget(this);
    page->setObjectName(QStringLiteral("markdown.diagram.help.docs.page"));
    auto* row = new QHBoxLayout(page);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(16);
    const QList<std::tuple<QString, const char*, QString>> cards{
        {QStringLiteral("intro"), "book", QStringLiteral("/intro/")},
        {QStringLiteral("flowchart"), "flowchart", QStringLiteral("/syntax/flowchart.html")}};
    for (const auto& [name, symbol, path] : cards) {
        const std::string key = "markdown.diagram.docs." + name.toStdString();
        // Its texts are looked up as it is drawn, so they are those of the language of the moment.
        auto* card = new PaintedButton({200, 64}, [key, symbol](QPainter& painter, const PaintedButton& self) {
            const QString title = l10n(key);
            const QString detail = l10n(key + ".detail");
            fillRounded(painter, QRectF(self.rect()), 9, palette::withOpacity(palette::primaryText(), 0.035));
            const QColor accent = self.hovered() ? brightened(palette::accent(), -0.12) : palette::accent();
            Symbols::paint(painter, QRectF(14, 0, 24, self.height()), symbol, 18, palette::accent());
            QFont heading = systemFont(12, QFont::Medium);
            heading.setUnderline(self.hovered());
            painter.setFont(heading);
            painter.setPen(accent);
            // The text runs from x = 50 to 14 before the right edge; on a card 200 wide that
            // leaves 136. The detail line below uses the same width.
            const QRectF text(50, 14, self.width() - 64, 16);
            painter.drawText(text, Qt::AlignLeft | Qt::AlignVCenter, title);
            // Measured in the heading's own font, so the arrow follows 6 points after the end of
            // the title in each language.
            const double advance = QFontMetricsF(heading).horizontalAdvance(title);
            Symbols::paint(painter, QRectF(text.left() + advance + 6, text.top(), 10, text.height()), "arrow.up.right.square", 10,
                           accent);
            painter.setFont(systemFont(11));
            painter.setPen(palette::secondaryText());
            painter.drawText(QRectF(50, 35, self.width() - 64, 16), Qt::AlignLeft | Qt::AlignVCenter,
                             QFontMetrics(systemFont(11)).elidedText(detail, Qt::ElideRight, self.width() - 64));
        }, page);
        card->setObjectName(QStringLiteral("markdown.diagram.docs.") + name);
        retranslateOnLanguageChange(card, [card, key] {
            card->setAccessibleName(l10n(key));
            card->update();
        });
        card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        connect(card, &QAbstractButton::clicked, this, [path] {
            QUrl address = documentationBase();
            if (!address.isValid() || address.isEmpty()) return;
            // Drops one closing slash of the base path, since each card's path begins with one: a
            // base path "/docs/" gives "/docs/intro/" and an empty one gives "/intro/".
            address.setPath(address.path().chopped(address.path().endsWith(u'/') ? 1 : 0) + path);
            if (address.isValid()) QDesktopServices::openUrl(address);
        });
        row->addWidget(card, 1);
    }
    // The cards have a fixed height, so this wrapper adds a stretch below them; in the resizable
    // scroll area they stay at the top instead of floating in the middle.
    auto* column = new QWidget(this);
    auto* stack = new QVBoxLayout(column);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->addWidget(page);
    stack->addStretch(1);
    column->setObjectName(QStringLiteral("markdown.diagram.help.docs.column"));
    return column;
}

// ---- formula templates

namespace {

// A tile: the thumbnail over the name; inserts its TeX when clicked.
class TemplateTile final : public QAbstractButton {
public:
    TemplateTile(mx::MarkdownFormulaTemplate entry, QWidget* parent) : QAbstractButton(parent), entry_(std::move(entry)) {
        // The argument has been moved into entry_, so from here on the member is the one to read.
        setObjectName(QStringLiteral("markdown.formula.template.") + entry_.id);
        retranslateOnLanguageChange(this, [this] {
            setAccessibleName(entry_.displayName());
            setAccessibleDescription(entry_.localizedNotes());
            update();
        });
        setFixedHeight(84);
        setMinimumWidth(40);
        setCursor(Qt::ArrowCursor);
        setAttribute(Qt::WA_Hover);
    }
    const mx::MarkdownFormulaTemplate& entry() const { return entry_; }
    // Set once a thumbnail has been asked for, whether or not it has arrived. Clearing it makes
    // the section ask again at its next pass.
    bool requested = false;
    QImage thumbnail;
    QSizeF thumbnailSize;

protected:
    bool event(QEvent* e) override {
        if (e->type() == QEvent::HoverEnter || e->type() == QEvent::HoverLeave) update();
        return QAbstractButton::event(e);
    }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        // Pressing outranks hovering: 0.12 while held down, 0.07 under the pointer and 0.035 at
        // rest.
        fillRounded(painter, QRectF(rect()), 9,
                    palette::withOpacity(palette::primaryText(), isDown() ? 0.12 : underMouse() ? 0.07 : 0.035));
        const QRectF room(8, 8, width() - 16, 44);
        if (!thumbnail.isNull() && thumbnailSize.width() > 0) {
            // The picture is enlarged up to 1.75 times but kept inside the room with its
            // proportions. In a tile 120 wide, the room is 104 × 44: a 40 × 20 formula shows at 70
            // × 35, while one of 100 × 20 is limited by the width and shows at 104 × 20.8.
            QSizeF shown(std::min(thumbnailSize.width() * 1.75, room.width()), std::min(thumbnailSize.height() * 1.75, 44.0));
            shown = thumbnailSize.scaled(shown, Qt::KeepAspectRatio);
            painter.drawImage(QRectF(room.center() - QPointF(shown.width() / 2, shown.height() / 2), shown), thumbnail);
        }
        painter.setFont(systemFont(11));
        painter.setPen(palette::secondaryText());
        const QRectF name(8, 60, width() - 16, 16);
        painter.drawText(name, Qt::AlignCenter, QFontMetrics(systemFont(11)).elidedText(entry_.displayName(), Qt::ElideRight, int(name.width())));
    }

private:
    mx::MarkdownFormulaTemplate entry_;
};

}  // namespace

MarkdownFormulaTemplateSection::MarkdownFormulaTemplateSection(std::shared_ptr<const MarkdownFormulaInputController> input, bool dark, QWidget* parent)
    : QWidget(parent), input_(std::move(input)), dark_(dark) {
    setObjectName(QStringLiteral("markdown.formula.templates"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    auto* header = new QHBoxLayout;
    header->setSpacing(14);
    QLabel* quickInput = label(QString(), 12, false, this, QFont::Medium);
    header->addWidget(quickInput);
    auto* track = new QWidget(this);
    track->setObjectName(QStringLiteral("markdown.formula.categories"));
    // 3 + 312 + 6 + 3 = 324, room for four tabs of 78 with gaps of 2. They start at 3, 83, 163 and
    // 243, the 3 + 80 * i used below and in setCategory, so another category needs a wider track.
    track->setFixedSize(3 + 4 * 78 + 3 * 2 + 3, 34);
    track->installEventFilter(this);
    // The selected tab's capsule lies behind the tabs and slides from tab to tab.
    highlight_ = new QWidget(track);
    highlight_->setObjectName(QStringLiteral("markdown.formula.categories.selected"));
    highlight_->setGeometry(3, 3, 78, 28);
    highlight_->setAttribute(Qt::WA_TransparentForMouseEvents);
    highlight_->installEventFilter(this);
    slide_ = new QPropertyAnimation(highlight_, "geometry", this);
    slide_->setDuration(200);
    slide_->setEasingCurve(easeInOutCurve());
    for (int i = 0; i < int(mx::allFormulaCategories().size()); ++i) {
        const mx::MarkdownFormulaCategory category = mx::allFormulaCategories()[i];
        auto* tab = new PaintedButton({78, 28}, [this, category](QPainter& painter, const PaintedButton& self) {
            painter.setPen(palette::primaryText());
            painter.setFont(systemFont(12, category == category_ ? QFont::Medium : QFont::Normal));
            painter.drawText(self.rect(), Qt::AlignCenter, self.text());
        }, track);
        tab->setObjectName(QStringLiteral("markdown.formula.category.") + mx::rawValue(category));
        tab->setGeometry(3 + 80 * i, 3, 78, 28);
        // A tab of a group, not a check box: screen readers hear a button, selected while it is the chosen one.
        makeChoiceButton(tab, [this, category] { return category == category_; });
        connect(tab, &QAbstractButton::clicked, this, [this, category] { setCategory(category); });
        tabButtons_.append(tab);
    }
    header->addWidget(track);
    header->addStretch(1);
    column->addLayout(header);

    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("markdown.formula.templates.viewport"));
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->viewport()->setAutoFillBackground(false);
    scroll_->viewport()->installEventFilter(this);
    // Scrolling brings new tiles into view, and their thumbnails are requested at that moment.
    connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, this, &MarkdownFormulaTemplateSection::renderVisibleThumbnails);
    column->addWidget(scroll_, 1);
    QLabel* hint = label(QString(), 11, true, this);
    hint->setFixedHeight(16);
    column->addWidget(hint);
    retranslateOnLanguageChange(this, [this, quickInput, hint] {
        quickInput->setText(l10n("markdown.formula.quickInput"));
        hint->setText(l10n("markdown.formula.insertHint"));
        const auto& categories = mx::allFormulaCategories();
        // Buttons and categories are matched by position, so both loops have to go through the
        // same list in the same order.
        for (int i = 0; i < int(tabButtons_.size()) && i < int(categories.size()); ++i) {
            tabButtons_[i]->setText(mx::title(categories[i]));
            tabButtons_[i]->update();
        }
    });
    // Fills the scroll area, which therefore has to exist already.
    rebuildGrid();
}

void MarkdownFormulaTemplateSection::setCategory(mx::MarkdownFormulaCategory category) {
    if (category == category_) return;
    category_ = category;
    const auto& categories = mx::allFormulaCategories();
    const int index = int(std::find(categories.begin(), categories.end(), category) - categories.begin());
    const QRect target(3 + 80 * index, 3, 78, 28);
    slide_->stop();
    if (AccessibilityPrefs::shared().reduceMotion()) {
        highlight_->setGeometry(target);
    } else {
        // The new slide starts where the capsule is now, so a quick second click continues from
        // the middle of the first movement without a jump.
        slide_->setStartValue(highlight_->geometry());
        slide_->setEndValue(target);
        slide_->start();
    }
    announceChoice(tabButtons_);
    rebuildGrid();
}

void MarkdownFormulaTemplateSection::rebuildGrid() {
    // A fresh grid for every category, scrolled to its top.
    auto* grid = new QWidget;
    grid->setObjectName(QStringLiteral("markdown.formula.templates.") + mx::rawValue(category_));
    auto* layout = new QGridLayout(grid);
    layout->setContentsMargins(0, 0, 4, 4);
    layout->setSpacing(8);
    const int columns = category_ == mx::MarkdownFormulaCategory::symbols ? 6 : 3;
    const auto entries = mx::MarkdownFormulaTemplate::templates(category_);
    for (int i = 0; i < int(entries.size()); ++i) {
        auto* tile = new TemplateTile(entries[i], grid);
        const QString source = entries[i].source;
        connect(tile, &QAbstractButton::clicked, this, [this, source] {
            // Without an input controller a click on a tile does nothing. The source is a copy,
            // independent of the local list of entries.
            if (input_) input_->insert(source, false);
        });
        layout->addWidget(tile, i / columns, i % columns);
    }
    for (int c = 0; c < columns; ++c) layout->setColumnStretch(c, 1);
    // The division rounds up to the number of rows: 7 entries in 3 columns give 9 / 3 = 3, the
    // first empty row after rows 0 to 2. It takes the spare height and keeps the tiles at the top.
    layout->setRowStretch(int((entries.size() + columns - 1) / columns), 1);
    grid->setAutoFillBackground(false);
    // Hands the grid to the scroll area, which deletes the former one along with its tiles. A
    // thumbnail still on its way for such a tile finds its QPointer null.
    scroll_->setWidget(grid);
    makeClear(scroll_);
    scroll_->verticalScrollBar()->setValue(0);
    // Put off until control returns to the event loop, because the new tiles have no final
    // positions yet and the visibility test would work on wrong rectangles.
    QTimer::singleShot(0, this, &MarkdownFormulaTemplateSection::renderVisibleThumbnails);
}

// Can be called as often as the view changes, because a tile already marked is skipped. While the
// section is hidden it returns without marking anything, and a later show or resize of the
// viewport schedules another pass.
void MarkdownFormulaTemplateSection::renderVisibleThumbnails() {
    auto renderer = md::sharedExtensionRenderer();
    if (!renderer || !scroll_->widget() || !isVisible()) return;
    // The viewport in the grid's coordinates: scrolled down by 100 with a viewport 200 high, it
    // spans y from 100 to 299, and tiles that merely touch this range count as visible.
    const QRect visible(QPoint(0, scroll_->verticalScrollBar()->value()), scroll_->viewport()->size());
    for (auto* tile : scroll_->widget()->findChildren<TemplateTile*>()) {
        if (tile->requested || !visible.intersects(tile->geometry())) continue;
        // Marked before the request goes out, so scrolling while the picture is pending does not
        // ask for it twice.
        tile->requested = true;
        QPointer<TemplateTile> weak(tile);
        md::MarkdownExtensionRenderer::Request request{md::MarkdownExtensionKind::mathBlock, tile->entry().source, dark_,
                                                       md::MarkdownBlockBackground::blue, 360};
        // The appearance at the time of the request, kept so that the answer can be compared with
        // the one in force when it arrives.
        const bool dark = dark_;
        renderer->render(request, [this, weak, dark](const md::MarkdownExtensionRenderer::Output& out) {
            // One of the appearance before a switch is dropped; a failed one leaves the blank placeholder, also
            // where a picture of the former appearance was shown.
            if (!weak || dark != dark_) return;
            weak->thumbnail = out.hasImage() ? out.image : QImage();
            weak->thumbnailSize = out.hasImage() ? out.size : QSizeF();
            weak->update();
        });
    }
}

int MarkdownFormulaTemplateSection::renderedThumbnails() const {
    int count = 0;
    if (scroll_->widget())
        for (auto* tile : scroll_->widget()->findChildren<TemplateTile*>()) count += tile->thumbnail.isNull() ? 0 : 1;
    return count;
}

// A tile without a picture contributes a null image, so the list has one entry for each tile of
// the current category, whereas renderedThumbnails counts the filled ones.
QList<QImage> MarkdownFormulaTemplateSection::thumbnails() const {
    QList<QImage> pictures;
    if (scroll_->widget())
        for (auto* tile : scroll_->widget()->findChildren<TemplateTile*>()) pictures.append(tile->thumbnail);
    return pictures;
}

bool MarkdownFormulaTemplateSection::event(QEvent* event) {
    if (event->type() == QEvent::ApplicationPaletteChange || event->type() == QEvent::PaletteChange) {
        // Palette events also arrive when light and dark have not changed places; comparing with
        // dark_ keeps those from requesting the thumbnails again.
        const bool dark = currentAppearance() == ThemeAppearance::dark;
        if (dark != dark_) {
            // Every thumbnail is drawn again in the new appearance; the old pictures stay until then.
            dark_ = dark;
            if (scroll_->widget())
                for (auto* tile : scroll_->widget()->findChildren<TemplateTile*>()) tile->requested = false;
            // Deferred, so that this event is fully handled first. Tiles out of view stay unmarked
            // and are drawn in the new appearance once they are scrolled into sight.
            QTimer::singleShot(0, this, &MarkdownFormulaTemplateSection::renderVisibleThumbnails);
        }
    }
    return QWidget::event(event);
}

bool MarkdownFormulaTemplateSection::eventFilter(QObject* watched, QEvent* event) {
    // The track is not kept in a member, so it is recognised by the object name the constructor
    // gave it; the two strings must stay the same.
    if (event->type() == QEvent::Paint && watched->objectName() == QLatin1String("markdown.formula.categories")) {
        auto* widget = static_cast<QWidget*>(watched);
        QPainter painter(widget);
        painter.setRenderHint(QPainter::Antialiasing);
        fillRounded(painter, QRectF(widget->rect()), 17, palette::themeControlFillColor());
        return true;
    }
    if (event->type() == QEvent::Paint && watched == highlight_) {
        QPainter painter(highlight_);
        painter.setRenderHint(QPainter::Antialiasing);
        fillRounded(painter, QRectF(highlight_->rect()), 14, palette::themeChromeColor());
        return true;
    }
    // scroll_ is tested first because the filter is already at work on the track and the highlight
    // before the scroll area is made. The pass is deferred so that the tiles are laid out for the
    // new size before they are tested.
    if (scroll_ && watched == scroll_->viewport() && (event->type() == QEvent::Resize || event->type() == QEvent::Show))
        QTimer::singleShot(0, this, &MarkdownFormulaTemplateSection::renderVisibleThumbnails);
    return QWidget::eventFilter(watched, event);
}

}  // namespace tessaril::ui::editor
