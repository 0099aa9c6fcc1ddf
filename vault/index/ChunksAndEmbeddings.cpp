// Index store: chunks, vectors per embedding generation (with their vec0 mirror rows), and the bookkeeping
// that follows a change of vectors: freshness, index state, link source and semantic-link snapshots.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "vault/index/IndexSupport.hpp"
#include "vault/StoreHelpers.hpp"
#include "vault/VaultStore.hpp"
#include "vault/index/SemanticLinkInput.hpp"

namespace tessaril {
namespace {

// Reported by requireLiveVersion when the vectors belong to a version the item no longer has.
constexpr std::string_view staleVectorsMessage = "文件版本已变化，忽略过期向量。";
// Besides a wrong length, saveItemEmbedding reports this for an empty list and for a value that is
// not item-level.
constexpr std::string_view dimensionMessage = "Embedding 维度必须为 384。";
constexpr std::string_view invalidVectorMessage = "Embedding 向量必须是有限且非零的数值。";
// Stored in source_selection_policy on item rows; chunk rows hold NULL there.
constexpr std::string_view itemSelectionPolicy = "pinned-first-complete-v1";

// A vector whose cosine distance is undefined (all zero, or not finite) is refused: stored, it would give
// NULL distances that sort ahead of every real match.
void checkVector(const std::vector<float>& vector) {
    // embeddingVector decodes only blobs of exactly embeddingDimensions floats, so a vector of
    // another length could be stored but not read back.
    if (vector.size() != embeddingDimensions) index_support::throwLocalizedDatabaseError(dimensionMessage);
    bool nonZero = false;
    for (float component : vector) {
        if (!std::isfinite(component)) index_support::throwLocalizedDatabaseError(invalidVectorMessage);
        // Negative zero also compares equal to 0, so a mix of 0.0 and -0.0 still counts as all
        // zero.
        if (component != 0) nonZero = true;
    }
    if (!nonZero) index_support::throwLocalizedDatabaseError(invalidVectorMessage);
}

// Stops vectors computed from older text from landing on a newer version. If they were made for
// version 4 and the item has moved on to 5, nothing matches and the save throws; a trashed or
// unknown item ends the same way. Call it inside the write block that does the saving, so check
// and change see the same state.
void requireLiveVersion(sqlite::Connection& connection, const std::string& itemID, std::int64_t contentVersion) {
    if (connection
            .fetchOne<std::int64_t>("SELECT EXISTS (SELECT 1 FROM items WHERE id = ? AND content_version = ?"
                                    " AND trashed_at IS NULL)",
                                    itemID, contentVersion)
            .value_or(0) == 0) {
        index_support::throwLocalizedDatabaseError(staleVectorsMessage);
    }
}

// One embedding_records row as it stood before a save: enough to compare it with the new values,
// to delete it with its mirror row, and to carry the link source's language over to its
// replacement.
struct ExistingRecord {
    std::int64_t id;
    std::string targetKind;
    std::string targetID;
    std::string sourceHash;
    sqlite::Blob blob;
    std::optional<std::string> language;
    bool linkSource;
};

// With itemLevelOnly the chunk rows are left out, and since deleteRecords removes exactly what it
// is given, this flag also decides what a save replaces.
std::vector<ExistingRecord> existingRecords(sqlite::Connection& connection, const std::string& itemID,
                                            std::int64_t contentVersion, const std::string& generation,
                                            bool itemLevelOnly) {
    return connection.fetchAll(
        std::string("SELECT id, target_kind, target_id, source_hash, embedding_blob, source_language_code,"
                    " is_semantic_link_source FROM embedding_records WHERE item_id = ? AND content_version = ?"
                    " AND generation_id = ?") +
            (itemLevelOnly ? " AND target_kind = 'item'" : "") + " ORDER BY id",
        [](const sqlite::Row& row) {
            // Columns are read by position, so the SELECT list and these indexes must change
            // together.
            return ExistingRecord{row.get<std::int64_t>(0), row.get<std::string>(1), row.get<std::string>(2),
                                  row.get<std::string>(3), row.get<sqlite::Blob>(4),
                                  row.get<std::optional<std::string>>(5), row.get<bool>(6)};
        },
        itemID, contentVersion, generation);
}

// Language of the item row now flagged as link source. Read it before deleteRecords, because the
// flag disappears with the row. Nothing comes back both when no row is flagged and when the
// flagged one has no language; markSemanticLinkSource then falls back to the summary language.
std::optional<std::string> pinnedLanguage(const std::vector<ExistingRecord>& records) {
    for (const auto& record : records)
        if (record.targetKind == "item" && record.linkSource) return record.language;
    return std::nullopt;
}

std::string_view kindText(EmbeddingValue::TargetKind kind) { return rawValue(kind); }

// Mirror rows are found through the record's id, so both tables must be cleared together: a
// vec_embeddings row left behind would point at a record that is gone.
void deleteRecords(sqlite::Connection& connection, const std::vector<ExistingRecord>& records) {
    for (const auto& record : records)
        connection.execute("DELETE FROM vec_embeddings WHERE embedding_record_id = ?", record.id);
    for (const auto& record : records) connection.execute("DELETE FROM embedding_records WHERE id = ?", record.id);
}

// Writes the record and its vec0 mirror from one blob, so the two cannot differ. The link source
// flag is not set here; callers run markSemanticLinkSource once the rows are in.
void insertRecord(sqlite::Connection& connection, const std::string& generation, const std::string& itemID,
                  std::int64_t contentVersion, const EmbeddingValue& value, std::int64_t createdAt) {
    const auto blob = embeddingBlob(value.vector);
    const bool item = value.targetKind == EmbeddingValue::TargetKind::item;
    connection.execute(
        "INSERT INTO embedding_records (generation_id, item_id, content_version, target_kind, target_id, source_hash,"
        " embedding_blob, created_at, source_language_code, source_properties_fingerprint, source_selection_policy)"
        " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        generation, itemID, contentVersion, kindText(value.targetKind), value.targetID, value.sourceHash, blob,
        createdAt, value.sourceLanguageCode, value.sourcePropertiesFingerprint,
        item ? std::optional<std::string>(itemSelectionPolicy) : std::nullopt);
    // Must be read before the next INSERT on this connection, which would replace it; it ties the
    // mirror row to its record.
    const std::int64_t id = connection.lastInsertRowID();
    connection.execute("INSERT INTO vec_embeddings (embedding_record_id, generation_id, embedding) VALUES (?, ?, ?)", id,
                       generation, blob);
}

}  // namespace

// Encodes each float as four bytes, lowest first, whatever the host's byte order: 1.0f has the
// bits 0x3F800000 and becomes 00 00 80 3F. The bits are kept exactly, which lets the save methods
// detect unchanged vectors by comparing blobs.
sqlite::Blob embeddingBlob(const std::vector<float>& vector) {
    sqlite::Blob blob(vector.size() * 4);
    for (std::size_t i = 0; i < vector.size(); ++i) {
        const auto bits = std::bit_cast<std::uint32_t>(vector[i]);
        for (int b = 0; b < 4; ++b) blob[i * 4 + b] = static_cast<std::uint8_t>(bits >> (8 * b));
    }
    return blob;
}

// Reverse of embeddingBlob. A blob of any other length gives nothing instead of a partly filled
// vector; for 384 dimensions that means exactly 1536 bytes.
std::optional<std::vector<float>> embeddingVector(const sqlite::Blob& blob) {
    if (blob.size() != embeddingDimensions * 4) return std::nullopt;
    std::vector<float> vector(embeddingDimensions);
    for (std::size_t i = 0; i < embeddingDimensions; ++i) {
        std::uint32_t bits = 0;
        // The cast comes before the shift because a byte would otherwise be promoted to signed
        // int, and 0x80 or more shifted by 24 reaches the sign bit.
        for (int b = 0; b < 4; ++b) bits |= static_cast<std::uint32_t>(blob[i * 4 + b]) << (8 * b);
        vector[i] = std::bit_cast<float>(bits);
    }
    return vector;
}

// Chunks come back in document order by ordinal; a version without chunks gives an empty list.
std::vector<MarkdownChunk> VaultStore::fetchChunks(const std::string& itemID, std::int64_t contentVersion) {
    return isolated([&](VaultStore& store) {
        return store.database().read([&](sqlite::Connection& connection) {
            return connection.fetchAll("SELECT " + std::string(kMarkdownChunkColumns) +
                                           " FROM chunks WHERE item_id = ? AND content_version = ? ORDER BY ordinal",
                                       [](const sqlite::Row& row) { return MarkdownChunk::fromRow(row); }, itemID,
                                       contentVersion);
        });
    });
}

// Swaps the whole chunk set of one item version; an empty list just removes it. Chunks of other
// versions stay.
void VaultStore::replaceChunks(const std::string& itemID, std::int64_t contentVersion,
                               const std::vector<MarkdownChunk>& chunks) {
    isolated([&](VaultStore& store) {
        store.database().write([&](sqlite::Connection& connection) {
            connection.execute("DELETE FROM chunks WHERE item_id = ? AND content_version = ?", itemID, contentVersion);
            // Prepared once and reused for each chunk. The 17 placeholders and the 17 values bound
            // below must follow the order of kMarkdownChunkColumns, which fetchChunks reads with
            // as well.
            auto insert = connection.prepare("INSERT INTO chunks (" + std::string(kMarkdownChunkColumns) +
                                             ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
            for (const auto& c : chunks) {
                // SQLite refuses new bindings on a statement that has been stepped and not reset.
                insert.reset();
                // Item and version are taken from the chunk, not from the arguments, so they must
                // agree for the DELETE above to have cleared the same set.
                insert.bindAll(c.id, c.itemID, c.parsedDocumentID, c.contentVersion, c.ordinal, c.headingPath,
                               c.characterStart, c.characterEnd, c.tokenCount, c.chunkText, c.sourceHash, c.createdAt,
                               c.sourceKind, c.pageStart, c.pageEnd, c.sheetName, c.cellRange);
                insert.run();
            }
        });
    });
}

// Takes the complete set of vectors, chunk and item level, for one item version in one generation:
// stored rows that are not in the list are dropped. Without a generationID the active generation
// is used. When the vectors are the same as before, the rows stay and only their source hashes are
// brought up to date.
void VaultStore::saveEmbeddings(const std::vector<EmbeddingValue>& values, const std::string& itemID,
                                std::int64_t contentVersion, const std::optional<std::string>& generationID) {
    isolated([&](VaultStore& store) {
        store.database().write([&](sqlite::Connection& connection) {
            requireLiveVersion(connection, itemID, contentVersion);
            const std::string generation = generationID ? *generationID : activeEmbeddingGenerationID(connection);
            // A caller may fill a generation that is not active yet, but it has to be registered
            // in embedding_generations.
            if (connection.fetchOne<std::int64_t>("SELECT EXISTS (SELECT 1 FROM embedding_generations WHERE id = ?)",
                                                  generation)
                    .value_or(0) == 0) {
                index_support::throwLocalizedDatabaseError("找不到指定的 Embedding generation。");
            }
            // Every vector is checked before the first DELETE, so a bad one late in the list
            // cannot cost the item its old rows.
            for (const auto& value : values) checkVector(value.vector);
            const auto existing = existingRecords(connection, itemID, contentVersion, generation, false);
            const auto pinned = pinnedLanguage(existing);

            // A record is identified by target kind and target ID together. The pointer leads into
            // existing, which must not be modified while it is in use.
            const auto match = [&](const EmbeddingValue& value) -> const ExistingRecord* {
                for (const auto& record : existing)
                    if (record.targetKind == kindText(value.targetKind) && record.targetID == value.targetID) return &record;
                return nullptr;
            };
            // Equal counts rule out leftovers, then each value needs a record with bit-identical
            // content. With 3 stored rows and 2 values the loop does not even start.
            bool unchanged = existing.size() == values.size();
            for (std::size_t i = 0; unchanged && i < values.size(); ++i) {
                const auto* record = match(values[i]);
                unchanged = record && record->blob == embeddingBlob(values[i].vector);
            }
            // Keeping the rows preserves their ids, creation times and link source flag. The hash
            // is still updated because fetchCachedEmbedding looks vectors up by it.
            if (unchanged) {
                for (const auto& value : values) {
                    // Cannot be null here: the comparison above found a record for each value.
                    const auto* record = match(value);
                    if (record->sourceHash != value.sourceHash)
                        connection.execute("UPDATE embedding_records SET source_hash = ? WHERE id = ?", value.sourceHash,
                                           record->id);
                }
            } else {
                deleteRecords(connection, existing);
                // One timestamp for the whole batch, so markSemanticLinkSource, which orders by
                // created_at and then id, sees the rows in insertion order.
                const std::int64_t now = nowMilliseconds(store.clock());
                for (const auto& value : values) insertRecord(connection, generation, itemID, contentVersion, value, now);
                // Has to run before the refresh request, whose snapshot hash covers the flagged
                // item row.
                markSemanticLinkSource(connection, itemID, contentVersion, generation, pinned);
            }
            // Also runs when the vectors are unchanged, since tags or evidence may differ from the
            // last snapshot; if nothing does, it writes nothing.
            requestSemanticLinkRefresh(connection, itemID, contentVersion, generation, nowMilliseconds(store.clock()));
            connection.execute("UPDATE items SET item_embedding_stale = 0 WHERE id = ?", itemID);
        });
    });
}

// Replaces only the item-level vectors of the active generation and leaves chunk vectors alone.
// The values are validated before the database is touched.
void VaultStore::saveItemEmbedding(const std::vector<EmbeddingValue>& values, const std::string& itemID,
                                   std::int64_t contentVersion) {
    if (values.empty()) index_support::throwLocalizedDatabaseError(dimensionMessage);
    for (const auto& value : values) {
        if (value.targetKind != EmbeddingValue::TargetKind::item)
            index_support::throwLocalizedDatabaseError(dimensionMessage);
        checkVector(value.vector);
    }
    isolated([&](VaultStore& store) {
        store.database().write([&](sqlite::Connection& connection) {
            requireLiveVersion(connection, itemID, contentVersion);
            const std::string generation = activeEmbeddingGenerationID(connection);
            const auto existing = existingRecords(connection, itemID, contentVersion, generation, true);
            const auto pinned = pinnedLanguage(existing);
            // Unlike in saveEmbeddings, the source hash is part of the comparison, so a new hash
            // alone causes the item rows to be rewritten.
            bool unchanged = existing.size() == values.size();
            for (std::size_t i = 0; unchanged && i < values.size(); ++i) {
                const auto blob = embeddingBlob(values[i].vector);
                unchanged = std::any_of(existing.begin(), existing.end(), [&](const ExistingRecord& record) {
                    return record.targetID == values[i].targetID && record.blob == blob &&
                           record.sourceHash == values[i].sourceHash;
                });
            }
            if (!unchanged) {
                // existing was loaded with itemLevelOnly set, which is what keeps the chunk rows
                // out of this delete.
                deleteRecords(connection, existing);
                for (const auto& value : values)
                    insertRecord(connection, generation, itemID, contentVersion, value, nowMilliseconds(store.clock()));
                markSemanticLinkSource(connection, itemID, contentVersion, generation, pinned);
            }
            requestSemanticLinkRefresh(connection, itemID, contentVersion, generation, nowMilliseconds(store.clock()));
            connection.execute("UPDATE items SET item_embedding_stale = 0 WHERE id = ?", itemID);
        });
    });
}

// Lets a caller reuse a vector already computed for the same source text, whichever item or
// version it was stored for. Only the active generation is searched, as vectors of different
// generations are not interchangeable. A NULL or wrongly sized blob counts as a miss.
std::optional<std::vector<float>> VaultStore::fetchCachedEmbedding(const std::string& sourceHash) {
    return isolated([&](VaultStore& store) {
        return store.database().read([&](sqlite::Connection& connection) -> std::optional<std::vector<float>> {
            const std::string generation = activeEmbeddingGenerationID(connection);
            auto statement = connection.prepare(
                "SELECT embedding_blob FROM embedding_records WHERE generation_id = ? AND source_hash = ? LIMIT 1");
            statement.bindAll(generation, sourceHash);
            if (!statement.step()) return std::nullopt;
            auto blob = statement.row().get<std::optional<sqlite::Blob>>(0);
            if (!blob) return std::nullopt;
            return embeddingVector(*blob);
        });
    });
}

// Maps language code to source hash for the item-level vectors, with a missing language filed
// under 'und'. Rows arrive by id and emplace keeps the first entry, so if two rows share a
// language the older id wins.
std::map<std::string, std::string> VaultStore::fetchItemEmbeddingSources(const std::string& itemID,
                                                                         std::int64_t contentVersion) {
    return isolated([&](VaultStore& store) {
        return store.database().read([&](sqlite::Connection& connection) {
            const std::string generation = activeEmbeddingGenerationID(connection);
            std::map<std::string, std::string> sources;
            auto statement = connection.prepare(
                "SELECT coalesce(source_language_code, 'und'), source_hash FROM embedding_records WHERE item_id = ?"
                " AND content_version = ? AND generation_id = ? AND target_kind = 'item' ORDER BY id");
            statement.bindAll(itemID, contentVersion, generation);
            while (statement.step())
                sources.emplace(statement.row().get<std::string>(0), statement.row().get<std::string>(1));
            return sources;
        });
    });
}

// Clears the stale flag without storing vectors. The save methods throw for a version that is no
// longer live; here the UPDATE simply matches no row.
void VaultStore::markItemEmbeddingFresh(const std::string& itemID, std::int64_t contentVersion) {
    isolated([&](VaultStore& store) {
        store.database().write([&](sqlite::Connection& connection) {
            const std::string generation = activeEmbeddingGenerationID(connection);
            requestSemanticLinkRefresh(connection, itemID, contentVersion, generation, nowMilliseconds(store.clock()));
            connection.execute(
                "UPDATE items SET item_embedding_stale = 0 WHERE id = ? AND content_version = ? AND trashed_at IS NULL",
                itemID, contentVersion);
        });
    });
}

// Final step of indexing, to be called after the vectors are saved: it throws if the active
// generation holds none for this version. If the item was edited or trashed meanwhile, the UPDATE
// matches no row and the status stays as it was.
void VaultStore::markItemIndexed(const std::string& itemID, std::int64_t contentVersion) {
    isolated([&](VaultStore& store) {
        store.database().write([&](sqlite::Connection& connection) {
            const std::string generation = activeEmbeddingGenerationID(connection);
            if (connection
                    .fetchOne<std::int64_t>("SELECT count(*) FROM embedding_records WHERE item_id = ?"
                                            " AND content_version = ? AND generation_id = ?",
                                            itemID, contentVersion, generation)
                    .value_or(0) == 0) {
                index_support::throwLocalizedDatabaseError("没有可提交的向量记录。");
            }
            connection.execute(
                "UPDATE items SET index_status = 'ready', last_indexed_content_version = ?1, updated_at = ?2"
                " WHERE id = ?3 AND content_version = ?1 AND trashed_at IS NULL",
                contentVersion, nowMilliseconds(store.clock()), itemID);
        });
    });
}

// Fingerprint of the vectors that feed semantic links: one line of kind and blob hash per row,
// sorted, under the generation ID. Row ids and times are left out, so rewriting identical vectors
// gives the same hash, while another generation gives a different one. Nothing is returned when no
// row qualifies.
std::optional<std::string> VaultStore::embeddingSnapshotHash(sqlite::Connection& connection, const std::string& itemID,
                                                             std::int64_t contentVersion, const std::string& generationID) {
    std::string mediaList;
    // The extensions are pasted into the SQL as quoted literals, so they must contain no single
    // quote, and they must be lower case to match lower(file_extension).
    for (auto extension : semanticLinkMediaExtensions) {
        if (!mediaList.empty()) mediaList += ", ";
        mediaList += "'" + std::string(extension) + "'";
    }
    // For media files the chunk vectors are skipped and only the flagged item row counts; other
    // files contribute both.
    auto lines = connection.fetchAll(
        "SELECT r.target_kind, r.embedding_blob FROM embedding_records r JOIN items i ON i.id = r.item_id"
        " WHERE r.item_id = ? AND r.content_version = ? AND r.generation_id = ? AND (r.is_semantic_link_source = 1"
        " OR (r.target_kind = 'chunk' AND lower(i.file_extension) NOT IN (" + mediaList + ")))",
        [](const sqlite::Row& row) {
            const auto blob = row.get<sqlite::Blob>(1);
            return row.get<std::string>(0) + ":" +
                   index_support::sha256Hex(std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
        },
        itemID, contentVersion, generationID);
    if (lines.empty()) return std::nullopt;
    // The query has no ORDER BY, so sorting is what makes the hash independent of row order.
    std::sort(lines.begin(), lines.end());
    std::string text = generationID;
    text += "\n";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += "\n";
        text += lines[i];
    }
    return index_support::sha256Hex(text);
}

// Sorted names make equal tag sets give equal text: tags b and a become ["a","b"], and no tags
// give [], the same default that requestSemanticLinkRefresh assumes for a missing snapshot.
std::string VaultStore::tagSnapshotJSON(sqlite::Connection& connection, const std::string& itemID) {
    auto names = connection.fetchColumn<std::string>(
        "SELECT t.normalized_name FROM item_tags it JOIN tags t ON t.id = it.tag_id WHERE it.item_id = ?"
        " ORDER BY t.normalized_name",
        itemID);
    return nlohmann::json(names).dump();
}

// Queues link work only if the vectors, the tags or the evidence flag differ from the snapshot
// kept on the item. Call it after the vector rows are written and flagged, or the hash describes
// the old state.
void VaultStore::requestSemanticLinkRefresh(sqlite::Connection& connection, const std::string& itemID,
                                            std::int64_t contentVersion, const std::string& generationID,
                                            std::int64_t now) {
    const auto hash = embeddingSnapshotHash(connection, itemID, contentVersion, generationID);
    if (!hash) return;
    // Filling a generation that is not active must not trigger linking.
    if (generationID != activeEmbeddingGenerationID(connection)) return;
    std::optional<std::string> storedHash;
    std::string storedTags = "[]";
    std::int64_t storedEvidence = 0;
    {
        // The inner block ends this statement before the same row is updated below.
        auto statement = connection.prepare(
            "SELECT embedding_snapshot_hash, embedding_tag_snapshot_json, embedding_evidence_snapshot FROM items"
            " WHERE id = ?");
        statement.bindAll(itemID);
        if (statement.step()) {
            const auto row = statement.row();
            storedHash = row.get<std::optional<std::string>>(0);
            storedTags = row.get<std::optional<std::string>>(1).value_or("[]");
            storedEvidence = row.get<std::optional<std::int64_t>>(2).value_or(0);
        }
    }
    const std::string tags = tagSnapshotJSON(connection, itemID);
    // Reduced to 0 or 1, the form in which the snapshot column is written, so the comparison below
    // is exact.
    const std::int64_t evidence =
        connection.fetchOne<std::int64_t>("SELECT " + semanticLinkInputSQL("i", true) + " FROM items i WHERE i.id = ?",
                                          itemID)
            .value_or(0) != 0;
    // Without a stored hash the item has no snapshot yet, so it goes on to queue a job.
    if (storedHash && *storedHash == *hash && storedTags == tags && storedEvidence == evidence) return;
    connection.execute(
        "UPDATE items SET semantic_link_status = 'pending',"
        " semantic_link_requested_revision = semantic_link_requested_revision + 1, embedding_snapshot_hash = ?,"
        " embedding_tag_snapshot_json = ?, embedding_evidence_snapshot = ? WHERE id = ? AND content_version = ?"
        " AND trashed_at IS NULL",
        *hash, tags, evidence, itemID, contentVersion);
    // Must follow the UPDATE, as it copies the revision just raised: an item going from 3 to 4
    // gets a job asking for 4. An existing job is reset to a fresh start, losing its runner,
    // lease, attempts and error, but keeps its created_at.
    connection.execute(
        "INSERT INTO semantic_link_jobs (item_id, requested_revision, status, next_attempt_at, created_at, updated_at)"
        " SELECT id, semantic_link_requested_revision, 'pending', ?1, ?1, ?1 FROM items WHERE id = ?2"
        " ON CONFLICT(item_id) DO UPDATE SET requested_revision = excluded.requested_revision, status = 'pending',"
        " next_attempt_at = excluded.next_attempt_at, attempt_count = 0, runner_id = NULL, lease_expires_at = NULL,"
        " last_error = NULL, updated_at = excluded.updated_at",
        now, itemID);
}

// Flags one item-level row to stand for the item in semantic links: the first in the preferred
// language, otherwise the oldest. It sets the flag and does not clear it on other rows, which fits
// its use by the save methods right after they replaced the item rows.
void VaultStore::markSemanticLinkSource(sqlite::Connection& connection, const std::string& itemID,
                                        std::int64_t contentVersion, const std::string& generationID,
                                        const std::optional<std::string>& preferredLanguage) {
    struct Record {
        std::int64_t id;
        std::optional<std::string> language;
    };
    auto records = connection.fetchAll(
        "SELECT id, source_language_code FROM embedding_records WHERE item_id = ? AND content_version = ?"
        " AND generation_id = ? AND target_kind = 'item' ORDER BY created_at, id",
        [](const sqlite::Row& row) { return Record{row.get<std::int64_t>(0), row.get<std::optional<std::string>>(1)}; },
        itemID, contentVersion, generationID);
    if (records.empty()) return;
    // The language pinned by the previous source wins over the current summary language, so
    // changing that setting does not switch the source of an item on its next save.
    const std::string preferred = preferredLanguage ? *preferredLanguage : summaryLanguageCode();
    // Fallback when no language matches: rows in ja and en with fr preferred leave ja, the first
    // one, chosen.
    const Record* chosen = &records.front();
    for (const auto& record : records) {
        if (record.language && *record.language == preferred) {
            chosen = &record;
            break;
        }
    }
    connection.execute(
        "UPDATE embedding_records SET is_semantic_link_source = 1 WHERE id = ? AND is_semantic_link_source = 0",
        chosen->id);
}

}  // namespace tessaril
