// Single-file import: outside files copied one by one into the inbox folder of the day, each through the
// file-operations journal (kind 'import') with its item row, full-text row and first processing jobs
// committed together with the journal row. The note editor's picture insertion goes through
// importFileReturningItem, which links a picture already in the vault where it is.

#include <sys/stat.h>

#include <libheif/heif.h>

#include <algorithm>
#include <array>
#include <memory>
#include <cerrno>
#include <fstream>
#include <set>
#include <system_error>

#include "vault/files/markdown/MarkdownDocumentParser.hpp"
#include "platform/Uuid.hpp"
#include "vault/files/FileFacts.hpp"
#include "vault/files/ImagePolicy.hpp"
#include "vault/files/ManagedFileNaming.hpp"
#include "vault/files/ManagedPaths.hpp"
#include "vault/FullTextRows.hpp"
#include "vault/StoreHelpers.hpp"
#include "vault/UnicodeText.hpp"
#include "vault/VaultStore.hpp"
#include "vault/index/ImageCaptureDate.hpp"
#include "vault/index/SummaryLanguage.hpp"
#include "vault/files/StoreErrors.hpp"

namespace tessaril {
namespace fs = std::filesystem;

namespace {

// Called from the catch block of importFile, where the original error still has to reach the
// caller. The mark gets a write of its own because the failing write cannot carry it, and whatever
// goes wrong here is swallowed so that the rethrow that follows reports the import's error and not
// this one.
void markImportFailedQuietly(VaultStore& store, const std::string& operationID, const std::exception& error) {
    try {
        const auto now = nowMilliseconds(store.clock());
        store.database().write([&](sqlite::Connection& connection) {
            VaultStore::markFileOperationFailed(connection, operationID, error, now);
        });
    } catch (...) {
        // The row stays unfinished; the next start-up recovery closes it.
    }
}

// The day folder's chain of managed folders: inbox, inbox/yyyy, inbox/yyyy/mm, inbox/yyyy/mm/dd.
std::vector<std::string> folderChain(const std::string& dayFolder) {
    // Parents come before children. For "inbox/2024/05/17" the slashes are found at 5, 10 and 13,
    // which gives "inbox", "inbox/2024" and "inbox/2024/05"; the whole path is added after the
    // loop.
    std::vector<std::string> chain;
    std::size_t position = 0;
    while ((position = dayFolder.find('/', position)) != std::string::npos) {
        chain.push_back(dayFolder.substr(0, position));
        // Steps over the slash just found; without it find would return the same position for
        // ever.
        ++position;
    }
    // The last link has no slash after it, so the loop misses it. A path without a slash gives a
    // chain of one.
    chain.push_back(dayFolder);
    return chain;
}

// The importable raster type of a file from its first bytes, as a lower-case extension.
std::optional<std::string> sniffedImageType(const fs::path& file) {
    std::ifstream stream(file, std::ios::binary);
    std::array<unsigned char, 32> head{};
    stream.read(reinterpret_cast<char*>(head.data()), head.size());
    // A file shorter than 32 bytes sets the stream's fail bit, but gcount still tells how many
    // bytes arrived. A file that cannot be opened gives 0, so no signature matches and the answer
    // is nullopt.
    const auto count = static_cast<std::size_t>(stream.gcount());
    auto startsWith = [&](std::initializer_list<unsigned char> bytes, std::size_t offset = 0) {
        // Compares read bytes only: the rest of head is zero filling, and a signature that would
        // run past count does not match. An 8-byte file starting with "RIFF" fails the "WEBP" test
        // at offset 8, since 8 + 4 > 8.
        if (offset + bytes.size() > count) return false;
        std::size_t i = offset;
        for (unsigned char b : bytes)
            if (head[i++] != b) return false;
        return true;
    };
    if (startsWith({0xFF, 0xD8, 0xFF})) return "jpeg";
    if (startsWith({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return "png";
    if (startsWith({'G', 'I', 'F', '8'})) return "gif";
    // A RIFF file carries its length in bytes 4 to 7, between the two marks, so they are tested
    // separately. "RIFF" alone would also match WAV and AVI.
    if (startsWith({'R', 'I', 'F', 'F'}) && startsWith({'W', 'E', 'B', 'P'}, 8)) return "webp";
    // In these files a 4-byte box size comes before "ftyp" and the major brand fills bytes 8 to
    // 11, hence the need for 12 bytes. A brand in neither set, such as "avif", falls through to
    // nullopt.
    if (startsWith({'f', 't', 'y', 'p'}, 4) && count >= 12) {
        const std::string brand(reinterpret_cast<const char*>(head.data()) + 8, 4);
        static const std::set<std::string> heic{"heic", "heix", "heim", "heis", "hevc", "hevx"};
        static const std::set<std::string> heif{"mif1", "msf1", "heif"};
        if (heic.contains(brand)) return "heic";
        if (heif.contains(brand)) return "heif";
    }
    return std::nullopt;
}

// Holds the one decoder shared by setImageThumbnailDecoder, which assigns through the returned
// reference, and validateImportableImageFile, which calls it. It starts empty, and an empty
// decoder means that the decoding step is left out for the types that do not go through libheif.
ImageThumbnailDecoder& imageThumbnailDecoder() {
    static ImageThumbnailDecoder decoder;
    return decoder;
}

// The content type a name's extension promises: "jpg" is JPEG; the other six name their own type.
std::string promisedImageType(const std::string& extension) { return extension == "jpg" ? "jpeg" : extension; }

// Asked about both the sniffed and the promised type, so that a ".heic" name over a "mif1" brand,
// sniffed as "heif", is still accepted.
bool isHEIFFamily(const std::string& type) { return type == "heic" || type == "heif"; }

// The primary picture of a HEIC or HEIF file, decoded; false for a truncated or damaged one.
bool heifDecodes(const fs::path& file) {
    // The context is declared before the image handle, so the handle is released first when the
    // function returns.
    std::unique_ptr<heif_context, decltype(&heif_context_free)> context(heif_context_alloc(), heif_context_free);
    if (!context || heif_context_read_from_file(context.get(), file.c_str(), nullptr).code != heif_error_Ok) return false;
    heif_image_handle* rawHandle = nullptr;
    if (heif_context_get_primary_image_handle(context.get(), &rawHandle).code != heif_error_Ok || !rawHandle) return false;
    std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)> handle(rawHandle, heif_image_handle_release);
    heif_image* rawImage = nullptr;
    // The whole picture is decoded although its pixels are thrown away at once: the container's
    // header can be intact while the picture data behind it is cut off or damaged, and decoding is
    // what shows that.
    const heif_error error =
        heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr);
    if (rawImage) heif_image_release(rawImage);
    return error.code == heif_error_Ok && rawImage;
}

}  // namespace

// Replaces the decoder for all later checks. Passing an empty one switches the decoding step off
// for JPEG, PNG, GIF and WebP; HEIC and HEIF do not depend on it.
void setImageThumbnailDecoder(ImageThumbnailDecoder decoder) { imageThumbnailDecoder() = std::move(decoder); }

// Returns quietly for an acceptable picture and throws otherwise. A file that stat cannot reach is
// a filesystem_error carrying the system's reason; a file of the wrong kind, type or content is an
// ImageImportPolicyError, whose text is meant for the user. The cheap tests come first, so that a
// full decode is reached only by a file whose name, kind, first bytes and pixel size have passed.
void validateImportableImageFile(const fs::path& file) {
    // 1. Named as one of the seven types a note shows.
    const std::string extension = unicode_text::composedLowercased(ManagedFileNaming::pathExtension(file.filename().string()));
    const auto& supported = MarkdownImagePolicy::kSupportedImageExtensions;
    if (std::find(supported.begin(), supported.end(), extension) == supported.end()) throw ImageImportPolicyError();
    // 2. A regular file (links followed).
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0)
        throw fs::filesystem_error("cannot read", file, std::error_code(errno, std::generic_category()));
    // Tested before the file is opened: reading from a named pipe, for example, could wait without
    // end.
    if (!S_ISREG(info.st_mode)) throw ImageImportPolicyError();
    // 3. Its own bytes are a picture of the type its name promises; HEIC and HEIF may stand for each other.
    const auto type = sniffedImageType(file);
    const std::string promised = promisedImageType(extension);
    // "photo.JPG" is lowercased to "jpg", promises "jpeg" and so needs a file starting FF D8 FF. A
    // PNG renamed to ".jpg" is sniffed as "png" and refused. A file with no known signature has no
    // type and is refused as well.
    if (!type || !(*type == promised || (isHEIFFamily(*type) && isHEIFFamily(promised)))) throw ImageImportPolicyError();
    // 4. Its header gives a pixel size and its first picture decodes.
    if (!imagePixelDimensions(file, *type)) throw ImageImportPolicyError();
    // The two HEIF types are decoded here through libheif, whether or not a decoder was installed.
    // The other types use the installed decoder and pass on their signature and pixel size when
    // there is none.
    if (isHEIFFamily(*type)) {
        if (!heifDecodes(file)) throw ImageImportPolicyError();
    } else if (const auto& decoder = imageThumbnailDecoder(); decoder && !decoder(file, *type)) {
        throw ImageImportPolicyError();
    }
}

std::string ImageImportPolicyError::localizedDescription() const {
    // The language is looked up when the text is asked for, not when the error is thrown.
    return L10n::localizedString("markdown.image.unsupported", L10n::currentLanguageCode());
}

std::vector<VaultItem> VaultStore::importFile(const std::vector<fs::path>& sources) {
    // Each source runs through its own journal row and its own writes, so the call as a whole is
    // not one unit. An error ends the loop and reaches the caller in place of the result, while
    // sources finished before it keep their files and rows.
    return isolated([&](VaultStore& store) {
        std::vector<VaultItem> imported;
        // Day folders already prepared in this call. There can be more than one, because the day
        // is worked out anew for each source and a long import may run past midnight.
        // receivingFolders is kept apart from it and lists the folders that really gained an item.
        std::set<std::string> preparedFolders;
        std::vector<std::string> receivingFolders;
        const std::string summaryLanguage = summaryLanguageCodeFor(L10n::currentLanguageCode());
        for (const fs::path& source : sources) {
            // 1. Only regular files (a symbolic link or a folder is skipped).
            struct stat info {};
            // lstat looks at the link itself, so a symbolic link to a regular file does not count
            // as regular and is skipped. The result can therefore hold fewer items than there were
            // sources, or none.
            if (::lstat(source.c_str(), &info) != 0)
                throw fs::filesystem_error("cannot read", source, std::error_code(errno, std::generic_category()));
            if (!S_ISREG(info.st_mode)) continue;
            // 2-3. Now and the day folder of now.
            const platform::Clock::WallTime wallNow = store.clock().now();
            // Taken from the same clock reading as the day folder, so the item's import time and
            // its folder cannot fall on different days.
            const std::int64_t now = platform::roundedEpochMilliseconds(wallNow);
            const fs::path dayFolder = store.ensureInboxDayDirectory(wallNow);
            const std::string dayPath = store.managedPath(dayFolder);
            // 4. The folder rows and manual orders of the chain, once per call and day folder.
            if (!preparedFolders.contains(dayPath)) {
                store.syncManagedDirectories();
                // The returned orders are not used; the call is made for its effect on the stored
                // order. The chain runs from "inbox" downwards, so parents are handled before
                // their children.
                for (const auto& folder : folderChain(dayPath)) store.fetchManualOrder(folder);
                preparedFolders.insert(dayPath);
            }
            // 5-6. Destination, ids.
            const fs::path destination = uniqueDestinationURL(source.filename().string(), dayFolder, false);
            // The operation id names the journal row and the working file; the item id goes into
            // the item row, the marker in the file and the parsed note. Both are fixed before
            // anything is written, so every later step can refer to them.
            const std::string operationID = platform::randomUUID();
            const std::string itemID = platform::randomUUID();
            const std::string destinationPath = store.managedPath(destination);
            // 7. Journal: prepared.
            store.database().write([&](sqlite::Connection& connection) {
                // Written before the first file is touched, so an interruption during the copy
                // leaves a row that recovery can find. The item_id stays NULL because the item row
                // does not exist yet; the commit fills it in.
                connection.execute(
                    "INSERT INTO file_operations (id, operation_kind, item_id, source_path, destination_path, state,"
                    " created_at, updated_at) VALUES (?, 'import', NULL, ?, ?, 'prepared', ?, ?)",
                    operationID, source.string(), destinationPath, now, now);
            });
            // Tells the catch block whether the file at the destination is this import's own. If
            // the move fails because something else has taken the name, the flag is still false
            // and that file is left alone.
            bool placed = false;
            try {
                // 8. Copy under the working name, then move onto the free name (never replacing anything).
                const fs::path temporary = dayFolder / (".tessaril-import-" + operationID + ".part");
                store.fileManager().copyFile(source, temporary, {});
                store.fileManager().moveItem(temporary, destination);
                placed = true;
                // 9. A note's local images come along.
                const std::string extension =
                    unicode_text::composedLowercased(ManagedFileNaming::pathExtension(destination.filename().string()));
                const bool isNote = isNoteExtension(extension);
                // Runs before the text is read in step 14, so the stored note text is that of the
                // file as this step leaves it. It gets the source too, as that is where the note's
                // images lie.
                if (isNote) importMarkdownNoteImages(source, destination);
                // 10.
                const std::int64_t writtenAt = nowMilliseconds(store.clock());
                // A separate write between the file work and the item rows: from here on the
                // journal tells an operation whose file is in place from one that was merely
                // prepared.
                store.database().write([&](sqlite::Connection& connection) {
                    markFileOperationWritten(connection, operationID, writtenAt);
                });
                // 11. Marker (recorded, never raised).
                const std::string markerState = writeItemIdentityMarkerState(destination, itemID);
                // 12-13. Attributes and type.
                const FileAttributes attributes = readFileAttributes(destination);
                std::optional<std::string> uti;
                std::optional<std::string> mimeType;
                if (auto type = fileTypeForExtension(extension)) {
                    // Empty strings are turned into NULL, so the two columns hold either a real
                    // value or nothing. An extension without a known type leaves both NULL.
                    if (!type->uti.empty()) uti = type->uti;
                    if (!type->mimeType.empty()) mimeType = type->mimeType;
                }
                // 14. A note must be UTF-8 text.
                std::optional<std::string> noteText;
                if (isNote) {
                    // Read from the copy, not from the source, which may change meanwhile. A note
                    // that is not UTF-8 throws inside the try block, so its copy is removed and
                    // the operation is marked failed.
                    noteText = store.fileManager().contentsOfFile(destination);
                    if (!unicode_text::isValidUTF8(*noteText))
                        throw fs::filesystem_error("the note is not UTF-8 text", destination,
                                                   std::make_error_code(std::errc::illegal_byte_sequence));
                }
                // 15. Capture date and pixel size.
                std::optional<std::int64_t> capturedAt;
                if (isCaptureDateExtension(extension)) capturedAt = readImageCaptureDate(destination);
                const auto pixels = imagePixelDimensions(destination, extension);
                const bool supported = parseableFileExtensions().contains(extension);
                std::optional<ParsedDocument> document;
                // Parsed before the write begins, so the transaction is not held open for it. The
                // 1 is the content version that the INSERT below gives the item and has to stay
                // equal to it.
                if (noteText) document = parseNoteText(itemID, 1, *noteText, now);
                // 16. Commit.
                store.database().write([&](sqlite::Connection& connection) {
                    // The parameters are numbered because ?14, the import time, fills imported_at,
                    // updated_at and last_seen_at alike. File times that could not be read fall
                    // back to the same moment.
                    connection.execute(
                        "INSERT INTO items (id, item_kind, resource_kind, name, file_extension, uti, mime_type,"
                        " size_bytes, managed_path, path_key, original_path, placement_kind, discovery_source,"
                        " content_version, file_created_at, file_modified_at, captured_at, imported_at, updated_at,"
                        " last_seen_at, last_opened_at, meaning, meaning_updated_at, favorite, availability_state,"
                        " identity_marker_state, parse_status, index_status, last_indexed_content_version,"
                        " trashed_at, purge_after)"
                        " VALUES (?1, ?2, 'regular_file', ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 'inbox', 'app_import', 1,"
                        " ?11, ?12, ?13, ?14, ?14, ?14, NULL, '', NULL, 0, 'available', ?15, ?16, 'pending', NULL,"
                        " NULL, NULL)",
                        itemID, isNote ? "note" : "file", destination.filename().string(), extension, uti, mimeType,
                        attributes.sizeBytes, destinationPath, pathKey(destinationPath), source.string(),
                        attributes.createdAt.value_or(now), attributes.modifiedAt.value_or(now), capturedAt, now,
                        markerState, (isNote || supported) ? "pending" : "unsupported");
                    // The scanned flag is set even when no size was found, so a file without
                    // pixels is told apart from one that nobody has looked at yet.
                    connection.execute(
                        "UPDATE items SET pixel_width = ?, pixel_height = ?, image_dimensions_scanned = 1 WHERE id = ?",
                        pixels ? std::optional<std::int64_t>(pixels->first) : std::nullopt,
                        pixels ? std::optional<std::int64_t>(pixels->second) : std::nullopt, itemID);
                    // A document exists exactly when the file is a note. Notes are stored parsed
                    // and get their summary and semantic jobs now; other files get a full-text row
                    // without content, which gives them a place in the search table, and jobs that
                    // depend on their extension.
                    if (document) {
                        insertParsedDocument(connection, *document);
                        queueSummaryJob(connection, *document, summaryLanguage);
                        enqueueSemanticIndexJob(connection, *document);
                    } else {
                        full_text_rows::insertEmptyRow(connection, itemID, destination.filename().string());
                        enqueueNativeDocumentJobIfItsKindHasOne(connection, itemID, 1, extension, now);
                        // Reads back the version inserted a few statements earlier, on the same
                        // connection, so the card job is queued for the version that the row
                        // really has.
                        if (auto version = connection.fetchOne<std::int64_t>(
                                "SELECT content_version FROM items WHERE id = ? AND trashed_at IS NULL", itemID)) {
                            connection.execute(
                                "UPDATE items SET index_status = 'pending', item_embedding_stale = 1,"
                                " last_indexed_content_version = NULL WHERE id = ?",
                                itemID);
                            enqueueItemCardIndexJob(connection, itemID, *version, now, -1);
                        }
                    }
                    // Part of the same write as the item row: either the item exists and its
                    // operation is committed, or neither is so. The time is read afresh, as
                    // copying may have taken a while since now.
                    connection.execute(
                        "UPDATE file_operations SET state = 'committed', item_id = ?, updated_at = ? WHERE id = ?",
                        itemID, nowMilliseconds(store.clock()), operationID);
                });
            } catch (const std::exception& error) {
                if (placed) {
                    try {
                        // The item row was not committed, so the placed file would otherwise stay
                        // behind without one. A failed removal is ignored in order that the
                        // journal is still marked and the first error is the one thrown.
                        store.fileManager().removeItem(destination);
                    } catch (...) {
                    }
                }
                markImportFailedQuietly(store, operationID, error);
                throw;
            }
            // 17.
            imported.push_back(store.fetchItem(itemID));
            // Adds each folder once, in the order in which the folders first received an item.
            if (std::find(receivingFolders.begin(), receivingFolders.end(), dayPath) == receivingFolders.end())
                receivingFolders.push_back(dayPath);
        }
        // The new items take their places in the manual order of their folders.
        for (const auto& folder : receivingFolders) {
            try {
                // The items are already committed at this point, so a failure to settle the order
                // must not make the import look failed.
                store.fetchManualOrder(folder);
            } catch (...) {
            }
        }
        return imported;
    });
}

std::string VaultStore::importFileReturningItem(const std::string& noteID, const fs::path& fileURL) {
    // Returns the link text for the note, a path relative to the note's own file, and not an item.
    // The picture is either one already held by a live item or one newly imported.
    return isolated([&](VaultStore& store) {
        // 1.
        const VaultItem note = store.fetchItem(noteID);
        if (note.itemKind != "note") throw StoreError(StoreError::Case::itemIsNotNote);
        // 2. (No security-scoped access on this system.) 3. Links resolved, regular-file check read.
        std::error_code resolveError;
        // canonical reports its error through the code and then returns an empty path, so the
        // check on the next line has to come before resolved is used for anything.
        const fs::path resolved = standardized(fs::canonical(fileURL, resolveError));
        if (resolveError) throw fs::filesystem_error("cannot read", fileURL, resolveError);
        struct stat info {};
        if (::stat(resolved.c_str(), &info) != 0)
            throw fs::filesystem_error("cannot read", resolved, std::error_code(errno, std::generic_category()));
        // 4-5.
        validateImportableImageFile(resolved);
        if (!S_ISREG(info.st_mode)) store_errors::invalidManagedPath();
        // 6.
        const fs::path noteURL = store.managedFileURL(note.managedPath);
        // 7. A picture already inside the files folder is linked where it is.
        std::optional<fs::path> target;
        // The picture's path has its links resolved, so the root needs the same treatment; a vault
        // reached through a link would otherwise not match its own files. The closing slash of the
        // prefix keeps a neighbour such as "files-old" from counting as inside "files".
        const fs::path filesRoot = resolvedRealPath(store.filesURL()).value_or(store.filesURL());
        const std::string prefix = standardized(filesRoot).string() + "/";
        const std::string resolvedText = resolved.string();
        if (resolvedText.rfind(prefix, 0) == 0) {
            const std::string relative = resolvedText.substr(prefix.size());
            // Lying in the folder is not enough: a file without an item row, or one whose item is
            // trashed, is imported like an outside file. With the root "/v/files", the picture
            // "/v/files/inbox/a.png" is looked up as "inbox/a.png".
            const bool live = store.database().read([&](sqlite::Connection& connection) {
                return connection
                    .fetchOne<std::int64_t>(
                        "SELECT 1 FROM items WHERE managed_path = ? AND trashed_at IS NULL LIMIT 1", relative)
                    .has_value();
            });
            if (live) target = store.managedFileURL(relative);
        }
        // 8. Otherwise it is imported.
        if (!target) {
            // The resolved path is passed on because importFile skips symbolic links, and a link
            // given by the user would bring in nothing.
            const auto items = store.importFile({resolved});
            if (items.empty()) store_errors::invalidManagedPath();
            target = store.managedFileURL(items.front().managedPath);
        }
        // 9.
        return MarkdownDocumentParser::relativePath(noteURL, *target);
    });
}

}  // namespace tessaril

