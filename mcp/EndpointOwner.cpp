#include "mcp/EndpointOwner.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace tessaril::mcp {
namespace {

// Inodes of the IPv4 sockets in `table` (a /proc net/tcp file) listening on 127.0.0.1:`port` and owned
// by `uid`.
std::set<unsigned long> listeningInodes(const std::filesystem::path& table, std::uint16_t port, uid_t uid) {
    std::set<unsigned long> inodes;
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", static_cast<unsigned>(port));
    while (std::getline(in, line)) {
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits;
        unsigned long owner = 0, timeout = 0, inode = 0;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> owner >> timeout >> inode))
            continue;
        if (local == wanted && state == "0A" && owner == uid && inode != 0) inodes.insert(inode);
    }
    return inodes;
}

}  // namespace

bool endpointOwnedByLiveProcess(std::int64_t pid, std::uint16_t port, const std::filesystem::path& procRoot) {
    if (pid <= 0 || pid > 4194304 || port == 0) return false;
    // Alive, and one this user may signal (EPERM: another user's process).
    if (::kill(static_cast<pid_t>(pid), 0) != 0) return false;
    const std::filesystem::path process = procRoot / std::to_string(pid);
    struct stat info {};
    const uid_t uid = ::geteuid();
    if (::stat(process.c_str(), &info) != 0 || info.st_uid != uid) return false;

    const std::set<unsigned long> inodes = listeningInodes(process / "net" / "tcp", port, uid);
    if (inodes.empty()) return false;
    // The listening socket must be one of the process's own descriptors.
    const std::filesystem::path descriptors = process / "fd";
    DIR* folder = ::opendir(descriptors.c_str());
    if (folder == nullptr) return false;
    bool found = false;
    while (dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] == '.') continue;
        char target[64];
        const std::string link = (descriptors / entry->d_name).string();
        const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
        if (length <= 0) continue;
        target[length] = '\0';
        unsigned long inode = 0;
        if (std::sscanf(target, "socket:[%lu]", &inode) == 1 && inodes.count(inode)) {
            found = true;
            break;
        }
    }
    ::closedir(folder);
    return found;
}

}  // namespace tessaril::mcp
