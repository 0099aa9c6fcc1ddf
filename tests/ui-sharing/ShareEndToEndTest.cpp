// The share views with the real share web server inside the test network namespaces (server 192.168.77.1,
// client 192.168.77.2): a package made in the create dialog with an access code opens from the client by the
// link its QR code holds, the code copied with "复制访问密码" unlocks it, and the drawer's stop cuts a curl
// download that is under way. A package chosen in the dialog's content browser is visited by headless
// Chromium (Debian's, driven by playwright-core), which enters the code and downloads a file and the ZIP; a
// change of that file waits for the owner's review in the drawer until it is approved. Needs root for the
// namespaces; skipped otherwise.

#include <gtest/gtest.h>

#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QTest>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "platform/Process.hpp"
#include "platform/SettingsStore.hpp"
#include "sharing/share/SharePackageHTTPServer.hpp"
#include "tests/sharing-share/NetworkLab.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/ui-sharing/DecodeQR.hpp"
#include "tests/support/TempDir.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/sharing/ShareCreationBrowser.hpp"
#include "ui/sharing/ShareViews.hpp"
#include "vault/VaultStore.hpp"
#include "vault/sharing/ShareRecords.hpp"

namespace tessaril::ui {
namespace {

namespace fs = std::filesystem;

// Drives the create dialog and the drawer in this process while a real HTTP server in one network
// namespace answers curl or Chromium in another. SetUp builds the vault, the namespaces, the
// server and then the shell; TearDown takes them apart from the shell down. Server and shell share
// one VaultStore, so a stop or an approval made in the drawer decides what the client gets. The
// test body stays on the GUI thread; client work that must overlap with it runs on a second thread
// and reports through an atomic flag. settle() stands between steps, so that the shell's jobs have
// ended before their results are read.
class ShareEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip returns from here at once, so the store, lab, server and shell stay null for
        // TearDown.
        if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
        environment.useXdgSandbox(root.path());
        environment.set("TESSARIL_TEST_HOST", "1");
        platform::SettingsStore::standard()->set("appLanguage", "zh-Hans-CN");
        store = std::make_shared<VaultStore>(root / "vault");
        fs::create_directories(store->filesURL() / "inbox" / "Trip");
        QImage picture(96, 64, QImage::Format_RGB32);
        picture.fill(QColor(60, 140, 220));
        picture.save(QString::fromStdString((store->filesURL() / "inbox" / "beach.png").string()), "PNG");
        // The relative image link matters: the second test ticks only the note and expects
        // beach.png to come with it.
        std::ofstream(store->filesURL() / "inbox" / "note.md") << "# Beach\n\n![beach](beach.png)\n";
        // Large enough that a download at the client's rate is still running when the stop comes.
        std::ofstream big(store->filesURL() / "inbox" / "Trip" / "film.bin", std::ios::binary);
        // 48 blocks of 1 MiB make 48 MiB. At the 2M per second that the first test allows curl,
        // the transfer takes about 24 s: long enough to be stopped midway, and well under curl's
        // own limit of 60 s.
        const std::string block(1 << 20, 'x');
        for (int i = 0; i < 48; ++i) big << block;
        // Closed by hand because the stream lives until SetUp returns; the scan below could
        // otherwise meet a file whose last bytes are still buffered. The note's stream is a
        // temporary that closes at the end of its statement.
        big.close();
        store->reconcileWithFileSystem();

        lab = std::make_unique<test::NetworkLab>();
        ASSERT_TRUE(lab->ready()) << "could not create the test namespaces";
        sharing::ShareServerOptions options;
        // Reports the lab's server link as ethernet and every other interface as other. The link's
        // name is copied into the lambda, so the classifier doesn't depend on the lab object.
        options.classifier = [link = lab->serverLink](const std::string& name) {
            return name == link ? sharing::LANInterfaceKind::ethernet : sharing::LANInterfaceKind::other;
        };
        std::atomic<bool> bound{false};
        // On Linux a socket belongs to the namespace of the thread that creates it, so the server
        // is both built and started inside runIn.
        lab->runIn(lab->server, [&] {
            server = std::make_shared<sharing::SharePackageHTTPServer>(*store, options);
            server->setOnAddressChange([&bound](std::optional<std::string> address) {
                if (address) bound = true;
            });
            server->start();
        });
        // Keeps events turning while it waits. It has to come before boundAddress() is read below,
        // which has nothing useful to give until the server is bound.
        ASSERT_TRUE(QTest::qWaitFor([&] { return bound.load(); }, 10000)) << "the server never bound";

