/*
 * Reads the default microphone through a Qt audio source that lives on a thread of its own, and
 * hands the samples on in reads of a fixed size. The public methods run on the caller's thread and
 * pass their work to the worker with a blocking call, so the source, its device and the pending
 * samples belong to one thread and need no lock. Two things are shared beyond that: the running
 * flag, which is atomic, and the change handler, which the mutex guards.
 */
#include "app/voices/MicrophoneCapture.hpp"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSource>
#include <QIODevice>
#include <QMediaDevices>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <cstring>
#include <vector>

namespace tessaril {

// Owns the Qt source; every member is touched on the capture thread only (running_ excepted).
class MicrophoneCapture::Worker final : public QObject {
public:
    explicit Worker(MicrophoneCapture* owner) : owner_(owner) {}

    // Runs on the capture thread, after the worker has moved there: the watcher and the timer made
    // here belong to that thread, and its event loop delivers their signals.
    void watchDevices() {
        devices_ = new QMediaDevices(this);
        known_ = inputsNow();
        QObject::connect(devices_, &QMediaDevices::audioInputsChanged, this, [this] {
            known_ = inputsNow();
            owner_->configurationChanged();
        });
        // Not every sound system tells of its inputs coming and going (PulseAudio under Qt 6.4 does not): the
        // inputs and the default one are also looked at twice a second.
        auto* look = new QTimer(this);
        look->setInterval(500);
        QObject::connect(look, &QTimer::timeout, this, [this] {
            // The signal handler above stores the new list too, so a change it has reported does
            // not look new at the next tick.
            auto now = inputsNow();
            if (now == known_) return;
            known_ = std::move(now);
            owner_->configurationChanged();
        });
        look->start();
    }

    bool open(int sampleRate, BufferHandler handler, std::string* error) {
        // A start while running ends the old capture first, and its last samples still go to the
        // old handler, which is replaced further down.
        close();
        const QAudioDevice device = QMediaDevices::defaultAudioInput();
        if (device.isNull()) {
            if (error) *error = audioCaptureNoInput;
            return false;
        }
        QAudioFormat format;
        format.setSampleRate(sampleRate);
        format.setChannelCount(1);
        format.setSampleFormat(QAudioFormat::Int16);
        handler_ = std::move(handler);
        source_ = new QAudioSource(device, format, this);
        QObject::connect(source_, &QAudioSource::stateChanged, this, [this](QAudio::State state) {
            // closing_ tells a stop that close() asked for from one that the source made by itself
            // because of an error.
            if (state == QAudio::StoppedState && source_ && source_->error() != QAudio::NoError && !closing_)
                owner_->configurationChanged();
        });
        io_ = source_->start();
        if (!io_ || source_->error() != QAudio::NoError) {
            // The reason is read before close(), which deletes the source that holds it.
            if (error) *error = "audio input error " + std::to_string(static_cast<int>(source_->error()));
            close();
            return false;
        }
        QObject::connect(io_, &QIODevice::readyRead, this, [this] { drain(false); });
        running_ = true;
        return true;
    }

    void close() {
        if (!source_) return;
        closing_ = true;
        // The order matters: what is left is read while the device still exists, then the signals
        // are cut so that stop() reports nothing, and the source is deleted last, which takes io_
        // with it.
        drain(true);
        source_->disconnect(this);
        source_->stop();
        delete source_;
        source_ = nullptr;
        io_ = nullptr;
        pending_.clear();
        handler_ = nullptr;
        running_ = false;
        closing_ = false;
    }

    std::atomic<bool> running_{false};

private:
    // The default input's id, then every input's.
    static std::vector<QByteArray> inputsNow() {
        // Putting the default first makes a change of default alone show up: with inputs A and B
        // the list goes from A, A, B to B, A, B.
        std::vector<QByteArray> ids{QMediaDevices::defaultAudioInput().id()};
        for (const QAudioDevice& device : QMediaDevices::audioInputs()) ids.push_back(device.id());
        return ids;
    }

