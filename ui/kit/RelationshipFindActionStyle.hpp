#pragma once

#include <QAbstractButton>
#include <QColor>

#include <string>

// The icon button of the app's find bars (the graph's and trash's name finder, the document find bar): a
// 12-point symbol centred in a 24 × 24 frame on a rounded fill (radius 6) of the accent colour at 16 % while
// pressed, else the primary colour at 10 % while hovered and 4.5 % at rest; the symbol is accent while
// pressed and secondary otherwise. The button tracks its own hover state from enter and leave events; the
// tooltip (below the button) is also its accessible name. Main thread only.
namespace tessaril::ui {

class RelationshipFindActionButton final : public QAbstractButton {
    Q_OBJECT
public:
    RelationshipFindActionButton(std::string symbol, const QString& label, QWidget* parent = nullptr);

    void setSymbol(const std::string& symbol);
    const std::string& symbol() const { return symbol_; }  // test seam
    bool isHovered() const { return hovered_; }  // test seam
    // The colours as they are painted now.
    QColor backgroundColor() const;
    QColor foregroundColor() const;

    QSize sizeHint() const override { return {24, 24}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    std::string symbol_;
    bool hovered_ = false;
};

}  // namespace tessaril::ui
