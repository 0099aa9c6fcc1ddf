// Importing outside files and folders into a managed folder: each source is copied under a hidden
// working name in the target folder, given a free visible name and only then becomes visible; one
// reconciliation afterwards records the new files.

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <optional>

#include "platform/Uuid.hpp"
#include "vault/files/FileFacts.hpp"
#include "vault/files/ManagedFileNaming.hpp"
#include "vault/files/ManagedPaths.hpp"
#include "vault/UnicodeText.hpp"
#include "vault/VaultStore.hpp"
#include "vault/files/FileTreeWalk.hpp"
#include "vault/files/StoreErrors.hpp"

namespace tessaril {
namespace fs = std::filesystem;

namespace {

// The size of a source that is itself a regular file; a symbolic link (whatever it points to), a folder or an
// unreadable entry has none.
std::optional<std::int64_t> regularFileSize(const fs::path& source) {
    struct stat info {};
    if (::lstat(source.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return static_cast<std::int64_t>(info.st_size);
}

// A source without a size weighs as much as a file of 1,048,576 bytes, so a folder still moves the
// progress when it is finished. Files of 0 or 1 byte weigh 1, so an empty file counts as a step
// too.
double weightOf(const std::optional<std::int64_t>& size) {
    if (!size) return 1'048'576.0;
    return *size <= 1 ? 1.0 : static_cast<double>(*size);
}

}  // namespace

// Target checks throw before anything is copied and end the whole import. After them each source
// stands alone: its exception becomes a text in failures and the loop goes on to the next one.
VaultStore::ImportResult VaultStore::importFiles(const std::vector<fs::path>& sources, const std::string& targetFolder,
                                                 bool skipItemsAlreadyInFolder,
                                                 const std::function<void(std::optional<double>)>& progress) {
    return isolated([&](VaultStore& store) {
        // 1-2. Target checks.
        const fs::path target = store.directoryURL(targetFolder);
        // Unlike the same call after the reconciliation, an exception here is not caught, so it
        // stops the import while the folder is still untouched.
        store.manualOrderUnlocked(targetFolder, true);

        // 3. Sizes and weights.
        std::vector<std::optional<std::int64_t>> sizes;
        // Measured once, in the order of sources, so that sizes[index] belongs to sources[index].
        // The total and the finished weight use the same stored values, and a file that changes
        // size meanwhile cannot put them out of step.
        for (const auto& source : sources) sizes.push_back(regularFileSize(source));
        const bool anySize = std::any_of(sizes.begin(), sizes.end(), [](const auto& s) { return s.has_value(); });
        double totalWeight = 0;
        for (const auto& size : sizes) totalWeight += weightOf(size);
        double done = 0;
        // The argument is the part of the current source already copied, in the same unit as the
        // weights. With files of 300 and 100 bytes, 50 bytes into the second gives (300 + 50) /
        // 400 = 0.875. Without a single known size the callback gets no fraction at all.
        auto report = [&](double partial) {
            if (!progress) return;
            if (!anySize) {
                progress(std::nullopt);
                return;
            }
            const double fraction = totalWeight < 1 ? done + partial : (done + partial) / totalWeight;
            progress(std::min(fraction, 1.0));
        };
        // 4.
        report(0);

        ImportResult result;
        const std::string code = L10n::currentLanguageCode();
        // Symbolic links are resolved on both sides before paths are compared below; otherwise a
        // source reached through a link would not be recognised as lying in the target or
        // containing it.
        const std::string resolvedTarget = resolvedRealPath(target).value_or(target).string();
        for (std::size_t index = 0; index < sources.size(); ++index) {
            const fs::path& source = sources[index];
            // These four stand outside the try because the handler reads them to tell how far the
            // source got: no working name yet, a partial copy, a complete hidden copy, or a
            // visible one.
            fs::path temporary;
            fs::path destination;
            bool copied = false;
            bool placed = false;
            // Held from the visible move to the end of the source: a failure after it removes the placed copy.
            std::optional<UnsettledWorkGate::Window> unsettled;
            try {
                // b-c. Kind.
                struct stat info {};
                // lstat looks at the entry itself, so a symbolic link is refused below instead of
                // being followed to its target. Sockets, devices and pipes are refused by the same
                // test.
                if (::lstat(source.c_str(), &info) != 0) {
                    throw fs::filesystem_error("cannot read", source, std::error_code(errno, std::generic_category()));
                }
                if (S_ISLNK(info.st_mode) || (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode))) store_errors::invalidManagedPath();
                const bool isFolder = S_ISDIR(info.st_mode);
                // d. Already in the folder.
                if (skipItemsAlreadyInFolder) {
                    auto resolvedSource = resolvedRealPath(source);
                    // Compares the parent folder, so direct children alone are skipped: for the
                    // target /v/inbox, /v/inbox/a.txt is left out, while /v/inbox/2024/a.txt is
                    // still copied.
                    if (resolvedSource && standardized(resolvedSource->parent_path()).string() == resolvedTarget) {
                        // A skipped source appears neither in importedPaths nor in failures, but
                        // its weight is added here because continue bypasses the step at the end
                        // of the loop.
                        done += weightOf(sizes[index]);
                        report(0);
                        continue;
                    }
                }
                // e. A folder is never imported into itself.
                if (isFolder) {
                    const std::string resolvedSource = resolvedRealPath(source).value_or(source).string();
                    // The added slash keeps the test on whole path components. For the source
                    // /v/a, the target /v/a/b begins with "/v/a/" and is refused, whereas /v/ab is
                    // not inside it and passes.
                    if (resolvedTarget == resolvedSource || resolvedTarget.compare(0, resolvedSource.size() + 1,
                                                                                   resolvedSource + "/") == 0) {
                        store_errors::invalidManagedPath();
                    }
                }
                // f.
                store.checkFolderTree(source);
                // g-h.
                destination = uniqueDestinationURL(standardized(source).filename().string(), target, isFolder);
                // The working name lies in the target folder itself, so the later move changes the
                // name and not the folder. The random part keeps several imports into one folder
                // apart.
                temporary = target / (".tessaril-import-" + platform::randomUUIDUppercase() + ".part");
                // i. Copy.
                if (progress && !isFolder) {
                    ImportCopyCallback callback(
                        [&](std::int64_t bytes) {
                            double partial = 0;
                            const auto& size = sizes[index];
                            // Capped at the measured size, so a file that grew during the copy
                            // cannot claim more than its weight. An empty file weighs 1, hence the
                            // first byte found in it after all counts as the whole.
                            if (size) partial = *size <= 0 ? (bytes > 0 ? 1.0 : 0.0)
                                                           : static_cast<double>(std::min(bytes, *size));
                            report(partial);
                        },
                        store.clock_);
                    store.fileManager().copyFile(source, temporary,
                                                 [&](std::int64_t bytes) { callback.reportCopiedBytes(bytes); });
                } else {
                    store.fileManager().copyItem(source, temporary);
                }
                copied = true;
                // j. Visible name.
                unsettled.emplace(*store.unsettledWork_);
                // If the move throws, copied is set and placed is not, and the handler removes the
                // hidden copy. From the next line on it removes the visible one instead.
                store.fileManager().moveItem(temporary, destination);
                placed = true;
                // k. A note's images come along.
                if (isFolder) {
                    // Walks the placed copy, but images are looked up beside the original note.
                    // For the destination "trip (1)", the entry "trip (1)/day/a.md" gives the
                    // relative path "day/a.md", which is then appended to the source folder.
                    FileTreeWalker walker(destination, true);
                    while (auto entry = walker.next()) {
                        if (entry->type != FileTreeWalker::Type::regular) continue;
                        const std::string extension =
                            unicode_text::composedLowercased(ManagedFileNaming::pathExtension(entry->name()));
                        if (!isNoteExtension(extension)) continue;
                        const fs::path relative = entry->url.lexically_relative(destination);
                        if (relative.empty() || *relative.begin() == "..") continue;
                        importMarkdownNoteImages(source / relative, entry->url);
                    }
                } else {
                    // An exception from here fails the whole source, although its copy is already
                    // visible: the handler deletes that copy and no path is recorded.
                    importMarkdownNoteImages(source, destination);
                }
                // l.
                result.importedPaths.push_back(store.managedPath(destination));
            } catch (const std::exception& error) {
                // m. Nothing of a failed source stays behind.
                if (copied && !placed) {
                    // Errors while cleaning up are swallowed here and in the two blocks below, so
                    // the original error is the one reported and the remaining sources still get
                    // their turn.
                    try {
                        store.fileManager().removeItem(temporary);
                    } catch (...) {
                    }
                }
                // The copy itself threw and may have left a partial file. An empty path means the
                // source failed before a working name was chosen, so there is nothing to look for.
                if (!copied && !temporary.empty()) {
                    try {
                        if (store.fileManager().fileExists(temporary)) store.fileManager().removeItem(temporary);
                    } catch (...) {
                    }
                }
                if (placed) {
                    try {
                        store.fileManager().removeItem(destination);
                    } catch (...) {
                    }
                }
                result.failures.push_back(L10n::fillPlaceholders(
                    L10n::localizedTemplate("notification.accessibilityText", code,
                                            {standardized(source).filename().string(), L10n::userMessage(error)}),
                    {standardized(source).filename().string(), L10n::userMessage(error)}));
            }
            // n.
            done += weightOf(sizes[index]);
            // Failed sources advance the progress by their full weight as well, so it reaches the
            // end whatever the outcome.
            report(0);
        }
        // 6. One reconciliation records the new files.
        if (!result.importedPaths.empty()) {
            // Runs after the last move and outside the per-source try, so an exception from it
            // leaves the import instead of becoming a failure entry.
            store.reconcileUnlocked();
            try {
                // The files are in place and reconciled by now, so an error in the order does not
                // undo or fail the import.
                store.manualOrderUnlocked(targetFolder, true);
            } catch (const std::exception&) {
            }
        }
        return result;
    });
}

// Returns the managed path of the month folder, such as "inbox/2024/2024-03", creating the year
// and month levels where needed. The month is taken in local time.
std::string VaultStore::ensureInboxDateDirectory(platform::Clock::WallTime date) {
    return isolated([&](VaultStore& store) {
        std::time_t seconds = static_cast<std::time_t>(platform::epochSecondsTruncated(date));
        std::tm parts{};
        if (!::localtime_r(&seconds, &parts)) store_errors::invalidManagedPath();
        char year[16], month[24];
        // tm_year counts from 1900 and tm_mon from 0: March 2024 arrives as 124 and 2 and becomes
        // "2024" and "2024-03".
        std::snprintf(year, sizeof year, "%04d", parts.tm_year + 1900);
        std::snprintf(month, sizeof month, "%04d-%02d", parts.tm_year + 1900, parts.tm_mon + 1);
        std::string parent = "inbox";
        // The year comes first because the month folder is created inside it; parent moves down
        // one level per pass and ends as the result.
        for (const std::string& name : {std::string(year), std::string(month)}) {
            const std::string path = parent + "/" + name;
            // directoryURL serves as the test. A StoreError means the path is not accepted yet;
            // after the creation step it is called again uncaught, so a path that is still refused
            // ends the call.
            bool accepted = true;
            try {
                (void)store.directoryURL(path);
            } catch (const StoreError&) {
                accepted = false;
            }
            if (!accepted) {
                const fs::path parentURL = store.directoryURL(parent);
                if (!store.fileManager().fileExists(parentURL / name)) store.fileManager().createSingleDirectory(parentURL / name);
                (void)store.directoryURL(path);
            }
            parent = path;
        }
        store.syncManagedDirectories();
        // These are the two folders that may have gained a child. An error in their order is
        // ignored, since the directories themselves exist.
        for (const std::string& folder : {std::string("inbox"), "inbox/" + std::string(year)}) {
            try {
                store.manualOrderUnlocked(folder, true);
            } catch (const std::exception&) {
            }
        }
        return parent;
    });
}

}  // namespace tessaril
