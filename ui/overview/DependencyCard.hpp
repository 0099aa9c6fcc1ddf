#pragma once

#include <QWidget>

#include <optional>
#include <string>

#include "models/DownloadCenter.hpp"
#include "ui/kit/TintedPanel.hpp"

class QLabel;
class QMenu;
class QToolButton;
class QVBoxLayout;

namespace tessaril {
class AppShellState;
}

// One model card of the overview page's "依赖" section. Its widgets are made once and changed in place with
// every new snapshot of its artifact (blocks are shown or hidden, texts replaced), so a control keeps its place
// and identity while the download centre publishes: a click lands where it was aimed, the page does not jump.
// The card's controls act on the snapshot it shows at the time of the click. Main thread only.
namespace tessaril::ui {

class DependencyModelsSection;
class KitButton;
class ShrinkingLabel;

namespace dependencycard {
class CopyGlyphButton;
class DetailRow;
class ErrorLink;
class ProgressBar;
}  // namespace dependencycard

class DependencyCard final : public TintedPanel {
    Q_OBJECT
public:
    DependencyCard(DependencyModelsSection& section, AppShellState& shell, QWidget* parent);

    // Shows `snapshot` with the section's view state (expanded details, verifications, copies).
    void apply(const models::DownloadArtifactSnapshot& snapshot);
    const models::DownloadArtifactSnapshot& snapshot() const { return snapshot_; }  // test seam

private:
    void buildSourceRow();
    void buildLicenceLine();
    void buildVerificationRow();
    void buildActionRow();
    void buildActiveBlock();
    void applySourceRow();
    void applyVerificationRow();
    void applyActionRow();

    DependencyModelsSection& section_;
    AppShellState& shell_;
    models::DownloadArtifactSnapshot snapshot_;
    QVBoxLayout* column_ = nullptr;

    QLabel* title_ = nullptr;
    QLabel* status_ = nullptr;
    ShrinkingLabel* name_ = nullptr;

    QWidget* sourceRow_ = nullptr;
    QLabel* sourceLabel_ = nullptr;
    KitButton* sourceLink_ = nullptr;
    dependencycard::CopyGlyphButton* sourceCopy_ = nullptr;
    QLabel* sourceAutomatic_ = nullptr;
    QToolButton* sourceMenuButton_ = nullptr;
    QMenu* sourceMenu_ = nullptr;

    QWidget* licenceLine_ = nullptr;
    QLabel* licenceLabel_ = nullptr;
    QLabel* licenceName_ = nullptr;
    QLabel* licenceDot_ = nullptr;
    KitButton* licenceButton_ = nullptr;

    dependencycard::DetailRow* modelIDRow_ = nullptr;
    dependencycard::DetailRow* versionRow_ = nullptr;
    dependencycard::DetailRow* timeRow_ = nullptr;
    dependencycard::DetailRow* filesRow_ = nullptr;
    dependencycard::DetailRow* sizeRow_ = nullptr;
    dependencycard::DetailRow* fingerprintRow_ = nullptr;
    dependencycard::ErrorLink* error_ = nullptr;

    QWidget* verificationRow_ = nullptr;
    QLabel* verificationLabel_ = nullptr;
    QLabel* verificationState_ = nullptr;
    KitButton* verifyButton_ = nullptr;
    KitButton* repairButton_ = nullptr;

    QWidget* actionRow_ = nullptr;
    KitButton* primaryButton_ = nullptr;
    KitButton* revealButton_ = nullptr;
    KitButton* detailsButton_ = nullptr;

    QWidget* activeBlock_ = nullptr;
    dependencycard::ProgressBar* bar_ = nullptr;
    QLabel* sizes_ = nullptr;
    QLabel* percent_ = nullptr;
    KitButton* pauseButton_ = nullptr;
};

}  // namespace tessaril::ui
