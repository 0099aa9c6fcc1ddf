#pragma once

#include <QTabBar>

#include <vector>

#include "ui/kit/SegmentTrack.hpp"

// The drawer's content tabs: equal 96 × 28 tabs side by side on a rounded track, the tab bar's own keys,
// focus and screen-reader tabs underneath. The selected tab's highlight slides to a newly chosen tab
// (0.22 s; at once with reduce motion), a hovered unselected tab shows a faint fill, and a tab whose count is
// at least 1 carries a red badge over its title's top-trailing corner. Main thread only.
namespace tessaril::ui {

class ShareContentTabBar : public QTabBar {
    Q_OBJECT
public:
    static constexpr int tabWidth = 96;
    static constexpr int tabHeight = 28;
    static constexpr int inset = 3;       // between the track's edge and the tabs
    static constexpr int spacing = 2;     // between two tabs
    static constexpr int badgeRoom = 8;   // above the track, where a badge may reach

    explicit ShareContentTabBar(QWidget* parent = nullptr);
    // The number a tab's badge shows (none below 1).
    void setBadgeCount(int index, int count);
    int badgeCount(int index) const;
    // A tab's 96 × 28 frame, its title's rectangle and its badge (empty without a badge).
    QRect tabFrame(int index) const;
    QRect titleRect(int index) const;
    QRect badgeRect(int index) const;
    // The tab whose rounded frame (corners of 16) holds `point`, or -1: clicks and hover count only there,
    // not in the track's inset, the gap between tabs, the badge band above or the frame's square corners.
    int tabAtFrame(const QPoint& point) const;
    // Where the selected tab's highlight is drawn now (between two frames while it slides).
    QRectF highlightRect() const { return highlight_.rect(); }  // test seam
    bool isSliding() const { return highlight_.isSliding(); }
    QEasingCurve highlightCurve() const { return highlight_.curve(); }  // test seam
    int highlightDuration() const { return highlight_.duration(); }     // test seam
    int hoveredTab() const { return hovered_; }  // test seam

protected:
    QSize tabSizeHint(int index) const override;
    QSize minimumTabSizeHint(int index) const override { return tabSizeHint(index); }
    void tabLayoutChange() override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void slideTo(int index);
    void setHovered(int index);
    std::vector<int> counts_;
    int hovered_ = -1;
    SegmentHighlightSlide highlight_{this};
};

}  // namespace tessaril::ui
