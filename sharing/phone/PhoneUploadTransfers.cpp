// Uploads of the phone upload server: streaming each file into staging while hashing it, receipts, the
// progress watchdog and the commit into the vault.

#include "sharing/phone/PhoneImportServer_impl.hpp"

namespace tessaril::phone_detail {

// Admits one file of a batch, opens its partial file and hands over the bytes that came with the
// headers. A request out of turn is refused and leaves the batch intact, while a wrong name or
// size or a file that cannot be created fails the whole batch.
void ServerCore::uploadFile(const ConnectionPtr& connection, const phone_http::Request& request, std::string body) {
    auto batch = findBatch(request.header("x-batch-credential"));
    const auto indexText = request.firstQueryValue("index");
    const auto index = indexText ? phone_http::decimalInteger(*indexText) : std::nullopt;
    // Files must arrive in manifest order, one at a time. With three files and one completed, only
    // index 1 is accepted; 0 and 2 get a 403, and so does index 1 while its upload is already
    // running.
    if (!batch || batch->status != PhoneTransferStatus::transferring || !connection->remoteHost ||
        *connection->remoteHost != batch->sourceAddress || !request.hasQueryItem("index") || !index ||
        *index != batch->completed || *index >= static_cast<std::int64_t>(batch->files.size()) || batch->activeIndex ||
        batch->committingSince) {
        sendResponse(connection, "403 Forbidden", "批次无效、已结束或文件顺序错误。", textPlain, std::nullopt);
        return;
    }
    const int position = static_cast<int>(*index);
    // Expiry matters only for the first file: once startedAt is set, the batch may go on past
    // expiresAt. The progress check is started once here and then renews itself.
    if (!batch->startedAt) {
        if (!(now() < expiresAt)) {
            failBatch(batch, "二维码已过期，上传尚未开始。");
            sendResponse(connection, "403 Forbidden", "二维码已过期。", textPlain, std::nullopt);
            return;
        }
        batch->startedAt = now();
        scheduleProgressCheck(batch->credential);
    }
    batch->lastActivity = now();
    const auto& [expectedName, expectedSize] = batch->files[position];
    const auto length = decimalHeader(request, "content-length");
    const auto rawName = request.header("x-file-name");
    const auto decoded = rawName ? phone_http::percentDecode(*rawName) : std::nullopt;
    // Names are compared in composed Unicode form, because an accented letter may be sent as one
    // code point or as a letter plus a combining mark. The size must match the manifest because
    // the size limit and the disk space were checked against it.
    if (!length || *length < 0 || *length != expectedSize || !decoded || !isAcceptableName(*decoded) ||
        unicode_text::composed(*decoded) != unicode_text::composed(expectedName)) {
        // activeConnection is not set yet, so failBatch leaves this connection open and the answer
        // can still be sent.
        failBatch(batch, "文件名或大小与发送清单不一致；本批文件未导入。");
        sendResponse(connection, "400 Bad Request", "无效的文件名或文件大小。", textPlain, std::nullopt);
        return;
    }
    auto upload = std::make_shared<UploadState>();
    upload->staging = batch->staging;
    upload->partial = batch->staging / (std::to_string(position) + ".partial");
    upload->final = batch->staging / (std::to_string(position) + ".received");
    upload->expected = *length;
    upload->batch = batch;
    upload->index = position;
    // lstat does not follow links, so even a dangling symbolic link counts as occupied. O_EXCL and
    // O_NOFOLLOW enforce the same at the moment of opening, in case something appears in between.
    struct stat existing {};
    const bool occupied = ::lstat(upload->partial.c_str(), &existing) == 0 || ::lstat(upload->final.c_str(), &existing) == 0;
    if (!occupied) upload->handle = ::open(upload->partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (occupied || upload->handle < 0) {
        failBatch(batch, "电脑无法保存文件；本批文件未导入。");
        sendResponse(connection, "500 Internal Server Error", "无法保存文件。", textPlain, std::nullopt);
        return;
    }
    // The upload is registered before the first write, since a failure there goes through
    // failBatch, which uses these fields, and a later read is accepted only if the upload is found
    // in activeUploads.
    batch->activeIndex = position;
    batch->activeConnection = connection;
    batch->activeStaging = batch->staging;
    activeUploads[batch->credential] = upload;
    // An empty body simply starts the first read. For a file of zero bytes this call already
    // finishes the file.
    writeUploadPiece(connection, upload, body.data(), body.size());
}

// Fails the batch but still answers the phone. If the batch has already ended, failBatch does
// nothing and only the reply goes out.
void ServerCore::failUpload(const ConnectionPtr& connection, const UploadPtr& upload) {
    upload->closeHandle();
    // The connection is answered below, so the batch lets go of it before it is failed.
    if (upload->batch->activeConnection == connection) upload->batch->activeConnection.reset();
    failBatch(upload->batch, "文件传输失败；本批文件未导入。");
    sendResponse(connection, "400 Bad Request", "传输中断。", textPlain, std::nullopt);
}

// Stores one piece, then either starts the next read or finishes the file. A piece larger than the
// remainder fails the batch: with 90 of 100 bytes stored, 15 more are refused before any is
// written.
void ServerCore::writeUploadPiece(const ConnectionPtr& connection, const UploadPtr& upload, const char* data, std::size_t size) {
    const auto& batch = upload->batch;
    if (batch->status != PhoneTransferStatus::transferring ||
        static_cast<std::int64_t>(size) > upload->expected - upload->received) {
        failUpload(connection, upload);
        return;
    }
    if (size > 0) {
        std::size_t written = 0;
        // write may accept only part of the data, so the loop goes on from where it stopped. An
        // interrupted call is retried; a result of zero counts as a failure, since retrying it
        // could loop forever.
        while (written < size) {
            const auto result = ::write(upload->handle, data + written, size - written);
            if (result < 0 && errno == EINTR) continue;
            if (result <= 0) {
                failUpload(connection, upload);
                return;
            }
            written += static_cast<std::size_t>(result);
        }
        // The hash takes the same bytes in the same order as the file, so the finished file need
        // not be read again.
        EVP_DigestUpdate(upload->hasher, data, size);
        upload->received += static_cast<std::int64_t>(size);
        // Start the disk writes of what arrived so far, so that the flush at the end has little left.
        if (upload->received - upload->writebackFrom >= writebackStep) {
            ::sync_file_range(upload->handle, upload->writebackFrom, upload->received - upload->writebackFrom,
                              SYNC_FILE_RANGE_WRITE);
            // The next request then covers only newer bytes. These early writes promise no
            // durability, so the fsync below is still needed.
            upload->writebackFrom = upload->received;
        }
        batch->lastActivity = now();
        publishTransfers(batch);
    }
    if (upload->received < upload->expected) {
        // `data` may point into this same chunk, so it has to be written and hashed before the
        // buffer is resized and reused.
        upload->chunk.resize(uploadPiece);
        connection->socket.async_read_some(
            asio::buffer(upload->chunk),
            onQueue([connection, upload](ServerCore& core, std::error_code error, std::size_t count) {
                core.receiveUploadPiece(connection, upload, error, count);
            }));
        return;
    }
    // The whole file is here.
    bool stored = ::fsync(upload->handle) == 0;
    // closeHandle stands first in the expression so that the file is closed even when fsync
    // failed.
    stored = upload->closeHandle() == 0 && stored;
    // The .received name is given only after a successful flush and close, so it marks a complete
    // file. RENAME_NOREPLACE makes the rename fail rather than overwrite an existing one.
    stored = stored && ::renameat2(AT_FDCWD, upload->partial.c_str(), AT_FDCWD, upload->final.c_str(), RENAME_NOREPLACE) == 0;
    if (!stored) {
        failUpload(connection, upload);
        return;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    EVP_DigestFinal_ex(upload->hasher, digest, &digestLength);
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    // Each byte becomes two lowercase digits, high half first: 0x3f gives "3f".
    for (unsigned int i = 0; i < digestLength; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    // The whole file moves into the batch total here and its upload is erased before the next
    // publication, so makeTransferSnapshot does not count it twice.
    batch->received += upload->expected;
    batch->completed += 1;
    batch->receipts.insert(upload->index);
    batch->digests[upload->index] = text;
    // Together with the higher completed count, clearing activeIndex lets uploadFile accept the
    // next file.
    batch->activeIndex.reset();
    batch->activeConnection.reset();
    batch->activeStaging.reset();
    activeUploads.erase(batch->credential);
    receiptGraceUntil = now() + 30s;
    sendJSON(connection, "200 OK", R"({"status":"received"})");
    publishTransfers(nullptr);
}

void ServerCore::receiveUploadPiece(const ConnectionPtr& connection, const UploadPtr& upload, std::error_code error,
                        std::size_t count) {
    // An upload dropped by failBatch or stop has already been answered or closed.
    auto current = activeUploads.find(upload->batch->credential);
    if (current == activeUploads.end() || current->second != upload) return;
    // Bytes that arrive together with an error are still stored. If the file is not complete after
    // that, another read is started and can report the error.
    if (!error || count > 0) {
        writeUploadPiece(connection, upload, upload->chunk.data(), count);
        return;
    }
    // The connection is broken, so unlike failUpload this path closes it without sending an
    // answer.
    upload->closeHandle();
    std::error_code ignored;
    fs::remove_all(upload->staging, ignored);
    failBatch(upload->batch, "网络连接中断；本批文件未导入。");
    cancelConnection(connection);
}

// Tells the phone what became of a file when the upload's own answer got lost: 200 for received,
// 202 while the batch is still open, 409 once it has ended without the file. "received" means the
// file reached staging; batchResult reports the import.
void ServerCore::fileReceipt(const ConnectionPtr& connection, const phone_http::Request& request) {
    auto batch = findBatch(request.header("x-batch-credential"));
    const auto indexText = request.firstQueryValue("index");
    const auto index = indexText ? phone_http::decimalInteger(*indexText) : std::nullopt;
    if (!batch || batch->sourceAddress != connection->remoteHost.value_or("") || !index) {
        sendResponse(connection, "404 Not Found", "回执不存在。", textPlain, std::nullopt);
        return;
    }
    // The range is checked before the cast to int, where 4294967296 would otherwise become 0 and
    // match the first file.
    if (*index >= 0 && *index <= INT32_MAX && batch->receipts.count(static_cast<int>(*index))) {
        sendJSON(connection, "200 OK", R"({"status":"received"})");
    } else if (batch->status != PhoneTransferStatus::transferring) {
        sendResponse(connection, "409 Conflict", "文件未导入。", textPlain, std::nullopt);
    } else {
        sendResponse(connection, "202 Accepted", "尚未导入完成。", textPlain, std::nullopt);
    }
}

void ServerCore::scheduleProgressCheck(const std::string& credential) {
    after(30s, [credential](ServerCore& core) { core.checkBatchProgress(credential); });
}

// The chain of checks ends by itself once the batch is gone or no longer transferring; otherwise
// each run schedules the next.
void ServerCore::checkBatchProgress(const std::string& credential) {
    auto found = batches.find(credential);
    if (found == batches.end() || found->second->status != PhoneTransferStatus::transferring) return;
    const auto& batch = found->second;
    if (!batch->committingSince) {
        // The check runs about every 30 seconds, so a stalled batch is stopped roughly 120 to 150
        // seconds after its last activity. This also covers pauses between files and a commit
        // request that never comes.
        if (now() - batch->lastActivity >= 120s) {
            failBatch(batch, "传输超过两分钟无进度，已停止。");
            return;
        }
    } else if (now() - *batch->committingSince >= 600s) {
        // Nothing else publishes while the import runs: without its own publication the note would only
        // reach the popover once the import had ended and replaced it.
        static constexpr const char* stillImporting = "导入仍在处理中，请以电脑资料库中的最终结果为准。";
        // A running import is not aborted, however long it takes. The comparison keeps the note
        // from being published again at each check.
        if (batch->message != stillImporting) {
            batch->message = stillImporting;
            publishTransfers(nullptr);
        }
    }
    scheduleProgressCheck(credential);
}

// Starts the import only when every file is in and no upload is running. The request stays
// unanswered until finishCommit.
void ServerCore::commitBatch(const ConnectionPtr& connection, const phone_http::Request& request) {
    auto batch = findBatch(request.header("x-batch-credential"));
    if (!batch || batch->sourceAddress != connection->remoteHost.value_or("") ||
        batch->status != PhoneTransferStatus::transferring ||
        batch->completed != static_cast<int>(batch->files.size()) || batch->activeIndex || batch->committingSince) {
        sendResponse(connection, "409 Conflict", "批次尚未完整接收或正在导入。", textPlain, std::nullopt);
        return;
    }
    std::vector<PhoneImportReceivedFile> files;
    for (std::size_t i = 0; i < batch->files.size(); ++i) {
        const auto digest = batch->digests.find(static_cast<int>(i));
        // Rebuilds the path that uploadFile chose, such as 0.received for the first file, so the
        // two naming schemes must change together.
        files.push_back({batch->staging / (std::to_string(i) + ".received"), batch->files[i].first,
                         batch->files[i].second, digest == batch->digests.end() ? std::string() : digest->second});
    }
    // Set before the thread starts: from here on failBatch leaves the staged files alone, and
    // further uploads, cancellations and commits are refused.
    batch->committingSince = now();
    batch->message = "文件已接收，正在导入资料库。";
    publishTransfers(nullptr);
    const std::string key = phone_http::sha256Hex(batch->credential);
    // The import runs on a thread of its own and comes back to the queue with its outcome.
    std::thread([weak = weak_from_this(), strandCopy = strand, ioKeep = io, importBatch = onBatch, files,
                 createdAt = batch->createdAt, key, connection, credential = batch->credential] {
        bool succeeded = false;
        // An exception that left the thread function would end the process, so everything is
        // caught and reported as a failed import.
        try {
            if (!importBatch) throw std::runtime_error("no importer");
            (void)importBatch(files, createdAt, key);
            succeeded = true;
        } catch (const std::exception& error) {
            platform::log(platform::LogLevel::error, "phone-import",
                          std::string("Tessaril: a phone batch could not be imported: ") + L10n::userMessage(error));
        } catch (...) {
        }
        // Batches and connections are used from the queue, so only the outcome crosses over and
        // finishCommit runs there.
        asio::post(strandCopy, [weak, connection, credential, key, succeeded] {
            if (auto core = weak.lock()) core->finishCommit(credential, key, connection, succeeded);
        });
    }).detach();
}

// The batch and the connection may each have disappeared during the import, so they are looked up
// again and handled separately.
void ServerCore::finishCommit(const std::string& credential, const std::string& key, const ConnectionPtr& connection,
                  bool succeeded) {
    auto found = batches.find(credential);
    const BatchPtr batch = found == batches.end() ? nullptr : found->second;
    const bool connected = connections.count(connection.get()) > 0;
    // While committingSince is set, snapshots show importing whatever the status says, so it is
    // cleared before the outcome is published.
    if (batch) batch->committingSince.reset();
    if (!succeeded) {
        if (batch) {
            batch->status = PhoneTransferStatus::failed;
            batch->message = "整批文件未能导入资料库。";
            // If a pending marker exists for this key, the staged files are kept. That is why the
            // batch is failed by hand: failBatch would remove the folder without looking for the
            // marker.
            const fs::path marker = stagingRoot.parent_path() / "phone-import-receipts" / (key + ".batch-pending");
            std::error_code ignored;
            if (!fs::exists(fs::symlink_status(marker, ignored))) fs::remove_all(batch->staging, ignored);
        }
        if (connected) sendResponse(connection, "500 Internal Server Error", "整批文件导入失败。", textPlain, std::nullopt);
    } else {
        receiptGraceUntil = now() + 30s;
        if (connected) sendJSON(connection, "200 OK", R"({"status":"imported"})");
        if (batch) {
            batch->status = PhoneTransferStatus::completed;
            batch->message = "整批文件已导入。";
            // A completed batch stays for ten minutes so that batchResult can still answer
            // "imported"; then its entry goes and its letter is free again. The status is checked
            // once more because the entry may have changed by then.
            after(600s, [credential](ServerCore& core) {
                auto entry = core.batches.find(credential);
                if (entry != core.batches.end() && entry->second->status == PhoneTransferStatus::completed) {
                    core.batches.erase(entry);
                    core.publishTransfers(nullptr);
                }
            });
        }
    }
    publishTransfers(nullptr);
    stopIfExpiredAndIdle();
}

}  // namespace tessaril::phone_detail
