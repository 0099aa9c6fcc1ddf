/*
 * Shows a rendered diagram, or a message in its place, inside a scroll area. setPreview stores the
 * picture, targets and colours, fit sizes the inner image view, and that view's paintEvent reads
 * the same members straight from its owner, so nothing is copied between the two. Picture,
 * outlines and scrolling share one origin, pictureOrigin, and the target coordinates count from
 * it. New targets also queue a scroll, and a changed list of labels is announced to screen
 * readers.
 */
#include "ui/editor/MarkdownDiagramCanvas.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>
#include <cmath>

#include "localization/L10n.hpp"
#include "markdown/model/MarkdownTheme.hpp"
#include "ui/editor/MarkdownPaneOutline.hpp"
#include "ui/kit/LanguageChange.hpp"

namespace tessaril::ui::editor {

namespace md = tessaril::markdown;

// Counted twice in the size that fit asks for and once as the smallest origin, so both uses must
// keep the same value.
constexpr double kMargin = 12;
constexpr double kHighlightRoom = 14;

class MarkdownDiagramImageView final : public QWidget {
public:
    explicit MarkdownDiagramImageView(MarkdownDiagramCanvas* owner) : QWidget(nullptr), owner_(owner) {
        setObjectName(QStringLiteral("markdown.diagram.canvas"));
        // Qt no longer clears the background for this widget, so paintEvent has to cover its whole
        // rectangle first, as its fillRect does.
        setAttribute(Qt::WA_OpaquePaintEvent);
    }
    MarkdownDiagramCanvas* owner() const { return owner_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), owner_->ground_);
        if (owner_->picture_.isNull()) {
            QFont font = painter.font();
            font.setPixelSize(12);
            painter.setFont(font);
            painter.setPen(owner_->messageColour_);
            // Over the visible part, so the message stays in view however the canvas is scrolled.
            const QRect visible = visibleRegion().boundingRect();
            // An empty visible region would leave no rectangle to centre in, hence the fall back
            // to the whole widget.
            painter.drawText(visible.isEmpty() ? rect() : visible, Qt::AlignCenter | Qt::TextWordWrap, owner_->message_);
            return;
        }
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.setRenderHint(QPainter::Antialiasing);
        const QPointF origin = owner_->pictureOrigin();
        // Drawing into a rectangle of size_ scales the pixels: an 800 pixel wide image with a size
        // of 400 points fills 400 points.
        painter.drawImage(QRectF(origin, owner_->size_), owner_->picture_);
        // Edges along their path, other elements around their outlines.
        painter.translate(origin);
        for (const md::MarkdownDiagramTarget& target : owner_->highlighted_) {
            const bool edge = target.kind == QLatin1String("edge");
            painter.setPen(QPen(md::MarkdownTheme::systemBlueColor(), edge ? 3 : 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            // An edge is one open path and becomes a list of one; other kinds may bring several
            // contours. Both are in picture coordinates, which the translate above turns into
            // canvas ones.
            const QList<QList<QPointF>> lines = edge ? QList<QList<QPointF>>{target.points} : target.contours;
            for (const QList<QPointF>& line : lines)
                if (!line.isEmpty()) painter.drawPolyline(line.constData(), int(line.size()));
        }
    }

private:
    MarkdownDiagramCanvas* owner_;
};

// Screen readers meet the picture as an image whose value lists the labels of the outlined elements.
class DiagramImageAccessible final : public QAccessibleWidget {
public:
    DiagramImageAccessible(QWidget* view, MarkdownDiagramCanvas* owner)
        : QAccessibleWidget(view, QAccessible::Graphic), owner_(owner) {}
    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Value) return owner_ ? owner_->accessibleValue() : QString();
        return QAccessibleWidget::text(kind);
    }

private:
    MarkdownDiagramCanvas* owner_;  // the image view's parent scroll area, which outlives it
};

// Qt offers objects of other classes to this factory too; the null answer leaves those to the
// other factories.
QAccessibleInterface* diagramImageAccessibleFactory(const QString&, QObject* object) {
    auto* view = dynamic_cast<MarkdownDiagramImageView*>(object);
    return view ? new DiagramImageAccessible(view, view->owner()) : nullptr;
}

MarkdownDiagramCanvas::MarkdownDiagramCanvas(QWidget* parent) : QScrollArea(parent) {
    setObjectName(QStringLiteral("markdown.diagram.preview"));
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(false);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setMinimumSize(120, 80);
    // The factory is global to the process, so the static initialiser installs it with the first
    // canvas and not again for later ones.
    static const bool accessibleImage = [] {
        QAccessible::installFactory(diagramImageAccessibleFactory);
        return true;
    }();
    Q_UNUSED(accessibleImage);
    canvas_ = new MarkdownDiagramImageView(this);
    // The scroll area takes ownership of the view here, which is why it was created without a
    // parent.
    setWidget(canvas_);
    retranslateOnLanguageChange(canvas_, [this] {
        canvas_->setAccessibleName(QString::fromStdString(L10n::localizedString("markdown.diagram.preview", L10n::currentLanguageCode())));
    });
    // Rounded to 9 points with a faint line inside, over the scroll bars too.
    new MarkdownPaneOutline(this, 9, 0.12);
}

