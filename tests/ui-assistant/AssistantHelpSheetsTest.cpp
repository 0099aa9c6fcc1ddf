// The assistant help sheets: the fork's geometry, the diagram's two arrangements and nodes, the tables and
// exchanges they list, and every way of closing a sheet, opened from the real settings pane; pictures in both
// looks and languages.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "tests/support/UiHarness.hpp"
#include "tests/ui-assistant/AssistantSettingsConnections.hpp"
#include "ui/assistant/AssistantHelpSheets.hpp"
#include "ui/settings/AIAssistantSettingsPane.hpp"

namespace tessaril {
namespace {

using test::UiHarness;

// The points a path passes through, in order.
std::vector<QPointF> points(const QPainterPath& path) {
    std::vector<QPointF> result;
    // Every element counts here: move-to and line-to ends, and for a curve its control points as
    // well as its end.
    for (int i = 0; i < path.elementCount(); ++i) result.emplace_back(path.elementAt(i).x, path.elementAt(i).y);
    return result;
}

// This compares path elements, not the drawn line, so a point halfway along a straight segment
// gives false. The tolerance absorbs rounding in the computed coordinates, and an empty path gives
// false.
bool passesThrough(const QPainterPath& path, QPointF point) {
    for (const QPointF& p : points(path))
        if (std::abs(p.x() - point.x()) < 1e-9 && std::abs(p.y() - point.y()) < 1e-9) return true;
    return false;
}

TEST(AssistantHelpSheets, TheForkEndsAboveTheThreeColumnsAndTheArrowSitsInTheFirstGap) {
    // Three columns of 284 with two gaps of 24 fill 900, so the first gap runs from 284 to 308 and
    // its middle is 296.
    EXPECT_DOUBLE_EQ(ui::relayHelpSourceArrowX(900), 296);
    const QPainterPath fork = ui::relayHelpForkPath(QRectF(0, 0, 900, 76));
    const auto all = points(fork);
    // An empty path has to stop the test here, because front() on an empty vector is undefined.
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front(), QPointF(450, 4));  // the stem starts at the top middle
    // These are the centres of the three columns: 284 / 2 = 142, then one column and one gap (308)
    // further each time.
    for (const double x : {142.0, 450.0, 758.0}) {
        EXPECT_TRUE(passesThrough(fork, QPointF(x, 70))) << "tip at " << x;  // 6 above the bottom edge
        EXPECT_TRUE(passesThrough(fork, QPointF(x - 3, 65))) << "left wing at " << x;
        EXPECT_TRUE(passesThrough(fork, QPointF(x + 3, 65))) << "right wing at " << x;
    }
    // The side branches run level at 36 and turn down at 48 into their columns.
    EXPECT_TRUE(passesThrough(fork, QPointF(154, 36)));
    // The turn takes 12 points both ways: level until x = 154, then down from y = 48 at x = 142.
    // The right branch mirrors it, leaving the level at 758 - 12 = 746.
    EXPECT_TRUE(passesThrough(fork, QPointF(142, 48)));
    EXPECT_TRUE(passesThrough(fork, QPointF(746, 36)));
    // An offset rectangle moves the whole fork with it.
    EXPECT_TRUE(passesThrough(ui::relayHelpForkPath(QRectF(10, 100, 900, 76)), QPointF(152, 170)));
}

TEST(AssistantHelpSheets, TheDiagramIsWideFrom620PointsAndItsNodesFollowTheirNames) {
    UiHarness harness(UiHarness::Options{false, "en-US", ui::ThemeAppearance::light});
    ui::AIRelayHelpWorkflow workflow;
    workflow.resize(900, 1200);
    workflow.show();
    UiHarness::settle();
    EXPECT_TRUE(workflow.showsWideArrangement());
    // The padding leaves 560 inside, below the 620 the wide arrangement needs.
    workflow.resize(600, 1600);
    UiHarness::settle();
    EXPECT_FALSE(workflow.showsWideArrangement());
    workflow.resize(660, 1600);  // 620 inside the card's padding of 20 on each side
    UiHarness::settle();
    EXPECT_TRUE(workflow.showsWideArrangement());

    // Nodes are looked up inside the wide arrangement because the compact one uses the same object
    // names; a search from the workflow could return a node of either. The last resize above left
    // the wide one showing.
    auto* wide = workflow.findChild<QWidget*>("settings.ai.relay.help.wide");
    ASSERT_NE(wide, nullptr);
    const auto node = [&](const QString& name) { return wide->findChild<QWidget*>("settings.ai.relay.help.flow." + name); };
    for (const char* name : {"create", "assign", "codex", "doubao", "workbuddy", "discover", "receive", "finish", "review", "complete"}) {
        QWidget* box = node(name);
        ASSERT_NE(box, nullptr) << name;
        const bool complete = QString(name) == "complete";
        // The closing node holds a title alone, so it is half as tall as the others and has no
        // detail label.
        EXPECT_EQ(box->minimumHeight(), complete ? 36 : 72) << name;
        EXPECT_EQ(box->findChild<QLabel*>(box->objectName() + ".detail") != nullptr, !complete) << name;
        const QString title = box->findChild<QLabel*>(box->objectName() + ".title")->text();
        // The text is read for "en" explicitly, so it matches the titles only because the harness
        // above runs in en-US.
        const std::string role = L10n::localizedString("ai.relayHelp.flow." + std::string(name) + ".role", "en");
        const bool assistant = QString(name) == "codex" || QString(name) == "doubao" || QString(name) == "workbuddy";
        // The three assistants carry their role in the title; for the other nodes the role must
        // not appear there.
        EXPECT_EQ(title.contains(QString::fromStdString(role)), assistant) << name;
    }
    EXPECT_NE(wide->findChild<QWidget*>("settings.ai.relay.help.fork"), nullptr);
}

// The step chain is as wide as the card's inside up to 330 points, centred.
TEST(AssistantHelpSheets, TheStepChainTakesTheWidthUpTo330Points) {
    UiHarness harness(UiHarness::Options{false, "en-US", ui::ThemeAppearance::light});
    ui::AIRelayHelpWorkflow workflow;
    workflow.show();
    // Each width less 40 of padding, capped at 330: 900 leaves 860 and gives 330, 400 leaves 360
    // and gives 330, 360 leaves 320 and keeps it.
    struct Row {
        int width;          // of the workflow; the card's padding takes 20 on each side
        const char* arrangement;
        int chainWidth;
    } rows[] = {{900, "wide", 330}, {400, "compact", 330}, {360, "compact", 320}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.width);
        workflow.resize(row.width, 2400);
        UiHarness::settle();
        auto* arrangement = workflow.findChild<QWidget*>(QString("settings.ai.relay.help.") + row.arrangement);
        // Being found is not enough, since an arrangement can exist while hidden; the visible one
        // shows which is in use at this width.
        ASSERT_TRUE(arrangement && arrangement->isVisible());
        auto* step = arrangement->findChild<QWidget*>("settings.ai.relay.help.flow.discover");
        ASSERT_NE(step, nullptr);
        EXPECT_EQ(step->width(), row.chainWidth);
        // The step sits deep in nested widgets, so its centre is mapped to the workflow before
        // comparing. Integer centres fall slightly short: a chain of 330 in 900 starts at 285 and
        // has its centre at 449, not 450, hence the tolerance of 2.
        const int middle = step->mapTo(&workflow, step->rect().center()).x();
        EXPECT_NEAR(middle, row.width / 2, 2);
    }
}

