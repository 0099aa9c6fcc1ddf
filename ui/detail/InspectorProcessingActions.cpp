/*
 * Builds the widget for one action slot of the inspector from the shell's state at the moment of
 * the call. makeInspectorProcessingActions picks a builder by slot, and a builder that has nothing
 * to show returns null instead of an empty widget. Widgets read the shell's flags once, while they
 * are built, so a change of state shows only when the slot is built again. Clicks first stop
 * reading aloud and then call one shell operation through a captured reference, so the shell must
 * outlive the widgets.
 */
#include "ui/detail/InspectorProcessingActions.hpp"
#include "ui/kit/ShownFraction.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

#include <cctype>
#include <cmath>
#include <set>

#include "app/shell/AppShellState.hpp"
#include "index/summaries/SummaryTypes.hpp"
#include "ui/detail/DetailText.hpp"
#include "ui/detail/InspectorComponents.hpp"
#include "ui/kit/ButtonStyles.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::ui {

namespace {

// Lowercases byte by byte, so "PDF" becomes "pdf". The cast to unsigned char matters: std::tolower
// is undefined for negative values, which bytes of a non-ASCII extension can be where char is
// signed.
std::string lowered(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Documents whose summary comes from the document pipeline: they can ask for one without the summary model.
bool hasDocumentPipelineExtension(const VaultItem& item) {
    // Entries are lowercase and have no dot, so an extension given as ".pdf" would not match. An
    // extension added here must also be in the set of isSummarisable, or summaryButton returns
    // before it asks this function.
    static const std::set<std::string> extensions{"pdf", "doc", "docx", "pages", "numbers"};
    return extensions.count(lowered(item.fileExtension)) > 0;
}

bool isSummarisable(const VaultItem& item) {
    static const std::set<std::string> extensions{"txt", "text", "rtf", "pdf", "png", "jpg", "jpeg", "heic",
                                                  "tiff", "tif", "doc", "docx", "xlsx", "pptx", "pages", "numbers"};
    // A note qualifies whatever its extension is; any other kind needs a listed one. "xlsx" and
    // "pptx" are listed here but not in the pipeline set, so their button stays disabled until the
    // summary model is installed.
    return item.itemKind == "note" || extensions.count(lowered(item.fileExtension)) > 0;
}

KitButton* compactButton(const QString& title, const char* name, QWidget* parent) {
    auto* button = new KitButton(ButtonStyle::compactSecondary, title, parent);
    button->setObjectName(name);
    button->setElidesTitle(true);
    return button;
}

QLabel* smallText(const QString& text, QWidget* parent, const char* name) {
    auto* label = makeInspectorValue(text, parent, 11);
    label->setObjectName(name);
    return label;
}

// Shows one of three states: progress while installing, the prompt with its button while the model
// is absent, or the error alone when the model is installed but an error remains. The error can
// also stand below either of the first two.
QWidget* summaryModelBlock(AppShellState& shell, const VaultItem&, QWidget* parent) {
    const auto& error = shell.summaryModelInstallError();
    const bool installing = shell.isInstallingSummaryModel();
    // With the model installed, no installation running and no error, the slot stays empty.
    if (!installing && shell.isSummaryModelInstalled() && !error) return nullptr;

    auto* block = new QWidget(parent);
    block->setObjectName("summary.model");
    auto* layout = new QVBoxLayout(block);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    if (installing) {
        auto* progressStack = new QWidget(block);
        progressStack->setObjectName("summary.model.progress");
        auto* stack = new QVBoxLayout(progressStack);
        stack->setContentsMargins(0, 0, 0, 0);
        stack->setSpacing(6);
        const auto stage = shell.summaryModelInstallStage();
        stack->addWidget(smallText(QString::fromStdString(summaries::title(stage)), progressStack, "summary.model.stage"));
        auto* bar = new QProgressBar(progressStack);
        bar->setTextVisible(false);
        if (stage == models::SummaryModelInstallStage::downloading) {
            const double fraction = shownFraction(shell.summaryModelInstallProgress());
            bar->setObjectName("summary.model.bar");
            bar->setRange(0, 1000);
            // The range of 1000 lets the bar move in finer steps than the percentage: a fraction
            // of 0.625 sets the bar to 625, while the figure below is cut to 62. Truncation keeps
            // 100 from appearing before the fraction reaches 1.
            bar->setValue(static_cast<int>(fraction * 1000));
            bar->setFixedHeight(6);
            stack->addWidget(bar);
            const auto percent = std::to_string(static_cast<int>(std::trunc(fraction * 100)));
            auto* figure = smallText(detailTemplate("item.downloadProgress", {percent}), progressStack,
                                     "summary.model.percent");
            QFont digits = figure->font();
            // Digits of equal width keep the figure from shifting sideways as it counts up.
            digits.setFamilies({"DejaVu Sans Mono", "monospace"});
            figure->setFont(digits);
            stack->addWidget(figure);
        } else {
            // Any later stage: a small spinner-like busy bar instead of the figures.
            bar->setObjectName("summary.model.busy");
            // In Qt an equal minimum and maximum of 0 turns the bar into a busy indicator without
            // a value.
            bar->setRange(0, 0);
            bar->setFixedSize(60, 6);
            stack->addWidget(bar);
        }
        layout->addWidget(progressStack);
    } else if (!shell.isSummaryModelInstalled()) {
        auto* prompt = smallText(detailText("生成摘要需要下载并安装本地 Qwen3 1.7B 4-bit 模型。安装完成后将自动继续生成。"),
                                 block, "summary.model.prompt");
        layout->addWidget(prompt);
        auto* install = compactButton(detailText(error ? "重试下载并安装" : "下载并安装摘要模型"), "summary.model.install", block);
        // Alone on its line in a narrow inspector: the title wraps rather than losing its end.
        install->setElidesTitle(false);
        install->setWrapsTitle(true);
        // The block is the context object, so the connection ends when the block is destroyed.
        QObject::connect(install, &QAbstractButton::clicked, block, [&shell] {
            stopReadingAloudForInspectorAction(shell);
            shell.installSummaryModel();
        });
        layout->addWidget(install, 0, Qt::AlignLeft);
    }
    if (error) {
        auto* message = smallText(QString::fromStdString(*error), block, "summary.model.error");
        // Changes a copy of the label's palette, so only the text colour differs from the other
        // small texts.
        QPalette colors = message->palette();
        colors.setColor(QPalette::WindowText, palette::red());
        message->setPalette(colors);
        layout->addWidget(message);
    }
    return block;
}

// Null for an item that cannot be summarised. Otherwise the button is always built, and is
// disabled while a summary is pending or running, when none is needed, or during a model
// installation.
QWidget* summaryButton(AppShellState& shell, const VaultItem& item, QWidget* parent) {
    if (!isSummarisable(item)) return nullptr;
    using Status = ItemSummaryState::Status;
    const auto status = shell.summaryState().status;
    const bool documentPipeline = hasDocumentPipelineExtension(item);
    auto* button = compactButton(detailText(status != Status::none ? "重新生成摘要" : "生成摘要"), "summary.regenerate", parent);
    // A "pdf" without the model is enabled through the pipeline, while a "txt" in the same state
    // is not.
    button->setEnabled((shell.isSummaryModelInstalled() || documentPipeline) && !shell.isInstallingSummaryModel() &&
                       status != Status::pending && status != Status::running && status != Status::notNeededEmpty);
    // Status and pipeline flag are captured by value, so the click acts on what the title promised
    // when it was built. A "txt" with an existing status goes to regenerateSummary; a "pdf" goes
    // to generateSummary even when its title says regenerate.
    QObject::connect(button, &QAbstractButton::clicked, button, [&shell, documentPipeline, status] {
        stopReadingAloudForInspectorAction(shell);
        if (!documentPipeline && status != Status::none)
            shell.regenerateSummary();
        else
            shell.generateSummary();
    });
    return button;
}

QWidget* visualDescriptionButton(AppShellState& shell, QWidget* parent) {
    const auto& state = shell.detailVisualDescription();
    // The title follows the stored text and not the phase: a failed run that still has an earlier
    // text offers to regenerate.
    auto* button = compactButton(detailText(state.text ? "重新生成视觉描述" : "生成视觉描述"), "visualDescription.generate", parent);
    const bool idle = state.phase == VisualDescriptionPhase::idle || state.phase == VisualDescriptionPhase::ready ||
                      state.phase == VisualDescriptionPhase::failed;
    // Listing the phases that allow a click means a phase added later starts out disabled. The
    // submitting flag is checked separately from the phase.
    button->setEnabled(idle && !shell.isSubmittingVisualDescription());
    QObject::connect(button, &QAbstractButton::clicked, button, [&shell] {
        stopReadingAloudForInspectorAction(shell);
        shell.requestVisualDescription();
    });
    return button;
}

QWidget* contentStatusAction(AppShellState& shell, const VaultItem& item, QWidget* parent) {
    // Failure wins over running: with parsing failed while the index status is "indexing", the
    // button offers a retry and not a cancel. The same flag sets title, object name and click
    // action, so they cannot disagree.
    const bool failed = item.parseStatus == "failed" || item.indexStatus == "failed";
    const bool running = item.parseStatus == "parsing" || item.indexStatus == "indexing";
    if (!failed && !running) return nullptr;
    auto* button = new KitButton(ButtonStyle::hoverLink, detailText(failed ? "重试处理" : "取消"), parent);
    button->setObjectName(failed ? "detail.processing.retry" : "detail.processing.cancel");
    button->setLabelFont(uiFont(11));
    QObject::connect(button, &QAbstractButton::clicked, button, [&shell, failed] {
        stopReadingAloudForInspectorAction(shell);
        if (failed)
            shell.retryFileProcessing();
        else
            shell.cancelFileProcessing();
    });
    // Leading-aligned under the rows.
    auto* host = new QWidget(parent);
    auto* layout = new QHBoxLayout(host);
    layout->setContentsMargins(0, 0, 0, 0);
    // The button was created under the outer parent and moves into the host here, so it is
    // destroyed with the host. The stretch after it takes the spare width and keeps it at the
    // leading edge.
    button->setParent(host);
    layout->addWidget(button);
    layout->addStretch(1);
    return host;
}

}  // namespace

QWidget* makeInspectorProcessingActions(AppShellState& shell, const VaultItem& item, InspectorActionSlot slot,
                                        QWidget* parent) {
    // There is no default case, so compilers that check enum switches can point out a slot added
    // without a builder. The final return covers values outside the enumerators.
    switch (slot) {
        case InspectorActionSlot::summaryModel: return summaryModelBlock(shell, item, parent);
        case InspectorActionSlot::summary: return summaryButton(shell, item, parent);
        case InspectorActionSlot::visualDescription: return visualDescriptionButton(shell, parent);
        case InspectorActionSlot::contentStatus: return contentStatusAction(shell, item, parent);
    }
    return nullptr;
}

void registerInspectorProcessingActions() { registerInspectorActions(makeInspectorProcessingActions); }

}  // namespace tessaril::ui
