#pragma once

// Types of the importance computation (see Importance.cpp).

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Clock.hpp"
#include "vault/sqlite/ConnectionPool.hpp"

namespace tessaril {

enum class ImportanceRecomputeOutcome { local, full, none };

struct ImportanceState {
    std::int64_t inputRevision = 0;
    std::int64_t completedRevision = 0;
    bool needsFullRebuild = false;
    std::int64_t pendingCount = 0;
};

// The reasons of a score; contributions are in points of the 0-10 display scale.
struct ImportanceBreakdown {
    struct Connection {
        std::string name;
        double contribution = 0;
        bool operator==(const Connection&) const = default;
    };
    double rawScore = 0;
    bool isFavorite = false;
    bool hasMeaning = false;
    bool hasTag = false;
    std::vector<Connection> connections;
    bool operator==(const ImportanceBreakdown&) const = default;
};

namespace ImportanceUpdateCoordinator {

struct PendingWork {
    enum class Kind { local, none, full };
    Kind kind = Kind::none;
    std::int64_t count = 0;  // for local
    static PendingWork local(std::int64_t count) { return {Kind::local, count}; }
    static PendingWork none() { return {Kind::none, 0}; }
    static PendingWork full() { return {Kind::full, 0}; }
    bool operator==(const PendingWork& other) const {
        return kind == other.kind && (kind != Kind::local || count == other.count);
    }
};

// The input of one computation, read in one transaction; arrays are indexed by position in `ids`.
struct Snapshot {
    std::vector<std::string> ids;
    std::vector<double> base;
    std::vector<double> previousScores;
    std::vector<int> offsets;
    std::vector<int> targets;
    std::vector<int> seeds;
    std::int64_t revision = 0;
};

struct ComputedScores {
    std::vector<double> scores;
    std::vector<int> changed;
};

ImportanceState readImportanceState(sqlite::Connection& connection);
PendingWork fetchImportancePendingWork(sqlite::Connection& connection);
Snapshot loadImportanceSnapshot(sqlite::Connection& connection);
// The in-memory part: the local walk from the seeds, or the full fixed-point iteration.
ComputedScores computeImportance(const Snapshot& snapshot, bool local);
// Throws ("重要指数输入在计算期间变化，请重试。") when the input revision moved since the snapshot.
void storeImportanceScores(sqlite::Connection& connection, const Snapshot& snapshot, const std::vector<int>& changed,
                           const std::vector<double>& scores, std::int64_t now);
void clearImportanceWork(sqlite::Connection& connection);
// Two reads, the computation in memory, then one write that compares the input revision.
ImportanceRecomputeOutcome recomputeImportance(sqlite::ConnectionPool& pool, const platform::Clock& clock);

}  // namespace ImportanceUpdateCoordinator
}  // namespace tessaril
