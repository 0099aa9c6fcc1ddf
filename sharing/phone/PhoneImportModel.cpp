/*
 * Keeps the state a phone import screen shows (link, expiry, status, transfers) and controls the
 * life of one upload server. start() builds the server, prepares the vault on a separate thread,
 * and stores and starts the server only once that succeeds. Server callbacks never touch the model
 * directly: they post to the main thread, find the model through a weak Life, change its state and
 * notify the observers.
 */
#include "sharing/phone/PhoneImportModel.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>

#include "localization/L10n.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril {

// The model as its callbacks see it: a pointer that is cleared when the model goes.
struct PhoneImportModel::Life {
    // Cleared by the destructor. Posted work must check it even after locking the weak pointer, as
    // another task may still hold the Life.
    PhoneImportModel* model;
};

namespace {

std::mutex sharedMutex;
PhoneImportModel::MainThread sharedMainThread;

std::string translatedTemplate(const std::string& key, const std::string& argument) {
    return L10n::fillPlaceholders(L10n::localizedTemplate(key, L10n::currentLanguageCode(), {argument}), {argument});
}

}  // namespace

PhoneImportModel::PhoneImportModel(MainThread mainThread, PhoneImportServerEnvironment serverEnvironment)
    : mainThread_(std::move(mainThread)),
      serverEnvironment_(std::move(serverEnvironment)),
      clock_(serverEnvironment_.clock ? *serverEnvironment_.clock : platform::systemClock()),
      life_(std::make_shared<Life>(Life{this})),
      expiresAt_(clock_.now()) {}

PhoneImportModel::~PhoneImportModel() {
    // Cleared before the server is released, so work posted during its teardown finds no model.
    life_->model = nullptr;
    server_.reset();
}

// Has to run before the first shared() call, which copies the function once; a later install does
// not reach the existing instance.
void PhoneImportModel::installMainThread(MainThread mainThread) {
    std::lock_guard lock(sharedMutex);
    sharedMainThread = std::move(mainThread);
}

PhoneImportModel& PhoneImportModel::shared() {
    static PhoneImportModel* instance = [] {
        std::lock_guard lock(sharedMutex);
        // The instance is never deleted. With no main thread installed, posted work runs at once
        // on the calling thread.
        return new PhoneImportModel(sharedMainThread ? sharedMainThread : [](std::function<void()> work) { work(); });
    }();
    return *instance;
}

void PhoneImportModel::changed() {
    // A copy: an observer may add or remove observers while it runs.
    const auto observers = observers_;
    for (const auto& [id, observer] : observers)
        if (observer && observers_.count(id)) observer();
}

int PhoneImportModel::addObserver(std::function<void()> onChange) {
    const int id = ++nextObserver_;
    observers_[id] = std::move(onChange);
    return id;
}

void PhoneImportModel::removeObserver(int observer) { observers_.erase(observer); }

// Leaves server_ empty at once, while the actual stop happens later on the server's queue. It
// notifies nobody, so callers follow it with changed().
void PhoneImportModel::stopServer() {
    if (!server_) return;
    // The server is stopped on its queue and released back on the main thread.
    auto server = std::move(server_);
    PhoneImportServer* target = server.get();
    // The extra shared_ptr layer lets the queued task empty the holder, moving this reference into
    // the main-thread task, so that it is dropped there and not on the server's own queue.
    auto holder = std::make_shared<std::shared_ptr<PhoneImportServer>>(std::move(server));
    performOnServerQueue(*target, [target, holder, mainThread = mainThread_]() mutable {
        target->stop();
        mainThread([keep = std::move(*holder)] {});
    });
    url_.reset();
}

