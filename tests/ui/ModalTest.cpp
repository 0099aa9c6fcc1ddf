// The modal frame and its close coordination, and the summary preview layer.

#include <gtest/gtest.h>

#include <QAccessible>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QTest>

#include "app/MainWindow.hpp"
#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/UiHarness.hpp"
#include "ui/window/AppShellView.hpp"
#include "ui/kit/SpringMotion.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/window/ModalClose.hpp"
#include "ui/window/RootLayers.hpp"
#include "ui/window/StandardModalContent.hpp"
#include "ui/window/StandardModalOverlay.hpp"
#include "ui/window/SummaryPreviewOverlay.hpp"
#include "vault/StoreHelpers.hpp"

namespace tessaril {
namespace {

using test::UiHarness;

// A frame's options with the size every modal gives.
ui::StandardModalOptions sizedOptions(double width = 560, double maxHeight = 540) {
    ui::StandardModalOptions options;
    options.width = width;
    options.maxHeight = maxHeight;
    return options;
}

ui::StandardModalOverlay* openFrame(QWidget* parent, int priority, std::vector<int>& closed, const QString& name,
                                    ui::StandardModalOptions options = sizedOptions()) {
    options.closePriority = priority;
    options.onDismiss = [&closed, priority, name] {
        closed.push_back(priority);
        if (auto* overlay = UiHarness::find(name)) overlay->deleteLater();
    };
    auto* overlay = new ui::StandardModalOverlay(options, new QWidget, parent);
    overlay->setObjectName(name);
    overlay->show();
    UiHarness::settle();
    return overlay;
}

// No size falls back on a default: a frame without its width or its maximum height is refused.
TEST(ModalFrame, AFrameWithoutItsSizeIsRefused) {
    UiHarness harness;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* what;
        double width, maxHeight;
        bool refused;
    } cases[] = {{"both given", 560, 540, false}, {"no width", nan, 540, true},  {"no maxHeight", 560, nan, true},
                 {"neither", nan, nan, true},     {"negative", -1, 540, true},   {"zero is a size", 0, 0, false}};
    for (const auto& c : cases) {
        ui::StandardModalOptions options;
        options.onDismiss = [] {};
        if (!std::isnan(c.width)) options.width = c.width;
        if (!std::isnan(c.maxHeight)) options.maxHeight = c.maxHeight;
        auto* content = new QWidget;
        if (c.refused) {
            EXPECT_THROW(ui::StandardModalOverlay(options, content, &harness.view()), std::invalid_argument) << c.what;
            delete content;
        } else {
            std::unique_ptr<ui::StandardModalOverlay> overlay;
            EXPECT_NO_THROW(overlay = std::make_unique<ui::StandardModalOverlay>(options, content, &harness.view()))
                << c.what;
        }
    }
}

// The header / content / footer layout: 20 apart, padded 20, 20, 20 and 32, 14-point text by default; the
// header spans the panel at its height, the content takes the rest, the footer sits at the trailing end.
TEST(ModalFrame, TheStandardContentStacksHeaderContentAndFooter) {
    UiHarness harness;
    auto* header = new QLabel("Title");
    auto* body = new QWidget;
    auto* footer = new QWidget;
    auto* row = new QHBoxLayout(footer);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(ui::makeModalActionButton("Cancel", false));
    row->addWidget(ui::makeModalActionButton("Done", true));
    QWidget* frame = ui::makeStandardModalContent(header, body, footer);
    auto* overlay = new ui::StandardModalOverlay(sizedOptions(560, 540), frame, &harness.view());
    overlay->show();
    UiHarness::settle();
    EXPECT_EQ(frame->font().pixelSize(), ui::uiFont(14).pixelSize());
    EXPECT_EQ(frame->font().pointSizeF(), ui::uiFont(14).pointSizeF());
    EXPECT_EQ(header->font(), frame->font());  // inherited where a part sets none
    ASSERT_EQ(frame->width(), 560);
    EXPECT_EQ(header->geometry(), QRect(20, 20, 520, header->sizeHint().height()));
    EXPECT_EQ(body->x(), 20);
    EXPECT_EQ(body->width(), 520);
    EXPECT_EQ(body->y(), header->geometry().bottom() + 1 + 20);
    EXPECT_EQ(footer->geometry().bottom() + 1, frame->height() - 32);
    EXPECT_EQ(footer->geometry().right() + 1, 540);  // trailing-aligned
    EXPECT_EQ(footer->height(), footer->sizeHint().height());
    EXPECT_EQ(footer->y(), body->geometry().bottom() + 1 + 20);
    delete overlay;
}

// A footer that spreads its row (leading buttons, a stretch, the trailing default) spans the panel, so its
// leading buttons sit at the leading padding and the default at the trailing one.
TEST(ModalFrame, AFooterWithAStretchSpansThePanel) {
    UiHarness harness;
    auto* footer = new QWidget;
    auto* row = new QHBoxLayout(footer);
    row->setContentsMargins(0, 0, 0, 0);
    auto* leading = ui::makeModalActionButton("Add", false);
    auto* trailing = ui::makeModalActionButton("Done", true);
    row->addWidget(leading);
    row->addStretch(1);
    row->addWidget(trailing);
    QWidget* frame = ui::makeStandardModalContent(new QLabel("Title"), new QWidget, footer);
    auto* overlay = new ui::StandardModalOverlay(sizedOptions(560, 540), frame, &harness.view());
    overlay->show();
    UiHarness::settle();
    EXPECT_EQ(footer->geometry().left(), 20);
    EXPECT_EQ(footer->geometry().right() + 1, 540);
    EXPECT_EQ(leading->mapTo(frame, QPoint(0, 0)).x(), 20);
    EXPECT_EQ(trailing->mapTo(frame, QPoint(trailing->width(), 0)).x(), 540);
    EXPECT_EQ(footer->height(), footer->sizeHint().height());
    delete overlay;
}

// The footer buttons' states: a disabled primary shows a 14 % primary fill under secondary text at 45 % and
// does not darken on hover; a secondary darkens by the primary style at 10 % hovered and 16 % pressed and
// changes nothing when disabled.
TEST(ModalFrame, FooterButtonsShowTheirDisabledHoveredAndPressedFills) {
    UiHarness harness;
    const auto fillAt = [](QAbstractButton* button, bool hovered, bool pressed) {
        if (hovered) {
            QEnterEvent enter(QPointF(4, 18), QPointF(4, 18), button->mapToGlobal(QPointF(4, 18)));
            QApplication::sendEvent(button, &enter);
        } else {
            QEvent leave(QEvent::Leave);
            QApplication::sendEvent(button, &leave);
        }
        button->setDown(pressed);
        QImage image(button->size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        button->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        button->setDown(false);
        return image.pixelColor(8, 18);  // inside the fill, clear of the border and the label
    };
    const auto near = [](QColor a, QColor b) {
        return std::abs(a.red() - b.red()) <= 2 && std::abs(a.green() - b.green()) <= 2 &&
               std::abs(a.blue() - b.blue()) <= 2 && std::abs(a.alpha() - b.alpha()) <= 2;
    };
    const auto over = [](QColor base, QColor top, double alpha) {
        return QColor::fromRgbF(base.redF() * (1 - alpha) + top.redF() * alpha, base.greenF() * (1 - alpha) + top.greenF() * alpha,
                                base.blueF() * (1 - alpha) + top.blueF() * alpha, 1);
    };
    const QColor primary = ui::palette::primaryText();
    const QColor chrome = ui::palette::themeChromeColor();
    auto* primaryButton = ui::makeModalActionButton("Done", true, &harness.view());
    auto* secondaryButton = ui::makeModalActionButton("Cancel", false, &harness.view());
    // Disabled primary: 14 % of the primary style, at 45 % overall, hovered or not.
    primaryButton->setEnabled(false);
    for (const bool hovered : {false, true}) {
        const QColor got = fillAt(primaryButton, hovered, false);
        EXPECT_NEAR(got.alphaF(), ui::palette::withOpacity(primary, 0.14).alphaF() * 0.45, 0.01) << hovered;
    }
    EXPECT_EQ(fillAt(primaryButton, true, false), fillAt(primaryButton, false, false));
    primaryButton->setEnabled(true);
    EXPECT_TRUE(near(fillAt(primaryButton, false, false), ui::palette::accent()));
    EXPECT_TRUE(near(fillAt(primaryButton, true, false), ui::palette::withBrightness(ui::palette::accent(), -0.08)));
    EXPECT_TRUE(near(fillAt(primaryButton, false, true), ui::palette::withBrightness(ui::palette::accent(), -0.16)));
    // Secondary: the chrome colour, tinted by the primary style.
    const struct {
        bool enabled, hovered, pressed;
        double tint;
    } secondary[] = {{true, false, false, 0}, {true, true, false, 0.10}, {true, false, true, 0.16},
                     {true, true, true, 0.16}, {false, true, false, 0}};
    for (const auto& c : secondary) {
        secondaryButton->setEnabled(c.enabled);
        QColor expected = over(chrome, primary, ui::palette::withOpacity(primary, c.tint).alphaF());
        if (!c.enabled) expected.setAlphaF(0.45);
        const QColor got = fillAt(secondaryButton, c.hovered, c.pressed);
        if (!c.enabled) {
            EXPECT_NEAR(got.alphaF(), 0.45, 0.01);
            EXPECT_TRUE(near(QColor::fromRgbF(got.redF() / got.alphaF(), got.greenF() / got.alphaF(), got.blueF() / got.alphaF()),
                             chrome));
        } else {
            EXPECT_TRUE(near(got, expected)) << c.hovered << c.pressed << " got " << got.name(QColor::HexArgb).toStdString()
                                             << " expected " << expected.name(QColor::HexArgb).toStdString();
        }
    }
}

// The destructive footer button: red, darkened by 0.08 hovered and 0.16 pressed, at 45 % and never darkened
// when disabled; it keeps 18 on either side of its 12-point title within at least 90 × 36. The header's close
// button fills its 32 × 32 square with the primary style at 6 % only while hovered and enabled.
TEST(ModalFrame, TheDestructiveAndCloseButtonsFillByState) {
    UiHarness harness;
    const auto fillAt = [](QAbstractButton* button, bool enabled, bool hovered, bool pressed, QPoint at) {
        button->setEnabled(enabled);
        if (hovered) {
            const QPointF local(at);
            QEnterEvent enter(local, local, button->mapToGlobal(local));
            QApplication::sendEvent(button, &enter);
        } else {
            QEvent leave(QEvent::Leave);
            QApplication::sendEvent(button, &leave);
        }
        button->setDown(pressed);
        QImage image(button->size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        button->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        button->setDown(false);
        return image.pixelColor(at);
    };
    const auto near = [](QColor a, QColor b) {
        return std::abs(a.red() - b.red()) <= 2 && std::abs(a.green() - b.green()) <= 2 &&
               std::abs(a.blue() - b.blue()) <= 2 && std::abs(a.alpha() - b.alpha()) <= 2;
    };
    auto* destructive = ui::makeModalDestructiveActionButton("Delete", &harness.view());
    EXPECT_EQ(destructive->size(), QSize(90, 36));
    const QString longTitle = "Delete every selected file for ever";
    auto* wide = ui::makeModalDestructiveActionButton(longTitle, &harness.view());
    EXPECT_EQ(wide->width(), QFontMetrics(ui::uiFont(12, QFont::Medium)).horizontalAdvance(longTitle) + 36);
    const QColor red = ui::palette::red();
    const QColor disabledRed = ui::palette::withOpacity(red, 0.45);
    const struct {
        bool enabled, hovered, pressed;
        QColor fill;
    } destructiveRows[] = {
        {true, false, false, red},
        {true, true, false, ui::palette::withBrightness(red, -0.08)},
        {true, true, true, ui::palette::withBrightness(red, -0.16)},
        {false, true, false, disabledRed},
    };
    for (const auto& row : destructiveRows) {
        const QColor got = fillAt(destructive, row.enabled, row.hovered, row.pressed, QPoint(8, 18));
        EXPECT_TRUE(near(got, row.fill)) << row.enabled << row.hovered << row.pressed << " got "
                                                     << got.name(QColor::HexArgb).toStdString();
    }
    auto* close = ui::makeModalCloseButton("Close", &harness.view());
    EXPECT_EQ(close->size(), QSize(32, 32));
    const QColor hoverFill = ui::palette::withOpacity(ui::palette::primaryText(), 0.06);
    const struct {
        bool enabled, hovered;
        int alpha;
    } closeRows[] = {{true, false, 0}, {true, true, hoverFill.alpha()}, {false, true, 0}};
    for (const auto& row : closeRows)
        EXPECT_NEAR(fillAt(close, row.enabled, row.hovered, false, QPoint(3, 16)).alpha(), row.alpha, 1.5)
            << row.enabled << row.hovered;
}

// A frame coming on screen hides a tooltip over document content and opens its own tooltip scope: while it is up
// document-content tooltips are refused and only tooltips of its scope show; when it goes, both end.
TEST(ModalFrame, AFrameOnScreenSuspendsDocumentTooltipsAndOpensItsScope) {
    UiHarness harness;
    auto& tooltips = ui::TooltipPresenter::shared();
    QObject owner;
    const QRect anchor(harness.window().mapToGlobal(QPoint(100, 100)), QSize(40, 20));
    const auto show = [&](const std::optional<QString>& scope, bool document) {
        tooltips.hide();
        tooltips.show("Tip", anchor, &harness.window(), &owner, scope, ui::TooltipPlacement::bottom, document);
        return tooltips.isShowing();
    };
    tooltips.show("Picture", anchor, &harness.window(), &owner, std::nullopt, ui::TooltipPlacement::bottom, true);
    ASSERT_TRUE(tooltips.isShowing());
    std::vector<int> closed;
    auto* frame = openFrame(&harness.view(), 21, closed, "frame.tips");
    const QString scope = frame->tooltipScopeID();
    EXPECT_FALSE(tooltips.isShowing());
    EXPECT_TRUE(tooltips.documentSuspensions().count(scope));
    ASSERT_FALSE(tooltips.modalScopes().empty());
    EXPECT_EQ(tooltips.modalScopes().back(), scope);
    EXPECT_FALSE(show(scope, true));          // document content stays refused
    EXPECT_FALSE(show(std::nullopt, false));  // behind the frame
    EXPECT_TRUE(show(scope, false));          // inside it
    tooltips.hide();
    delete frame;
    UiHarness::settle();
    EXPECT_FALSE(tooltips.documentSuspensions().count(scope));
    EXPECT_TRUE(std::find(tooltips.modalScopes().begin(), tooltips.modalScopes().end(), scope) == tooltips.modalScopes().end());
    EXPECT_TRUE(show(std::nullopt, true));
    tooltips.hide();
}

TEST(ModalFrame, CtrlWClosesTheHighestPriorityFirst) {
    UiHarness harness;
    std::vector<int> closed;
    openFrame(&harness.view(), 21, closed, "frame.21");
    openFrame(&harness.view(), 45, closed, "frame.45");
    harness.key(Qt::Key_W, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(closed.empty());
    harness.key(Qt::Key_W, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_TRUE(closed.empty());
    harness.key(Qt::Key_W, Qt::ControlModifier);
    EXPECT_EQ(closed, (std::vector<int>{45}));
    harness.key(Qt::Key_W, Qt::ControlModifier);
    EXPECT_EQ(closed, (std::vector<int>{45, 21}));
    // Nothing left: the coordinator takes nothing and the main window stays.
    EXPECT_FALSE(ui::ModalCloseCoordinator::shared().closeTopmostModal(&harness.window()));
    EXPECT_TRUE(harness.window().isVisible());
}

TEST(ModalFrame, EqualPrioritiesCloseTheLaterOneFirst) {
    UiHarness harness;
    std::vector<int> closed;
    auto* first = openFrame(&harness.view(), 21, closed, "frame.first");
    openFrame(&harness.view(), 21, closed, "frame.second");
    first->setProperty("marker", 1);
    ASSERT_TRUE(ui::ModalCloseCoordinator::shared().closeTopmostModal(&harness.window()));
    UiHarness::settle();
    EXPECT_TRUE(UiHarness::find("frame.first"));
    EXPECT_FALSE(UiHarness::find("frame.second"));
}

TEST(ModalFrame, CommandCloseWinsOverDismissForCtrlWButNotForTheBackdrop) {
    UiHarness harness;
    int dismissed = 0, commanded = 0;
    ui::StandardModalOptions options;
    options.closePriority = 40;
    options.onDismiss = [&] { ++dismissed; };
    options.onCommandClose = [&] { ++commanded; };
    options.width = 300;
    options.maxHeight = 200;
    auto* overlay = new ui::StandardModalOverlay(options, new QWidget, &harness.view());
    overlay->show();
    UiHarness::settle();
    harness.key(Qt::Key_W, Qt::ControlModifier);
    EXPECT_EQ(commanded, 1);
    EXPECT_EQ(dismissed, 0);
    UiHarness::click(overlay, QPoint(5, 5));
    EXPECT_EQ(dismissed, 1);
    UiHarness::click(overlay, overlay->panel()->geometry().center());
    EXPECT_EQ(dismissed, 1);
    delete overlay;
}

TEST(ModalFrame, ConstrainedPanelShrinksToTheWindow) {
    UiHarness harness;
    ui::StandardModalOptions options;
    options.width = 600;
    options.maxHeight = 400;
    options.constrainsToViewport = true;
    auto* overlay = new ui::StandardModalOverlay(options, new QWidget, &harness.view());
    overlay->show();
    struct Row {
        QSize window;
        int width;
    };
    for (const Row& row : {Row{{500, 600}, 468}, Row{{700, 600}, 600}, Row{{20, 600}, 0}}) {
        overlay->resize(row.window);
        UiHarness::settle();
        EXPECT_EQ(overlay->panel()->width(), row.width) << row.window.width();
    }
    delete overlay;
}

// The panel's height: a panel as tall as its content takes the content's height even above maxHeight;
// otherwise up to maxHeight within what the overlay offers (constrained: 16 from each edge).
TEST(ModalFrame, PanelHeightByHowItIsSized) {
    UiHarness harness;
    struct Row {
        const char* what;
        bool usesContentHeight;
        bool constrainsToViewport;
        int contentHeight;
        QSize window;
        int height;
    };
    const Row rows[] = {
        {"content taller than maxHeight", true, false, 300, {800, 800}, 300},
        {"content shorter than maxHeight", true, false, 120, {800, 800}, 120},
        {"up to maxHeight", false, false, 120, {800, 800}, 200},
        {"a window lower than maxHeight", false, false, 120, {800, 150}, 150},
        {"constrained", false, true, 120, {800, 150}, 150 - 32},
    };
    for (const Row& row : rows) {
        ui::StandardModalOptions options;
        options.width = 400;
        options.maxHeight = 200;
        options.usesContentHeight = row.usesContentHeight;
        options.constrainsToViewport = row.constrainsToViewport;
        auto* content = new QWidget;
        auto* column = new QVBoxLayout(content);
        column->setContentsMargins(0, 0, 0, 0);
        auto* block = new QWidget(content);
        block->setFixedHeight(row.contentHeight);
        column->addWidget(block);
        auto* overlay = new ui::StandardModalOverlay(options, content, &harness.view());
        overlay->resize(row.window);
        overlay->show();
        UiHarness::settle();
        EXPECT_EQ(overlay->panelGeometry().height(), row.height) << row.what;
        EXPECT_EQ(overlay->panel()->height(), row.height) << row.what;
        delete overlay;
    }
}

// Dragging the strip moves the panel, never closer than 16 to an edge of the window; a movement under 2
// does not start a drag; a resize keeps the offset where it still fits and pulls the panel back where it does
// not. The strip is one flexible zone (and the lower sidebar zone when asked for) short of the 46 trailing
// points the close button needs, and assistive tools never meet it.
TEST(ModalFrame, TheDragStripMovesThePanelWithinSixteenOfTheWindowsEdges) {
    UiHarness harness;
    const auto drag = [](QWidget* strip, QPoint at, const std::vector<QPoint>& moves) {
        const QPointF global(at + QPoint(5000, 5000));
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(at), global, Qt::LeftButton, Qt::LeftButton, {});
        QApplication::sendEvent(strip, &press);
        QPointF last = global;
        for (QPoint move : moves) {
            last = global + QPointF(move);
            QMouseEvent event(QEvent::MouseMove, QPointF(at + move), last, Qt::NoButton, Qt::LeftButton, {});
            QApplication::sendEvent(strip, &event);
        }
        QMouseEvent release(QEvent::MouseButtonRelease, QPointF(at), last, Qt::LeftButton, Qt::NoButton, {});
        QApplication::sendEvent(strip, &release);
    };
    struct Zone {
        QPoint at;
        bool drags;
    };
    struct Row {
        double sidebar;
        std::vector<Zone> zones;
    };
    const Row rows[] = {
        {0, {{{10, 10}, true}, {{10, 60}, true}, {{350, 10}, true}, {{360, 10}, false}, {{10, 70}, false}}},
        {220, {{{10, 10}, true}, {{10, 30}, false}, {{230, 60}, true}, {{360, 10}, false}}},
    };
    for (const Row& row : rows) {
        ui::StandardModalOptions options;
        options.width = 400;
        options.maxHeight = 300;
        options.isDraggable = true;
        options.dragSidebarWidth = row.sidebar;
        auto* overlay = new ui::StandardModalOverlay(options, new QWidget, &harness.view());
        overlay->resize(800, 600);
        overlay->show();
        UiHarness::settle();
        QWidget* strip = overlay->dragStrip();
        ASSERT_TRUE(strip) << row.sidebar;
        for (const Zone& zone : row.zones) {
            const QPoint inStrip = zone.at;
            const bool inside = strip->geometry().contains(inStrip) && strip->mask().contains(inStrip);
            EXPECT_EQ(inside, zone.drags) << row.sidebar << " at " << zone.at.x() << "," << zone.at.y();
        }
        ASSERT_EQ(overlay->panel()->pos(), QPoint(200, 150));
        drag(strip, {100, 10}, {{1, 1}});
        EXPECT_EQ(overlay->panel()->pos(), QPoint(200, 150)) << row.sidebar;
        drag(strip, {100, 10}, {{3, 0}, {1000, -1000}});
        EXPECT_EQ(overlay->panel()->pos(), QPoint(800 - 400 - 16, 16)) << row.sidebar;
        overlay->resize(1000, 600);
        UiHarness::settle();
        EXPECT_EQ(overlay->panel()->pos(), QPoint(300 + 184, 16)) << row.sidebar;
        overlay->resize(600, 600);
        UiHarness::settle();
        EXPECT_EQ(overlay->panel()->pos(), QPoint(600 - 400 - 16, 16)) << row.sidebar;
        overlay->resize(1000, 600);
        UiHarness::settle();
        EXPECT_EQ(overlay->panel()->pos(), QPoint(300 + 84, 16)) << row.sidebar;
        QAccessibleInterface* panel = QAccessible::queryAccessibleInterface(overlay->panel());
        ASSERT_TRUE(panel);
        for (int child = 0; child < panel->childCount(); ++child)
            EXPECT_NE(panel->child(child)->object(), strip) << row.sidebar;
        delete overlay;
    }
}

// A content that fills its rectangle is cut to the panel's rounded corners, and the panel's hairline runs over
// it along the edge.
TEST(ModalFrame, ThePanelCutsItsContentToItsCornersAndDrawsItsBorderOverIt) {
    UiHarness harness;
    ui::StandardModalOptions options;
    options.width = 400;
    options.maxHeight = 300;
    const QColor red(255, 0, 0);
    auto* content = new QWidget;
    content->setAutoFillBackground(true);
    QPalette colours = content->palette();
    colours.setColor(QPalette::Window, red);
    content->setPalette(colours);
    auto* overlay = new ui::StandardModalOverlay(options, content, &harness.view());
    overlay->resize(800, 600);
    overlay->show();
    UiHarness::settle();
    const QImage picture = overlay->grab().toImage();
    const double ratio = picture.devicePixelRatio();
    const auto shown = [&](QPoint point) { return picture.pixelColor(QPoint(int(point.x() * ratio), int(point.y() * ratio))); };
    const QRect panel = overlay->panel()->geometry();
    EXPECT_EQ(shown(panel.center()), red);
    EXPECT_EQ(shown(QPoint(panel.center().x(), panel.top() + 3)), red);
    EXPECT_NE(shown(QPoint(panel.center().x(), panel.top())), red);  // the hairline
    for (const QPoint corner : {panel.topLeft() + QPoint(1, 1), panel.topRight() + QPoint(-1, 1),
                                panel.bottomLeft() + QPoint(1, -1), panel.bottomRight() + QPoint(-1, -1)})
        EXPECT_NE(shown(corner), red) << corner.x() << "," << corner.y();
    delete overlay;
}

// Assistive technologies hear the overlay as a modal.
TEST(ModalFrame, TheOverlayCarriesTheModalTrait) {
    UiHarness harness;
    auto* overlay = new ui::StandardModalOverlay(sizedOptions(), new QWidget, &harness.view());
    overlay->show();
    UiHarness::settle();
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(overlay);
    ASSERT_NE(accessible, nullptr);
    EXPECT_TRUE(accessible->state().modal);
    EXPECT_FALSE(QAccessible::queryAccessibleInterface(overlay->panel())->state().modal);
    delete overlay;
}

// A header's close button sits 6 past the header's trailing edge, nearer the panel's corner.
TEST(ModalFrame, TheHeaderCloseButtonSitsPastTheHeadersTrailingEdgeOnce) {
    UiHarness harness;
    ui::StandardModalOptions options;
    options.width = 500;
    options.maxHeight = 400;
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(20, 20, 20, 20);
    auto* header = new QWidget;
    header->setFixedHeight(32);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    headerRow->addStretch(1);
    auto* close = ui::makeModalCloseButton("Close");
    headerRow->addWidget(close);
    column->addWidget(header);
    column->addStretch(1);
    auto* overlay = new ui::StandardModalOverlay(options, content, &harness.view());
    overlay->show();
    UiHarness::settle();
    const auto inPanel = [&](QWidget* widget) { return QRect(widget->mapTo(overlay->panel(), QPoint(0, 0)), widget->size()); };
    EXPECT_EQ(inPanel(header), QRect(20, 20, 460, 32));
    EXPECT_EQ(inPanel(close), QRect(500 - 20 - 32 + 6, 20, 32, 32));
    headerRow->invalidate();
    headerRow->activate();
    UiHarness::settle();
    EXPECT_EQ(inPanel(close), QRect(500 - 20 - 32 + 6, 20, 32, 32)) << "shifted once, not again on a new layout";
    delete overlay;
}

TEST(ModalFrame, SheetOverTheWindowIsClosedByItsEscapeButton) {
    UiHarness harness;
    auto* box = new QMessageBox(QMessageBox::Question, "t", "m", QMessageBox::Ok | QMessageBox::Cancel, &harness.window());
    box->setWindowModality(Qt::WindowModal);
    box->open();
    UiHarness::settle();
    std::vector<int> closed;
    openFrame(&harness.view(), 21, closed, "frame.behind");
    ASSERT_TRUE(ui::ModalCloseCoordinator::shared().closeTopmostModal(box));
    UiHarness::settle();
    EXPECT_FALSE(box->isVisible());
    EXPECT_TRUE(closed.empty());  // the in-window modal behind the sheet stays
    delete box;
}

// Ctrl+W over a dialog attached to the window clicks its first enabled button answering Escape, looked for depth
// first and never inside another button; a dialog without one is closed (rejected). The modal behind stays.
TEST(ModalFrame, CtrlWOverADialogClicksItsFirstEnabledEscapeButton) {
    struct Row {
        const char* name;
        std::function<void(QDialog&)> build;
        const char* clicked;  // null: no button, the dialog is rejected
    };
    const auto button = [](QWidget* parent, const char* name, bool escape, bool enabled = true) {
        auto* made = new QPushButton(name, parent);
        made->setObjectName(name);
        if (escape) made->setShortcut(QKeySequence(Qt::Key_Escape));
        made->setEnabled(enabled);
        return made;
    };
    const Row rows[] = {
        {"nested after a disabled one",
         [&](QDialog& dialog) {
             button(&dialog, "disabled", true, false);
             button(&dialog, "plain", false);
             auto* box = new QWidget(&dialog);
             button(box, "nested", true);
             button(&dialog, "later", true);
         },
         "nested"},
        {"only inside another button",
         [&](QDialog& dialog) {
             auto* outer = button(&dialog, "outer", false);
             button(outer, "inner", true);
         },
         nullptr},
        {"none", [](QDialog&) {}, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        UiHarness harness;
        std::vector<int> closed;
        openFrame(&harness.view(), 21, closed, "frame.behind");
        auto* dialog = new QDialog(&harness.window());
        dialog->setWindowModality(Qt::WindowModal);
        row.build(*dialog);
        std::vector<std::string> clicks;
        for (auto* each : dialog->findChildren<QPushButton*>())
            QObject::connect(each, &QPushButton::clicked, dialog, [&clicks, each] { clicks.push_back(each->objectName().toStdString()); });
        int finished = -1;
        QObject::connect(dialog, &QDialog::finished, dialog, [&finished](int result) { finished = result; });
        dialog->open();
        UiHarness::settle();
        ASSERT_TRUE(ui::ModalCloseCoordinator::shared().closeTopmostModal(dialog));
        UiHarness::settle();
        if (row.clicked) {
            EXPECT_EQ(clicks, std::vector<std::string>{row.clicked});
            EXPECT_EQ(finished, -1);
        } else {
            EXPECT_TRUE(clicks.empty());
            EXPECT_EQ(finished, int(QDialog::Rejected));
        }
        EXPECT_TRUE(closed.empty());
        delete dialog;
    }
}

// Ctrl+W over a save or open panel attached to the main window cancels the panel; the in-window modal behind it
// stays open, and the next Ctrl+W reaches that one.
TEST(ModalFrame, CtrlWCancelsAFilePanelOverTheWindow) {
    for (const auto mode : {QFileDialog::AcceptSave, QFileDialog::AcceptOpen}) {
        SCOPED_TRACE(mode == QFileDialog::AcceptSave ? "save" : "open");
        UiHarness harness;
        std::vector<int> closed;
        openFrame(&harness.view(), 21, closed, "frame.behind");
        auto* panel = new QFileDialog(&harness.window());
        panel->setOption(QFileDialog::DontUseNativeDialog);
        panel->setAcceptMode(mode);
        panel->setWindowModality(Qt::WindowModal);
        int finished = -1;
        QObject::connect(panel, &QDialog::finished, panel, [&finished](int result) { finished = result; });
        panel->open();
        UiHarness::settle();
        ASSERT_TRUE(panel->isVisible());
        QWidget* focus = panel->focusWidget() ? panel->focusWidget() : panel;
        QTest::keyClick(focus, Qt::Key_W, Qt::ControlModifier);
        UiHarness::settle();
        EXPECT_FALSE(panel->isVisible());
        EXPECT_EQ(finished, int(QDialog::Rejected));
        EXPECT_TRUE(closed.empty());
        EXPECT_TRUE(ui::ModalCloseCoordinator::shared().closeTopmostModal(&harness.window()));
        EXPECT_EQ(closed, (std::vector<int>{21}));
        delete panel;
    }
}

// Ctrl+W in a window of its own that the main window opened (a dialog that is not modal, a floating panel
// that closes itself): that window closes, and the in-window modals of the main window stay.
// With no window given and none active, Ctrl+W speaks to the main window, never to a modal of another window.
TEST(ModalFrame, WithoutAnActiveWindowTheMainWindowIsAsked) {
    UiHarness harness;
    std::vector<int> closed;
    QWidget other;
    other.resize(300, 200);
    other.show();
    openFrame(&other, 21, closed, "frame.otherWindow");
    QApplication::setActiveWindow(nullptr);
    ASSERT_FALSE(QApplication::activeWindow());
    EXPECT_FALSE(ui::ModalCloseCoordinator::shared().closeTopmostModal(nullptr));
    UiHarness::settle();
    EXPECT_TRUE(closed.empty());
    EXPECT_TRUE(UiHarness::find("frame.otherWindow"));
    // Once the main window holds a modal, that one is closed.
    openFrame(&harness.view(), 45, closed, "frame.mainWindow");
    QApplication::setActiveWindow(nullptr);
    EXPECT_TRUE(ui::ModalCloseCoordinator::shared().closeTopmostModal(nullptr));
    EXPECT_EQ(closed, (std::vector<int>{45}));
}

// The shell's close command asks the window in front, as Ctrl+W does: a child window that is active closes
// before anything of the main window; with the main window in front its own modal closes.
TEST(ModalFrame, TheCloseCommandClosesTheActiveChildWindowFirst) {
    UiHarness harness;
    std::vector<int> closed;
    openFrame(&harness.view(), 21, closed, "frame.behind");
    auto* child = new QDialog(&harness.window());
    child->setWindowModality(Qt::NonModal);
    child->show();
    child->activateWindow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == child; }));
    harness.shell().closeActiveTab();
    UiHarness::settle();
    EXPECT_FALSE(child->isVisible());
    EXPECT_TRUE(closed.empty());
    harness.window().activateWindow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &harness.window(); }));
    harness.shell().closeActiveTab();
    EXPECT_EQ(closed, (std::vector<int>{21}));
    delete child;
}

