// The phone import popover offscreen, over the real phone import model and its real server in the network
// lab, with a fake clock for the countdown: the QR code decodes to the link, the countdown, a renewed link,
// an upload of two files from the phone's namespace, and the destination texts.

#include <QApplication>
#include <QFontInfo>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QTest>

#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "platform/Process.hpp"
#include "platform/SettingsStore.hpp"
#include "sharing/phone/PhoneImportModel.hpp"
#include "tests/sharing-phone/PhoneServerFixture.hpp"
#include "tests/ui-sharing/DecodeQR.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/sharing/PhoneImportPopover.hpp"

using namespace tessaril;
using tessaril::test::NetworkLab;
using tessaril::test::PhoneServerTest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Looks texts up in a fixed language, independent of the stored setting, so expectations stay
// Chinese while a test switches the app's language.
std::string zh(const char* key) { return L10n::localizedString(key, "zh-Hans"); }

using test::decodeQR;


}  // namespace

// Runs the model, its server and the popover together. The fake clock is shared by server and
// popover, so moving it changes expiry and countdown alike, while Qt's own timers keep real time.
// Tests open the popover, take port and token from its link, and then act as the phone.
class PhoneImportPopoverTest : public PhoneServerTest {
protected:
    void SetUp() override {
        PhoneServerTest::SetUp();
        // A skip in the base class returns only from the base SetUp, so it has to be checked here
        // before the lab is used.
        if (IsSkipped()) return;
        platform::SettingsStore::standard()->set("appLanguage", "zh-Hans-CN");
        clock = &useFakeClock();
        PhoneImportServerEnvironment environment;
        environment.clock = clock;
        // Copied into a local so that the hook below owns its own string and does not reach into
        // the fixture from another thread.
        const std::string serverNamespace = lab->serverNamespace;
        // On Linux a network namespace belongs to the thread, so the server's threads have to
        // enter the lab's namespace themselves; the test's own thread is not moved by this.
        environment.threadSetUp = [serverNamespace] { NetworkLab::enter(serverNamespace); };
        environment.interfaceKind = labInterfaceKind();
        // The first argument hands work to the application's thread through a queued call. It runs
        // only while the event loop does, which is why the tests wait with qWaitFor instead of
        // sleeping.
        model = std::make_unique<PhoneImportModel>(
            [](std::function<void()> work) { QMetaObject::invokeMethod(qApp, std::move(work), Qt::QueuedConnection); },
            environment);
        shell = std::make_unique<AppShellState>(nullptr, false);
        shell->phoneImportShell = makeVaultPhoneImportShell(*store);
    }
    void TearDown() override {
        // The popover refers to both the shell and the model, so it goes first. The model follows,
        // then the shell, and the base class takes down the lab last.
        popover.reset();
        // TearDown also runs after a skipped SetUp, in which case there is no model.
        if (model) {
            // Lets a start that is still under way finish before the model is destroyed. The wait
            // keeps the event loop running, so queued work can still arrive.
            QTest::qWaitFor([&] { return !model->isStarting(); }, 10000);
            model.reset();
        }
        shell.reset();
        PhoneServerTest::TearDown();
    }
    // Without a directory the files go to the folder of the current month. The assertion leaves
    // only this function, so a caller carries on even if no link appeared within 20 seconds.
    void open(std::optional<std::string> directory) {
        popover = std::make_unique<ui::PhoneImportPopover>(*shell, *model, directory, clock);
        popover->show();
        ASSERT_TRUE(QTest::qWaitFor([&] { return model->url().has_value(); }, 20000));
        // Brings the popover up to date at once with the link that has just arrived, instead of
        // waiting for its own timer.
        popover->tick();
    }
    // Keeps a picture for people to look at; nothing is compared with it. Without the environment
    // variable it is written below the working directory.
    void save(const std::string& name) {
        const char* source = std::getenv("TESSARIL_SOURCE_DIR");
        const fs::path folder = fs::path(source ? source : ".") / "test-artifacts" / "ui-sharing";
        fs::create_directories(folder);
        popover->grab().save(QString::fromStdString((folder / (name + ".png")).string()));
    }
    // Takes port and token out of the current link for the phone's requests. It has to be called
    // again after a renewal, because the old token is then out of date.
    void useLink() {
        const std::string link = *model->url();
        // stoi stops at the first character that is no digit, so whatever follows the port is
        // ignored. Searching from the end skips the colon of the scheme, and needs a token without
        // a colon.
        port = static_cast<std::uint16_t>(std::stoi(link.substr(link.rfind(':') + 1)));
        // 6 is the length of "token=". Everything behind it is taken, so the token must be the
        // last item in the link.
        token = link.substr(link.find("token=") + 6);
    }
    // Gives null when no child has that name, which tests use to check that a row is absent.
    template <typename T = QWidget>
    T* find(const QString& name) {
        return popover->findChild<T*>(name);
    }

