// libFuzzer entry for the share server's request reader: any bytes, any split into pieces, never a crash,
// and a complete request always satisfies the reader's own promises.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sharing/share/ShareHTTPMessages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tessaril::sharing;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // Feed growing prefixes the way the server gathers pieces of at most 2,048 bytes.
    for (std::size_t end = 0; end <= input.size(); end += 2048) {
        auto outcome = parseShareRequest(input.substr(0, std::min(end, input.size())), "192.168.77.1", 49821);
        if (outcome.kind == ShareIntakeOutcome::Kind::complete) {
            const auto& request = outcome.request;
            if (request.method != "GET" && request.method != "POST") std::abort();
            if (request.path.empty() || request.path[0] != '/') std::abort();
            if (request.body.size() > shareMaximumBodyBytes) std::abort();
            if (request.host != "192.168.77.1:49821") std::abort();
            break;
        }
        if (outcome.kind == ShareIntakeOutcome::Kind::refused && outcome.status != 400 && outcome.status != 431) std::abort();
        if (outcome.kind == ShareIntakeOutcome::Kind::refused) break;
        if (end >= input.size()) break;
    }
    return 0;
}
