#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <limits>

class QAbstractButton;
class QPainter;
class QRect;
class QRectF;

// The frame every in-window modal is drawn in: a dimmed backdrop over the whole window, a centred rounded
// panel with a hairline border and a soft shadow, an optional drag strip along the panel's top edge, a
// registration with the modal close coordinator (priority = the layer's z) and a tooltip scope of its own.
// The overlay fills its parent (the root view) and lays the panel out itself.
//
// Main thread only.
namespace tessaril::ui {

class ModalCloseShortcutHost;

struct StandardModalOptions {
    std::function<void()> onDismiss;       // a click on the backdrop; Ctrl+W when onCommandClose is absent
    int closePriority = 0;
    std::function<void()> onCommandClose;  // Ctrl+W and the close command, when given
    // Required: every modal gives its own size; the overlay refuses options without one.
    double width = std::numeric_limits<double>::quiet_NaN();
    double maxHeight = std::numeric_limits<double>::quiet_NaN();
    bool usesContentHeight = false;
    bool constrainsToViewport = false;
    bool isDraggable = false;
    double dragSidebarWidth = 0;
};

class StandardModalOverlay : public QWidget {
    Q_OBJECT
public:
    // Takes ownership of `content`, which fills the panel. Throws std::invalid_argument when the options give
    // no finite, non-negative width or maxHeight.
    StandardModalOverlay(StandardModalOptions options, QWidget* content, QWidget* parent);
    ~StandardModalOverlay() override;

    QWidget* panel() const { return panel_; }  // test seam
    QWidget* content() const { return content_; }  // test seam
    // Puts `content` in the panel in place of the current one (deleted), keeping the frame, its position and
    // its tooltip scope: a sheet whose body changes stays the same sheet.
    void setContent(QWidget* content);
    const QString& tooltipScopeID() const { return scopeID_; }  // test seam
    // The panel's frame for the overlay's current size.
    QRect panelGeometry() const;
    const StandardModalOptions& options() const { return options_; }
    // Frames that follow the window's size (the link picker) set the panel's width and height again.
    void setPanelSize(double width, double maxHeight);

    // The drag strip (nullptr unless draggable).
    QWidget* dragStrip() const { return dragStrip_; }  // test seam

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    friend class ModalDragStrip;
    QSizeF effectiveSize() const;
    QPointF clampedOffset(QPointF offset) const;
    void layoutPanel();
    void endScope();

    StandardModalOptions options_;
    QWidget* panel_;
    QWidget* content_;
    QWidget* dragStrip_ = nullptr;
    ModalCloseShortcutHost* closeHost_;
    QString scopeID_;
    QPointF dragOffset_;
    QPointF dragTranslation_;
    bool scopeOpen_ = false;
    bool pressOnBackdrop_ = false;
};


// A footer button: primary (accent fill, white text) or secondary (chrome fill, border), at least 90 × 36.
QAbstractButton* makeModalActionButton(const QString& title, bool isPrimary, QWidget* parent = nullptr);
// Gives a footer button a new title, and the width that title needs.
void setModalActionButtonTitle(QAbstractButton* button, const QString& title);
// The red footer button of destructive actions.
QAbstractButton* makeModalDestructiveActionButton(const QString& title, QWidget* parent = nullptr);
// The "xmark" close button of a panel header (32 × 32, 6 pixels right of where the header's layout puts it).
QAbstractButton* makeModalCloseButton(const QString& accessibilityLabel, QWidget* parent = nullptr);

// The dimmed backdrop of a modal panel and the panel's soft shadow (black at 0.16, about 24 of blur, 10 down),
// painted by the overlay that holds the panel.
void paintModalBackdrop(QPainter& painter, const QRect& overlay, const QRectF& panel, double cornerRadius);

}  // namespace tessaril::ui
