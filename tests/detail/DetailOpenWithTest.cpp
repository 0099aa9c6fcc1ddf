// The detail page's Open With menu and the item Open With operations over real desktop files in the test
// process's application sandbox (GIO reads them through the index update-desktop-database writes), launching
// a scripted application; and the linked-file rows showing the linked item's picture from a real thumbnail service.

#include <gtest/gtest.h>

#include <QMenu>

#include <sys/stat.h>

#include "tests/detail/DetailTestSupport.hpp"
#include "tests/support/ApplicationSandbox.hpp"
#include "thumbnails/ThumbnailService.hpp"
#include "ui/detail/DocumentInspectorView.hpp"
#include "ui/detail/LinkedFileRows.hpp"

namespace tessaril {
namespace {

namespace fs = std::filesystem;
using test::DetailFixture;
using test::UiHarness;

// The sandbox's applications: "Zeta Viewer" (the default for text) and "Alpha Viewer" both run a script that
// writes its arguments to launched.txt.
class ScriptedViewers {
public:
    explicit ScriptedViewers(const fs::path& root) : root_(root) {
        fs::create_directories(root);
        const fs::path script = root / "viewer.sh";
        const std::string launched = launchedFile().string();
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << launched << ".tmp\"\nmv \"" << launched
                              << ".tmp\" \"" << launched << "\"\n";
        ::chmod(script.c_str(), 0755);
        const std::string exec = script.string() + " %F";
        EXPECT_TRUE(test::ApplicationSandbox::shared().replace(
            {{"tessaril-zeta-viewer.desktop", "Zeta Viewer", exec, "text/plain;", ""},
             {"tessaril-alpha-viewer.desktop", "Alpha Viewer", exec, "text/plain;", ""}},
            {{"text/plain", "tessaril-zeta-viewer.desktop"}}));
    }

    fs::path launchedFile() const { return root_ / "launched.txt"; }
    // The arguments of the last launch, once it has written them.
    std::string awaitLaunch() {
        EXPECT_TRUE(QTest::qWaitFor([&] { return fs::exists(launchedFile()); }, test::kDetailWait));
        std::ifstream file(launchedFile());
        const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        fs::remove(launchedFile());
        return text;
    }

    const fs::path applications = test::ApplicationSandbox::shared().applications();

private:
    fs::path root_;
};

void awaitAnswers(AppShellState& shell, int count) {
    EXPECT_TRUE(QTest::qWaitFor([&] { return shell.openWithAnswers >= count; }, test::kDetailWait));
}

QMenu* openMenu(QWidget* page) {
    auto* button = page->findChild<QAbstractButton*>("detail.path.openWith");
    if (!button) return nullptr;
    UiHarness::click(button);
    UiHarness::settle();
    return UiHarness::find<QMenu>("detail.openWith.menu");
}

QStringList titles(QMenu* menu) {
    QStringList list;
    for (auto* action : menu->actions()) list << action->text();
    return list;
}

TEST(DetailOpenWith, MenuListsTheApplicationsAndLaunchesTheChosenOne) {
    DetailFixture fixture;
    ScriptedViewers sandbox(fixture.harness.root() / "apps");
    auto& shell = fixture.harness.shell();
    const auto text = fixture.importFile("notes.txt", "plain words\n");
    QWidget* page = fixture.open(text);
    ASSERT_NE(page, nullptr);
    auto* button = page->findChild<QAbstractButton*>("detail.path.openWith");
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), "•••");
    EXPECT_EQ(button->accessibleName(), "Choose How to Open");
    EXPECT_GE(button->width(), 20);
    EXPECT_GE(button->height(), 20);

