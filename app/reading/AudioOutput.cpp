/*
 * Plays a speech timeline on the default audio device by letting the Qt sink pull samples when it
 * needs them. start() settles the sample format, then builds the pull device and the sink that
 * reads it; stop() takes the sink down before the device. stop() also runs at the beginning of
 * start(), after a failed start and in the destructor, so at most one sink exists. Pausing and
 * resuming do nothing without a sink.
 */
#include "app/reading/AudioOutput.hpp"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QIODevice>
#include <QMediaDevices>

#include <algorithm>
#include <cmath>
#include <vector>

#include "speech/reading/SpeechTimeline.hpp"

namespace tessaril {

// The device the sink reads: every read renders the next samples of the timeline (float, or 16-bit when the
// output takes no floats).
class AudioOutput::Pull final : public QIODevice {
public:
    Pull(std::shared_ptr<speech::SpeechTimeline> timeline, bool floatSamples)
        : timeline_(std::move(timeline)), float_(floatSamples) {}
    bool isSequential() const override { return true; }
    // A constant 1 MiB, since samples are rendered on demand and there is no stored amount to
    // report; zero would make the device look empty.
    qint64 bytesAvailable() const override { return 1 << 20; }

protected:
    qint64 readData(char* data, qint64 maxSize) override {
        const qint64 frameBytes = float_ ? 4 : 2;
        // Whole frames only: a request for 10 bytes of float samples renders 2 frames and returns
        // 8 bytes.
        const auto frames = static_cast<std::size_t>(maxSize / frameBytes);
        if (frames == 0) return 0;
        if (float_) {
            timeline_->render(reinterpret_cast<float*>(data), frames);
        } else {
            // Resizing keeps the capacity, so later reads of the same or a smaller size do not
            // allocate.
            scratch_.resize(frames);
            timeline_->render(scratch_.data(), frames);
            auto* out = reinterpret_cast<int16_t*>(data);
            // Clamping comes before scaling, because a sample of 1.5 would leave the 16-bit range;
            // it becomes 32767, and -1.0 becomes -32767.
            for (std::size_t i = 0; i < frames; ++i)
                out[i] = static_cast<int16_t>(std::lround(std::clamp(scratch_[i], -1.0f, 1.0f) * 32767.0f));
        }
        return static_cast<qint64>(frames) * frameBytes;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    std::shared_ptr<speech::SpeechTimeline> timeline_;
    bool float_;
    std::vector<float> scratch_;
};

AudioOutput::AudioOutput(std::shared_ptr<speech::SpeechTimeline> timeline, QObject* parent)
    : QObject(parent), timeline_(std::move(timeline)) {}

AudioOutput::~AudioOutput() { stop(); }

bool AudioOutput::start(QString* error) {
    stop();
    const QAudioDevice device = QMediaDevices::defaultAudioOutput();
    if (device.isNull()) {
        if (error) *error = QStringLiteral("no audio output");
        return false;
    }
    QAudioFormat format;
    format.setSampleRate(speech::speechSampleRate);
    format.setChannelCount(1);
    format.setSampleFormat(QAudioFormat::Float);
    // This choice also decides how Pull writes its samples and how many bytes the buffer gets, so
    // the three must agree.
    floatSamples_ = device.isFormatSupported(format);
    if (!floatSamples_) format.setSampleFormat(QAudioFormat::Int16);
    device_ = std::make_unique<Pull>(timeline_, floatSamples_);
    device_->open(QIODevice::ReadOnly);
    // Parented to this object, yet stop() deletes it by hand, so that it is gone before the device
    // it reads.
    sink_ = new QAudioSink(device, format, this);
    // A quarter second of buffer: it carries the output over the moments the reader is busiest (the first
    // audio); a speed change is heard after it.
    sink_->setBufferSize(static_cast<qsizetype>(speech::speechSampleRate / 4) * (floatSamples_ ? 4 : 2));
    connect(sink_, &QAudioSink::stateChanged, this, [this](QAudio::State state) {
        // The timeline always has samples to give (silence past the speech): idle means the refill came late.
        if (state == QAudio::IdleState && sink_ && sink_->error() == QAudio::UnderrunError) {
            ++underruns_;
            emit ranDry();
        }
        if (state == QAudio::StoppedState && sink_ && sink_->error() != QAudio::NoError)
            emit failed(QStringLiteral("audio output error %1").arg(static_cast<int>(sink_->error())));
    });
    sink_->start(device_.get());
    // An underrun this early does not count as a failed start; other errors undo the start.
    if (sink_->error() != QAudio::NoError && sink_->error() != QAudio::UnderrunError) {
        if (error) *error = QStringLiteral("audio output error %1").arg(static_cast<int>(sink_->error()));
        stop();
        return false;
    }
    paused_ = false;
    return true;
}

void AudioOutput::pause() {
    if (!sink_ || paused_) return;
    sink_->suspend();
    paused_ = true;
}

void AudioOutput::resume() {
    if (!sink_ || !paused_) return;
    sink_->resume();
    paused_ = false;
}

void AudioOutput::stop() {
    if (sink_) {
        // Disconnected first, so the state change that stopping causes reaches neither failed()
        // nor ranDry().
        sink_->disconnect(this);
        sink_->stop();
        delete sink_;
        sink_ = nullptr;
    }
    // Only after the sink is deleted, which holds a plain pointer to this device.
    device_.reset();
    paused_ = false;
}

int64_t AudioOutput::playedFrames() const {
    if (!sink_) return 0;
    // Microseconds to frames: at 24 kHz, 500,000 µs give 12,000 frames.
    const auto played = static_cast<int64_t>(sink_->processedUSecs() * speech::speechSampleRate / 1'000'000);
    return std::min(played, timeline_->renderedFrames());
}

}  // namespace tessaril
