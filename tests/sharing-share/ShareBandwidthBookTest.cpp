// The download pacing: 16 MiB/s for one address, 32 MiB/s for the whole server, booked piece by piece.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sharing/share/SharePackageHTTPServer_impl.hpp"

namespace tessaril::test {
namespace {

using sharing::ShareBandwidthBook;

constexpr std::size_t MiB = 1'048'576;

struct Piece {
    const char* peer;
    std::size_t bytes;
    double now;
    double wait;
};

TEST(ShareBandwidthBook, PiecesWaitForTheirPeersAndTheServersEarlierPieces) {
    struct Case {
        const char* what;
        std::vector<Piece> pieces;
    };
    const std::vector<Case> cases = {
        {"the first piece after an idle time leaves at once, however large", {{"a", 48 * MiB, 100, 0}}},
        {"the same peer's next piece waits for its 1 MiB at 16 MiB/s", {{"a", MiB, 5, 0}, {"a", MiB, 5, 0.0625}}},
        {"another peer's piece waits for the server's 1 MiB at 32 MiB/s", {{"a", MiB, 5, 0}, {"b", MiB, 5, 0.03125}}},
        {"part of the booked time already passed", {{"a", MiB, 5, 0}, {"a", MiB, 5.05, 0.0125}}},
        {"after the booked time nothing waits", {{"a", MiB, 5, 0}, {"a", MiB, 6, 0}, {"b", MiB, 7, 0}}},
        {"two hosts: each at 16 MiB/s",
         {{"a", MiB, 0, 0}, {"b", MiB, 0, 0.03125}, {"a", MiB, 0, 0.0625}, {"b", MiB, 0, 0.09375}, {"a", MiB, 0, 0.125}}},
        {"three hosts: 32 MiB/s together",
         {{"a", MiB, 0, 0}, {"b", MiB, 0, 0.03125}, {"c", MiB, 0, 0.0625}, {"a", MiB, 0, 0.09375}, {"b", MiB, 0, 0.125}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ShareBandwidthBook book;
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            const auto& piece = c.pieces[i];
            EXPECT_NEAR(book.reserve(piece.peer, piece.bytes, piece.now), piece.wait, 1e-9) << "piece " << i;
        }
    }
}

TEST(ShareBandwidthBook, PeersWhoseTimeHasPassedAreForgottenPastTheLimit) {
    ShareBandwidthBook book;
    for (std::size_t i = 0; i < ShareBandwidthBook::rememberedPeers; ++i) book.reserve("peer-" + std::to_string(i), 1, 0);
    EXPECT_EQ(book.peerCount(), ShareBandwidthBook::rememberedPeers);
    // One more while all of them are still booked: nobody can be forgotten yet.
    book.reserve("late", 16 * MiB, 0);
    EXPECT_EQ(book.peerCount(), ShareBandwidthBook::rememberedPeers + 1);
    // Later, one more again: only the peers still booked stay.
    book.reserve("later", MiB, 0.5);
    EXPECT_EQ(book.peerCount(), 2u);
    EXPECT_NEAR(book.reserve("late", MiB, 0.5), 0.5, 1e-3);  // its own 16 MiB still run until about 1 s
}

}  // namespace
}  // namespace tessaril::test