TEST(ModalFrame, AChildWindowOrAFloatingPanelClosesItselfAndTheModalsBehindStay) {
    UiHarness harness;
    std::vector<int> closed;
    openFrame(&harness.view(), 21, closed, "frame.behind");

    auto* child = new QDialog(&harness.window());
    child->setWindowModality(Qt::NonModal);
    child->show();
    UiHarness::settle();
    ASSERT_TRUE(ui::ModalCloseCoordinator::shared().closeTopmostModal(child));
    UiHarness::settle();
    EXPECT_FALSE(child->isVisible());
    EXPECT_TRUE(closed.empty());

    struct Panel final : QWidget, ui::ModalCloseRequestHandling {
        explicit Panel(QWidget* owner) : QWidget(owner, Qt::Tool) {}
        void requestModalClose() override { ++requests; }
        int requests = 0;
    };
    auto* panel = new Panel(&harness.window());
    panel->show();
    UiHarness::settle();
    ASSERT_TRUE(ui::ModalCloseCoordinator::shared().closeTopmostModal(panel));
    EXPECT_EQ(panel->requests, 1);
    EXPECT_TRUE(closed.empty());

    // From the main window itself, Ctrl+W reaches its own modal.
    ASSERT_TRUE(ui::ModalCloseCoordinator::shared().closeTopmostModal(&harness.window()));
    EXPECT_EQ(closed, (std::vector<int>{21}));
    delete child;
    delete panel;
}

