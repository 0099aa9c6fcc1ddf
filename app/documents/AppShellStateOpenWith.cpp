// Open With for the detail page and the pages' item menus: the applications GIO offers for a file, launching
// one of them, the default application, and the modal chooser the interface installs. Store lookups and
// launches run on the worker pool; alerts are set on the main thread.

#include <filesystem>

#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "platform/OpenWith.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril {

namespace {

// Finds the applications that can open a file and launches one of them. The launching methods
// share one shape: the task gets its own copies of what it needs, turns an exception into a value,
// and posts the outcome to the main thread, where openWithAnswers goes up by one and a failure
// becomes the alert. Choosing an application adds a main-thread step between lookup and launch,
// then hands over to openFileWithApplication.
std::string text(const char* key) { return L10n::localizedString(key, L10n::currentLanguageCode()); }

// Starts the application of the .desktop file on the file; throws OpenWithError when it is gone or GIO
// cannot start it.
void launch(const std::filesystem::path& file, const std::filesystem::path& application) {
    const auto info = platform::applicationInfo(application.string());
    // Only the file name goes into the message: for /usr/share/applications/editor.desktop it ends
    // in ": editor.desktop".
    if (!info) throw platform::OpenWithError(text("应用不存在") + ": " + application.filename().string());
    platform::launchApplication(*info, {file});
}

}  // namespace

// Runs on the caller's thread. No detail file, a failed query and a file without applications can
// all give an empty list, so a caller cannot tell them apart.
std::vector<platform::ApplicationInfo> AppShellState::applicationsForDetailFile() const {
    const auto url = detailFileURL();
    if (!url) return {};
    try {
        return platform::applicationsForFile(*url);
    } catch (const std::exception&) {
        return {};
    }
}

void AppShellState::openDetailFileWithApplication(const std::filesystem::path& application) {
    const auto url = detailFileURL();
    if (!url) return;
    // The path is copied before the task starts, so a detail page that changes meanwhile does not
    // change which file is opened.
    startTask([this, file = *url, application](platform::TaskContext&) {
        std::optional<std::string> failure;
        try {
            launch(file, application);
        } catch (const std::exception& error) {
            failure = L10n::userMessage(error);
        }
        postToMain([this, failure] {
            // Counts successes as well as failures; the early return without a detail file starts
            // no task and counts nothing.
            ++openWithAnswers;
            if (failure) activePresentation = WindowPresentation::error(text("无法用所选应用打开文件"), *failure);
        });
    });
}

void AppShellState::openFileWithApplication(const std::filesystem::path& file, const std::filesystem::path& application) {
    startTask([this, file, application](platform::TaskContext&) {
        std::optional<std::string> failure;
        try {
            launch(file, application);
        } catch (const std::exception& error) {
            failure = L10n::userMessage(error);
        }
        postToMain([this, failure] {
            ++openWithAnswers;
            if (failure) activePresentation = WindowPresentation::error(text("无法使用所选应用打开文件"), *failure);
        });
    });
}

void AppShellState::openItemInDefaultApplication(const VaultItem& item) {
    if (!store) return;
    startTask([this, vault = store, itemID = item.id](platform::TaskContext&) {
        std::optional<std::string> failure;
        try {
            const auto url = vault->itemFileURL(itemID);
            if (const auto application = platform::defaultApplicationForFile(url))
                platform::launchApplication(*application, {url});
            else
                failure = text("没有可用的应用");
        } catch (const std::exception& error) {
            failure = L10n::userMessage(error);
        }
        postToMain([this, failure] {
            ++openWithAnswers;
            if (failure) activePresentation = WindowPresentation::error(text("无法打开文件"), *failure);
        });
    });
}

void AppShellState::openItemWithApplication(const VaultItem& item, const std::filesystem::path& application) {
    if (!store) return;
    startTask([this, vault = store, itemID = item.id, application](platform::TaskContext&) {
        std::exception_ptr failure;
        // A file that cannot be found and an application that cannot start it are told apart in the title.
        const char* title = "无法打开文件";
        // The title follows the progress: if itemFileURL throws, this one stands; once the path is
        // known, a failure can only come from the launch and gets the second title. Both are
        // string literals, so the pointer stays valid in the posted callback.
        try {
            const auto file = vault->itemFileURL(itemID);
            title = "无法使用所选应用打开文件";
            launch(file, application);
        } catch (...) {
            failure = std::current_exception();
        }
        postToMain([this, failure, title] {
            ++openWithAnswers;
            if (failure) activePresentation = WindowPresentation::error(text(title), L10n::userMessage(failure));
        });
    });
}

void AppShellState::chooseApplicationForItem(const VaultItem& item) {
    if (!store) return;
    startTask([this, vault = store, item](platform::TaskContext&) {
        std::optional<std::filesystem::path> url;
        std::exception_ptr failure;
        try {
            url = vault->itemFileURL(item.id);
        } catch (...) {
            failure = std::current_exception();
        }
        postToMain([this, url, failure, item] {
            // Without a failure url is set, which the dereference at the end relies on.
            if (failure) {
                ++openWithAnswers;
                activePresentation = WindowPresentation::error(text("无法选择应用"), L10n::userMessage(failure));
                return;
            }
            const auto code = L10n::currentLanguageCode();
            const std::string title =
                L10n::fillPlaceholders(L10n::localizedTemplate("app.chooseAppFor", code, {item.name}), {item.name});
            std::optional<std::filesystem::path> chosen;
            if (applicationChooser) chosen = applicationChooser(title, text("打开"));
            // No installed chooser, a cancelled choice and an empty path all end here: counted as
            // an answer, with no alert.
            if (!chosen || chosen->empty()) {
                ++openWithAnswers;
                return;
            }
            // Not counted here, because openFileWithApplication counts when its launch ends;
            // counting in both places would give two answers for one request.
            openFileWithApplication(*url, *chosen);
        });
    });
}

}  // namespace tessaril
