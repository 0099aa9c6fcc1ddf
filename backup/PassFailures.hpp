#pragma once

// Which failures of one file end a backup pass. A file that cannot be backed up (unreadable, gone, changed
// while it was sealed, a name the target cannot hold) is that file's failure: it is reported for the file
// and the pass goes on with the others. A failure of the target itself (gone, full, read-only, failing),
// of the key or of the vault database would fail every other file the same way, so it ends the pass.

#include <exception>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "localization/L10n.hpp"

namespace tessaril::backup {

bool failsWholePass(const std::exception& error, const std::filesystem::path& targetRoot);

// Thrown by a pass after it committed everything else, when files failed on their own: the backup is not
// complete, and the caller shows it as the pass's error. `failures` holds (managed path, message) in
// claim order; each failed event carries its message.
class BackupPassIncompleteError : public TessarilLocalizedError {
public:
    explicit BackupPassIncompleteError(std::vector<std::pair<std::string, std::string>> failures)
        : failures_(std::move(failures)) {}
    const std::vector<std::pair<std::string, std::string>>& failures() const { return failures_; }
    std::string localizedDescription() const override;

private:
    std::vector<std::pair<std::string, std::string>> failures_;
};

// The message a file's failed event carries: the file's managed path (shown as UTF-8), then why.
std::string fileFailureMessage(const std::string& managedPath, const std::string& description);

}  // namespace tessaril::backup