namespace tessaril {

std::map<std::string, std::string> VaultStore::fetchVisualDescriptionsByPath(const std::vector<fs::path>& urls,
                                                                             const std::string& languageCode) {
    // The result is keyed by managed path, not by the URLs given. URLs outside the files folder,
    // and files without a description in this language, are simply absent.
    return isolated([&](VaultStore& store) {
        // 1-2. Managed paths of the URLs inside the files folder (links resolved), without duplicates.
        const fs::path root = resolvedRealPath(store.filesURL()).value_or(store.filesURL());
        const std::string prefix = standardized(root).string() + "/";
        std::vector<std::string> paths;
        std::set<std::string> seen;
        for (const auto& url : urls) {
            // A path that cannot be resolved, for instance because the file is gone, is used as
            // given, so its row can still be found.
            const std::string resolved = standardized(resolvedRealPath(url).value_or(url)).string();
            if (resolved.rfind(prefix, 0) != 0 || resolved.size() == prefix.size()) continue;
            std::string managed = resolved.substr(prefix.size());
            // Two URLs that lead to one file are asked for once; insert reports whether the path
            // was new.
            if (seen.insert(managed).second) paths.push_back(std::move(managed));
        }
        // 3-4. Batches of at most 100 paths in one read.
        return store.database().read([&](sqlite::Connection& connection) {
            std::map<std::string, std::string> descriptions;
            // Keeps the number of bound parameters small. For 250 paths the batches are 0 to 99,
            // 100 to 199 and 200 to 249, the last one with 50 placeholders.
            for (std::size_t start = 0; start < paths.size(); start += 100) {
                const std::size_t end = std::min(start + 100, paths.size());
                std::string placeholders;
                for (std::size_t i = start; i < end; ++i) placeholders += i == start ? "?" : ",?";
                // Joining on the content version leaves out a description made for an earlier
                // content of the file.
                auto statement = connection.prepare(
                    "SELECT i.managed_path, p.value_text FROM items i JOIN item_localized_properties p"
                    " ON p.item_id = i.id AND p.content_version = i.content_version"
                    " AND p.property_key = 'visual_description' AND p.language_code = ?"
                    " WHERE i.trashed_at IS NULL AND i.managed_path IN (" + placeholders + ")");
                int index = 1;
                // The language comes first because its placeholder stands in the join, ahead of
                // the list of paths.
                statement.bind(index++, languageCode);
                for (std::size_t i = start; i < end; ++i) statement.bind(index++, paths[i]);
                while (statement.step()) {
                    const std::string text =
                        unicode_text::trimmedWhitespaceAndNewlines(statement.row().get<std::string>(1));
                    // A description of nothing but white space counts as none, so a key in the map
                    // promises some text.
                    if (!text.empty()) descriptions[statement.row().get<std::string>(0)] = text;
                }
            }
            return descriptions;
        });
    });
}

}  // namespace tessaril
