#include "vault/index/VectorTableScan.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

#include "vault/index/VectorDistance.hpp"

namespace tessaril::vector_table_scan {
namespace {

// The storage layout read here is the one the extension's 0.1 releases write, for a table declared with one
// partition key and one float vector column:
//   vec_embeddings_chunks (chunk_id, size, sequence_id, partition00, validity, rowids): a block of `size` slots,
//     `validity` one bit per slot (slot k is bit k % 8 of byte k / 8) and `rowids` one little-endian 64-bit
//     rowid per slot;
//   vec_embeddings_vector_chunks00 (rowid = chunk_id, vectors): the slots' vectors, `size` × dimensions floats.
bool knownLayout(sqlite::Connection& connection) {
    const auto isZeroOne = [](const std::optional<std::string>& version) {
        return version && std::string_view(*version).starts_with("v0.1.");
    };
    try {
        auto created = connection.prepare("SELECT value FROM vec_embeddings_info WHERE key = 'CREATE_VERSION'");
        const auto createdBy = created.step() ? created.row().get<std::optional<std::string>>(0) : std::nullopt;
        auto running = connection.prepare("SELECT vec_version()");
        const auto runningVersion = running.step() ? running.row().get<std::optional<std::string>>(0) : std::nullopt;
        return isZeroOne(createdBy) && isZeroOne(runningVersion);
    } catch (const sqlite::DatabaseError&) {
        return false;  // no such table or function
    }
}

bool nearer(const ScoredRecord& a, const ScoredRecord& b) {
    if (a.distance != b.distance) return a.distance < b.distance;
    return a.id < b.id;
}

}  // namespace

std::optional<std::vector<ScoredRecord>> scorePartition(sqlite::Connection& connection, const std::string& partition,
                                                        const std::vector<float>& query) {
    if (query.empty() || !knownLayout(connection)) return std::nullopt;
    const std::size_t dimensions = query.size();
    std::optional<sqlite::Statement> blocks;
    try {
        blocks.emplace(connection.prepare(
            "SELECT c.size, c.validity, c.rowids, v.vectors FROM vec_embeddings_chunks c"
            " JOIN vec_embeddings_vector_chunks00 v ON v.rowid = c.chunk_id WHERE c.partition00 = ?"));
    } catch (const sqlite::DatabaseError&) {
        return std::nullopt;
    }
    blocks->bindAll(partition);
    std::vector<ScoredRecord> records;
    std::vector<const float*> rows;
    std::vector<std::int64_t> ids;
    std::vector<float> distances;
    std::vector<float> aligned;  // a copy of a block whose bytes are not float-aligned
    while (blocks->step()) {
        const auto row = blocks->row();
        const auto size = row.get<std::int64_t>(0);
        const auto validity = row.blobView(1);
        const auto rowids = row.blobView(2);
        const auto vectors = row.blobView(3);
        if (size < 0 || validity.size() * 8 < static_cast<std::size_t>(size) ||
            rowids.size() != static_cast<std::size_t>(size) * sizeof(std::int64_t) ||
            vectors.size() != static_cast<std::size_t>(size) * dimensions * sizeof(float))
            return std::nullopt;
        const float* base = reinterpret_cast<const float*>(vectors.data());
        if (reinterpret_cast<std::uintptr_t>(vectors.data()) % alignof(float) != 0) {
            aligned.resize(vectors.size() / sizeof(float));
            std::memcpy(aligned.data(), vectors.data(), vectors.size());
            base = aligned.data();
        }
        rows.clear();
        ids.clear();
        for (std::int64_t slot = 0; slot < size; ++slot) {
            if (!((validity[static_cast<std::size_t>(slot / 8)] >> (slot % 8)) & 1)) continue;
            std::int64_t id;
            std::memcpy(&id, rowids.data() + slot * sizeof(std::int64_t), sizeof id);
            ids.push_back(id);
            rows.push_back(base + static_cast<std::size_t>(slot) * dimensions);
        }
        distances.resize(rows.size());
        vector_distance::cosineMany(query.data(), rows.data(), rows.size(), dimensions, distances.data());
        for (std::size_t k = 0; k < rows.size(); ++k)
            if (!std::isnan(distances[k])) records.push_back({distances[k], ids[k]});
    }
    return records;
}

void orderNearest(std::vector<ScoredRecord>& records, std::size_t sorted, std::size_t count) {
    count = std::min(count, records.size());
    if (count <= sorted) return;
    std::partial_sort(records.begin() + static_cast<std::ptrdiff_t>(sorted),
                      records.begin() + static_cast<std::ptrdiff_t>(count), records.end(), nearer);
}

}  // namespace tessaril::vector_table_scan
