#pragma once

#include <QStringList>
#include <QWidget>

#include <functional>

#include "ui/kit/SegmentTrack.hpp"

// The app's segmented control: a rounded track (panel surface, radius 16, 3 of padding) with one equal-width
// segment per choice; the chosen segment is a chrome-coloured pill that slides to a newly clicked segment
// (0.22 s, unless the owner turns the slide off), a hovered segment a faint highlight. Titles are shown as given. Disabled: 0.45, no hover, no
// clicks. Keyboard: each segment is a button that Tab reaches, Space or Return presses. Screen readers meet one
// button per segment, named by its title, the chosen one selected. Main thread only.
namespace tessaril::ui {

class AppSegmentedPicker : public QWidget {
    Q_OBJECT
public:
    explicit AppSegmentedPicker(QStringList titles, QWidget* parent = nullptr);

    // -1 marks no segment (a selection that is not among the choices).
    int selection() const { return selection_; }
    void setSelection(int index);
    const QStringList& titles() const { return titles_; }
    // New titles for the same segments (another interface language); the selection stays.
    void setTitles(QStringList titles);
    // What a click on the segment does (the accessibility press and the keyboard's press come here too).
    void choose(int index);
    // Whether a click slides the pill to the new segment (the default) or stands it there at once.
    void setAnimatesSelection(bool animates) { animatesSelection_ = animates; }
    QRectF segmentRect(int index) const;
    const SegmentHighlightSlide& pillSlide() const { return pill_; }  // test seam
    QSize sizeHint() const override;

signals:
    // A click chose a segment (also the one already chosen).
    void selectionChosen(int index);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    void announceSelection();
    void announceFocus();
    int segmentAt(const QPointF& point) const;
    QStringList titles_;
    int selection_ = -1;
    int hovered_ = -1;
    int focused_ = -1;  // the segment the keyboard is on while the picker has the focus
    bool animatesSelection_ = true;
    SegmentHighlightSlide pill_{this};
};

}  // namespace tessaril::ui
