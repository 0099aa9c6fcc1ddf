#pragma once

// Exact cosine distances from a query to every vector of one partition of the `vec_embeddings` table, read from
// the table's own storage: the vectors lie there in blocks of up to 1,024, so a scan reads about a hundred
// blobs for 100k records and scores them eight at a time, where the table's KNN query scores one vector at a
// time and keeps its k nearest per block. The distances are `vector_distance::cosine`'s, so they equal the SQL
// function `vec_distance_cosine` to the bit.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vault/sqlite/Database.hpp"

namespace tessaril::vector_table_scan {

struct ScoredRecord {
    float distance;
    std::int64_t id;  // the record's rowid in the vector table
};

// Every live record of `partition` with its distance to `query` (records whose distance is NaN, a vector
// without length, are left out), in storage order. Nothing when the table's storage is not the layout this
// reader knows (another version of the extension, another vector size): the caller then asks the table.
std::optional<std::vector<ScoredRecord>> scorePartition(sqlite::Connection& connection, const std::string& partition,
                                                        const std::vector<float>& query);

// Orders the first `count` records nearest first (ties by id), leaving the rest after them in any order.
// `sorted` says how many already are, so a window can grow without sorting again what it held.
void orderNearest(std::vector<ScoredRecord>& records, std::size_t sorted, std::size_t count);

}  // namespace tessaril::vector_table_scan
