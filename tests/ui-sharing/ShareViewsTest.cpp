// The share pages offscreen over a real vault and the real shell facet, with a fake clock for the cards'
// countdown: the pure rules as tables, then the cards, the drawer, the create dialog (its QR code decoded by
// zbarimg) and the sharing menu. grab() PNGs go to test-artifacts/ui-sharing/ (light and dark, en and
// zh-Hans).

#include <gtest/gtest.h>

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDropEvent>
#include <QEnterEvent>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLayout>
#include <QTransform>
#include <QLineEdit>
#include <QListView>
#include <QPointer>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabBar>
#include <QSignalSpy>
#include <QTest>
#include <QHeaderView>
#include <QToolButton>
#include <QTreeWidget>

#include <cstdio>
#include <set>
#include <filesystem>
#include <fstream>

#include "app/sharing/ShareCover.hpp"
#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "platform/Process.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/ui-sharing/DecodeQR.hpp"
#include "tests/ui-sharing/ShareViewsFixture.hpp"
#include "tests/support/TempDir.hpp"
#include "thumbnails/ThumbnailService.hpp"
#include "ui/kit/AccessibilityPrefs.hpp"
#include "ui/kit/ButtonStyles.hpp"
#include "ui/kit/SpringMotion.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/sharing/ShareAccessHistoryList.hpp"
#include "ui/sharing/ShareContentTabBar.hpp"
#include "ui/sharing/ShareCreationBrowser.hpp"
#include "ui/sharing/ShareNameBubble.hpp"
#include "ui/sharing/ShareNodeTiles.hpp"
#include "ui/sharing/ShareViews.hpp"
#include "ui/kit/VisibleRowList.hpp"
#include "ui/sharing/ShareRootPicker.hpp"
#include "ui/window/ModalClose.hpp"
#include "ui/window/PageViews.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string zh(const char* key) { return L10n::localizedString(key, "zh-Hans"); }

// How many pixels of a picture lie within 40 of a colour in each channel.
int pixelsNear(const QImage& picture, const QColor& colour) {
    const QImage image = picture.convertToFormat(QImage::Format_RGB32);
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (std::abs(c.red() - colour.red()) < 40 && std::abs(c.green() - colour.green()) < 40 &&
                std::abs(c.blue() - colour.blue()) < 40)
                ++count;
        }
    return count;
}

SharePackageSummary package(std::string state, ShareTime expires) {
    SharePackageSummary p;
    p.id = "6f1c8a0e-1111-4222-8333-444455556666";
    p.publicToken = "token";
    p.name = "Trip";
    p.state = std::move(state);
    p.expiresAt = expires;
    return p;
}

// MARK: Pure rules

class ShareRules : public ::testing::Test {
protected:
    void SetUp() override {
        environment.useXdgSandbox(root.path());
        platform::SettingsStore::standard()->set("appLanguage", "zh-Hans-CN");
    }
    test::TempDir root;
    test::ScopedEnvironment environment;
    ShareTime now = std::chrono::system_clock::now();
};

TEST_F(ShareRules, HostileNamesGiveTheirMessages) {
    std::string cjk;
    for (int i = 0; i < 121; ++i) cjk += "字";
    std::vector<SharePackageSummary> existing{package("sharing", now + 1h)};
    existing[0].name = "Café";
    const std::string invalid = zh("名称只能包含文字、数字、Emoji 和词间单个空格，不能包含标点或特殊符号。");
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"   ", zh("请输入分享包名称。")},
        {"a  b", invalid},
        {"a-b", invalid},
        {"a\tb", invalid},
        {"a\u202Eb", invalid},
        {cjk, zh("分享包名称最多 120 个字符。")},
        {cjk.substr(0, cjk.size() - 3), std::nullopt},
        {"cafe", zh("已有同名分享包，请换一个名称。")},
        {"CAFÉ", zh("已有同名分享包，请换一个名称。")},
        {"  Holiday 2024 ", std::nullopt},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(shareNameError(name, existing), expected) << name;
}

TEST_F(ShareRules, DuplicateNamesFoldTheLetterIAsTheLocaleDoes) {
    std::vector<SharePackageSummary> existing{package("sharing", now + 1h)};
    existing[0].name = "Kilim";
    const std::optional<std::string> duplicate = zh("已有同名分享包，请换一个名称。");
    struct Row {
        const char* locale;
        const char* name;
        std::optional<std::string> expected;
    };
    const std::vector<Row> rows = {
        {"en_US.UTF-8", "KILIM", duplicate},
        {"en_US.UTF-8", "K\u0130L\u0130M", duplicate},
        {"tr_TR.UTF-8", "KILIM", std::nullopt},  // dotless capital I folds to ı, not to i
        {"tr_TR.UTF-8", "K\u0130L\u0130M", duplicate},
        {"az_AZ.UTF-8", "KILIM", std::nullopt},
        {"tr_TR.UTF-8", "k\u0131l\u0131m", std::nullopt},
    };
    environment.unset("LC_ALL");
    for (const auto& row : rows) {
        environment.set("LC_CTYPE", row.locale);
        EXPECT_EQ(shareNameError(row.name, existing), row.expected) << row.locale << " " << row.name;
    }
}

