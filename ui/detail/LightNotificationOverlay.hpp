#pragma once

#include <QPointer>
#include <QWidget>

#include <map>
#include <set>
#include <vector>
#include <string>

#include "app/documents/LightNotificationCenter.hpp"

// The toasts over the main area's content: one card per visible toast of the shell's centre, oldest at the
// top, stacked at the top-trailing corner (16 from the top and the trailing edge, 4 between cards). A card
// shows the kind's symbol in its colour, the text on at most two lines and a close button; once on screen it
// tells the centre, which starts its entry delay and then its timer. The overlay itself lets every click
// through outside its cards. Every change of the stack is eased out over 0.22 s (0.15 s with reduced motion);
// cards fade and move in from and out to the trailing edge, or only fade with reduced motion. Main thread only.
namespace tessaril::ui {

class LightNotificationCard final : public QWidget {
    Q_OBJECT
public:
    LightNotificationCard(const LightNotification& notification, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    // The text as the card shows it: at most two lines, each within the room left of the close button.
    QStringList shownLines() const;
    // That room, in pixels.
    static int textWidth();

signals:
    void dismissRequested(const QString& id);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string id_;
    LightNotificationKind kind_;
    QString text_;
};

class LightNotificationOverlay final : public QWidget {
    Q_OBJECT
public:
    explicit LightNotificationOverlay(LightNotificationCenter& center, QWidget* parent = nullptr);

    // Places the overlay over `area` (the content surface, in the parent's coordinates).
    void placeOver(const QRect& area);
    QWidget* cardFor(const std::string& id) const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void sync();
    void layoutCards(bool animated = true);

    QPointer<LightNotificationCenter> center_;
    std::map<std::string, QPointer<LightNotificationCard>> cards_;
    // Cards not yet placed: they come in from the trailing edge (a plain fade with reduced motion).
    std::set<std::string> entering_;
    // Dismissed cards fading out; they keep their place in the mask until they are gone.
    std::vector<QPointer<LightNotificationCard>> leaving_;
    QSize laidOutSize_;
};

}  // namespace tessaril::ui
