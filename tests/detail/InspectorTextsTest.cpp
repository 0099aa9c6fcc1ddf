// The inspector's texts over a real vault in the real window, offscreen: at the narrowest and the usual
// width, in English and Simplified Chinese, every label shows its whole text (wrapped texts are as tall as
// their lines; a one-line text that has to be shortened carries its full text as tooltip, except a row label,
// which shrinks and then elides). Pictures go to test-artifacts/detail/.

#include <gtest/gtest.h>

#include <QLabel>

#include "localization/L10n.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/detail/DetailTestSupport.hpp"
#include "ui/detail/DocumentInspectorView.hpp"
#include "ui/detail/InspectorProcessingActions.hpp"
#include "ui/kit/ButtonStyles.hpp"
#include "ui/kit/Tooltip.hpp"

namespace tessaril {
namespace {

using test::DetailFixture;
using test::UiHarness;

// Why a shown label does not show all of its text, or nothing when it does.
std::optional<std::string> clipped(QLabel* label) {
    const QString text = label->text();
    if (text.isEmpty()) return std::nullopt;
    const QRect room = label->contentsRect();
    const QFontMetrics metrics(label->font());
    if (label->wordWrap()) {
        const int needed = metrics.boundingRect(QRect(0, 0, room.width(), 100'000), Qt::TextWordWrap, text).height();
        if (needed > room.height())
            return "needs " + std::to_string(needed) + " of height, has " + std::to_string(room.height());
        return std::nullopt;
    }
    if (metrics.horizontalAdvance(text) <= room.width()) return std::nullopt;
    if (ui::attachedTooltip(label) == text) return std::nullopt;
    return "one line " + std::to_string(metrics.horizontalAdvance(text)) + " wide in " + std::to_string(room.width()) +
           ", no tooltip";
}

// A row label is painted on one line, shrunk to 85 % and then elided, and keeps its whole text in its
// accessible name; it never carries a tooltip, cut or not.
std::optional<std::string> clippedRowLabel(QLabel* label) {
    if (label->accessibleName().isEmpty()) return "no accessible name";
    if (!ui::attachedTooltip(label).isEmpty()) return "a tooltip \"" + ui::attachedTooltip(label).toStdString() + "\"";
    return std::nullopt;
}

TEST(InspectorTexts, EveryTextShowsInFullOrAsItsTooltip) {
    struct Row {
        std::string language, code;
        double width;
    };
    const Row rows[] = {{"en-US", "en", 260}, {"en-US", "en", 301}, {"zh-Hans-CN", "zh-Hans", 260}, {"zh-Hans-CN", "zh-Hans", 301}};
    for (const auto& row : rows) {
        DetailFixture fixture(row.language, {1280, 860});
        ui::registerInspectorProcessingActions();
        platform::SettingsStore::standard()->set("itemDetailInspectorWidth", row.width);
        // Without a meaning first (its section shows its help line), then with a long one.
        const auto bare = fixture.importFile("notes.txt", "A short note.", "inbox");
        ASSERT_NE(fixture.open(fixture.store->fetchItem(bare.id)), nullptr);
        UiHarness::settle();
        auto* bareInspector = UiHarness::find<ui::DocumentInspectorView>("document.inspector");
        ASSERT_NE(bareInspector, nullptr);
        for (auto* label : bareInspector->findChildren<QLabel*>()) {
            if (!label->isVisibleTo(bareInspector) || label->objectName() == "detail.row.label") continue;
            const auto problem = clipped(label);
            EXPECT_FALSE(problem) << row.code << " at " << row.width << ", no meaning: " << label->objectName().toStdString()
                                  << " \"" << label->text().toStdString() << "\": " << problem.value_or("");
        }
        fixture.harness.grab("detail", "inspector-texts-no-meaning-" + std::to_string(int(row.width)) + "-" + row.code,
                             bareInspector);
        const auto item = fixture.importFile("Quarterly report for the board with a very long name (final).txt",
                                             "The quarterly report shows growth.", "inbox/Reports/2026 planning");
        fixture.store->setMeaning(item.id, "The plan we present to the board, with the figures of every region.");
        QWidget* page = fixture.open(fixture.store->fetchItem(item.id));
        ASSERT_NE(page, nullptr);
        auto* inspector = UiHarness::find<ui::DocumentInspectorView>("document.inspector");
        ASSERT_NE(inspector, nullptr);
        UiHarness::settle();
        int checked = 0;
        for (auto* label : inspector->findChildren<QLabel*>()) {
            if (!label->isVisibleTo(inspector)) continue;
            const std::string where = row.code + " at " + std::to_string(int(row.width)) + ": " +
                                      label->objectName().toStdString() + " \"" + label->text().toStdString() + "\"";
            const auto problem = label->objectName() == "detail.row.label" ? clippedRowLabel(label) : clipped(label);
            EXPECT_FALSE(problem) << where << ": " << problem.value_or("");
            ++checked;
        }
        EXPECT_GT(checked, 10) << row.code;
        // A shortened button title is the button's tooltip.
        for (auto* button : inspector->findChildren<ui::KitButton*>()) {
            if (!button->isVisibleTo(inspector) || button->shownTitle() == button->text()) continue;
            EXPECT_EQ(ui::attachedTooltip(button), button->text()) << row.code << " at " << row.width << ": "
                                                                   << button->objectName().toStdString();
        }
        // Nothing reaches past the column's visible width (the column never scrolls sideways).
        QWidget* viewport = inspector->viewport();
        for (auto* widget : inspector->widget()->findChildren<QWidget*>()) {
            if (!widget->isVisibleTo(inspector) || widget->width() == 0) continue;
            const QRect frame(widget->mapTo(viewport, QPoint(0, 0)), widget->size());
            EXPECT_LE(frame.right(), viewport->width() - 1)
                << row.code << " at " << row.width << ": " << widget->metaObject()->className() << " "
                << widget->objectName().toStdString();
        }
        for (const auto appearance : {ui::ThemeAppearance::light, ui::ThemeAppearance::dark}) {
            fixture.harness.setAppearance(appearance);
            UiHarness::settle();
            const std::string mode = appearance == ui::ThemeAppearance::light ? "light" : "dark";
            fixture.harness.grab("detail", "inspector-texts-" + std::to_string(int(row.width)) + "-" + mode + "-" + row.code,
                                 inspector);
        }
    }
    platform::SettingsStore::standard()->set("itemDetailInspectorWidth", 301);
}

// The question mark beside the importance: its tooltip lists the item's reasons an empty line under the title,
// keeps them when the column is built again for another reason and follows a toggled favourite flag.
TEST(InspectorTexts, TheImportanceHelpListsTheItemsReasonsAndFollowsItsFavouriteFlag) {
    DetailFixture fixture("en-US", {1280, 860});
    auto item = fixture.importFile("plan.txt", "The plan.", "inbox");
    fixture.store->setMeaning(item.id, "What we do next.");
    item = fixture.store->setFavorite(item.id, true);
    fixture.store->recomputeImportance();  // the breakdown is given only for a current score
    ASSERT_NE(fixture.open(fixture.store->fetchItem(item.id)), nullptr);
    // The inspector is rebuilt when its inputs change: the help is looked up again each time.
    const auto help = [] { return UiHarness::find<QWidget>("item.importance.help"); };
    ASSERT_NE(help(), nullptr);
    EXPECT_EQ(help()->size(), QSize(16, 16));
    const auto tooltip = [&] { return help() ? ui::attachedTooltip(help()) : QString(); };
    const auto text = [](const char* key, std::vector<std::string> arguments = {}) {
        return QString::fromStdString(L10n::fillPlaceholders(L10n::localizedTemplate(key, "en", arguments), arguments));
    };
    const QString title = text("detail.importanceBreakdownTitle");
    const QString favouriteLine = text("detail.importanceBreakdownFavorite", {"3.0"});
    QStringList lines;
    const auto loaded = [&](bool withFavourite) {
        return QTest::qWaitFor([&] {
            lines = tooltip().split('\n');
            return lines.size() >= 3 && !lines.contains(text("计算中")) && lines.contains(favouriteLine) == withFavourite;
        }, 5000);
    };
    ASSERT_TRUE(loaded(true)) << tooltip().toStdString();
    ASSERT_EQ(lines.size(), 5) << tooltip().toStdString();
    EXPECT_EQ(lines[0], title);
    EXPECT_EQ(lines[1], text("detail.importanceBreakdownBase", {"1.00"}));
    EXPECT_EQ(lines[2], favouriteLine);
    EXPECT_EQ(lines[3], text("detail.importanceBreakdownMeaning", {"0.50"}));
    EXPECT_TRUE(lines[4].startsWith(text("detail.importanceBreakdownTotal", {"", ""}).left(4))) << tooltip().toStdString();
    // A new request (here the score changed) shows the computing text at once, before its own answer.
    {
        test::StoreHold hold(*fixture.store);
        auto scores = fixture.harness.shell().linkImportanceScores();
        scores[item.id] += 1;
        fixture.harness.shell().linkImportanceScores = scores;
        UiHarness::settle();
        EXPECT_EQ(tooltip(), title + "\n\n" + text("计算中"));
    }
    ASSERT_TRUE(loaded(true)) << tooltip().toStdString();
    // A build for anything else keeps the loaded breakdown: the request is the same.
    const QString loadedText = tooltip();
    QWidget* const builtHelp = help();
    UiHarness::find<ui::DocumentInspectorView>("document.inspector")->rebuild();
    ASSERT_NE(help(), builtHelp);
    EXPECT_EQ(tooltip(), loadedText);
    fixture.harness.shell().toggleFavorite(item.id);
    ASSERT_TRUE(loaded(false)) << tooltip().toStdString();
    EXPECT_EQ(lines.size(), 4) << tooltip().toStdString();
    EXPECT_EQ(lines[1], text("detail.importanceBreakdownBase", {"1.00"}));
}

}  // namespace
}  // namespace tessaril
