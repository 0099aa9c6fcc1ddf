// Streamed answers of the share web server: verified file reads, single files with byte ranges, Markdown
// notes with their images, and the whole package as one ZIP stream.

#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include "vault/files/markdown/MarkdownDocumentParser.hpp"
#include "vault/UnicodeText.hpp"
#include "vault/sharing/ShareImageTypes.hpp"
#include "sharing/share/ShareZIPFormat.hpp"
#include "sharing/share/SharePackageHTTPServer_impl.hpp"

namespace tessaril::sharing {
namespace {

using StreamCase = ShareStreamError::Case;

// These are 16, 32, 64 and 112 MiB. Base64 grows 64 MiB of images to about 85.3 MiB, which with 16
// MiB of text stays below the rendered limit. An image embedded through several references counts
// once in the images' total but fills the result each time, so the result needs its own limit.
constexpr std::int64_t markdownLimit = 16'777'216;
constexpr std::int64_t imageLimit = 33'554'432;
constexpr std::int64_t imagesTotalLimit = 67'108'864;
constexpr std::size_t renderedLimit = 117'440'512;
constexpr std::size_t markdownPiece = 65'536;
constexpr std::size_t zipEntryLimit = 10'000;
constexpr const char* unavailableLink = "此分享链接不可用或已过期";

// At present-day times a double resolves well under a microsecond, far finer than the millisecond
// tolerance in sourceStillMatches.
double seconds(const struct timespec& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

// Only ASCII letters change, so the bytes of multi-byte UTF-8 characters stay intact and the
// length is kept.
std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Encodes byte by byte for the filename* parameter: "é.md" is C3 A9 in UTF-8 and gives
// "%C3%A9.md". Quotes, CR and LF are encoded as well, so a name cannot end the header line. The
// loop variable is unsigned because a negative char would index outside the hex table.
std::string encodedName(const std::string& name) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : name) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The node pointer borrows from the package tree, which must outlive the entry and stay
// unmodified.
struct SharedFileEntry {
    const SharePackageNode* node;
    std::string sharePath;
};

// Walks depth first and joins names with "/", so file "a.png" in folder "docs" becomes
// "docs/a.png". Folders add no entry of their own, and an empty one leaves no trace.
void collectEntries(const std::vector<SharePackageNode>& nodes, const std::string& parent, std::vector<SharedFileEntry>& out) {
    for (const auto& node : nodes) {
        const std::string path = parent.empty() ? node.name : parent + "/" + node.name;
        if (node.isDirectory) collectEntries(node.children, path, out);
        else out.push_back({&node, path});
    }
}

// Loads a whole file into memory through the verified chunks. The recorded size is held against
// the limit before anything is opened or read, and a chunk that fails its check throws, so a
// partial file is never returned.
std::string readShareFileData(ShareRouteContext& context, const SharePackageNode& node, std::int64_t limit) {
    if (limit < node.sizeBytes) throw ShareStreamError(StreamCase::resourceLimit);
    ShareFileHandle file = context.server.store.openShareFile(node);
    // An empty file has no chunk to verify: readVerifiedChunk would throw for index 0, so it
    // returns here, after the open.
    if (node.sizeBytes == 0) return {};
    if (node.sizeBytes < 0) throw ShareStreamError(StreamCase::sourceChanged);
    std::string content;
    for (std::int64_t index = 0; static_cast<std::int64_t>(content.size()) < node.sizeBytes; ++index)
        content += readVerifiedChunk(file, node, index);
    if (static_cast<std::int64_t>(content.size()) != node.sizeBytes) throw ShareStreamError(StreamCase::sourceChanged);
    return content;
}

std::string base64(const std::string& bytes) {
    return shareBase64(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace

// MARK: Verified reading

const SharePackageNode* findNode(const std::string& id, const std::vector<SharePackageNode>& nodes) {
    for (const auto& node : nodes) {
        if (node.id == id) return &node;
        if (auto hit = findNode(id, node.children)) return hit;
    }
    return nullptr;
}

// Compares the open descriptor, not the path, with what the package recorded. A node that lacks
// any of the recorded values never matches. The status change time also reveals an edit whose
// modification time was set back afterwards.
bool sourceStillMatches(const ShareFileHandle& file, const SharePackageNode& node) {
    if (!node.modifiedAt || !node.sourceDevice || !node.sourceInode || !node.sourceChangedAt) return false;
    struct stat status {};
    if (::fstat(file.descriptor(), &status) != 0) return false;
    return S_ISREG(status.st_mode) && status.st_size == node.sizeBytes &&
           static_cast<std::uint64_t>(status.st_dev) == *node.sourceDevice &&
           static_cast<std::uint64_t>(status.st_ino) == *node.sourceInode &&
           std::fabs(seconds(status.st_mtim) - *node.modifiedAt) < 0.001 &&
           std::fabs(seconds(status.st_ctim) - *node.sourceChangedAt) < 0.001;
}

// Returns chunk `index` only if its length, its approved hash and the file's identity all hold. A
// file of two and a half chunks yields full chunks for 0 and 1 and half a chunk for 2; index 3
// throws.
std::string readVerifiedChunk(const ShareFileHandle& file, const SharePackageNode& node, std::int64_t index) {
    const std::int64_t start = index * shareChunkSize;
    if (start >= node.sizeBytes) throw ShareStreamError(StreamCase::sourceChanged);
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(shareChunkSize, node.sizeBytes - start));
    const auto bytes = file.read(start, want);
    if (bytes.empty() || bytes.size() != want) throw ShareStreamError(StreamCase::sourceChanged);
    if (!node.approvedChunks || static_cast<std::int64_t>(node.approvedChunks->size()) <= index)
        throw ShareStreamError(StreamCase::sourceChanged);
    if (shareSHA256(bytes.data(), bytes.size()) != (*node.approvedChunks)[static_cast<std::size_t>(index)])
        throw ShareStreamError(StreamCase::sourceChanged);
    // The status is taken after the read, so a change made while the bytes were being read is
    // noticed too.
    if (!sourceStillMatches(file, node)) throw ShareStreamError(StreamCase::sourceChanged);
    return std::string(bytes.begin(), bytes.end());
}

// MARK: Files

void streamFile(ShareRouteContext& context, std::shared_ptr<ShareFileHandle> file, const SharePackageNode& node,
                std::int64_t first, std::int64_t last, const std::string& contentType, bool inline_) {
    auto& server = context.server;
    if (context.connection.answered) context.connection.answered->store(true);
    const std::int64_t size = node.sizeBytes;
    std::int64_t length = 0;
    std::string status = "200 OK";
    // For size 1000, first 200 and last 499 give length 300, status 206 and "bytes 200-499/1000";
    // 0 to 999 gives a plain 200. An empty file keeps length 0, and the loop below does not run.
    if (size > 0) {
        length = last - first + 1;
        if (!(first == 0 && last == size - 1)) status = "206 Partial Content";
    }
    std::string head = "HTTP/1.1 " + status + "\r\nContent-Type: " + contentType + "\r\nContent-Length: " +
                       std::to_string(length) + "\r\nContent-Disposition: " + (inline_ ? "inline" : "attachment") +
                       "; filename=\"download\"; filename*=UTF-8''" + encodedName(node.name) +
                       "\r\nAccept-Ranges: bytes\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
                       "X-Frame-Options: SAMEORIGIN\r\nCross-Origin-Resource-Policy: same-origin\r\n"
                       "Referrer-Policy: no-referrer\r\nContent-Security-Policy: default-src 'none'; sandbox\r\n"
                       "Connection: close\r\n";
    if (status != "200 OK")
        head += "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size) + "\r\n";
    head += "\r\n";
    // The handle was passed by value, so this reset drops only this function's share of it.
    auto end = [&] {
        file.reset();
        server.scheduleClose(context.connection.id);
    };
    try {
        server.send(std::move(head), context.connection, context.token);
        std::int64_t offset = first;
        while (length > 0 && offset <= last) {
            if (context.token.stop_requested() || !server.isPackageStillServable(context.package)) return end();
            // Hashes cover whole chunks, so a range starting inside one still reads and verifies
            // all of it, then sends the part from `inner`. Starting 10 bytes into chunk 1, index
            // is 1 and inner is 10; after that piece the offset lies on a chunk boundary or beyond
            // last.
            const std::string chunk = readVerifiedChunk(*file, node, offset / shareChunkSize);
            const std::int64_t inner = offset % shareChunkSize;
            const std::int64_t piece = std::min<std::int64_t>(last - offset + 1, static_cast<std::int64_t>(chunk.size()) - inner);
            server.send(chunk.substr(static_cast<std::size_t>(inner), static_cast<std::size_t>(piece)), context.connection,
                        context.token);
            offset += piece;
        }
    } catch (const std::exception&) {
        return end();
    }
    // Reached only when the whole range has been sent, so interrupted transfers leave no event
    // here.
    server.recordAccessEvent(inline_ ? "file_preview" : "file_download", context.package.id, context.client, context.start,
                             length);
    end();
}

// Rewrites the note's references to images that belong to the package: to data URLs when
// inlineImages is set, so that the note stands alone, or to paths relative to the note, for the
// ZIP, where the images are entries themselves. A reference that fails one of the filters gets no
// replacement. An image that breaks a limit or fails verification fails the whole note.
std::string renderSharedMarkdown(ShareRouteContext& context, const SharePackageNode& note, bool inlineImages) {
    if (note.sizeBytes > markdownLimit) throw ShareStreamError(StreamCase::resourceLimit);
    const std::string text = readShareFileData(context, note, markdownLimit);
    if (!unicode_text::isValidUTF8(text)) throw ShareStreamError(StreamCase::sourceChanged);
    const auto filesRoot = context.server.store.filesURL();
    const auto source = filesRoot / note.managedPath;
    std::vector<SharedFileEntry> entries;
    collectEntries(context.package.roots, "", entries);
    const SharedFileEntry* self = nullptr;
    for (const auto& entry : entries)
        if (entry.node->id == note.id) {
            self = &entry;
            break;
        }
    if (!self) throw ShareStreamError(StreamCase::sourceChanged);
    // emplace keeps the first entry when two nodes share a managed path, so the later ones are not
    // used as link targets.
    std::map<std::string, const SharedFileEntry*> byPath;
    for (const auto& entry : entries) byPath.emplace(entry.node->managedPath, &entry);
    // An artificial absolute root gives the note and its images a common base for relativePath; it
    // is not a place on disk.
    const std::filesystem::path noteLocation = "/share-package/" + self->sharePath;
    // The prefix ends in exactly one slash for a root such as "/srv/files/", so that a sibling
    // such as "/srv/files-old" cannot match and `relative` has the form of a managed path.
    std::string rootPrefix = filesRoot.lexically_normal().string();
    while (rootPrefix.size() > 1 && rootPrefix.back() == '/') rootPrefix.pop_back();
    rootPrefix += "/";
    std::map<std::string, std::string> replacements, inlined;
    std::int64_t total = 0;
    const auto referenceList = MarkdownDocumentParser::imageReferences(text);
    // The set drops repeated references, so each distinct spelling is resolved once.
    const std::set<std::string> references(referenceList.begin(), referenceList.end());
    for (const auto& reference : references) {
        auto target = MarkdownDocumentParser::localFileURL(reference, source);
        if (!target) continue;
        const std::string path = target->string();
        if (path.rfind(rootPrefix + "inbox/", 0) != 0) continue;
        const std::string relative = path.substr(rootPrefix.size());
        auto entry = byPath.find(relative);
        if (entry == byPath.end()) continue;
        auto mime = shareImageMimeType(*target);
        if (!mime) continue;
        if (!inlineImages) {
            replacements[reference] = MarkdownDocumentParser::relativePath(noteLocation, "/share-package/" + entry->second->sharePath);
            continue;
        }
        // Different spellings can lead to the same file. The second reuses the finished URL, so
        // the image is neither read nor counted twice.
        if (auto done = inlined.find(relative); done != inlined.end()) {
            replacements[reference] = done->second;
            continue;
        }
        const SharePackageNode& image = *entry->second->node;
        if (image.sizeBytes > imageLimit) throw ShareStreamError(StreamCase::resourceLimit);
        // The recorded size is added and tested before the image is read, so the total limit stops
        // the work before the memory is used.
        total += image.sizeBytes;
        if (total > imagesTotalLimit) throw ShareStreamError(StreamCase::resourceLimit);
        const std::string bytes = readShareFileData(context, image, imageLimit);
        const std::string url = "data:" + *mime + ";base64," + base64(bytes);
        inlined[relative] = url;
        replacements[reference] = url;
    }
    std::string result = MarkdownDocumentParser::rewritingImageReferences(text, replacements);
    if (result.size() > renderedLimit) throw ShareStreamError(StreamCase::resourceLimit);
    return result;
}

// The body is already rendered, so its exact length goes into the head and failed rendering is
// handled by the caller, before any byte is sent.
void sendMarkdown(ShareRouteContext& context, const std::string& bytes, const std::string& name, bool inline_) {
    auto& server = context.server;
    if (context.connection.answered) context.connection.answered->store(true);
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/markdown; charset=utf-8\r\nContent-Length: " +
                       std::to_string(bytes.size()) + "\r\nContent-Disposition: " + (inline_ ? "inline" : "attachment") +
                       "; filename=\"download.md\"; filename*=UTF-8''" + encodedName(name) +
                       "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
                       "Cross-Origin-Resource-Policy: same-origin\r\nReferrer-Policy: no-referrer\r\n"
                       "Content-Security-Policy: default-src 'none'; sandbox\r\nConnection: close\r\n\r\n";
    try {
        server.send(std::move(head), context.connection, context.token);
        // substr shortens the last piece by itself: 150,000 bytes go out as 65,536, 65,536 and
        // 18,928. The package is checked before each piece, so a withdrawn share stops midway.
        for (std::size_t offset = 0; offset < bytes.size(); offset += markdownPiece) {
            if (!server.isPackageStillServable(context.package)) return server.scheduleClose(context.connection.id);
            server.send(bytes.substr(offset, markdownPiece), context.connection, context.token);
        }
    } catch (const std::exception&) {
        return server.scheduleClose(context.connection.id);
    }
    server.recordAccessEvent(inline_ ? "file_preview" : "file_download", context.package.id, context.client, context.start,
                             static_cast<std::int64_t>(bytes.size()));
    server.scheduleClose(context.connection.id);
}

// Rethrows the stored exception to sort it by type: 413 for an exceeded limit, 409 for a source
// that changed or is unavailable, 500 for the rest. The pointer must not be null, because
// rethrowing a null one is undefined.
int markdownErrorStatus(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const ShareStreamError& stream) {
        if (stream.errorCase() == StreamCase::resourceLimit) return 413;
        if (stream.errorCase() == StreamCase::sourceChanged) return 409;
        return 500;
    } catch (const SharePackageError& package) {
        return package.errorCase() == SharePackageError::Case::sourceUnavailable ? 409 : 500;
    } catch (...) {
        return 500;
    }
}

// Everything that can fail with a status runs before the transfer is registered and streaming
// begins, because both senders put out a success head first.
void serveSharedFile(ShareRouteContext& context, const std::string& nodeID) {
    auto& server = context.server;
    const SharePackageNode* node = findNode(nodeID, context.package.roots);
    if (!node || node->isDirectory) return server.sendError(context.connection, 404, "源文件已移动、删除或不可用");
    std::optional<std::string> range;
    if (auto it = context.headers.find("range"); it != context.headers.end()) range = it->second;
    // The length test matters: for a two-byte name, size - 3 wraps round to npos, which is also
    // what a failed rfind returns, and the name would pass as Markdown. "x.md.txt" fails, as its
    // last ".md" is at 1, not 5.
    if (lowered(node->name).size() >= 3 && lowered(node->name).rfind(".md") == lowered(node->name).size() - 3) {
        // The body is the rendered text with its images inlined, so offsets into the source file
        // would not fit it.
        if (range) return server.sendError(context.connection, 416, "请求范围无效");
        std::string bytes;
        try {
            bytes = renderSharedMarkdown(context, *node, true);
        } catch (...) {
            return server.sendError(context.connection, markdownErrorStatus(std::current_exception()), "Markdown 下载失败");
        }
        // Rendering can take a while, so the package is checked again before it is sent.
        if (!server.isPackageStillServable(context.package)) return server.sendError(context.connection, 404, unavailableLink);
        if (!server.registerTransfer(context.connection, context.package, nullptr, context.token)) return;
        return sendMarkdown(context, bytes, node->name, false);
    }
    std::shared_ptr<ShareFileHandle> file;
    try {
        file = std::make_shared<ShareFileHandle>(server.store.openShareFile(*node));
    } catch (const std::exception&) {
        return server.sendError(context.connection, 404, "源文件已移动、删除或不可用");
    }
    auto selection = parseByteRange(range, node->sizeBytes);
    if (selection.unsatisfiable)
        return server.sendError(context.connection, 416, "请求范围无效",
                                "Content-Range: bytes */" + std::to_string(node->sizeBytes) + "\r\n");
    if (context.token.stop_requested()) return server.sendError(context.connection, 404, unavailableLink);
    if (!server.isPackageStillServable(context.package)) return server.sendError(context.connection, 404, unavailableLink);
    if (!server.registerTransfer(context.connection, context.package, file, context.token)) return;
    streamFile(context, file, *node, selection.start, selection.end, "application/octet-stream", false);
}

// MARK: ZIP

void serveZIPDownload(ShareRouteContext& context) {
    auto& server = context.server;
    // The route's monotonic time: the preflight's deadline and the pace of the package checks.
    const auto& steadyNow = server.options.zipClock;
    // Limits only the preflight loop; the sending phase does not look at it.
    const auto deadline = steadyNow() + std::chrono::seconds(30);
    {
        std::lock_guard lock(server.zipLock);
        // Lets at most two ZIP downloads run at once, and one per package. Test and reservation
        // share one lock, so two requests cannot both take the last slot.
        if (server.activeZIPs > 1 || server.activeZIPShares.count(context.package.id))
            return server.sendError(context.connection, 429, "当前整包下载较多，请稍后重试");
        ++server.activeZIPs;
        server.activeZIPShares.insert(context.package.id);
    }
    // The slot is given back before the visitor can see the download end (a refusal, a close or the last
    // chunk), so a visitor who asks again at once never meets a slot its finished download still holds.
    class Slot {
    public:
        Slot(SharePackageHTTPServer::Impl& server, std::string packageID) : server_(server), packageID_(std::move(packageID)) {}
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        // Covers exits that did not release explicitly. The flag makes release idempotent: after
        // refuse or drop the destructor does nothing, so the counter goes down once per download.
        ~Slot() { release(); }
        void release() {
            if (released_) return;
            released_ = true;
            std::lock_guard lock(server_.zipLock);
            --server_.activeZIPs;
            server_.activeZIPShares.erase(packageID_);
        }

    private:
        SharePackageHTTPServer::Impl& server_;
        std::string packageID_;
        bool released_ = false;
    } slot{server, context.package.id};
    // Usable only while no response head has been sent; from then on drop is the way out, since it
    // closes without a status.
    const auto refuse = [&](int status, std::string_view message) {
        slot.release();
        server.sendError(context.connection, status, message);
    };
    const auto drop = [&] {
        slot.release();
        server.scheduleClose(context.connection.id);
    };

    const auto entries = zipEntries(context.package.roots);
    if (entries.size() > zipEntryLimit || context.package.totalBytes > shareMaximumTotalBytes)
        return refuse(413, "分享包超出下载限制");
    struct Prepared {
        const SharePackageNode* node;
        std::string name;
    };
    std::vector<Prepared> prepared;
    std::size_t nameBytes = 0;
    // The minimum serves as "not checked yet". It is compared by equality first because
    // subtracting it from the current time would overflow; after that the check runs at most once
    // a second.
    auto lastValidation = std::chrono::steady_clock::time_point::min();
    for (const auto& entry : entries) {
        if (context.token.stop_requested()) return drop();
        const auto now = steadyNow();
        if (now >= deadline) return refuse(429, "分享包预检超时，请稍后重试");
        if (lastValidation == std::chrono::steady_clock::time_point::min() || now - lastValidation >= std::chrono::seconds(1)) {
            if (!server.isPackageStillServable(context.package)) return refuse(404, unavailableLink);
            lastValidation = now;
        }
        auto name = zipEntryName(entry.path);
        if (!name) return refuse(404, "分享包已失效或源文件不可用");
        if (entry.node->isDirectory) {
            *name += "/";
            // ZIP stores a name's length in 16 bits, and the slash just added can push a name of
            // 65,535 bytes over the edge.
            if (name->size() > 65'535) return refuse(404, "分享包已失效或源文件不可用");
        } else {
            try {
                // Opens each file once and closes it again, so a source that cannot be opened
                // gives a 404 now instead of an archive that breaks off midway.
                server.store.openShareFile(*entry.node).close();
            } catch (const std::exception&) {
                return refuse(404, "分享包已失效或源文件不可用");
            }
        }
        nameBytes += name->size();
        // The count is that of the entries already prepared, while nameBytes already includes the
        // current name.
        if (!zipNamesWithinLimits(prepared.size(), nameBytes))
            return refuse(413, "分享包文件名总量超出下载限制");
        prepared.push_back({entry.node, std::move(*name)});
    }
    // The check in the loop can be up to a second old or more, so the package is tested once more
    // before registration.
    if (!server.isPackageStillServable(context.package)) return refuse(404, unavailableLink);
    if (!server.registerTransfer(context.connection, context.package, nullptr, context.token))
        return drop();
    if (context.connection.answered) context.connection.answered->store(true);

    try {
        // Chunked encoding is used because the total length is not known yet: notes are rendered
        // only when their turn comes.
        server.send("HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Disposition: attachment; filename=\"share-" +
                        context.package.id +
                        ".zip\"\r\nTransfer-Encoding: chunked\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
                        "Cross-Origin-Resource-Policy: same-origin\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n",
                    context.connection, context.token);
        auto writeChunk = [&](std::string_view bytes) {
            // A chunk of length zero marks the end of a chunked body, so empty input must not be
            // sent as one.
            if (!bytes.empty()) server.send(httpChunk(bytes), context.connection, context.token);
        };
        // Counts archive bytes without the chunk framing. If the first entry takes h bytes of
        // header, s of data and d of descriptor, the second entry's headerOffset is h + s + d.
        std::uint64_t offset = 0;
        std::string directory;
        auto dataValidation = std::chrono::steady_clock::time_point::min();
        for (const auto& entry : prepared) {
            if (context.token.stop_requested()) throw ShareCancelled();
            if (!server.isPackageStillServable(context.package)) throw ShareStreamError(StreamCase::revoked);
            std::optional<ShareFileHandle> file;
            std::string rendered;
            std::uint64_t size = 0;
            const bool directoryEntry = entry.node->isDirectory;
            const bool markdown = !directoryEntry && lowered(entry.node->name).size() >= 3 &&
                                  lowered(entry.node->name).rfind(".md") == lowered(entry.node->name).size() - 3;
            if (!directoryEntry) {
                // A note is opened here as well, though rendering opens its own handle: this one
                // lets the comparison after the data notice a change since the open. The size of a
                // note is that of its rendered text, not of its source.
                file.emplace(server.store.openShareFile(*entry.node));
                if (markdown) {
                    rendered = renderSharedMarkdown(context, *entry.node, false);
                    size = rendered.size();
                } else {
                    size = static_cast<std::uint64_t>(entry.node->sizeBytes);
                }
            }
            const std::uint64_t headerOffset = offset;
            // The header is built from the name alone; checksum and size follow in the data
            // descriptor, once the bytes have been counted.
            const std::string header = zipLocalFileHeader(entry.name);
            writeChunk(header);
            offset += header.size();
            std::uint32_t crc = crc32Start;
            std::uint64_t sent = 0;
            while (sent < size) {
                if (context.token.stop_requested()) throw ShareCancelled();
                const auto now = steadyNow();
                // The time of the last check carries over between entries, so long files are
                // tested about once a second, in addition to the test at the start of every entry.
                if (dataValidation == std::chrono::steady_clock::time_point::min() || now - dataValidation >= std::chrono::seconds(1)) {
                    if (!server.isPackageStillServable(context.package)) throw ShareStreamError(StreamCase::revoked);
                    dataValidation = now;
                }
                // Each verified read returns a full chunk except the last, so `sent` lies on a
                // chunk boundary at every pass and the division gives the next index.
                std::string piece = markdown ? rendered.substr(static_cast<std::size_t>(sent), markdownPiece)
                                             : readVerifiedChunk(*file, *entry.node, static_cast<std::int64_t>(sent) / shareChunkSize);
                // An empty piece would not advance `sent`, and the loop would never end.
                if (piece.empty()) throw ShareStreamError(StreamCase::sourceChanged);
                crc = crc32Update(crc, piece.data(), piece.size());
                writeChunk(piece);
                sent += piece.size();
                offset += piece.size();
            }
            // For an empty file this is the only comparison made here, as no chunk is read.
            if (file && !markdown && !sourceStillMatches(*file, *entry.node)) throw ShareStreamError(StreamCase::sourceChanged);
            if (file && markdown && !sourceStillMatches(*file, *entry.node)) throw ShareStreamError(StreamCase::sourceChanged);
            // The CRC-32 of no bytes is 0; folders and empty files take this path.
            const std::uint32_t finalCRC = size == 0 ? 0 : crc32Final(crc);
            const std::string descriptor = zipDataDescriptor(finalCRC, size);
            writeChunk(descriptor);
            offset += descriptor.size();
            file.reset();
            if (!zipDirectoryHasRoom(directory.size(), entry.name.size())) throw ShareStreamError(StreamCase::resourceLimit);
            // The directory grows in memory, because ZIP places it after all entries and it needs
            // their final checksums, sizes and offsets.
            directory += zipCentralDirectoryHeader(entry.name, finalCRC, size, headerOffset);
        }
        if (!server.isPackageStillServable(context.package)) throw ShareStreamError(StreamCase::revoked);
        writeChunk(directory);
        // offset still stops at the end of the last entry, which is where the directory starts.
        // That is why archiveLength adds the directory and the end records separately.
        const std::string end = zipEndRecords(prepared.size(), directory.size(), offset);
        writeChunk(end);
        const std::uint64_t archiveLength = offset + directory.size() + end.size();
        slot.release();
        // This terminating chunk is sent only for a complete archive, so a client can tell a
        // broken download by its absence.
        server.send("0\r\n\r\n", context.connection, context.token);
        // The archive is complete: the visitor's connection closes first, so a busy database never holds it
        // open; the log row follows (a failure to write it is ignored).
        server.scheduleClose(context.connection.id);
        server.recordAccessEvent("zip_download", context.package.id, context.client, context.start,
                                 static_cast<std::int64_t>(archiveLength));
    } catch (const std::exception&) {
        // The head may already be out, so no status is sent. If the slot was released before the
        // last send failed, releasing again does nothing.
        drop();
    }
}

}  // namespace tessaril::sharing