        shell = std::make_unique<AppShellState>(nullptr, false);
        shell->store = store;
        // The shell gets a pointer to the fixture's clock, so it has to be gone before the
        // fixture's members are; TearDown sees to that.
        shell->shareClock = &clock;
        shell->configureThumbnailService(store);
        shell->shareHTTPServer = server;
        shell->shareServiceAddress = server->boundAddress();
    }
    void TearDown() override {
        // GoogleTest runs TearDown after a skip or a failed assertion in SetUp too, and then the
        // shell may not exist yet.
        if (shell) {
            // Jobs still running would otherwise outlive the shell they work for. The shell then
            // lets go of the server, the fixture drops its own reference, and the namespaces go
            // last.
            settle();
            shell->shareHTTPServer.reset();
            shell.reset();
        }
        server.reset();
        lab.reset();
    }
    // Waits until every job of the facet has ended; a delayed thumbnail prune waiting on the fake clock is let
    // go by moving the clock one second.
    void settle() {
        // The bound turns a job that keeps going back to sleep into a failure instead of an
        // endless loop. A failed assertion in here returns from settle() only; the calling test
        // goes on.
        for (int round = 0; round < 20; ++round) {
            // Stops waiting when nothing runs or when each remaining job is asleep on the clock.
            // With three jobs and one sleeper it waits on, since two can still finish by
            // themselves; with one job and one sleeper only moving the clock helps.
            ASSERT_TRUE(QTest::qWaitFor(
                [&] { return shell->shareJobsRunning == 0 || (clock.sleepers() > 0 && shell->shareJobsRunning == clock.sleepers()); },
                60000));
            if (shell->shareJobsRunning == 0) return;
            // Counted before the clock moves, so that the wait below can see the number fall.
            // Without that wait the next round could still count a woken job as asleep and move
            // the clock again.
            const int sleeping = clock.sleepers();
            clock.advance(std::chrono::seconds(1));
            ASSERT_TRUE(QTest::qWaitFor([&] { return clock.sleepers() < sleeping; }, 60000));
        }
        FAIL() << "the facet's jobs did not end";
    }

