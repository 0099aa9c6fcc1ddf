#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Clock.hpp"
#include "sharing/phone/PhoneImportServer.hpp"
#include "tests/sharing-phone/NetworkLab.hpp"
#include "tests/vault-files/VaultFilesFixture.hpp"

namespace tessaril::test {

// A real vault, a network lab and a phone import server serving in the lab's server namespace, with its
// callbacks recorded. Texts are checked in Simplified Chinese (the keys themselves).
class PhoneServerTest : public VaultFilesTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the server and, while the lab's link counts as Ethernet, waits for its first link.
    void startServer(const platform::Clock* clock = nullptr);
    bool labLinkIsEthernet = true;
    // Counts the lab's veth, a virtual link, as Ethernet (for the environments the tests make).
    sharing::LANInterfaceClassifier labInterfaceKind() const;

    // Waits (bounded, real time) until the predicate holds over the recorded events.
    bool waitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void onQueue(const std::function<void(PhoneImportServer&)>& work);

    std::string authority() const;
    // A request head (Host, and Origin for POST, unless left out), ended by the blank line.
    std::string head(const std::string& method, const std::string& target, const std::vector<std::string>& headers = {},
                     bool withOrigin = true) const;
    HttpReply exchange(const std::string& bytes, const std::string& source = NetworkLab::phoneAddress);

    struct Grant {
        HttpReply reply;
        std::string credential;
        std::string letter;
    };
    Grant grant(const std::string& manifest, const std::string& source = NetworkLab::phoneAddress);
    std::string manifestOf(const std::vector<std::pair<std::string, std::int64_t>>& files) const;
    HttpReply upload(const std::string& credential, int index, const std::string& name, const std::string& bytes);
    HttpReply credentialRequest(const std::string& method, const std::string& path, const std::string& credential);

    // Recorded callbacks.
    std::vector<std::string> links();
    std::vector<std::string> errors();
    std::vector<PhoneTransferSnapshot> transfers();
    std::optional<PhoneTransferSnapshot> transfer(const std::string& credential);

    // A fake clock that outlives the server and the model (fixture members go after TearDown).
    platform::FakeClock& useFakeClock() {
        fakeClock = std::make_unique<platform::FakeClock>(std::chrono::system_clock::now());
        return *fakeClock;
    }
    std::unique_ptr<platform::FakeClock> fakeClock;
    std::unique_ptr<NetworkLab> lab;
    std::unique_ptr<PhoneImportServer> server;
    PhoneImportServer::OnBatch importBatch;  // defaults to the vault's commit
    // The free space the server is told the staging folder has; the volume's own when empty. Set before
    // startServer; it is asked on the server's thread.
    std::function<std::int64_t(const std::filesystem::path&)> stagingFreeBytes;
    std::uint16_t port = 0;
    std::string token;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> links_;
    std::vector<std::string> errors_;
    std::vector<PhoneTransferSnapshot> transfers_;
};

// Lower-case hexadecimal SHA-256 of a file's bytes.
std::string fileSHA256(const std::filesystem::path& path);

}  // namespace tessaril::test
