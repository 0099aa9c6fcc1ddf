#pragma once

#include <QTimer>

#include <stop_token>
#include <string>

#include "ui/kit/ShareImageArtworkFrame.hpp"

// The thumbnail tile of one vault item in the image picker: the placeholder symbol until the item's cached
// thumbnail exists, which it looks for up to 12 times 0.3 s apart each time it is shown, reading and
// decoding it off the main thread under the picker's three-job limit. Hidden or scrolled away, it lets its
// picture go.
namespace tessaril::ui::editor {

class ShareImageArtwork : public ShareImageArtworkFrame {
    Q_OBJECT
public:
    static constexpr int kAttempts = 12;
    ShareImageArtwork(std::string itemID, double width, double height, QWidget* parent = nullptr);
    ~ShareImageArtwork() override;

    const std::string& itemID() const { return itemID_; }  // test seam
    // Attempts made since the tile was last shown, and whether its search has ended (found or given up).
    int attempts() const { return attempts_; }  // test seam
    bool searchEnded() const { return !searching_; }  // test seam
    // The pause between attempts (0.3 s).
    void setRetryInterval(int milliseconds) { retry_.setInterval(milliseconds); }  // test seam
    // Whether the tile is on screen (a tile scrolled out of its list is shown but not on screen). Leaving
    // the screen ends the search and lets the picture go; coming back searches again from attempt 1.
    void setOnScreen(bool onScreen);
    bool isOnScreen() const { return onScreen_; }  // test seam

protected:
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    void start();
    void stop();
    void attempt();

    std::string itemID_;
    QTimer retry_;
    std::stop_source loading_;  // the pending read of this search
    int attempts_ = 0;
    int generation_ = 0;
    bool searching_ = false;
    bool onScreen_ = true;
};

}  // namespace tessaril::ui::editor
