/*
 * Runs a phone import server inside a network namespace and talks to it over plain sockets from
 * another, so tests see real HTTP replies. SetUp prepares the vault and the lab, then startServer
 * builds the server, waits for its announced link and takes the port and token from it; the
 * request helpers build on those two values, so they come after startServer. Server callbacks
 * write links, errors and transfers under one mutex and signal a condition variable, on which
 * waitFor sleeps. Accessors hand out copies taken under the same mutex.
 */
#include "tests/sharing-phone/PhoneServerFixture.hpp"

#include <unistd.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/SettingsStore.hpp"
#include "sharing/phone/LocalNetwork.hpp"
#include "sharing/phone/PhoneImportHTTP.hpp"

namespace tessaril::test {

// A skip or a failed assertion returns from here before the vault or the lab exists, yet
// GoogleTest still calls TearDown, which therefore has to cope with an empty store.
void PhoneServerTest::SetUp() {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    ASSERT_TRUE(NetworkLab::available()) << "network namespaces are made with ip from iproute2";
    VaultFilesTest::SetUp();
    platform::SettingsStore::standard()->set("appLanguage", "zh-Hans-CN");
    lab = std::make_unique<NetworkLab>();
    // The server's batch callback looks this member up at each call, so a test that assigns its
    // own function after SetUp replaces the vault commit.
    importBatch = [this](const std::vector<PhoneImportReceivedFile>& files, PhoneImportServer::WallTime createdAt,
                         const std::string& key) {
        return store->commitPhoneImportBatch(files, std::nullopt, createdAt, key);
    };
}

void PhoneServerTest::TearDown() {
    // The server goes first, because its callbacks use this fixture, its store and the recorded
    // lists.
    server.reset();
    lab.reset();
    if (store) VaultFilesTest::TearDown();
}

void PhoneServerTest::startServer(const platform::Clock* clock) {
    PhoneImportServer::Environment environment;
    environment.clock = clock;
    environment.freeBytes = stagingFreeBytes;
    const std::string serverNamespace = lab->serverNamespace;
    // The namespace name is captured by value, so the function doesn't depend on the lab object
    // when it runs.
    environment.threadSetUp = [serverNamespace] { NetworkLab::enter(serverNamespace); };
    // The lab's veth is no hardware link: the tests count it as Ethernet, unless a test says otherwise.
    if (labLinkIsEthernet) environment.interfaceKind = labInterfaceKind();
    server = std::make_unique<PhoneImportServer>(
        store->phoneImportStagingURL(),
        [this](const std::string& link, PhoneImportServer::WallTime) {
            std::lock_guard lock(mutex_);
            links_.push_back(link);
            changed_.notify_all();
        },
        [this](const std::vector<PhoneImportReceivedFile>& files, PhoneImportServer::WallTime createdAt,
               const std::string& key) { return importBatch(files, createdAt, key); },
        [this](const std::string& message) {
            std::lock_guard lock(mutex_);
            errors_.push_back(message);
            changed_.notify_all();
        },
        [this](const std::vector<PhoneTransferSnapshot>& list) {
            std::lock_guard lock(mutex_);
            // Each report replaces the whole list, while links and errors accumulate; a transfer
            // missing from the latest report is no longer found here.
            transfers_ = list;
            changed_.notify_all();
        },
        environment);
    onQueue([](PhoneImportServer& s) { s.start(); });
    // Without an Ethernet link no announcement is awaited, and port stays 0 and token empty.
    if (!labLinkIsEthernet) return;
    ASSERT_TRUE(waitFor([&] { return !links_.empty(); })) << "no link announced";
    const std::string link = links().back();
    const auto colon = link.rfind(':');
    port = static_cast<std::uint16_t>(std::stoi(link.substr(colon + 1)));
    token = link.substr(link.find("token=") + 6);
}

sharing::LANInterfaceClassifier PhoneServerTest::labInterfaceKind() const {
    return [veth = lab->serverInterface](const std::string& name) {
        return name == veth ? sharing::LANInterfaceKind::ethernet : sharing::sysfsInterfaceKind(name);
    };
}

bool PhoneServerTest::waitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // The predicate runs unlocked because it may call transfers() or another accessor, which
        // locks this same non-recursive mutex and would deadlock.
        lock.unlock();
        const bool done = predicate();
        lock.lock();
        if (done) return true;
        // Sleeping at most 50 ms at a time covers a change signalled while the mutex was free, and
        // conditions that no callback signals. With a timeout of 120 ms and no signals, the waits
        // end at about 50, 100 and 120 ms.
        if (changed_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50))) ==
                std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= deadline) {
            lock.unlock();
            // One last check catches a condition that became true during the final wait.
            return predicate();
        }
    }
}