// Half the spare room, but at least the margin. A 200 wide picture starts at 100 in a 400 wide
// canvas, and at 12 in one of 224, the narrowest that fit allows for it.
QPointF MarkdownDiagramCanvas::pictureOrigin() const {
    const QSizeF picture = picture_.isNull() ? QSizeF() : size_;
    return {std::max((canvas_->width() - picture.width()) / 2, kMargin), std::max((canvas_->height() - picture.height()) / 2, kMargin)};
}

void MarkdownDiagramCanvas::setPreview(const QImage& picture, QSizeF size, const QList<md::MarkdownDiagramTarget>& highlighted,
                                 const QString& message, const QColor& ground, const QColor& messageColour) {
    // Compared before highlighted_ is overwritten below; afterwards the old targets are gone.
    const bool targetsChanged = highlighted != highlighted_;
    picture_ = picture;
    // Without a usable size the pixels are divided by the device pixel ratio: 800 pixels at ratio
    // 2 give 400 points.
    size_ = size.isEmpty() ? QSizeF(picture.size()) / std::max<qreal>(picture.devicePixelRatio(), 1) : size;
    highlighted_ = highlighted;
    message_ = message;
    ground_ = ground;
    messageColour_ = messageColour;
    // Every lit element has its place in the value, an unlabelled edge too.
    QStringList labels;
    for (const auto& target : highlighted_) labels << target.label;
    const QString value = labels.join(QStringLiteral(", "));
    if (value != accessibleValue_) {
        accessibleValue_ = value;
        QAccessibleValueChangeEvent event(canvas_, value);
        QAccessible::updateAccessibility(&event);
    }
    QPalette colours = viewport()->palette();
    colours.setColor(QPalette::Window, ground_);
    viewport()->setPalette(colours);
    fit();
    canvas_->update();
    // Runs from the event loop, after this call has returned, and reads the targets stored by
    // then. With `this` as context the call is dropped if the canvas is destroyed first. Unchanged
    // targets leave the user's own scrolling alone.
    if (targetsChanged) QMetaObject::invokeMethod(this, [this] { scrollToHighlight(); }, Qt::QueuedConnection);
}

// The canvas fills the viewport or grows past it. In a 300 wide viewport a 200 wide picture gives
// 300, and a 290 wide one gives 290 + 24 = 314, which scrolls.
void MarkdownDiagramCanvas::fit() {
    const QSizeF picture = picture_.isNull() ? QSizeF() : size_;
    const QSize room = viewport()->size();
    const QSize wanted(int(std::ceil(std::max<double>(room.width(), picture.width() + 2 * kMargin))),
                       int(std::ceil(std::max<double>(room.height(), picture.height() + 2 * kMargin))));
    if (canvas_->size() != wanted) canvas_->resize(wanted);
}

void MarkdownDiagramCanvas::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    // The area does not resize its widget by itself, so a new viewport size has to be fitted here.
    fit();
}

void MarkdownDiagramCanvas::scrollToHighlight() {
    if (highlighted_.isEmpty() || picture_.isNull()) return;
    QRectF wanted;
    // Uniting with the empty starting rectangle yields the first target's own, so no special first
    // case is needed.
    for (const auto& target : highlighted_) wanted = wanted.united(target.rect);
    wanted = wanted.translated(pictureOrigin()).adjusted(-kHighlightRoom, -kHighlightRoom, kHighlightRoom, kHighlightRoom);
    // The least scrolling that brings the rectangle into view (its top left first when it is larger).
    const auto bring = [](QScrollBar* bar, double low, double high, int visible) {
        const int value = bar->value();
        if (low >= value && high <= value + visible) return;
        // With 300 visible from 0, a span of 350 to 420 scrolls to 420 - 300 = 120. A span that
        // starts before the view, or is longer than it, goes to its low end; the scroll bar clamps
        // values outside its range.
        bar->setValue(high - low > visible || low < value ? int(std::floor(low)) : int(std::ceil(high)) - visible);
    };
    bring(horizontalScrollBar(), wanted.left(), wanted.right(), viewport()->width());
    bring(verticalScrollBar(), wanted.top(), wanted.bottom(), viewport()->height());
}

}  // namespace tessaril::ui::editor