TEST_F(ShareRules, SelectionLimitsAcceptTheBoundary) {
    const std::vector<std::pair<ShareSelectionMetrics, std::optional<std::string>>> cases = {
        {{10'000, 0, 1}, std::nullopt},
        {{10'001, 0, 1}, L10n::localizedString("share.selectionTooMany", "zh-Hans")},
        {{1, 107'374'182'400, 1}, std::nullopt},
        {{1, 107'374'182'401, 1}, L10n::localizedString("share.selectionTooLarge", "zh-Hans")},
        {{1, 0, 32}, std::nullopt},
        {{1, 0, 33}, L10n::localizedString("share.selectionTooDeep", "zh-Hans")},
        {{10'001, 107'374'182'401, 33}, L10n::localizedString("share.selectionTooMany", "zh-Hans")},
    };
    for (const auto& [metrics, expected] : cases) EXPECT_EQ(shareSelectionIssue(metrics), expected) << metrics.itemCount;
}

TEST_F(ShareRules, SelectionMetricsFromTheShellListsBeforeAPreview) {
    std::vector<VaultItem> items(3);
    items[0].managedPath = "inbox/A/b.md";
    items[0].sizeBytes = 10;
    items[1].managedPath = "inbox/A/deep/c.png";
    items[1].sizeBytes = 20;
    items[2].managedPath = "inbox/other.txt";
    items[2].sizeBytes = 99;
    const auto metrics = shareSelectionMetrics({}, {"inbox/A"}, {"inbox", "inbox/A", "inbox/A/deep"}, items);
    EXPECT_EQ(metrics.itemCount, 4);  // A, deep, b.md, c.png
    EXPECT_EQ(metrics.totalBytes, 30);
    EXPECT_EQ(metrics.depth, 3);
    EXPECT_EQ(outermostSharePaths({"inbox/A", "inbox/A/b.md", "inbox/B", "inbox/A"}),
              (std::set<std::string>{"inbox/A", "inbox/B"}));
}

// A value that makes no code (none at all, or more than a code can hold) shows the "qrcode" symbol at the
// size a symbol has without a font of its own, centred in the frame the caller gives.
TEST_F(ShareRules, AValueWithoutACodeShowsTheSymbolAtItsNaturalSizeCentred) {
    for (const std::string& value : {std::string(), std::string(4000, 'a')}) {
        SCOPED_TRACE(value.size());
        ShareQRCodeView view;
        view.resize(119, 119);
        view.setValue(value);
        QImage picture(view.size(), QImage::Format_ARGB32_Premultiplied);
        picture.fill(Qt::transparent);
        view.render(&picture, QPoint(), QRegion(), QWidget::DrawChildren);
        QRect drawn;
        for (int y = 0; y < picture.height(); ++y)
            for (int x = 0; x < picture.width(); ++x)
                if (picture.pixelColor(x, y).alpha() > 0) drawn |= QRect(x, y, 1, 1);
        ASSERT_FALSE(drawn.isEmpty());
        EXPECT_LE(std::max(drawn.width(), drawn.height()), 14);
        EXPECT_GE(std::max(drawn.width(), drawn.height()), 8);
        EXPECT_NEAR(drawn.center().x(), 59, 1.5);
        EXPECT_NEAR(drawn.center().y(), 59, 1.5);
    }
}

TEST_F(ShareRules, PickerEntriesFollowTheNamesFolderByFolder) {
    std::vector<std::pair<std::string, bool>> entries{{"inbox/Note 10.md", false}, {"inbox/b", true},
                                                      {"inbox/Note 2.md", false},  {"inbox/b/z.md", false},
                                                      {"inbox/c.md", false},       {"inbox/Note 2.md", false},
                                                      {"inbox/b/a.md", false}};
    sortSharePickerEntries(entries);
    std::vector<std::string> paths;
    for (const auto& [path, folder] : entries) paths.push_back(path);
    EXPECT_EQ(paths, (std::vector<std::string>{"inbox/b", "inbox/b/a.md", "inbox/b/z.md", "inbox/c.md",
                                               "inbox/Note 2.md", "inbox/Note 10.md"}));
}

TEST_F(ShareRules, RootPickerListsOneFolderMarksWhatThePackageHoldsAndLetsAFolderReplaceItsTicks) {
    const auto item = [](const std::string& path) {
        VaultItem value;
        value.managedPath = path;
        return value;
    };
    SharePackageNode held;
    held.managedPath = "inbox/A/y.pdf";
    ShareRootPickerState state({held});
    const std::vector<std::string> folders{"inbox", "inbox/A10", "inbox/A2", "inbox/A", "inbox/Reports", "inbox/Reports/2024"};
    const std::vector<VaultItem> items{item("inbox/b.pdf"), item("inbox/a10.pdf"), item("inbox/A/x.pdf"),
                                       item("inbox/A/y.pdf"), item("inbox/A/z.pdf"), item("inbox/Reports/2024/q1.pdf")};
    const auto listed = [&] {
        std::vector<std::string> paths;
        for (const auto& entry : state.visibleEntries(folders, items)) paths.push_back(entry.path);
        return paths;
    };
    // Folders first, digits by value; "inbox" itself is never listed; the filter looks at this folder only.
    EXPECT_EQ(listed(), (std::vector<std::string>{"inbox/A", "inbox/A2", "inbox/A10", "inbox/Reports", "inbox/a10.pdf", "inbox/b.pdf"}));
    const std::vector<std::pair<std::string, std::vector<std::string>>> filters{
        {"rep", {"inbox/Reports"}}, {"q1", {}}, {"A1", {"inbox/A10", "inbox/a10.pdf"}}};
    for (const auto& [text, expected] : filters) {
        state.searchText = text;
        EXPECT_EQ(listed(), expected) << text;
    }
    state.openFolder("inbox/Reports");
    EXPECT_EQ(state.searchText, "");
    state.goUp();
    EXPECT_EQ(state.currentDirectory, "inbox");

    // What the package holds: grey marks, not tickable; the folder above it stays open to tick the rest.
    struct Mark { std::string path; std::string symbol; bool accent; bool tickable; };
    const auto check = [&](const std::vector<Mark>& marks, const char* step) {
        for (const auto& mark : marks) {
            EXPECT_EQ(state.mark(mark.path), mark.symbol) << step << " " << mark.path;
            EXPECT_EQ(state.markIsAccent(mark.path), mark.accent) << step << " " << mark.path;
            EXPECT_EQ(state.canToggle(mark.path), mark.tickable) << step << " " << mark.path;
        }
    };
    EXPECT_EQ(state.inclusion("inbox/A"), ShareRootInclusion::partlyIncluded);
    check({{"inbox/A", "minus.square.fill", false, false},
           {"inbox/A/y.pdf", "checkmark.square.fill", false, false},
           {"inbox/A/x.pdf", "square", false, true}}, "held");
    state.toggle("inbox/A");
    EXPECT_TRUE(state.selectedPaths.empty());

    // A folder the package does not touch: two files inside, then the folder, which replaces them.
    state.toggle("inbox/Reports/2024/q1.pdf");
    check({{"inbox/Reports", "minus.square.fill", true, true}}, "inside");
    state.toggle("inbox/Reports");
    EXPECT_EQ(state.selectedPaths, (std::set<std::string>{"inbox/Reports"}));
    check({{"inbox/Reports/2024/q1.pdf", "checkmark.square.fill", true, false},
           {"inbox/Reports", "checkmark.square.fill", true, true}}, "folder");
    state.toggle("inbox/Reports/2024/q1.pdf");  // ticked through its folder: no change
    EXPECT_EQ(state.selectedPaths, (std::set<std::string>{"inbox/Reports"}));
    state.toggle("inbox/Reports");
    EXPECT_TRUE(state.selectedPaths.empty());
    check({{"inbox/Reports/2024/q1.pdf", "square", false, true}}, "unticked");

    // A folder node that is complete and explicit holds everything below it.
    SharePackageNode folder;
    folder.managedPath = "inbox/A2";
    folder.isDirectory = true;
    SharePackageNode partial = folder;
    partial.managedPath = "inbox/A10";
    partial.isComplete = false;
    const ShareRootPickerState withFolders({folder, partial});
    EXPECT_EQ(withFolders.inclusion("inbox/A2"), ShareRootInclusion::included);
    EXPECT_EQ(withFolders.inclusion("inbox/A10"), ShareRootInclusion::partlyIncluded);
    EXPECT_EQ(withFolders.inclusion("inbox/A"), ShareRootInclusion::notIncluded);
}

TEST_F(ShareRules, DefaultNameCollisionsAppendANumber) {
    const auto base = defaultShareName(now, {});
    std::vector<SharePackageSummary> existing{package("sharing", now + 1h)};
    existing[0].name = base;
    EXPECT_EQ(defaultShareName(now, existing), base + " 2");
    existing.push_back(existing[0]);
    existing[1].name = base + " 2";
    EXPECT_EQ(defaultShareName(now, existing), base + " 3");
}

TEST_F(ShareRules, CardStatusPauseControlAndCopyByState) {
    struct Case {
        SharePackageSummary package;
        bool hasAddress;
        std::string status;
        bool green;
        bool remaining;
        bool pending;
        std::string pauseTitle;
        bool pauseEnabled;
        std::string tooltip;
        std::string refusal;
    };
    auto locked = package("locked", now + 1h);
    const std::vector<Case> cases = {
        {package("sharing", now + 1h), true, zh("分享中"), true, true, true, zh("share.pauseAction"), true, zh("停止分享"), ""},
        {package("sharing", now + 1h), false, zh("分享服务未就绪"), false, true, true, zh("share.pauseAction"), true,
         zh("停止分享"), zh("分享服务暂不可用")},
        {package("sharing", now - 1s), true, zh("已过期"), false, false, false, zh("share.resumeAction"), false,
         zh("请先重置有效期"), zh("此分享已过期，请先重置该分享，再复制分享信息")},
        {locked, true, zh("已锁定"), false, true, false, zh("share.resumeAction"), false, zh("恢复分享"),
         zh("此分享已锁定，请重置后重新开启")},
        {package("stopped", now + 1h), true, zh("已停止"), false, true, false, zh("share.resumeAction"), true,
         zh("恢复分享"), zh("此分享已停止，恢复分享后可继续访问")},
        {package("stopped", now - 1s), true, zh("已过期"), false, false, false, zh("share.resumeAction"), false,
         zh("请先重置有效期"), zh("此分享已过期，请先重置该分享，再复制分享信息")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.package.state + (c.hasAddress ? " with address" : " without address"));
        const auto status = shareCardStatus(c.package, c.hasAddress, 2, now);
        EXPECT_EQ(status.text, c.status);
        EXPECT_EQ(status.green, c.green);
        EXPECT_EQ(status.remaining.has_value(), c.remaining);
        EXPECT_EQ(status.pending.has_value(), c.pending);
        const auto control = sharePauseControl(c.package, now);
        EXPECT_EQ(control.title, c.pauseTitle);
        EXPECT_EQ(control.enabled, c.pauseEnabled);
        EXPECT_EQ(control.tooltip, c.tooltip);
        const std::string url = c.hasAddress ? "http://192.168.77.1:49821/share/token" : "";
        EXPECT_EQ(canCopyShareInfo(c.package, url, now), c.refusal.empty());
        if (!c.refusal.empty()) EXPECT_EQ(shareCopyRefusal(c.package, now), c.refusal);
    }
    auto coded = package("sharing", now + 1h);
    coded.requiresPassword = true;
    coded.pin = "Ab3dE9";
    const std::string link = "http://192.168.77.1:49821/share/token";
    // The code's template wraps the whole link line, so the link keeps its own label once.
    const struct {
        const char* language;
        std::string withCode;
        std::string linkOnly;
    } clipboardCases[] = {
        {"zh-Hans-CN", "链接：" + link + "\n访问密码：Ab3dE9", "链接：" + link},
        {"zh-Hant-TW", "連結：" + link + "\n存取密碼：Ab3dE9", "連結：" + link},
        {"en-US", "Link: " + link + "\nAccess code: Ab3dE9", "Link: " + link},
    };
    for (const auto& c : clipboardCases) {
        platform::SettingsStore::standard()->set("appLanguage", std::string(c.language));
        coded.pin = "Ab3dE9";
        EXPECT_EQ(shareClipboardText(coded, link), c.withCode) << c.language;
        coded.pin.reset();  // a code required but unknown: the link alone
        EXPECT_EQ(shareClipboardText(coded, link), c.linkOnly) << c.language;
    }
    EXPECT_FALSE(canCopyShareInfo(package("sharing", now + 1h), "ftp://host/share/token", now));
}

TEST_F(ShareRules, QRImagesHaveAQuietZoneAndRefuseNothing) {
    auto image = shareQRImage("http://192.168.77.1:49821/share/abc");
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), image->height());
    for (int i = 0; i < image->width(); ++i) {
        EXPECT_EQ(image->pixelColor(i, 0), QColor(Qt::white));
        EXPECT_EQ(image->pixelColor(3, i), QColor(Qt::white));
    }
    EXPECT_EQ(image->pixelColor(4, 4), QColor(Qt::black));  // the finder pattern's corner
    EXPECT_FALSE(shareQRImage(""));
}

// The access history keeps its rows' date, time and detail texts in the language they were formatted in until
// the app's language changes; then every row is formatted again and the views are told.
TEST_F(ShareRules, TheAccessHistoryFormatsItsRowsAgainWhenTheLanguageChanges) {
    ShareAccessHistoryList list;
    SharePackageAccessEvent event{"e1", now, "192.168.77.2", "download", 1500, 2'048'000};
    list.eventModel()->setEvents({event});
    const QModelIndex row = list.eventModel()->index(0);
    const QString chinese = row.data(ShareAccessEventModel::detailRole).toString();
    EXPECT_EQ(chinese.toStdString(), event.detailText());
    platform::SettingsStore::standard()->set("appLanguage", "en-US");
    const std::string english = event.detailText();
    ASSERT_NE(english, chinese.toStdString());
    EXPECT_EQ(row.data(ShareAccessEventModel::detailRole).toString(), chinese);  // kept until told
    QSignalSpy changed(list.eventModel(), &QAbstractItemModel::dataChanged);
    QEvent change(QEvent::LanguageChange);
    QApplication::sendEvent(&list, &change);
    EXPECT_EQ(row.data(ShareAccessEventModel::detailRole).toString().toStdString(), english);
    EXPECT_EQ(row.data(ShareAccessEventModel::dateRole).toString().toStdString(), shareDateText(now));
    EXPECT_EQ(row.data(ShareAccessEventModel::timeRole).toString().toStdString(), shareTimeText(now));
    EXPECT_EQ(list.eventModel()->rowCount(), 1);
    EXPECT_EQ(changed.count(), 1);
}

TEST_F(ShareRules, CoversDrawAtMostEightRootsAtScaleTwo) {
    auto node = [](int i, bool folder) {
        SharePackageNode n;
        n.id = "node-" + std::to_string(i);
        n.name = "n" + std::to_string(i);
        n.isDirectory = folder;
        return n;
    };
    QImage thumbnail(60, 42, QImage::Format_RGB32);
    thumbnail.fill(QColor(20, 160, 80));
    std::vector<SharePackageNode> nine;
    for (int i = 0; i < 9; ++i) nine.push_back(node(i, i == 4));
    const std::vector<std::pair<std::size_t, QSize>> cases = {{9, {448, 132}}, {8, {448, 132}}, {1, {168, 132}}};
    for (const auto& [count, size] : cases) {
        std::vector<SharePackageNode> roots(nine.begin(), nine.begin() + static_cast<long>(count));
        auto cover = renderShareCover(roots, {{"node-0", thumbnail}});
        ASSERT_TRUE(cover) << count;
        EXPECT_EQ(cover->size(), size) << count;
    }
    EXPECT_FALSE(renderShareCover({}, {}));
    // The first tile carries the thumbnail's green near its centre (12 + 30, 12 + 3 + 21 points, at scale 2).
    const auto one = renderShareCover({nine[0]}, {{"node-0", thumbnail}});
    const QColor middle = one->pixelColor(2 * 42, 2 * 36);
    EXPECT_GT(middle.green(), 120);
    EXPECT_LT(middle.red(), 80);
}

// A tile's shadow is cast by what the tile draws: a thumbnail casts a card's, a document tile only its
// symbol's and hairline's, and the document tile itself is clear around the symbol.
TEST_F(ShareRules, CoverTilesCastTheShadowOfWhatTheyDraw) {
    SharePackageNode file;
    file.id = "file";
    QImage thumbnail(60, 42, QImage::Format_RGB32);
    thumbnail.fill(QColor(20, 160, 80));
    const auto pictured = renderShareCover({file}, {{"file", thumbnail}});
    const auto plain = renderShareCover({file}, {});
    ASSERT_TRUE(pictured && plain);
    // The tile's centre is (42, 36) points; it is turned 15° clockwise about it.
    const auto at = [](double x, double y) {
        const QPointF p = QTransform().translate(42, 36).rotate(15).map(QPointF(x, y));
        return QPoint(qRound(2 * p.x()), qRound(2 * p.y()));
    };
    // 20 points left of the centre: inside the tile, away from the symbol and the edge.
    EXPECT_EQ(plain->pixelColor(at(-20, 0)).alpha(), 0);
    EXPECT_EQ(pictured->pixelColor(at(-20, 0)).alpha(), 255);
    // Two points below the bottom edge, under the middle: a thumbnail's shadow is well above a hairline's.
    const int pictureShadow = pictured->pixelColor(at(0, 23)).alpha();
    const int plainShadow = plain->pixelColor(at(0, 23)).alpha();
    EXPECT_GT(pictureShadow, 12);
    EXPECT_LT(plainShadow, pictureShadow / 3) << plainShadow << " " << pictureShadow;
    // Beyond the shadow's reach nothing is drawn.
    EXPECT_EQ(pictured->pixelColor(at(0, 28)).alpha(), 0);

    // The hairline inside the tile's edge is the appearance's primary text colour: light on a dark palette,
    // dark on a light one.
    const QPalette before = QGuiApplication::palette();
    for (const auto& [text, light] : {std::pair{QColor(235, 235, 240), true}, std::pair{QColor(28, 28, 30), false}}) {
        QPalette colours = before;
        colours.setColor(QPalette::WindowText, text);
        QGuiApplication::setPalette(colours);
        const auto drawn = renderShareCover({file}, {});
        ASSERT_TRUE(drawn);
        const QColor edge = drawn->pixelColor(at(-29.6, 0));
        EXPECT_GT(edge.alpha(), 0) << light;
        if (light) EXPECT_GT(edge.red(), 60) << edge.name(QColor::HexArgb).toStdString();
        else EXPECT_LT(edge.red(), 40) << edge.name(QColor::HexArgb).toStdString();
    }
    QGuiApplication::setPalette(before);
}

// A tile without a picture shows the kit's "doc" symbol at 17 points in the appearance's secondary text
// colour, put in place when the sharing pages are registered; a folder tile shows the folder icon whatever
// pictures it is given, and a cover composed without pictures draws folder icons on its folder tiles.
TEST_F(ShareRules, TilesWithoutAPictureShowTheKitsDocumentSymbolAndFoldersTheirIcon) {
    setShareDocumentSymbol(nullptr);
    registerSharePages();
    const QRectF tile(0, 0, 60, 42);
    const auto draw = [&](const std::function<void(QPainter&)>& paint) {
        QImage image(120, 84, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(2);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        paint(painter);
        painter.end();
        return image;
    };
    const QImage symbol = draw([&](QPainter& painter) {
        QPainterPath clip;
        clip.addRoundedRect(tile, 9, 9);
        painter.setClipPath(clip);
        Symbols::paint(painter, tile, "doc", 17, ui::palette::secondaryText());
    });
    SharePackageNode file;
    file.id = "file";
    SharePackageNode folder = file;
    folder.isDirectory = true;
    QImage green(60, 42, QImage::Format_RGB32);
    green.fill(QColor(20, 160, 80));
    const QImage none;
    const QImage folderIcon = draw([&](QPainter& painter) { paintShareTile(painter, tile, folder, nullptr); });
    ASSERT_GT(folderIcon.pixelColor(60, 42).alpha(), 0) << "the folder icon covers the tile's centre";
    struct Row {
        const char* what;
        const SharePackageNode* node;
        const QImage* picture;
        const QImage* expected;
    };
    const std::vector<Row> rows = {
        {"file without a picture", &file, nullptr, &symbol},
        {"file whose picture did not decode", &file, &none, &symbol},
        {"folder given a picture", &folder, &green, &folderIcon},
    };
    for (const auto& row : rows) {
        const QImage drawn = draw([&](QPainter& painter) { paintShareTile(painter, tile, *row.node, row.picture); });
        EXPECT_EQ(drawn, *row.expected) << row.what;
    }
    // The symbol is visible, in the secondary colour.
    int inked = 0;
    QColor strongest(0, 0, 0, 0);
    for (int y = 0; y < symbol.height(); ++y)
        for (int x = 0; x < symbol.width(); ++x) {
            const QColor pixel = symbol.pixelColor(x, y);
            if (pixel.alpha() > 60) ++inked;
            if (pixel.alpha() > strongest.alpha()) strongest = pixel;
        }
    EXPECT_GT(inked, 40);
    const QColor secondary = ui::palette::secondaryText();
    EXPECT_NEAR(strongest.red(), secondary.red(), 12);
    EXPECT_NEAR(strongest.blue(), secondary.blue(), 12);
    // A cover composed with an empty map: the folder tile at the centre carries the icon, not a clear tile.
    const auto cover = renderShareCover({folder}, {});
    ASSERT_TRUE(cover);
    EXPECT_EQ(cover->pixelColor(2 * 42, 2 * 36), folderIcon.pixelColor(60, 42));
}

// The cover cache: a path without a file gives nothing and caches nothing; once the file is there it is read,
// and afterwards served from the cache even when the file goes away.
TEST_F(ShareRules, CoverImagesAreReadOnceTheFileExistsAndThenKept) {
    const auto file = root.path() / "cover.png";
    EXPECT_FALSE(loadShareCoverImage(file));
    QImage picture(8, 6, QImage::Format_ARGB32);
    picture.fill(QColor(200, 30, 30));
    ASSERT_TRUE(picture.save(QString::fromStdString(file.string()), "PNG"));
    const auto read = loadShareCoverImage(file);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->size(), QSize(8, 6));
    EXPECT_EQ(read->devicePixelRatio(), 2);
    fs::remove(file);
    const auto kept = loadShareCoverImage(file);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->pixelColor(0, 0), QColor(200, 30, 30));
}

// The card takes clicks in its rounded shape only: a click in a transparent corner runs nothing, a click on
// any edge or inside does; only the left button counts.
TEST_F(ShareRules, TheCardTakesClicksInItsRoundedShapeOnly) {
    AppShellState shell(nullptr, false);
    SharePackageCard card(shell);
    card.setFixedSize(600, 84);
    card.update(package("sharing", now + 1h), false, now);
    int actions = 0;
    card.action = [&] { ++actions; };
    struct Row {
        QPoint at;
        Qt::MouseButton button;
        bool runs;
    };
    const std::vector<Row> rows = {
        {{1, 1}, Qt::LeftButton, false},     {{598, 1}, Qt::LeftButton, false},
        {{1, 82}, Qt::LeftButton, false},    {{598, 82}, Qt::LeftButton, false},
        {{3, 3}, Qt::LeftButton, false},     {{300, 1}, Qt::LeftButton, true},
        {{1, 42}, Qt::LeftButton, true},     {{300, 82}, Qt::LeftButton, true},
        {{16, 16}, Qt::LeftButton, true},    {{60, 42}, Qt::LeftButton, true},
        {{60, 42}, Qt::RightButton, false},
    };
    for (const auto& row : rows) {
        actions = 0;
        QTest::mouseClick(&card, row.button, Qt::NoModifier, row.at);
        EXPECT_EQ(actions, row.runs ? 1 : 0) << row.at.x() << "," << row.at.y();
    }
}

// The card's live stack: a document tile is clear around its symbol, so the card shows through it, and the
// stack's shadow lies only around what the tiles draw.
TEST_F(ShareRules, TheLiveStackShowsTheCardThroughADocumentTile) {
    AppShellState shell(nullptr, false);
    SharePackageCard card(shell);
    card.setFixedSize(600, 84);
    SharePackageSummary shared = package("sharing", now + 1h);
    SharePackageNode file;
    file.id = "file";
    file.name = "notes.txt";
    file.managedPath = "inbox/notes.txt";
    shared.roots = {file};
    card.update(shared, false, now);
    ASSERT_FALSE(card.showsCover());
    const QImage picture = card.grab().toImage();
    // The first tile: 60 × 42 at (16, 21 + 3), turned 15° about its centre (46, 45); 20 points left of the
    // centre lies inside it, away from the symbol and the edge.
    const QPointF inside = QTransform().translate(46, 45).rotate(15).map(QPointF(-20, 0));
    const qreal ratio = picture.devicePixelRatio();
    const QColor seen = picture.pixelColor(qRound(inside.x() * ratio), qRound(inside.y() * ratio));
    const QColor card_ = card.backgroundColor();
    EXPECT_LE(std::abs(seen.red() - card_.red()), 2) << seen.name().toStdString();
    EXPECT_LE(std::abs(seen.green() - card_.green()), 2);
    EXPECT_LE(std::abs(seen.blue() - card_.blue()), 2);
}

// MARK: Views over a real vault

using test::decodeQR;
using share_test::ShareViews;
using share_test::sourceDir;

TEST_P(ShareViews, EmptyPageThenCardsLivePausedAndExpired) {
    SharePackagesPage page(*shell, &clock);
    page.resize(980, 640);
    page.show();
    settle();
    EXPECT_TRUE(find(&page, "shares.empty")->isVisible());
    save(&page, "shares-empty");

    const auto live = create("Summer photos", {"inbox/beach.png", "inbox/sunset.png", "inbox/Projects"});
    const auto paused = create("A package with a very long name that must be cut before the status column begins",
                               {"inbox/sunset.png"});
    const auto soon = create("Short lived", {"inbox/beach.png"}, std::nullopt, 600);
    shell->stopSharePackage(paused.id);
    settle();
    page.tick();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->shareJobsRunning == 0; }, 60000));  // covers
    page.tick();
    EXPECT_FALSE(find(&page, "shares.empty")->isVisible());
    auto* card = find<SharePackageCard>(&page, QString::fromStdString("shares.card." + soon.id));
    ASSERT_TRUE(card);
    EXPECT_EQ(card->status().text, L10n::localizedString("分享中", L10n::currentLanguageCode()));
    EXPECT_TRUE(card->status().green);
    // The cover of the first card was written for its manifest version.
    EXPECT_TRUE(fs::exists(*store->shareCoverURL(live.id, 1)));
    save(&page, "shares-cards");

    // Hover tints an unselected card; the selected fill wins over it.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(card, &enter);
    EXPECT_TRUE(card->isHovered());
    EXPECT_EQ(card->backgroundColor(), palette::withOpacity(palette::primaryText(), 0.015));
    card->update(card->package(), true, clock.now());
    EXPECT_EQ(card->backgroundColor(), palette::withOpacity(palette::themeControlFillColor(), 0.55));
    card->update(card->package(), false, clock.now());
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(card, &leave);
    EXPECT_FALSE(card->isHovered());
    EXPECT_EQ(card->backgroundColor(), palette::themeChromeColor());

    // One second after the expiry, before the ticker redraws the card, a copy is already refused: the 7 s
    // warning toast, the clipboard untouched.
    clock.setNow(soon.expiresAt + 1s);
    QApplication::clipboard()->setText("before");
    auto* copy = find<ShareCopyInfoButton>(card, "shares.card.copy");
    ASSERT_TRUE(copy);
    copy->click();
    EXPECT_EQ(QApplication::clipboard()->text(), "before");
    const auto& toasts = shell->lightNotificationCenter().visibleNotifications();
    ASSERT_FALSE(toasts.empty());
    EXPECT_EQ(toasts.back().text,
              L10n::localizedString("此分享已过期，请先重置该分享，再复制分享信息", L10n::currentLanguageCode()));
    EXPECT_EQ(toasts.back().duration, 7);
    EXPECT_EQ(page.selectedID(), std::optional<std::string>(soon.id));

    // With the tick the short-lived card turns orange and expired, though its state says sharing.
    page.tick();
    EXPECT_EQ(card->status().text, L10n::localizedString("已过期", L10n::currentLanguageCode()));
    EXPECT_FALSE(card->status().green);
    EXPECT_FALSE(card->status().remaining);
    save(&page, "shares-cards-expired");

    // Copying a live card puts the link on the clipboard.
    auto* liveCard = find<SharePackageCard>(&page, QString::fromStdString("shares.card." + live.id));
    find<ShareCopyInfoButton>(liveCard, "shares.card.copy")->click();
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(),
              shareClipboardText(liveCard->package(), *shell->shareLinkURL(live.id)));

    // The status reads in the system green while live and in the system orange once expired.
    const auto pixelsOf = [](const QImage& picture, const QColor& colour) {
        const QImage image = picture.convertToFormat(QImage::Format_RGB32);
        int count = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                if (std::abs(c.red() - colour.red()) <= 3 && std::abs(c.green() - colour.green()) <= 3 &&
                    std::abs(c.blue() - colour.blue()) <= 3)
                    ++count;
            }
        return count;
    };
    ASSERT_TRUE(liveCard->status().green);
    EXPECT_GT(pixelsOf(liveCard->grab().toImage(), QColor(52, 199, 89)), 5);
    EXPECT_GT(pixelsOf(card->grab().toImage(), QColor(255, 149, 0)), 5);
}

