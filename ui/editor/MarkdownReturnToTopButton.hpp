#pragma once

#include <QAbstractButton>

#include <functional>
#include <optional>

// The status bar's return-to-top button: a 30 × 28 chevron that never takes the keyboard focus (the caret
// stays in the note), acts on one click, keeps the arrow cursor and draws its own hover highlight. A press
// counts only when it starts and ends inside the enabled button. Main thread.
namespace tessaril::ui::editor {

class MarkdownReturnToTopNativeButton final : public QAbstractButton {
    Q_OBJECT
public:
    explicit MarkdownReturnToTopNativeButton(std::function<void()> onPress, QWidget* parent = nullptr);

    std::function<void()> onPress;
    bool hovered() const { return hovered_; }  // test seam
    // The tooltip and the accessible name again in the interface language now chosen.
    void retranslate();
    QSize sizeHint() const override { return {30, 28}; }
    // Stands in for the application's active state as the highlight reads it; none reads the application.
    static void setApplicationActiveOverride(std::optional<bool> active);  // test seam

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void pressed();
    static bool applicationActive();
    bool hovered_ = false;
};

}  // namespace tessaril::ui::editor
