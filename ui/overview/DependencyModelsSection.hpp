#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "models/DownloadCenter.hpp"
#include "platform/Clock.hpp"

#include <QMessageBox>
class QLabel;
class QVBoxLayout;

namespace tessaril {
class AppShellState;
}

// The overview page's "依赖" section: one card per model artifact of the download centre, with its state, the
// source row (link, copy, source menu), the licence line, the detail rows, the error link, the deep
// verification row, the progress while it downloads and the action row; plus the repair and source-switch
// confirmations. One card per artifact, kept and changed in place from the shell's snapshots and this
// section's view state after every change; every action is a shell operation. Main thread only.
namespace tessaril::ui {

class AdaptiveGridLayout;
class DependencyCard;

class DependencyModelsSection final : public QWidget {
    Q_OBJECT
public:
    DependencyModelsSection(AppShellState& shell, const platform::Clock& clock, QWidget* parent = nullptr);
    // Whether the copy feedback of a value shows (1.2 s of the clock after its first copy).
    bool showsCopied(const std::string& value) const;

    void render();
    // Called with every new snapshot list: results of models that download again are dropped.
    void snapshotsChanged();

    void startVerification(const std::string& artifactID);
    void requestRepair(const std::string& artifactID);
    void chooseSource(const models::DownloadArtifactSnapshot& snapshot, models::ModelSourcePreference preference);
    void copyValue(const std::string& value);
    void toggleDetails(const std::string& artifactID);

    // The confirmations while they show.
    QMessageBox* repairPrompt() const { return repairPrompt_.data(); }  // test seam
    QMessageBox* sourcePrompt() const { return sourcePrompt_.data(); }  // test seam
    const std::map<std::string, bool>& validationResults() const { return validationResults_; }
    const std::set<std::string>& validatingIDs() const { return validating_; }
    // Folder checks of repair requests that answered (tests wait on it).
    int repairChecks() const { return repairChecks_; }  // test seam

    // Opens the failure drawer (the page's).
    std::function<void()> openFailureDrawer;

    bool isExpanded(const std::string& artifactID) const { return expanded_.count(artifactID) > 0; }

private:
    void showRepairPrompt(const std::string& artifactID, bool repositoryExists);
    void showSourcePrompt(const models::DownloadArtifactSnapshot& snapshot);
    void queueRender();

    AppShellState& shell_;
    QVBoxLayout* layout_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* empty_ = nullptr;
    QWidget* grid_ = nullptr;
    std::map<std::string, DependencyCard*> cards_;
    AdaptiveGridLayout* gridLayout_ = nullptr;
    bool renderQueued_ = false;

    std::set<std::string> expanded_;
    std::set<std::string> validating_;
    std::map<std::string, bool> validationResults_;
    const platform::Clock& clock_;
    std::map<std::string, platform::Clock::SteadyTime> copied_;
    std::optional<std::string> repairPromptArtifactID_;
    bool repairRepositoryExists_ = false;
    std::optional<std::string> sourcePromptArtifactID_;
    models::ModelSourcePreference pendingSourcePreference_ = models::ModelSourcePreference::automatic;
    QPointer<QMessageBox> repairPrompt_;
    QPointer<QMessageBox> sourcePrompt_;
    int repairChecks_ = 0;
};

}  // namespace tessaril::ui