TEST_P(ShareViews, WithReduceMotionTheDrawerStandsAtItsPlaceAtOnce) {
    AccessibilityPrefs::shared().setReduceMotion(true);
    SharePackagesPage page(*shell, &clock);
    page.resize(1100, 720);
    page.show();
    const auto shared = create("Still", {"inbox/beach.png"}, "Ab3dE9");
    page.openDrawer(shared.id);
    QCoreApplication::processEvents();
    auto* drawer = page.drawer();
    EXPECT_EQ(drawer->geometry().right(), page.rect().right());
    // It fades in where it stands, and paints directly once the fade is over.
    EXPECT_TRUE(page.isAnimating());
    EXPECT_TRUE(qobject_cast<QGraphicsOpacityEffect*>(drawer->graphicsEffect()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page.isAnimating(); }, 5000));
    EXPECT_FALSE(drawer->graphicsEffect());
    const QRect open = drawer->geometry();
    // A close fades it out in place too; the glass goes at once, without the pause of a slide.
    page.closeDrawer();
    QCoreApplication::processEvents();
    EXPECT_EQ(drawer->geometry(), open);
    EXPECT_TRUE(drawer->isVisible());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page.isAnimating(); }, 5000));
    EXPECT_FALSE(drawer->isVisible());
    EXPECT_FALSE(find(&page, "shares.glass")->isVisible());
    AccessibilityPrefs::shared().setReduceMotion(false);
}

// The drawer opens on a spring (response 0.28 s, damping 0.88) and closes on an ease-in-out of 0.28 s; with
// reduce motion it fades in on an ease-out and out on an ease-in-out, both 0.12 s. The glass always fades on an
// ease-out, 0.18 s (0.12 s with reduce motion).
TEST_P(ShareViews, TheDrawerAndGlassMoveOnTheirCurves) {
    const auto shared = create("Motion", {"inbox/beach.png"}, "Ab3dE9");
    const SpringMotion spring{0.28, 0.88};
    QEasingCurve springCurve(QEasingCurve::Custom);
    springCurve.setCustomType([](qreal f) {
        const SpringMotion s{0.28, 0.88};
        return f >= 1 ? 1.0 : s.progress(f * s.settleSeconds());
    });
    const auto sameCurve = [](const QEasingCurve& a, const QEasingCurve& b) {
        for (double f = 0.05; f < 1; f += 0.05)
            if (std::abs(a.valueForProgress(f) - b.valueForProgress(f)) > 1e-4) return false;
        return true;
    };
    struct Case {
        bool reduceMotion;
        bool open;
        int drawerMilliseconds;
        QEasingCurve drawerCurve;
    };
    const int springMilliseconds = static_cast<int>(std::lround(spring.settleSeconds() * 1000));
    const std::vector<Case> cases{{false, true, springMilliseconds, springCurve},
                                  {false, false, 280, easeInOutCurve()},
                                  {true, true, 120, easeOutCurve()},
                                  {true, false, 120, easeInOutCurve()}};
    for (const auto& c : cases) {
        AccessibilityPrefs::shared().setReduceMotion(c.reduceMotion);
        SharePackagesPage page(*shell, &clock);
        page.resize(1100, 720);
        page.show();
        if (!c.open) {
            page.openDrawer(shared.id);
            ASSERT_TRUE(QTest::qWaitFor([&] { return !page.isAnimating(); }, 10000));
            page.closeDrawer();
        } else {
            page.openDrawer(shared.id);
        }
        QPropertyAnimation* drawerMotion = nullptr;
        QPropertyAnimation* glassMotion = nullptr;
        const auto look = [&] {
            for (auto* animation : page.findChildren<QPropertyAnimation*>()) {
                if (animation->state() != QAbstractAnimation::Running) continue;
                const bool onDrawer = animation->targetObject() == page.drawer() ||
                                      (page.drawer()->graphicsEffect() &&
                                       animation->targetObject() == page.drawer()->graphicsEffect());
                (onDrawer ? drawerMotion : glassMotion) = animation;
            }
            return drawerMotion && glassMotion;
        };
        // The glass goes a moment after the drawer starts closing.
        ASSERT_TRUE(QTest::qWaitFor(look, 5000)) << c.reduceMotion << c.open;
        EXPECT_EQ(drawerMotion->duration(), c.drawerMilliseconds) << c.reduceMotion << c.open;
        EXPECT_TRUE(sameCurve(drawerMotion->easingCurve(), c.drawerCurve)) << c.reduceMotion << c.open;
        EXPECT_EQ(glassMotion->duration(), c.reduceMotion ? 120 : 180) << c.reduceMotion << c.open;
        EXPECT_TRUE(sameCurve(glassMotion->easingCurve(), easeOutCurve())) << c.reduceMotion << c.open;
        ASSERT_TRUE(QTest::qWaitFor([&] { return !page.isAnimating(); }, 10000));
    }
    AccessibilityPrefs::shared().setReduceMotion(false);
}

// Escape dismisses the drawer's confirmation without its action; a value's copy button confirms in place.
TEST_P(ShareViews, EscapeDismissesTheConfirmationAndACopyButtonSaysCopiedForAMoment) {
    const auto shared = create("Escape", {"inbox/beach.png"}, "Ab3dE9");
    SharePackagesPage page(*shell, &clock);
    ASSERT_TRUE(showDrawer(page, shared.id));
    auto* drawer = page.drawer();
    const auto token = shell->sharePackages()[0].publicToken;
    for (const bool reset : {true, false}) {
        if (reset) drawer->askReset(600);
        else drawer->askDelete();
        auto* panel = find(drawer, "shares.confirm");
        ASSERT_TRUE(panel);
        ASSERT_TRUE(panel->isVisible());
        // 确认 comes before 取消 in both questions.
        panel->layout()->activate();
        EXPECT_LT(find(drawer, "shares.confirm.ok")->x(), find(drawer, "shares.confirm.cancel")->x()) << reset;
        // 确认 is the destructive answer in both.
        auto* confirmButton = find<KitButton>(drawer, "shares.confirm.ok");
        ASSERT_TRUE(confirmButton) << reset;
        EXPECT_EQ(confirmButton->style(), ButtonStyle::destructive) << reset;
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : panel, Qt::Key_Escape);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !find(drawer, "shares.confirm"); }, 10'000)) << reset;
        settle();
        ASSERT_EQ(shell->sharePackages().size(), 1u);
        EXPECT_EQ(shell->sharePackages()[0].publicToken, token);
    }

    const auto code = L10n::currentLanguageCode();
    auto* copyCode = find<ShareCopyButton>(drawer, "shares.drawer.copyCode");
    ASSERT_TRUE(copyCode);
    QApplication::clipboard()->setText("before");
    copyCode->click();
    EXPECT_EQ(QApplication::clipboard()->text(), "Ab3dE9");
    EXPECT_TRUE(copyCode->isCopied());
    EXPECT_EQ(attachedTooltip(copyCode).toStdString(), L10n::localizedString("已复制", code));
    EXPECT_EQ(copyCode->accessibleName().toStdString(), L10n::localizedString("已复制", code));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !copyCode->isCopied(); }, 5000));
    EXPECT_EQ(attachedTooltip(copyCode).toStdString(), L10n::localizedString("复制访问密码", code));
    EXPECT_EQ(copyCode->accessibleName().toStdString(), L10n::localizedString("复制访问密码", code));

    // The icon button look: nothing behind the symbol at rest, a faint rounded fill under the pointer and a
    // stronger one while pressed. The point sits inside the rounded square, away from the symbol.
    const QPoint edge(3, 14);
    const auto drawnAtEdge = [copyCode, edge] {
        QImage image(copyCode->size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        copyCode->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        return image.pixelColor(edge).alpha();
    };
    EXPECT_EQ(copyCode->size(), QSize(28, 28));
    EXPECT_EQ(drawnAtEdge(), 0) << "no chrome at rest";
    QEnterEvent enter(QPointF(14, 14), QPointF(14, 14), copyCode->mapToGlobal(QPointF(14, 14)));
    QCoreApplication::sendEvent(copyCode, &enter);
    const int hovered = drawnAtEdge();
    EXPECT_GT(hovered, 0) << "the hover fill";
    EXPECT_LT(hovered, 40) << "a faint fill";
    copyCode->setDown(true);
    EXPECT_GT(drawnAtEdge(), hovered) << "the pressed fill";
    copyCode->setDown(false);
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(copyCode, &leave);
    EXPECT_EQ(drawnAtEdge(), 0);
}

