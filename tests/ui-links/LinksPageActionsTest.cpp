// The Links page's actions in the top bar: the optimise button's states, its tooltip and its one-shot press.

#include <QAbstractButton>
#include <QEnterEvent>
#include <QGraphicsOpacityEffect>
#include <memory>

#include "tests/ui-links/LinksFixture.hpp"
#include "ui/graph/LinksPageView.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/window/PageViews.hpp"

namespace tessaril {
namespace {

class LinksActions : public LinksFixture {
protected:
    void makeModel() override {}
    void dropView() override { actions.reset(); }
    QAbstractButton* build() {
        ui::links::registerLinksPageView();
        actions.reset(ui::makePageActions(AppPageID::links, states, *shell, false, nullptr));
        actions->show();
        QCoreApplication::processEvents();
        return actions->findChild<QAbstractButton*>("links.optimize");
    }
    static double opacityOf(QWidget* widget) {
        auto* effect = qobject_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect());
        return effect ? effect->opacity() : 1.0;
    }
    ui::PageStateStore states;
    std::unique_ptr<QWidget> actions;
};

// Enabled only with a ready layout and no optimisation running; an optimisation dims the whole button, while
// a layout that is not ready yet leaves it at full opacity.
TEST_F(LinksActions, TheOptimiseButtonFollowsTheLayoutAndTheOptimisation) {
    make({"a.txt"});
    auto* optimize = build();
    ASSERT_TRUE(optimize);
    struct Case {
        bool layoutReady;
        bool optimizing;
        bool enabled;
        double opacity;
    };
    for (const Case c : {Case{false, false, false, 1}, Case{true, false, true, 1}, Case{true, true, false, 0.45},
                         Case{false, true, false, 0.45}}) {
        shell->isGraphLayoutReady = c.layoutReady;
        shell->isGraphOptimizing = c.optimizing;
        QCoreApplication::processEvents();
        EXPECT_EQ(optimize->isEnabled(), c.enabled) << c.layoutReady << c.optimizing;
        EXPECT_DOUBLE_EQ(opacityOf(optimize), c.opacity) << c.layoutReady << c.optimizing;
    }
}

// The pointer on the button shows "优化布局" in the app's bubble below the button, wherever the pointer is.
TEST_F(LinksActions, TheOptimiseTooltipShowsBelowTheButton) {
    make({"a.txt"});
    shell->isGraphDataReady = true;
    shell->isGraphLayoutReady = true;
    auto* optimize = build();
    ASSERT_TRUE(optimize);
    // The app's own tooltip, not a Qt tooltip text that only the presenter, once running, would place.
    EXPECT_EQ(ui::attachedTooltip(optimize).toStdString(), text("优化布局"));
    EXPECT_TRUE(optimize->toolTip().isEmpty());
    auto& presenter = ui::TooltipPresenter::shared();
    const QPointF pointer(30, 6);  // near the top of the button
    QEnterEvent enter(pointer, optimize->mapTo(optimize->window(), pointer), optimize->mapToGlobal(pointer));
    QApplication::sendEvent(optimize, &enter);
    ASSERT_TRUE(presenter.isShowing());
    EXPECT_EQ(presenter.owner(), optimize);
    EXPECT_EQ(presenter.shownText().toStdString(), text("优化布局"));
    EXPECT_EQ(optimize->accessibleName().toStdString(), text("优化布局"));
    const QRect bubble = presenter.bubble()->geometry();
    const QRect button(optimize->mapToGlobal(QPoint(0, 0)), optimize->size());
    EXPECT_GE(bubble.top(), button.bottom());
    EXPECT_NEAR(bubble.center().x(), button.center().x(), 2);
    presenter.hide();
}

// Two quick presses start one optimisation: the second finds the button disabled.
TEST_F(LinksActions, TwoQuickPressesStartOneOptimisation) {
    make({"a.txt", "b.txt"});
    shell->isGraphDataReady = true;
    shell->isGraphLayoutReady = true;
    auto* optimize = build();
    ASSERT_TRUE(optimize);
    const auto revision = shell->relationshipGraphRefreshRevision();
    optimize->click();
    optimize->click();
    EXPECT_TRUE(shell->isGraphOptimizing());
    EXPECT_EQ(shell->relationshipGraphRefreshRevision(), revision + 1);
    EXPECT_FALSE(optimize->isEnabled());
}

}  // namespace
}  // namespace tessaril
