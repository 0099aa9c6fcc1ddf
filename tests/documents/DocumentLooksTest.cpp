// Pictures to look at (never compared) of the documents facet's views in the real window: toasts over the
// main area and the tab strip with several real tabs, light and dark, English and Simplified Chinese. The
// PNGs go to test-artifacts/detail/.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QGraphicsOpacityEffect>
#include <QPointer>
#include <QApplication>
#include <QEnterEvent>
#include <QFontMetricsF>
#include <QImage>
#include <QTest>

#include <fstream>

#include "app/shell/AppShellState.hpp"
#include "tests/support/PaintedPaths.hpp"
#include "tests/support/UiHarness.hpp"
#include "ui/detail/LightNotificationOverlay.hpp"
#include "ui/kit/AccessibilityPrefs.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril {
namespace {

using test::UiHarness;

// One language's run. The language goes to the harness, the code ends the PNG names and tells the
// two instantiations apart. The first test needs at least three toasts: it posts them plus three
// more, and five are shown, so at least one must wait in the queue to refill the place of a closed
// card.
struct Look {
    std::string language;
    std::string code;
    std::vector<std::string> toasts;
};

class DocumentLooks : public ::testing::TestWithParam<Look> {};

// Toast timers that never fall due: the toasts stay however long the pictures take to make.
class DocumentLooksStoppedTimers final : public LightNotificationTimers {
public:
    // Nothing is ever scheduled, so cancelling has nothing to undo.
    class StoppedHandle final : public Handle {
    public:
        void cancel() override {}
    };
    // Drops the callback without running it, yet still returns a real handle, so whoever holds it
    // has an object to cancel.
    std::unique_ptr<Handle> after(double, std::function<void()>) override { return std::make_unique<StoppedHandle>(); }
};

// Tells a drawn picture from a blank one: every seventh pixel in both directions is compared with
// the centre pixel, and a single difference is enough. A picture of one flat colour fails, and so
// does a file that cannot be read.
bool hasContent(const std::filesystem::path& png) {
    const QImage image(QString::fromStdString(png.string()));
    // Must come before the centre pixel is read, as a null image has no pixels to ask for.
    if (image.isNull()) return false;
    const QRgb first = image.pixel(image.width() / 2, image.height() / 2);
    for (int y = 0; y < image.height(); y += 7)
        for (int x = 0; x < image.width(); x += 7)
            if (image.pixel(x, y) != first) return true;
    return false;
}

// Looks through all widgets of the application by object name, so it needs no overlay pointer. A
// card whose window or parent is hidden does not count as visible.
std::vector<QWidget*> visibleCards() {
    std::vector<QWidget*> cards;
    for (QWidget* widget : QApplication::allWidgets())
        if (widget->objectName() == "notification.light" && widget->isVisible()) cards.push_back(widget);
    return cards;
}

// Opens four real tabs, fills the notification centre past its five places, takes both pictures,
// then closes one card by a click to see the queue move up.
TEST_P(DocumentLooks, ToastsOverTheMainAreaAndTheTabStrip) {
    const Look look = GetParam();
    UiHarness harness({.language = look.language});
    auto& shell = harness.shell();
    // A real vault behind the shell, for real tabs.
    auto store = std::make_shared<VaultStore>(harness.root() / "looks-vault");
    shell.store = store;
    // The clock and the memory pressure source are replaced before the first item is opened, so
    // the tabs are opened with the test's own ones in place.
    shell.documentClock = &harness.clock();
    shell.makeMemoryPressureSource = [] { return std::make_unique<platform::ManualMemoryPressureSource>(); };
    // Chinese and Latin names, short ones and ones too long for a tab, so one picture shows how
    // the strip treats each.
    const std::vector<std::string> names{"季度报告 2026 最终版本（审阅稿）.txt", "notes.txt",
                                         "A very long file name that will not fit in one tab at all.txt", "图表.txt"};
    std::vector<VaultItem> opened;
    for (const auto& name : names) {
        const auto source = harness.root() / "sources" / name;
        std::filesystem::create_directories(source.parent_path());
        { std::ofstream(source) << "content of " << name; }
        // The stream above lives in its own block, so it is closed and its text written out before
        // the import reads the file.
        const auto result = store->importFiles({source}, "inbox", false);
        // The lookup below takes the front path, which needs the list not to be empty.
        ASSERT_EQ(result.importedPaths.size(), 1u);
        // The import hands back paths while the shell opens items, so the item is found again by
        // its managed path.
        for (const auto& item : store->fetchAllItems())
            if (item.managedPath == result.importedPaths.front()) opened.push_back(item);
    }
    // Read once after the last import, so the shell's list holds all four items before any is
    // opened.
    shell.items = store->fetchAllItems();
    for (const auto& item : opened) {
        // Each item must have become the active one before the next is opened; the tab count at
        // the end relies on all four having really opened.
        shell.openItem(item);
        ASSERT_TRUE(QTest::qWaitFor([&] { return shell.activeItem() && shell.activeItem()->id == item.id; }, 60'000));
    }
    // Swapped in before the first toast is posted, since a toast posted earlier would have been
    // given the timers in use until then.
    shell.lightNotificationCenter().useTimers(std::make_unique<DocumentLooksStoppedTimers>());
    // Four info toasts and the three below make seven.
    for (const auto& text : look.toasts) shell.postLightNotification(LightNotificationKind::info, text);
    shell.postLightNotification(LightNotificationKind::success, look.toasts.front());
    shell.postLightNotification(LightNotificationKind::warning, look.toasts.back());
    shell.postLightNotification(LightNotificationKind::error, look.toasts.front());
    QTest::qWait(400);  // the cards' entry (0.22 s)
    UiHarness::settle();
    // Five on screen, the rest queued.
    ASSERT_EQ(visibleCards().size(), 5u);
    // With four texts, 4 + 3 - 5 = 2 are waiting. The sum is unsigned, so fewer than two texts
    // would wrap round to a huge number.
    EXPECT_EQ(shell.lightNotificationCenter().queuedNotifications().size(), look.toasts.size() + 3 - 5);
    // The same toasts are pictured twice. The window must settle after each change of appearance,
    // or the picture could still show the former colours.
    for (const auto appearance : {ui::ThemeAppearance::light, ui::ThemeAppearance::dark}) {
        harness.setAppearance(appearance);
        UiHarness::settle();
        const std::string mode = appearance == ui::ThemeAppearance::light ? "light" : "dark";
        const auto png = harness.grab("detail", "detail-toasts-tabs-" + mode + "-" + look.code);
        EXPECT_TRUE(hasContent(png)) << png;
    }
    // The close button of the first card dismisses it; the oldest queued one takes a place.
    const auto firstID = shell.lightNotificationCenter().visibleNotifications().front().id;
    // The widget side is reached through the overlay: the centre knows toasts by id, and the
    // overlay gives the card for that id.
    auto* overlay = UiHarness::find<ui::LightNotificationOverlay>("notification.overlay");
    ASSERT_NE(overlay, nullptr);
    auto* firstCard = overlay->cardFor(firstID);
    ASSERT_NE(firstCard, nullptr);
    QWidget* close = nullptr;
    for (auto* child : firstCard->findChildren<QWidget*>())
        if (child->objectName() == "notification.light.close") close = child;
    ASSERT_NE(close, nullptr);
    UiHarness::click(close);
    UiHarness::settle();
    // Read after the click has settled, so it shows the list without the closed toast.
    const auto& visible = shell.lightNotificationCenter().visibleNotifications();
    EXPECT_TRUE(std::none_of(visible.begin(), visible.end(), [&](const auto& toast) { return toast.id == firstID; }));
    // Still five: one left and one of the two waiting moved up.
    EXPECT_EQ(visible.size(), 5u);
    // Showing and closing toasts has left the tabs alone, one for each name.
    EXPECT_EQ(shell.documentTabs().orderedItemIDs.size(), names.size());
}

// A toast comes in from the trailing edge with a fade and leaves the same way; with reduced motion it only fades.
TEST(DocumentLooksMotion, ToastsMoveInFromTheTrailingEdgeAndOnlyFadeWithReducedMotion) {
    // Each pass builds its own harness, so no toast or card of the full motion pass is left in the
    // second one.
    for (const bool reduceMotion : {false, true}) {
        SCOPED_TRACE(reduceMotion ? "reduced motion" : "full motion");
        UiHarness harness({.language = "en-US"});
        auto& shell = harness.shell();
        // Set before the toast is posted, because the entry starts with the post.
        ui::AccessibilityPrefs::shared().setReduceMotion(reduceMotion);
        UiHarness::settle();
        shell.postLightNotification(LightNotificationKind::success, "Saved");
        // One round of events instead of a settle: the card must exist, but its entry must not be
        // over when position and opacity are read below.
        QCoreApplication::processEvents();
        auto* overlay = UiHarness::find<ui::LightNotificationOverlay>("notification.overlay");
        ASSERT_NE(overlay, nullptr);
        ASSERT_EQ(shell.lightNotificationCenter().visibleNotifications().size(), 1u);
        const auto id = shell.lightNotificationCenter().visibleNotifications().front().id;
        // A QPointer turns null when the widget is deleted, which is how the end of the exit is
        // seen further down.
        QPointer<QWidget> card = overlay->cardFor(id);
        ASSERT_TRUE(card);
        // 16 from the trailing edge, the card drawn 12 inside its widget (the shadow's room).
        const int restingX = overlay->width() - 16 + 12 - card->width();
        // Reads 1.0 both for a card without an opacity effect and for a card already gone, so
        // callers that need a living card must test that too.
        const auto opacity = [&] {
            auto* effect = card ? qobject_cast<QGraphicsOpacityEffect*>(card->graphicsEffect()) : nullptr;
            return effect ? effect->opacity() : 1.0;
        };
        // With reduced motion the card stands at its final place from the start; otherwise it
        // begins further right and slides in.
        if (reduceMotion)
            EXPECT_EQ(card->x(), restingX);
        else
            EXPECT_GT(card->x(), restingX);
        // Holds in both passes, as the fade is kept when motion is reduced.
        EXPECT_LT(opacity(), 1.0);
        // Place and opacity are awaited together, so the exit below starts from a card fully at
        // rest.
        EXPECT_TRUE(QTest::qWaitFor([&] { return card && card->x() == restingX && opacity() == 1.0; }, 10'000));
        // Closed: it fades out before it goes, moving back to the trailing edge unless motion is reduced.
        shell.lightNotificationCenter().dismiss(id);
        QCoreApplication::processEvents();
        ASSERT_TRUE(card);
        EXPECT_TRUE(card->isVisible());
        // A card that goes between two polls also passes, as its movement may then have been
        // missed.
        if (!reduceMotion) EXPECT_TRUE(QTest::qWaitFor([&] { return !card || card->x() > restingX; }, 10'000));
        // Fading out is not enough: the card widget has to be deleted as well.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !card; }, 10'000));
    }
    // The preference is shared by the whole process, so it is put back for the tests that run
    // after this one.
    ui::AccessibilityPrefs::shared().setReduceMotion(false);
}

TEST_P(DocumentLooks, AFailedFavouriteToastInTheWindow) {
    const Look look = GetParam();
    UiHarness harness({.language = look.language});
    auto& shell = harness.shell();
    auto store = std::make_shared<VaultStore>(harness.root() / "looks-vault");
    shell.store = store;
    const auto source = harness.root() / "sources" / "gone.txt";
    std::filesystem::create_directories(source.parent_path());
    { std::ofstream(source) << "gone"; }
    const auto result = store->importFiles({source}, "inbox", false);
    ASSERT_EQ(result.importedPaths.size(), 1u);
    // The shell's list is taken before the item goes to the trash. The order matters: the shell
    // still knows the item and can toggle it, while the store no longer has it among the live
    // ones.
    shell.items = store->fetchAllItems();
    store->moveToTrash(result.importedPaths);  // the write finds no live item
    shell.toggleFavorite(shell.items().front().id);
    // The toast is the only sign of the failed write, and it may come some time after the toggle
    // returns.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !visibleCards().empty(); }, 60'000));
    UiHarness::settle();
    for (const auto appearance : {ui::ThemeAppearance::light, ui::ThemeAppearance::dark}) {
        harness.setAppearance(appearance);
        UiHarness::settle();
        const std::string mode = appearance == ui::ThemeAppearance::light ? "light" : "dark";
        const auto png = harness.grab("detail", "favourite-failed-toast-" + mode + "-" + look.code);
        EXPECT_TRUE(hasContent(png)) << png;
    }
}

// The kinds are listed by hand, so a new kind is checked only once it is added here.
TEST(DocumentLooksSymbols, EveryToastKindHasItsSymbol) {
    for (const auto kind : {LightNotificationKind::success, LightNotificationKind::error, LightNotificationKind::warning,
                            LightNotificationKind::info})
        EXPECT_TRUE(ui::Symbols::exists(light_notification_kind::symbolName(kind))) << light_notification_kind::rawValue(kind);
}

// A toast's words stay inside the card, left of its close button: a name or an address longer than the line
// breaks inside itself instead of being cut at the edge, and nothing of a text that fits two lines is lost.
TEST(DocumentLooksToastText, LongWordsBreakInsideTheCardInsteadOfBeingCut) {
    UiHarness harness({.language = "en-US"});
    // At most 32 characters, as the centre takes them.
    const std::vector<std::string> texts{"QUARTERLY_REPORT_FINAL_2026.PDF", "Opened example.com/QuarterlyWWW",
                                         "Moved Quarterly_Report_Final.pdf", "已导出二〇二六年第四季度各地区办公室工作计划.pdf", "Saved"};
    // Measured in the interface font at 13, so the widths below mean something only while the card
    // draws its text in that same font.
    const QFontMetricsF metrics(ui::uiFont(13));
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        // The card is built directly, without a centre or an overlay, so the id can be any text.
        ui::LightNotificationCard card({"id", LightNotificationKind::info, text});
        const QStringList lines = card.shownLines();
        ASSERT_FALSE(lines.isEmpty());
        EXPECT_LE(lines.size(), 2);
        // A space left at a break takes no visible room and is trimmed before measuring. The extra
        // 0.5 allows for fractions in the text widths.
        for (const QString& line : lines) EXPECT_LE(metrics.horizontalAdvance(line.trimmed()), ui::LightNotificationCard::textWidth() + 0.5) << line.toStdString();
        // Joined with nothing between them, the lines must give back the exact text, so a break
        // may neither drop a space nor add a hyphen or an ellipsis.
        EXPECT_EQ(lines.join(QString()), QString::fromStdString(text));
    }
    // Pictures of the longest name in both looks.
    for (const auto look : {ui::ThemeAppearance::light, ui::ThemeAppearance::dark}) {
        // The appearance is set before the card is built, so the card is made and drawn in the
        // look that its file name states.
        ui::setCurrentAppearance(look);
        ui::LightNotificationCard card({"id", LightNotificationKind::info, texts.front()});
        harness.grab("looks", std::string("toast-long-name-") + (look == ui::ThemeAppearance::dark ? "dark" : "light"), &card);
    }
    // Back to light, as the appearance outlives this test.
    ui::setCurrentAppearance(ui::ThemeAppearance::light);
}

// The card's border lies inside its outline, and the close button has no hover look.
TEST(DocumentLooksToastCard, TheBorderIsInsideTheCardAndTheCloseButtonIsPlain) {
    UiHarness harness({.language = "en-US"});
    ui::LightNotificationCard card({"id", LightNotificationKind::info, "Saved"});
    card.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&card));
    // The card is rendered into a recorder of painted paths instead of an image, so the border can
    // be checked by its geometry and not by pixels.
    test::PaintedPaths paths(card.size());
    card.render(&paths);
    const QRectF outline = QRectF(card.rect()).adjusted(12, 12, -12, -12);  // inside the shadow's room
    // True when a stroked path is among those reported for the given bounds; filled shapes such as
    // the card's background do not count.
    const auto strokedWithin = [&](const QRectF& bounds) {
        const auto found = paths.paintedWithin(bounds);
        return std::any_of(found.begin(), found.end(), [](const auto& p) { return p.stroked; });
    };
    // The two lookups differ by just 0.4 on each side: a stroke has to be found for the inset
    // rectangle and none for the outline itself.
    EXPECT_TRUE(strokedWithin(outline.adjusted(0.4, 0.4, -0.4, -0.4)));
    EXPECT_FALSE(strokedWithin(outline));
    QAbstractButton* close = nullptr;
    for (auto* button : card.findChildren<QAbstractButton*>())
        if (button->objectName() == "notification.light.close") close = button;
    ASSERT_TRUE(close);
    // The button as it looks before the pointer enters, kept for the comparison at the end.
    const QImage clear = close->grab().toImage();
    // The enter event is made by hand and sent straight to the button, so the result does not
    // depend on where the real pointer is.
    QEnterEvent enter(QPointF(3, 3), QPointF(3, 3), close->mapToGlobal(QPointF(3, 3)));
    QApplication::sendEvent(close, &enter);
    UiHarness::settle();
    // Pixel for pixel the same: even a faint hover background would fail here.
    EXPECT_EQ(close->grab().toImage(), clear);
}

// Runs each parameterised test once per language. The suffix is spelled out because test names may
// hold only letters, digits and underscores, which rules out the hyphen in "zh-Hans".
INSTANTIATE_TEST_SUITE_P(Languages, DocumentLooks,
                         ::testing::Values(Look{"en-US", "en",
                                                {"Saved", "Moved 3 files to the trash", "Link layout optimised",
                                                 "Favourite not added right now"}},
                                           Look{"zh-Hans-CN", "zh-Hans",
                                                {"已保存", "已将 3 个文件移到回收站", "连接布局已优化",
                                                 "分享包因密码错误次数过多已锁定，请重置分享"}}),
                         [](const auto& info) { return info.param.code == "en" ? "English" : "SimplifiedChinese"; });

}  // namespace
}  // namespace tessaril