// Reordering by drag takes only a row dragged from the list, previews only a real move and marks its gap.
TEST_P(ShareViews, AContentsDropTakesOnlyARowDraggedFromTheListAndMarksTheGap) {
    const auto shared = create("Order", {"inbox/beach.png", "inbox/sunset.png", "inbox/Projects"});
    SharePackagesPage page(*shell, &clock);
    ASSERT_TRUE(showDrawer(page, shared.id));
    auto* drawer = page.drawer();
    auto* contents = find<QTreeWidget>(drawer, "shares.drawer.contents");
    ASSERT_EQ(contents->topLevelItemCount(), 3);
    const auto id = [&](int row) { return contents->topLevelItem(row)->data(0, Qt::UserRole).toString(); };
    const QString first = id(0), second = id(1), third = id(2);
    const auto point = [&](int row, bool lower) {
        const QRect r = contents->visualItemRect(contents->topLevelItem(row));
        return QPointF(r.center().x(), lower ? r.bottom() - 2 : r.top() + 2);
    };
    QMimeData data;
    data.setText(first);
    const auto move = [&](int row, bool lower) {
        QDragEnterEvent enter(point(row, lower).toPoint(), Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(contents->viewport(), &enter);
        QDragMoveEvent event(point(row, lower).toPoint(), Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(contents->viewport(), &event);
        return event.isAccepted();
    };
    const auto dropOn = [&](int row, bool lower) {
        QDropEvent event(point(row, lower), Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(contents->viewport(), &event);
    };
    const auto version = [&] { return shell->sharePackages()[0].manifestVersion; };
    const auto before = version();

    // Text from elsewhere, with no row of the list dragged, is refused and stores nothing.
    EXPECT_FALSE(move(1, true));
    dropOn(1, true);
    settle();
    EXPECT_EQ(version(), before);
    EXPECT_FALSE(drawer->orderDropPreview());

    // The first row dragged (as its drag starts) over the lower half of the second: the gap after the second.
    drawer->beginContentsDrag(first.toStdString());
    EXPECT_TRUE(move(1, true));
    ASSERT_TRUE(drawer->orderDropPreview());
    EXPECT_EQ(drawer->orderDropPreview()->targetID, second.toStdString());
    EXPECT_TRUE(drawer->orderDropPreview()->insertAfter);
    EXPECT_EQ(drawer->orderDropPreview()->boundaryIndex, 2);
    // The accent line lies at the bottom of the second row.
    const QRect secondRow = contents->visualItemRect(contents->topLevelItem(1));
    const QImage shown = contents->viewport()->grab().toImage();
    EXPECT_EQ(shown.pixelColor(QPoint(40, secondRow.bottom() - 1) * shown.devicePixelRatio()).rgb(), palette::accent().rgb());
    // The rows beside the gap ease half a row apart: the second up, the third down; the dragged first stays.
    EXPECT_TRUE(QTest::qWaitFor([&] { return drawer->contentsRowShift(second.toStdString()) == -23.5; }, 5'000));
    EXPECT_DOUBLE_EQ(drawer->contentsRowShift(second.toStdString()), -23.5);
    EXPECT_TRUE(QTest::qWaitFor([&] { return drawer->contentsRowShift(third.toStdString()) == 23.5; }, 5'000));
    EXPECT_DOUBLE_EQ(drawer->contentsRowShift(third.toStdString()), 23.5);
    EXPECT_DOUBLE_EQ(drawer->contentsRowShift(first.toStdString()), 0);
    const QRect thirdRow = contents->visualItemRect(contents->topLevelItem(2));
    const auto inkCentre = [&](const QImage& image) {
        // The mean height of what the third row draws in its picture's column, below its own top edge.
        const double ratio = image.devicePixelRatio();
        const QColor ground = image.pixelColor(QPoint(4, thirdRow.center().y()) * ratio);
        double sum = 0, count = 0;
        for (int y = thirdRow.top() + 1; y < thirdRow.bottom() + 30 && y * ratio < image.height(); ++y)
            for (int x = 14; x < 70; ++x) {
                const QColor c = image.pixelColor(QPoint(x, y) * ratio);
                if (std::abs(c.red() - ground.red()) + std::abs(c.green() - ground.green()) + std::abs(c.blue() - ground.blue()) > 40) {
                    sum += y;
                    ++count;
                }
            }
        return count > 0 ? sum / count : -1.0;
    };
    const double apart = inkCentre(contents->viewport()->grab().toImage());
    save(&page, "shares-drawer-drop-gap");
    // Over the upper half of the second the first would not move: no preview, the move refused.
    EXPECT_FALSE(move(1, false));
    EXPECT_FALSE(drawer->orderDropPreview());
    // With the gap gone the rows slide back to their places.
    EXPECT_TRUE(QTest::qWaitFor([&] {
        return drawer->contentsRowShift(second.toStdString()) == 0 && drawer->contentsRowShift(third.toStdString()) == 0;
    }, 5'000));
    EXPECT_DOUBLE_EQ(drawer->contentsRowShift(second.toStdString()), 0);
    EXPECT_DOUBLE_EQ(drawer->contentsRowShift(third.toStdString()), 0);
    const double together = inkCentre(contents->viewport()->grab().toImage());
    ASSERT_GT(together, 0);
    EXPECT_NEAR(apart - together, 23.5, 2.5) << "the third row's picture is drawn half a row lower while the gap is open";
    // Dropped on the lower half of the second: stored as second, first, third, and the drag is over.
    EXPECT_TRUE(move(1, true));
    dropOn(1, true);
    settle();
    EXPECT_FALSE(drawer->draggingNodeID());
    EXPECT_FALSE(drawer->orderDropPreview());
    std::vector<QString> order;
    for (const auto& root : shell->sharePackages()[0].roots) order.push_back(QString::fromStdString(root.id));
    EXPECT_EQ(order, (std::vector<QString>{second, first, third}));
    EXPECT_EQ(version(), before + 1);
}

// Half the 47-point row decides before or after, the gap below the row not counted: exactly half way is after.
TEST_P(ShareViews, HalfTheRowItselfDecidesWhetherADropGoesAfterIt) {
    const auto shared = create("Half", {"inbox/beach.png", "inbox/sunset.png", "inbox/Projects"});
    SharePackagesPage page(*shell, &clock);
    ASSERT_TRUE(showDrawer(page, shared.id));
    auto* drawer = page.drawer();
    auto* contents = find<QTreeWidget>(drawer, "shares.drawer.contents");
    ASSERT_EQ(contents->topLevelItemCount(), 3);
    const auto id = [&](int row) { return contents->topLevelItem(row)->data(0, Qt::UserRole).toString(); };
    const auto topOf = [&](int row) { return contents->visualItemRect(contents->topLevelItem(row)).top(); };
    const auto order = [&] {
        std::vector<QString> ids;
        for (const auto& root : shell->sharePackages()[0].roots) ids.push_back(QString::fromStdString(root.id));
        return ids;
    };
    const QString first = id(0), second = id(1), third = id(2);
    const int x = contents->visualItemRect(contents->topLevelItem(0)).center().x();
    QMimeData data;
    data.setText(third);

    // The third row over the first, the pointer this far below the first row's top.
    struct Over { int dy; bool after; };
    for (const auto& [dy, after] : std::vector<Over>{{0, false}, {23, false}, {24, true}, {46, true}}) {
        drawer->beginContentsDrag(third.toStdString());
        const QPoint at(x, topOf(0) + dy);
        QDragEnterEvent enter(at, Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(contents->viewport(), &enter);
        QDragMoveEvent move(at, Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(contents->viewport(), &move);
        ASSERT_TRUE(drawer->orderDropPreview()) << dy;
        EXPECT_EQ(drawer->orderDropPreview()->targetID, first.toStdString()) << dy;
        EXPECT_EQ(drawer->orderDropPreview()->insertAfter, after) << dy;
        EXPECT_EQ(drawer->orderDropPreview()->boundaryIndex, after ? 1 : 0) << dy;
        drawer->clearContentsDrag();
    }

    // Drops on the first row: at 23.5 points (exactly half way) the dragged row goes after it, at 23 before it.
    struct Drop { QString dragged; double dy; std::vector<QString> stored; };
    for (const auto& [dragged, dy, stored] : std::vector<Drop>{
             {third, 23.5, {first, third, second}},
             {second, 23.0, {second, first, third}},
         }) {
        drawer->beginContentsDrag(dragged.toStdString());
        const QPoint over(x, topOf(0) + 10);
        QDragEnterEvent enter(over, Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(contents->viewport(), &enter);
        QDragMoveEvent move(over, Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(contents->viewport(), &move);
        QDropEvent drop(QPointF(x, topOf(0) + dy), Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(contents->viewport(), &drop);
        settle();
        EXPECT_FALSE(drawer->draggingNodeID()) << dy;
        EXPECT_EQ(order(), stored) << dy;
        ASSERT_EQ(contents->topLevelItemCount(), 3);
    }
}

// The gap of a row goes as soon as the pointer leaves that row, whatever it reaches next; the drop moves the row
// whose drag started, whatever text the drop carries.
TEST_P(ShareViews, LeavingARowTakesItsGapAtOnceAndTheDropMovesTheDraggedRow) {
    const auto shared = create("Leave", {"inbox/beach.png", "inbox/sunset.png", "inbox/Projects"});
    SharePackagesPage page(*shell, &clock);
    ASSERT_TRUE(showDrawer(page, shared.id));
    auto* drawer = page.drawer();
    auto* contents = find<QTreeWidget>(drawer, "shares.drawer.contents");
    ASSERT_EQ(contents->topLevelItemCount(), 3);
    const auto id = [&](int row) { return contents->topLevelItem(row)->data(0, Qt::UserRole).toString(); };
    const QString first = id(0), second = id(1), third = id(2);
    const QRect lastRow = contents->visualItemRect(contents->topLevelItem(2));
    const QPoint emptyArea(lastRow.center().x(), lastRow.bottom() + 20);
    ASSERT_LT(emptyArea.y(), contents->viewport()->height());
    ASSERT_EQ(contents->itemAt(emptyArea), nullptr);
    const auto lowerHalf = [&](int row) {
        const QRect r = contents->visualItemRect(contents->topLevelItem(row));
        return QPoint(r.center().x(), r.bottom() - 2);
    };
    QMimeData data;
    data.setText(first);
    const auto moveTo = [&](QPoint at) {
        QDragEnterEvent enter(at, Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(contents->viewport(), &enter);
        QDragMoveEvent event(at, Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(contents->viewport(), &event);
    };
    // From the gap after the second row to: empty list area below the rows; the dragged row itself.
    for (const QPoint next : {emptyArea, lowerHalf(0)}) {
        drawer->beginContentsDrag(first.toStdString());
        moveTo(lowerHalf(1));
        ASSERT_TRUE(drawer->orderDropPreview());
        EXPECT_EQ(drawer->orderDropPreview()->targetID, second.toStdString());
        moveTo(next);
        EXPECT_FALSE(drawer->orderDropPreview()) << next.y();
        drawer->clearContentsDrag();
    }

    // The third row dragged, the drop carrying the first row's id: the third goes before the first.
    drawer->beginContentsDrag(third.toStdString());
    const QRect firstRow = contents->visualItemRect(contents->topLevelItem(0));
    const QPoint upperHalf(firstRow.center().x(), firstRow.top() + 2);
    moveTo(upperHalf);
    ASSERT_TRUE(drawer->orderDropPreview());
    QDropEvent drop(upperHalf, Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(contents->viewport(), &drop);
    settle();
    EXPECT_FALSE(drawer->draggingNodeID());
    std::vector<QString> order;
    for (const auto& root : shell->sharePackages()[0].roots) order.push_back(QString::fromStdString(root.id));
    EXPECT_EQ(order, (std::vector<QString>{third, first, second}));
}

// The drawer takes 82 % of the page, at most 620 points.
TEST_P(ShareViews, TheDrawerTakesMostOfANarrowPageAndAtMostSixHundredTwentyPoints) {
    const auto shared = create("Wide", {"inbox/beach.png"});
    SharePackagesPage page(*shell, &clock);
    for (const auto& [pageWidth, drawerWidth] : std::vector<std::pair<int, int>>{{1100, 620}, {700, 574}, {500, 410}}) {
        page.resize(pageWidth, 640);
        page.show();
        page.openDrawer(shared.id);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !page.isAnimating(); }, 10000));
        EXPECT_EQ(page.drawer()->width(), drawerWidth) << pageWidth;
        EXPECT_EQ(page.drawer()->geometry().right(), page.rect().right()) << pageWidth;
        page.closeDrawer();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !page.isAnimating(); }, 10000));
    }
    settle();
}

// Each showing of the page reloads the package list: a package made meanwhile without the shell appears.
TEST_P(ShareViews, EveryShowingOfThePageReloadsThePackages) {
    SharePackagesPage page(*shell, &clock);
    page.resize(980, 640);
    page.show();
    settle();
    EXPECT_TRUE(shell->sharePackages().empty());
    page.hide();
    const auto made = store->createSharePackage("Made elsewhere", {"inbox/beach.png"}, std::nullopt, {}, 3600);
    page.show();
    settle();
    ASSERT_EQ(shell->sharePackages().size(), 1u);
    EXPECT_EQ(shell->sharePackages()[0].id, made.package.id);
    EXPECT_TRUE(find<SharePackageCard>(&page, QString::fromStdString("shares.card." + made.package.id)));
}

// Until its cover exists a card fans out the thumbnails of its first roots.
TEST_P(ShareViews, ACardWithoutItsCoverFansOutTheThumbnailsOfItsRoots) {
    const auto shared = create("Fanned", {"inbox/beach.png", "inbox/sunset.png", "inbox/Projects"});
    for (const auto& root : shared.roots)
        if (!root.isDirectory) ASSERT_TRUE(fs::exists(*store->shareThumbnailURL(shared.id, shared.manifestVersion, root.id)));
    // Without the thumbnail service no cover is rendered: the card keeps its live stack.
    shell->thumbnailService.reset();
    SharePackagesPage page(*shell, &clock);
    page.resize(980, 640);
    page.show();
    settle();
    auto* card = find<SharePackageCard>(&page, QString::fromStdString("shares.card." + shared.id));
    ASSERT_TRUE(card);
    EXPECT_FALSE(card->showsCover());
    ASSERT_TRUE(QTest::qWaitFor([&] { return card->liveThumbnailCount() == 2; }, 10000));
    const QImage picture = card->grab().toImage();
    EXPECT_GT(pixelsNear(picture, QColor(60, 140, 220)), 100);  // beach.png
    EXPECT_GT(pixelsNear(picture, QColor(200, 60, 90)), 100);   // sunset.png
    save(&page, "shares-card-live-stack");
}

// A cover that arrives after the package moved to a new version belongs to the old one and is not shown.
TEST_P(ShareViews, ACoverForAnOlderVersionIsNotShownWhenItArrives) {
    const auto shared = create("Versioned", {"inbox/beach.png", "inbox/sunset.png"});
    SharePackageCard card(*shell);
    card.update(shared, false, clock.now());
    SharePackageSummary newer = shared;
    newer.manifestVersion = shared.manifestVersion + 1;
    card.update(newer, false, clock.now());
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->shareJobsRunning == 0; }, 60000));
    QCoreApplication::processEvents();
    // The cover of the version the card first showed was written meanwhile.
    ASSERT_TRUE(fs::exists(*store->shareCoverURL(shared.id, shared.manifestVersion)));
    EXPECT_FALSE(card.showsCover());
    // Back on that version the card shows its cover.
    card.update(shared, false, clock.now());
    EXPECT_TRUE(card.showsCover());
}

// The glass over the page reads as the button that closes the drawer, and pressing it that way closes it.
TEST_P(ShareViews, TheGlassIsAButtonThatClosesTheDrawer) {
    SharePackagesPage page(*shell, &clock);
    page.resize(1100, 720);
    page.show();
    const auto shared = create("Glass", {"inbox/beach.png"}, "Ab3dE9");
    page.openDrawer(shared.id);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page.isAnimating(); }, 10000));
    auto* glass = find(&page, "shares.glass");
    ASSERT_TRUE(glass && glass->isVisible());
    QAccessibleInterface* spoken = QAccessible::queryAccessibleInterface(glass);
    ASSERT_TRUE(spoken);
    EXPECT_EQ(spoken->role(), QAccessible::Button);
    EXPECT_EQ(spoken->text(QAccessible::Name).toStdString(),
              L10n::localizedString("关闭分享详情", L10n::currentLanguageCode()));
    auto* actions = spoken->actionInterface();
    ASSERT_TRUE(actions);
    ASSERT_TRUE(actions->actionNames().contains(QAccessibleActionInterface::pressAction()));
    actions->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !page.isGlassVisible() && !page.drawer()->isVisible(); }, 10000));
}

TEST_P(ShareViews, DrawerStatesTabsAndReordering) {
    SharePackagesPage page(*shell, &clock);
    page.resize(1100, 720);
    page.show();
    const auto shared = create("Drawer", {"inbox/beach.png", "inbox/sunset.png", "inbox/Projects"}, "Ab3dE9");
    page.openDrawer(shared.id);
    auto* drawer = page.drawer();
    // The drawer slides in from the right edge to its place; the glass fades in.
    EXPECT_TRUE(page.isAnimating());
    EXPECT_EQ(drawer->x(), page.width());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page.isAnimating(); }, 10000));
    EXPECT_EQ(drawer->geometry().right(), page.rect().right());
    settle();
    page.tick();
    ASSERT_TRUE(drawer->isVisible());
    EXPECT_TRUE(page.isGlassVisible());
    // A close slides it out and fades the glass a moment later; an open in between keeps the glass.
    page.closeDrawer();
    EXPECT_TRUE(page.isGlassVisible());
    EXPECT_TRUE(drawer->isVisible());
    page.openDrawer(shared.id);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page.isAnimating(); }, 10000));
    EXPECT_TRUE(page.isGlassVisible());
    EXPECT_TRUE(find(&page, "shares.glass")->isVisible());
    EXPECT_EQ(drawer->geometry().right(), page.rect().right());
    auto* qr = find<ShareQRCodeView>(drawer, "shares.drawer.qr");
    ASSERT_TRUE(qr->isVisible());
    // The right column holds the close button over the QR code while the link works.
    auto* rightColumn = find(drawer, "shares.drawer.rightColumn");
    ASSERT_TRUE(rightColumn);
    EXPECT_EQ(rightColumn->maximumWidth(), 140);
    EXPECT_TRUE(rightColumn->isAncestorOf(qr));
    // The close button is the kit's 28-point icon button, at the column's top trailing corner.
    auto* close = find<KitButton>(drawer, "shares.drawer.close");
    ASSERT_TRUE(close);
    EXPECT_EQ(close->style(), ButtonStyle::icon);
    EXPECT_EQ(close->size(), QSize(28, 28));
    EXPECT_TRUE(close->isVisible());
    const QRect wideColumn(rightColumn->mapTo(drawer, QPoint(0, 0)), rightColumn->size());
    EXPECT_EQ(close->geometry().right(), wideColumn.right());
    EXPECT_EQ(close->y(), wideColumn.y());
    EXPECT_EQ(qr->value(), *shell->shareLinkURL(shared.id));
    EXPECT_EQ(find<QLabel>(drawer, "shares.drawer.code")->text(), "Ab3dE9");
    EXPECT_EQ(decodeQR(qr->grab().toImage(), "drawer-qr-" + suffix() + "-decode"), shell->shareLinkURL(shared.id));
    save(&page, "shares-drawer");

    // Reordering: the first of three onto the lower half of the second stores 2, 1, 3 (one version more).
    auto* contents = find<QTreeWidget>(drawer, "shares.drawer.contents");
    ASSERT_EQ(contents->topLevelItemCount(), 3);
    const auto first = contents->topLevelItem(0)->data(0, Qt::UserRole).toString();
    const auto second = contents->topLevelItem(1)->data(0, Qt::UserRole).toString();
    const auto third = contents->topLevelItem(2)->data(0, Qt::UserRole).toString();
    auto drop = [&](const QString& moving, QTreeWidgetItem* target, bool lower) {
        const QRect row = contents->visualItemRect(target);
        QMimeData data;
        data.setText(moving);
        QDropEvent event(QPointF(row.center().x(), lower ? row.bottom() - 1 : row.top() + 1), Qt::MoveAction, &data,
                         Qt::LeftButton, Qt::NoModifier);
        drawer->beginContentsDrag(moving.toStdString());
        drawer->handleContentsDrop(&event);
        drawer->clearContentsDrag();
    };
    drop(first, contents->topLevelItem(0), true);  // onto itself: nothing
    drop(first, contents->topLevelItem(1), true);  // the lower half of the second: after it
    settle();
    auto order = [&] {
        std::vector<QString> ids;
        for (const auto& p : shell->sharePackages())
            if (p.id == shared.id)
                for (const auto& root : p.roots) ids.push_back(QString::fromStdString(root.id));
        return ids;
    };
    auto version = [&] {
        for (const auto& p : shell->sharePackages())
            if (p.id == shared.id) return p.manifestVersion;
        return std::int64_t{-1};
    };
    EXPECT_EQ(order(), (std::vector<QString>{second, first, third}));
    EXPECT_EQ(version(), 2);
    const auto before = version();
    // The (now) second item onto the upper half of the third leaves the order as it is: nothing is stored.
    page.tick();
    drop(first, contents->topLevelItem(2), false);
    settle();
    EXPECT_EQ(version(), before);

    // Tabs: reviews (empty) and history (after a load).
    drawer->selectTab(1);
    settle();
    page.tick();
    save(&page, "shares-drawer-reviews");
    drawer->selectTab(2);
    settle();
    page.tick();
    save(&page, "shares-drawer-history");

    // Paused: resume title, no QR, copy disabled.
    shell->stopSharePackage(shared.id);
    settle();
    page.tick();
    auto* pause = find<QAbstractButton>(drawer, "shares.drawer.pause");
    EXPECT_EQ(pause->text().toStdString(), L10n::localizedString("share.resumeAction", L10n::currentLanguageCode()));
    EXPECT_TRUE(pause->isEnabled());
    EXPECT_FALSE(qr->isVisible());
    EXPECT_EQ(rightColumn->maximumWidth(), 20);
    QCoreApplication::processEvents();
    // Over the 20-point column the close button stays 28 wide, centred on it.
    const QRect narrowColumn(rightColumn->mapTo(drawer, QPoint(0, 0)), rightColumn->size());
    EXPECT_EQ(narrowColumn.width(), 20);
    EXPECT_EQ(close->size(), QSize(28, 28));
    EXPECT_EQ(close->geometry().center().x(), narrowColumn.center().x());
    EXPECT_EQ(close->y(), narrowColumn.y());
    EXPECT_FALSE(find(drawer, "shares.drawer.copy")->isEnabled());
    save(&page, "shares-drawer-paused");

    // Past the expiry: disabled with the reset tooltip.
    clock.setNow(shell->sharePackages()[0].expiresAt + 1s);
    page.tick();
    EXPECT_FALSE(pause->isEnabled());
    EXPECT_EQ(pause->property("tooltipText").toString().toStdString(),
              L10n::localizedString("请先重置有效期", L10n::currentLanguageCode()));

    // Reset asks first, with the duration in its message.
    drawer->askReset(3600);
    auto* message = find<QLabel>(drawer, "shares.confirm.message");
    ASSERT_TRUE(message);
    EXPECT_EQ(find<QLabel>(drawer, "shares.confirm.title")->text().toStdString(),
              L10n::localizedString("确认重置分享？", L10n::currentLanguageCode()));
    EXPECT_EQ(message->text().toStdString(),
              L10n::fillPlaceholders(L10n::localizedString("share.resetMessage", L10n::currentLanguageCode()),
                                     {L10n::fillPlaceholders(L10n::localizedTemplate("duration.hours", L10n::currentLanguageCode(), {"1"}), {"1"})}));
    save(&page, "shares-drawer-confirm");
    const auto oldToken = shell->sharePackages()[0].publicToken;
    find<QAbstractButton>(drawer, "shares.confirm.ok")->click();
    settle();
    EXPECT_NE(shell->sharePackages()[0].publicToken, oldToken);

    // Delete: the package and its pictures go; the glass stays until tapped.
    drawer->askDelete();
    find<QAbstractButton>(drawer, "shares.confirm.ok")->click();
    settle();
    page.tick();
    EXPECT_TRUE(shell->sharePackages().empty());
    EXPECT_FALSE(fs::exists(store->metadataURL() / "share-thumbnails" / shared.id));
    EXPECT_TRUE(page.isGlassVisible());
    EXPECT_FALSE(drawer->isVisible());
    // Tapped, the glass stays shown through the closing and goes in the late step.
    QTest::mouseClick(find(&page, "shares.glass"), Qt::LeftButton);
    EXPECT_TRUE(page.isGlassVisible());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !page.isGlassVisible(); }, 10000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !find(&page, "shares.glass")->isVisible(); }, 10000));
}