    QMenu* menu = openMenu(page);
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(titles(menu), (QStringList{"Zeta Viewer", "Alpha Viewer"}));  // the default first
    // The column sits at the window's right edge: the menu stays inside the window.
    const QRect window(page->window()->mapToGlobal(QPoint(0, 0)), page->window()->size());
    EXPECT_LE(menu->geometry().right(), window.right());
    EXPECT_GT(menu->geometry().top(), button->mapToGlobal(QPoint(0, 0)).y());  // under the label
    fixture.harness.grab("detail", "detail-openwith-menu-light-en", menu);
    const int beforeLaunch = shell.openWithAnswers;
    menu->actions().at(1)->trigger();
    EXPECT_EQ(sandbox.awaitLaunch(), shell.detailFileURL()->string() + "\n");
    // The script may write its file before the launch is answered; the case below counts one answer of its own.
    awaitAnswers(shell, beforeLaunch + 1);
    EXPECT_FALSE(shell.activePresentation());  // a launch that worked shows no alert
    menu->close();

    // An application that is gone: the window error, nothing launched.
    const int answers = shell.openWithAnswers;
    shell.openDetailFileWithApplication(sandbox.applications / "tessaril-removed.desktop");
    awaitAnswers(shell, answers + 1);
    ASSERT_TRUE(shell.activePresentation());
    EXPECT_EQ(shell.activePresentation()->title, "Can’t Open the File with That App");
    EXPECT_FALSE(fs::exists(sandbox.launchedFile()));
    shell.activePresentation = std::nullopt;

    // A type no application opens: the single disabled line.
    const auto sound = fixture.importFile("sound.flac", "fLaC");
    page = fixture.open(sound);
    ASSERT_NE(page, nullptr);
    menu = openMenu(page);
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(titles(menu), QStringList{"No Apps Available"});
    EXPECT_FALSE(menu->actions().front()->isEnabled());
    menu->close();
}