    // Not owned here; the fixture only points to the clock that useFakeClock returned.
    platform::FakeClock* clock = nullptr;
    std::unique_ptr<PhoneImportModel> model;
    std::unique_ptr<AppShellState> shell;
    std::unique_ptr<ui::PhoneImportPopover> popover;
};

TEST_F(PhoneImportPopoverTest, QRCountdownRenewalAndAnUploadOfTwoFiles) {
    // The folder does not exist yet. The destination text is worked out from the path alone, and
    // the folder is created further down, before the upload.
    open(std::string("inbox/Projects/2024"));
    const std::string link = *model->url();
    auto* qr = find<ui::ShareQRCodeView>("phone.qr");
    ASSERT_TRUE(qr && qr->isVisible());
    // Decodes the pixels as they are drawn, so the code must also be large and clear enough to be
    // read, not merely hold the right text.
    EXPECT_EQ(decodeQR(qr->grab().toImage(), "phone-qr-decode"), link);
    EXPECT_EQ(find<QLabel>("phone.link")->text().toStdString(), link);
    // The link in the monospaced face at 10 pixels, the size the app's other small texts use.
    EXPECT_EQ(find<QLabel>("phone.link")->font().pixelSize(), 10);
    EXPECT_TRUE(QFontInfo(find<QLabel>("phone.link")->font()).fixedPitch());
    EXPECT_EQ(find<QLabel>("phone.destination")->text().toStdString(),
              L10n::fillPlaceholders(zh("phone.destinationDescription"), {zh("phone.rootPrefix") + "Projects/2024"}));
    save("phone-popover-zh-light");

    // Copying: the checkmark, "已复制" and "网址已复制" for a second, then the copy look again.
    auto* copy = find<QPushButton>("phone.copy");
    EXPECT_EQ(ui::attachedTooltip(copy).toStdString(), zh("复制网址"));
    copy->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), link);
    EXPECT_EQ(ui::attachedTooltip(copy).toStdString(), zh("已复制"));
    EXPECT_EQ(copy->accessibleName().toStdString(), zh("网址已复制"));
    // The reset runs on a real timer, so the fake clock does not have to move for it.
    EXPECT_TRUE(QTest::qWaitFor([&] { return ui::attachedTooltip(copy).toStdString() == zh("复制网址"); }, 5000));
    EXPECT_EQ(copy->accessibleName().toStdString(), zh("复制网址"));

    // 125.7 s before the expiry the button counts 125.
    clock->setNow(model->expiresAt() - 125700ms);
    // Moving the fake clock fires nothing by itself; the tick makes the popover read the new time.
    popover->tick();
    EXPECT_EQ(find<QPushButton>("phone.refresh")->text().toStdString(),
              L10n::fillPlaceholders(zh("phone.refreshCountdown"), {"125"}));

    // Renewal: a new token.
    find<QPushButton>("phone.refresh")->click();
    // The link may be absent for a while during the renewal, so its presence is checked before it
    // is compared.
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->url() && *model->url() != link; }, 20000));
    // Compares the part from the token on, because a new port alone would also make the links
    // differ.
    EXPECT_NE(model->url()->substr(model->url()->find("token=")), link.substr(link.find("token=")));

    // Two files from the phone: the batch row, then the imported count.
    fs::create_directories(inbox() / "Projects" / "2024");
    // The folder was made behind the store's back, so the store has to take it in before files are
    // imported there.
    store->reconcileWithFileSystem();
    useLink();
    // The sizes have to match what is sent below: "pdf" is 3 bytes and "hi" is 2.
    const auto granted = grant(manifestOf({{"scan.pdf", 3}, {"memo.txt", 2}}));
    ASSERT_EQ(granted.reply.status, 200);
    ASSERT_TRUE(QTest::qWaitFor([&] { return find(QString::fromStdString("phone.row." + granted.letter)) != nullptr; }, 20000));
    // A batch still transferring has the filled cross that cancels it.
    auto* cancel = find(QString::fromStdString("phone.row." + granted.letter))->findChild<QPushButton*>("phone.row.action");
    ASSERT_TRUE(cancel);
    // The icons are compared pixel by pixel, so both images are brought to the same format and
    // pixel ratio first. 28 pixels are the symbol's 14 at a ratio of 2.
    QImage shownCross = cancel->icon().pixmap(QSize(28, 28)).toImage().convertToFormat(QImage::Format_ARGB32);
    QImage filledCross = ui::Symbols::pixmap("xmark.circle.fill", 14, ui::palette::secondaryText(), 2).toImage().convertToFormat(QImage::Format_ARGB32);
    shownCross.setDevicePixelRatio(1);
    filledCross.setDevicePixelRatio(1);
    EXPECT_EQ(shownCross, filledCross);
    // The second argument is the file's position in the manifest, counted from 0.
    ASSERT_EQ(upload(granted.credential, 0, "scan.pdf", "pdf").status, 200);
    ASSERT_EQ(upload(granted.credential, 1, "memo.txt", "hi").status, 200);
    ASSERT_EQ(credentialRequest("POST", "/commit", granted.credential).body, R"({"status":"imported"})");
    // The commit is answered to the phone directly, while the count reaches the model through the
    // event loop, hence the wait.
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->receivedCount() == 2; }, 20000));
    popover->tick();
    EXPECT_EQ(find<QLabel>("phone.heading")->text().toStdString(),
              L10n::fillPlaceholders(zh("phone.importedCountTitle"), {"2"}));
    EXPECT_TRUE(fs::exists(inbox() / "Projects" / "2024" / "scan.pdf"));
    // One finished batch fits without scrolling and has no button.
    auto* rows = find<QScrollArea>("phone.rowsScroll");
    ASSERT_TRUE(rows && rows->isVisible());
    EXPECT_EQ(rows->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    // The row is looked up again instead of reusing the earlier pointers, which may belong to a
    // row that has been replaced.
    EXPECT_FALSE(find(QString::fromStdString("phone.row." + granted.letter))->findChild<QPushButton*>("phone.row.action"));
    save("phone-popover-imported-zh-light");

    // The same popover in the other languages and looks: its texts follow the language it opens in.
    struct Look {
        // The value stored as the app's setting, such as "en-US"; the next field is the shorter
        // code under which the expected text is looked up.
        const char* language;
        const char* code;
        ui::ThemeAppearance appearance;
        const char* name;
    };
    for (const Look& look : {Look{"en-US", "en", ui::ThemeAppearance::dark, "phone-popover-imported-en-dark"},
                             Look{"en-US", "en", ui::ThemeAppearance::light, "phone-popover-imported-en-light"},
                             Look{"zh-Hans-CN", "zh-Hans", ui::ThemeAppearance::dark, "phone-popover-imported-zh-dark"}}) {
        platform::SettingsStore::standard()->set("appLanguage", look.language);
        ui::setCurrentAppearance(look.appearance);
        // The new popover is built before the assignment destroys the old one, so for a moment
        // both are attached to the same model. Language and look are set beforehand because they
        // are read at opening.
        popover = std::make_unique<ui::PhoneImportPopover>(*shell, *model, std::string("inbox/Projects/2024"), clock);
        popover->show();
        popover->tick();
        EXPECT_EQ(find<QLabel>("phone.heading")->text().toStdString(),
                  L10n::fillPlaceholders(L10n::localizedString("phone.importedCountTitle", look.code), {"2"}));
        save(look.name);
    }
    // Puts look and language back, so that the checks below and later tests do not inherit the
    // last entry of the loop.
    ui::setCurrentAppearance(ui::ThemeAppearance::light);
    platform::SettingsStore::standard()->set("appLanguage", "zh-Hans-CN");

    // The popover shown last was opened before the one it replaced went away: the model's changes still
    // reach it at once, without waiting for its clock tick.
    const std::string shown = *model->url();
    find<QPushButton>("phone.refresh")->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->url() && *model->url() != shown; }, 20000));
    // No tick is called before this on purpose, as it would hide a change that did not reach the
    // popover.
    EXPECT_EQ(find<QLabel>("phone.link")->text().toStdString(), *model->url());
}

