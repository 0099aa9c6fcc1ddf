/*
 * Keeps one card per dependency model on the overview page and carries out what the user asks of
 * it: copying a value, expanding details, verifying, repairing or switching the download source.
 * Rendering pulls the shell's current snapshots and applies each to the card held under its
 * artifact id. Copying, expanding and verifying change state held in the section and queue a
 * deferred render that brings the cards up to date. A repair goes through a message box, as does a
 * source change that the snapshot blocks, and the box's finished signal then calls the shell.
 */
#include "ui/kit/TintedPanel.hpp"
#include "ui/overview/DependencyModelsSection.hpp"
#include "ui/overview/OverviewColours.hpp"

#include <QKeyEvent>

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <cmath>

#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "platform/Log.hpp"
#include "ui/kit/ButtonStyles.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/overview/AdaptiveGridLayout.hpp"
#include "ui/overview/DependencyCard.hpp"
#include "ui/overview/DependencyValues.hpp"
#include "ui/overview/OverviewValues.hpp"
#include "ui/overview/ElidedLabel.hpp"

namespace tessaril::ui {

namespace {

using Status = models::DownloadArtifactStatus;
// Shared by the check in showsCopied() and the timer in copyValue(), so the render that timer
// queues finds the feedback already expired.
constexpr auto kCopyFeedback = std::chrono::milliseconds(1200);

QString qs(const std::string& text) { return QString::fromStdString(text); }
// The language is looked up on every call, so a text set in render() follows a language change at
// the next render.
QString localizedText(std::string_view key) { return qs(L10n::localizedString(key, L10n::currentLanguageCode())); }


}  // namespace

DependencyModelsSection::DependencyModelsSection(AppShellState& shell, const platform::Clock& clock, QWidget* parent)
    : QWidget(parent), shell_(shell), clock_(clock) {
    setObjectName("analytics.dependencies");
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(12);
    title_ = new QLabel(this);
    title_->setObjectName("analytics.dependencies.title");
    title_->setTextFormat(Qt::PlainText);
    layout_->addWidget(title_);
    empty_ = new QLabel(this);
    empty_->setObjectName("analytics.dependencies.empty");
    empty_->setTextFormat(Qt::PlainText);
    empty_->setFont(uiFont(12));
    empty_->setContentsMargins(0, 4, 0, 4);
    layout_->addWidget(empty_);
    grid_ = new QWidget(this);
    grid_->setObjectName("analytics.dependencies.grid");
    gridLayout_ = new AdaptiveGridLayout(390, 16, 16, grid_);
    layout_->addWidget(grid_);
    // Must come last: render() fills in the title and empty texts and uses the grid layout, so all
    // of them have to exist by now.
    render();
}

// Merges requests: however many arrive before the event loop runs, one render follows. Deferring
// it also means a card is not deleted by render() while a click handler that led here is still
// running.
void DependencyModelsSection::queueRender() {
    if (renderQueued_) return;
    renderQueued_ = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before rendering, so a request made during render() queues another pass instead
        // of being lost.
        renderQueued_ = false;
        render();
    });
}

// Forgets the verdict of an earlier verification once the artifact is downloading again, since
// that verdict was reached on the files as they were before.
void DependencyModelsSection::snapshotsChanged() {
    for (const auto& snapshot : shell_.dependencyDownloadSnapshots())
        if (overview::isActiveDownload(snapshot.status)) validationResults_.erase(snapshot.id);
}

// The comparison is strict: a value copied at 0 ms still shows as copied at 1199 ms and no longer
// at 1200 ms. A value that was never copied gives false.
bool DependencyModelsSection::showsCopied(const std::string& value) const {
    const auto copied = copied_.find(value);
    return copied != copied_.end() && clock_.steadyNow() - copied->second < kCopyFeedback;
}