    // Headless Chromium in the client namespace through tests/tools/share_code_download.js; what it saw.
    nlohmann::json visit(const std::string& link, const std::string& code, const std::string& fileName,
                         const fs::path& out) {
        // A missing prerequisite comes back as an object with an "error" key, the same shape as a
        // failed run, so callers check that one key.
        const char* source = std::getenv("TESSARIL_SOURCE_DIR");
        if (!source) return {{"error", "TESSARIL_SOURCE_DIR is not set"}};
        const fs::path modules = fs::path(source) / ".deps/npm/playwright-core/node_modules";
        if (!fs::exists(modules / "playwright-core")) return {{"error", "run ./scripts/setup (npm playwright-core)"}};
        if (!fs::exists("/usr/bin/chromium")) return {{"error", "run ./scripts/setup (Debian chromium)"}};
        fs::create_directories(out);
        // The parts are joined into one shell line, so each value must be a single shell word. The
        // 200 s timeout is shorter than the 220 s wait below, so a hanging browser is ended before
        // the wait gives up and join() can return.
        const std::string command = "HOME=" + root.path().string() + " NODE_PATH=" + modules.string() + " timeout 200 " +
                                    lab->exec(lab->client) + "node " + source + "/tests/tools/share_code_download.js " +
                                    link + " " + code + " " + fileName + " " + out.string();
        std::string output;
        // The GUI thread keeps turning while the browser runs: the share server publishes into the shell.
        std::atomic<bool> done{false};
        // Only this thread touches output until join(), so the string needs no lock. If popen
        // fails, done is still set and the empty output becomes the "no answer" error.
        std::thread runner([&] {
            if (FILE* pipe = ::popen(command.c_str(), "r")) {
                char buffer[8192];
                while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
                ::pclose(pipe);
            }
            done = true;
        });
        QTest::qWaitFor([&] { return done.load(); }, 220000);
        runner.join();
        // Starting at the last brace skips anything printed before the answer, which must
        // therefore be a flat object: {"a":{"b":1}} would be cut to {"b":1}}, fail to parse and
        // come back as an error.
        const auto brace = output.rfind('{');
        if (brace == std::string::npos) return {{"error", "no answer: " + output}};
        // The false turns exceptions off; bad JSON gives a discarded value instead, and the raw
        // output is returned as the error.
        auto result = nlohmann::json::parse(output.substr(brace), nullptr, false);
        return result.is_discarded() ? nlohmann::json{{"error", output}} : result;
    }
    // A file that can't be opened reads as an empty string, so a missing download shows up as a
    // failed comparison.
    static std::string read(const fs::path& path) {
        std::ifstream file(path, std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    // curl in the client namespace; its standard output.
    platform::ProcessResult curl(std::vector<std::string> arguments) {
        // Arguments go as a list, without a shell, so the code and the links need no quoting. The
        // call blocks until curl exits.
        std::vector<std::string> command{"ip", "netns", "exec", lab->client, "curl", "--silent", "--max-time", "60"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return platform::runProcess(command);
    }

    // Declared first and so destroyed last: the directory outlasts the members that work inside
    // it.
    test::TempDir root;
    test::ScopedEnvironment environment;
    // Starts at the real time and then moves only when advanced. The server isn't handed this
    // clock.
    platform::FakeClock clock{std::chrono::system_clock::now()};
    std::shared_ptr<VaultStore> store;
    std::unique_ptr<test::NetworkLab> lab;
    std::shared_ptr<sharing::SharePackageHTTPServer> server;
    std::unique_ptr<AppShellState> shell;
};


// One cookie jar serves the whole test after the unlock, so the refusal at the end comes from the
// stop and not from a lost unlock.
TEST_F(ShareEndToEnd, TheCopiedCodeUnlocksTheLinkOfTheQRCodeAndAStopCutsADownload) {
    // Set before the dialog is built; nothing else in this test selects content.
    shell->pendingSharePaths = std::vector<std::string>{"inbox/Trip", "inbox/note.md"};
    ShareCreateDialog dialog(*shell);
    dialog.resize(590, 690);
    dialog.show();
    settle();
    dialog.findChild<QLineEdit*>("shares.create.name")->setText("Beach trip");
    dialog.refreshPreview();
    // The preview arrives asynchronously, and the submit button is checked only once it has
    // content.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog.previewRoots.empty(); }, 30000));
    dialog.findChild<QCheckBox*>("shares.create.password")->setChecked(true);
    auto* submit = dialog.findChild<QAbstractButton*>("shares.create.submit");
    ASSERT_TRUE(submit->isEnabled());
    submit->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.created().has_value(); }, 60000));
    settle();
    const auto id = dialog.created()->package.id;
    const std::string link = dialog.findChild<QLabel*>("shares.created.link")->text().toStdString();
    EXPECT_EQ(link, "http://192.168.77.1:49821/share/" + dialog.created()->package.publicToken);
    // Decodes the pixels the widget really paints. As the code equals the label's text, the
    // requests below can use link for both.
    EXPECT_EQ(test::decodeQR(dialog.findChild<ShareQRCodeView*>("shares.created.qr")->grab().toImage(), "end-to-end-qr"),
              std::optional<std::string>(link));

    // Without the code the client gets the access page.
    const auto locked = curl({link});
    // Without --fail curl exits with 0 on an HTTP error status too, so this proves only that the
    // server answered; the body checks tell which page came.
    ASSERT_EQ(locked.exitCode, 0) << locked.standardError;
    EXPECT_NE(locked.standardOutput.find("action=\"/share/" + dialog.created()->package.publicToken + "/unlock\""), std::string::npos);
    EXPECT_EQ(locked.standardOutput.find("id=\"tree\""), std::string::npos);

    // The code as "复制访问密码" puts it on the clipboard unlocks the package.
    QApplication::clipboard()->clear();
    // The clipboard was emptied first, so the text read next can only come from this click.
    dialog.findChild<QAbstractButton*>("shares.created.copyCode")->click();
    const std::string code = QApplication::clipboard()->text().toStdString();
    ASSERT_EQ(std::optional<std::string>(code), dialog.created()->pin);
    const std::string jar = (root / "cookies.txt").string();
    // --data-urlencode makes this a POST. curl isn't told to follow redirects, so the 303 itself
    // is reported, and the jar keeps the cookie for the later requests.
    const auto unlocked = curl({"--cookie-jar", jar, "--output", "/dev/null", "--write-out", "%{http_code}", "--header",
                                "Origin: http://192.168.77.1:49821", "--data-urlencode", "pin=" + code, link + "/unlock"});
    EXPECT_EQ(unlocked.standardOutput, "303");
    const auto open = curl({"--cookie", jar, link});
    EXPECT_NE(open.standardOutput.find("id=\"tree\""), std::string::npos);
    EXPECT_NE(open.standardOutput.find("note.md"), std::string::npos);

