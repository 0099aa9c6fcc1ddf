// The upload page in a real headless Chromium on the phone's side of the network lab: three files picked,
// sent and imported, without a single content-security-policy violation.

#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/Process.hpp"
#include "localization/L10n.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/sharing-phone/PhoneServerFixture.hpp"

using namespace tessaril;
using tessaril::test::NetworkLab;
using tessaril::test::PhoneServerTest;
namespace fs = std::filesystem;

// Runs a Node script inside the phone's namespace, which opens the server's newest link, sends
// three files and writes what the page showed to result.json. The test then checks that report and
// compares the hash of each picked file with its copy in the vault. The server must be running
// before the arguments are built, because the link is one of them. Source, resource and binary
// folders come from environment variables that have to be set.
TEST_F(PhoneServerTest, ChromiumSendsThreeFilesThroughThePage) {
    const fs::path playwright = fs::path(std::getenv("TESSARIL_SOURCE_DIR")) / ".deps/npm/playwright-core/node_modules/playwright-core";
    ASSERT_TRUE(fs::exists(playwright / "index.mjs")) << "run ./scripts/setup (npm playwright-core)";
    ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "run ./scripts/setup (Debian chromium)";
    // Set before the server starts, because the title and status compared below are the English
    // texts.
    platform::SettingsStore::standard()->set("appLanguage", "en-US");
    startServer();

    const fs::path picked = sandbox / "picked";
    fs::create_directories(picked);
    const std::vector<std::pair<std::string, std::string>> contents = {
        {"photo.png", std::string()}, {"notes.txt", "notes from the phone\n"}, {"data.bin", std::string(700'000, '\x5a')}};
    fs::copy_file(fs::path(std::getenv("TESSARIL_RESOURCES_DIR")) / "share" / "ShareBrandLogo.png", picked / "photo.png");
    // The script takes its arguments by position: the playwright folder, the link, the result
    // file, then the files to pick, which the loop below appends.
    std::vector<std::string> arguments = {"ip", "netns", "exec", lab->phoneNamespace, "node",
                                          (fs::path(std::getenv("TESSARIL_SOURCE_DIR")) / "tests/sharing-phone/phone_page_upload.mjs").string(),
                                          playwright.string(), links().back(), (sandbox / "result.json").string()};
    for (const auto& [name, bytes] : contents) {
        // Empty contents mark photo.png, which was copied above; opening it for writing here would
        // truncate it.
        if (!bytes.empty()) std::ofstream(picked / name, std::ios::binary) << bytes;
        arguments.push_back((picked / name).string());
    }
    platform::ProcessOptions options;
    options.timeout = std::chrono::seconds(200);
    // Whatever the child processes write below HOME lands in the sandbox.
    options.environment["HOME"] = sandbox.path().string();
    const auto run = platform::runProcess(arguments, options);
    ASSERT_TRUE(run.succeeded()) << run.standardError;

    // The screenshot stays in the build folder for people to look at.
    std::error_code ignored;
    // With the error_code overload a failed copy does not throw, so a missing screenshot does not
    // fail the test.
    fs::copy_file(sandbox / "result.json.png", fs::path(std::getenv("TESSARIL_BINARY_DIR")) / "phone-page-after-upload.png",
                  fs::copy_options::overwrite_existing, ignored);
    std::ifstream in(sandbox / "result.json");
    // With exceptions turned off, a missing or malformed file gives a discarded value, which the
    // is_object check catches.
    const auto result = nlohmann::json::parse(in, nullptr, false);
    ASSERT_TRUE(result.is_object());
    ASSERT_FALSE(result.contains("error")) << result.dump(2);
    EXPECT_EQ(result["title"], "Tessaril / Send files to Tessaril");
    // The hint text stands in the paragraph itself, the countdown after it.
    EXPECT_EQ(result["hint"], (nlohmann::json{"text:" + L10n::localizedString("phone.hint", "en") + " ", "#countdown"})) << result["hint"];
    EXPECT_EQ(result["status"], "3 files imported.");
    EXPECT_EQ(result["label"], "Batch A");
    EXPECT_EQ(result["progress"], 100);
    EXPECT_EQ(result["marks"], 3);
    EXPECT_TRUE(result["violations"].empty()) << result["violations"].dump();
    for (const auto& message : result["consoleErrors"])
        EXPECT_EQ(message.get<std::string>().find("Content Security Policy"), std::string::npos) << message;

    for (const auto& [name, bytes] : contents) {
        // The pattern matches the file name in any folder, since the path before it is not fixed
        // here.
        const auto managed = scalar<std::string>("SELECT managed_path FROM items WHERE managed_path LIKE ?", "%/" + name);
        EXPECT_EQ(test::fileSHA256(store->filesURL() / managed), test::fileSHA256(picked / name)) << name;
    }
    EXPECT_TRUE(fs::is_empty(store->phoneImportStagingURL()));
}
