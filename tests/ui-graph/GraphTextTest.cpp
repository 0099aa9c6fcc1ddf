// The graph's text rules that need fonts (find label, line count), the coordinate flip, the keyed action
// runner on a fake clock, and the name order with its locale fixed per sort.

#include <gtest/gtest.h>

#include <QFont>

#include <chrono>
#include <numbers>
#include <vector>

#include "platform/Clock.hpp"
#include "ui/graph/GraphLabelText.hpp"
#include "ui/graph/KeyedActionRunner.hpp"
#include "ui/graph/SceneCoordinates.hpp"
#include "ui/kit/Theme.hpp"
#include "vault/LocalizedNameComparer.hpp"

namespace tessaril {
namespace {

using namespace ui::canvas;
using namespace std::chrono_literals;

// Every character 10 points wide: widths in tests follow from character counts.
double tenPerCharacter(const QString& text) { return 10.0 * text.size(); }

struct FindLabelCase {
    const char* what;
    QString name;
    QString query;
    double width;
    bool ignoresWidth;
    QString text;
    std::optional<std::pair<int, int>> range;
};

TEST(GraphFindLabel, TableOfCases) {
    const QString forty = QStringLiteral("aaaaaaaaaaaaaaa") + QStringLiteral("MATCH") + QStringLiteral("bbbbbbbbbbbbbbbbbbbb");
    const QString endMatch = QStringLiteral("xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx") + QStringLiteral("TAILTAILTAIL");
    const QString longMatch = QStringLiteral("pre") + QString(25, QLatin1Char('m')) + QStringLiteral("post");
    const std::vector<FindLabelCase> cases{
        {"empty query", QStringLiteral("report.pdf"), QStringLiteral("   "), 0, true, QStringLiteral("report.pdf"), {}},
        {"no match", QStringLiteral("report.pdf"), QStringLiteral("zzz"), 0, true, QStringLiteral("report.pdf"), {}},
        {"accents and case fold", QStringLiteral("Café.md"), QStringLiteral("CAFE"), 0, true, QStringLiteral("Café.md"),
         std::make_pair(0, 4)},
        {"full-width query", QStringLiteral("cafe menu.txt"), QStringLiteral("ＣＡＦＥ"), 0, true,
         QStringLiteral("cafe menu.txt"), std::make_pair(0, 4)},
        {"full-width name", QStringLiteral("ＣＡＦＥ"), QStringLiteral("cafe"), 0, true, QStringLiteral("ＣＡＦＥ"),
         std::make_pair(0, 4)},
        {"half-width katakana name", QStringLiteral("ｶﾀｶﾅ.txt"), QStringLiteral("カタカナ"), 0, true,
         QStringLiteral("ｶﾀｶﾅ.txt"), std::make_pair(0, 4)},
        // Only width folds: ligatures, circled digits and superscripts keep their own form.
        {"ligature is no plain pair", QStringLiteral("ﬁnance.txt"), QStringLiteral("fi"), 0, true,
         QStringLiteral("ﬁnance.txt"), {}},
        {"circled digit is no digit", QStringLiteral("step ①.md"), QStringLiteral("1"), 0, true,
         QStringLiteral("step ①.md"), {}},
        {"superscript is no digit", QStringLiteral("m².csv"), QStringLiteral("m2"), 0, true, QStringLiteral("m².csv"),
         {}},
        {"match after an emoji counts UTF-16 units", QStringLiteral("😀 plan.md"), QStringLiteral("plan"), 0, true,
         QStringLiteral("😀 plan.md"), std::make_pair(3, 4)},
        // Characters 15 to 20 of a 40-character name: six before, the rest after, ellipses on both sides.
        {"window in the middle", forty, QStringLiteral("match"), 0, true,
         QStringLiteral("…aaaaaaMATCHbbbbbbbbbbb…"), std::make_pair(7, 5)},
        {"match at the very end", endMatch, QStringLiteral("tailtailtail"), 0, true,
         QStringLiteral("…xxxxxxxxxxTAILTAILTAIL"), std::make_pair(11, 12)},
        {"match longer than the budget", longMatch, QString(25, QLatin1Char('m')), 0, true,
         QStringLiteral("…") + QString(25, QLatin1Char('m')) + QStringLiteral("…"), std::make_pair(1, 25)},
        // 100 points hold 10 characters: the window narrows from the side with more context, keeping ellipses.
        {"narrowed to the width", forty, QStringLiteral("match"), 100, false, QStringLiteral("…aaMATCHb…"),
         std::make_pair(3, 5)},
        {"too narrow for any context", forty, QStringLiteral("match"), 30, false, QStringLiteral("MATCH"),
         std::make_pair(0, 5)},
    };
    for (const auto& c : cases) {
        const auto label = graphFindLabel(c.name, c.query, c.width, c.ignoresWidth, tenPerCharacter);
        EXPECT_EQ(label.text, c.text) << c.what;
        EXPECT_EQ(label.highlightedRange, c.range) << c.what;
    }
}

TEST(HighlightedFilename, OnlyMatchesAreMarkedAndOthersKeepTheirFullName) {
    const std::string longName = "Quarterly report with a rather long name.pdf";
    struct Case {
        const char* what;
        std::string name;
        bool isMatch;
        std::string query;
        QString text;
        std::optional<std::pair<int, int>> range;
    };
    const std::vector<Case> cases{
        // Not among the matches: the full name, never the shortened label.
        {"not a match", longName, false, "report", QString::fromStdString(longName), {}},
        {"a match", "notes.md", true, "NOTE", QStringLiteral("notes.md"), std::make_pair(0, 4)},
        // "rather" starts at character 24: six characters before it and 22 in all, ellipses on both sides.
        {"a match around its find", longName, true, "rather", QStringLiteral("…ith a rather long name…"),
         std::make_pair(7, 6)},
        // Listed as a match, but the query is not in the name: the label plain.
        {"no range", "notes.md", true, "zzz", QStringLiteral("notes.md"), {}},
    };
    for (const auto& c : cases) {
        const auto shown = highlightedFilename(c.name, c.isMatch, c.query, 1000, tenPerCharacter);
        EXPECT_EQ(shown.text, c.text) << c.what;
        EXPECT_EQ(shown.highlightedRange, c.range) << c.what;
    }
}

TEST(GraphLabelLineCount, StaysBetweenOneAndTheMaximum) {
    const QFont font = ui::uiFont(12);
    EXPECT_EQ(graphLabelLineCount(QString(), font, 3, 100), 1);
    EXPECT_EQ(graphLabelLineCount(QStringLiteral("short"), font, 3, 200), 1);
    EXPECT_EQ(graphLabelLineCount(QStringLiteral("short"), font, 0, 200), 1);
    const QString words = QStringLiteral("many words that wrap across several lines of a narrow box");
    EXPECT_EQ(graphLabelLineCount(words, font, 3, 60), 3);
    const int all = graphLabelLineCount(words, font, 50, 60);
    EXPECT_GT(all, 3);
    EXPECT_LE(all, 12);
    // A single long word is broken where it must.
    EXPECT_EQ(graphLabelLineCount(QString(60, QLatin1Char('w')), font, 3, 80), 3);
    EXPECT_EQ(graphLabelLineCount(QStringLiteral("two words"), font, 3, 100000), 1);
}

TEST(SceneCoordinates, FlipsYAndAnglesOnly) {
    using namespace coordinates;
    EXPECT_EQ(toQt(graph::Point{3, 4}), QPointF(3, -4));
    EXPECT_EQ(fromQt(QPointF(3, -4)), (graph::Point{3, 4}));
    // A y-up rectangle from y 10 to 30 lies from −30 to −10 in Qt.
    EXPECT_EQ(toQt(graph::Rect{1, 10, 5, 20}), QRectF(1, -30, 5, 20));
    EXPECT_DOUBLE_EQ(rotationToQt(-std::numbers::pi / 18), 10.0);  // 10° clockwise on screen
    QPainterPath up;
    up.moveTo(0, 6);
    EXPECT_EQ(toQt(up).currentPosition(), QPointF(0, -6));
    const QRectF view(0, 0, 900, 650);
    EXPECT_EQ(stashButtonCenter(view), QPointF(839, 589));
}

TEST(KeyedActionRunner, ReplacesByKeyAndFinishesOnTheClock) {
    platform::FakeClock clock;
    KeyedActionRunner runner(clock);
    std::vector<double> frames;
    int done = 0;
    int replacedDone = 0;
    runner.run("move", 1.0, [&](double) {}, [&] { ++replacedDone; });
    runner.run("move", 0.8, [&](double e) { frames.push_back(e); }, [&] { ++done; });
    clock.advance(400ms);
    runner.tick();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_NEAR(frames.back(), 0.4, 1e-9);
    EXPECT_TRUE(runner.isTicking());
    clock.advance(2s);
    runner.tick();
    EXPECT_DOUBLE_EQ(frames.back(), 0.8);  // the last frame gets the whole duration
    EXPECT_EQ(done, 1);
    EXPECT_EQ(replacedDone, 0);  // a replaced action never completes
    EXPECT_FALSE(runner.has("move"));
    EXPECT_FALSE(runner.isTicking());

    int waited = 0;
    runner.after("probe", 0.5, [&] { ++waited; });
    clock.advance(499ms);
    runner.tick();
    EXPECT_EQ(waited, 0);
    clock.advance(1ms);
    runner.tick();
    EXPECT_EQ(waited, 1);

    // A removed action gets neither its last frame nor its completion.
    int finished = 0;
    double last = -1;
    runner.run("glide", 0.38, [&](double e) { last = e; }, [&] { ++finished; });
    runner.remove("glide");
    clock.advance(1s);
    runner.tick();
    EXPECT_EQ(last, -1);
    EXPECT_EQ(finished, 0);
}

TEST(LocalizedNameComparer, KeepsTheLocaleItWasMadeWith) {
    unicode_text::LocalizedNameComparer english("en-US");
    EXPECT_LT(english("Note 2", "Note 10"), 0);
    EXPECT_EQ(english("note", "NOTE"), 0);
    EXPECT_GT(english("b", "a"), 0);
    // Swedish sorts ä after z; English with a.
    const unicode_text::LocalizedNameComparer swedish("sv-SE");
    EXPECT_GT(swedish("ä", "z"), 0);
    EXPECT_LT(english("ä", "z"), 0);
    // Moving the comparer keeps its order.
    unicode_text::LocalizedNameComparer moved = std::move(english);
    EXPECT_LT(moved("Note 2", "Note 10"), 0);
}

}  // namespace
}  // namespace tessaril