void PhoneImportModel::start(const std::shared_ptr<Shell>& shell, const std::optional<std::string>& destination) {
    // 1. A running server is kept, or stopped when it expired idle or the destination changed.
    if (server_) {
        // Finished transfers do not count as busy; only one still transferring or importing keeps
        // an expired server running.
        const bool busy = std::any_of(transfers_.begin(), transfers_.end(), [](const PhoneTransferSnapshot& s) {
            return s.status == PhoneTransferStatus::transferring || s.status == PhoneTransferStatus::importing;
        });
        if (clock_.now() >= expiresAt_ && !busy) {
            stopServer();
            changed();
        }
        if (server_) {
            if (destination == targetDirectory_) return;
            // Any listed transfer, even a finished one, keeps the server on its old destination,
            // and the new one is ignored.
            if (!transfers_.empty()) return;
            stopServer();
            changed();
        }
    }
    // 2-3.
    if (isStarting_) return;
    if (!shell || !shell->metadataURL) return;
    const auto metadata = shell->metadataURL();
    if (!metadata) return;
    // 4-5.
    const std::filesystem::path stagingRoot = *metadata / "phone-import-staging";
    // server_ stays empty until preparation ends, so this flag is what blocks a second start
    // meanwhile. It is set before changed() in case an observer calls start() again.
    isStarting_ = true;
    state_ = shell;
    targetDirectory_ = destination;
    changed();
    // 6. The server, with callbacks that come back to the main thread.
    std::weak_ptr<Life> life = life_;
    MainThread main = mainThread_;
    // Held weakly so that the server does not keep the shell alive; the import callback checks
    // whether it still exists.
    std::weak_ptr<Shell> weakShell = shell;
    auto server = std::make_shared<PhoneImportServer>(
        stagingRoot,
        [life, main](const std::string& link, WallTime expiry) {
            main([life, link, expiry] {
                auto alive = life.lock();
                if (!alive || !alive->model) return;
                alive->model->url_ = link;
                alive->model->expiresAt_ = expiry;
                alive->model->status_ = "等待手机扫码…";
                alive->model->changed();
            });
        },
        [life, main, weakShell, destination](const std::vector<PhoneImportReceivedFile>& files, WallTime createdAt,
                                             const std::string& key) -> std::vector<std::string> {
            // The import runs on the thread that calls this callback, because the server needs the
            // paths as the return value; only the counter update is posted.
            auto shellNow = weakShell.lock();
            if (!shellNow || !shellNow->importPhoneBatch)
                throw std::filesystem::filesystem_error("no vault", std::make_error_code(std::errc::no_such_file_or_directory));
            // Uses the destination captured when this server was created, not the model's current
            // targetDirectory_.
            auto paths = shellNow->importPhoneBatch(files, destination, createdAt, key);
            const int imported = static_cast<int>(paths.size());
            main([life, imported] {
                auto alive = life.lock();
                if (!alive || !alive->model) return;
                auto& model = *alive->model;
                // The count adds up over batches: after 3 files, a batch of 2 makes the status
                // report 5.
                model.receivedCount_ += imported;
                model.status_ = translatedTemplate("phone.importedCount", std::to_string(model.receivedCount_));
                model.changed();
            });
            return paths;
        },
        [life, main](const std::string& message) {
            main([life, message] {
                auto alive = life.lock();
                if (!alive || !alive->model) return;
                alive->model->status_ = message;
                // A message from the server also withdraws the link, so it is no longer offered.
                alive->model->url_.reset();
                alive->model->changed();
            });
        },
        [life, main](const std::vector<PhoneTransferSnapshot>& list) {
            main([life, list] {
                auto alive = life.lock();
                if (!alive || !alive->model) return;
                alive->model->transfers_ = list;
                alive->model->changed();
            });
        },
        serverEnvironment_);
    // 7. The vault is prepared off the main thread; the outcome comes back to it.
    std::thread([life, main, shell, server] {
        // An exception leaving the thread function would end the process, so it is carried to the
        // main thread and shown as the status.
        std::exception_ptr failure;
        try {
            if (!shell->preparePhoneImport) throw std::runtime_error("no vault");
            shell->preparePhoneImport();
        } catch (...) {
            failure = std::current_exception();
        }
        main([life, server, failure] {
            auto alive = life.lock();
            if (!alive || !alive->model) return;
            auto& model = *alive->model;
            // Reset on success and failure alike; otherwise no later start() could get through.
            model.isStarting_ = false;
            if (failure) {
                model.status_ = translatedTemplate("phone.prepareDirectoryError", L10n::userMessage(failure));
            } else {
                // After a failure this is skipped and the unstarted server goes away with the last
                // task holding it.
                model.server_ = server;
                PhoneImportServer* target = server.get();
                performOnServerQueue(*target, [target] { target->start(); });
            }
            model.changed();
        });
    }).detach();
}

// The functions capture the store by reference, so it must outlive the shell and any work still
// using it.
std::shared_ptr<PhoneImportModel::Shell> makeVaultPhoneImportShell(VaultStore& store) {
    auto shell = std::make_shared<PhoneImportModel::Shell>();
    shell->metadataURL = [&store]() -> std::optional<std::filesystem::path> { return store.metadataURL(); };
    shell->preparePhoneImport = [&store] {
        // Recovery comes before the staging folder is requested. An exception from either step
        // reaches the user as start()'s preparation error.
        store.recoverPhoneImportBatches();
        (void)store.phoneImportStagingURL();
    };
    shell->importPhoneBatch = [&store](const std::vector<PhoneImportReceivedFile>& files,
                                       const std::optional<std::string>& destination, PhoneImportModel::WallTime createdAt,
                                       const std::string& key) {
        return store.commitPhoneImportBatch(files, destination, createdAt, key);
    };
    return shell;
}

}  // namespace tessaril
