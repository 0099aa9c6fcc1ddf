#include "markdown/images/MarkdownImageWorkLimiter.hpp"

#include <QFile>

#include "platform/Concurrency.hpp"

namespace tessaril::markdown {

namespace {
constexpr int kUtilityPriority = -1;
}  // namespace

MarkdownImageWorkLimiter& MarkdownImageWorkLimiter::shared() {
  static auto* limiter = new MarkdownImageWorkLimiter;  // lives for the whole run
  return *limiter;
}

void MarkdownImageWorkLimiter::acquire(std::function<void()> granted) {
  {
    std::lock_guard lock(mutex_);
    if (active_ >= kCapacity) {
      waiters_.push_back(std::move(granted));
      return;
    }
    ++active_;
  }
  granted();
}

void MarkdownImageWorkLimiter::release() {
  std::function<void()> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      --active_;
      return;
    }
    // The slot passes on without the count going down, so nobody arriving now can overtake.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next();
}

std::int64_t MarkdownImageWorkLimiter::active() const {
  std::lock_guard lock(mutex_);
  return active_;
}

std::size_t MarkdownImageWorkLimiter::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

void MarkdownImageWorkLimiter::loadImage(const std::filesystem::path& file, std::function<void(const QImage&)> done,
                                         std::stop_token cancelled) {
  shared().acquire([file, done = std::move(done), cancelled]() mutable {
    if (cancelled.stop_requested()) {
      shared().release();
      return done(QImage());
    }
    platform::WorkerPool::shared().submit(kUtilityPriority, [file, done = std::move(done)](platform::TaskContext&) {
      QImage image;
      QFile input(QString::fromStdString(file.string()));
      if (input.open(QIODevice::ReadOnly)) {
        const QByteArray bytes = input.readAll();
        // Decoded here in full, in the format the painter draws fastest, so painting does no conversion.
        if (!bytes.isEmpty()) image = QImage::fromData(bytes).convertToFormat(QImage::Format_ARGB32_Premultiplied);
      }
      shared().release();
      done(image);
    });
  });
}

}  // namespace tessaril::markdown
