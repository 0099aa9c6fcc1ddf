#pragma once

#include <QDropEvent>
#include <QFont>
#include <QGraphicsEffect>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVariantAnimation>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "graph/scene/SceneGeometry.hpp"
#include "localization/L10n.hpp"
#include "ui/graph/LinksPageView.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/Glass.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"

// Helpers private to the Links page view's own files: texts from the string tables, the glass box and the
// icon buttons of the floating controls, labels, and the graph items a drop carries. Main thread.
namespace tessaril::ui::links::view_detail {

using namespace palette;

inline QString qs(const std::string& text) {
    return QString::fromStdString(text);
}
inline QString text(const char* key) {
    return qs(L10n::localizedString(key, L10n::currentLanguageCode()));
}
inline QString templated(const char* key, const std::vector<std::string>& arguments) {
    return qs(L10n::fillPlaceholders(L10n::localizedTemplate(key, L10n::currentLanguageCode(), arguments),
                                     arguments));
}

inline QPainterPath roundedPath(const QRectF& rect, double radius) {
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    return path;
}

// A painted glass background for a floating control, with continuous corners (a capsule for a negative radius).
class GlassBox : public QWidget {
public:
    GlassBox(const char* name, double radius, QWidget* parent) : QWidget(parent), radius_(radius) {
        setObjectName(name);
        setAttribute(Qt::WA_TranslucentBackground);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const double r = radius_ < 0 ? height() / 2.0 : radius_;
        paintGlass(p, continuousRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), r),
                   themePanelSurfaceColor(), GlassRole::floating);
    }

private:
    double radius_;
};

// A layer drawn at a scale about its centre and at an opacity: the out-of-view notice comes and goes so.
class ScaleFadeEffect : public QGraphicsEffect {
public:
    using QGraphicsEffect::QGraphicsEffect;
    void set(double scale, double opacity) {
        if (scale == scale_ && opacity == opacity_) return;
        scale_ = scale;
        opacity_ = opacity;
        update();
    }
    double scale() const { return scale_; }  // test seam
    double opacity() const { return opacity_; }  // test seam

protected:
    void draw(QPainter* painter) override {
        QPoint offset;
        const QPixmap picture = sourcePixmap(Qt::LogicalCoordinates, &offset, QGraphicsEffect::PadToEffectiveBoundingRect);
        const QPointF centre = sourceBoundingRect(Qt::LogicalCoordinates).center();
        painter->save();
        painter->setOpacity(painter->opacity() * opacity_);
        painter->setRenderHint(QPainter::SmoothPixmapTransform);
        painter->translate(centre);
        painter->scale(scale_, scale_);
        painter->translate(-centre);
        painter->drawPixmap(offset, picture);
        painter->restore();
    }

private:
    double scale_ = 1;
    double opacity_ = 1;
};

// The "1:1" button of the zoom cluster: its text in tertiary grey at rest, secondary under the pointer and
// quaternary while the view already is at its original scale (disabled).
class ScaleTextButton : public QPushButton {
public:
    ScaleTextButton(const char* name, const QString& caption, QWidget* parent) : QPushButton(caption, parent) {
        setObjectName(name);
        setFixedSize(28, 28);
        setFlat(true);
        setFont(uiFont(13, QFont::Medium));
        setCursor(Qt::PointingHandCursor);
        setAttribute(Qt::WA_Hover);
    }
    bool isHovered() const { return hovered_; }  // test seam
    QColor currentColor() const {
        if (!isEnabled()) return quaternaryText();
        return hovered_ ? secondaryText() : tertiaryText();
    }

protected:
    void enterEvent(QEnterEvent* event) override {
        hovered_ = true;
        update();
        QPushButton::enterEvent(event);
    }
    void leaveEvent(QEvent* event) override {
        hovered_ = false;
        update();
        QPushButton::leaveEvent(event);
    }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::TextAntialiasing);
        p.setFont(font());
        p.setPen(currentColor());
        p.drawText(rect(), Qt::AlignCenter, text());
    }

