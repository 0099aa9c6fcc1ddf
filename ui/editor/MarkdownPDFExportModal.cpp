#include "ui/editor/MarkdownPDFExportModal.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSaveFile>
#include <QSpinBox>
#include <QVBoxLayout>

#include <tuple>

#include "app/shell/AppShellState.hpp"
#include "ui/kit/EditorOverlayFlags.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/window/RootLayers.hpp"
#include "ui/window/StandardModalOverlay.hpp"

namespace tessaril::ui::editor {

namespace {
QString l10n(const char* key) { return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode())); }
}  // namespace

// MARK: Model

bool MarkdownPDFExportModel::OptionsKey::operator<(const OptionsKey& other) const {
    const auto& a = options;
    const auto& b = other.options;
    return std::tie(a.paper, a.landscape, a.marginMM, a.scalePercent, a.addFilenameTitle) <
           std::tie(b.paper, b.landscape, b.marginMM, b.scalePercent, b.addFilenameTitle);
}

MarkdownPDFExportModel::MarkdownPDFExportModel(MarkdownPDFExportRequest request) : request_(std::move(request)) {}

std::optional<QByteArray> MarkdownPDFExportModel::currentPDF() {
    error_.reset();
    try {
        if (!prepared_) prepared_ = MarkdownPDFEngine::prepare(request_);
        const OptionsKey key{options};
        if (auto found = cache_.find(key); found != cache_.end()) return found->second;
        QByteArray pdf = MarkdownPDFEngine::render(*prepared_, request_, options);
        cache_.emplace(key, pdf);
        return pdf;
    } catch (...) {
        error_ = L10n::userMessage(std::current_exception());
        return std::nullopt;
    }
}

bool MarkdownPDFExportModel::save(const QString& path) {
    const auto pdf = currentPDF();
    if (!pdf) return false;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(*pdf) != pdf->size() || !file.commit()) {
        error_ = file.errorString().toStdString();
        return false;
    }
    return true;
}

// MARK: Dialog