void PhoneServerTest::onQueue(const std::function<void(PhoneImportServer&)>& work) {
    std::mutex doneMutex;
    std::condition_variable doneChanged;
    bool done = false;
    PhoneImportServer* target = server.get();
    performOnServerQueue(*server, [&, target] {
        work(*target);
        // Notifying under the lock keeps the waiter from returning, and destroying these locals,
        // before notify_all is done.
        std::lock_guard lock(doneMutex);
        done = true;
        doneChanged.notify_all();
    });
    std::unique_lock lock(doneMutex);
    // The predicate also covers work that finished before this wait began.
    doneChanged.wait_for(lock, std::chrono::seconds(10), [&] { return done; });
}

std::string PhoneServerTest::authority() const { return std::string(NetworkLab::serverAddress) + ":" + std::to_string(port); }

std::string PhoneServerTest::head(const std::string& method, const std::string& target,
                                  const std::vector<std::string>& headers, bool withOrigin) const {
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: " + authority() + "\r\n";
    // Content-Length isn't added here; a caller that sends a body passes it in headers.
    if (withOrigin && method == "POST") text += "Origin: http://" + authority() + "\r\n";
    for (const auto& header : headers) text += header + "\r\n";
    return text + "\r\n";
}

HttpReply PhoneServerTest::exchange(const std::string& bytes, const std::string& source) {
    PhoneSocket socket(lab->phoneNamespace, source, port);
    // A failed connection gives a default reply rather than a test failure, so callers check the
    // reply.
    if (!socket.connected()) return {};
    socket.send(bytes);
    return socket.readReply();
}

std::string PhoneServerTest::manifestOf(const std::vector<std::pair<std::string, std::int64_t>>& files) const {
    // Starting from an explicit array makes an empty file list "[]" instead of null. One file
    // a.txt of 1 byte gives {"files":[{"name":"a.txt","size":1}]}.
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [name, size] : files) list.push_back({{"name", name}, {"size", size}});
    return nlohmann::json{{"files", list}}.dump();
}

PhoneServerTest::Grant PhoneServerTest::grant(const std::string& manifest, const std::string& source) {
    Grant result;
    result.reply = exchange(head("POST", "/batch?token=" + token,
                                 {"Content-Type: application/json", "Content-Length: " + std::to_string(manifest.size())}) +
                                manifest,
                            source);
    if (result.reply.status == 200) {
        // With exceptions off, a malformed body parses to a discarded value, which is no object,
        // so credential and letter stay empty.
        const auto body = nlohmann::json::parse(result.reply.body, nullptr, false);
        if (body.is_object()) {
            result.credential = body.value("batch", "");
            result.letter = body.value("letter", "");
        }
    }
    return result;
}

HttpReply PhoneServerTest::upload(const std::string& credential, int index, const std::string& name,
                                  const std::string& bytes) {
    std::string encoded;
    // The unsigned type matters: std::isalnum is undefined for negative values, and a
    // sign-extended byte would print more than two hex digits. A space becomes %20, and a two-byte
    // UTF-8 letter such as C3 A9 becomes %C3%A9.
    for (unsigned char c : name) {
        if (std::isalnum(c) || c == '.' || c == '-' || c == '_') encoded += static_cast<char>(c);
        else {
            // Room for the percent sign, two digits and the terminating null.
            char escape[4];
            std::snprintf(escape, sizeof escape, "%%%02X", c);
            encoded += escape;
        }
    }
    return exchange(head("POST", "/upload?index=" + std::to_string(index),
                         {"X-Batch-Credential: " + credential, "X-File-Name: " + encoded,
                          "Content-Length: " + std::to_string(bytes.size())}) +
                    bytes);
}

HttpReply PhoneServerTest::credentialRequest(const std::string& method, const std::string& path,
                                             const std::string& credential) {
    return exchange(head(method, path, {"X-Batch-Credential: " + credential}));
}

std::vector<std::string> PhoneServerTest::links() {
    std::lock_guard lock(mutex_);
    return links_;
}

std::vector<std::string> PhoneServerTest::errors() {
    std::lock_guard lock(mutex_);
    return errors_;
}

std::vector<PhoneTransferSnapshot> PhoneServerTest::transfers() {
    std::lock_guard lock(mutex_);
    return transfers_;
}

std::optional<PhoneTransferSnapshot> PhoneServerTest::transfer(const std::string& credential) {
    for (const auto& snapshot : transfers())
        if (snapshot.id == credential) return snapshot;
    return std::nullopt;
}

std::string fileSHA256(const std::filesystem::path& path) {
    // Stream-buffer iterators keep whitespace bytes that formatted reading would skip. A file that
    // can't be opened reads as empty, so it gets the digest of no bytes.
    std::ifstream in(path, std::ios::binary);
    return phone_http::sha256Hex(std::string(std::istreambuf_iterator<char>(in), {}));
}

}  // namespace tessaril::test
