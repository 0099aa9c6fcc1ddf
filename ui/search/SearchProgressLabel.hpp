#pragma once

#include <QWidget>

#include <memory>
#include <vector>

#include "platform/Clock.hpp"

namespace tessaril::platform {
class DelayedCall;
}

// The label that stands in the empty result area while a search runs: a magnifying glass and the progress
// text followed by dots whose count steps through `dotCounts` once a second of the given clock. Its
// accessible name is the text alone.
namespace tessaril::ui {

class SearchProgressLabel final : public QWidget {
    Q_OBJECT
public:
    SearchProgressLabel(const platform::Clock& clock, std::vector<int> dotCounts, QWidget* parent = nullptr);
    ~SearchProgressLabel() override;

    void setText(const QString& text);
    QString text() const { return text_; }  // test seam
    int phase() const { return phase_; }  // test seam
    // The title as painted: the text and the dots of the current phase.
    QString shownText() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void advance();

    const platform::Clock& clock_;
    std::vector<int> dotCounts_;
    QString text_;
    int phase_ = 0;
    std::unique_ptr<platform::DelayedCall> tick_;
};

}  // namespace tessaril::ui
