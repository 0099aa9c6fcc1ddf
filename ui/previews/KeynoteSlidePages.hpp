#pragma once

#include <QByteArray>

#include <filesystem>
#include <vector>

// Cuts the web page's PDF snapshots of stacked slides into one page per slide. Each snapshot's first page holds
// `count` slides of width × height CSS pixels from its top, printed at 3/4 point per pixel; every output page is
// width × height points and draws the whole snapshot page as one form, clipped to its slide's band, so text and
// shapes stay vector and the form is stored once per snapshot. Any thread.
namespace tessaril::ui::previews {

struct KeynoteSnapshot {
    QByteArray pdf;
    int count = 0;
};

// Writes the pages to `target` (replacing it); false when a snapshot does not open, has no page, or the file
// cannot be written.
bool writeKeynoteSlidePages(const std::vector<KeynoteSnapshot>& snapshots, double width, double height,
                            const std::filesystem::path& target);

}  // namespace tessaril::ui::previews
