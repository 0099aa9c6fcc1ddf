/*
 * Turns the paths a scan could not record into reports that survive from one pass to the next.
 * Each pass hands over its complete findings, which are matched by path and reason against the
 * kept map, so that just new or changed cases are logged. The wording for display is made
 * separately from a stored report, when a language is known.
 */
#include "vault/files/UnrecordedFiles.hpp"

#include <climits>

#include "localization/L10n.hpp"
#include "platform/Log.hpp"

namespace tessaril::unrecorded_files {

// PATH_MAX counts the terminating NUL, hence >=: with a limit of 4096, a path of 4095 bytes still
// fits and one of 4096 does not.
bool isTooLongForPathCalls(std::string_view path) { return path.size() >= PATH_MAX; }

void replace(std::map<std::string, VaultStore::UnrecordedFile>& kept,
             std::map<std::string, VaultStore::UnrecordedFile> found, std::int64_t now) {
    for (auto& [path, file] : found) {
        const auto before = kept.find(path);
        // A changed reason counts as a new report, with a new time and a log line.
        if (before != kept.end() && before->second.reason == file.reason) {
            file.seenAt = before->second.seenAt;
            continue;
        }
        file.seenAt = now;
        // Names stay out of the log; the failures list shows them.
        const char* what = file.isFolder ? "a folder under files/" : "a file under files/";
        const char* why = "";
        switch (file.reason) {
            case VaultStore::UnrecordedFile::Reason::pathTooLong:
                why = "its path is too long for the system";
                break;
            case VaultStore::UnrecordedFile::Reason::anotherName:
                why = "it is a further hard link of a recorded file";
                break;
            case VaultStore::UnrecordedFile::Reason::nameTaken:
                why = "its name differs from a recorded one only in case or composition";
                break;
        }
        platform::log(platform::LogLevel::notice, "Vault",
                      std::string("Tessaril: ") + what + " is not recorded: " + why);
    }
    // Paths absent from this pass drop out here, so one that returns later is logged again.
    kept = std::move(found);
}

std::string message(const VaultStore::UnrecordedFile& file, std::string_view code) {
    using Reason = VaultStore::UnrecordedFile::Reason;
    switch (file.reason) {
        case Reason::pathTooLong:
            return L10n::localizedString(file.isFolder ? "vault.unrecorded.folderPathTooLong"
                                                       : "vault.unrecorded.pathTooLong",
                                         code);
        case Reason::anotherName:
            return L10n::fillPlaceholders(
                L10n::localizedTemplate("vault.unrecorded.anotherName", code, {file.recordedPath}), {file.recordedPath});
        case Reason::nameTaken:
            return L10n::fillPlaceholders(
                L10n::localizedTemplate(file.isFolder ? "vault.unrecorded.folderNameTaken" : "vault.unrecorded.nameTaken",
                                        code, {file.recordedPath}),
                {file.recordedPath});
    }
    return {};
}

}  // namespace tessaril::unrecorded_files