TEST_P(ShareViews, TheDrawersAddButtonOpensTheRootPickerAFolderAtATime) {
    // The image's thumbnail, as the thumbnail service keeps it for the vault's items.
    for (const auto& item : store->fetchAllItems())
        if (item.managedPath == "inbox/Projects/plan.png") shell->thumbnailService->ensureThumbnail(item, store->itemFileURL(item.id));
    SharePackagesPage page(*shell, &clock);
    page.resize(1100, 720);
    page.show();
    const auto shared = create("Roots", {"inbox/Projects/plan.png"});
    page.openDrawer(shared.id);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page.isAnimating(); }, 10000));
    settle();
    QTest::mouseClick(find<QAbstractButton>(page.drawer(), "shares.drawer.add"), Qt::LeftButton);
    auto* picker = find<ShareRootPicker>(&page, "shares.picker");
    ASSERT_TRUE(picker);
    EXPECT_EQ(picker->size(), QSize(700, 620));
    const auto code = L10n::currentLanguageCode();
    // The reload publishes the files and the folders one after the other.
    ASSERT_TRUE(QTest::qWaitFor([&] { return picker->rowFor("inbox/sunset.png") && picker->rowFor("inbox/Projects"); }, 30000));
    auto* add = find<QAbstractButton>(picker, "shares.picker.add");
    // A row's button; null (and a failure) when the current folder does not list the path.
    const auto button = [&](const std::string& path, const char* name) -> QPushButton* {
        auto* row = picker->rowFor(path);
        EXPECT_TRUE(row) << path;
        return row ? find<QPushButton>(row, name) : nullptr;
    };
    EXPECT_FALSE(add->isEnabled());
    EXPECT_FALSE(find<QPushButton>(picker, "shares.picker.up"));
    EXPECT_EQ(find<QLabel>(picker, "shares.picker.location")->text().toStdString(), L10n::localizedString("根目录", code));
    // The folder that holds the shared image: partly held, grey, its tick off, its open button on.
    auto* projectsTick = button("inbox/Projects", "shares.picker.tick");
    ASSERT_TRUE(projectsTick);
    EXPECT_EQ(projectsTick->property("mark").toString(), "minus.square.fill");
    EXPECT_FALSE(projectsTick->isEnabled());
    // The folder's picture is the drawer rows' artwork of a folder, under its mark.
    {
        const qreal ratio = projectsTick->devicePixelRatioF();
        QImage reference(QSize(60, 42) * ratio, QImage::Format_ARGB32_Premultiplied);
        reference.setDevicePixelRatio(ratio);
        reference.fill(Qt::transparent);
        QPainter painter(&reference);
        painter.setRenderHint(QPainter::Antialiasing);
        paintShareNodeArtwork(painter, QRectF(0, 0, 60, 42), true, nullptr);
        painter.end();
        QImage shown = projectsTick->icon().pixmap(QSize(60, 42), ratio, QIcon::Normal).toImage().convertToFormat(
            QImage::Format_ARGB32_Premultiplied);
        ASSERT_EQ(shown.size(), reference.size());
        int differing = 0;
        // Everything but the mark's corner.
        for (int y = 0; y < shown.height(); ++y)
            for (int x = 0; x < shown.width(); ++x)
                if (x < 42 * ratio || y < 24 * ratio) differing += shown.pixel(x, y) != reference.pixel(x, y);
        EXPECT_EQ(differing, 0);
    }
    // The header's close button and the footer's buttons are the modal kit's: the close square and the
    // secondary and primary footer buttons, not plain push buttons.
    for (const char* name : {"shares.picker.close", "shares.picker.cancel", "shares.picker.add"}) {
        auto* control = find<QAbstractButton>(picker, name);
        ASSERT_TRUE(control) << name;
        EXPECT_FALSE(qobject_cast<QPushButton*>(control)) << name;
    }
    EXPECT_EQ(find<QAbstractButton>(picker, "shares.picker.close")->size(), QSize(32, 32));
    EXPECT_EQ(find<QAbstractButton>(picker, "shares.picker.cancel")->height(), 36);
    EXPECT_EQ(add->height(), 36);
    save(picker, "shares-root-picker-root");

    // Ticking a file counts it; a second click unticks it.
    ASSERT_TRUE(button("inbox/sunset.png", "shares.picker.tick"));
    QTest::mouseClick(button("inbox/sunset.png", "shares.picker.tick"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return add->isEnabled(); }, 5000));
    EXPECT_EQ(add->text().toStdString(),
              L10n::fillPlaceholders(L10n::localizedTemplate("share.addItems", code, {"1"}), {"1"}));
    ASSERT_TRUE(button("inbox/sunset.png", "shares.picker.tick"));
    EXPECT_TRUE(button("inbox/sunset.png", "shares.picker.tick")->property("accent").toBool());

    // Into the folder: the up row, the shared image held, the note beside it free to tick; the root's tick stays.
    ASSERT_TRUE(button("inbox/Projects", "shares.picker.open"));
    QTest::mouseClick(button("inbox/Projects", "shares.picker.open"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return picker->state().currentDirectory == "inbox/Projects"; }, 5000));
    QCoreApplication::processEvents();
    EXPECT_TRUE(find<QPushButton>(picker, "shares.picker.up"));
    EXPECT_EQ(find<QLabel>(picker, "shares.picker.location")->text(), "Projects");
    auto* image = button("inbox/Projects/plan.png", "shares.picker.tick");
    ASSERT_TRUE(image);
    // The picture's thumbnail from the thumbnail cache, once read.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        auto* tick = button("inbox/Projects/plan.png", "shares.picker.tick");
        return tick && tick->property("thumbnail").toBool();
    }, 10000));
    image = button("inbox/Projects/plan.png", "shares.picker.tick");
    EXPECT_GT(pixelsNear(image->icon().pixmap(QSize(60, 42)).toImage(), QColor(230, 120, 40)), 100);
    EXPECT_FALSE(image->isEnabled());
    {
        // The mark lies on the picture itself, with nothing behind it, and a row that cannot be ticked shows
        // the same picture (its grey mark tells).
        const QImage shown = image->icon().pixmap(QSize(60, 42)).toImage();
        EXPECT_EQ(image->icon().pixmap(QSize(60, 42), QIcon::Disabled).toImage(), shown);
        const int ratio = std::max(1, shown.width() / 60);
        const QImage markArea = shown.copy(45 * ratio, 27 * ratio, 12 * ratio, 12 * ratio);
        EXPECT_EQ(pixelsNear(markArea, palette::themeRaisedSurfaceColor()), 0);
    }
    EXPECT_EQ(image->property("mark").toString(), "checkmark.square.fill");
    ASSERT_TRUE(button("inbox/Projects/notes.md", "shares.picker.tick"));
    QTest::mouseClick(button("inbox/Projects/notes.md", "shares.picker.tick"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return picker->state().selectedPaths.size() == 2; }, 5000));
    save(picker, "shares-root-picker-folder");

    // Return in the sheet does nothing; the add button hands both paths to the package as new top-level
    // items and the sheet closes. The add button grew with its title.
    EXPECT_GE(add->width(), QFontMetrics(uiFont(13, QFont::Medium)).horizontalAdvance(add->text()) + 24);
    QTest::keyClick(button("inbox/Projects/notes.md", "shares.picker.tick"), Qt::Key_Return);
    QTest::keyClick(find<QLineEdit>(picker, "shares.picker.search"), Qt::Key_Return);
    QCoreApplication::processEvents();
    EXPECT_TRUE(picker->isVisible());
    EXPECT_EQ(picker->state().selectedPaths.size(), 2u);
    QTest::mouseClick(add, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !find<ShareRootPicker>(&page, "shares.picker") || !picker->isVisible(); }, 5000));
    settle();
    std::set<std::string> roots;
    for (const auto& p : shell->sharePackages())
        if (p.id == shared.id)
            for (const auto& node : p.roots) roots.insert(node.managedPath);
    for (const char* path : {"inbox/Projects/notes.md", "inbox/Projects/plan.png", "inbox/sunset.png"})
        EXPECT_TRUE(roots.count(path)) << path;
}

// Deleting the package whose drawer is open leaves the drawer orphaned: no drawer, the glass over the page
// until it is tapped, and the root picker sheet still up but empty, so nothing can be added to the deleted
// package; Esc ends the empty sheet.
TEST_P(ShareViews, DeletingTheOpenPackageEmptiesItsPickerAndKeepsTheGlass) {
    const auto kept = create("Kept", {"inbox/sunset.png"});
    const auto shared = create("Gone", {"inbox/beach.png"});
    SharePackagesPage page(*shell, &clock);
    ASSERT_TRUE(showDrawer(page, shared.id));
    QTest::mouseClick(find<QAbstractButton>(page.drawer(), "shares.drawer.add"), Qt::LeftButton);
    auto* sheet = find<ShareRootPickerSheet>(&page, "shares.picker.sheet");
    ASSERT_TRUE(sheet && sheet->isVisible());
    ASSERT_TRUE(find<ShareRootPicker>(sheet, "shares.picker"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet->picker() && sheet->picker()->rowFor("inbox/sunset.png"); }, 30000));
    sheet->picker()->toggle("inbox/sunset.png");

    shell->deleteSharePackage(shared.id);
    settle();
    ASSERT_EQ(shell->sharePackages().size(), 1u);
    QCoreApplication::processEvents();
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_FALSE(sheet->picker());
    EXPECT_FALSE(find<ShareRootPicker>(&page, "shares.picker"));
    for (auto* button : sheet->findChildren<QAbstractButton*>()) EXPECT_FALSE(button->isVisible()) << button->objectName().toStdString();
    EXPECT_FALSE(page.drawer()->isVisible());
    EXPECT_TRUE(page.isGlassVisible());
    EXPECT_EQ(page.selectedID(), shared.id);

    QTest::keyClick(sheet, Qt::Key_Escape);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !find<ShareRootPickerSheet>(&page, "shares.picker.sheet"); }, 5000));
    settle();
    ASSERT_EQ(shell->sharePackages().size(), 1u);
    EXPECT_EQ(shell->sharePackages()[0].roots.size(), kept.roots.size());
    // The glass is still over the page a while later; a tap on it closes and keeps the selection.
    clock.advance(std::chrono::seconds(2));
    page.tick();
    QTest::qWait(150);
    EXPECT_TRUE(page.isGlassVisible());
    QTest::mouseClick(find(&page, "shares.glass"), Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !page.isGlassVisible(); }, 10000));
    EXPECT_EQ(page.selectedID(), shared.id);
}