MarkdownPDFExportModal::MarkdownPDFExportModal(AppShellState& shell, MarkdownPDFExportRequest request, QWidget* parent)
    : QWidget(parent), shell_(shell), model_(std::move(request)) {
    setObjectName(QStringLiteral("markdown.pdf.modal"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(20, 20, 20, 20);
    row->setSpacing(18);
    auto* side = new QVBoxLayout;
    auto* heading = new QLabel(l10n("markdown.pdf.title"), this);
    QFont bold = heading->font();
    bold.setPixelSize(15);
    bold.setWeight(QFont::DemiBold);
    heading->setFont(bold);
    side->addWidget(heading);
    auto* name = new QLabel(QString::fromStdString(model_.request().title), this);
    name->setObjectName(QStringLiteral("markdown.pdf.name"));
    name->setWordWrap(true);
    side->addWidget(name);
    auto* form = new QFormLayout;
    paper_ = new QComboBox(this);
    paper_->setObjectName(QStringLiteral("markdown.pdf.paper"));
    for (const auto paper : MarkdownPDFOptions::allPapers())
        paper_->addItem(MarkdownPDFOptions::localizedName(paper), MarkdownPDFOptions::rawValue(paper));
    paper_->setCurrentIndex(2);
    form->addRow(l10n("markdown.pdf.paper"), paper_);
    landscape_ = new QCheckBox(l10n("markdown.pdf.landscape"), this);
    landscape_->setObjectName(QStringLiteral("markdown.pdf.landscape"));
    form->addRow(QString(), landscape_);
    margin_ = new QComboBox(this);
    margin_->setObjectName(QStringLiteral("markdown.pdf.margin"));
    for (const int mm : MarkdownPDFEngine::allowedMarginsMM) margin_->addItem(QString::number(mm) + QStringLiteral(" mm"), mm);
    margin_->setCurrentIndex(2);
    form->addRow(l10n("markdown.pdf.margin"), margin_);
    scale_ = new QSpinBox(this);
    scale_->setObjectName(QStringLiteral("markdown.pdf.scale"));
    scale_->setRange(50, 150);
    scale_->setSingleStep(10);
    scale_->setSuffix(QStringLiteral(" %"));
    scale_->setValue(100);
    form->addRow(l10n("markdown.pdf.scale"), scale_);
    title_ = new QCheckBox(l10n("markdown.pdf.addTitle"), this);
    title_->setObjectName(QStringLiteral("markdown.pdf.addTitle"));
    form->addRow(QString(), title_);
    side->addLayout(form);
    pages_ = new QLabel(this);
    pages_->setObjectName(QStringLiteral("markdown.pdf.pages"));
    side->addWidget(pages_);
    error_ = new QLabel(this);
    error_->setObjectName(QStringLiteral("markdown.pdf.error"));
    error_->setWordWrap(true);
    error_->setStyleSheet(QStringLiteral("color: #d70015;"));
    side->addWidget(error_);
    side->addStretch(1);
    auto* buttons = new QHBoxLayout;
    auto* cancel = new QPushButton(l10n("取消"), this);
    cancel->setObjectName(QStringLiteral("markdown.pdf.cancel"));
    save_ = new QPushButton(l10n("markdown.pdf.save"), this);
    save_->setObjectName(QStringLiteral("markdown.pdf.save"));
    save_->setDefault(true);
    buttons->addStretch(1);
    buttons->addWidget(cancel);
    buttons->addWidget(save_);
    side->addLayout(buttons);
    row->addLayout(side, 0);
    preview_ = new QLabel(this);
    preview_->setObjectName(QStringLiteral("markdown.pdf.preview"));
    preview_->setAlignment(Qt::AlignCenter);
    preview_->setMinimumSize(300, 400);
    preview_->setStyleSheet(QStringLiteral("background: %1;").arg(palette::themePanelSurfaceColor().name()));
    row->addWidget(preview_, 1);

    const auto changed = [this] { refresh(); };
    connect(paper_, &QComboBox::currentIndexChanged, this, changed);
    connect(landscape_, &QCheckBox::toggled, this, changed);
    connect(margin_, &QComboBox::currentIndexChanged, this, changed);
    connect(scale_, &QSpinBox::valueChanged, this, changed);
    connect(title_, &QCheckBox::toggled, this, changed);
    QPointer<AppShellState> guard(&shell_);
    connect(cancel, &QPushButton::clicked, this, [guard] {
        if (guard) guard->markdownPDFExportRequest = std::nullopt;
    });
    connect(save_, &QPushButton::clicked, this, [this, guard] {
        QString base = QString::fromStdString(model_.request().title);
        if (const qsizetype dot = base.lastIndexOf(u'.'); dot > 0) base.truncate(dot);
        const QString suggested = base + QStringLiteral(".pdf");
        const QString path = chooseSavePath ? chooseSavePath(suggested)
                                            : QFileDialog::getSaveFileName(this, l10n("markdown.pdf.save"), suggested,
                                                                           QStringLiteral("PDF (*.pdf)"));
        if (path.isEmpty()) return;
        if (!model_.save(path)) return refresh();
        if (guard) guard->markdownPDFExportRequest = std::nullopt;
    });
    refresh();
}

void MarkdownPDFExportModal::refresh() {
    model_.options.paper = MarkdownPDFOptions::paperFromRaw(paper_->currentData().toString()).value_or(MarkdownPDFOptions::Paper::a4);
    model_.options.landscape = landscape_->isChecked();
    model_.options.marginMM = margin_->currentData().toInt();
    model_.options.scalePercent = scale_->value();
    model_.options.addFilenameTitle = title_->isChecked();
    const auto pdf = model_.currentPDF();
    error_->setVisible(model_.error().has_value());
    error_->setText(model_.error() ? QString::fromStdString(*model_.error()) : QString());
    save_->setEnabled(pdf.has_value());
    if (!pdf) {
        preview_->setPixmap(QPixmap());
        pages_->clear();
        return;
    }
    const auto summary = MarkdownPDFEngine::inspect(*pdf);
    pages_->setText(QString::fromStdString(L10n::format("markdown.pdf.pages", {std::to_string(summary ? summary->pageCount : 0)})));
    const QImage page = MarkdownPDFEngine::renderPage(*pdf, 0, 48);
    QPixmap picture = QPixmap::fromImage(page);
    if (!picture.isNull()) picture = picture.scaled(preview_->size() - QSize(16, 16), Qt::KeepAspectRatio, Qt::SmoothTransformation);
    preview_->setPixmap(picture);
}

void registerPDFExportLayer() {
    static bool registered = false;
    if (registered) return;
    registered = true;
    registerRootLayer(RootLayerRow{
        1408, "layer.markdownPDFExport", 30, true,
        [](const AppShellState& shell) { return shell.markdownPDFExportRequest().has_value(); },
        [](AppShellState& shell, QWidget* parent) -> QWidget* {
            QPointer<AppShellState> guard(&shell);
            const auto dismiss = [guard] {
                if (guard) guard->markdownPDFExportRequest = std::nullopt;
            };
            StandardModalOptions options;
            options.onDismiss = dismiss;
            options.closePriority = 30;
            options.width = 760;
            options.maxHeight = 560;
            auto* modal = new MarkdownPDFExportModal(shell, *shell.markdownPDFExportRequest(), nullptr);
            auto* overlay = new StandardModalOverlay(options, modal, parent);
            EditorOverlayFlags::shared().pdfExportDialogShown = true;
            QObject::connect(overlay, &QObject::destroyed, [] { EditorOverlayFlags::shared().pdfExportDialogShown = false; });
            return overlay;
        },
        [](const AppShellState& shell) {
            return shell.markdownPDFExportRequest() ? shell.markdownPDFExportRequest()->id : std::string();
        },
        nullptr, nullptr});
    registerBlockingCondition(
        {12, "markdownPDFExportRequest", [](const AppShellState& shell) { return shell.markdownPDFExportRequest().has_value(); }});
}

}  // namespace tessaril::ui::editor
