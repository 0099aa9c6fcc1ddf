// The Links page model's imports: files and images dropped from outside, staged in a private folder, the
// confirmation of importing and connecting them to a node, and files chosen in the import panel.

#include <QMetaObject>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <cstring>
#include <sys/stat.h>

#include "app/shell/AppShellState.hpp"
#include "platform/Uuid.hpp"
#include "ui/graph/LinksPageModel_impl.hpp"

namespace tessaril::ui::links {

namespace fs = std::filesystem;
using namespace model_detail;

std::string LinksPageModel::externalImportMessage() const {
    if (!proposedImport_) return {};
    return localizedTemplate("links.importAndConnect", {decimal(proposedImport_->urls.size()),
                                                        itemName(proposedImport_->targetID, "目标文件")});
}

void LinksPageModel::confirmExternalImport() {
    if (!proposedImport_) return;
    const auto proposal = *std::exchange(proposedImport_, std::nullopt);
    importStagedFiles(proposal.urls, proposal.failures, proposal.staging, proposal.targetID);
}

void LinksPageModel::cancelExternalImport() {
    if (proposedImport_) {
        std::error_code ignored;
        fs::remove_all(proposedImport_->staging, ignored);
    }
    proposedImport_.reset();
    ++externalDropCancelRevision_;
    publish();
}

// MARK: drops from outside

bool LinksPageModel::externalDrop(const std::vector<fs::path>& files, const std::optional<QImage>& image,
                                  const std::optional<std::string>& targetID) {
    if (!canAcceptExternalDrop()) return false;
    isReceiving_ = true;
    publish();
    // "tessaril-drop-" and a fresh UUID in the temporary folder (made with any folders above it). Only the
    // user may read it: the dropped files are theirs, and the temporary folder is shared.
    const fs::path staging = stagingParent / ("tessaril-drop-" + platform::randomUUID());
    std::error_code parents;
    fs::create_directories(stagingParent, parents);
    const bool created = ::mkdir(staging.c_str(), 0700) == 0;
    const int creationError = created ? 0 : errno;
    if (!created) {
        isReceiving_ = false;
        // The reason in the user's words, as every other file error is told.
        const fs::filesystem_error error("mkdir", staging, std::error_code(creationError, std::generic_category()));
        const std::string failure = localizedTemplate("files.tempError", {L10n::userMessage(error)});
        if (shell_.store) {
            const auto reception = shell_.openImportOperation("app.importingFiles", 0);
            shell_.importFilesToInbox(staging, shell_.store, std::nullopt, {}, clock_.now(), reception, {}, {failure});
        } else {
            std::error_code ignored;
            fs::remove_all(staging, ignored);
            shell_.importStatus = L10n::LocalizedMessage::key("文件库尚未就绪，请稍后重试");
        }
        publish();
        return true;
    }
    std::vector<fs::path> urls;
    std::vector<std::string> failures;
    if (image && files.empty()) {
        // Picture data without a file stands in for a promised file: written into the staging folder.
        const fs::path file = staging / "image.png";
        if (image->save(QString::fromStdString(file.string()), "PNG"))
            urls.push_back(file);
        else
            failures.push_back(localizedTemplate(
                "files.photoError",
                {"1", L10n::userMessage(std::system_error(EIO, std::generic_category()))}));
    } else {
        urls = files;
    }
    // The completion runs on a later turn of the main loop, never inside the drop.
    auto alive = alive_;
    QMetaObject::invokeMethod(
        this,
        [this, alive, urls, failures, staging, targetID] {
            if (*alive) receptionCompleted(urls, failures, staging, targetID);
        },
        Qt::QueuedConnection);
    return true;
}

void LinksPageModel::receptionCompleted(std::vector<fs::path> urls, std::vector<std::string> failures,
                                        fs::path staging, std::optional<std::string> targetID) {
    isReceiving_ = false;
    if (!targetID || urls.empty()) {
        importStagedFiles(urls, failures, staging, std::nullopt);
        return;
    }
    proposedImport_ =
        ExternalImportProposal{std::move(urls), std::move(failures), std::move(staging), *targetID};
    publish();
}

void LinksPageModel::importStagedFiles(const std::vector<fs::path>& urls,
                                       const std::vector<std::string>& failures, const fs::path& staging,
                                       const std::optional<std::string>& targetID) {
    isImporting_ = true;
    if (!shell_.store) {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        shell_.importStatus = L10n::LocalizedMessage::key("文件库尚未就绪，请稍后重试");
        importCompleted({}, targetID);
        return;
    }
    const auto reception = shell_.openImportOperation("app.importingFiles", static_cast<int>(urls.size()));
    auto alive = alive_;
    shell_.importFilesToInbox(
        staging, shell_.store, targetID, urls, clock_.now(), reception,
        [this, alive, targetID](std::vector<std::string> imported) {
            if (*alive) importCompleted(imported, targetID);
        },
        failures);
    publish();
}

void LinksPageModel::importChosenFiles(AppShellState& shell, const std::vector<fs::path>& urls,
                                       platform::Clock::WallTime date) {
    if (urls.empty()) return;
    if (!shell.store) {
        shell.importStatus = L10n::LocalizedMessage::key("文件库尚未就绪，请稍后重试");
        return;
    }
    const auto reception = shell.openImportOperation("app.importingFiles", static_cast<int>(urls.size()));
    shell.importFilesToInbox(std::nullopt, shell.store, std::nullopt, urls, date, reception, {}, {});
}

void LinksPageModel::importCompleted(const std::vector<std::string>& importedIDs,
                                     const std::optional<std::string>& targetID) {
    isImporting_ = false;
    if (targetID && !importedIDs.empty())
        celebrateConnection(*targetID, importedIDs, std::nullopt);
    else
        publish();
}

}  // namespace tessaril::ui::links
