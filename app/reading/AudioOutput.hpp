#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>

class QAudioSink;

namespace tessaril::speech {
class SpeechTimeline;
}

// The reading's sound card side: a Qt audio sink (24 kHz mono) that pulls its samples from the reading's
// timeline. Pausing suspends the sink, so the timeline stops where the listener stopped hearing it; the
// played clock is the sink's own. Main thread.
namespace tessaril {

class AudioOutput : public QObject {
    Q_OBJECT
public:
    explicit AudioOutput(std::shared_ptr<speech::SpeechTimeline> timeline, QObject* parent = nullptr);
    ~AudioOutput() override;

    // Opens the default output and starts pulling; false with the reason when no output can be opened.
    bool start(QString* error = nullptr);
    void pause();
    void resume();
    void stop();
    bool isRunning() const { return sink_ != nullptr; }
    bool isPaused() const { return paused_; }  // test seam
    // Output frames played so far (never more than the timeline rendered).
    int64_t playedFrames() const;
    // How often the sound card ran out of samples since this output was made: the process was not given the
    // processor in time to refill the buffer, and the listener heard a gap.
    int underruns() const { return underruns_; }

signals:
    // The output stopped on its own (the device went away).
    void failed(QString message);
    // The sound card ran out of samples (counted in underruns()).
    void ranDry();

private:
    class Pull;
    std::shared_ptr<speech::SpeechTimeline> timeline_;
    std::unique_ptr<Pull> device_;
    QAudioSink* sink_ = nullptr;
    bool paused_ = false;
    bool floatSamples_ = true;
    int underruns_ = 0;
};

}  // namespace tessaril
