// Downloads one file with ModelHTTPTransfer and checks its SHA-256 the way the snapshot installer
// does, printing the seconds of the transfer, of the digest check and of both. Driven by bench/models/run-transfer-bench.
//   tessaril_models_transfer_bench <url> <destination> <size> <ca.pem> [<sha256>]
#include "models/ModelFiles.hpp"
#include "models/ModelHTTPTransfer.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
    using namespace tessaril::models;
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s <url> <destination> <size> <ca.pem> [<sha256>]\n", argv[0]);
        return 2;
    }
    const std::filesystem::path destination = argv[2];
    std::filesystem::remove(destination);
    TransferSettings settings;
    settings.caBundlePath = argv[4];
    ModelHTTPTransfer transfer(destination, std::stoll(argv[3]), std::nullopt, nullptr, settings);
    const auto start = std::chrono::steady_clock::now();
    try {
        transfer.run(argv[1]);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "transfer failed: %s\n", error.what());
        return 1;
    }
    const auto transferred = std::chrono::steady_clock::now();
    // As the snapshot installer does: the digest streamed during the transfer, else a re-read.
    const std::string digest = transfer.sha256() ? *transfer.sha256() : fileSHA256(destination);
    const auto hashed = std::chrono::steady_clock::now();
    if (argc > 5 && digest != argv[5]) {
        std::fprintf(stderr, "digest mismatch\n");
        return 1;
    }
    const double transferSeconds = std::chrono::duration<double>(transferred - start).count();
    const double hashSeconds = std::chrono::duration<double>(hashed - transferred).count();
    std::printf("%.3f %.3f %.3f\n", transferSeconds, hashSeconds, transferSeconds + hashSeconds);
    return 0;
}
