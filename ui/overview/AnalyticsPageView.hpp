#pragma once

#include <QWidget>

#include <vector>

#include "vault/model/ProcessingFailureCodes.hpp"

class QLabel;
class QGraphicsOpacityEffect;
class QParallelAnimationGroup;
class QPropertyAnimation;
class QScrollArea;
class QVBoxLayout;

namespace tessaril {
class AppShellState;
}

// The overview page ("page.analytics"): the header, the seven metric tiles in an adaptive grid, the seven
// background-task cards, the model cards and the failure drawer over a translucent backdrop. It renders the shell's
// published state again after every change, in place (no widget is replaced while its data changes), and
// calls the shell's failure list to fill the drawer.
namespace tessaril::ui {

class AdaptiveGridLayout;
class AnalyticsFailureDrawer;
class DependencyModelsSection;
class TagOverviewSection;
class UsageOverviewSection;

class AnalyticsPageView final : public QWidget {
    Q_OBJECT
public:
    explicit AnalyticsPageView(AppShellState& shell, QWidget* parent = nullptr);
    ~AnalyticsPageView() override;

    void refresh();
    void openFailureDrawer();
    void closeFailureDrawer();
    bool isFailureDrawerPresented() const { return isFailureDrawerPresented_; }  // test seam
    AnalyticsFailureDrawer& drawer() const { return *drawer_; }  // test seam
    AdaptiveGridLayout& tileGrid() const { return *tileGrid_; }  // test seam
    DependencyModelsSection& dependencies() const { return *dependencies_; }  // test seam
    UsageOverviewSection& usage() const { return *usage_; }  // test seam
    // Loads of the failure list that finished (tests wait on it).
    int failureLoads() const { return failureLoads_; }  // test seam

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void render();
    void placeOverlay();

    AppShellState& shell_;
    bool refreshQueued_ = false;
    QScrollArea* scroll_ = nullptr;
    QWidget* content_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* subtitle_ = nullptr;
    QWidget* tiles_ = nullptr;
    AdaptiveGridLayout* tileGrid_ = nullptr;
    QLabel* tasksTitle_ = nullptr;
    QWidget* cards_ = nullptr;
    AdaptiveGridLayout* cardGrid_ = nullptr;
    // Made on the first render and kept: every later render changes them in place.
    std::vector<QWidget*> tileViews_;
    std::vector<QWidget*> cardViews_;
    DependencyModelsSection* dependencies_ = nullptr;
    UsageOverviewSection* usage_ = nullptr;
    TagOverviewSection* tags_ = nullptr;
    QWidget* backdrop_ = nullptr;
    AnalyticsFailureDrawer* drawer_ = nullptr;
    QParallelAnimationGroup* drawerAnimation_ = nullptr;
    QPropertyAnimation* drawerSlide_ = nullptr;
    QGraphicsOpacityEffect* drawerFade_ = nullptr;
    bool isFailureDrawerPresented_ = false;
    int failureLoads_ = 0;
};

void registerAnalyticsPage();

}  // namespace tessaril::ui
