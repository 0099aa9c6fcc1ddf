// The small pieces the detail drawer's files share.

#include "ui/sharing/ShareDrawerParts.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"

namespace tessaril::ui::share_drawer {
using namespace palette;

QLabel* caption(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(uiFont(12, QFont::Medium));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, secondaryText());
    label->setPalette(palette);
    return label;
}

void colour(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    widget->setPalette(palette);
}

// The contents tree: drags carry the node id as text; a drop on the lower half places after the target.
QPushButton* addTabHeader(QVBoxLayout* layout, QWidget* page, const QString& note, const QString& buttonTitle,
                          const QString& tooltip, const char* buttonName) {
    auto* header = new QWidget(page);
    header->setFixedHeight(48);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(12, 0, 12, 0);
    row->setSpacing(12);
    auto* text = new QLabel(note, header);
    text->setFont(uiFont(11, QFont::Medium));
    text->setWordWrap(true);
    colour(text, secondaryText());
    row->addWidget(text, 1);
    auto* button = new QPushButton(buttonTitle, header);
    button->setObjectName(buttonName);
    button->setIcon(QIcon(Symbols::pixmap("arrow.clockwise", 12, secondaryText(), 2.0)));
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

QLabel* emptyState(const QString& title, const QString& description, const char* name, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::RichText);
    label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    label->setWordWrap(true);
    label->setContentsMargins(12, 28, 12, 0);
    label->setText(QString("<div style='font-size:14px; font-weight:600'>%1</div><div style='font-size:11px'>%2</div>")
                       .arg(title.toHtmlEscaped(), description.toHtmlEscaped()));
    label->setAccessibleName(title + QLatin1Char(' ') + description);
    colour(label, secondaryText());
    return label;
}

}  // namespace tessaril::ui::share_drawer