// A key pressed while the focus is inside the relay sheet.
// Opens the relay help sheet from the assistants' settings.
AppShellState& openAssistantRelayHelpSheet(UiHarness& harness) {
    // Callers construct AssistantSettingsConnections first, since its constructor registers the
    // connections with the settings pane. The returned shell belongs to the harness and must not
    // outlive it.
    ui::registerAssistantHelpSheets();
    auto& shell = harness.shell();
    shell.presentSettings(TessarilSettingsSection::aiAssistants);
    // The pane has to be built before its help link can be found and clicked.
    UiHarness::settle();
    UiHarness::click(UiHarness::find("settings.ai.relay.help"));
    UiHarness::settle();
    return shell;
}

// The sheet must be open, as the content widget is used without a null check; the closing loop
// asserts this before each way of closing.
void pressInSheet(Qt::Key key) {
    QWidget* content = UiHarness::find("settings.ai.relay.help.content");
    content->window()->activateWindow();
    content->setFocus(Qt::OtherFocusReason);
    // focusWidget() is null while no window of the application has the focus; the key then goes
    // straight to the content.
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : content, key);
}

// A help paragraph leaves 4 points between its wrapped lines: it stands taller than the same text set solid.
TEST(AssistantHelpSheets, HelpParagraphsSpaceTheirLinesByFourPoints) {
    UiHarness harness(UiHarness::Options{false, "en-US", ui::ThemeAppearance::light});
    test::AssistantSettingsConnections connections(harness.root());
    openAssistantRelayHelpSheet(harness);
    auto* content = UiHarness::find("settings.ai.relay.help.content");
    ASSERT_NE(content, nullptr);
    const QString detail = QString::fromStdString(L10n::localizedString("ai.relayHelp.create.detail", "en"));
    QLabel* paragraph = nullptr;
    // The paragraph is matched by its HTML-escaped text, so markup around it does not matter. The
    // loop runs on after a match, so the last matching label is measured.
    for (auto* label : content->findChildren<QLabel*>())
        if (label->text().contains(detail.toHtmlEscaped())) paragraph = label;
    ASSERT_NE(paragraph, nullptr);
    // The reference label has the same text, font and wrapping but default line spacing, which
    // leaves the added spacing as the difference in height.
    QLabel solid(detail);
    solid.setFont(paragraph->font());
    solid.setWordWrap(true);
    constexpr int width = 120;  // narrow enough for several lines
    const int solidHeight = solid.heightForWidth(width);
    // The line count is the solid height divided by the font's line spacing, rounded because the
    // division need not come out whole.
    const int lines = static_cast<int>(std::lround(solidHeight / QFontMetricsF(paragraph->font()).lineSpacing()));
    ASSERT_GE(lines, 3);
    const QMargins margins = paragraph->contentsMargins();  // the table pads its cells
    // heightForWidth counts the label's margins, so they are added to the width and taken off the
    // height. Both texts then wrap at 120 points and their heights compare directly.
    const int spacedHeight = paragraph->heightForWidth(width + margins.left() + margins.right()) - margins.top() -
                             margins.bottom();
    // Spacing falls between lines, so n lines have n - 1 gaps: three lines must stand at least 8
    // points taller.
    EXPECT_GE(spacedHeight - solidHeight, 4 * (lines - 1));
    UiHarness::click(UiHarness::find("settings.ai.relay.help.done"));
    UiHarness::settle();
}

