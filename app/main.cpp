#include <QApplication>
#include <QPointer>

#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "app/MainThread.hpp"
#include "app/MainWindow.hpp"
#include "app/localization/L10n.hpp"
#include "assistant/SingleInstanceLock.hpp"
#include "platform/Log.hpp"
#include "platform/SettingsStore.hpp"
#include "vault/VaultStore.hpp"

namespace {

QString fromUtf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

int main(int argc, char** argv) {
    // One app per user: a second start (for example by the assistant tool server while the app is
    // already running) leaves at once and successfully, so its starter goes on waiting for the first.
    std::optional<tessaril::assistant::SingleInstanceLock> instance;
    try {
        instance = tessaril::assistant::SingleInstanceLock::acquire();
        if (!instance) return 0;
    } catch (const std::system_error& error) {
        tessaril::platform::log(tessaril::platform::LogLevel::error, "app",
                                std::string("Tessaril: single-instance lock unavailable: ") + error.what());
    }

    QApplication application(argc, argv);
    QApplication::setApplicationName("Tessaril");
    QApplication::setOrganizationDomain("tessaril.com");

    // The interface settings every view reads; stored values win over these defaults.
    tessaril::platform::SettingsStore::standard()->registerDefaults(
        {{"tessaril.appearance", "system"}, {"appLanguage", "system"}});

    tessaril::MainWindow window;
    window.show();

    // The vault opens on a background thread (folders, database, migrations, start-up recovery); the
    // window shows at once and learns the outcome on the main thread.
    std::shared_ptr<tessaril::VaultStore> store;
    QPointer<tessaril::MainWindow> target(&window);
    std::thread opener([target, &store] {
        std::shared_ptr<tessaril::VaultStore> opened;
        std::exception_ptr failure;
        try {
            // Voice audio files are brought in line with the voice rows as part of every opening.
            tessaril::VaultStore::installSpeechVoiceFileSynchronizer();
            opened = tessaril::makeDefaultVaultStore();
        } catch (...) {
            failure = std::current_exception();
        }
        tessaril::publishOnMainThread(
            [target, opened, failure, &store] {
                if (failure) {
                    const auto code = tessaril::L10n::currentLanguageCode();
                    const auto title = tessaril::L10n::localizedString("无法打开 Tessaril", code);
                    const auto message = tessaril::L10n::userMessage(failure);
                    if (target) target->showOpenFailure(fromUtf8(title), fromUtf8(message));
                    return;
                }
                store = opened;
                if (target) target->showVaultOpened(QString::fromStdString(opened->rootURL().string()));
            });
    });

    const int status = QApplication::exec();
    opener.join();
    store.reset();
    return status;
}
