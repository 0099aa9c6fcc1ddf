#pragma once

#include <QLabel>
#include <QPainterPath>

class QPainter;

// The save indicator at the end of the note toolbar: the save state as a short text or, while a save runs, a
// small spinner in its place. Its width is that of the wider of the saved and unsaved texts in the interface
// language, so that saving never moves the toolbar. Main thread only.
namespace tessaril::ui::editor {

class MarkdownSaveStatusView final : public QLabel {
    Q_OBJECT
public:
    explicit MarkdownSaveStatusView(QWidget* parent = nullptr);
    // The text is already localised; while saving it keeps its place but is not drawn.
    void setStatus(bool isSaving, const QString& text);
    bool isSaving() const { return saving_; }  // test seam
    bool isSpinning() const { return timer_ != 0; }  // test seam
    // The width for the current interface language: the wider reference text, rounded up, plus 2.
    static int referenceWidth(const QFont& font);

protected:
    void paintEvent(QPaintEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void updateSpinner();
    void updateWidth();
    bool saving_ = false;
    int angle_ = 0;
    int timer_ = 0;
};

// The tidy-text icon (three lines of text, a dot and a tick), designed on a 64 × 64 grid and scaled uniformly
// into the middle of `rect`, limited by its shorter side. Open strokes only: it is never filled.
QPainterPath organizeTextGlyphPath(const QRectF& rect);

}  // namespace tessaril::ui::editor
