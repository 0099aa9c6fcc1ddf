#pragma once

#include <QImage>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stop_token>

// Caps the picture work of the image picker's visible cells (making missing thumbnails, reading and
// decoding cached ones) at three jobs at once; further callers wait in arrival order and receive the slot
// a holder gives back.
namespace tessaril::markdown {

class MarkdownImageWorkLimiter {
 public:
  static constexpr std::int64_t kCapacity = 3;

  static MarkdownImageWorkLimiter& shared();

  // Runs `granted` once the caller holds a slot: at once, or later on the thread that releases one.
  // Cancelled callers still get their slot and must release it at once.
  void acquire(std::function<void()> granted);
  // Gives a slot back: straight to the oldest waiter when there is one. Once per completed acquire().
  void release();
  std::int64_t active() const;
  std::size_t waiting() const;

  // Reads and decodes a cached thumbnail on a utility worker while holding a slot of the shared limiter;
  // `done` runs on that worker with the picture, or a null one when the file is missing or no picture.
  // A load cancelled by the time it gets its slot gives the slot back at once and reads nothing.
  static void loadImage(const std::filesystem::path& file, std::function<void(const QImage&)> done,
                        std::stop_token cancelled = {});

 private:
  mutable std::mutex mutex_;
  std::int64_t active_ = 0;
  std::deque<std::function<void()>> waiters_;
};

}  // namespace tessaril::markdown
