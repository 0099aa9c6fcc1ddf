// Share server benchmarks, run by hand as root (they make their own network namespaces):
//   tessaril_share_serve_bench [MiB]
// 1. CPU per MiB served: a file of MiB mebibytes (default 256) downloaded by curl from the client
//    namespace, once from the share server (every 1 MiB chunk SHA-256-checked and the file's identity
//    re-checked) and once from nginx with sendfile on the same file. CPU is the serving process's user and
//    system time; the share server's pacing (16 MiB/s per client) does not count as CPU.
// 2. A wrk burst of malformed and refused requests for 10 s: the server's resident memory before and
//    after, and whether it still answers a valid request at once.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "platform/Clock.hpp"
#include "sharing/share/SharePackageHTTPServer.hpp"
#include "tests/sharing-share/NetworkLab.hpp"
#include "tests/support/TempDir.hpp"
#include "vault/VaultStore.hpp"

using namespace tessaril;

namespace {

double cpuSecondsOfSelf() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

// User plus system seconds of a process and its waited-for children are not what we want for nginx: read
// the workers' own counters from /proc.
double cpuSecondsOfProcess(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string content((std::istreambuf_iterator<char>(stat)), {});
    auto close = content.rfind(')');
    std::istringstream fields(content.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) utime = std::stod(field);
        if (index == 15) {
            stime = std::stod(field);
            break;
        }
    }
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

std::string output(const std::string& command) {
    std::string text;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[4096];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe)) text += buffer;
    if (pipe) ::pclose(pipe);
    return text;
}

std::vector<int> childrenOf(int pid) {
    std::vector<int> children;
    std::istringstream list(output("pgrep -P " + std::to_string(pid)));
    int child;
    while (list >> child) children.push_back(child);
    return children;
}

}  // namespace

int main(int argc, char** argv) {
    const long mebibytes = argc > 1 ? std::stol(argv[1]) : 256;
    test::TempDir sandbox("tessaril-share-bench");
    ::setenv("XDG_DATA_HOME", (sandbox.path() / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (sandbox.path() / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (sandbox.path() / "cache").c_str(), 1);
    test::NetworkLab lab;
    if (!lab.ready()) {
        std::cerr << "could not make the namespaces (run as root)\n";
        return 1;
    }
    VaultStore store(sandbox.path() / "vault");
    const auto file = store.filesURL() / "inbox" / "big.bin";
    {
        std::ofstream out(file, std::ios::binary);
        std::string block(1 << 20, '\0');
        for (long i = 0; i < mebibytes; ++i) {
            for (std::size_t k = 0; k < block.size(); k += 64) block[k] = static_cast<char>(i + k);
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    auto package = store.createSharePackage("Bench", {"inbox/big.bin"}, std::nullopt, {}, 21600).package;
    const std::string id = package.roots.front().id;

    std::unique_ptr<sharing::SharePackageHTTPServer> server;
    sharing::ShareServerOptions options;
    options.classifier = [link = lab.serverLink](const std::string& name) {
        return name == link ? sharing::LANInterfaceKind::ethernet : sharing::LANInterfaceKind::other;
    };
    lab.runIn(lab.server, [&] {
        server = std::make_unique<sharing::SharePackageHTTPServer>(store, options);
        server->start();
    });
    for (int i = 0; i < 50 && !server->boundAddress(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string url = "http://192.168.77.1:49821/share/" + package.publicToken + "/file/" + id;

    // 1. CPU per MiB: the share server.
    const double cpuBefore = cpuSecondsOfSelf();
    const auto wallBefore = std::chrono::steady_clock::now();
    const std::string curl = lab.exec(lab.client) + "curl -s -o /dev/null -w '%{size_download}' ";
    const std::string sharedBytes = output(curl + url);
    const double shareWall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    const double shareCPU = cpuSecondsOfSelf() - cpuBefore;

    // ... and nginx with sendfile on the same file.
    const auto root = sandbox.path() / "nginx";
    std::filesystem::create_directories(root);
    std::ofstream(root / "nginx.conf") << "user root; daemon on; worker_processes 1; pid " << (root / "nginx.pid").string()
                                       << "; error_log " << (root / "error.log").string()
                                       << "; events {} http { access_log off; sendfile on; server { listen 192.168.77.1:8080; root "
                                       << (store.filesURL() / "inbox").string() << "; } }\n";
    std::system((lab.exec(lab.server) + "nginx -c " + (root / "nginx.conf").string()).c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int master = 0;
    std::ifstream(root / "nginx.pid") >> master;
    auto workers = childrenOf(master);
    double nginxBefore = 0;
    for (int worker : workers) nginxBefore += cpuSecondsOfProcess(worker);
    const auto nginxStart = std::chrono::steady_clock::now();
    const std::string nginxBytes = output(curl + "http://192.168.77.1:8080/big.bin");
    const double nginxWall = std::chrono::duration<double>(std::chrono::steady_clock::now() - nginxStart).count();
    double nginxCPU = -nginxBefore;
    for (int worker : workers) nginxCPU += cpuSecondsOfProcess(worker);
    std::system(("kill " + std::to_string(master)).c_str());

    std::cout << "serve " << mebibytes << " MiB: share server " << sharedBytes << " bytes in " << shareWall << " s, CPU "
              << shareCPU << " s = " << 1000 * shareCPU / mebibytes << " ms/MiB\n";
    std::cout << "serve " << mebibytes << " MiB: nginx sendfile " << nginxBytes << " bytes in " << nginxWall << " s, CPU "
              << nginxCPU << " s = " << 1000 * nginxCPU / mebibytes << " ms/MiB\n";

    // 2. A burst of malformed and refused requests.
    const auto script = sandbox.path() / "malformed.lua";
    std::ofstream(script) << "wrk.method = \"GET\"\nrequest = function() return \"GET //x?y HTTP/1.0\\r\\nHost: nowhere\\r\\n\\r\\n\" end\n";
    const long before = residentKiB();
    const std::string wrkReport = output(lab.exec(lab.client) + "wrk -t2 -c64 -d10s -s " + script.string() +
                                         " http://192.168.77.1:49821/ 2>&1");
    const long after = residentKiB();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Admission windows are per address: a fresh address of the client still gets its answer at once.
    const auto answerStart = std::chrono::steady_clock::now();
    const std::string status = output(lab.exec(lab.client) + "curl -s -o /dev/null -w '%{http_code}' --interface 192.168.77.3 " +
                                      "http://192.168.77.1:49821/share/" + package.publicToken);
    const double answerSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - answerStart).count();
    std::cout << "wrk burst (10 s, 64 connections, malformed requests):\n" << wrkReport;
    std::cout << "resident memory before " << before << " KiB, after " << after << " KiB; afterwards a valid request got "
              << status << " in " << answerSeconds << " s\n";
    server.reset();
    return 0;
}
