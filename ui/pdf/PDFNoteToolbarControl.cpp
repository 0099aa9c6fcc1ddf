/*
 * Draws and drives a two-part toolbar control: a button that asks the shell for a new note, and a
 * narrow chevron with a colour menu. The chosen colour lives in the settings store rather than in
 * the widget, so painting, clicking and menu building each read it afresh. Choosing a colour
 * writes the setting, repaints the registered controls, then sends the shell a request. Both
 * buttons are enabled by the shell's page count, followed through its published signal.
 */
#include "ui/pdf/PDFNoteToolbarControl.hpp"

#include <QEvent>
#include <cmath>
#include <set>
#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>

#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "pdf/PDFMarkupVocabulary.hpp"
#include "platform/SettingsStore.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/LanguageChange.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/window/PDFAnnotationToolbar.hpp"

namespace tessaril::ui {

namespace {

QString text(const char* key) { return pdf::localizedText(key); }

// The menu lists the colours in this order.
constexpr PDFMarkupColor kNoteColors[] = {PDFMarkupColor::yellow, PDFMarkupColor::green, PDFMarkupColor::blue,
                                          PDFMarkupColor::pink,   PDFMarkupColor::purple, PDFMarkupColor::cyan};

// The note glyph: a small card in the note colour with three lines, on a hover fill.
class NoteButton : public QAbstractButton {
public:
    explicit NoteButton(QWidget* parent) : QAbstractButton(parent) {
        setFixedSize(30, 28);
        setAttribute(Qt::WA_Hover);
    }
    // Set by the parent control's event filter, not by this button's own hover, so pointing at the
    // chevron lights the note button too.
    bool rowHovered = false;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        if (rowHovered && isEnabled()) {
            QColor fill = palette::chromeHoverFill();
            // Scales the alpha the theme colour already has: a fill of alpha 0.2 is drawn at 0.13.
            fill.setAlphaF(0.65f * fill.alphaF());
            painter.setPen(Qt::NoPen);
            painter.setBrush(fill);
            painter.drawPath(continuousRoundedRect(QRectF(rect()), 9));
        }
        painter.setOpacity(isEnabled() ? 1.0 : 0.4);
        const QRectF glyph(QPointF(7, 6), QSizeF(16, 16));
        // The inset of 0.7 is half the 1.4 pen, so the outline's outer edge lands on the 16 × 16
        // glyph box instead of spilling past it.
        const QPainterPath card = continuousRoundedRect(glyph.adjusted(0.7, 0.7, -0.7, -0.7), 2.2);
        painter.fillPath(card, pdf::lightColor(currentPDFNoteColor()));
        // Stroked only: the hover fill's brush must not wash over the card.
        painter.strokePath(card, QPen(palette::secondaryText(), 1.4));
        // Needed even after the hover branch, which is skipped when the row is not hovered; the
        // bars would otherwise get the default outline.
        painter.setPen(Qt::NoPen);
        painter.setBrush(palette::secondaryText());
        // Three 1-point bars, 3 points apart, centred on the card.
        for (int i = 0; i < 3; ++i) painter.drawRoundedRect(QRectF(glyph.center().x() - 5, glyph.center().y() - 4.5 + 4 * i, 10, 1), 0.5, 0.5);
    }
};

// The controls on screen, so that a colour chosen anywhere shows on every glyph at once.
std::set<PDFNoteToolbarControl*>& liveControls() {
    // Holds plain pointers without owning them; the constructor inserts and the destructor erases,
    // so an entry is valid for the control's lifetime.
    static std::set<PDFNoteToolbarControl*> controls;
    return controls;
}

}  // namespace

void setCurrentPDFNoteColor(PDFMarkupColor color) {
    // An exception from the store ends here, so the repaint below still runs; the glyphs then show
    // whatever colour the setting yields.
    try {
        platform::SettingsStore::standard()->set("pdfNoteColor", pdf::rawValue(color));
    } catch (const std::exception&) {
    }
    for (PDFNoteToolbarControl* control : liveControls()) control->addButton()->update();
}

PDFMarkupColor currentPDFNoteColor() {
    const auto stored = platform::SettingsStore::standard()->number("pdfNoteColor");
    if (stored) {
        // The cast drops a fraction, so the floor comparison rejects a stored 2.5 rather than
        // accepting it as 2.
        if (const auto color = pdf::parseMarkupColor(static_cast<long long>(*stored)); color && *stored == std::floor(*stored)) return *color;
    }
    return PDFMarkupColor::blue;
}