private:
    bool hovered_ = false;
};

// A plain button that draws one symbol of the bundled set centred in its square: `hover` while the pointer is
// over it, `rest` otherwise (the floating controls' tertiary grey unless told), and a faint grey while
// disabled; it swells by `hoverScale` under the pointer.
class SymbolButton : public QPushButton {
public:
    SymbolButton(const char* name, const char* symbol, double size, const QString& tip, QWidget* parent,
                 std::function<QColor()> rest = [] { return tertiaryText(); },
                 std::function<QColor()> hover = [] { return secondaryText(); }, double hoverScale = 1)
        : QPushButton(parent),
          symbol_(symbol),
          size_(size),
          rest_(std::move(rest)),
          hover_(std::move(hover)),
          hoverScale_(hoverScale) {
        setObjectName(name);
        setFixedSize(28, 28);
        setFlat(true);
        setToolTip(tip);
        if (!tip.isEmpty()) setAccessibleName(tip);
        setCursor(Qt::PointingHandCursor);
        setAttribute(Qt::WA_Hover);
    }
    // Whether the swell under the pointer is skipped to its end (reduced motion).
    std::function<bool()> reduceMotion;
    const char* symbol() const { return symbol_; }  // test seam
    double symbolSize() const { return size_; }  // test seam
    double drawnScale() const { return scale_; }  // test seam
    bool isHovered() const { return hovered_; }  // test seam
    QColor currentColor() const {
        if (!isEnabled()) return withOpacity(secondaryText(), 0.35);
        return hovered_ ? hover_() : rest_();
    }

protected:
    void enterEvent(QEnterEvent* event) override {
        hovered_ = true;
        swell(hoverScale_);
        QPushButton::enterEvent(event);
    }
    void leaveEvent(QEvent* event) override {
        hovered_ = false;
        swell(1);
        QPushButton::leaveEvent(event);
    }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        Symbols::paint(p, QRectF(rect()), symbol_, size_ * (isEnabled() ? scale_ : 1), currentColor());
    }
    // The swell eases out over 0.14 s.
    void swell(double target) {
        if (!swell_) {
            swell_ = new QVariantAnimation(this);
            swell_->setDuration(140);
            swell_->setEasingCurve(QEasingCurve::OutQuad);
            QObject::connect(swell_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
                scale_ = value.toDouble();
                update();
            });
        }
        swell_->stop();
        if (target == scale_ || (reduceMotion && reduceMotion())) {
            scale_ = target;
            update();
            return;
        }
        swell_->setStartValue(scale_);
        swell_->setEndValue(target);
        swell_->start();
    }

private:
    const char* symbol_;
    double size_;
    std::function<QColor()> rest_;
    std::function<QColor()> hover_;
    double hoverScale_;
    bool hovered_ = false;
    double scale_ = 1;
    QVariantAnimation* swell_ = nullptr;
};

inline QLabel* label(const char* name, const QString& value, double size, QWidget* parent,
                     QFont::Weight weight = QFont::Normal) {
    auto* result = new QLabel(value, parent);
    result->setObjectName(name);
    result->setFont(uiFont(size, weight));
    return result;
}

inline std::optional<std::vector<std::string>> droppedGraphItems(const QMimeData* mime) {
    if (!mime || !mime->hasFormat(kGraphItemsMime)) return std::nullopt;
    return graph::graphItemIDs(mime->data(kGraphItemsMime).toStdString());
}

// A collection answers graph items with a copy when they come from elsewhere, with a move when it reorders
// items already in it, and refuses them otherwise.
inline void proposeGraphDrop(QDropEvent* event, bool incoming, bool allowsReorder) {
    const Qt::DropAction action = incoming ? Qt::CopyAction : allowsReorder ? Qt::MoveAction : Qt::IgnoreAction;
    if (action == Qt::IgnoreAction) return event->ignore();
    if (event->possibleActions() & action) {
        event->setDropAction(action);
        event->accept();
    } else {
        event->acceptProposedAction();
    }
}

}  // namespace tessaril::ui::links::view_detail