// The open picker follows what its package holds: a root added meanwhile shows as held and cannot be ticked,
// while the user's own ticks and folder stay.
TEST_P(ShareViews, TheOpenPickerMarksRootsAddedMeanwhile) {
    const auto shared = create("Growing", {"inbox/beach.png"});
    SharePackagesPage page(*shell, &clock);
    ASSERT_TRUE(showDrawer(page, shared.id));
    QTest::mouseClick(find<QAbstractButton>(page.drawer(), "shares.drawer.add"), Qt::LeftButton);
    auto* sheet = find<ShareRootPickerSheet>(&page, "shares.picker.sheet");
    ASSERT_TRUE(sheet);
    QPointer<ShareRootPicker> picker = sheet->picker();
    ASSERT_TRUE(picker);
    ASSERT_TRUE(QTest::qWaitFor([&] { return picker->rowFor("inbox/sunset.png") && picker->rowFor("inbox/Projects"); }, 30000));
    picker->toggle("inbox/Projects");
    ASSERT_EQ(picker->state().inclusion("inbox/sunset.png"), ShareRootInclusion::notIncluded);
    ASSERT_TRUE(picker->state().canToggle("inbox/sunset.png"));

    shell->addShareRoots(shared.id, {"inbox/sunset.png"});
    settle();
    QCoreApplication::processEvents();
    ASSERT_TRUE(picker);
    EXPECT_EQ(sheet->picker(), picker.data());
    EXPECT_EQ(picker->state().inclusion("inbox/sunset.png"), ShareRootInclusion::included);
    EXPECT_FALSE(picker->state().canToggle("inbox/sunset.png"));
    EXPECT_STREQ(picker->state().mark("inbox/sunset.png"), "checkmark.square.fill");
    EXPECT_EQ(picker->state().selectedPaths, (std::set<std::string>{"inbox/Projects"}));
}

// Two opens in a row leave the drawer on the second package under the glass; an open right after a close keeps
// the glass. A tap on the glass closes and keeps the selection; a tap on the header closes and clears it.
TEST_P(ShareViews, OpensClosesAndTheirTapsKeepOrClearTheSelection) {
    const auto first = create("First", {"inbox/beach.png"});
    const auto second = create("Second", {"inbox/sunset.png"});
    SharePackagesPage page(*shell, &clock);
    ASSERT_TRUE(showDrawer(page, first.id));
    page.openDrawer(second.id);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page.isAnimating(); }, 10000));
    EXPECT_EQ(page.selectedID(), second.id);
    EXPECT_TRUE(page.isGlassVisible());
    EXPECT_TRUE(page.drawer()->isVisible());
    EXPECT_EQ(page.drawer()->package().id, second.id);

    page.closeDrawer();
    page.openDrawer(first.id);  // within the 0.07 s before the glass would go
    QTest::qWait(300);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page.isAnimating(); }, 10000));
    EXPECT_TRUE(page.isGlassVisible());
    EXPECT_TRUE(page.drawer()->isVisible());
    EXPECT_EQ(page.drawer()->package().id, first.id);

    QTest::mouseClick(find(&page, "shares.glass"), Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page.isGlassVisible() && !page.isAnimating(); }, 10000));
    EXPECT_EQ(page.selectedID(), first.id);

    ASSERT_TRUE(showDrawer(page, second.id));
    // With the drawer closed, the header takes the tap: it closes nothing more and clears the selection.
    page.closeDrawer();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page.isGlassVisible() && !page.isAnimating(); }, 10000));
    EXPECT_EQ(page.selectedID(), second.id);
    QTest::mouseClick(find(&page, "shares.header"), Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
    EXPECT_FALSE(page.selectedID());
}

// The window's close command closes the root picker sheet and leaves the drawer open.
// The action bar's pause, reset and delete controls wear the kit's secondary and destructive looks; reset
// opens a 190-wide popover of the four validities in compact buttons, and a choice closes it and asks.
TEST_P(ShareViews, ResetOffersTheFourValiditiesInAPopoverOfCompactButtons) {
    const auto shared = create("Popover", {"inbox/beach.png"});
    SharePackagesPage page(*shell, &clock);
    ASSERT_TRUE(showDrawer(page, shared.id));
    auto* drawer = page.drawer();
    const std::vector<std::pair<const char*, ButtonStyle>> looks = {
        {"shares.drawer.pause", ButtonStyle::secondary},
        {"shares.drawer.reset", ButtonStyle::secondary},
        {"shares.drawer.delete", ButtonStyle::destructive},
    };
    for (const auto& [name, style] : looks) {
        auto* button = find<KitButton>(drawer, name);
        ASSERT_TRUE(button) << name;
        EXPECT_EQ(button->style(), style) << name;
        EXPECT_EQ(button->height(), 36) << name;
    }
    auto* reset = find<KitButton>(drawer, "shares.drawer.reset");
    auto* chevron = find(reset, "shares.drawer.reset.chevron");
    ASSERT_TRUE(chevron);
    EXPECT_EQ(reset->width() - chevron->geometry().right() - 1, 13);

    QTest::mouseClick(reset, Qt::LeftButton);
    auto* options = find(drawer, "shares.drawer.resetOptions");
    ASSERT_TRUE(options);
    ASSERT_TRUE(QTest::qWaitFor([&] { return options->isVisible(); }, 5000));
    EXPECT_EQ(options->width(), 190);
    std::vector<std::string> titles;
    int previousY = -1;
    for (const int seconds : {600, 1800, 3600, 21600}) {
        auto* option = find<KitButton>(options, QString("shares.drawer.reset.%1").arg(seconds));
        ASSERT_TRUE(option) << seconds;
        EXPECT_EQ(option->style(), ButtonStyle::compactSecondary);
        EXPECT_EQ(option->width(), 190 - 16);
        // The title reads from the leading edge: its first ink lies within the padding's reach of it.
        const QImage drawn = option->grab().toImage();
        const QColor fill = drawn.pixelColor(drawn.width() / 2, 1);
        int firstInk = drawn.width();
        for (int y = drawn.height() / 2 - 5; y <= drawn.height() / 2 + 5; ++y)
            for (int x = 8; x < drawn.width() - 8; ++x) {
                const QColor c = drawn.pixelColor(x, y);
                if (std::abs(c.red() - fill.red()) + std::abs(c.green() - fill.green()) + std::abs(c.blue() - fill.blue()) > 90)
                    firstInk = std::min(firstInk, x);
            }
        EXPECT_LT(firstInk, 20) << seconds;
        EXPECT_GE(firstInk, 12) << seconds;
        EXPECT_GT(option->y(), previousY);
        previousY = option->y();
        titles.push_back(option->text().toStdString());
    }
    const auto code = L10n::currentLanguageCode();
    EXPECT_EQ(titles, (std::vector<std::string>{L10n::localizedString("有效期 10 分钟", code), L10n::localizedString("有效期 30 分钟", code),
                                                L10n::localizedString("有效期 1 小时", code), L10n::localizedString("有效期 6 小时", code)}));
    save(options, "shares-drawer-reset-options");
    QTest::mouseClick(find<KitButton>(options, "shares.drawer.reset.3600"), Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !options->isVisible(); }, 5000));
    ASSERT_TRUE(find<QLabel>(drawer, "shares.confirm.title"));
    EXPECT_EQ(find<QLabel>(drawer, "shares.confirm.title")->text().toStdString(), L10n::localizedString("确认重置分享？", code));
    EXPECT_EQ(find<QLabel>(drawer, "shares.confirm.message")->text().toStdString(),
              L10n::fillPlaceholders(L10n::localizedString("share.resetMessage", code),
                                     {L10n::fillPlaceholders(L10n::localizedTemplate("duration.hours", code, {"1"}), {"1"})}));
}

TEST_P(ShareViews, TheRootPickerClosesOnItsCloseCommandAndNotWithTheDrawer) {
    SharePackagesPage page(*shell, &clock);
    page.resize(1100, 720);
    page.show();
    const auto shared = create("Close", {"inbox/beach.png"});
    page.openDrawer(shared.id);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page.isAnimating(); }, 10000));
    settle();
    QTest::mouseClick(find<QAbstractButton>(page.drawer(), "shares.drawer.add"), Qt::LeftButton);
    QPointer<ShareRootPickerSheet> sheet = find<ShareRootPickerSheet>(&page, "shares.picker.sheet");
    ASSERT_TRUE(sheet);
    QPointer<ShareRootPicker> picker = find<ShareRootPicker>(sheet, "shares.picker");
    ASSERT_TRUE(picker);
    ASSERT_TRUE(picker->isVisible());
    // The sheet closes on its own commands only: the drawer going leaves it open, empty while there is no
    // drawer package, and the drawer coming back brings a fresh picker for its package.
    page.closeDrawer();
    settle();
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_FALSE(picker);
    EXPECT_FALSE(sheet->picker());
    page.openDrawer(shared.id);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page.isAnimating(); }, 10000));
    ASSERT_TRUE(sheet);
    picker = sheet->picker();
    ASSERT_TRUE(picker);
    EXPECT_TRUE(picker->isVisible());
    EXPECT_TRUE(picker->state().selectedPaths.empty());
    EXPECT_TRUE(ModalCloseCoordinator::shared().closeTopmostModal(&page));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !sheet || !sheet->isVisible(); }, 5000));
    EXPECT_TRUE(page.drawer()->isVisible());
    EXPECT_FALSE(ModalCloseCoordinator::shared().closeTopmostModal(&page));
    ASSERT_EQ(shell->sharePackages().size(), 1u);
    EXPECT_EQ(shell->sharePackages()[0].roots.size(), 1u);
}

TEST_P(ShareViews, LockedPackageShowsTheAttemptNote) {
    const auto shared = create("Locked", {"inbox/beach.png"}, "Ab3dE9");
    // Wrong codes from many addresses until the package locks.
    for (int i = 0; i < 1000; ++i) {
        const auto address = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        if (store->verifySharePIN(shared.publicToken, "zzzzzz", address).resultCase == SharePINAttemptResult::Case::locked)
            break;
    }
    SharePackagesPage page(*shell, &clock);
    page.resize(1100, 720);
    page.show();
    settle();
    page.openDrawer(shared.id);
    settle();
    page.tick();
    ASSERT_EQ(shell->sharePackages()[0].state, "locked");
    auto* note = find<QLabel>(page.drawer(), "shares.drawer.lockNote");
    EXPECT_TRUE(note->isVisible());
    EXPECT_EQ(note->text().toStdString(), L10n::localizedString("share.passwordLimit", L10n::currentLanguageCode()));
    EXPECT_FALSE(find(page.drawer(), "shares.drawer.qr")->isVisible());
    save(&page, "shares-drawer-locked");
}

TEST_P(ShareViews, CreateDialogRefusesHostileNamesAndCreatesWithACode) {
    shell->pendingSharePaths = std::vector<std::string>{"inbox/Projects", "inbox/Projects/notes.md", "inbox/beach.png"};
    ShareCreateDialog dialog(*shell);
    dialog.resize(590, 690);
    dialog.show();
    settle();
    EXPECT_EQ(dialog.selectedPaths, (std::set<std::string>{"inbox/Projects", "inbox/beach.png"}));
    auto* name = find<QLineEdit>(&dialog, "shares.create.name");
    auto* submit = find<QAbstractButton>(&dialog, "shares.create.submit");
    // The kit's modal controls: the 32-point close button, footer buttons of at least 90 x 36; the error line
    // is set in 12 points.
    EXPECT_EQ(find<QAbstractButton>(&dialog, "shares.create.close")->size(), QSize(32, 32));
    for (const char* footerButton : {"shares.create.cancel", "shares.create.submit"}) {
        EXPECT_EQ(find<QAbstractButton>(&dialog, footerButton)->height(), 36) << footerButton;
        EXPECT_GE(find<QAbstractButton>(&dialog, footerButton)->width(), 90) << footerButton;
    }
    EXPECT_EQ(find<QLabel>(&dialog, "shares.create.error")->font().pixelSize(), 12);
    std::string cjk;
    for (int i = 0; i < 121; ++i) cjk += "字";
    for (const std::string hostile : {"   ", "a  b", "a-b", "a\tb", "a\u202Eb", cjk.c_str()}) {
        name->setText(QString::fromStdString(hostile));
        EXPECT_TRUE(dialog.nameErrorText()) << hostile;
        EXPECT_FALSE(submit->isEnabled()) << hostile;
        dialog.createPackage();
    }
    save(&dialog, "shares-create-error");
    EXPECT_TRUE(store->fetchSharePackages().empty());

    name->setText("Projects 2024");
    dialog.refreshPreview();
    settle();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog.previewRoots.empty(); }, 30000));
    EXPECT_TRUE(submit->isEnabled());
    find<QCheckBox>(&dialog, "shares.create.password")->setChecked(true);
    auto* validity = find<QComboBox>(&dialog, "shares.create.validity");
    validity->setCurrentIndex(2);
    // The form has no submit action: Return in the name field starts nothing; the create button does.
    QTest::keyClick(name, Qt::Key_Return);
    EXPECT_TRUE(submit->isEnabled());
    EXPECT_EQ(submit->text().toStdString(), L10n::localizedString("创建分享包", L10n::currentLanguageCode()));
    EXPECT_FALSE(dialog.created().has_value());
    submit->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.created().has_value(); }, 60000));
    settle();
    const auto& created = *dialog.created();
    ASSERT_TRUE(created.pin);
    // The heading's mark is the filled circle: ink over much of its square, where an outline leaves it empty.
    const QImage mark = find<QLabel>(&dialog, "shares.created.mark")->pixmap().toImage();
    ASSERT_FALSE(mark.isNull());
    int inked = 0;
    for (int y = 0; y < mark.height(); ++y)
        for (int x = 0; x < mark.width(); ++x) inked += qAlpha(mark.pixel(x, y)) > 128 ? 1 : 0;
    EXPECT_GT(inked, mark.width() * mark.height() * 2 / 5);
    const auto link = shell->shareLinkURL(created.package.id);
    ASSERT_TRUE(link);
    EXPECT_EQ(find<QLabel>(&dialog, "shares.created.link")->text().toStdString(), *link);
    EXPECT_EQ(*link, "http://192.168.77.1:49821/share/" + created.package.publicToken);
    // Wider than the dialog: one line of 25 points, cut in the middle so the address and the token's end show.
    auto* linkText = find<ShareLinkText>(&dialog, "shares.created.link");
    ASSERT_TRUE(linkText);
    EXPECT_EQ(linkText->height(), 25);
    const QString shownLink = linkText->shownText();
    const int cut = shownLink.indexOf(QChar(0x2026));
    ASSERT_GT(cut, 0) << shownLink.toStdString();
    EXPECT_TRUE(QString::fromStdString(*link).startsWith(shownLink.left(cut)));
    EXPECT_TRUE(QString::fromStdString(*link).endsWith(shownLink.mid(cut + 1)));
    EXPECT_LE(linkText->fontMetrics().horizontalAdvance(shownLink), linkText->width());
    auto* qr = find<ShareQRCodeView>(&dialog, "shares.created.qr");
    ASSERT_TRUE(qr);
    EXPECT_EQ(decodeQR(qr->grab().toImage(), "created-qr-" + suffix() + "-decode"), link);
    find<QAbstractButton>(&dialog, "shares.created.copyCode")->click();
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), *created.pin);
    // The expiry in the locale's medium date with a short time.
    auto* expiryLabel = find<QLabel>(&dialog, "shares.created.expiry");
    ASSERT_TRUE(expiryLabel);
    const auto expiry = expiryLabel->text();
    EXPECT_EQ(expiry.toStdString(), shareDateTimeText(created.package.expiresAt));
    if (L10n::currentLanguageCode() == "en")
        EXPECT_TRUE(QRegularExpression("^[A-Z][a-z]{2} \\d{1,2}, \\d{4}").match(expiry).hasMatch()) << expiry.toStdString();
    else
        EXPECT_TRUE(expiry.contains(QString::fromUtf8("年"))) << expiry.toStdString();
    // The note's image comes along; the thumbnails of the new package are written.
    const auto stored = store->fetchSharePackage(created.package.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->expiresAt - stored->createdAt >= 3599s, true);
    for (const auto* node : shareFileNodes(stored->roots))
        if (!node->isMarkdownNote())
            EXPECT_TRUE(fs::exists(*store->shareThumbnailURL(stored->id, 1, node->id))) << node->name;
    save(&dialog, "shares-create-created");

    find<QAbstractButton>(&dialog, "shares.created.done")->click();
    EXPECT_FALSE(shell->isShareCreationPresented());
    EXPECT_TRUE(shell->pendingSharePaths().empty());
}