    // A download under way (slowed by the client) is cut by the drawer's stop.
    SharePackagesPage page(*shell, &clock);
    page.resize(1100, 720);
    page.show();
    page.openDrawer(id);
    settle();
    page.tick();
    const auto package = store->fetchSharePackage(id);
    ASSERT_TRUE(package);
    // File links are built from node ids, so the stored package is searched by path. The pointer
    // leads into package->roots and is valid only while package lives.
    const auto* film = shareNodeWithPath("inbox/Trip/film.bin", package->roots);
    ASSERT_TRUE(film);
    const fs::path received = root / "film.part";
    platform::ProcessResult download;
    std::atomic<bool> ended{false};
    // curl blocks until the transfer ends, and the GUI thread must stay free to press the button.
    // download is written here before ended is set and read only after join().
    std::thread client([&] {
        download = curl({"--cookie", jar, "--limit-rate", "2M", "--output", received.string(), link + "/file/" + film->id});
        ended = true;
    });
    // An early end finishes the wait too, and the check on ended below then tells it from a
    // running transfer. The error codes keep a file that isn't there yet from throwing.
    const bool started = QTest::qWaitFor([&] {
        std::error_code error;
        return ended || (fs::exists(received, error) && fs::file_size(received, error) > 0);
    }, 30000);
    EXPECT_TRUE(started);
    EXPECT_FALSE(ended.load()) << "the download ended before the stop";
    auto* pause = page.drawer()->findChild<QAbstractButton*>("shares.drawer.pause");
    ASSERT_TRUE(pause && pause->isEnabled());
    pause->click();
    EXPECT_TRUE(QTest::qWaitFor([&] { return ended.load(); }, 60000));
    client.join();
    settle();
    EXPECT_NE(download.exitCode, 0);  // curl reports the transfer as cut short
    EXPECT_LT(fs::file_size(received), fs::file_size(store->filesURL() / "inbox" / "Trip" / "film.bin"));
    EXPECT_EQ(store->fetchSharePackage(id)->state, "stopped");
    // The same request with the same jar got the content before the stop. If no HTTP answer comes
    // at all, curl writes 000, which passes as well.
    EXPECT_NE(curl({"--cookie", jar, "--output", "/dev/null", "--write-out", "%{http_code}", link}).standardOutput, "200");
}