TEST(SummaryPreview, SizesFollowTheWindowWithinLimits) {
    struct Row {
        QSize window, panel;
    };
    for (const Row& row : {Row{{700, 500}, {420, 280}}, Row{{2000, 1400}, {760, 560}}, Row{{1200, 900}, {600, 450}},
                           Row{{300, 200}, {420, 280}}})
        EXPECT_EQ(ui::SummaryPreviewOverlay::panelSize(row.window), row.panel) << row.window.width();
}

// The header reads the looked-up title and close label (with the close tooltip), is 52 high, and the hairline
// under it takes the separator colour of the appearance it is painted in, also after a switch while shown.
TEST(SummaryPreview, TheHeaderIsLookedUpAndItsDividerFollowsTheAppearance) {
    test::TempDir root("summary-header");
    test::ScopedEnvironment environment;
    environment.useXdgSandbox(root.path());
    platform::SettingsStore::standard()->set("appLanguage", "en");
    QWidget window;
    window.resize(1200, 900);
    ui::SummaryPreviewOverlay preview("A summary.", [] {}, &window);
    window.show();
    UiHarness::settle();
    auto* title = preview.findChild<QLabel*>("summary.preview.title");
    auto* close = preview.findChild<QWidget*>("summary.preview.close");
    auto* divider = preview.findChild<QWidget*>("summary.preview.divider");
    ASSERT_TRUE(title && close && divider);
    EXPECT_EQ(title->text(), "Summary");
    EXPECT_EQ(close->accessibleName(), "Close summary");
    EXPECT_EQ(ui::attachedTooltip(close), "Close summary");
    EXPECT_EQ(title->parentWidget()->height(), 52);
    EXPECT_EQ(divider->height(), 1);
    EXPECT_EQ(divider->width(), preview.panel()->width());
    for (const ui::ThemeAppearance appearance : {ui::ThemeAppearance::dark, ui::ThemeAppearance::light}) {
        ui::setCurrentAppearance(appearance);
        QImage drawn(divider->size(), QImage::Format_ARGB32_Premultiplied);
        drawn.fill(Qt::transparent);
        divider->render(&drawn, QPoint(), QRegion(), QWidget::DrawChildren);
        EXPECT_EQ(drawn.pixelColor(divider->width() / 2, 0), ui::palette::separatorColor(appearance))
            << (appearance == ui::ThemeAppearance::dark ? "dark" : "light");
    }
}

