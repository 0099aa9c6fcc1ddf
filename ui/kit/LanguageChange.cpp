/*
 * Runs a callback at once and again on each language change, through an event filter object that
 * the widget owns as its child.
 */
#include "ui/kit/LanguageChange.hpp"

#include <QEvent>

namespace tessaril::ui {

namespace {

class LanguageChangeFollower : public QObject {
public:
    LanguageChangeFollower(QWidget* widget, std::function<void()> apply) : QObject(widget), apply_(std::move(apply)) {
        widget->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == parent() && event->type() == QEvent::LanguageChange) apply_();
        // The event is not consumed, so the widget still handles it itself.
        return false;
    }

private:
    std::function<void()> apply_;
};

}  // namespace

void retranslateOnLanguageChange(QWidget* widget, std::function<void()> apply) {
    // Must come before the move below, which hands the callback over.
    apply();
    new LanguageChangeFollower(widget, std::move(apply));
}

}  // namespace tessaril::ui