// Needs neither a server nor the lab, so it is a plain test without the fixture. Times are passed
// in as arguments, which lets it check the turn of the year directly.
TEST(PhoneImportPopoverValues, DestinationCountdownAndRing) {
    test::TempDir root;
    test::ScopedEnvironment environment;
    environment.useXdgSandbox(root.path());
    platform::SettingsStore::standard()->set("appLanguage", "zh-Hans-CN");
    const auto now = std::chrono::system_clock::now();
    EXPECT_EQ(ui::phoneCountdownSeconds(now + 125700ms, now), 125);
    // Five seconds past the expiry gives 0, not a negative count.
    EXPECT_EQ(ui::phoneCountdownSeconds(now - 5s, now), 0);
    EXPECT_EQ(ui::phoneDestinationText(std::string("inbox"), now), zh("根目录"));
    EXPECT_EQ(ui::phoneDestinationText(std::string("inbox/Projects/2024"), now), zh("phone.rootPrefix") + "Projects/2024");
    // Midnight of 31 December (local time): the month folder moves to the next year.
    std::tm evening{};
    // tm_year counts from 1900 and tm_mon from 0, so 11 below stands for December.
    evening.tm_year = 2026 - 1900;
    evening.tm_mon = 11;
    evening.tm_mday = 31;
    evening.tm_hour = 23;
    evening.tm_min = 59;
    evening.tm_sec = 59;
    // Leaves it to mktime to find out whether daylight saving time applies in the local zone.
    evening.tm_isdst = -1;
    const auto lastSecond = std::chrono::system_clock::from_time_t(std::mktime(&evening));
    EXPECT_EQ(ui::phoneDestinationText(std::nullopt, lastSecond),
              L10n::fillPlaceholders(zh("phone.rootMonth"), {"2026/2026-12"}));
    // One second later it is 1 January 2027 in local time, so both the year folder and the month
    // change.
    EXPECT_EQ(ui::phoneDestinationText(std::nullopt, lastSecond + 1s),
              L10n::fillPlaceholders(zh("phone.rootMonth"), {"2027/2027-01"}));
    // The rows' estimate: 45 a row, 65 with a message, 10 between; above 220 they scroll.
    auto rowsOf = [](int plain, int withMessage) {
        std::vector<PhoneTransferSnapshot> list(static_cast<std::size_t>(plain + withMessage));
        for (int i = 0; i < withMessage; ++i) list[static_cast<std::size_t>(i)].message = "整批文件已导入。";
        return list;
    };
    // An empty list takes no height, not even that of a gap.
    EXPECT_EQ(ui::phoneTransferListEstimate({}), 0);
    // Four rows of 45 and three gaps of 10 make 180 + 30 = 210. With a message on one of them it
    // is 135 + 65 + 30 = 230, which passes 220.
    EXPECT_EQ(ui::phoneTransferListEstimate(rowsOf(4, 0)), 210);
    EXPECT_EQ(ui::phoneTransferListEstimate(rowsOf(3, 1)), 230);
    EXPECT_LE(ui::phoneTransferListEstimate(rowsOf(4, 0)), ui::phoneTransferListHeight);
    EXPECT_GT(ui::phoneTransferListEstimate(rowsOf(3, 1)), ui::phoneTransferListHeight);
    PhoneTransferSnapshot snapshot;
    // With a total of 0 there is nothing to divide by, so the status decides: 1 when completed,
    // otherwise 0. 50 of 200 gives 0.25, and 300 of 200 is capped at 1.
    const std::vector<std::tuple<std::int64_t, std::int64_t, PhoneTransferStatus, double>> rings = {
        {0, 0, PhoneTransferStatus::transferring, 0}, {0, 0, PhoneTransferStatus::importing, 0},
        {0, 0, PhoneTransferStatus::failed, 0},       {0, 0, PhoneTransferStatus::completed, 1},
        {50, 200, PhoneTransferStatus::transferring, 0.25}, {300, 200, PhoneTransferStatus::transferring, 1}};
    for (const auto& [received, total, status, fraction] : rings) {
        snapshot.receivedBytes = received;
        snapshot.totalBytes = total;
        snapshot.status = status;
        EXPECT_DOUBLE_EQ(ui::phoneTransferFraction(snapshot), fraction) << received << "/" << total;
    }
}

