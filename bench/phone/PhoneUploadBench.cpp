// Throughput of one 1 GiB file sent by curl from the phone's namespace over a veth pair:
//   PhoneServerUpload  - POST /upload to the phone import server (streamed to disk, hashed, flushed, renamed)
//   PhoneServerCommit  - the commit that follows (the vault moves and records the file)
//   NginxPut           - the same file PUT to nginx (WebDAV module: temporary file, then renamed) on the pair
//   NginxPostDiscarded - the same file POSTed to nginx, which reads and drops it (the network ceiling)
// Each iteration sends the whole file once. Needs root, iproute2, curl and nginx (deps/apt/phone.txt).

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/Process.hpp"
#include "platform/SettingsStore.hpp"
#include "sharing/phone/LocalNetwork.hpp"
#include "sharing/phone/PhoneImportServer.hpp"
#include "tests/sharing-phone/NetworkLab.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "vault/VaultStore.hpp"

using namespace tessaril;
namespace fs = std::filesystem;

namespace {

// The size ties three places together: the generated source file, the size announced in the batch
// manifest, and the bytes reported per iteration. At 1,073,741,824 bytes it must also stay below
// the body limit in the nginx configuration.
constexpr std::int64_t fileSize = 1LL << 30;

// One fixture shared by all four benchmarks. The server's callbacks capture its address, so it
// must stay where it was built. The sandbox is the first member and so is destroyed last, after
// everything that keeps files in it.
struct Bench {
    test::TempDir sandbox;
    test::ScopedEnvironment environment;
    std::unique_ptr<test::NetworkLab> lab;
    std::unique_ptr<VaultStore> store;
    std::unique_ptr<PhoneImportServer> server;
    fs::path source;
    std::string link, token, authority;
    std::mutex mutex;
    std::condition_variable changed;
    bool nginxRunning = false;

