#pragma once

#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainter>
#include <QPolygonF>
#include <QPainterPath>
#include <QStringList>
#include <QTransform>
#include <QWidget>

#include <cmath>
#include <vector>

// A paint device that keeps the outline of every path, rounded rectangle and rectangle painted on it, in
// device coordinates, so a view test can ask which shape a view filled or stroked; pictures are kept as the
// rectangles they fill, and the runs of text in painting order. Render a widget into it
// (`widget.render(&paths)`) or paint on it.
namespace tessaril::test {

class PaintedPaths final : public QPaintDevice {
public:
    struct Painted {
        QPainterPath path;  // device coordinates
        bool filled = false;
        bool stroked = false;
        QColor fill;    // the brush's colour when filled
        QColor stroke;  // the pen's colour when stroked
    };

    explicit PaintedPaths(QSize size) : size_(size), engine_(this) {}
    ~PaintedPaths() override = default;

    QPaintEngine* paintEngine() const override { return &engine_; }
    const std::vector<Painted>& painted() const { return painted_; }
    // Where pictures (pixmaps and images, symbols among them) were drawn, in device coordinates.
    const std::vector<QRectF>& pictures() const { return pictures_; }
    // The runs of text painted, in painting order.
    const QStringList& texts() const { return texts_; }

    // The painted shapes whose bounds match `bounds` within a quarter point.
    std::vector<Painted> paintedWithin(const QRectF& bounds) const {
        std::vector<Painted> found;
        for (const auto& p : painted_) {
            const QRectF b = p.path.boundingRect();
            if (std::abs(b.left() - bounds.left()) < 0.25 && std::abs(b.top() - bounds.top()) < 0.25 &&
                std::abs(b.right() - bounds.right()) < 0.25 && std::abs(b.bottom() - bounds.bottom()) < 0.25)
                found.push_back(p);
        }
        return found;
    }

    // True when the two outlines have the same elements at the same places (within 0.01 point).
    static bool sameOutline(const QPainterPath& a, const QPainterPath& b) {
        if (a.elementCount() != b.elementCount()) return false;
        for (int i = 0; i < a.elementCount(); ++i) {
            const auto ea = a.elementAt(i);
            const auto eb = b.elementAt(i);
            if (ea.type != eb.type || std::abs(ea.x - eb.x) > 0.01 || std::abs(ea.y - eb.y) > 0.01) return false;
        }
        return true;
    }

protected:
    int metric(PaintDeviceMetric metric) const override {
        switch (metric) {
        case PdmWidth: return size_.width();
        case PdmHeight: return size_.height();
        case PdmWidthMM: return size_.width() * 254 / 960;
        case PdmHeightMM: return size_.height() * 254 / 960;
        case PdmNumColors: return 0x7fffffff;
        case PdmDepth: return 32;
        case PdmDpiX:
        case PdmDpiY:
        case PdmPhysicalDpiX:
        case PdmPhysicalDpiY: return 96;
        case PdmDevicePixelRatio: return 1;
        case PdmDevicePixelRatioScaled: return static_cast<int>(devicePixelRatioFScale());
        default: return 0;
        }
    }

private:
    class Engine final : public QPaintEngine {
    public:
        explicit Engine(PaintedPaths* owner) : QPaintEngine(QPaintEngine::AllFeatures), owner_(owner) {}
        bool begin(QPaintDevice*) override { return true; }
        bool end() override { return true; }
        Type type() const override { return QPaintEngine::User; }
        void updateState(const QPaintEngineState& state) override {
            if (state.state() & DirtyTransform) transform_ = state.transform();
            if (state.state() & DirtyPen) pen_ = state.pen();
            if (state.state() & DirtyBrush) brush_ = state.brush();
        }
        void drawPath(const QPainterPath& path) override { keep(path); }
        void drawRects(const QRectF* rects, int count) override {
            for (int i = 0; i < count; ++i) {
                QPainterPath path;
                path.addRect(rects[i]);
                keep(path);
            }
        }
        void drawRects(const QRect* rects, int count) override {
            for (int i = 0; i < count; ++i) {
                QPainterPath path;
                path.addRect(QRectF(rects[i]));
                keep(path);
            }
        }
        void drawPolygon(const QPointF* points, int count, PolygonDrawMode) override {
            QPolygonF polygon;
            for (int i = 0; i < count; ++i) polygon << points[i];
            QPainterPath path;
            path.addPolygon(polygon);
            keep(path);
        }
        void drawPolygon(const QPoint*, int, PolygonDrawMode) override {}
        void drawPixmap(const QRectF& rect, const QPixmap&, const QRectF&) override {
            owner_->pictures_.push_back(transform_.mapRect(rect));
        }
        void drawTextItem(const QPointF&, const QTextItem& item) override { owner_->texts_.push_back(item.text()); }
        void drawImage(const QRectF& rect, const QImage&, const QRectF&, Qt::ImageConversionFlags) override {
            owner_->pictures_.push_back(transform_.mapRect(rect));
        }

    private:
        void keep(const QPainterPath& path) {
            const bool filled = brush_.style() != Qt::NoBrush && brush_.color().alpha() > 0;
            const bool stroked = pen_.style() != Qt::NoPen && pen_.color().alpha() > 0;
            if (!filled && !stroked) return;
            owner_->painted_.push_back({transform_.map(path), filled, stroked, filled ? brush_.color() : QColor(),
                                       stroked ? pen_.color() : QColor()});
        }
        PaintedPaths* owner_;
        QTransform transform_;
        QPen pen_;
        QBrush brush_;
    };

    QSize size_;
    mutable Engine engine_;
    std::vector<Painted> painted_;
    std::vector<QRectF> pictures_;
    QStringList texts_;
};

}  // namespace tessaril::test
