#pragma once

#include <QImage>
#include <QObject>
#include <QSizeF>
#include <QTimer>
#include <QUuid>

#include <memory>
#include <optional>

#include "markdown/extensions/MarkdownFormulaSource.hpp"
#include "markdown/model/AttributedText.hpp"
#include "markdown/model/MarkdownObjects.hpp"

// The state of one open source panel: the block's Markdown next to its unchanged original, the split of a
// formula into delimiters and body, the block background kept as an appearance comment, and the live
// preview. When text and background come back to what they were, `source` is the original again byte for
// byte, so opening and saving without a real change never rewrites a note. Only the newest preview request
// publishes. The panel's previews run on a renderer of its own. Main thread only.
namespace tessaril::markdown::extensions {

class MarkdownSourceModalModel final : public QObject {
    Q_OBJECT
public:
    MarkdownSourceModalModel(QString original, bool isMermaid, std::optional<MarkdownExtensionKind> formulaKind,
                             std::shared_ptr<MarkdownExtensionRenderer> renderer = nullptr, QObject* parent = nullptr);
    ~MarkdownSourceModalModel() override;

    const QString& original() const { return original_; }
    const QString& source() const { return source_; }
    // The plain source field's binding.
    void setSource(const QString& source);
    bool isMermaid() const { return isMermaid_; }
    const std::optional<MarkdownFormulaSource>& formulaSource() const { return formulaSource_; }
    const std::optional<QString>& error() const { return error_; }
    void setError(std::optional<QString> error);
    bool editsFullSource() const { return editsFullSource_; }
    void toggleSourceMode();
    QSizeF viewport() const { return viewport_; }
    void setViewport(QSizeF viewport);

    QString diagramText() const;
    void setDiagramText(const QString& text);
    MarkdownBlockBackground diagramBackground() const;
    void setDiagramBackground(MarkdownBlockBackground background);
    const QString& formulaBody() const { return formulaBody_; }
    void setFormulaBody(const QString& body);
    MarkdownBlockBackground formulaBackground() const { return formulaBackground_; }
    void setFormulaBackground(MarkdownBlockBackground background);
    bool formulaPreviewIsValid() const;

    const QImage& preview() const { return preview_; }
    QSizeF previewSize() const { return previewSize_; }
    const std::optional<QString>& previewError() const { return previewError_; }
    bool isRendering() const { return isRendering_; }
    const QList<MarkdownDiagramTarget>& previewTargets() const { return previewTargets_; }
    const QString& previewSource() const { return previewSource_; }
    // The caret or selection in the diagram source field, UTF-16 units.
    TextRange selectedSourceRange() const { return selectedSourceRange_; }
    void setSelectedSourceRange(TextRange range);
    // The targets of the current preview on the caret's line of the fence body; none while the preview is
    // older than the text, the caret is beyond it, or the source holds no Mermaid fence.
    QList<MarkdownDiagramTarget> highlightedPreviewTargets() const;
    // The diagram preview: after 0.25 s, the Mermaid fence of `source` on the model's renderer.
    void renderPreview(bool dark, double width);
    // The width and appearance the latest preview, diagram or formula, was asked for (points; 0 before any).
    double requestedPreviewWidth() const { return requestedPreviewWidth_; }
    bool requestedPreviewDark() const { return requestedPreviewDark_; }
    // The formula preview: validation, then after 0.18 s a round-trip check and the body's render.
    void renderFormulaPreview(bool dark, double width);
    // Ends a waiting or running preview request (its view's inputs changed or it went away).
    void cancelPreview();

    static constexpr const char* kRoundTripBoundary = "TessarilFormulaRoundTripBoundary";

signals:
    void changed();
    void previewChanged();

private:
    void rebuildFormulaSource();
    void publish();
    void runDiagramPreview(QUuid generation, bool dark, double width);
    void runFormulaPreview(QUuid generation, bool dark, double width, const QString& body, const QString& s);
    bool roundTripHolds(const QString& text) const;

    QString original_;
    QString source_;
    bool isMermaid_ = false;
    std::optional<MarkdownFormulaSource> formulaSource_;
    QString formulaBody_;
    MarkdownBlockBackground formulaBackground_ = MarkdownBlockBackground::none;
    std::optional<QString> error_;
    bool editsFullSource_ = true;
    QSizeF viewport_{600, 500};
    QImage preview_;
    QSizeF previewSize_;
    std::optional<QString> previewError_;
    bool isRendering_ = false;
    double requestedPreviewWidth_ = 0;
    bool requestedPreviewDark_ = false;
    TextRange selectedSourceRange_;
    QList<MarkdownDiagramTarget> previewTargets_;
    QString previewSource_;
    std::shared_ptr<MarkdownExtensionRenderer> renderer_;
    QUuid previewGeneration_ = QUuid::createUuid();
    QTimer debounce_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tessaril::markdown::extensions
