#pragma once

// Which failures of one file end a backup pass. A file that cannot be backed up (unreadable, gone, changed
// while it was sealed, a name the target cannot hold) is that file's failure: it is reported for the file
// and the pass goes on with the others. A failure of the target itself (gone, full, read-only, failing),
// of the key or of the vault database would fail every other file the same way, so it ends the pass.

#include <exception>
#include <filesystem>
#include <string>

namespace tessaril::backup {

bool failsWholePass(const std::exception& error, const std::filesystem::path& targetRoot);

// The message a file's failed event carries: the file's managed path (shown as UTF-8), then why.
std::string fileFailureMessage(const std::string& managedPath, const std::string& description);

}  // namespace tessaril::backup
