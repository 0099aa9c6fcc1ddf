#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QPainterPath>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <QMenu>

// The zoom row shared by the document viewers (PDF bottom bar, presentations, word documents): a fit button,
// a step down, a percentage menu button and a step up. The row reports every request through callbacks; the
// viewer owns the zoom value and passes it back in. Also the three small line glyphs drawn in code (fit to
// window, thumbnails toggle, notes toggle) and the small icon button of these bars with its hover fill.
namespace tessaril::ui {

// A closed range of zoom factors (1.0 = 100 %).
struct ZoomRange {
    double lower = 0.5;
    double upper = 4.0;
    double clamp(double value) const { return std::min(std::max(value, lower), upper); }
    bool contains(double value) const { return lower <= value && value <= upper; }
};

// The zoom as a whole percentage followed by "%" (halves rounded away from zero): 0.625 gives "63%".
QString zoomPercentTitle(double zoom);
// One step of the row's buttons (±0.25), clamped to the range; a step from outside lands on the nearer bound.
double zoomStepDown(double zoom, ZoomRange range);
double zoomStepUp(double zoom, ZoomRange range);
// The percentages the zoom menu lists for a range, in menu order (5 … 800, those inside the range).
std::vector<int> zoomMenuPercentages(ZoomRange range);

// The glyphs: paths in a 16 × 16 space (origin top-left, y down), turned into their stroked outline (width 1,
// miter limit 10) and filled in the primary foreground colour.
QPainterPath fitWindowGlyphPath();
QPainterPath presentationThumbnailsGlyphPath(bool showsThumbnails);
QPainterPath presentationNotesGlyphPath(bool showsNotes);
// Fills a glyph's outline centred in `frame` (16 × 16).
void paintFitWindowGlyph(QPainter& painter, const QRectF& frame, const QColor& color);
void paintPresentationThumbnailsGlyph(QPainter& painter, const QRectF& frame, bool showsThumbnails, const QColor& color);
void paintPresentationNotesGlyph(QPainter& painter, const QRectF& frame, bool showsNotes, const QColor& color);

// The hover highlight of the small plain controls (viewer bars, editor toolbar buttons, outline rows): a
// continuous-corner rounded rectangle of radius 7 over `frame`, filled with the control's label colour at 10 %.
QPainterPath presentationControlHoverShape(const QRectF& frame);
void paintPresentationControlHover(QPainter& painter, const QRectF& frame, const QColor& labelColor);

// The small icon button of the viewer bars: a label (a glyph painter or a symbol) centred in a 30 × 28 frame
// whose whole area takes clicks, the arrow cursor, and while hovered a rounded background (radius 7) in the
// label colour at 10 %. The tooltip is also the accessible name.
class PresentationControlButton : public QAbstractButton {
    Q_OBJECT
public:
    using GlyphPainter = std::function<void(QPainter&, const QRectF& frame, const QColor& color)>;

    PresentationControlButton(const QString& objectName, GlyphPainter glyph, QWidget* parent = nullptr);
    PresentationControlButton(const QString& objectName, const std::string& symbol, QWidget* parent = nullptr);

    void setTooltipText(const QString& text);
    // The symbol's size (14 unless set) and stroke (the set's own unless set): a light symbol has a thinner one.
    void setSymbolStyle(double size, double strokeWidth);
    bool isHovered() const { return hovering_; }
    QSize sizeHint() const override { return {30, 28}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    GlyphPainter glyph_;
    std::string symbol_;
    double symbolSize_ = 14;
    double symbolStroke_ = 0;
    bool hovering_ = false;
};

// The compact percentage button: shows the owner's title ("100%"), pops up a menu of fixed percentages 4 pixels
// above itself, and steps the zoom by 0.25 on Ctrl+= (or Ctrl++) and Ctrl+- pressed anywhere in its window
// while it is enabled and shown. The title changes only when the owner passes the new zoom back in.
class ZoomMenuButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit ZoomMenuButton(QWidget* parent = nullptr);
    ~ZoomMenuButton() override;

    std::function<void(double)> onSetZoom;
    double currentZoom = 1.0;
    ZoomRange zoomRange;

    bool isHovering() const { return hovering_; }  // test seam
    // Builds and pops up the menu (the button's click); its objectName is objectName() + ".menu" and each
    // entry carries its percentage as data. Returns the menu (open until chosen or dismissed).
    QMenu* openMenu();
    QMenu* menu() const { return menu_.data(); }  // test seam
    QSize sizeHint() const override { return {56, 28}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The step a key event asks for (+1, −1), or 0 when it is none of the shortcuts or not ours to take.
    int shortcutStep(QObject* watched, const QKeyEvent* event) const;
    void selectZoom(int percent);
    void refreshHover();

    bool hovering_ = false;
    QPointer<QMenu> menu_;
};

// The zoom row (horizontal, centred, spacing 5): fit, zoom out, percentage menu (56 × 28), zoom in. Children are
// named idPrefix + ".fit", ".zoomOut", ".zoom", ".zoomIn". Disabling the row disables every control; zoom out
// is also disabled at or below the lower bound and zoom in at or above the upper one.
class DocumentZoomControls : public QWidget {
    Q_OBJECT
public:
    DocumentZoomControls(const QString& idPrefix, QWidget* parent = nullptr);

    // The callbacks: a fit request and a requested new zoom.
    std::function<void()> onReset;
    std::function<void(double)> onSetZoom;

    void setZoom(double zoom);
    double zoom() const { return zoom_; }  // test seam
    void setZoomRange(ZoomRange range);
    // Titles already localised by the caller: the fit button's and the percentage menu's.
    void setResetTitle(const QString& title);
    void setZoomTitle(const QString& title);
    // Re-reads the zoom-out and zoom-in tooltips in the current language.
    void retranslate();

protected:
    void changeEvent(QEvent* event) override;

private:
    void refresh();

    double zoom_ = 1.0;
    ZoomRange range_;
    PresentationControlButton* fit_ = nullptr;
    PresentationControlButton* zoomOut_ = nullptr;
    ZoomMenuButton* menu_ = nullptr;
    PresentationControlButton* zoomIn_ = nullptr;
};

}  // namespace tessaril::ui
