// The small pieces the detail drawer's files share.

#include "ui/sharing/ShareDrawerParts.hpp"

#include <QFontMetricsF>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QTextLayout>
#include <QVBoxLayout>

#include <cmath>

#include "ui/kit/ButtonStyles.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"

namespace tessaril::ui::share_drawer {
using namespace palette;

// Builds the drawer's shared widgets: a one-line label that shrinks before it elides, captions, a
// tab's header row and a placeholder for empty content. The two custom labels keep their text in
// QLabel but paint it themselves, working out font and positions from the current size at each
// paint. The builder functions hand their widgets to a Qt parent, which deletes them, so callers
// keep plain pointers. Colours go through the palette or the painter's pen rather than style
// sheets.
ShrinkingLineLabel::ShrinkingLineLabel(double pointSize, QWidget* parent) : QLabel(parent), pointSize_(pointSize) {
    setFont(uiFont(pointSize));
}

// Scales the font by the ratio of room to text width, but never below 0.85. Text 200 wide in 180
// of room gets 0.9 of the point size; in 100 of room it stops at 0.85 and shownText() cuts the
// rest. Empty text measures 0 and returns early, which also keeps the division from having a zero
// divisor.
QFont ShrinkingLineLabel::shownFont() const {
    const double wide = QFontMetricsF(uiFont(pointSize_)).horizontalAdvance(text());
    const double room = contentsRect().width();
    if (wide <= room || wide <= 0) return uiFont(pointSize_);
    return uiFont(pointSize_ * std::max(0.85, room / wide));
}

// Measures with the shrunken font, since the full-size one would cut text that fits once scaled.
QString ShrinkingLineLabel::shownText() const {
    return QFontMetrics(shownFont()).elidedText(text(), Qt::ElideRight, contentsRect().width());
}

// A zero minimum width lets a layout squeeze the label below its text's width; with QLabel's own
// minimum the shrinking would hardly ever start.
QSize ShrinkingLineLabel::minimumSizeHint() const { return {0, QLabel::minimumSizeHint().height()}; }

void ShrinkingLineLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setFont(shownFont());
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(contentsRect(), Qt::AlignLeft | Qt::AlignVCenter, shownText());
}

QLabel* caption(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(uiFont(13, QFont::Medium));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, primaryText());
    label->setPalette(palette);
    return label;
}

// Sets both roles because labels and plain frame lines draw with WindowText, while text-entry
// widgets use Text.
void colour(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    widget->setPalette(palette);
}


// Appends the header row and then its divider to the layout, and returns the button so the caller
// can connect its click.
QAbstractButton* addTabHeader(QVBoxLayout* layout, QWidget* page, const QString& note, QFont::Weight noteWeight,
                              const QString& buttonTitle, const QString& tooltip, const char* buttonName) {
    auto* header = new QWidget(page);
    header->setFixedHeight(48);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(12, 0, 12, 0);
    row->setSpacing(12);
    auto* text = new LineLimitedText(uiFont(11, noteWeight), secondaryText(), 2, header);
    text->setObjectName(QString::fromLatin1(buttonName) + ".note");
    text->setText(note);
    text->setAccessibleName(note);
    // The stretch of 1 gives the note all spare width and keeps the button at the right edge.
    row->addWidget(text, 1);
    auto* button = new KitButton(ButtonStyle::compactSecondary, buttonTitle, header);
    button->setObjectName(buttonName);
    button->setSymbol("arrow.clockwise");
    button->setAccessibleName(tooltip);
    attachTooltip(button, tooltip, TooltipPlacement::bottom);
    row->addWidget(button);
    layout->addWidget(header);
    auto* divider = new QFrame(page);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    colour(divider, themeBorderColor());
    layout->addWidget(divider);
    return button;
}

namespace {

constexpr int emptyStateTop = 28;
constexpr int emptyStateSymbol = 30;

// An empty state drawn by itself: the symbol (when named), the title in 14 points and the description in 11
// under it, centred from 28 points below the top. Its text is the title and the description, for finding.
class EmptyState : public QLabel {
public:
    // Only the symbol's pointer is kept, so the string must outlive the label; a literal does.
    // Null means no symbol.
    EmptyState(QString title, QString description, const char* symbol, QWidget* parent)
        : QLabel(parent), title_(std::move(title)), description_(std::move(description)), symbol_(symbol) {
        setText(title_ + QLatin1Char('\n') + description_);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    }
    QSize sizeHint() const override { return {240, heightForWidth(240)}; }
    QSize minimumSizeHint() const override { return {120, heightForWidth(240)}; }
    bool hasHeightForWidth() const override { return true; }
    // Adds up the same offsets paintEvent() uses, so change both together. At width 240 the
    // description wraps within 216, leaving 12 on each side.
    int heightForWidth(int width) const override {
        const QRect description = QFontMetrics(uiFont(11)).boundingRect(QRect(0, 0, std::max(40, width - 24), 1000),
                                                                         Qt::AlignHCenter | Qt::TextWordWrap, description_);
        return textTop() + QFontMetrics(uiFont(14, QFont::DemiBold)).height() + 4 + description.height() + 12;
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        if (symbol_) Symbols::paint(painter, QRectF(0, emptyStateTop, width(), emptyStateSymbol), symbol_, 28, secondaryText());
        const QFont titleFont = uiFont(14, QFont::DemiBold);
        const int titleHeight = QFontMetrics(titleFont).height();
        painter.setFont(titleFont);
        painter.setPen(secondaryText());
        painter.drawText(QRect(12, textTop(), width() - 24, titleHeight), Qt::AlignHCenter | Qt::AlignVCenter, title_);
        painter.setFont(uiFont(11));
        // The rectangle may run past the bottom edge; top alignment keeps the text in place
        // regardless.
        painter.drawText(QRect(12, textTop() + titleHeight + 4, width() - 24, height()), Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap,
                         description_);
    }

private:
    // Text starts at 28 + 30 + 10 = 68 with a symbol and at 28 without one.
    int textTop() const { return emptyStateTop + (symbol_ ? emptyStateSymbol + 10 : 0); }
    QString title_, description_;
    const char* symbol_;
};

}  // namespace

QLabel* emptyState(const QString& title, const QString& description, const char* name, QWidget* parent,
                   const char* symbol) {
    auto* label = new EmptyState(title, description, symbol, parent);
    label->setObjectName(name);
    label->setAccessibleName(title + QLatin1Char(' ') + description);
    return label;
}

}  // namespace tessaril::ui::share_drawer