// The content browser: one folder at a time with an up row, the note's image included on its own and
// excludable, a search over the folder, and the name field that leaves the list alone.
TEST_P(ShareViews, CreateDialogBrowsesFoldersAndExcludesAutomaticImages) {
    shell->pendingSharePaths = std::vector<std::string>{"inbox/Projects/notes.md"};
    ShareCreateDialog dialog(*shell);
    dialog.resize(590, 690);
    dialog.show();
    settle();
    auto* browser = find<ShareCreationContentBrowser>(&dialog, "shares.create.browser");
    ASSERT_TRUE(browser);
    auto* model = browser->model();
    auto* list = browser->list();
    const auto code = L10n::currentLanguageCode();
    const auto paths = [&] {
        std::vector<std::string> listed;
        for (int row = 0; row < model->rowCount(); ++row)
            if (const auto* choice = model->choiceAt(row)) listed.push_back(choice->path);
        return listed;
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return paths().size() == 3; }, 30000));
    // The root: no up row, the folder above the chosen note first.
    EXPECT_EQ(find<QLabel>(browser, "shares.create.browser.title")->text().toStdString(), L10n::localizedString("根目录", code));
    EXPECT_NE(model->kindAt(0), ShareCreationBrowserModel::RowKind::up);
    EXPECT_EQ(paths(), (std::vector<std::string>{"inbox/Projects", "inbox/beach.png", "inbox/sunset.png"}));
    EXPECT_EQ(browser->choices().checkState("inbox/Projects"), ChoiceCheckState::partial);
    EXPECT_TRUE(find<QLabel>(&dialog, "shares.create.networkWarning")->isVisible());
    // A folder's row names its open button; a file's row has none.
    EXPECT_EQ(model->index(model->rowOf("inbox/Projects")).data(Qt::AccessibleDescriptionRole).toString().toStdString(),
              L10n::fillPlaceholders(L10n::localizedString("share.enterFolder", code), {"Projects"}));
    EXPECT_FALSE(model->index(model->rowOf("inbox/beach.png")).data(Qt::AccessibleDescriptionRole).isValid());
    save(&dialog, "shares-create-browser-root");

    // The name field's keystrokes leave the list alone.
    int listChanges = 0;
    QObject listener;  // disconnects the handler before the locals it uses go
    QObject::connect(model, &QAbstractItemModel::modelReset, &listener, [&] { ++listChanges; });
    QObject::connect(model, &QAbstractItemModel::dataChanged, &listener, [&] { ++listChanges; });
    QObject::connect(model, &QAbstractItemModel::layoutChanged, &listener, [&] { ++listChanges; });
    auto* name = find<QLineEdit>(&dialog, "shares.create.name");
    name->setFocus();
    QTest::keyClicks(name, " and more");
    EXPECT_EQ(listChanges, 0);

    // Into the folder by the row (its picture would tick it): the up row, the note ticked, its image automatic.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, browser->rowRect("inbox/Projects").center() + QPoint(100, 0));
    EXPECT_EQ(browser->choices().currentDirectory(), "inbox/Projects");
    EXPECT_EQ(find<QLabel>(browser, "shares.create.browser.title")->text(), "Projects");
    EXPECT_EQ(model->kindAt(0), ShareCreationBrowserModel::RowKind::up);
    ASSERT_TRUE(QTest::qWaitFor([&] { return browser->choices().isAutomatic("inbox/Projects/plan.png"); }, 30000));
    const int imageRow = model->rowOf("inbox/Projects/plan.png");
    ASSERT_GE(imageRow, 0);
    EXPECT_EQ(model->index(imageRow).data(Qt::ToolTipRole).toString().toStdString(),
              L10n::localizedString("取消此图片后，Markdown 中对应的图片将无法显示。", code));
    EXPECT_EQ(browser->choices().checkState("inbox/Projects/plan.png"), ChoiceCheckState::ticked);
    // Hovering the image shows the kit's bubble; the note has none. The presenter watches the application's
    // events from its creation on, as the app makes it at start.
    TooltipPresenter::shared();
    const auto hover = [&](const std::string& path) {
        const QPoint at = browser->rowRect(path).center();
        QMouseEvent move(QEvent::MouseMove, QPointF(at), list->viewport()->mapToGlobal(QPointF(at)), Qt::NoButton,
                         Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(list->viewport(), &move);
    };
    hover("inbox/Projects/plan.png");
    EXPECT_TRUE(TooltipPresenter::shared().isShowing());
    EXPECT_EQ(TooltipPresenter::shared().owner(), list);
    hover("inbox/Projects/notes.md");
    EXPECT_FALSE(TooltipPresenter::shared().isShowing());
    const auto withImage = dialog.selectionMetrics().itemCount;
    save(&dialog, "shares-create-browser-folder");

    // Unticking the image excludes it; the next preview leaves it out and counts fewer entries.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, browser->rowRect("inbox/Projects/plan.png").center());
    EXPECT_EQ(dialog.excludedAutoPaths, (std::set<std::string>{"inbox/Projects/plan.png"}));
    EXPECT_EQ(dialog.selectedPaths, (std::set<std::string>{"inbox/Projects/notes.md"}));
    const auto imageInPreview = [&] { return shareNodeWithPath("inbox/Projects/plan.png", dialog.previewRoots) != nullptr; };
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog.previewRoots.empty() && !imageInPreview(); }, 30000));
    EXPECT_LT(dialog.selectionMetrics().itemCount, withImage);
    EXPECT_EQ(browser->choices().checkState("inbox/Projects/plan.png"), ChoiceCheckState::unticked);
    save(&dialog, "shares-create-browser-excluded");
    // A folder has no menu; an automatic image offers to be shared as a top-level item (once it is back).
    EXPECT_EQ(browser->contextMenuFor("inbox/Projects/notes.md", &dialog), nullptr);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, browser->rowRect("inbox/Projects/plan.png").center());
    EXPECT_TRUE(dialog.excludedAutoPaths.empty());
    ASSERT_TRUE(QTest::qWaitFor(imageInPreview, 30000));
    EXPECT_EQ(dialog.selectionMetrics().itemCount, withImage);
    std::unique_ptr<QMenu> menu(browser->contextMenuFor("inbox/Projects/plan.png", &dialog));
    ASSERT_TRUE(menu);
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions().front()->text().toStdString(), L10n::localizedString("作为顶层项目分享", code));

    // The search filters this folder; no hit gives the empty state under the up row; going up clears it.
    auto* search = find<QLineEdit>(&dialog, "shares.create.search");
    QTest::keyClicks(search, "PL");
    EXPECT_EQ(paths(), (std::vector<std::string>{"inbox/Projects/plan.png"}));
    QTest::keyClicks(search, "zz");
    ASSERT_EQ(model->rowCount(), 2);
    EXPECT_EQ(model->kindAt(1), ShareCreationBrowserModel::RowKind::empty);
    EXPECT_EQ(model->index(1).data().toString().toStdString(), L10n::localizedString("没有匹配的项目", code));
    save(&dialog, "shares-create-browser-no-match");
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(model->index(0)).center());
    EXPECT_EQ(browser->choices().currentDirectory(), "inbox");
    EXPECT_TRUE(search->text().isEmpty());
    EXPECT_EQ(paths().size(), 3u);

    // Created with the image unticked: the package holds the note only.
    browser->choices().enterFolder("inbox/Projects");
    browser->refresh();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, browser->rowRect("inbox/Projects/plan.png").center());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog.previewRoots.empty() && !imageInPreview(); }, 30000));
    dialog.createPackage();
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.created().has_value(); }, 60000));
    settle();
    const auto stored = store->fetchSharePackage(dialog.created()->package.id);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(shareNodeWithPath("inbox/Projects/notes.md", stored->roots));
    EXPECT_FALSE(shareNodeWithPath("inbox/Projects/plan.png", stored->roots));
}

// Opened with nothing chosen the contents header reads 0 items of 0 bytes; the counter counts blanks and
// turns red with the field's border past 120 characters; 取消 and the close button close without leaving
// the page; a package is created under the trimmed name, and without a code the code reads "------" with no
// copy button.
TEST_P(ShareViews, CreateDialogCountsNamesDismissesInPlaceAndCreatesWithoutACode) {
    shell->showPage(AppPageID::shares);
    shell->pendingSharePaths = std::vector<std::string>{};
    {
        ShareCreateDialog empty(*shell);
        empty.resize(590, 690);
        empty.show();
        settle();
        EXPECT_EQ(find<QLabel>(&empty, "shares.create.contentsHeader")->text().toStdString(),
                  L10n::format("share.selectContentsWithSize", {"0", L10n::byteCountString(0)}));
        EXPECT_FALSE(find<QAbstractButton>(&empty, "shares.create.submit")->isEnabled());
    }

    for (const char* closer : {"shares.create.cancel", "shares.create.close"}) {
        SCOPED_TRACE(closer);
        shell->pendingSharePaths = std::vector<std::string>{"inbox/beach.png"};
        shell->isShareCreationPresented = true;
        ShareCreateDialog dialog(*shell);
        dialog.resize(590, 690);
        dialog.show();
        settle();
        find<QAbstractButton>(&dialog, closer)->click();
        EXPECT_FALSE(shell->isShareCreationPresented());
        EXPECT_TRUE(shell->pendingSharePaths().empty());
        EXPECT_EQ(shell->selectedPage(), AppPageID::shares);
        EXPECT_TRUE(store->fetchSharePackages().empty());
    }

    shell->showPage(AppPageID::files);
    shell->pendingSharePaths = std::vector<std::string>{"inbox/beach.png"};
    ShareCreateDialog dialog(*shell);
    dialog.resize(590, 690);
    dialog.show();
    settle();
    auto* name = find<QLineEdit>(&dialog, "shares.create.name");
    auto* counter = find<QLabel>(&dialog, "shares.create.counter");
    auto* hint = find<QLabel>(&dialog, "shares.create.nameHint");
    struct Row {
        std::string text;
        std::string count;
        bool refused;
    };
    const std::vector<Row> rows{
        {"  Trip  ", "8", false},
        {std::string(120, 'a'), "120", false},
        {std::string(121, 'a'), "121", true},
    };
    const QColor plain = counter->palette().color(QPalette::WindowText);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.count);
        name->setText(QString::fromStdString(row.text));
        settle();
        EXPECT_EQ(counter->text().toStdString(), L10n::format("common.countLimit", {row.count, "120"}));
        EXPECT_EQ(counter->palette().color(QPalette::WindowText) != plain, row.refused);
        EXPECT_EQ(counter->palette().color(QPalette::WindowText), hint->palette().color(QPalette::WindowText));
        EXPECT_EQ(name->styleSheet().contains("border"), row.refused);
    }
    name->setText("  Trip  ");
    dialog.refreshPreview();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog.previewRoots.empty(); }, 30000));
    settle();
    auto* submit = find<QAbstractButton>(&dialog, "shares.create.submit");
    ASSERT_TRUE(submit->isEnabled());
    submit->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.created().has_value(); }, 60000));
    settle();
    EXPECT_EQ(dialog.created()->package.name, "Trip");
    EXPECT_FALSE(dialog.created()->pin);
    const auto stored = store->fetchSharePackages();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored.front().name, "Trip");
    EXPECT_EQ(find<QLabel>(&dialog, "shares.created.code")->text().toStdString(), "------");
    EXPECT_FALSE(find<QAbstractButton>(&dialog, "shares.created.copyCode"));
    EXPECT_EQ(find<QLabel>(&dialog, "shares.created.name")->text().toStdString(), "Trip");
}

TEST_P(ShareViews, CreateDialogWithoutAVaultShowsTheStateError) {
    shell->store = nullptr;
    shell->pendingSharePaths = std::vector<std::string>{"inbox/beach.png"};
    ShareCreateDialog dialog(*shell);
    dialog.resize(590, 690);
    dialog.show();
    find<QLineEdit>(&dialog, "shares.create.name")->setText("Offline");
    dialog.createPackage();
    EXPECT_EQ(find<QLabel>(&dialog, "shares.create.error")->text().toStdString(),
              SharePackageError(SharePackageError::Case::invalidState).localizedDescription());
    EXPECT_FALSE(dialog.created());
    shell->store = store;
}

TEST_P(ShareViews, CreateDialogKeepsTheErrorGapOnlyWhileAnErrorShows) {
    // Without an error the footer sits 20 points below the browser; an error line brings its own 8 points above it.
    shell->store = nullptr;
    shell->pendingSharePaths = std::vector<std::string>{"inbox/beach.png"};
    ShareCreateDialog dialog(*shell);
    dialog.resize(590, 690);
    dialog.show();
    find<QLineEdit>(&dialog, "shares.create.name")->setText("Offline");
    QWidget* browser = dialog.browser();
    auto* error = find<QLabel>(&dialog, "shares.create.error");
    auto* warning = find<QLabel>(&dialog, "shares.create.networkWarning");
    struct Case { bool failCreation; int browserToErrorText; int aboveFooter; };
    for (const Case& c : {Case{false, -1, 20}, Case{true, 8, 20}}) {
        SCOPED_TRACE(c.failCreation);
        if (c.failCreation) dialog.createPackage();
        QApplication::processEvents();
        dialog.layout()->activate();
        const int browserBottom = browser->geometry().bottom() + 1;
        EXPECT_EQ(error->isVisible(), c.failCreation);
        if (c.failCreation) {
            EXPECT_EQ(error->geometry().top() + error->contentsRect().top() - browserBottom, c.browserToErrorText);
            EXPECT_EQ(warning->geometry().top() - (error->geometry().bottom() + 1), c.aboveFooter);
        } else {
            EXPECT_EQ(warning->geometry().top() - browserBottom, c.aboveFooter);
        }
    }
    shell->store = store;
}

TEST_P(ShareViews, SharingMenuItems) {
    const std::vector<std::string> paths = {"inbox/sunset.png", "inbox/beach.png", "inbox/sunset.png"};
    QWidget host;
    std::unique_ptr<QMenu> menu(makeFileSharingMenu(*shell, paths, &host));
    auto* airDrop = menu->findChild<QAction*>("share.menu.airdrop");
    auto* local = menu->findChild<QAction*>("share.menu.local");
    ASSERT_TRUE(airDrop && local);
    EXPECT_FALSE(airDrop->isEnabled());
    EXPECT_TRUE(local->isEnabled());
    menu->popup(QPoint(10, 10));
    QTest::qWaitForWindowExposed(menu.get());
    save(menu.get(), "share-menu");
    local->trigger();
    EXPECT_EQ(shell->pendingSharePaths(), paths);
    EXPECT_TRUE(shell->isShareCreationPresented());
}

