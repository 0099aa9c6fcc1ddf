#pragma once

#include <QWidget>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "app/shell/ShellValues.hpp"
#include "ui/kit/Theme.hpp"
#include "vault/files/BrowserRecords.hpp"

class QAbstractButton;
class QHBoxLayout;
class QImage;
class QLabel;
class QLineEdit;
class QListView;
class QPushButton;

namespace tessaril::platform {
class DelayedCall;
}
namespace tessaril::thumbnails {
class ThumbnailImageLoader;
}
namespace tessaril {
class AppShellState;
}

// The link picker ("modal.customLinks"): one folder of the vault at a time, or the files of the whole vault
// matching a search, read from the store 64 rows a page as rows come into view. The user marks files and
// confirms; the shell adds one manual link from the source item to each marked file. Files already linked
// are ticked and cannot be marked. A search waits 0.25 s (on the shell's library clock) after the last key.
namespace tessaril::ui {

class BusySpinner;

// One listing: the folder, the trimmed search text and the retry counter.
struct LinkPickerQueryKey {
    std::string directory;
    std::string searchText;
    int refreshID = 0;
    bool operator==(const LinkPickerQueryKey&) const = default;
};

// The folders of the path bar below the root: (title, managed path) for "inbox/A/B" → (A, inbox/A), (B, inbox/A/B).
std::vector<std::pair<std::string, std::string>> linkPickerPathParts(const std::string& directory);

class LinkPickerListModel;

class CustomLinkPicker final : public QWidget {
    Q_OBJECT
public:
    static constexpr int pageSize = 64;
    static constexpr int rowHeight = 36;

    CustomLinkPicker(AppShellState& shell, LinkPickerRequest request, QWidget* parent = nullptr);
    ~CustomLinkPicker() override;

    LinkPickerQueryKey queryKey() const;
    const std::string& directory() const { return directory_; }  // test seam
    void setDirectory(const std::string& directory);
    const std::map<int, std::vector<LinkPickerEntry>>& cachedPages() const {  // test seam
        return cachedPages_;
    }
    const std::set<std::string>& selectedIDs() const { return selectedIDs_; }  // test seam
    std::optional<int> linkedCount() const { return linkedCount_; }  // test seam
    int totalCount() const { return totalCount_; }  // test seam
    bool isLoading() const { return isLoading_; }  // test seam
    bool isSaving() const { return isSaving_; }  // test seam
    const std::optional<std::string>& errorText() const { return errorText_; }  // test seam
    const std::optional<std::string>& resultText() const { return resultText_; }  // test seam
    // Page reads started so far, for every listing (page numbers in the order they were asked for).
    const std::vector<int>& pageReads() const { return pageReads_; }  // test seam
    // The cached picture of a file row once it has been read (none without the shell's thumbnail service).
    const QImage* thumbnailOf(const std::string& itemID) const;  // test seam

    // The entry at a list position, none for a placeholder (its page is not cached, or came back short).
    std::optional<LinkPickerEntry> entryAt(int row) const;
    bool isDisabled(const LinkPickerEntry& entry) const;
    // A placeholder row came into view: reads its page unless it is cached or being read.
    void placeholderShown(int row);
    void activateEntry(const LinkPickerEntry& entry);
    void clearSelection();
    void confirmSelection();
    void retry();
    void close();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    // A switch between light and dark recolours the texts the picker colours itself.
    bool event(QEvent* event) override;

private:
    void keyChanged();
    void reload(const LinkPickerQueryKey& key);
    void loadPage(int page, const LinkPickerQueryKey& key);
    void loadLinkedCount();
    void rebuildPathBar();
    void refresh();
    // Forgets the failed pages none of whose rows are in view, so that the next time one of their placeholders
    // comes into view it reads the page again.
    void forgetFailedPagesOutOfView();

    AppShellState& shell_;
    LinkPickerRequest request_;
    std::string directory_;
    std::map<int, std::vector<LinkPickerEntry>> cachedPages_;
    std::set<int> loadingPages_;
    // Pages whose read failed while one of their rows stayed in view: repainting those placeholders reads
    // nothing until the page has left the view.
    std::set<int> failedPages_;
    std::set<std::string> selectedIDs_;
    std::optional<int> linkedCount_;
    int totalCount_ = 0;
    bool isLoading_ = false;
    bool isSaving_ = false;
    std::optional<std::string> errorText_;
    std::optional<std::string> resultText_;
    int refreshID_ = 0;
    ThemeAppearance colouredAppearance_ = currentAppearance();
    std::optional<LinkPickerQueryKey> listedKey_;
    std::optional<LinkPickerQueryKey> pendingKey_;  // waiting for the text to rest
    int reloadGeneration_ = 0;
    std::vector<int> pageReads_;
    // One loader per file row painted so far, asked for the item's picture through the shell.
    std::map<std::string, std::unique_ptr<thumbnails::ThumbnailImageLoader>> thumbnails_;
    const QImage* thumbnailFor(const LinkPickerEntry& entry);
    std::unique_ptr<platform::DelayedCall> debounce_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    QAbstractButton* close_ = nullptr;
    QLabel* count_ = nullptr;
    QAbstractButton* clear_ = nullptr;
    QLineEdit* search_ = nullptr;
    QWidget* pathBar_ = nullptr;
    QHBoxLayout* pathLayout_ = nullptr;
    QListView* list_ = nullptr;
    LinkPickerListModel* model_ = nullptr;
    QLabel* status_ = nullptr;
    BusySpinner* spinner_ = nullptr;  // over the list while the first page loads
    void placeStatus();
    QLabel* error_ = nullptr;
    QPushButton* retry_ = nullptr;
    QLabel* result_ = nullptr;
    QAbstractButton* cancel_ = nullptr;
    QAbstractButton* confirm_ = nullptr;
    friend class LinkPickerListModel;
    friend class LinkPickerRowDelegate;
};

// The link picker's frame size for a window of W × H: width max(2W/3, 440), height min(max(H − 80, 420), 650).
QSize linkPickerFrameSize(int windowWidth, int windowHeight);

// The standard frame (close priority 21) holding the picker for the shell's request, sized to the window.
QWidget* makeLinkPickerLayer(AppShellState& shell, QWidget* parent);

}  // namespace tessaril::ui
