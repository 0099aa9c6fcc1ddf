#pragma once

#include <QByteArray>
#include <QImage>
#include <QObject>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/editor/MarkdownPDFExport.hpp"

class QTimer;

// The state behind the PDF export dialog of one note: it turns the dialog's options into a PDF a quarter of a
// second after they last changed (options seen before come back at once from a small cache), shows one page
// of it with page navigation, and writes it where the user chooses. The note is prepared once and again only
// when one of its image files changed. A newer request always wins: the outcome of an older one is dropped.
// Main thread only.
namespace tessaril::ui::editor {

class MarkdownPDFExportModel final : public QObject {
    Q_OBJECT
public:
    static constexpr int kRenderDelayMs = 250;
    static constexpr std::size_t kCacheEntries = 6;
    static constexpr qsizetype kCacheBytes = 64 * 1024 * 1024;

    explicit MarkdownPDFExportModel(MarkdownPDFExportRequest request, QObject* parent = nullptr);
    ~MarkdownPDFExportModel() override;
    const MarkdownPDFExportRequest& request() const { return request_; }

    // Brings the state up to date for `options`: at once from the cache, else after the delay. A newer call
    // replaces a pending one.
    void render(const MarkdownPDFOptions& options);
    // Shows the page `step` pages away, within the document; nothing while rendering.
    void movePage(int step);
    // Asks where to save (through `chooseSavePath`) and writes the PDF there; true only when a file was
    // written. Nothing happens unless the PDF shown is ready and was made for `expectedOptions`.
    bool save(const MarkdownPDFOptions& expectedOptions);

    bool rendering() const { return rendering_; }
    bool saving() const { return saving_; }
    bool canSave() const { return !rendering_ && !saving_ && !error_ && pdfData_.has_value(); }
    const std::optional<std::string>& error() const { return error_; }
    const std::optional<std::string>& saveError() const { return saveError_; }
    int pageIndex() const { return pageIndex_; }
    int pageCount() const { return pageCount_; }
    const QImage& preview() const { return preview_; }
    const std::optional<QByteArray>& pdfData() const { return pdfData_; }  // test seam
    const std::optional<MarkdownPDFOptions>& renderedOptions() const { return renderedOptions_; }
    std::size_t cachedCount() const { return recentOptions_.size(); }  // test seam
    // The name proposed for the saved file: the request's name with ".pdf" in place of its extension.
    QString suggestedFileName() const;

    // Replaceable for tests: the engine's two steps and the save destination (an empty path cancels).
    // Preparation is told to stop once the dialog is gone.
    std::function<MarkdownPDFEngine::Prepared(const MarkdownPDFExportRequest&, const std::function<bool()>& cancelled)> prepare =
        MarkdownPDFEngine::prepare;
    std::function<QByteArray(const MarkdownPDFEngine::Prepared&, const MarkdownPDFExportRequest&, const MarkdownPDFOptions&)>
        renderer = MarkdownPDFEngine::render;
    std::function<QString(const QString& suggestedName)> chooseSavePath;

signals:
    void changed();

private:
    void renderPending();
    // Shows `bytes` as the PDF of `options`; false when they are not a PDF with pages.
    bool apply(const QByteArray& bytes, const MarkdownPDFOptions& options);
    void fail(const std::string& message);
    void refreshPreview();
    void remember(const MarkdownPDFOptions& options, const QByteArray& bytes);
    const QByteArray* cached(const MarkdownPDFOptions& options) const;

    MarkdownPDFExportRequest request_;
    bool rendering_ = true;
    bool saving_ = false;
    std::optional<std::string> error_;
    std::optional<std::string> saveError_;
    int pageIndex_ = 0;
    int pageCount_ = 0;
    QImage preview_;
    std::optional<QByteArray> pdfData_;
    std::optional<MarkdownPDFOptions> renderedOptions_;
    std::optional<MarkdownPDFEngine::Prepared> prepared_;
    std::vector<QString> resourceSignature_;
    unsigned generation_ = 0;
    bool inEngine_ = false;
    std::optional<MarkdownPDFOptions> pendingOptions_;
    QTimer* delay_ = nullptr;
    std::vector<std::pair<MarkdownPDFOptions, QByteArray>> recentOptions_;  // oldest first
    // False once the model is gone: the engine waits for diagrams in an event loop of its own, in which the
    // dialog may be closed and the model deleted before the engine returns.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tessaril::ui::editor