void DependencyModelsSection::render() {
    title_->setText(localizedText("依赖"));
    title_->setFont(uiFont(16, QFont::DemiBold));
    setTextColour(title_, palette::primaryText());
    empty_->setText(localizedText("暂无依赖模型"));
    setTextColour(empty_, palette::withOpacity(palette::secondaryText(), 0.7));
    const auto& snapshots = shell_.dependencyDownloadSnapshots();
    empty_->setVisible(snapshots.empty());
    grid_->setVisible(!snapshots.empty());

    // Cards are kept by artifact and changed in place; only an artifact that comes or goes adds or removes one.
    std::vector<DependencyCard*> ordered;
    std::map<std::string, DependencyCard*> kept;
    for (const auto& snapshot : snapshots) {
        auto found = cards_.find(snapshot.id);
        DependencyCard* card = nullptr;
        if (found != cards_.end()) {
            card = found->second;
        } else {
            card = new DependencyCard(*this, shell_, grid_);
        }
        card->apply(snapshot);
        kept[snapshot.id] = card;
        ordered.push_back(card);
    }
    // Cards whose artifact is no longer published go here. The loop leaves their dangling pointers
    // in cards_, which is why the map is replaced right after it and must not be used in between.
    for (const auto& [id, card] : cards_)
        if (!kept.count(id)) {
            // Taken out of the layout before the order is compared below. With A, B, C laid out
            // and B gone, the layout holds A, C, which matches the new list, and no rebuild is
            // needed. A newly made D is not in the layout yet, so the counts differ and the grid
            // is rebuilt.
            gridLayout_->removeWidget(card);
            delete card;
        }
    cards_ = std::move(kept);
    // The grid follows the published order; it is laid out again only when that order changed.
    bool sameOrder = gridLayout_->count() == static_cast<int>(ordered.size());
    // Indexing ordered is in range because sameOrder starts out false when the counts differ,
    // which skips the loop.
    for (int i = 0; sameOrder && i < gridLayout_->count(); ++i) sameOrder = gridLayout_->itemAt(i)->widget() == ordered[i];
    if (!sameOrder) {
        while (auto* item = gridLayout_->takeAt(0)) delete item;
        // Taking and deleting the layout items left the card widgets alive under grid_, so the
        // same cards are added again in the new order.
        for (auto* card : ordered) {
            gridLayout_->addWidget(card);
            card->show();
        }
    }
}

void DependencyModelsSection::copyValue(const std::string& value) {
    auto* clipboard = QApplication::clipboard();
    // Emptied first so that reading the text back tests this write, not an identical text that was
    // already there.
    clipboard->clear();
    clipboard->setText(qs(value));
    if (clipboard->text() != qs(value)) return;  // a write that did not take gives no feedback
    // The first of overlapping copies decides when the feedback ends.
    if (!showsCopied(value)) copied_[value] = clock_.steadyNow();
    // Nothing else would redraw the card when the feedback runs out. Copies at 0 ms and 800 ms
    // keep the stamp of 0, so the feedback ends at 1200 ms, and the timer of the second copy
    // merely causes one more render.
    QTimer::singleShot(kCopyFeedback, this, [this] { queueRender(); });
    queueRender();
}

void DependencyModelsSection::toggleDetails(const std::string& artifactID) {
    // erase() returns 0 when the id was not in the set, and only then is it inserted, so each call
    // flips the state.
    if (!expanded_.erase(artifactID)) expanded_.insert(artifactID);
    queueRender();
}

// Runs a deep verification as a background task and records its verdict. An artifact is in
// validating_ while the check runs and in validationResults_ once it has ended; in neither, it has
// no verdict to show.
void DependencyModelsSection::startVerification(const std::string& artifactID) {
    // A second request for the same artifact is ignored until the first has been answered.
    if (validating_.count(artifactID)) return;
    validating_.insert(artifactID);
    validationResults_.erase(artifactID);
    queueRender();
    // The section may be destroyed before the answer arrives, so the callback checks this guarded
    // pointer before touching any member.
    QPointer<DependencyModelsSection> self(this);
    const auto answer = [self, artifactID](bool passed) {
        if (!self) return;
        self->validationResults_[artifactID] = passed;
        self->validating_.erase(artifactID);
        self->queueRender();
    };
    // Without an open vault the verification ends at once, failed.
    if (!shell_.store) {
        answer(false);
        return;
    }
    auto* center = &shell_.downloadCenter();
    AppShellState* shell = &shell_;
    shell_.startTask([center, shell, artifactID, answer](platform::TaskContext&) {
        // Stays false if deepVerify() throws a std::exception. The answer is then still posted,
        // which matters because an id left in validating_ would make startVerification() refuse
        // that artifact from then on.
        bool passed = false;
        try {
            passed = center->deepVerify(artifactID);
        } catch (const std::exception& error) {
            platform::log(platform::LogLevel::error, "Overview",
                          std::string("Tessaril: model verification failed: ") + error.what());
        }
        // The verdict goes back through the main thread, since the maps and the widgets belong to
        // it.
        shell->postToMain([answer, passed] { answer(passed); });
    });
}