TEST(DetailOpenWith, ItemOperationsChooseLaunchAndReport) {
    DetailFixture fixture;
    ScriptedViewers sandbox(fixture.harness.root() / "apps");
    auto& shell = fixture.harness.shell();
    const auto item = fixture.importFile("notes.txt", "plain words\n");
    const auto file = fixture.store->itemFileURL(item.id).string() + "\n";
    const fs::path alpha = sandbox.applications / "tessaril-alpha-viewer.desktop";

    shell.openItemInDefaultApplication(item);  // the default, Zeta, runs the same script
    EXPECT_EQ(sandbox.awaitLaunch(), file);
    shell.openItemWithApplication(item, alpha);
    EXPECT_EQ(sandbox.awaitLaunch(), file);

    std::vector<std::string> asked;
    std::optional<fs::path> answer = alpha;
    shell.applicationChooser = [&](const std::string& title, const std::string& prompt) {
        asked.push_back(title + "|" + prompt);
        return answer;
    };
    shell.chooseApplicationForItem(item);
    EXPECT_EQ(sandbox.awaitLaunch(), file);
    EXPECT_EQ(asked, std::vector<std::string>{"Choose an App to Open “notes.txt”|Open"});
    // The script may write its file before the launches are answered; each case below counts one answer.
    awaitAnswers(shell, 3);

    // Cancelled, an item whose file cannot be found, a type without a default application or an application
    // that is gone: nothing launched; the failures are window errors.
    struct Case {
        std::function<void()> run;
        std::optional<std::string> title;
        std::optional<std::string> message = std::nullopt;
    };
    VaultItem missing = item;
    missing.id = "00000000-0000-4000-8000-000000000000";
    const auto sound = fixture.importFile("sound.flac", "fLaC");
    const std::vector<Case> cases{
        {[&] { answer.reset(); shell.chooseApplicationForItem(item); }, std::nullopt},
        {[&] { shell.chooseApplicationForItem(missing); }, "Can’t Choose an App"},
        {[&] { shell.openItemWithApplication(missing, alpha); }, "Can’t Open the File"},
        {[&] { shell.openItemInDefaultApplication(missing); }, "Can’t Open the File"},
        {[&] { shell.openItemInDefaultApplication(sound); }, "Can’t Open the File", "No Apps Available"},
        {[&] { shell.openItemWithApplication(item, sandbox.applications / "gone.desktop"); },
         "Can’t Open the File with the Chosen App"},
        {[&] { shell.openFileWithApplication(fs::path(file.substr(0, file.size() - 1)), sandbox.applications / "gone.desktop"); },
         "Can’t Open the File with the Chosen App"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        shell.activePresentation = std::nullopt;
        const int answers = shell.openWithAnswers;
        cases[i].run();
        awaitAnswers(shell, answers + 1);
        ASSERT_EQ(shell.activePresentation().has_value(), cases[i].title.has_value()) << i;
        if (cases[i].title) EXPECT_EQ(shell.activePresentation()->title, *cases[i].title) << i;
        if (cases[i].message) EXPECT_EQ(shell.activePresentation()->message, *cases[i].message) << i;
        EXPECT_FALSE(fs::exists(sandbox.launchedFile())) << i;
    }
    EXPECT_EQ(asked.size(), 2u);  // the missing item never reached the chooser
}

TEST(DetailOpenWith, LinkedRowsShowTheLinkedItemsPicture) {
    for (const bool withService : {true, false}) {
        DetailFixture fixture;
        auto& shell = fixture.harness.shell();
        if (withService)
            shell.installThumbnailService(std::make_shared<thumbnails::ThumbnailService>(
                fixture.store, thumbnails::ThumbnailCacheLayout{fixture.harness.root() / "thumbnails"}));
        const auto item = fixture.importFile("plan.txt", "the plan\n");
        const auto photo = fixture.importFile("harbour-photo.png", test::pngBytes({640, 480}, QColor(230, 120, 20)));
        fixture.store->addManualLinks(item.id, {photo.id});
        QWidget* page = fixture.open(item);
        ASSERT_NE(page, nullptr);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !shell.detailCustomLinks().empty(); }, test::kDetailWait));
        UiHarness::settle();
        auto* thumbnail = page->window()->findChild<ui::DetailLinkedFileThumbnail*>("linked.thumbnail");
        ASSERT_NE(thumbnail, nullptr);
        if (withService) {
            // Made by the service on the row's request, written to its cache and shown in the square and the card.
            ASSERT_TRUE(QTest::qWaitFor([&] { return thumbnail->thumbnailImage().has_value(); }, test::kDetailWait));
            EXPECT_TRUE(fs::exists(*shell.thumbnailService->layout().thumbnailURL(photo.id)));
            const QImage& image = *thumbnail->thumbnailImage();
            EXPECT_NEAR(double(image.width()) / image.height(), 4.0 / 3.0, 0.02);  // the photo's 4:3
            const QColor right = image.pixelColor(image.width() * 3 / 4, image.height() / 2);
            EXPECT_GT(right.red(), 180);
            EXPECT_LT(right.blue(), 80);
        } else {
            UiHarness::settle();
            EXPECT_FALSE(thumbnail->thumbnailImage().has_value());
        }
        UiHarness::hover(thumbnail);
        UiHarness::settle();
        ASSERT_TRUE(thumbnail->isCardShown());
        // The picture's 4:3 with the service; the square icon of the file without one.
        const QSizeF shown = thumbnail->card()->imageSize();
        EXPECT_DOUBLE_EQ(shown.width(), 200);
        EXPECT_NEAR(shown.height(), withService ? 150 : 200, 1);
        if (withService) {
            auto* inspector = page->findChild<ui::DocumentInspectorView*>("document.inspector");
            ASSERT_NE(inspector, nullptr);
            inspector->ensureWidgetVisible(thumbnail);
            UiHarness::settle();
            fixture.harness.grab("detail", "detail-linked-thumbnail-light-en", inspector);
            fixture.harness.grab("detail", "detail-linked-card-light-en", thumbnail->card());
        }
        UiHarness::unhover(thumbnail);
    }
}

}  // namespace
}  // namespace tessaril
