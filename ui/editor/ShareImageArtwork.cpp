/*
 * Looks for a tile's thumbnail in a chain of single attempts, spaced by a one-shot timer. Becoming
 * visible while on screen starts a search, and a missing file or null image arms the timer again.
 * A decoded image is posted to the main thread, where it ends the search. Each attempt carries the
 * generation it began in, so late answers are dropped.
 */
#include "ui/editor/ShareImageArtwork.hpp"

#include <QCoreApplication>
#include <QPointer>

#include "markdown/images/MarkdownImageWorkLimiter.hpp"
#include "thumbnails/ThumbnailCache.hpp"

namespace tessaril::ui::editor {

ShareImageArtwork::ShareImageArtwork(std::string itemID, double width, double height, QWidget* parent)
    : ShareImageArtworkFrame(width, height, 16, parent), itemID_(std::move(itemID)) {
    setObjectName(QStringLiteral("markdown.image.artwork"));
    retry_.setSingleShot(true);
    retry_.setInterval(300);
    connect(&retry_, &QTimer::timeout, this, [this] { attempt(); });
}

ShareImageArtwork::~ShareImageArtwork() { loading_.request_stop(); }

void ShareImageArtwork::showEvent(QShowEvent* event) {
    ShareImageArtworkFrame::showEvent(event);
    if (onScreen_) start();
}

void ShareImageArtwork::setOnScreen(bool onScreen) {
    if (onScreen == onScreen_) return;
    onScreen_ = onScreen;
    if (!onScreen) {
        stop();
        setImage(QImage());
    } else if (isVisible()) {
        // A tile that is still hidden only records the flag; showEvent starts the search later.
        start();
    }
}

void ShareImageArtwork::hideEvent(QHideEvent* event) {
    ShareImageArtworkFrame::hideEvent(event);
    stop();
    setImage(QImage());
}

void ShareImageArtwork::start() {
    stop();
    attempts_ = 0;
    searching_ = true;
    attempt();
}

void ShareImageArtwork::stop() {
    ++generation_;  // answers of the search before are dropped
    loading_.request_stop();  // a read still waiting for its slot is not made
    // A stop request cannot be withdrawn, so the next search needs a fresh source or its reads
    // would be cancelled from the outset.
    loading_ = std::stop_source();
    retry_.stop();
    searching_ = false;
}

void ShareImageArtwork::attempt() {
    if (!searching_) return;
    ++attempts_;
    const int generation = generation_;
    const auto giveUpOrRetry = [this] {
        // The attempt is already counted here: failure 12 ends the search, after 11 pauses.
        if (attempts_ >= kAttempts) searching_ = false;
        else retry_.start();
    };
    const auto file = thumbnails::ThumbnailCacheLayout::standard().thumbnailURL(itemID_);
    if (!file) return giveUpOrRetry();
    QPointer<ShareImageArtwork> weak(this);
    markdown::MarkdownImageWorkLimiter::loadImage(*file, [weak, generation, giveUpOrRetry](const QImage& image) {
        // Decoded on a worker; shown on the main thread, unless the tile went away or started again.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [weak, generation, image, giveUpOrRetry] {
            // giveUpOrRetry holds a bare this, so the weak check must come before it is called.
            if (!weak || weak->generation_ != generation || !weak->searching_) return;
            if (image.isNull()) return giveUpOrRetry();
            weak->setImage(image);
            weak->searching_ = false;
        }, Qt::QueuedConnection);
    }, loading_.get_token());
}

}  // namespace tessaril::ui::editor