// Takes one file through two states: the first visit downloads the original text, the second the
// edited text, with a refused request in between while the edit awaits approval.
TEST_F(ShareEndToEnd, APackageChosenInTheContentBrowserIsVisitedInChromiumAndAChangedFileWaitsForReview) {
    // SetUp has already reconciled the vault, so this later file needs another pass before the
    // dialog opens.
    std::ofstream(store->filesURL() / "inbox" / "doc.txt") << "the shared document\n";
    store->reconcileWithFileSystem();
    ShareCreateDialog dialog(*shell);
    dialog.resize(590, 690);
    dialog.show();
    settle();
    auto* browser = dialog.findChild<ShareCreationContentBrowser*>("shares.create.browser");
    ASSERT_TRUE(browser);
    // Rows load asynchronously, and a row must exist before its rectangle can be clicked.
    ASSERT_TRUE(QTest::qWaitFor([&] { return browser->model()->rowOf("inbox/doc.txt") >= 0 &&
                                             browser->model()->rowOf("inbox/note.md") >= 0; }, 30000));
    // A click on a file's row ticks it; the note brings its image along.
    for (const char* path : {"inbox/doc.txt", "inbox/note.md"})
        QTest::mouseClick(browser->list()->viewport(), Qt::LeftButton, {}, browser->rowRect(path).center());
    // The image is not among the ticked paths; it turns up only in the preview roots, which the
    // wait below looks for.
    EXPECT_EQ(dialog.selectedPaths, (std::set<std::string>{"inbox/doc.txt", "inbox/note.md"}));
    dialog.findChild<QLineEdit*>("shares.create.name")->setText("Visit");
    dialog.refreshPreview();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shareNodeWithPath("inbox/beach.png", dialog.previewRoots) != nullptr; }, 30000));
    dialog.findChild<QCheckBox*>("shares.create.password")->setChecked(true);
    auto* submit = dialog.findChild<QAbstractButton*>("shares.create.submit");
    ASSERT_TRUE(submit->isEnabled());
    submit->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.created().has_value(); }, 60000));
    settle();
    const auto created = *dialog.created();
    ASSERT_TRUE(created.pin);
    const std::string link = dialog.findChild<QLabel*>("shares.created.link")->text().toStdString();
    EXPECT_EQ(test::decodeQR(dialog.findChild<ShareQRCodeView*>("shares.created.qr")->grab().toImage(), "visit-qr-decode"),
              std::optional<std::string>(link));

    // The visit: the code, the rows, one file and the ZIP with every shared file in it.
    const auto first = visit(link, *created.pin, "doc.txt", root / "first");
    // Checked first, because the fields read below are present only in a successful answer.
    ASSERT_FALSE(first.contains("error")) << first.dump();
    SCOPED_TRACE("the browser saw " + first.dump());
    EXPECT_TRUE(first["accessPage"].get<bool>());
    EXPECT_EQ(first["title"], "Visit");
    const auto names = first["rowNames"].get<std::vector<std::string>>();
    for (const char* name : {"doc.txt", "note.md"})
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    EXPECT_EQ(first["fileName"], "doc.txt");
    EXPECT_EQ(read(first["filePath"].get<std::string>()), "the shared document\n");
    ASSERT_TRUE(first["zipFailure"].is_null()) << first["zipFailure"].dump();
    // -Z1 prints bare entry names, one per line. The checks search for substrings, so a folder
    // prefix in the archive doesn't matter.
    const auto listing = platform::runProcess({"unzip", "-Z1", first["zipPath"].get<std::string>()});
    ASSERT_EQ(listing.exitCode, 0) << listing.standardError;
    for (const char* name : {"doc.txt", "note.md", "beach.png"})
        EXPECT_NE(listing.standardOutput.find(name), std::string::npos) << name << " in " << listing.standardOutput;

    // The file changes: the drawer's re-check lists it, and until it is approved visitors cannot have it.
    SharePackagesPage page(*shell, &clock);
    page.resize(1100, 720);
    page.show();
    page.openDrawer(created.package.id);
    settle();
    page.drawer()->selectTab(1);
    settle();
    // No reconcile follows this edit: the re-check button has to find the change by itself.
    std::ofstream(store->filesURL() / "inbox" / "doc.txt", std::ios::trunc) << "the document, edited\n";
    auto* recheck = page.drawer()->findChild<QAbstractButton*>("shares.drawer.reviews.recheck");
    ASSERT_TRUE(recheck);
    recheck->click();
    settle();
    page.tick();
    const auto package = store->fetchSharePackage(created.package.id);
    ASSERT_TRUE(package);
    const auto* doc = shareNodeWithPath("inbox/doc.txt", package->roots);
    ASSERT_TRUE(doc);
    // Review rows are named after the node's id, so finding this one shows that the changed file
    // is listed.
    auto* row = page.drawer()->findChild<QWidget*>(QString::fromStdString("shares.review." + doc->id));
    ASSERT_TRUE(row);
    const std::string jar = (root / "cookies.txt").string();
    // Chromium's session isn't shared with curl, so curl unlocks for itself; otherwise the refusal
    // below could just mean a missing code.
    curl({"--cookie-jar", jar, "--output", "/dev/null", "--header", "Origin: http://192.168.77.1:49821",
          "--data-urlencode", "pin=" + *created.pin, link + "/unlock"});
    const auto pending = curl({"--cookie", jar, "--output", "/dev/null", "--write-out", "%{http_code}", link + "/file/" + doc->id});
    EXPECT_NE(pending.standardOutput, "200");
    row->findChild<QAction*>("shares.review.approveCurrent")->trigger();
    settle();
    page.tick();
    // A folder of its own keeps the first visit's download from being mistaken for this one.
    const auto second = visit(link, *created.pin, "doc.txt", root / "second");
    ASSERT_FALSE(second.contains("error")) << second.dump();
    EXPECT_EQ(read(second["filePath"].get<std::string>()), "the document, edited\n");
    // The server writes an access row after a response's last byte: the history shows both visits.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        int downloads = 0;
        // Each comparison adds 0 or 1, so only file_download events count.
        for (const auto& event : store->fetchShareAccessEvents(created.package.id)) downloads += event.eventType == "file_download";
        return downloads >= 2;
    }, 20000));
}

}  // namespace
}  // namespace tessaril::ui