    Bench() {
        environment.useXdgSandbox(sandbox.path());
        platform::SettingsStore::standard()->set("appLanguage", "en-US");
        lab = std::make_unique<test::NetworkLab>();
        store = std::make_unique<VaultStore>(sandbox / "vault");
        source = sandbox / "big.bin";
        {
            // The inner scope closes the stream, so the whole file is written out before curl
            // first reads it.
            std::ofstream out(source, std::ios::binary);
            std::string block(1 << 20, '\0');
            for (std::int64_t written = 0; written < fileSize; written += block.size()) {
                // Every eighth byte takes the block number plus its offset, cut to eight bits:
                // block 3 holds 11 at offset 8. Neighbouring blocks therefore differ, and the
                // pattern starts over after 256 blocks.
                for (std::size_t i = 0; i < block.size(); i += 8) block[i] = static_cast<char>((written >> 20) + i);
                out.write(block.data(), static_cast<std::streamsize>(block.size()));
            }
        }
        PhoneImportServer::Environment serverEnvironment;
        const std::string ns = lab->serverNamespace;
        // On Linux a network namespace belongs to a thread, so entering it is handed over as a
        // hook instead of being done once here. The name is captured by value and does not depend
        // on the local variable.
        serverEnvironment.threadSetUp = [ns] { test::NetworkLab::enter(ns); };
        // The lab's veth interface is reported as ethernet; any other name gets its kind from the
        // usual sysfs lookup.
        serverEnvironment.interfaceKind = [veth = lab->serverInterface](const std::string& name) {
            return name == veth ? sharing::LANInterfaceKind::ethernet : sharing::sysfsInterfaceKind(name);
        };
        server = std::make_unique<PhoneImportServer>(
            store->phoneImportStagingURL(),
            [this](const std::string& announced, PhoneImportServer::WallTime) {
                // Pairs with the wait at the end of the constructor: the link is written under the
                // same mutex that the waiting thread uses to read it.
                std::lock_guard lock(mutex);
                link = announced;
                changed.notify_all();
            },
            [this](const std::vector<PhoneImportReceivedFile>& files, PhoneImportServer::WallTime createdAt,
                   const std::string& key) { return store->commitPhoneImportBatch(files, std::nullopt, createdAt, key); },
            [](const std::string&) {}, [](const std::vector<PhoneTransferSnapshot>&) {}, serverEnvironment);
        PhoneImportServer* target = server.get();
        performOnServerQueue(*server, [target] { target->start(); });
        // Locked only after the start has been requested, since the link callback needs the same
        // mutex. An announcement that arrives earlier is not lost, because the predicate looks at
        // the link before sleeping.
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return !link.empty(); });
        // Takes everything after the parameter name, so the token has to be the last part of the
        // link.
        token = link.substr(link.find("token=") + 6);
        // Skips the seven characters of the http scheme and stops before the path. With host:5000
        // as the authority, the path is found at 16, and 16 - 7 gives its 9 characters.
        authority = link.substr(7, link.find("/send") - 7);
        startNginx();
    }

    // Teardown runs against the order of dependence. nginx is stopped while its namespace and
    // configuration still exist, the server goes before the store that its commit callback uses,
    // and the lab goes last of the three.
    ~Bench() {
        if (nginxRunning)
            test::NetworkLab::exec(lab->serverNamespace, {"nginx", "-p", (sandbox / "nginx").string(), "-c",
                                                          (sandbox / "nginx/nginx.conf").string(), "-s", "stop"});
        server.reset();
        store.reset();
        lab.reset();
    }

    void startNginx() {
        const fs::path prefix = sandbox / "nginx";
        fs::create_directories(prefix / "www/up");
        fs::create_directories(prefix / "tmp");
        fs::create_directories(prefix / "logs");
        // The stream is a temporary that closes at the end of this statement, so nginx finds a
        // complete configuration. The 2g body limit is needed because nginx's default of 1 MB
        // would refuse the file.
        std::ofstream(prefix / "nginx.conf")
            << "worker_processes 1;\npid " << (prefix / "nginx.pid").string() << ";\nerror_log "
            << (prefix / "logs/error.log").string() << ";\nuser root;\nevents {}\nhttp {\n  access_log off;\n"
            << "  client_max_body_size 2g;\n  client_body_temp_path " << (prefix / "tmp").string() << ";\n"
            << "  server {\n    listen 10.77.0.1:8080;\n    root " << (prefix / "www").string() << ";\n"
            << "    location /up/ { dav_methods PUT DELETE; create_full_put_path on; }\n"
            << "    location /discard { return 204; }\n  }\n}\n";
        // nginx puts itself in the background by default, so the command returns once it has
        // started. The result decides whether the nginx benchmarks run and whether the destructor
        // sends a stop.
        nginxRunning = test::NetworkLab::exec(lab->serverNamespace,
                                              {"nginx", "-p", prefix.string(), "-c", (prefix / "nginx.conf").string()});
    }

    // curl in the phone's namespace; returns its standard output.
    std::string curl(const std::vector<std::string>& arguments) {
        std::vector<std::string> command = {"ip", "netns", "exec", lab->phoneNamespace, "curl", "-sS", "--max-time", "300"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        platform::ProcessOptions options;
        // Longer than curl's own 300 seconds, so that a stalled transfer ends with curl's error
        // message, which goes into the exception below. An HTTP error status does not make curl
        // fail here; callers have to look at the reply.
        options.timeout = std::chrono::seconds(320);
        auto result = platform::runProcess(command, options);
        if (!result.succeeded()) throw std::runtime_error("curl failed: " + result.standardError);
        return result.standardOutput;
    }

    // Opens a batch for the one file, using the link's token, and returns the credential that the
    // upload, commit and cancel requests carry. A reply that is not JSON or has no batch field
    // throws.
    std::string grant() {
        const std::string manifest = R"({"files":[{"name":"big.bin","size":)" + std::to_string(fileSize) + "}]}";
        const std::string reply = curl({"-H", "Origin: http://" + authority, "-H", "Content-Type: application/json",
                                        "--data-binary", manifest, "http://" + authority + "/batch?token=" + token});
        return nlohmann::json::parse(reply).at("batch").get<std::string>();
    }
};