TEST(AssistantHelpSheets, SheetsListTheirItemsAndEveryWayOfClosingClearsTheFlag) {
    UiHarness harness(UiHarness::Options{false, "en-US", ui::ThemeAppearance::light});
    test::AssistantSettingsConnections connections(harness.root());
    auto& shell = openAssistantRelayHelpSheet(harness);
    ASSERT_TRUE(shell.isRelayHelpPresented());
    ASSERT_NE(UiHarness::find("settings.ai.relay.help.content"), nullptr);
    // The operations in their order, one title each.
    std::vector<int> tops;
    for (const QString& operation : ui::relayHelpOperations()) {
        auto* title = UiHarness::find<QLabel>("settings.ai.relay.help.operations." + operation);
        ASSERT_NE(title, nullptr) << operation.toStdString();
        EXPECT_EQ(title->text().toStdString(),
                  L10n::localizedString("ai.relayHelp." + operation.toStdString() + ".title", "en"));
        // Heights are taken in window coordinates so that titles with different parents can be
        // compared.
        tops.push_back(title->mapTo(title->window(), QPoint()).y());
    }
    EXPECT_TRUE(std::is_sorted(tops.begin(), tops.end()));
    harness.grab("assistant", "assistant-relay-help-en-light");

    // Done, Return, Escape and the close button each close the sheet; the settings stay open.
    const std::vector<std::function<void()>> closings{
        [] { UiHarness::click(UiHarness::find("settings.ai.relay.help.done")); },
        [] { pressInSheet(Qt::Key_Return); },
        [] { pressInSheet(Qt::Key_Escape); },
        [] { UiHarness::click(UiHarness::find("settings.ai.relay.help.close")); },
    };
    for (std::size_t way = 0; way < closings.size(); ++way) {
        // On the first pass the sheet is already open from above; on later passes this opens it
        // again after the previous closing.
        shell.isRelayHelpPresented = true;
        UiHarness::settle();
        ASSERT_NE(UiHarness::find("settings.ai.relay.help.done"), nullptr) << way;
        closings[way]();
        UiHarness::settle();
        EXPECT_FALSE(shell.isRelayHelpPresented()) << way;
        EXPECT_EQ(UiHarness::find("settings.ai.relay.help.content"), nullptr) << way;
        // Return and Escape must stop at the sheet: a key that also reached the settings would
        // close both.
        EXPECT_TRUE(shell.isSettingsPresented()) << way;
    }

    // The document sheet: three exchanges, the ten capabilities.
    UiHarness::click(UiHarness::find("settings.ai.documents.help"));
    UiHarness::settle();
    ASSERT_TRUE(shell.isDocumentHelpPresented());
    for (int index = 1; index <= 3; ++index) {
        EXPECT_NE(UiHarness::find(QStringLiteral("settings.ai.documents.help.q%1").arg(index)), nullptr) << index;
        EXPECT_NE(UiHarness::find(QStringLiteral("settings.ai.documents.help.a%1").arg(index)), nullptr) << index;
    }
    for (const QString& capability : ui::documentHelpCapabilities())
        EXPECT_NE(UiHarness::find("settings.ai.documents.help.operations." + capability), nullptr) << capability.toStdString();
    harness.grab("assistant", "assistant-document-help-en-light");
    // Closing the settings takes the sheet with it.
    shell.isSettingsPresented = false;
    UiHarness::settle();
    // The flag and the widget are checked separately, since a sheet could disappear while its flag
    // stayed set.
    EXPECT_FALSE(shell.isDocumentHelpPresented());
    EXPECT_EQ(UiHarness::find("settings.ai.documents.help.content"), nullptr);
}

