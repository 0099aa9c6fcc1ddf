// Batches of the phone upload server: the grant (manifest, limits, letter, free space, staging folder),
// cancel and result routes, failing a batch, and the published transfer list.

#include "sharing/phone/PhoneImportServer_impl.hpp"

namespace tessaril::phone_detail {

// Copies the shared pointers, not the batches, so a caller can sort or walk the list without
// touching the map, while changes made through a pointer still reach the live batch.
std::vector<BatchPtr> ServerCore::snapshotBatches() const {
    std::vector<BatchPtr> out;
    for (const auto& [key, batch] : batches) out.push_back(batch);
    return out;
}

// Acts only on a batch that is still transferring. A null pointer or a batch that has already
// ended is ignored, so the first failure message stands and repeated calls do no harm. The HTTP
// answer is left to the caller.
void ServerCore::failBatch(const BatchPtr& batch, const std::string& message) {
    if (!batch || batch->status != PhoneTransferStatus::transferring) return;
    // Once a commit has begun, the import thread is working on the staged files, so the folder
    // must stay and the status is left for finishCommit to settle. Only the message changes here.
    if (batch->committingSince) {
        batch->message = "文件已经收齐，正在完成导入。";
        publishTransfers(nullptr);
        return;
    }
    // The status changes before the teardown, so a nested call for the same batch returns at the
    // top.
    batch->status = PhoneTransferStatus::failed;
    batch->message = message;
    // This cuts off the connection that is uploading. A caller that still wants to answer on it
    // has to clear activeConnection first, as failUpload does.
    if (batch->activeConnection) cancelConnection(batch->activeConnection);
    if (auto upload = activeUploads.find(batch->credential); upload != activeUploads.end()) upload->second->closeHandle();
    std::error_code ignored;
    fs::remove_all(batch->staging, ignored);
    batch->activeIndex.reset();
    batch->activeConnection.reset();
    batch->activeStaging.reset();
    // A read that completes after this point finds no entry for its upload, and receiveUploadPiece
    // drops it.
    activeUploads.erase(batch->credential);
    publishTransfers(nullptr);
    stopIfExpiredAndIdle();
}

PhoneTransferSnapshot ServerCore::makeTransferSnapshot(const Batch& batch) const {
    PhoneTransferSnapshot snapshot;
    snapshot.id = batch.credential;
    snapshot.letter = batch.letter;
    snapshot.receivedBytes = batch.received;
    // batch.received grows only when a whole file is finished, so the bytes of the running upload
    // are added here. With files of 100 and 50 bytes, the first one done and 20 bytes of the
    // second written, the snapshot shows 120 of 150.
    if (batch.activeConnection) {
        if (auto upload = activeUploads.find(batch.credential); upload != activeUploads.end())
            snapshot.receivedBytes += upload->second->received;
    }
    snapshot.totalBytes = batch.total;
    snapshot.completedFiles = batch.completed;
    snapshot.totalFiles = static_cast<int>(batch.files.size());
    // Importing is never stored in the batch by this code: it follows from committingSince, while
    // the status stays transferring. A check for transferring alone therefore also matches a batch
    // that is being imported.
    snapshot.status = batch.committingSince ? PhoneTransferStatus::importing : batch.status;
    snapshot.message = batch.message;
    return snapshot;
}

// With a batch as argument this is a progress update, limited to one per 120 ms for that batch;
// with null it publishes at once. After a publication at 0 ms, a call at 80 ms is dropped and one
// at 130 ms goes out. Dropped updates are not queued, so state changes must pass null.
void ServerCore::publishTransfers(const BatchPtr& progressOf) {
    if (progressOf) {
        const auto moment = now();
        // The minimum value marks a batch without an earlier progress update. It is tested before
        // the subtraction, which could overflow with it.
        if (progressOf->lastPublish != WallTime::min() && moment - progressOf->lastPublish < 120ms) return;
        progressOf->lastPublish = moment;
    }
    std::vector<BatchPtr> ordered = snapshotBatches();
    // Newest batch first; for equal creation times the later letter comes first.
    std::stable_sort(ordered.begin(), ordered.end(), [](const BatchPtr& a, const BatchPtr& b) {
        if (a->createdAt != b->createdAt) return a->createdAt > b->createdAt;
        return a->letter > b->letter;
    });
    std::vector<PhoneTransferSnapshot> list;
    for (const auto& batch : ordered) list.push_back(makeTransferSnapshot(*batch));
    if (onTransfers) onTransfers(list);
}

// The body argument holds whatever arrived together with the headers, which may be only part of
// the manifest. The declared length is checked against manifestLimit before anything more is read.
void ServerCore::createBatch(const ConnectionPtr& connection, const phone_http::Request& request, std::string body) {
    const auto length = decimalHeader(request, "content-length");
    if (request.header("content-type") != "application/json" || !length || *length < 1 || *length > manifestLimit) {
        sendResponse(connection, "400 Bad Request", "无效的文件清单。", textPlain, std::nullopt);
        return;
    }
    // The timer is not cancelled when the manifest arrives in time; it simply finds the connection
    // gone from the set. The weak pointer keeps the timer from prolonging the connection's life.
    after(30s, [weakConnection = std::weak_ptr<Connection>(connection)](ServerCore& core) {
        auto stalled = weakConnection.lock();
        if (stalled && core.connections.count(stalled.get())) core.cancelConnection(stalled);
    });
    readManifest(connection, std::make_shared<std::string>(std::move(body)), static_cast<std::size_t>(*length));
}

std::optional<std::int64_t> ServerCore::decimalHeader(const phone_http::Request& request, const std::string& name) {
    const auto value = request.header(name);
    if (!value) return std::nullopt;
    return phone_http::decimalInteger(*value);
}

// Calls itself again from each read callback until exactly `length` bytes are held. The text sits
// behind a shared pointer so that it outlives each call while a read is pending.
void ServerCore::readManifest(const ConnectionPtr& connection, std::shared_ptr<std::string> held, std::size_t length) {
    if (held->size() > length) {
        sendResponse(connection, "400 Bad Request", "文件清单长度不符。", textPlain, std::nullopt);
        return;
    }
    if (held->size() == length) {
        grantBatch(connection, *held);
        return;
    }
    // A read never asks for more than is missing: with 60 of 100 bytes held, at most 40 are
    // requested. Only the bytes that came with the headers can overshoot the length.
    connection->chunk.resize(std::min(length - held->size(), manifestPiece));
    connection->socket.async_read_some(
        asio::buffer(connection->chunk),
        onQueue([connection, held, length](ServerCore& core, std::error_code error, std::size_t count) {
            // The connection may have been dropped while the read was pending, for instance by the
            // 30-second timer; then nobody is left to answer.
            if (!core.connections.count(connection.get())) return;
            if (error || count == 0) {
                core.sendResponse(connection, "400 Bad Request", "文件清单未完整接收。", textPlain, std::nullopt);
                return;
            }
            held->append(connection->chunk.data(), count);
            core.readManifest(connection, held, length);
        }));
}

// Validates the manifest, then the batch limits, then letter and disk space. The new batch enters
// the map only after its staging folder exists, so a refusal leaves no half-made batch behind.
void ServerCore::grantBatch(const ConnectionPtr& connection, const std::string& manifestBytes) {
    auto invalid = [&] { sendResponse(connection, "400 Bad Request", "无效的文件清单。", textPlain, std::nullopt); };
    // With exceptions turned off, malformed JSON yields a discarded value, which the next test
    // catches.
    const auto manifest = nlohmann::json::parse(manifestBytes, nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object() || !manifest.contains("files") || !manifest["files"].is_array()) {
        invalid();
        return;
    }
    std::vector<std::pair<std::string, std::int64_t>> files;
    for (const auto& entry : manifest["files"]) {
        if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string() || !entry.contains("size")) {
            invalid();
            return;
        }
        const auto& size = entry["size"];
        std::int64_t value = 0;
        // The parser keeps unsigned, signed and floating numbers apart, and each needs its own
        // range check before it fits a signed 64-bit size. Negative values pass here and are
        // refused in the summing loop below.
        if (size.is_number_unsigned()) {
            if (size.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return invalid();
            value = static_cast<std::int64_t>(size.get<std::uint64_t>());
        } else if (size.is_number_integer()) {
            value = size.get<std::int64_t>();
        } else if (size.is_number_float()) {
            // A size written as 1e3 arrives as a double and is accepted as 1000, while 1.5 is
            // refused. The range is tested before the cast because converting an out-of-range
            // double is undefined. The upper bound is exclusive: it is 2^63, one above the largest
            // int64.
            const double number = size.get<double>();
            if (number != std::floor(number) || number < -9.2233720368547758e18 || number >= 9.2233720368547758e18)
                return invalid();
            value = static_cast<std::int64_t>(number);
        } else {
            return invalid();
        }
        files.emplace_back(entry["name"].get<std::string>(), value);
    }
    if (files.empty()) return invalid();
    if (files.size() > maximumFiles) {
        const std::string limit = std::to_string(maximumFiles);
        sendResponse(connection, "413 Content Too Large",
                     L10n::fillPlaceholders(L10n::localizedTemplate("phone.maxFilesPerBatch", L10n::currentLanguageCode(), {limit}),
                                            {limit}),
                     textPlain, std::nullopt);
        return;
    }
    std::int64_t total = 0;
    for (const auto& [name, size] : files) {
        // One reply covers every entry rule, the name rules included. The sum is written so that it cannot
        // wrap: `total` never exceeds the limit, so the difference is exact.
        if (!isAcceptableName(name) || size < 0 || size > maximumBatchBytes - total) {
            sendResponse(connection, "413 Content Too Large", "每批文件总大小最多 10 GiB。", textPlain, std::nullopt);
            return;
        }
        total += size;
    }
    const std::string source = connection->remoteHost.value_or("");
    int transferring = 0, fromSource = 0;
    for (const auto& [key, batch] : batches) {
        // A batch being imported still has this status, so it counts towards both limits below.
        if (batch->status != PhoneTransferStatus::transferring) continue;
        ++transferring;
        if (batch->sourceAddress == source) ++fromSource;
    }
    // The limits work independently: a source with two running batches is refused a third even
    // when no other source is active.
    if (grantsForToken > 5 || transferring >= 3 || fromSource >= 2) {
        sendResponse(connection, "429 Too Many Requests", "当前传输批次已满，请稍后重试。", textPlain, std::nullopt);
        return;
    }
    std::set<std::string> letters;
    for (const auto& [key, batch] : batches) letters.insert(batch->letter);
    // Ended batches keep their letter while they stay in the map. At most two batches are
    // transferring at this point, so when all 26 letters are taken there is an ended one to evict,
    // and the oldest gives up its entry and letter.
    if (letters.size() >= 26) {
        BatchPtr oldest;
        for (const auto& [key, batch] : batches) {
            if (batch->status == PhoneTransferStatus::transferring) continue;
            if (!oldest || batch->createdAt < oldest->createdAt) oldest = batch;
        }
        if (oldest) {
            batches.erase(oldest->credential);
            letters.erase(oldest->letter);
            publishTransfers(nullptr);
        }
    }
    std::string letter;
    // Takes the lowest free letter: with A and C in use, the new batch gets B.
    for (char c = 'A'; c <= 'Z'; ++c) {
        if (!letters.count(std::string(1, c))) {
            letter = std::string(1, c);
            break;
        }
    }
    if (letter.empty()) {
        sendResponse(connection, "429 Too Many Requests", "传输位置已满，请先清理失败记录。", textPlain, std::nullopt);
        return;
    }
    // Space already promised to other batches but not yet used. A batch of 100 bytes with 40 in
    // finished files adds 60. A file still arriving counts in full, so the estimate errs on the
    // high side.
    std::int64_t outstanding = 0;
    for (const auto& [key, batch] : batches)
        if (batch->status == PhoneTransferStatus::transferring) outstanding += std::max<std::int64_t>(0, batch->total - batch->received);
    std::int64_t freeCapacity = 0;
    struct statvfs volume {};
    if (freeBytes) {
        freeCapacity = freeBytes(stagingRoot);
    } else if (::statvfs(stagingRoot.c_str(), &volume) == 0) {
        // Blocks times block size is computed in 128 bits and capped at INT64_MAX, so a huge
        // volume cannot turn into a negative capacity. If statvfs fails, the capacity stays 0 and
        // the batch is refused.
        const unsigned __int128 bytes = static_cast<unsigned __int128>(volume.f_bavail) * volume.f_frsize;
        freeCapacity = bytes > static_cast<unsigned __int128>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(bytes);
    }
    // The sum is widened as well, so it cannot wrap. The comparison is strict: a batch that would
    // use up exactly the free space beyond the reserve is refused.
    if (!(static_cast<__int128>(outstanding) + total + freeSpaceReserve < freeCapacity)) {
        sendResponse(connection, "507 Insufficient Storage", "电脑可用空间不足，无法接收这一批文件。", textPlain, std::nullopt);
        return;
    }
    const std::string credential = newToken();
    const fs::path staging = stagingRoot / platform::randomUUIDUppercase();
    // mkdir fails if the path already exists, so a batch never starts in a folder with older
    // content. Mode 0700 limits access to the owner.
    if (::mkdir(staging.c_str(), 0700) != 0) {
        sendResponse(connection, "507 Insufficient Storage", "无法准备接收目录。", textPlain, std::nullopt);
        return;
    }
    auto batch = std::make_shared<Batch>();
    batch->credential = credential;
    batch->sourceAddress = source;
    batch->letter = letter;
    batch->createdAt = now();
    batch->files = std::move(files);
    batch->total = total;
    batch->staging = staging;
    batch->lastActivity = batch->createdAt;
    batches[credential] = batch;
    ++grantsForToken;
    publishTransfers(nullptr);
    // The timers capture the credential rather than the batch, so they neither keep it alive nor
    // act on one that has been erased. startedAt is set by the first upload that uploadFile
    // admits.
    after(60s, [credential](ServerCore& core) {
        auto found = core.batches.find(credential);
        if (found == core.batches.end()) return;
        if (found->second->status == PhoneTransferStatus::transferring && !found->second->startedAt)
            core.failBatch(found->second, "批次在 60 秒内未开始上传，请重新扫码。");
    });
    // The hour runs from the grant, not from the first upload. If an import is under way by then,
    // failBatch changes only the message.
    after(3600s, [credential](ServerCore& core) {
        auto found = core.batches.find(credential);
        if (found != core.batches.end() && found->second->status == PhoneTransferStatus::transferring)
            core.failBatch(found->second, "传输超过 60 分钟；本批文件未导入。");
    });
    nlohmann::ordered_json reply;
    reply["batch"] = credential;
    reply["letter"] = letter;
    sendJSON(connection, "200 OK", reply.dump());
}

// An unknown credential, another source address, an ended batch and a running import all get the
// same 404. failBatch drops the uploading connection, while the answer goes to the connection that
// asked.
void ServerCore::cancelFromPhone(const ConnectionPtr& connection, const phone_http::Request& request) {
    auto batch = findBatch(request.header("x-batch-credential"));
    if (!batch || batch->status != PhoneTransferStatus::transferring || batch->committingSince ||
        batch->sourceAddress != connection->remoteHost.value_or("")) {
        sendResponse(connection, "404 Not Found", "批次不存在或已经结束。", textPlain, std::nullopt);
        return;
    }
    failBatch(batch, "已在手机上取消；本批文件未导入。");
    sendResponse(connection, "200 OK", "已取消", textPlain, std::nullopt);
}

void ServerCore::batchResult(const ConnectionPtr& connection, const phone_http::Request& request) {
    auto batch = findBatch(request.header("x-batch-credential"));
    if (!batch || batch->sourceAddress != connection->remoteHost.value_or("")) {
        sendResponse(connection, "404 Not Found", "批次不存在。", textPlain, std::nullopt);
        return;
    }
    // "pending" covers both receiving and importing, since the status stays transferring until
    // finishCommit sets the outcome.
    const char* status = batch->status == PhoneTransferStatus::completed ? "imported"
                         : batch->status == PhoneTransferStatus::failed  ? "failed"
                                                                          : "pending";
    sendJSON(connection, "200 OK", nlohmann::json{{"status", status}}.dump());
}

}  // namespace tessaril::phone_detail
