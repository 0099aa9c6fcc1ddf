#pragma once

#include <filesystem>

// The preview window the shell's Quick Look operations drive. The interface installs one presenter (a
// `Qt::Tool` window hosting the registered previewer); without it the operations keep their bookkeeping and
// show nothing. Main thread only.
namespace tessaril {

// The direction handed to a preview's arrow handler.
enum class BrowserArrow { up, down, left, right };

class QuickLookPresenter {
public:
    virtual ~QuickLookPresenter() = default;
    // Shows `url` in the preview window: `trashPanel` makes it the Trash panel (820 × 620, titled with the
    // file name); otherwise the ordinary preview of a page's selection.
    virtual void present(const std::filesystem::path& url, bool trashPanel) = 0;
    // Takes the window off screen and empties it (the window itself is kept).
    virtual void dismiss() = 0;
    virtual bool isPresented() const = 0;
};

}  // namespace tessaril
