#pragma once

#include <QColor>
#include <QRectF>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <vector>

// The transparent overlay that marks the lines being read aloud: soft rounded boxes that glow with the
// loudness of the voice while following the audio. Clicks and wheel turns pass through to the view beneath.
// Main thread only.
namespace tessaril::ui {

class DocumentSpeechHighlightView : public QWidget {
    Q_OBJECT
public:
    explicit DocumentSpeechHighlightView(QWidget* parent = nullptr);

    void setHighlightRects(std::vector<QRectF> rects);
    const std::vector<QRectF>& highlightRects() const { return highlightRects_; }  // test seam
    void setHighlightColor(const QColor& color);
    QColor highlightColor() const { return highlightColor_; }
    void setAudioLevelProvider(std::function<double()> provider) { audioLevelProvider_ = std::move(provider); }
    // Following: a 1/30 s timer moves the glow towards the audio level; off: no timer and no glow.
    void setFollowsAudio(bool follows);
    bool followsAudio() const { return followsAudio_; }  // test seam
    bool glowTimerRunning() const { return animationTimer_.isActive(); }  // test seam
    double glowLevel() const { return glowLevel_; }  // test seam
    // One step of the glow (the timer's action).
    void glowTick();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<QRectF> highlightRects_;
    QColor highlightColor_ = QColor::fromRgbF(0.38f, 0.68f, 1.0f);
    std::function<double()> audioLevelProvider_;
    bool followsAudio_ = false;
    QTimer animationTimer_;
    double glowLevel_ = 0;
};

}  // namespace tessaril::ui
