// The detail area's rules apart from the widgets: the inspector's label column and path, the status labels,
// the previewer kinds, the inspector width clamp, the back swipe's start rule, the hover card's size and
// placement, the linked file name split and the meaning's character count.

#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <QLabel>

#include <cmath>
#include <memory>

#include "localization/L10n.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "ui/detail/DocumentDetailLayout.hpp"
#include "ui/detail/InspectorComponents.hpp"
#include "ui/detail/LinkedFileRows.hpp"
#include "ui/detail/MeaningEditorModal.hpp"
#include "ui/detail/PreviewRegistry.hpp"
#include "ui/kit/Theme.hpp"
#include "vault/index/Importance.hpp"

namespace tessaril::ui {
namespace {

class DetailValues : public ::testing::Test {
protected:
    void SetUp() override {
        environment.useXdgSandbox(root.path());
        platform::SettingsStore::standard()->set("appLanguage", "zh-Hans-CN");
    }
    test::TempDir root{"detail-values"};
    test::ScopedEnvironment environment;
};

TEST_F(DetailValues, LabelColumnIsCappedByTheInspectorWidth) {
    const QString longLabel(400, QChar(u'长'));
    const double natural = std::ceil(11 + QFontMetricsF(uiFont(11)).horizontalAdvance("大小"));
    struct Case {
        std::vector<QString> labels;
        double available;
        double expected;
    };
    const std::vector<Case> cases{
        {{longLabel}, 301, 161},           // 301 − 140
        {{longLabel}, 140, 0},             // never negative
        {{longLabel}, 100, 0},
        {{"大小"}, 301, natural},          // short labels: their own width plus 11, rounded up
        {{}, 301, 11},                     // nothing measured
        {{"大小", longLabel}, 520, 380},   // the widest counts
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(inspectorLabelWidth(c.labels, c.available), c.expected) << c.available;
}

TEST_F(DetailValues, InspectorValuesAreAsTallAsTheLabelsOwnLayout) {
    // Qt's own layout of a plain selectable label is the reference, for each text, size and width.
    const auto reference = [](const QString& text, int pixelSize, int width) {
        QLabel label(text);
        label.setFont(uiFont(pixelSize));
        label.setWordWrap(true);
        label.setTextInteractionFlags(Qt::TextSelectableByMouse);
        label.setTextFormat(Qt::PlainText);
        return label.heightForWidth(width);
    };
    struct Case {
        QString text;
        int pixelSize;
        int width;
    };
    const std::vector<Case> cases = {
        {"12 KB", 11, 200},
        {"12 KB", 20, 200},
        {QString(60, QChar('w')), 11, 120},
        {QString(60, QChar('w')), 11, 900},
        {"/a/b.pdf\nsecond line", 11, 300},
        {QString(40, QChar(u'长')), 11, 150},
    };
    // The second round is answered from the heights kept in the first.
    for (int round = 0; round < 2; ++round)
        for (const auto& [text, pixelSize, width] : cases) {
            const std::unique_ptr<QLabel> value(makeInspectorValue(text, nullptr, pixelSize));
            EXPECT_EQ(value->heightForWidth(width), reference(text, pixelSize, width))
                << text.toStdString() << " " << pixelSize << " px at " << width << ", round " << round;
        }
    // A value whose font grows after its first layout follows it.
    const std::unique_ptr<QLabel> value(makeInspectorValue("12 KB", nullptr, 11));
    const int small = value->heightForWidth(200);
    value->setFont(uiFont(30));
    EXPECT_GT(value->heightForWidth(200), small);
    EXPECT_EQ(value->heightForWidth(200), reference("12 KB", 30, 200));
    // The preferred size: one line while the text fits 300 pixels, wrapped there once the larger font does not.
    const QString word = QString("ab ").repeated(10).trimmed();
    const std::unique_ptr<QLabel> capped(makeInspectorValue(word, nullptr, 11));
    capped->setMaximumWidth(300);
    EXPECT_EQ(capped->sizeHint(), QSize(300, capped->minimumSizeHint().height()));
    capped->setFont(uiFont(30));
    EXPECT_GT(capped->sizeHint().height(), capped->minimumSizeHint().height());
    EXPECT_EQ(capped->sizeHint(), QSize(300, reference(word, 30, 300)));
}

TEST_F(DetailValues, DisplayPathsAndStatusLabels) {
    const std::vector<std::pair<std::string, std::string>> paths{
        {"inbox", "/"}, {"inbox/a/b.pdf", "/a/b.pdf"}, {"x/y", "/x/y"}, {"/already", "/already"}, {"inboxes/a", "/inboxes/a"}};
    for (const auto& [path, shown] : paths) EXPECT_EQ(inspectorDisplayPath(path), shown) << path;
    const std::vector<std::pair<std::string, QString>> parse{
        {"pending", "等待提取"}, {"parsing", "提取中"}, {"partial", "部分完成"}, {"failed", "失败"}, {"weird", "weird"}};
    for (const auto& [raw, label] : parse) EXPECT_EQ(parseStatusLabel(raw), label) << raw;
    const std::vector<std::pair<std::string, QString>> index{{"ready", "可搜索"}, {"indexing", "准备中"}, {"odd", "odd"}};
    for (const auto& [raw, label] : index) EXPECT_EQ(indexStatusLabel(raw), label) << raw;
    EXPECT_EQ(summaryStatusLabel(ItemSummaryState::Status::waitingModel), "等待安装模型");
    EXPECT_EQ(summaryStatusLabel(ItemSummaryState::Status::notNeededEmpty), "无需摘要");
    struct Visual {
        VisualDescriptionState state;
        QString label;
    };
    const std::vector<Visual> visuals{
        {{std::nullopt, "内容已改变，需要重新生成", VisualDescriptionPhase::idle}, "需要重新生成"},
        {{std::nullopt, "", VisualDescriptionPhase::idle}, "未生成"},
        {{std::string("旧"), "", VisualDescriptionPhase::failed}, "更新失败（保留旧描述）"},
        {{std::nullopt, "", VisualDescriptionPhase::failed}, "失败"},
        {{std::string("旧"), "", VisualDescriptionPhase::processing}, "更新中"},
        {{std::nullopt, "", VisualDescriptionPhase::unavailable}, "暂不可用"},
    };
    for (const auto& v : visuals) EXPECT_EQ(visualDescriptionStatusLabel(v.state), v.label) << v.label.toStdString();
}

TEST_F(DetailValues, PreviewKindsByMediaKindThenExtension) {
    const std::vector<std::pair<std::string, PreviewKind>> cases{
        {"MOV", PreviewKind::video},     {"webm", PreviewKind::video},      {"RAW", PreviewKind::image},
        {"heic", PreviewKind::image},    {"opus", PreviewKind::audio},      {"PDF", PreviewKind::pdf},
        {"docx", PreviewKind::word},     {"xls", PreviewKind::excel},       {"numbers", PreviewKind::numbers},
        {"pages", PreviewKind::pages},   {"odp", PreviewKind::presentation}, {"key", PreviewKind::keynote},
        {"odt", PreviewKind::unclassified}, {"md", PreviewKind::unclassified}, {"", PreviewKind::unclassified}};
    for (const auto& [extension, kind] : cases)
        EXPECT_EQ(previewKindName(previewKindFor(extension)), std::string(previewKindName(kind))) << extension;
}

TEST_F(DetailValues, InspectorWidthClampAndSwipeRules) {
    for (const auto& [stored, shown] : std::vector<std::pair<double, double>>{{100, 260}, {900, 520}, {301, 301}, {NAN, 301}})
        EXPECT_DOUBLE_EQ(clampedInspectorWidth(stored), shown) << stored;
    struct Swipe {
        double dx, dy;
        bool inverted;
        bool starts;
        const char* what;
    };
    // Qt's pixel delta is positive when the content moves right.
    const std::vector<Swipe> swipes{
        {12, 0, true, true, "natural scrolling, fingers to the right"},
        {-12, 0, true, false, "natural scrolling, fingers to the left"},
        {-12, 0, false, true, "classic scrolling, fingers to the right"},
        {12, 0, false, false, "classic scrolling, fingers to the left"},
        {10, 8, true, false, "mostly vertical: |dx| <= 1.25 |dy|"},
        {10, 7, true, true, "sideways enough"},
        {0.5, 0, true, false, "jitter of at most 0.6"},
        {0.7, 0.1, true, true, "small but sideways"},
    };
    for (const auto& s : swipes) EXPECT_EQ(detail_swipe::startsBackSwipe(s.dx, s.dy, s.inverted), s.starts) << s.what;
    for (const char* extension : {"md", "MARKDOWN", "mdown", "mkd"}) EXPECT_TRUE(detail_swipe::blocksSwipe(extension));
    EXPECT_FALSE(detail_swipe::blocksSwipe("txt"));
}

// The indicator returns from where the fingers let go as a spring of response 0.28 s and damping 0.84: slow
// to leave, then quick, its overshoot past rest held at 0; and a system swipe goes back only leftwards and
// mostly sideways.
TEST_F(DetailValues, TheSwipeIndicatorSpringsBackAndASystemSwipeGoesBackLeftwards) {
    const struct {
        double seconds;
        double progress;
    } returns[] = {{0, 0.5}, {0.05, 0.332318}, {0.1, 0.136538}, {0.14, 0.050039}, {0.2, 0.002816}, {0.25, 0}, {0.37, 0}};
    for (const auto& r : returns) EXPECT_NEAR(detail_swipe::returnProgress(0.5, r.seconds), r.progress, 1e-5) << r.seconds;
    EXPECT_NEAR(detail_swipe::returnSeconds(), 0.366468, 1e-5);
    const struct {
        double dx, dy;
        bool back;
    } swipes[] = {{-1, 0, true}, {-30, 5, true}, {1, 0, false}, {-10, 20, false}, {-10, -10, false}, {0, -1, false}};
    for (const auto& s : swipes) EXPECT_EQ(detail_swipe::swipeGestureGoesBack(s.dx, s.dy), s.back) << s.dx << "," << s.dy;
}

TEST_F(DetailValues, HoverCardSizeAndPlacement) {
    const std::vector<std::pair<QSizeF, QSizeF>> sizes{
        {{32, 32}, {200, 200}}, {{4000, 1000}, {200, 50}}, {{1000, 4000}, {50, 200}}, {{0, 10}, {0, 200}}};
    for (const auto& [image, shown] : sizes) {
        const QSizeF got = linkedPreviewImageSize(image);
        EXPECT_NEAR(got.width(), shown.width(), 1e-9) << image.width() << "x" << image.height();
        EXPECT_NEAR(got.height(), shown.height(), 1e-9);
    }
    const QRect screen(0, 0, 1000, 800);
    const QSize card(232, 300);
    // Room below: centred under the anchor, 8 below it.
    EXPECT_EQ(linkedPreviewCardFrame(QRect(400, 100, 28, 28), card, screen), QRect(297, 136, 232, 300));
    // Near the bottom: above, 8 over the anchor.
    EXPECT_EQ(linkedPreviewCardFrame(QRect(400, 700, 28, 28), card, screen), QRect(297, 700 - 8 - 300, 232, 300));
    // Neither fits (a tall card): below, clamped into the screen less 8.
    const QRect tall = linkedPreviewCardFrame(QRect(400, 390, 28, 28), QSize(232, 700), screen);
    EXPECT_EQ(tall, QRect(297, 800 - 8 - 700, 232, 700));
    // Pushed in from the left edge.
    EXPECT_EQ(linkedPreviewCardFrame(QRect(0, 100, 28, 28), card, screen).left(), 8);
    const std::vector<std::tuple<QString, QString, QString>> names{
        {"archive.tar.gz", "archive.tar", ".gz"}, {".gitignore", ".gitignore", ""}, {"README", "README", ""},
        {"report.final.pdf", "report.final", ".pdf"}, {"a.b", "a", ".b"}, {"draft.", "draft.", ""}};
    for (const auto& [name, stem, extension] : names) {
        EXPECT_EQ(linkedFilenameParts(name).first, stem);
        EXPECT_EQ(linkedFilenameParts(name).second, extension);
    }
}

TEST_F(DetailValues, MeaningCountsGraphemeClusters) {
    const QString family = QString::fromUtf8("👨‍👩‍👧‍👦");
    EXPECT_EQ(meaningCharacterCount(family), 1);
    EXPECT_EQ(meaningCharacterCount(family.repeated(256)), 256);
    EXPECT_EQ(meaningCharacterCount(QString::fromUtf8("e\u0301")), 1);
    EXPECT_EQ(meaningCharacterCount("abc"), 3);
    EXPECT_EQ(meaningCharacterCount(""), 0);
}

TEST_F(DetailValues, TheImportanceHelpListsTheReasonsUnderItsTitle) {
    platform::SettingsStore::standard()->set("appLanguage", "en-US");
    const auto line = [](const char* key, std::vector<std::string> arguments = {}) {
        return QString::fromStdString(L10n::fillPlaceholders(L10n::localizedTemplate(key, L10n::currentLanguageCode(), arguments), arguments));
    };
    const QString title = line("detail.importanceBreakdownTitle");
    EXPECT_EQ(importanceBreakdownText(std::nullopt), title + "\n\n" + line("计算中"));
    // A favourite with a meaning, no tag and no connections: five lines, the title directly above the base.
    ImportanceBreakdown favourite;
    favourite.rawScore = 0.456;
    favourite.isFavorite = true;
    favourite.hasMeaning = true;
    EXPECT_EQ(importanceBreakdownText(favourite).split('\n'),
              (QStringList{title, line("detail.importanceBreakdownBase", {"1.00"}), line("detail.importanceBreakdownFavorite", {"3.0"}),
                           line("detail.importanceBreakdownMeaning", {"0.50"}), line("detail.importanceBreakdownTotal", {"4.56", "5"})}));
    // A tag and eight connections: six lines, then the other two summed; names of 27 characters are shortened,
    // 26 are not.
    ImportanceBreakdown linked;
    linked.rawScore = 1.25;
    linked.hasTag = true;
    const std::string twentySix(26, 'n'), twentySeven = "链" + std::string(26, 'm');
    for (int i = 0; i < 8; ++i) linked.connections.push_back({i == 0 ? twentySix : i == 1 ? twentySeven : "c" + std::to_string(i), 0.25 * (i + 1)});
    const QStringList lines = importanceBreakdownText(linked).split('\n');
    ASSERT_EQ(lines.size(), 1 + 1 + 1 + 6 + 1 + 1);
    EXPECT_EQ(lines[0], title);
    EXPECT_EQ(lines[1], line("detail.importanceBreakdownBase", {"1.00"}));
    EXPECT_EQ(lines[2], line("detail.importanceBreakdownTag", {"0.50"}));
    EXPECT_EQ(lines[3], line("detail.importanceBreakdownConnection", {"0.25", twentySix}));
    EXPECT_EQ(lines[4], line("detail.importanceBreakdownConnection", {"0.50", "链" + std::string(24, 'm') + "…"}));
    EXPECT_EQ(lines[9], line("detail.importanceBreakdownOtherConnections", {"2", "3.75"}));
    EXPECT_EQ(lines[10], line("detail.importanceBreakdownTotal", {"12.50", "13"}));
}

}  // namespace
}  // namespace tessaril::ui
