#include "mcp/EndpointOwner.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace tessaril::mcp {

bool endpointListenerOwnedByUser(std::uint16_t port, const std::filesystem::path& netTable) {
    if (port == 0) return false;
    std::ifstream in(netTable);
    std::string line;
    if (!std::getline(in, line)) return false;  // the header
    // The kernel prints the address as the host-order reading of its network-order bytes
    // (0100007F on a little-endian machine) and the port in host order.
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "%08X:%04X", static_cast<unsigned>(htonl(INADDR_LOOPBACK)),
                  static_cast<unsigned>(port));
    const unsigned long uid = ::geteuid();
    while (std::getline(in, line)) {
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits;
        unsigned long owner = 0;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> owner)) continue;
        if (local == wanted && state == "0A" && owner == uid) return true;
    }
    return false;
}

}  // namespace tessaril::mcp
