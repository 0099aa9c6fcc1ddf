// A real browser against the real server: headless Chromium (Debian's, driven by playwright-core) in the
// client namespace enters the access code, browses, waits for a folder of 150 thumbnails, previews an
// image and notes (the renderer's rules, a late answer), downloads a file and the ZIP. A hostile file name
// stays text; the page breaks no rule of its Content-Security-Policy.

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "localization/L10n.hpp"
#include "tests/sharing-share/ShareServerFixture.hpp"

namespace tessaril::test {
namespace {

class ShareBrowserTest : public ShareServerFixture {
protected:
    ShareBrowserTest() { realRateClock = true; }

    // Polls `done` for up to 20 s: a safety limit for work the server finishes after answering.
    static bool eventually(const std::function<bool()>& done) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            if (std::chrono::steady_clock::now() > limit) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }
};

TEST_F(ShareBrowserTest, ChromiumVisitsAPackageWithAnAccessCode) {
    const char* source = std::getenv("TESSARIL_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    const std::filesystem::path modules = std::filesystem::path(source) / ".deps/npm/playwright-core/node_modules";
    ASSERT_TRUE(std::filesystem::exists(modules / "playwright-core")) << "run ./scripts/setup (npm playwright-core)";
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium")) << "run ./scripts/setup (Debian chromium)";
    const std::string logo = readFile(std::filesystem::path(source) / "resources/share/ShareBrandLogo.png");

    put("doc.txt", "the shared document\n");
    put("photo.png", logo);
    put("img/inline.png", logo);
    put("note.md", "# A note\n\nSee ![inline](img/inline.png) and **bold** text.\n\n---\n***\n   *****\n- - -\n    ---\n-*-\n");
    put("rules.md",
        "[bad](javascript:evil) and [good](https://example.com/x) and ![web](https://example.com/a.png)\n\n"
        "| A | B |\n|---|---|\n| 1 | **2** |\n\n- [x] done\n- [ ] open\n");
    // Row texts: a folder of one file, a file still waiting for the owner, a note with two images, and
    // sizes on either side of a kilobyte.
    setLanguage("en-US");
    put("single/only.txt", "12345");
    put("pending.txt", "first");
    const std::string twoImages = "![a](img/a2.png) ![b](img/b2.png)\n";
    put("two.md", twoImages);
    put("img/a2.png", logo);
    put("img/b2.png", logo);
    put("b1023.bin", std::string(1023, 'x'));
    put("b1024.bin", std::string(1024, 'x'));
    const std::string hostile = "\"><img src=x onerror=alert(1)>.txt";
    put(hostile, "not html");
    for (int i = 0; i < 150; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "pics/img%03d.png", i);
        put(name, logo);
        char id[40];
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
        addItemAt(id, std::string("inbox/") + name);
    }
    auto created = store->createSharePackage("Browser", {"inbox/doc.txt", "inbox/photo.png", "inbox/note.md", "inbox/rules.md",
                                                         "inbox/" + hostile, "inbox/pics", "inbox/single", "inbox/pending.txt",
                                                         "inbox/two.md", "inbox/b1023.bin", "inbox/b1024.bin"},
                                             std::string("Ab3dE9"), {}, 3600);
    const auto& package = created.package;
    put("pending.txt", "changed after sharing");  // the owner has to look at it again
    const auto* pics = shareNodeWithPath("inbox/pics", package.roots);
    ASSERT_TRUE(pics);
    for (const auto& child : pics->children) {
        ASSERT_TRUE(child.sourceItemID);
        auto location = store->shareThumbnailURL(package.id, package.manifestVersion, child.id);
        ASSERT_TRUE(location);
        writeFile(*location, logo);
    }

    const auto out = sandbox.path() / "browser";
    std::filesystem::create_directories(out);
    const std::string url = "http://192.168.77.1:49821/share/" + package.publicToken;
    const std::string command = "HOME=" + sandbox.path().string() + " NODE_PATH=" + modules.string() + " timeout 200 " +
                                lab->exec(lab->client) + "node " + std::string(source) +
                                "/tests/tools/share_browser_visit.js " + url + " Ab3dE9 " + out.string();
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[8192];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    const int status = ::pclose(pipe);
    auto lastLine = output.substr(output.rfind('{'));
    nlohmann::json result = nlohmann::json::parse(lastLine, nullptr, false);
    ASSERT_FALSE(result.is_discarded()) << output;
    ASSERT_EQ(status, 0) << output;
    ASSERT_FALSE(result.contains("error")) << result.dump();
    SCOPED_TRACE("the browser saw " + result.dump());

    EXPECT_TRUE(result["accessPage"].get<bool>());
    EXPECT_EQ(result["title"], "Browser");
    const auto names = result["rowNames"].get<std::vector<std::string>>();
    EXPECT_NE(std::find(names.begin(), names.end(), hostile), names.end()) << result["rowNames"].dump();
    EXPECT_TRUE(result["dialogs"].empty()) << result["dialogs"].dump();
    EXPECT_TRUE(result["violations"].empty()) << result["violations"].dump();
    EXPECT_TRUE(result["consoleErrors"].empty()) << result["consoleErrors"].dump();
    // The folder browser: the path line, a file's size text, a folder's first row going back up.
    const std::string language = L10n::currentLanguageCode();
    EXPECT_EQ(result["rootPath"], L10n::localizedString("share.root", language));
    EXPECT_EQ(result["docMeta"], "20 " + L10n::localizedString("share.bytes", language));
    EXPECT_EQ(result["folderIconLoading"], "lazy");
    const auto sizeText = [](std::size_t bytes) {
        if (bytes < 1024) return std::to_string(bytes) + " bytes";
        char text[32];
        std::snprintf(text, sizeof text, "%.1f KB", static_cast<double>(bytes) / 1024.0);
        return std::string(text);
    };
    EXPECT_EQ(result["singleFolderRow"], "single//1 file · 5 bytes//");
    EXPECT_EQ(result["pendingRow"], "pending.txt/Waiting for the owner’s review/Unavailable//");
    EXPECT_EQ(result["twoImagesRow"], "two.md/with 2 images (" + sizeText(2 * logo.size()) + ")/" +
                                          sizeText(twoImages.size()) + "/download/preview");
    EXPECT_EQ(result["size1023Row"].get<std::string>().substr(0, 20), "b1023.bin//1023 byte");
    EXPECT_EQ(result["size1024Row"].get<std::string>().substr(0, 18), "b1024.bin//1.0 KB/");
    EXPECT_EQ(result["folderPath"], L10n::fillPlaceholders(L10n::localizedString("share.path", language), {"pics"}));
    EXPECT_EQ(result["firstRowIsUp"], true);
    EXPECT_EQ(result["firstRowButton"], "..");
    EXPECT_EQ(result["firstRowLabel"], L10n::localizedString("share.up", language));
    EXPECT_EQ(result["firstRowName"], L10n::localizedString("share.up", language));
    EXPECT_EQ(result["thumbnailsLoaded"], 150);
    EXPECT_EQ(result["glyphs"], 0);
    EXPECT_TRUE(result["previewImage"].get<bool>());
    EXPECT_EQ(result["noteHeading"], "A note");
    EXPECT_TRUE(result["noteImageInlined"].get<bool>());
    // Three or more of one of "-" and "*" after at most three spaces is a break; spaced or mixed forms are not.
    EXPECT_EQ(result["noteBlocks"], "h1 p hr hr hr ul:- - p p");
    // Links only to http(s) addresses and images only from data addresses; the rest is plain text.
    EXPECT_EQ(result["rulesLinks"], "https://example.com/x");
    EXPECT_EQ(result["rulesFirstLine"], "bad and good and web");
    EXPECT_EQ(result["rulesImages"], 0);
    EXPECT_EQ(result["rulesTable"], "th:A,th:B td:1,td:2");
    EXPECT_EQ(result["rulesTasks"], "task-box checked/img/Completed/done task-box/img/Not completed/open");
    // A note answered after its dialog was closed and an image opened does not replace the image.
    EXPECT_EQ(result["lateNoteBody"], "img");
    EXPECT_EQ(result["fileName"], "doc.txt");
    EXPECT_EQ(readFile(result["filePath"].get<std::string>()), "the shared document\n");
    EXPECT_TRUE(result["zipFailure"].is_null()) << result["zipFailure"].dump();
    EXPECT_EQ(std::system(("unzip -tqq " + result["zipPath"].get<std::string>() + " >/dev/null 2>&1").c_str()), 0);
    // The server writes an access row after a response's last byte, so the browser can finish first.
    for (const char* type : {"page_view", "pin_success", "file_preview", "file_download", "zip_download"})
        EXPECT_TRUE(eventually([&] { return events(type) >= 1; })) << type;
    if (const char* keep = std::getenv("TESSARIL_KEEP_SCREENSHOTS"))
        std::filesystem::copy(out, keep, std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    std::cout << "thumbnails filled in after " << result["thumbnailSeconds"] << " s; failed requests "
              << result["failedRequests"].dump() << "; screenshots in " << out << "\n";
}

}  // namespace
}  // namespace tessaril::test
