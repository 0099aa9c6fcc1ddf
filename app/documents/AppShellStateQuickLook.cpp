// Quick Look's stand-in: the preview window the interface installs (QuickLookPresenter), the Trash preview
// under superseding request ids, and the arrow handler the preview window's key filter calls.

#include <filesystem>

#include "app/documents/QuickLookPresenter.hpp"
#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril {

namespace {
std::string text(const char* key) { return L10n::localizedString(key, L10n::currentLanguageCode()); }
}  // namespace

// Both hooks capture this, so they must not be called once the shell is gone. The URL hook asks
// the presenter first because quickLookURL keeps the last file after a close and would otherwise
// name a file no longer on screen.
void AppShellState::installQuickLookPresenter(std::shared_ptr<QuickLookPresenter> presenter) {
    quickLookPresenter_ = std::move(presenter);
    visibleQuickLookURLHook = [this]() -> std::optional<std::filesystem::path> {
        if (!isQuickLookVisible()) return std::nullopt;
        return quickLookURL;
    };
    closeQuickLookHook = [this] { closeQuickLook(); };
}

// An unresolved path returns before anything changes, so an open preview stays as it is. While the
// Trash preview is showing, the call replaces its content instead of closing it.
void AppShellState::toggleQuickLook(const std::string& managedPath, bool togglesWhenVisible,
                                    std::function<void(BrowserArrow)> arrowHandler) {
    const auto url = managedFileURL(managedPath);
    if (!url) return;
    if (togglesWhenVisible && quickLookPresenter_ && quickLookPresenter_->isPresented() && !quickLookShowsTrash) {
        quickLookRequestID = freshIdentifier();
        quickLookPresenter_->dismiss();
        removeQuickLookArrowMonitor();
        return;
    }
    showQuickLook(*url, std::move(arrowHandler));
}

void AppShellState::showQuickLook(const std::filesystem::path& url, std::function<void(BrowserArrow)> arrowHandler) {
    quickLookURL = url;
    quickLookArrowHandler = std::move(arrowHandler);
    quickLookShowsTrash = false;
    if (quickLookPresenter_) quickLookPresenter_->present(url, false);
}

bool AppShellState::isQuickLookVisible() const { return quickLookPresenter_ && quickLookPresenter_->isPresented(); }

// The request id is renewed even with no window open, so a Trash fetch still under way finds its
// id outdated and cannot open a preview after the close.
void AppShellState::closeQuickLook() {
    quickLookRequestID = freshIdentifier();
    if (quickLookPresenter_) quickLookPresenter_->dismiss();
    removeQuickLookArrowMonitor();
}

void AppShellState::removeQuickLookArrowMonitor() { quickLookArrowHandler = nullptr; }

bool AppShellState::handleQuickLookArrow(BrowserArrow arrow) {
    if (!quickLookArrowHandler) return false;
    // Calling the member directly would destroy the running callable if the handler closed the
    // preview, since closing sets the member to null.
    auto handler = quickLookArrowHandler;  // the handler current now; it may replace itself
    handler(arrow);
    return true;
}

// Closes whichever preview is visible, ordinary files included. Otherwise the new id is stored
// before the task starts; of two quick requests, only the second one's answer still matches.
void AppShellState::toggleTrashQuickLook(const std::string& entryID, bool togglesWhenVisible,
                                         std::function<void(BrowserArrow)> arrowHandler) {
    if (togglesWhenVisible && isQuickLookVisible()) {
        closeQuickLook();
        return;
    }
    if (!store) return;
    const auto requestID = freshIdentifier();
    quickLookRequestID = requestID;
    loadTrashQuickLook(store, entryID, requestID, std::move(arrowHandler));
}

void AppShellState::loadTrashQuickLook(std::shared_ptr<VaultStore> vault, const std::string& entryID,
                                       const std::string& requestID, std::function<void(BrowserArrow)> arrowHandler) {
    // The fetch runs in the task and its outcome is posted to the main thread, where the shell's
    // state changes. A failure is carried along as an exception pointer because it is presented
    // there.
    startTask([this, vault, entryID, requestID, arrowHandler](platform::TaskContext&) {
        std::optional<std::filesystem::path> url;
        std::exception_ptr failure;
        try {
            url = vault->fetchTrashEntry(entryID);
            std::error_code error;
            // With the error code, exists reports a failed lookup as false rather than throwing,
            // so that case ends as itemNotFound too.
            if (!std::filesystem::exists(*url, error)) throw VaultStore::StoreError(VaultStore::StoreError::Case::itemNotFound);
        } catch (...) {
            failure = std::current_exception();
        }
        postToMain([this, url, failure, requestID, arrowHandler] {
            // Superseded answers count as well, so this comes before the id check.
            ++trashPreviewAnswers;
            if (quickLookRequestID != requestID) return;  // closed or superseded meanwhile
            // Has to precede the use of url, which is empty when the fetch itself threw.
            if (failure) {
                activePresentation = WindowPresentation::error(text("无法快速预览回收站项目"), L10n::userMessage(failure));
                return;
            }
            showTrashPreviewPanel(*url, arrowHandler);
        });
    });
}

void AppShellState::showTrashPreviewPanel(const std::filesystem::path& url,
                                          std::function<void(BrowserArrow)> arrowHandler) {
    quickLookURL = url;
    quickLookShowsTrash = true;
    quickLookArrowHandler = std::move(arrowHandler);
    if (quickLookPresenter_) quickLookPresenter_->present(url, true);
}

}  // namespace tessaril