Bench& bench() {
    // Built on the first call and kept until the program exits. Each benchmark fetches it before
    // its loop, so the set-up is never timed.
    static Bench instance;
    return instance;
}

void PhoneServerUpload(benchmark::State& state) {
    auto& b = bench();
    for (auto _ : state) {
        // Getting a credential is a curl run of its own and is kept out of the measured time.
        state.PauseTiming();
        const std::string credential = b.grant();
        state.ResumeTiming();
        // The timed part includes starting curl in the namespace. The empty Expect header stops
        // curl from asking for a 100 Continue before it sends the body.
        const std::string reply =
            b.curl({"-X", "POST", "-T", b.source.string(), "-H", "Expect:", "-H", "Origin: http://" + b.authority, "-H",
                    "X-Batch-Credential: " + credential, "-H", "X-File-Name: big.bin",
                    "http://" + b.authority + "/upload?index=0"});
        state.PauseTiming();
        if (reply != R"({"status":"received"})") state.SkipWithError(("upload: " + reply).c_str());
        // Cancelling ends the batch without a commit, so the next iteration begins with a new one.
        b.curl({"-X", "POST", "-H", "Origin: http://" + b.authority, "-H", "X-Batch-Credential: " + credential,
                "http://" + b.authority + "/cancel"});
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * fileSize);
}

// Times the upload and the commit together; the commit's share is the difference from
// PhoneServerUpload.
void PhoneServerUploadAndCommit(benchmark::State& state) {
    auto& b = bench();
    for (auto _ : state) {
        state.PauseTiming();
        const std::string credential = b.grant();
        state.ResumeTiming();
        b.curl({"-X", "POST", "-T", b.source.string(), "-H", "Expect:", "-H", "Origin: http://" + b.authority, "-H",
                "X-Batch-Credential: " + credential, "-H", "X-File-Name: big.bin",
                "http://" + b.authority + "/upload?index=0"});
        const std::string reply = b.curl({"-X", "POST", "-H", "Origin: http://" + b.authority, "-H",
                                          "X-Batch-Credential: " + credential, "http://" + b.authority + "/commit"});
        state.PauseTiming();
        if (reply != R"({"status":"imported"})") state.SkipWithError(("commit: " + reply).c_str());
        // Untimed clean-up: without it each iteration would leave another 1 GiB in the inbox. The
        // files go first, then the store is reconciled with what is left on disk.
        for (const auto& entry : fs::recursive_directory_iterator(b.store->filesURL() / "inbox"))
            if (entry.is_regular_file()) fs::remove(entry.path());
        b.store->reconcileWithFileSystem();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * fileSize);
}

void NginxPut(benchmark::State& state) {
    auto& b = bench();
    if (!b.nginxRunning) {
        state.SkipWithError("nginx did not start");
        return;
    }
    for (auto _ : state) {
        b.curl({"-T", b.source.string(), "-H", "Expect:", "-o", "/dev/null", "http://10.77.0.1:8080/up/big.bin"});
        state.PauseTiming();
        // Deleted off the clock, so that each PUT creates the file instead of replacing it.
        b.curl({"-X", "DELETE", "-o", "/dev/null", "http://10.77.0.1:8080/up/big.bin"});
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * fileSize);
}

// The network ceiling: the same file POSTed to nginx, which reads the body and drops it.
void NginxPostDiscarded(benchmark::State& state) {
    auto& b = bench();
    if (!b.nginxRunning) {
        state.SkipWithError("nginx did not start");
        return;
    }
    // Nothing is stored, so there is nothing to clean up and the timer is never paused.
    for (auto _ : state) b.curl({"-X", "POST", "-T", b.source.string(), "-H", "Expect:", "-o", "/dev/null",
                                 "http://10.77.0.1:8080/discard"});
    state.SetBytesProcessed(state.iterations() * fileSize);
}

}  // namespace

// Wall time is what counts here, since curl and nginx work in other processes whose CPU time this
// one would not show.
BENCHMARK(PhoneServerUpload)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PhoneServerUploadAndCommit)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(NginxPut)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(NginxPostDiscarded)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
