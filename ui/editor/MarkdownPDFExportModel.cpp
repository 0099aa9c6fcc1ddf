#include "ui/editor/MarkdownPDFExportModel.hpp"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QSaveFile>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <numeric>

namespace tessaril::ui::editor {

namespace {

// What a failed write of the chosen file was, as the file system's error, so that the user reads the app's
// own words for it.
std::filesystem::filesystem_error saveFailure(const QSaveFile& file, const QString& path) {
    int code = EIO;
    switch (file.error()) {
    case QFileDevice::PermissionsError: code = EACCES; break;
    case QFileDevice::ResourceError: code = ENOSPC; break;
    case QFileDevice::OpenError: code = QFileInfo(QFileInfo(path).absolutePath()).isDir() ? EACCES : ENOENT; break;
    default: break;
    }
    return std::filesystem::filesystem_error("save", std::filesystem::path(path.toStdString()),
                                             std::error_code(code, std::generic_category()));
}

// The save panel: modal to the key window when there is one (the sheet of that window), else to the whole
// application. PDF files only, so a name typed without an extension gets ".pdf"; folders can be made in it.
// An empty path when it is cancelled.
QString runSavePanel(const QString& suggestedName) {
    QWidget* keyWindow = QApplication::activeWindow();
    QFileDialog panel(keyWindow,
                      QString::fromStdString(L10n::localizedString("markdown.pdf.export", L10n::currentLanguageCode())));
    panel.setObjectName(QStringLiteral("markdown.pdf.savePanel"));
    panel.setWindowModality(keyWindow ? Qt::WindowModal : Qt::ApplicationModal);
    panel.setAcceptMode(QFileDialog::AcceptSave);
    panel.setFileMode(QFileDialog::AnyFile);
    panel.setNameFilter(QStringLiteral("PDF (*.pdf)"));
    panel.setDefaultSuffix(QStringLiteral("pdf"));
    panel.selectFile(suggestedName);
    if (panel.exec() != QDialog::Accepted) return {};
    const QStringList chosen = panel.selectedFiles();
    return chosen.isEmpty() ? QString() : chosen.first();
}

}  // namespace

MarkdownPDFExportModel::MarkdownPDFExportModel(MarkdownPDFExportRequest request, QObject* parent)
    : QObject(parent), request_(std::move(request)), delay_(new QTimer(this)) {
    delay_->setSingleShot(true);
    delay_->setInterval(kRenderDelayMs);
    connect(delay_, &QTimer::timeout, this, [this] { renderPending(); });
}

MarkdownPDFExportModel::~MarkdownPDFExportModel() { *alive_ = false; }

const QByteArray* MarkdownPDFExportModel::cached(const MarkdownPDFOptions& options) const {
    for (const auto& [key, bytes] : recentOptions_)
        if (key == options) return &bytes;
    return nullptr;
}

void MarkdownPDFExportModel::render(const MarkdownPDFOptions& options) {
    ++generation_;
    delay_->stop();
    pendingOptions_.reset();
    rendering_ = true;
    error_.reset();
    saveError_.reset();
    // An image file of the note changed since it was prepared: prepare it again, and forget what it gave.
    if (prepared_ && MarkdownPDFEngine::resourceSignature(*prepared_) != resourceSignature_) {
        prepared_.reset();
        recentOptions_.clear();
    }
    if (const QByteArray* bytes = cached(options)) {
        const QByteArray copy = *bytes;
        if (!apply(copy, options)) fail(MarkdownPDFEngine::Failure::invalidPDF().localizedDescription());
        emit changed();
        return;
    }
    pendingOptions_ = options;
    delay_->start();
    emit changed();
}

void MarkdownPDFExportModel::renderPending() {
    if (!pendingOptions_) return;
    // The engine waits for diagrams in an event loop of its own: a newer request that comes due meanwhile
    // waits for it to return rather than starting a second rendering inside the first.
    if (inEngine_) return delay_->start();
    const MarkdownPDFOptions options = *std::exchange(pendingOptions_, std::nullopt);
    const unsigned token = generation_;
    const std::shared_ptr<bool> alive = alive_;
    try {
        const struct Busy {
            std::shared_ptr<bool> alive;
            bool& flag;
            Busy(std::shared_ptr<bool> a, bool& f) : alive(std::move(a)), flag(f) { flag = true; }
            ~Busy() {
                if (*alive) flag = false;
            }
        } busy(alive, inEngine_);
        if (!prepared_) {
            // Copies, as for rendering: the model may be gone before preparation returns, and then it stops.
            const auto preparation = prepare;
            const MarkdownPDFExportRequest request = request_;
            MarkdownPDFEngine::Prepared prepared = preparation(request, [alive] { return !*alive; });
            if (!*alive) return;
            // Kept even when a newer request came meanwhile: the note is the same, and that request uses it.
            resourceSignature_ = MarkdownPDFEngine::resourceSignature(prepared);
            prepared_ = std::move(prepared);
            if (generation_ != token) return;
        }
        // The engine gets its own copies: the model may be gone before it returns.
        const MarkdownPDFEngine::Prepared prepared = *prepared_;
        const MarkdownPDFExportRequest request = request_;
        const auto engine = renderer;
        const QByteArray bytes = engine(prepared, request, options);
        if (!*alive) return;
        // A newer request came while this one was made: its outcome is the one shown.
        if (generation_ != token) return;
        remember(options, bytes);
        if (!apply(bytes, options)) throw MarkdownPDFEngine::Failure::invalidPDF();
    } catch (...) {
        if (!*alive || generation_ != token) return;
        fail(L10n::userMessage(std::current_exception()));
    }
    emit changed();
}

void MarkdownPDFExportModel::remember(const MarkdownPDFOptions& options, const QByteArray& bytes) {
    recentOptions_.emplace_back(options, bytes);
    const auto total = [this] {
        return std::accumulate(recentOptions_.begin(), recentOptions_.end(), qsizetype(0),
                               [](qsizetype sum, const auto& entry) { return sum + entry.second.size(); });
    };
    // Oldest first; the count is tested before the sizes are added up.
    while (!recentOptions_.empty() && (recentOptions_.size() > kCacheEntries || total() > kCacheBytes))
        recentOptions_.erase(recentOptions_.begin());
}

bool MarkdownPDFExportModel::apply(const QByteArray& bytes, const MarkdownPDFOptions& options) {
    const auto summary = MarkdownPDFEngine::inspect(bytes);
    if (!summary) return false;
    pdfData_ = bytes;
    pageCount_ = summary->pageCount;
    renderedOptions_ = options;
    // The page shown stays when it still exists.
    pageIndex_ = std::min(pageIndex_, std::max(pageCount_ - 1, 0));
    refreshPreview();
    rendering_ = false;
    return true;
}

void MarkdownPDFExportModel::fail(const std::string& message) {
    error_ = message;
    pdfData_.reset();
    preview_ = QImage();
    pageCount_ = 0;
    rendering_ = false;
}

void MarkdownPDFExportModel::refreshPreview() {
    preview_ = QImage();
    if (!pdfData_ || pageIndex_ < 0 || pageIndex_ >= pageCount_) return;
    // The page drawn to fit 720 × 1000 points.
    const auto [width, height] = renderedOptions_ ? [&] {
        auto size = MarkdownPDFOptions::portraitSize(renderedOptions_->paper);
        if (renderedOptions_->landscape) std::swap(size.first, size.second);
        return size;
    }() : std::make_pair(595.0, 842.0);
    const double scale = std::min(720 / width, 1000 / height);
    preview_ = MarkdownPDFEngine::renderPage(*pdfData_, pageIndex_, 72 * scale);
}

void MarkdownPDFExportModel::movePage(int step) {
    if (rendering_ || pageCount_ <= 0) return;
    const int next = std::min(pageCount_ - 1, std::max(0, pageIndex_ + step));
    if (next == pageIndex_) return;
    pageIndex_ = next;
    refreshPreview();
    emit changed();
}

QString MarkdownPDFExportModel::suggestedFileName() const {
    QString base = QString::fromStdString(request_.name);
    if (const qsizetype dot = base.lastIndexOf(u'.'); dot > 0) base.truncate(dot);
    return base + QStringLiteral(".pdf");
}

bool MarkdownPDFExportModel::save(const MarkdownPDFOptions& expectedOptions) {
    if (!canSave() || !renderedOptions_ || !(*renderedOptions_ == expectedOptions) || !pdfData_) return false;
    saving_ = true;
    saveError_.reset();
    emit changed();
    const QString path = chooseSavePath ? chooseSavePath(suggestedFileName()) : runSavePanel(suggestedFileName());
    bool written = false;
    if (!path.isEmpty()) {
        QSaveFile file(path);
        written = file.open(QIODevice::WriteOnly) && file.write(*pdfData_) == pdfData_->size() && file.commit();
        if (!written) saveError_ = L10n::userMessage(std::make_exception_ptr(saveFailure(file, path)));
    }
    saving_ = false;
    emit changed();
    return written;
}

}  // namespace tessaril::ui::editor
