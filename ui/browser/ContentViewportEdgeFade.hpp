#pragma once

// The fades along the four edges of a page's scrolling content: 24 points at the top, bottom, leading and
// trailing edges, from the theme's chrome colour to the same colour at 0 %, so the content blends into the
// page background in both looks. It covers its parent (following its size), never takes the mouse and is
// left out of the accessibility tree. Main thread.

#include <QColor>
#include <QWidget>

namespace tessaril::ui::browser {

class ContentViewportEdgeFade final : public QWidget {
    Q_OBJECT
public:
    static constexpr int fadeLength = 24;

    explicit ContentViewportEdgeFade(QWidget* parent);
    // The colour the edges fade from: the theme's chrome colour of the current look.
    static QColor edgeColor();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace tessaril::ui::browser