// English in the light look is missing from this list because the test above already takes those
// pictures.
TEST(AssistantHelpSheets, PicturesInBothLooksAndLanguages) {
    for (const auto& [language, appearance, suffix] :
         {std::tuple{"zh-Hans-CN", ui::ThemeAppearance::dark, "zh-Hans-dark"},
          std::tuple{"en-US", ui::ThemeAppearance::dark, "en-dark"},
          std::tuple{"zh-Hans-CN", ui::ThemeAppearance::light, "zh-Hans-light"}}) {
        // Each combination gets its own harness, and the connections declared after it are
        // destroyed before it, while the folder they were given still belongs to a live harness.
        UiHarness harness(UiHarness::Options{false, language, appearance});
        test::AssistantSettingsConnections connections(harness.root());
    ui::registerAssistantHelpSheets();
        auto& shell = harness.shell();
        shell.presentSettings(TessarilSettingsSection::aiAssistants);
        shell.isRelayHelpPresented = true;
        UiHarness::settle();
        // A failed ASSERT leaves the whole test, so the remaining combinations would take no
        // pictures; the suffix tells which one failed.
        ASSERT_NE(UiHarness::find("settings.ai.relay.help.content"), nullptr) << suffix;
        harness.grab("assistant", std::string("assistant-relay-help-") + suffix);
        // The relay flag is cleared before the document flag is set, so the two sheets are not
        // stacked in the next picture.
        shell.isRelayHelpPresented = false;
        shell.isDocumentHelpPresented = true;
        UiHarness::settle();
        ASSERT_NE(UiHarness::find("settings.ai.documents.help.content"), nullptr) << suffix;
        harness.grab("assistant", std::string("assistant-document-help-") + suffix);
        // The capabilities table at the end of the sheet.
        auto* content = UiHarness::find<QScrollArea>("settings.ai.documents.help.content");
        // The scroll bar's maximum depends on the laid-out content, so it is read after the sheet
        // has settled; the second settle lets the scrolled view update before the picture.
        content->verticalScrollBar()->setValue(content->verticalScrollBar()->maximum());
        UiHarness::settle();
        harness.grab("assistant", std::string("assistant-document-help-end-") + suffix);
    }
}

}  // namespace
}  // namespace tessaril
