#pragma once

#include <optional>
#include <utility>

#include <QPointer>
#include <QScrollArea>

#include <functional>
#include <memory>

#include "ui/kit/Theme.hpp"
#include "vault/Records.hpp"

#include <QMessageBox>

class QVBoxLayout;

namespace tessaril {
class AppShellState;
}

// The inspector column of the detail page ("document.inspector"): the file information with the favourite
// toggle, importance and path actions, the summary, visual description, definition, tags, semantic and
// manual links and content status sections, and the move to the trash behind a confirmation. It reads the
// shell's published state and rebuilds its blocks when any of it changes; every action is a shell operation.
// Main thread only.
namespace tessaril::ui {

class InspectorImportanceValue;

// Where the processing buttons go (generate, regenerate, install, retry, cancel): `summaryModel` is the block
// above the summary's button row (the model installation and its error), `summary` that row.
enum class InspectorActionSlot { summary, visualDescription, contentStatus, summaryModel };
using InspectorActionsFactory =
    std::function<QWidget*(AppShellState& shell, const VaultItem& item, InspectorActionSlot slot, QWidget* parent)>;
void registerInspectorActions(InspectorActionsFactory factory);

// Stops the shell's shared reader when it is active; the inspector's actions call it before they act.
void stopReadingAloudForInspectorAction(AppShellState& shell);

class DocumentInspectorView final : public QScrollArea {
    Q_OBJECT
public:
    DocumentInspectorView(AppShellState& shell, VaultItem item, double inspectorWidth, QWidget* parent = nullptr);

    void setItem(VaultItem item);
    void setInspectorWidth(double width);
    double labelWidth() const { return labelWidth_; }  // test seam
    const VaultItem& item() const { return item_; }  // test seam
    // The live managed path: the shell's copy of the item when it lists one.
    std::string liveManagedPath() const;
    // The trash confirmation while it shows.
    QMessageBox* trashConfirmation() const { return confirmation_.data(); }  // test seam
    // The read-aloud controls under the file information (a note, PDF or Markdown file, while a read-aloud
    // client is registered); made once per item and kept across the column's rebuilds.
    QWidget* speechControls() const { return speechControls_.data(); }
    void rebuild();

protected:
    bool event(QEvent* event) override;

private:
    // What a build reads from the shell and the item: a queued build whose inputs equal those of the last
    // one is skipped (a step that publishes the values the column was just built from, such as a tab
    // brought back, builds nothing twice).
    struct BuildInputs;
    BuildInputs currentInputs() const;
    void queueRebuild();
    void published(const QString& name);
    QWidget* fileInformation(QWidget* parent);
    QWidget* summarySection(QWidget* parent);
    QWidget* visualSection(QWidget* parent);
    QWidget* definitionSection(QWidget* parent);
    QWidget* tagsSection(QWidget* parent);
    QWidget* linksSection(bool manual, QWidget* parent);
    QWidget* statusSection(QWidget* parent);
    // The reason of a failed parse, under the extraction row; nothing while the parse has not failed.
    QWidget* parseFailureReason(QWidget* parent);
    void confirmTrash();

    AppShellState& shell_;
    VaultItem item_;
    double width_;
    double labelWidth_ = 0;
    QPointer<QWidget> column_;
    std::string columnItemID_;  // the item the current column was built for
    QPointer<QMessageBox> confirmation_;
    QPointer<QWidget> speechControls_;
    std::string speechControlsItemID_;
    // The importance value of the last build: the next one takes its loaded breakdown over.
    QPointer<InspectorImportanceValue> importanceValue_;
    // The item whose summary section was last put on screen: the section asks whether the summary model is
    // installed each time it comes into view (an item shown, the column shown again, the data gathered).
    std::string summaryShownForItemID_;
    void summarySectionShown();
    // The item version whose failed parse's reason was last asked for (reset once the parse is not failed).
    std::optional<std::pair<std::string, std::int64_t>> parseFailureRequested_;
    bool rebuildQueued_ = false;
    ThemeAppearance builtAppearance_ = ThemeAppearance::light;
    std::shared_ptr<const BuildInputs> builtInputs_;
};

}  // namespace tessaril::ui