// A second copy within the second starts the wait again: the checkmark lasts until 1 s after the second
// copy (a coarse timer may fire up to 5 % early). A reset kept from the first copy (0.6 s before) would end
// the checkmark about 0.4 s after the second.
TEST_F(PhoneImportPopoverTest, CopyingTwiceKeepsTheCheckmarkUntilASecondAfterTheSecondCopy) {
    open(std::nullopt);
    auto* copy = find<QPushButton>("phone.copy");
    ASSERT_TRUE(copy);
    const auto copied = [&] { return ui::attachedTooltip(copy).toStdString() == zh("已复制"); };
    copy->click();
    ASSERT_TRUE(copied());
    QTest::qWait(600);
    QElapsedTimer sinceSecond;
    // Started before the second click, so the measured time can only be longer than the
    // checkmark's own, never shorter.
    sinceSecond.start();
    copy->click();
    ASSERT_TRUE(copied());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !copied(); }, 5000));
    // 800 ms lies between the two outcomes: a reset left from the first copy would come after
    // about 400 ms, the right one after 950 ms at the earliest.
    EXPECT_GE(sinceSecond.elapsed(), 800);
    EXPECT_EQ(copy->accessibleName().toStdString(), zh("复制网址"));
}

// Files received with no batch left in the list: the divider and the heading with the count stay, without rows.
TEST_F(PhoneImportPopoverTest, ReceivedFilesWithNoBatchListedShowTheHeadingWithoutRows) {
    open(std::nullopt);
    useLink();
    const auto granted = grant(manifestOf({{"one.txt", 2}, {"two.txt", 2}, {"three.txt", 2}}));
    ASSERT_EQ(granted.reply.status, 200);
    int index = 0;
    // The index moves along with the names, so each upload names its own place in the manifest.
    // "ok" is the 2 bytes announced for each file.
    for (const char* name : {"one.txt", "two.txt", "three.txt"}) ASSERT_EQ(upload(granted.credential, index++, name, "ok").status, 200);
    ASSERT_EQ(credentialRequest("POST", "/commit", granted.credential).body, R"({"status":"imported"})");
    // Waits for the finished status as well as the count, so that the batch is dismissed only once
    // it is complete. The check for an empty list guards front().
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return model->receivedCount() == 3 && !model->transfers().empty() &&
               model->transfers().front().status == PhoneTransferStatus::completed;
    }, 20000));
    PhoneImportServer* server = model->server();
    const std::string credential = granted.credential;
    // The dismissal is run on the server's own queue instead of being called from the test's
    // thread. The credential is copied into the work, so that it does not depend on this
    // function's variables.
    performOnServerQueue(*server, [server, credential] { server->dismissBatch(credential); });
    // The dismissal comes back to the model through the event loop, so the list empties only after
    // a while.
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->transfers().empty(); }, 20000));
    popover->tick();
    auto* divider = find("phone.transfersDivider");
    ASSERT_TRUE(divider);
    EXPECT_TRUE(divider->isVisible());
    auto* heading = find<QLabel>("phone.heading");
    EXPECT_TRUE(heading->isVisible());
    EXPECT_EQ(heading->text().toStdString(), L10n::fillPlaceholders(zh("phone.importedCountTitle"), {"3"}));
    EXPECT_FALSE(find("phone.rowsScroll")->isVisible());
    EXPECT_FALSE(find(QString::fromStdString("phone.row." + granted.letter)));
}