    // Hands out whole reads; at the end also what is left.
    void drain(bool last) {
        if (io_) {
            const QByteArray bytes = io_->readAll();
            const std::size_t samples = static_cast<std::size_t>(bytes.size()) / sizeof(std::int16_t);
            const std::size_t old = pending_.size();
            pending_.resize(old + samples);
            if (samples) std::memcpy(pending_.data() + old, bytes.constData(), samples * sizeof(std::int16_t));
        }
        std::size_t offset = 0;
        // With 2,500 samples pending, two reads of 1,024 go out and 452 stay for the next call;
        // when `last` is set, those 452 follow as one short read.
        while (pending_.size() - offset >= audioCaptureReadFrames) {
            if (handler_) handler_(std::span<const std::int16_t>(pending_.data() + offset, audioCaptureReadFrames));
            offset += audioCaptureReadFrames;
        }
        if (last && offset < pending_.size()) {
            if (handler_) handler_(std::span<const std::int16_t>(pending_.data() + offset, pending_.size() - offset));
            offset = pending_.size();
        }
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(offset));
    }

    MicrophoneCapture* owner_;
    QMediaDevices* devices_ = nullptr;
    std::vector<QByteArray> known_;
    QAudioSource* source_ = nullptr;
    QIODevice* io_ = nullptr;
    BufferHandler handler_;
    std::vector<std::int16_t> pending_;
    bool closing_ = false;
};

namespace {
// Runs `work` on the worker's thread and waits for it (directly when already there).
template <typename Work>
void onWorker(QObject* worker, QThread* thread, Work&& work) {
    // A blocking queued call to the current thread would wait for itself forever.
    if (QThread::currentThread() == thread) {
        work();
        return;
    }
    QMetaObject::invokeMethod(worker, std::forward<Work>(work), Qt::BlockingQueuedConnection);
}
}  // namespace

MicrophoneCapture::MicrophoneCapture() : thread_(std::make_unique<QThread>()) {
    thread_->setObjectName(QStringLiteral("tessaril-microphone"));
    // Made without a parent, because Qt does not move an object that has one to another thread.
    worker_ = new Worker(this);
    worker_->moveToThread(thread_.get());
    thread_->start();
    onWorker(worker_, thread_.get(), [this] { worker_->watchDevices(); });
}

MicrophoneCapture::~MicrophoneCapture() {
    {
        // Cleared before the worker goes, so a device change noticed from here on finds no handler
        // to call.
        std::lock_guard lock(mutex_);
        onConfigurationChange_ = nullptr;
    }
    onWorker(worker_, thread_.get(), [this] {
        worker_->close();
        delete worker_;
    });
    // The blocking call above needs the thread's event loop, so the loop ends only after it.
    thread_->quit();
    thread_->wait();
}

bool MicrophoneCapture::start(int sampleRate, BufferHandler handler, std::string* error) {
    bool ok = false;
    onWorker(worker_, thread_.get(),
             [&] { ok = worker_->open(sampleRate, std::move(handler), error); });
    return ok;
}

// Waits for the worker, and the final short read is delivered during that wait. A caller must not
// hold a lock that its buffer handler takes, or both threads wait for each other.
void MicrophoneCapture::stop() {
    onWorker(worker_, thread_.get(), [this] { worker_->close(); });
}

bool MicrophoneCapture::isRunning() const { return worker_->running_; }

void MicrophoneCapture::setConfigurationChangeHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    onConfigurationChange_ = std::move(handler);
}

void MicrophoneCapture::configurationChanged() {
    std::function<void()> handler;
    {
        // The handler is copied under the lock and called outside it, so it may itself set another
        // handler without a deadlock.
        std::lock_guard lock(mutex_);
        handler = onConfigurationChange_;
    }
    if (handler) handler();
}

}  // namespace tessaril