PDFNoteToolbarControl::PDFNoteToolbarControl(AppShellState& shell, QWidget* parent) : QWidget(parent), shell_(shell) {
    setObjectName("note");
    liveControls().insert(this);
    setAttribute(Qt::WA_Hover);
    // The control filters its own events: hover over the row, the chevron included, reaches
    // eventFilter.
    installEventFilter(this);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(spacing::s);  // the standard gap between two controls
    add_ = new NoteButton(this);
    add_->setObjectName("preview.pdf.note.add");
    // The source is the button's centre in global coordinates, local (15, 14) for its 30 × 28
    // size; it stays empty when the button is not visible.
    connect(add_, &QAbstractButton::clicked, this, [this] {
        std::optional<std::pair<double, double>> source;
        if (add_->window() && add_->isVisible()) {
            const QPointF centre = add_->mapToGlobal(QPointF(add_->width() / 2.0, add_->height() / 2.0));
            source = std::make_pair(centre.x(), centre.y());
        }
        shell_.requestPDFNoteAction(currentPDFNoteColor(), true, source);
    });
    row->addWidget(add_);
    menu_ = new QToolButton(this);
    menu_->setObjectName("preview.pdf.note.menu");
    menu_->setFixedSize(12, 28);
    menu_->setAutoRaise(true);
    menu_->setPopupMode(QToolButton::InstantPopup);
    menu_->setStyleSheet("QToolButton { border: none; } QToolButton::menu-indicator { image: none; }");
    menu_->setIcon(pdfMenuChevronIcon());
    menu_->setIconSize(QSize(12, 16));
    auto* menu = new QMenu(menu_);
    menu->setObjectName("preview.pdf.note.menu.popup");
    // Filled at each opening, so the checked colour, names and swatch resolution are current.
    connect(menu, &QMenu::aboutToShow, this, &PDFNoteToolbarControl::buildMenu);
    menu_->setMenu(menu);
    row->addWidget(menu_);
    retranslateOnLanguageChange(this, [this] {
        add_->setAccessibleName(text("便签"));
        attachTooltip(add_, text("便签"), TooltipPlacement::bottom);
        menu_->setAccessibleName(text("选择便笺颜色"));
        attachTooltip(menu_, text("选择便笺颜色"), TooltipPlacement::bottom);
    });
    connect(&shell_, &AppShellState::published, this, [this](const QString& name) {
        if (name == "detailPDFPageCount") refresh();
    });
    // The signal reports later changes only, so the starting state is set here.
    refresh();
}

// Without this, the next colour change would call into a destroyed control.
PDFNoteToolbarControl::~PDFNoteToolbarControl() { liveControls().erase(this); }

void PDFNoteToolbarControl::buildMenu() {
    QMenu* menu = menu_->menu();
    menu->clear();
    const PDFMarkupColor current = currentPDFNoteColor();
    for (PDFMarkupColor color : kNoteColors) {
        QAction* action = menu->addAction(QIcon(QPixmap::fromImage(pdf::swatchImage(color, false, devicePixelRatioF()))),
                                          pdf::localizedName(color));
        action->setObjectName("preview.pdf.note.color." + QString::number(pdf::rawValue(color)));
        action->setCheckable(true);
        action->setChecked(color == current);
        connect(action, &QAction::triggered, this, [this, color] {
            // Stored before the request goes out, so code reading the setting while handling it
            // sees the new colour. The false flag asks for no new note.
            setCurrentPDFNoteColor(color);
            shell_.requestPDFNoteAction(color, false, std::nullopt);
        });
    }
    menu->addSeparator();
    addPDFClearMenuItems(*menu, shell_, PDFAnnotationCategory::note, current);
}

void PDFNoteToolbarControl::refresh() {
    // Tests that a count exists, not its size: a count of 0 would still enable both buttons.
    const bool known = shell_.detailPDFPageCount().has_value();
    add_->setEnabled(known);
    menu_->setEnabled(known);
    add_->update();
}

bool PDFNoteToolbarControl::eventFilter(QObject* watched, QEvent* event) {
    if (watched == this && (event->type() == QEvent::HoverEnter || event->type() == QEvent::HoverLeave)) {
        // The cast holds because the constructor only ever assigns a NoteButton to add_.
        static_cast<NoteButton*>(add_)->rowHovered = event->type() == QEvent::HoverEnter;
        add_->update();
    }
    // Returning false lets the event go on to normal handling.
    return false;
}

}  // namespace tessaril::ui
