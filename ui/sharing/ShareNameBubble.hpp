#pragma once

#include <QPainterPath>
#include <QWidget>

// The speech bubble under a share name field that says what is wrong with the typed name: a soft error
// fill, a red outline and a red message, with a short tail pointing up at the field. The caller decides the
// message, when it shows and where it stands. Main thread only.
namespace tessaril::ui {

class ShareNameValidationBubble final : public QWidget {
    Q_OBJECT
public:
    static constexpr int tailHeight = 11;
    static constexpr int maximumWidth = 230;

    explicit ShareNameValidationBubble(QWidget* parent = nullptr);
    void setMessage(const QString& message);
    const QString& message() const { return message_; }  // test seam
    // The outline in `rect`: 16-point corners drawn as quadratic curves, the tail's tip at 72 % of the width
    // on the top edge, its feet at 65 % and 77 % on the body's top, 11 points lower.
    static QPainterPath bubblePath(const QRectF& rect);
    // The bubble takes the width it is offered up to 230 points, whatever the message's length, and the
    // height the message needs when wrapped within it (20 points inside each side). The widget's size adds
    // room for the shadow.
    QSize sizeForWidth(int offeredWidth) const;
    // The width the caller offers (its field's width); the bubble resizes to it.
    void setOfferedWidth(int width);
    QSize sizeHint() const override { return sizeForWidth(offeredWidth_); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QRect textRect() const;
    QString message_;
    int offeredWidth_ = maximumWidth;
};

// A red 1-point outline with 5-point corners laid over a text field while its text is invalid; it follows
// the field's geometry and lets clicks through.
class ShareFieldErrorOutline final : public QWidget {
    Q_OBJECT
public:
    explicit ShareFieldErrorOutline(QWidget* field);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QWidget* field_;
};

}  // namespace tessaril::ui