// Whether the model folder exists is answered through a callback, and the prompt opens only then,
// because its wording depends on the result.
void DependencyModelsSection::requestRepair(const std::string& artifactID) {
    QPointer<DependencyModelsSection> self(this);
    shell_.modelFolderExists(artifactID, [self, artifactID](bool exists) {
        if (!self) return;
        ++self->repairChecks_;
        self->showRepairPrompt(artifactID, exists);
    });
}

void DependencyModelsSection::showRepairPrompt(const std::string& artifactID, bool repositoryExists) {
    // An earlier prompt goes first: its way out clears the prompt state, which then names the new one.
    if (repairPrompt_) repairPrompt_->close();
    repairRepositoryExists_ = repositoryExists;
    repairPromptArtifactID_ = artifactID;
    auto* box = new QMessageBox(this);
    box->setObjectName("dependency.repairPrompt");
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(QMessageBox::Warning);
    box->setText(localizedText("立即修复模型？"));
    box->setInformativeText(localizedText(repositoryExists
                                              ? "修复将删除当前模型目录并重新下载。使用此模型的后台任务可能会暂时等待，是否继续？"
                                              : "模型目录不存在，Tessaril 将重新下载一份完整模型。是否继续？"));
    auto* confirm = box->addButton(localizedText("立即修复"), QMessageBox::DestructiveRole);
    confirm->setObjectName("dependency.repairPrompt.confirm");
    auto* cancel = box->addButton(localizedText("取消"), QMessageBox::RejectRole);
    cancel->setObjectName("dependency.repairPrompt.cancel");
    // Cancel is the default, so pressing Enter on a freshly opened prompt does not start a repair.
    box->setDefaultButton(cancel);
    // Every way out clears the prompt first; only the destructive button repairs.
    connect(box, &QMessageBox::finished, this, [this, box, confirm, artifactID] {
        repairPromptArtifactID_.reset();
        if (box->clickedButton() == confirm) shell_.repairDependency(artifactID);
    });
    repairPrompt_ = box;
    // open() returns at once; the decision is handled in the finished handler above.
    box->open();
}

void DependencyModelsSection::chooseSource(const models::DownloadArtifactSnapshot& snapshot,
                                           models::ModelSourcePreference preference) {
    // An unset preference counts as automatic, so choosing automatic for such an artifact changes
    // nothing and returns below.
    const auto current = snapshot.sourcePreference.value_or(models::ModelSourcePreference::automatic);
    if (preference == current) return;
    if (snapshot.blocksSourceChange(preference)) {
        // Closing the old prompt runs its finished handler, which resets sourcePromptArtifactID_.
        // It has to happen before the new id is stored, or the new prompt would lose it.
        if (sourcePrompt_) sourcePrompt_->close();
        pendingSourcePreference_ = preference;
        sourcePromptArtifactID_ = snapshot.id;
        showSourcePrompt(snapshot);
        return;
    }
    shell_.switchModelDownloadSource(snapshot.id, preference);
}

void DependencyModelsSection::showSourcePrompt(const models::DownloadArtifactSnapshot& snapshot) {
    if (sourcePrompt_) sourcePrompt_->close();
    auto* box = new QMessageBox(this);
    box->setObjectName("dependency.sourcePrompt");
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(QMessageBox::Warning);
    box->setText(localizedText("切换下载源并重新下载？"));
    // An installed model loses its local files, while any other status is described as losing the
    // partial download and its resume point.
    box->setInformativeText(localizedText(snapshot.status == Status::installed
                                              ? "将删除此模型的本地文件，并从新的下载源完整下载。使用该模型的功能会暂时等待。是否继续？"
                                              : "将停止此模型的下载，删除已下载内容和断点，并从新的下载源重新开始。是否继续？"));
    auto* confirm = box->addButton(localizedText("切换并重新下载"), QMessageBox::DestructiveRole);
    confirm->setObjectName("dependency.sourcePrompt.confirm");
    auto* cancel = box->addButton(localizedText("取消"), QMessageBox::RejectRole);
    cancel->setObjectName("dependency.sourcePrompt.cancel");
    box->setDefaultButton(cancel);
    // The id is copied into the handler because the snapshot is only a reference and may have
    // changed by the time the user answers. The chosen source is read from
    // pendingSourcePreference_, which chooseSource() sets before opening the prompt.
    connect(box, &QMessageBox::finished, this, [this, box, confirm, id = snapshot.id] {
        sourcePromptArtifactID_.reset();
        if (box->clickedButton() == confirm) shell_.switchModelDownloadSource(id, pendingSourcePreference_);
    });
    sourcePrompt_ = box;
    box->open();
}

}  // namespace tessaril::ui
