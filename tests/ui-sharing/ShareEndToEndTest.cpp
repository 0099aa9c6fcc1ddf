// The share views with the real share web server inside the test network namespaces (server 192.168.77.1,
// client 192.168.77.2): a package made in the create dialog with an access code opens from the client by the
// link its QR code holds, the code copied with "复制访问密码" unlocks it, and the drawer's stop cuts a curl
// download that is under way. Needs root for the namespaces; skipped otherwise.

#include <gtest/gtest.h>

#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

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
#include "ui/sharing/ShareViews.hpp"
#include "vault/VaultStore.hpp"
#include "vault/sharing/ShareRecords.hpp"

namespace tessaril::ui {
namespace {

namespace fs = std::filesystem;

class ShareEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
        environment.useXdgSandbox(root.path());
        environment.set("TESSARIL_TEST_HOST", "1");
        platform::SettingsStore::standard()->set("appLanguage", "zh-Hans-CN");
        store = std::make_shared<VaultStore>(root / "vault");
        fs::create_directories(store->filesURL() / "inbox" / "Trip");
        QImage picture(96, 64, QImage::Format_RGB32);
        picture.fill(QColor(60, 140, 220));
        picture.save(QString::fromStdString((store->filesURL() / "inbox" / "beach.png").string()), "PNG");
        std::ofstream(store->filesURL() / "inbox" / "note.md") << "# Beach\n\n![beach](beach.png)\n";
        // Large enough that a download at the client's rate is still running when the stop comes.
        std::ofstream big(store->filesURL() / "inbox" / "Trip" / "film.bin", std::ios::binary);
        const std::string block(1 << 20, 'x');
        for (int i = 0; i < 48; ++i) big << block;
        big.close();
        store->reconcileWithFileSystem();

        lab = std::make_unique<test::NetworkLab>();
        ASSERT_TRUE(lab->ready()) << "could not create the test namespaces";
        sharing::ShareServerOptions options;
        options.classifier = [link = lab->serverLink](const std::string& name) {
            return name == link ? sharing::LANInterfaceKind::ethernet : sharing::LANInterfaceKind::other;
        };
        std::atomic<bool> bound{false};
        lab->runIn(lab->server, [&] {
            server = std::make_shared<sharing::SharePackageHTTPServer>(*store, options);
            server->setOnAddressChange([&bound](std::optional<std::string> address) {
                if (address) bound = true;
            });
            server->start();
        });
        ASSERT_TRUE(QTest::qWaitFor([&] { return bound.load(); }, 10000)) << "the server never bound";

        shell = std::make_unique<AppShellState>(nullptr, false);
        shell->store = store;
        shell->shareClock = &clock;
        shell->configureThumbnailService(store);
        shell->shareHTTPServer = server;
        shell->shareServiceAddress = server->boundAddress();
    }
    void TearDown() override {
        if (shell) {
            QTest::qWaitFor([&] { return shell->shareJobsRunning == 0; }, 60000);
            shell->shareHTTPServer.reset();
            shell.reset();
        }
        server.reset();
        lab.reset();
    }
    void settle() { ASSERT_TRUE(QTest::qWaitFor([&] { return shell->shareJobsRunning == 0; }, 60000)); }

    // curl in the client namespace; its standard output.
    platform::ProcessResult curl(std::vector<std::string> arguments) {
        std::vector<std::string> command{"ip", "netns", "exec", lab->client, "curl", "--silent", "--max-time", "60"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return platform::runProcess(command);
    }

    test::TempDir root;
    test::ScopedEnvironment environment;
    platform::FakeClock clock{std::chrono::system_clock::now()};
    std::shared_ptr<VaultStore> store;
    std::unique_ptr<test::NetworkLab> lab;
    std::shared_ptr<sharing::SharePackageHTTPServer> server;
    std::unique_ptr<AppShellState> shell;
};


TEST_F(ShareEndToEnd, TheCopiedCodeUnlocksTheLinkOfTheQRCodeAndAStopCutsADownload) {
    shell->pendingSharePaths = std::vector<std::string>{"inbox/Trip", "inbox/note.md"};
    ShareCreateDialog dialog(*shell);
    dialog.resize(590, 690);
    dialog.show();
    settle();
    dialog.findChild<QLineEdit*>("shares.create.name")->setText("Beach trip");
    dialog.refreshPreview();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog.previewRoots.empty(); }, 30000));
    dialog.findChild<QCheckBox*>("shares.create.password")->setChecked(true);
    auto* submit = dialog.findChild<QPushButton*>("shares.create.submit");
    ASSERT_TRUE(submit->isEnabled());
    submit->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.created().has_value(); }, 60000));
    settle();
    const auto id = dialog.created()->package.id;
    const std::string link = dialog.findChild<QLabel*>("shares.created.link")->text().toStdString();
    EXPECT_EQ(link, "http://192.168.77.1:49821/share/" + dialog.created()->package.publicToken);
    EXPECT_EQ(test::decodeQR(dialog.findChild<ShareQRCodeView*>("shares.created.qr")->grab().toImage(), "end-to-end-qr"),
              std::optional<std::string>(link));

    // Without the code the client gets the access page.
    const auto locked = curl({link});
    ASSERT_EQ(locked.exitCode, 0) << locked.standardError;
    EXPECT_NE(locked.standardOutput.find("action=\"/share/" + dialog.created()->package.publicToken + "/unlock\""), std::string::npos);
    EXPECT_EQ(locked.standardOutput.find("id=\"tree\""), std::string::npos);

    // The code as "复制访问密码" puts it on the clipboard unlocks the package.
    QApplication::clipboard()->clear();
    dialog.findChild<QPushButton*>("shares.created.copyCode")->click();
    const std::string code = QApplication::clipboard()->text().toStdString();
    ASSERT_EQ(std::optional<std::string>(code), dialog.created()->pin);
    const std::string jar = (root / "cookies.txt").string();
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
    const auto* film = shareNodeWithPath("inbox/Trip/film.bin", package->roots);
    ASSERT_TRUE(film);
    const fs::path received = root / "film.part";
    platform::ProcessResult download;
    std::atomic<bool> ended{false};
    std::thread client([&] {
        download = curl({"--cookie", jar, "--limit-rate", "2M", "--output", received.string(), link + "/file/" + film->id});
        ended = true;
    });
    const bool started = QTest::qWaitFor([&] {
        std::error_code error;
        return ended || (fs::exists(received, error) && fs::file_size(received, error) > 0);
    }, 30000);
    EXPECT_TRUE(started);
    EXPECT_FALSE(ended.load()) << "the download ended before the stop";
    auto* pause = page.drawer()->findChild<QPushButton*>("shares.drawer.pause");
    ASSERT_TRUE(pause && pause->isEnabled());
    pause->click();
    EXPECT_TRUE(QTest::qWaitFor([&] { return ended.load(); }, 60000));
    client.join();
    settle();
    EXPECT_NE(download.exitCode, 0);  // curl reports the transfer as cut short
    EXPECT_LT(fs::file_size(received), fs::file_size(store->filesURL() / "inbox" / "Trip" / "film.bin"));
    EXPECT_EQ(store->fetchSharePackage(id)->state, "stopped");
    EXPECT_NE(curl({"--cookie", jar, "--output", "/dev/null", "--write-out", "%{http_code}", link}).standardOutput, "200");
}

}  // namespace
}  // namespace tessaril::ui