// A fading layer comes and goes over 0.16 s on the shared ease-out curve, told from the steeper cubic and from
// a straight line a quarter of the way.
TEST(SummaryPreview, TheLayerFadesInAndOutOnTheEaseOutCurve) {
    UiHarness harness;
    auto& shell = harness.shell();
    shell.summaryState.modify([](ItemSummaryState& state) { state.summaryText = "**Summary:** The vault keeps files."; });
    QPointer<QWidget> layer;
    // Each fade is caught as soon as it starts (it deletes itself when done).
    const auto fadeOf = [&]() -> const QPropertyAnimation* {
        const QPropertyAnimation* fade = nullptr;
        QTest::qWaitFor([&] {
            if (!layer) layer = harness.view().layers().layer("layer.summaryPreview");
            fade = nullptr;
            if (layer)
                for (auto* animation : layer->findChildren<QPropertyAnimation*>(QString(), Qt::FindDirectChildrenOnly))
                    if (animation->propertyName() == "opacity") fade = animation;
            return fade != nullptr;
        }, 5'000);
        return fade;
    };
    const struct {
        const char* fade;
        bool presented;
    } rows[] = {{"in", true}, {"out", false}};
    for (const auto& row : rows) {
        shell.isSummaryPreviewPresented = row.presented;
        const QPropertyAnimation* fade = fadeOf();
        ASSERT_TRUE(fade) << row.fade;
        EXPECT_EQ(fade->duration(), 160) << row.fade;
        for (const double t : {0.25, 0.75})
            EXPECT_NEAR(fade->easingCurve().valueForProgress(t), ui::easeOutCurve().valueForProgress(t), 1e-4)
                << row.fade << " at " << t;
        QTest::qWaitFor([&] { return !layer || !layer->graphicsEffect(); }, 5'000);
    }
}

TEST(SummaryPreview, ClosesByEscapeBackdropAndCtrlWButNotByAClickInside) {
    UiHarness harness;
    auto& shell = harness.shell();
    shell.summaryState.modify([](ItemSummaryState& state) { state.summaryText = "**Summary:** The vault keeps files."; });
    const auto open = [&] {
        shell.isSummaryPreviewPresented = true;
        UiHarness::settle();
        return harness.view().layers().layer("layer.summaryPreview");
    };
    QWidget* layer = open();
    ASSERT_TRUE(layer);
    auto* preview = static_cast<ui::SummaryPreviewOverlay*>(layer);
    EXPECT_EQ(preview->panel()->objectName(), "summary.preview");
    EXPECT_EQ(preview->textView()->toPlainText().toStdString(),
              normalizedSummaryText("**Summary:** The vault keeps files."));  // the cleaned text
    // Over the close button the pointer is the pointing hand; elsewhere in the panel it is the arrow.
    EXPECT_EQ(preview->findChild<QWidget*>("summary.preview.close")->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(preview->panel()->cursor().shape(), Qt::ArrowCursor);
    UiHarness::click(preview, preview->panel()->geometry().center());
    EXPECT_TRUE(shell.isSummaryPreviewPresented());
    UiHarness::click(preview, QPoint(3, 3));
    EXPECT_FALSE(shell.isSummaryPreviewPresented());
    open();
    harness.key(Qt::Key_W, Qt::ControlModifier);
    EXPECT_FALSE(shell.isSummaryPreviewPresented());
    layer = open();
    static_cast<ui::SummaryPreviewOverlay*>(layer)->findChild<QWidget*>("summary.preview.close")->setFocus();
    harness.key(Qt::Key_Escape);  // the close button's shortcut clicks it (an animated click of 0.1 s)
    EXPECT_TRUE(QTest::qWaitFor([&] { return !shell.isSummaryPreviewPresented(); }, 10'000));
    // A summary that cleans to nothing shows no layer.
    shell.summaryState.modify([](ItemSummaryState& state) { state.summaryText = "  \n- \n"; });
    EXPECT_FALSE(open());
}

TEST(WindowAlert, ALongMessageShowsVerbatim) {
    test::TempDir root("alert");
    test::ScopedEnvironment environment;
    environment.useXdgSandbox(root.path());
    MainWindow window;
    window.show();
    QString message;
    for (int i = 0; message.size() < 2000; ++i) message += QString("line %1 of a long error; ").arg(i);
    message.truncate(2000);
    window.showOpenFailure("无法打开 Tessaril", message);
    UiHarness::settle();
    auto* box = window.findChild<QMessageBox*>("openFailure");
    ASSERT_TRUE(box);
    EXPECT_EQ(box->informativeText(), message);
    box->close();
}

// The close of a tab being read aloud waits on the root view's alert: its buttons confirm or cancel the
// held request, and any other way out cancels it.
class CloseWhileReading : public ::testing::TestWithParam<std::tuple<std::string, ui::ThemeAppearance>> {};

TEST_P(CloseWhileReading, TheAlertConfirmsOrCancelsTheHeldClose) {
    const auto& [language, appearance] = GetParam();
    UiHarness harness({.language = language, .appearance = appearance});
    auto& shell = harness.shell();
    const auto hold = [&shell](const std::string& id) {
        shell.documentTabs = DocumentTabSession::fromItemIDs({"first", "second"});
        shell.pendingDocumentTabCloseIDs = {id};
        shell.pendingSpeechTabCloseID = id;
        UiHarness::settle();
    };
    const auto alert = [&harness] { return harness.view().closeWhileReadingAlert(); };

    hold("first");
    ASSERT_TRUE(alert());
    EXPECT_TRUE(alert()->isVisible());
    EXPECT_EQ(alert()->text(), QString::fromStdString(L10n::localizedString("正在朗读，确定要关闭当前页面吗？",
                                                                            L10n::currentLanguageCode())));
    auto* cancel = alert()->findChild<QPushButton*>("tab.closeWhileReading.cancel");
    auto* confirm = alert()->findChild<QPushButton*>("tab.closeWhileReading.confirm");
    ASSERT_TRUE(cancel && confirm);
    EXPECT_FALSE(cancel->text().isEmpty());
    EXPECT_FALSE(confirm->text().isEmpty());
    const std::string mode = appearance == ui::ThemeAppearance::light ? "light" : "dark";
    harness.grab("window", "close-while-reading-" + mode + "-" + language);

    // Cancel: nothing closes.
    UiHarness::click(cancel);
    UiHarness::settle();
    EXPECT_FALSE(shell.pendingSpeechTabCloseID());
    EXPECT_TRUE(shell.pendingDocumentTabCloseIDs.empty());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !alert(); }, 10'000));
    EXPECT_EQ(shell.documentTabs().orderedItemIDs, (std::vector<std::string>{"first", "second"}));

    // Escape counts as cancelling.
    hold("first");
    ASSERT_TRUE(alert());
    QTest::keyClick(alert(), Qt::Key_Escape);
    UiHarness::settle();
    EXPECT_FALSE(shell.pendingSpeechTabCloseID());
    EXPECT_EQ(shell.documentTabs().orderedItemIDs, (std::vector<std::string>{"first", "second"}));

    // Confirm: the held tab closes.
    hold("second");
    ASSERT_TRUE(alert());
    UiHarness::click(alert()->findChild<QPushButton*>("tab.closeWhileReading.confirm"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shell.isClosingDocumentTab() && !alert(); }, 5000));
    EXPECT_FALSE(shell.pendingSpeechTabCloseID());
    EXPECT_EQ(shell.documentTabs().orderedItemIDs, std::vector<std::string>{"first"});

    // A request dropped by the shell takes its alert away.
    hold("first");
    ASSERT_TRUE(alert());
    shell.cancelPendingTabClose();
    UiHarness::settle();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !alert() || !alert()->isVisible(); }, 10'000));
}

INSTANTIATE_TEST_SUITE_P(Looks, CloseWhileReading,
                         ::testing::Values(std::tuple{std::string("en-US"), ui::ThemeAppearance::light},
                                           std::tuple{std::string("zh-Hans-CN"), ui::ThemeAppearance::dark}),
                         [](const auto& info) {
                             return std::get<0>(info.param) == "en-US" ? std::string("EnglishLight")
                                                                        : std::string("ChineseDark");
                         });

}  // namespace
}  // namespace tessaril
