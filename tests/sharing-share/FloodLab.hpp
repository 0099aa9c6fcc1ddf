#pragma once

// Two network namespaces this process makes for itself for flood tests: a server namespace holding
// 10.88.0.1/16 on a veth whose other end is a client namespace carrying the flood's 200 addresses
// (10.88.1.1 to 10.88.1.200) and two devices of its own (10.88.2.1, 10.88.2.2). Names are unique per
// process and lab; everything is deleted in the destructor, also after a failed test. Traffic goes only to
// these namespaces. Needs root (CAP_SYS_ADMIN, CAP_NET_ADMIN).

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "tests/sharing-share/NetworkLab.hpp"

namespace tessaril::test {

class FloodLab {
public:
    static constexpr int floodAddresses = 200;
    static constexpr const char* serverAddress = "10.88.0.1";

    FloodLab() {
        static std::atomic<int> counter{0};
        const std::string base = "tf" + std::to_string(::getpid() % 100000) + "n" + std::to_string(counter++);
        server = base + "s";
        client = base + "c";
        serverLink = base + "a";
        const std::string clientLink = base + "b";
        ok_ = NetworkLab::run("ip netns add " + server) && NetworkLab::run("ip netns add " + client) &&
              NetworkLab::run("ip link add " + serverLink + " type veth peer name " + clientLink) &&
              NetworkLab::run("ip link set " + serverLink + " netns " + server) &&
              NetworkLab::run("ip link set " + clientLink + " netns " + client) &&
              NetworkLab::run("ip -n " + server + " link set lo up") && NetworkLab::run("ip -n " + client + " link set lo up") &&
              NetworkLab::run("ip -n " + server + " addr add " + serverAddress + "/16 dev " + serverLink);
        if (!ok_) return;
        // One batch of `ip` commands for the client's addresses.
        const std::string batch = "/tmp/" + base + ".addresses";
        if (FILE* file = std::fopen(batch.c_str(), "w")) {
            for (int i = 1; i <= floodAddresses; ++i) std::fprintf(file, "addr add %s/16 dev %s\n", floodAddress(i).c_str(), clientLink.c_str());
            for (int i = 1; i <= 2; ++i) std::fprintf(file, "addr add %s/16 dev %s\n", deviceAddress(i).c_str(), clientLink.c_str());
            std::fclose(file);
            ok_ = NetworkLab::run("ip -n " + client + " -batch " + batch);
            std::remove(batch.c_str());
        } else {
            ok_ = false;
        }
        ok_ = ok_ && NetworkLab::run("ip -n " + server + " link set " + serverLink + " up") &&
              NetworkLab::run("ip -n " + client + " link set " + clientLink + " up");
    }
    ~FloodLab() {
        for (const auto& name : {server, client}) NetworkLab::run("ip netns del " + name + " 2>/dev/null");
    }
    FloodLab(const FloodLab&) = delete;
    FloodLab& operator=(const FloodLab&) = delete;

    bool ready() const { return ok_; }

    static std::string floodAddress(int i) { return "10.88.1." + std::to_string(i); }
    static std::string deviceAddress(int i) { return "10.88.2." + std::to_string(i); }

    // Runs `body` on a thread that has entered the namespace; returns when it is done.
    void runIn(const std::string& ns, const std::function<void()>& body) const { NetworkLab::runIn(ns, body); }

    std::string server, client, serverLink;

private:
    bool ok_ = false;
};

}  // namespace tessaril::test