TEST_P(ShareViews, ReviewsListANoteBeforeItsImageAndFoldersCountTheFilesWaitingBelowThem) {
    // Five files below a folder: three in it, one in its subfolder and one a level deeper.
    const auto put = [&](const std::string& managed, const std::string& bytes) {
        fs::create_directories((store->filesURL() / managed).parent_path());
        std::ofstream(store->filesURL() / managed, std::ios::binary) << bytes;
    };
    const std::vector<std::string> nested = {"inbox/Deep/a.txt", "inbox/Deep/b.txt", "inbox/Deep/c.txt", "inbox/Deep/Sub/d.txt",
                                             "inbox/Deep/Sub/Inner/e.txt"};
    for (const auto& path : nested) put(path, "first");
    store->reconcileWithFileSystem();
    const auto shared = create("Reviews", {"inbox/Deep", "inbox/Projects"});

    // Every shared file changes: the five, the note and the note's image.
    for (const auto& path : nested) put(path, "second version");
    put("inbox/Projects/notes.md", "# Plan\n\nRevised.\n\n![plan](plan.png)\n");
    QImage picture(96, 64, QImage::Format_RGB32);
    picture.fill(QColor(20, 200, 60));
    picture.save(QString::fromStdString((store->filesURL() / "inbox/Projects/plan.png").string()), "PNG");
    store->reconcileWithFileSystem();  // as the folder watcher does
    shell->refreshShareReviews();
    settle();

    SharePackagesPage page(*shell, &clock);
    page.resize(1100, 720);
    page.show();
    page.openDrawer(shared.id);
    settle();
    page.tick();
    auto* drawer = page.drawer();
    auto* contents = find<QTreeWidget>(drawer, "shares.drawer.contents");
    const auto waiting = [&](int count) {
        return QString::fromStdString(
            L10n::fillPlaceholders(L10n::localizedString("share.pendingCount", L10n::currentLanguageCode()), {std::to_string(count)}));
    };
    const auto row = [&](const QString& name) {
        const auto found = contents->findItems(name, Qt::MatchExactly | Qt::MatchRecursive);
        return found.isEmpty() ? nullptr : found.front();
    };
    // One folder at a time, each folder counting what waits below it: the top level, then Deep, Sub and Inner
    // opened in turn (a click on a folder's row), where e.txt lies.
    const auto counts = [&](const std::vector<std::pair<QString, int>>& expected) {
        for (const auto& [name, count] : expected) {
            auto* item = row(name);
            ASSERT_TRUE(item) << name.toStdString();
            EXPECT_EQ(item->data(0, SharePackageDrawer::contentsNoteRole).toString(), waiting(count)) << name.toStdString();
        }
    };
    const auto open = [&](const QString& name) {
        ASSERT_TRUE(row(name)) << name.toStdString();
        contents->scrollToItem(row(name));  // as the owner scrolls to it
        // On the folder's artwork, part of its open button.
        const QRect place = contents->visualItemRect(row(name));
        QTest::mouseClick(contents->viewport(), Qt::LeftButton, {}, QPoint(place.left() + 12 + 30, place.center().y()));
    };
    counts({{"Deep", 5}, {"Projects", 2}});
    EXPECT_FALSE(row("Sub"));
    open("Deep");
    counts({{"Sub", 2}});
    open("Sub");
    counts({{"Inner", 1}});
    open("Inner");
    ASSERT_TRUE(row("e.txt"));
    EXPECT_TRUE(contents->topLevelItem(0)->data(0, Qt::UserRole + 1).toBool());  // the row that goes back up
    EXPECT_EQ(drawer->openFolders().size(), 3u);
    save(&page, "shares-drawer-folder");
    // Back up to the top: the up row, then Backspace twice.
    QTest::mouseClick(contents->viewport(), Qt::LeftButton, {}, contents->visualItemRect(contents->topLevelItem(0)).center());
    EXPECT_TRUE(row("Inner"));
    contents->setFocus();
    QTest::keyClick(contents, Qt::Key_Backspace);
    QTest::keyClick(contents, Qt::Key_Backspace);
    EXPECT_TRUE(drawer->openFolders().empty());
    counts({{"Deep", 5}, {"Projects", 2}});

    // The review tab: the note first, its image right under it and indented.
    drawer->selectTab(1);
    settle();
    page.tick();
    const auto package = store->fetchSharePackage(shared.id);
    ASSERT_TRUE(package);
    const auto* note = shareNodeWithPath("inbox/Projects/notes.md", package->roots);
    const auto* image = shareNodeWithPath("inbox/Projects/plan.png", package->roots);
    ASSERT_TRUE(note && image);
    auto* reviews = find(drawer, "shares.drawer.reviews");
    std::vector<QString> order;
    for (int i = 0; i < reviews->layout()->count(); ++i)
        if (auto* widget = reviews->layout()->itemAt(i)->widget()) order.push_back(widget->objectName());
    ASSERT_EQ(order.size(), 7u);
    const auto noteAt = std::find(order.begin(), order.end(), QString::fromStdString("shares.review." + note->id));
    ASSERT_NE(noteAt, order.end());
    ASSERT_NE(noteAt + 1, order.end());
    EXPECT_EQ(*(noteAt + 1), QString::fromStdString("shares.review." + image->id));
    auto* imageRow = find(reviews, QString::fromStdString("shares.review." + image->id));
    auto* noteRow = find(reviews, QString::fromStdString("shares.review." + note->id));
    // The image's artwork stands after the guide that joins it to the note.
    auto* imageLeading = imageRow->findChild<SharePendingLeading*>();
    auto* noteLeading = noteRow->findChild<SharePendingLeading*>();
    ASSERT_TRUE(imageLeading && noteLeading);
    EXPECT_GT(imageLeading->mapTo(reviews, imageLeading->artworkRect().topLeft().toPoint()).x(),
              noteLeading->mapTo(reviews, noteLeading->artworkRect().topLeft().toPoint()).x());
    EXPECT_GT(imageRow->y(), noteRow->y());
    EXPECT_EQ(drawer->findChild<QTabBar*>()->tabText(1).toStdString(), L10n::localizedString("待确认", L10n::currentLanguageCode()));
    EXPECT_EQ(drawer->findChild<ShareContentTabBar*>()->badgeCount(1), 7);
    save(&page, "shares-drawer-review-order");

    // "以后自动分享此文件的更新" on the image asks first, then approves it with later updates shared.
    auto* automatic = imageRow->findChild<QAction*>("shares.review.auto");
    ASSERT_TRUE(automatic);  // in the row's actions menu
    automatic->trigger();
    ASSERT_TRUE(find<QLabel>(drawer, "shares.confirm.title"));
    EXPECT_EQ(find<QLabel>(drawer, "shares.confirm.title")->text().toStdString(),
              L10n::localizedString("自动分享后续更新", L10n::currentLanguageCode()));
    find(drawer, "shares.confirm")->layout()->activate();
    EXPECT_LT(find(drawer, "shares.confirm.cancel")->x(), find(drawer, "shares.confirm.ok")->x());
    find<QAbstractButton>(drawer, "shares.confirm.ok")->click();
    settle();
    const auto approved = store->fetchSharePackage(shared.id);
    ASSERT_TRUE(approved);
    const auto* approvedImage = shareNodeWithPath("inbox/Projects/plan.png", approved->roots);
    ASSERT_TRUE(approvedImage);
    EXPECT_EQ(approvedImage->autoShareUpdates, std::optional<bool>(true));
    EXPECT_EQ(shell->shareFileReviews().at(shared.id).size(), 6u);
    const QImage thumbnail(QString::fromStdString(store->shareThumbnailURL(shared.id, approved->manifestVersion, image->id)->string()));
    ASSERT_FALSE(thumbnail.isNull());
    EXPECT_GT(thumbnail.pixelColor(thumbnail.width() / 2, thumbnail.height() / 2).green(), 150);
}

// The page's create action as the top bar builds it: no chrome at rest, a faint rounded fill under the pointer,
// and a click that opens the creation dialog with nothing chosen in advance.
TEST_P(ShareViews, TheCreateActionOpensAnEmptyCreationAndTintsUnderThePointer) {
    registerSharePages();
    ui::PageStateStore states;
    std::unique_ptr<QWidget> actions(makePageActions(AppPageID::shares, states, *shell, false, nullptr));
    ASSERT_TRUE(actions);
    auto* button = actions->objectName() == "shares.create" ? actions.get() : find(actions.get(), "shares.create");
    ASSERT_TRUE(button);
    const std::string label = L10n::localizedString("创建分享包", L10n::currentLanguageCode());
    EXPECT_EQ(button->accessibleName().toStdString(), label);
    EXPECT_EQ(attachedTooltip(button).toStdString(), label);
    EXPECT_EQ(button->size(), QSize(40, 40));
    actions->show();

    // A point inside the rounded square but away from the symbol, drawn without any window background.
    const QPoint corner(6, 20);
    const auto drawn = [button, corner] {
        QImage image(button->size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        button->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        return image.pixelColor(corner);
    };
    const QColor atRest = drawn();
    save(actions.get(), "shares-create-action-rest");
    QEnterEvent enter(QPointF(20, 20), QPointF(20, 20), button->mapToGlobal(QPointF(20, 20)));
    QCoreApplication::sendEvent(button, &enter);
    const QColor hovered = drawn();
    save(actions.get(), "shares-create-action-hover");
    EXPECT_EQ(atRest.alpha(), 0) << "no chrome at rest";
    EXPECT_GT(hovered.alpha(), 0) << "the hover fill";
    EXPECT_LT(hovered.alpha(), 40) << "a faint fill, not a bevel";
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(button, &leave);
    EXPECT_EQ(drawn().alpha(), 0);

    shell->pendingSharePaths = std::vector<std::string>{"inbox/beach.png"};
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(2, 2));
    EXPECT_TRUE(shell->isShareCreationPresented());
    EXPECT_TRUE(shell->pendingSharePaths().empty());
}

INSTANTIATE_TEST_SUITE_P(LanguagesAndThemes, ShareViews,
                         ::testing::Values(std::make_tuple(std::string("zh-Hans-CN"), ThemeAppearance::light),
                                           std::make_tuple(std::string("en-US"), ThemeAppearance::dark),
                                           std::make_tuple(std::string("en-US"), ThemeAppearance::light),
                                           std::make_tuple(std::string("zh-Hans-CN"), ThemeAppearance::dark)));

// The limit of 10,000 entries, through the dialog, in one look (the vault is large).
class ShareSelectionLimit : public ShareViews {};

TEST_P(ShareSelectionLimit, TenThousandAndOneEntriesKeepCreateDisabledAndStoreNothing) {
    const fs::path many = store->filesURL() / "inbox" / "Many";
    fs::create_directories(many);
    for (int i = 0; i < 10'000; ++i) std::ofstream(many / ("f" + std::to_string(i) + ".txt")) << 'x';
    store->reconcileWithFileSystem();
    shell->pendingSharePaths = std::vector<std::string>{"inbox/Many"};
    ShareCreateDialog dialog(*shell);
    dialog.resize(590, 690);
    dialog.show();
    settle();
    // The preview refuses a selection over the limit, so the counts come from the vault's lists.
    dialog.refreshPreview();
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.selectionMetrics().itemCount == 10'001; }, 60000));
    auto* submit = find<QAbstractButton>(&dialog, "shares.create.submit");
    const auto tooMany = L10n::localizedString("share.selectionTooMany", L10n::currentLanguageCode());
    EXPECT_EQ(dialog.selectionMetrics().itemCount, 10'001);  // the folder and its files
    EXPECT_EQ(dialog.selectionIssue(), std::optional<std::string>(tooMany));
    // The header keeps the counts; the broken limit stands beside them.
    const std::vector<std::string> counts{"10001", L10n::byteCountString(dialog.selectionMetrics().totalBytes)};
    const auto code = L10n::currentLanguageCode();
    EXPECT_EQ(find<QLabel>(&dialog, "shares.create.contentsHeader")->text().toStdString(),
              L10n::fillPlaceholders(L10n::localizedTemplate("share.selectContentsWithSize", code, counts), counts));
    auto* issue = find<QLabel>(&dialog, "shares.create.selectionIssue");
    ASSERT_TRUE(issue);
    EXPECT_TRUE(issue->isVisible());
    EXPECT_EQ(issue->text().toStdString(), tooMany);
    EXPECT_FALSE(submit->isEnabled());
    dialog.createPackage();
    settle();
    EXPECT_TRUE(store->fetchSharePackages().empty());
    save(&dialog, "shares-create-too-many");

    // One file fewer is within the limit.
    fs::remove(many / "f0.txt");
    store->reconcileWithFileSystem();
    shell->loadShareableFiles();
    settle();
    dialog.refreshPreview();
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.selectionMetrics().itemCount == 10'000; }, 60000));
    EXPECT_FALSE(dialog.selectionIssue());
    EXPECT_FALSE(issue->isVisible());
    EXPECT_TRUE(submit->isEnabled());
}

INSTANTIATE_TEST_SUITE_P(OneLook, ShareSelectionLimit,
                         ::testing::Values(std::make_tuple(std::string("zh-Hans-CN"), ThemeAppearance::light)));

// A folder of 1,500 files in the root picker, in one look.
class ShareRootPickerLargeFolder : public ShareViews {};

TEST_P(ShareRootPickerLargeFolder, OnlyTheVisibleRowsAreMadeAndATickKeepsThePlace) {
    const fs::path pile = store->filesURL() / "inbox" / "Pile";
    fs::create_directories(pile);
    const auto name = [](int i) {
        char text[16];
        std::snprintf(text, sizeof text, "f%04d.txt", i);
        return std::string(text);
    };
    for (int i = 0; i < 1'500; ++i) std::ofstream(pile / name(i)) << 'x';
    store->reconcileWithFileSystem();
    ShareRootPicker picker(*shell, {});
    picker.resize(700, 620);
    picker.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return picker.rowFor("inbox/Pile") != nullptr; }, 30000));
    picker.openFolder("inbox/Pile");
    settle();
    const std::string first = "inbox/Pile/" + name(0);
    const std::string last = "inbox/Pile/" + name(1'499);
    ASSERT_TRUE(QTest::qWaitFor([&] { return picker.rowFor(first) != nullptr; }, 30000));
    const auto madeRows = [&] {
        int count = 0;
        for (auto* row : picker.findChildren<QWidget*>("shares.picker.row"))
            if (!row->property("retired").toBool()) ++count;
        return count;
    };
    // The rows of the visible part and a few beyond, not one per file; the list is as tall as the folder.
    EXPECT_LT(madeRows(), 40);
    EXPECT_FALSE(picker.rowFor(last));
    auto* list = find<QScrollArea>(&picker, "shares.picker.list");
    auto* bar = list->verticalScrollBar();
    EXPECT_GE(bar->maximum() + list->viewport()->height(), 1'501 * 47);
    // Rows 47 high and 2.4 apart, each top rounded; the up-one-level row comes first.
    for (int i : {0, 1, 10}) {
        ASSERT_TRUE(picker.rowFor("inbox/Pile/" + name(i))) << i;
        EXPECT_EQ(picker.rowFor("inbox/Pile/" + name(i))->y(), qRound((i + 1) * 49.4)) << i;
    }
    EXPECT_EQ(find<VisibleRowList>(&picker, "shares.picker.list")->content()->height(), qRound(1'500 * 49.4) + 47);

    bar->setValue(bar->maximum());
    settle();
    QWidget* lastRow = picker.rowFor(last);
    ASSERT_TRUE(lastRow);
    EXPECT_FALSE(picker.rowFor(first));
    EXPECT_LT(madeRows(), 40);
    EXPECT_TRUE(lastRow->isVisible());
    EXPECT_LE(lastRow->mapTo(list->viewport(), QPoint(0, lastRow->height())).y(), list->viewport()->height());
    EXPECT_GE(lastRow->mapTo(list->viewport(), QPoint(0, 0)).y(), 0);

    // Ticking the last file rebuilds the rows where they were.
    const int place = bar->value();
    QTest::mouseClick(find<QPushButton>(lastRow, "shares.picker.tick"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return picker.state().selectedPaths.count(last) == 1; }, 5000));
    settle();
    EXPECT_EQ(bar->value(), place);
    ASSERT_TRUE(picker.rowFor(last));
    EXPECT_TRUE(find<QPushButton>(picker.rowFor(last), "shares.picker.tick")->property("accent").toBool());
    save(&picker, "shares-root-picker-large-folder-end");

    // Back at the root, the list starts at the top again.
    picker.goUp();
    settle();
    EXPECT_EQ(bar->value(), 0);
    EXPECT_TRUE(picker.rowFor("inbox/Pile"));
}

INSTANTIATE_TEST_SUITE_P(OneLook, ShareRootPickerLargeFolder,
                         ::testing::Values(std::make_tuple(std::string("en-US"), ThemeAppearance::dark)));

}  // namespace
}  // namespace tessaril::ui