// Closing the popover leaves an upload under way alone; opening it again shows the same batch, which then
// finishes.
TEST_F(PhoneImportPopoverTest, ClosingThePopoverDuringAnUploadKeepsTheBatch) {
    open(std::nullopt);
    useLink();
    const std::string link = *model->url();
    // Kept to compare after reopening; the same address then shows that the model held on to its
    // server.
    PhoneImportServer* server = model->server();
    const auto granted = grant(manifestOf({{"first.txt", 2}, {"second.txt", 2}}));
    ASSERT_EQ(granted.reply.status, 200);
    ASSERT_EQ(upload(granted.credential, 0, "first.txt", "ok").status, 200);
    const QString row = QString::fromStdString("phone.row." + granted.letter);
    ASSERT_TRUE(QTest::qWaitFor([&] { return find(row) != nullptr; }, 20000));
    // Destroys the popover but not the model, which belongs to the fixture and goes on serving the
    // phone.
    popover.reset();
    ASSERT_EQ(upload(granted.credential, 1, "second.txt", "ok").status, 200);
    open(std::nullopt);
    // Opening again must reuse the running server and its link. A new token would leave the phone
    // with a link that no longer counts.
    EXPECT_EQ(model->server(), server);
    EXPECT_EQ(*model->url(), link);
    ASSERT_TRUE(QTest::qWaitFor([&] { return find(row) != nullptr; }, 20000));
    // Exactly one entry: the reopened popover neither loses the batch nor lists it twice.
    ASSERT_EQ(model->transfers().size(), 1u);
    EXPECT_EQ(model->transfers().front().id, granted.credential);
    // Both files have been sent, yet the batch still counts as transferring until the phone
    // commits it.
    EXPECT_EQ(model->transfers().front().status, PhoneTransferStatus::transferring);
    ASSERT_EQ(credentialRequest("POST", "/commit", granted.credential).body, R"({"status":"imported"})");
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->receivedCount() == 2; }, 20000));
}
