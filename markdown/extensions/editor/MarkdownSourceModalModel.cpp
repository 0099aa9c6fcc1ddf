/*
 * Turns edits of a diagram or a formula into new Markdown and renders a preview of it after a
 * pause. Diagram edits are worked out from source_ itself, while formula edits change formulaBody_
 * or formulaBackground_ and then rebuild source_ from them. A preview request takes a fresh
 * previewGeneration_ and waits in debounce_; the timer handler and the renderer's callback both
 * give up when the generation has changed since. previewSource_ records the text the stored
 * picture was made from, and comparing it with source_ tells whether that picture is current.
 */
#include "markdown/extensions/editor/MarkdownSourceModalModel.hpp"

#include "markdown/extensions/MarkdownFlowchartSource.hpp"
#include "markdown/extensions/MarkdownWebExtensionRenderer.hpp"
#include "markdown/model/MarkdownCodeBlocks.hpp"
#include "markdown/model/MarkdownCodec.hpp"
#include "markdown/model/MarkdownInlineSyntax.hpp"
#include "markdown/model/MarkdownLocalization.hpp"

namespace tessaril::markdown::extensions {

namespace {

// Takes CR and LF off both ends and keeps spaces and inner breaks: "\r\n a\nb\n" becomes " a\nb".
QString trimmedLineBreaks(QString text) {
    while (!text.isEmpty() && (text.front() == u'\r' || text.front() == u'\n')) text.remove(0, 1);
    while (!text.isEmpty() && (text.back() == u'\r' || text.back() == u'\n')) text.chop(1);
    return text;
}

// The fallback is what a block without a comment counts as: blue for diagrams, none for block
// formulas. applyAppearanceComment must get the same value as its default, or reading and writing
// would disagree.
MarkdownBlockBackground commentOf(const QString& text, MarkdownBlockBackground fallback) {
    return MarkdownCodec::splitAppearanceComment(text).background.value_or(fallback);
}

QString withoutComment(const QString& text) { return MarkdownCodec::splitAppearanceComment(text).text; }

}  // namespace

// original_ is declared before source_, so it already holds the moved text when source_ is copied
// from it.
MarkdownSourceModalModel::MarkdownSourceModalModel(QString original, bool isMermaid,
                                                   std::optional<MarkdownExtensionKind> formulaKind,
                                                   std::shared_ptr<MarkdownExtensionRenderer> renderer, QObject* parent)
    : QObject(parent), original_(std::move(original)), source_(original_), isMermaid_(isMermaid),
      renderer_(renderer ? std::move(renderer) : std::make_shared<MarkdownWebExtensionRenderer>()) {
    // Without a formula kind, or when the text does not parse as one, formulaSource_ stays empty,
    // and the formula setters and renderFormulaPreview then do nothing.
    if (formulaKind) formulaSource_ = MarkdownFormulaSource::parse(original_, *formulaKind);
    if (formulaSource_) formulaBody_ = formulaSource_->body;
    if (formulaKind == MarkdownExtensionKind::mathBlock)
        formulaBackground_ = commentOf(original_, MarkdownBlockBackground::none);
    // A Mermaid block the flowchart parser can read starts outside full-source mode; one it cannot
    // read, and every other block, starts in it.
    editsFullSource_ = isMermaid_ ? !MarkdownFlowchartSource::parse(original_).has_value() : true;
    debounce_.setSingleShot(true);
}

MarkdownSourceModalModel::~MarkdownSourceModalModel() { *alive_ = false; }

void MarkdownSourceModalModel::publish() { emit changed(); }

void MarkdownSourceModalModel::setSource(const QString& source) {
    // An equal text emits nothing, so a field that writes back what changed() made it show cannot
    // start a loop.
    if (source == source_) return;
    source_ = source;
    publish();
}

void MarkdownSourceModalModel::setError(std::optional<QString> error) {
    error_ = std::move(error);
    publish();
}

void MarkdownSourceModalModel::toggleSourceMode() {
    editsFullSource_ = !editsFullSource_;
    publish();
}

void MarkdownSourceModalModel::setViewport(QSizeF viewport) {
    viewport_ = viewport;
    publish();
}

void MarkdownSourceModalModel::setSelectedSourceRange(TextRange range) {
    selectedSourceRange_ = range;
    publish();
}

QString MarkdownSourceModalModel::diagramText() const { return withoutComment(source_); }

MarkdownBlockBackground MarkdownSourceModalModel::diagramBackground() const {
    return commentOf(source_, MarkdownBlockBackground::blue);
}

void MarkdownSourceModalModel::setDiagramText(const QString& text) {
    // The text arrives without its comment, so the background has to be read from the old source
    // before source_ is replaced.
    const MarkdownBlockBackground current = commentOf(source_, MarkdownBlockBackground::blue);
    const MarkdownBlockBackground originalBackground = commentOf(original_, MarkdownBlockBackground::blue);
    // Line breaks at either end do not count as a change: the original text with one more "\n"
    // still gives back original_ with its own ending.
    if (trimmedLineBreaks(text) == trimmedLineBreaks(withoutComment(original_)) && current == originalBackground)
        source_ = original_;
    else
        source_ = MarkdownCodec::applyAppearanceComment(current, text, MarkdownBlockBackground::blue);
    error_.reset();
    publish();
}

void MarkdownSourceModalModel::setDiagramBackground(MarkdownBlockBackground background) {
    // Blue on a diagram without a comment counts as unchanged, because blue is the fallback.
    if (!isMermaid_ || background == commentOf(source_, MarkdownBlockBackground::blue)) return;
    if (trimmedLineBreaks(withoutComment(source_)) == trimmedLineBreaks(withoutComment(original_)) &&
        background == commentOf(original_, MarkdownBlockBackground::blue))
        source_ = original_;
    else
        source_ = MarkdownCodec::applyAppearanceComment(background, withoutComment(source_), MarkdownBlockBackground::blue);
    error_.reset();
    publish();
}

void MarkdownSourceModalModel::setFormulaBody(const QString& body) {
    if (!formulaSource_) return;
    formulaBody_ = body;
    rebuildFormulaSource();
    error_.reset();
    publish();
}

void MarkdownSourceModalModel::setFormulaBackground(MarkdownBlockBackground background) {
    // Only block formulas carry a background; for an inline one the call changes nothing.
    if (!formulaSource_ || formulaSource_->kind != MarkdownExtensionKind::mathBlock || background == formulaBackground_)
        return;
    formulaBackground_ = background;
    rebuildFormulaSource();
    error_.reset();
    publish();
}

// Starts from the parsed original with the current body and background, never from source_, so
// repeated edits do not build on each other's output. Setters must store their new value before
// calling it.
void MarkdownSourceModalModel::rebuildFormulaSource() {
    if (!formulaSource_) return;
    const MarkdownFormulaSource& f = *formulaSource_;
    if (f.kind == MarkdownExtensionKind::mathBlock) {
        // The body is compared exactly, so an added line break counts as a change here, unlike in
        // setDiagramText.
        if (formulaBody_ == f.body && formulaBackground_ == commentOf(original_, MarkdownBlockBackground::none))
            source_ = original_;
        else
            source_ = MarkdownCodec::applyAppearanceComment(formulaBackground_, f.replacingBody(formulaBody_), MarkdownBlockBackground::none);
    } else {
        source_ = f.replacingBody(formulaBody_);
    }
}

// Right after an edit nothing may be rendering and no error set; only the comparison of
// previewSource_ with source_ then rules out the old picture.
bool MarkdownSourceModalModel::formulaPreviewIsValid() const {
    return formulaSource_ && !formulaBody_.trimmed().isEmpty() && !isRendering_ && !previewError_ &&
           previewSource_ == source_;
}

void MarkdownSourceModalModel::cancelPreview() {
    debounce_.stop();
    debounce_.disconnect();
    // Stopping the timer ends a waiting request; the new generation makes the callback of a
    // running one drop its result.
    previewGeneration_ = QUuid::createUuid();
    // The dropped callback returns without touching isRendering_, so the flag has to be cleared
    // here or it would stay set.
    if (isRendering_) {
        isRendering_ = false;
        emit previewChanged();
    }
}

void MarkdownSourceModalModel::renderPreview(bool dark, double width) {
    requestedPreviewWidth_ = width;
    requestedPreviewDark_ = dark;
    const QUuid generation = QUuid::createUuid();
    previewGeneration_ = generation;
    isRendering_ = true;
    emit previewChanged();
    debounce_.stop();
    // Each request connects a new lambda with its own values. Without this the earlier ones would
    // pile up and run at every timeout. It removes all connections of the timer, so no other
    // listener may rely on it.
    debounce_.disconnect();
    connect(&debounce_, &QTimer::timeout, this, [this, generation, dark, width] { runDiagramPreview(generation, dark, width); });
    // Each request restarts the pause: calls at 0, 100 and 200 ms lead to one run at about 450 ms.
    debounce_.start(250);
}

void MarkdownSourceModalModel::runDiagramPreview(QUuid generation, bool dark, double width) {
    if (previewGeneration_ != generation) return;
    // The text is read after the pause, so edits made meanwhile are included; from here on, s is
    // the text the picture belongs to.
    const QString s = source_;
    const auto block = parseBlockSource(s.trimmed());
    if (!block || block->kind != MarkdownExtensionKind::mermaid) {
        // The earlier picture stays with its previewSource_; only the error is new.
        previewError_ = localization::localizedString(QStringLiteral("markdown.diagram.invalidFence"));
        isRendering_ = false;
        emit previewChanged();
        return;
    }
    MarkdownExtensionRenderer::Request request{MarkdownExtensionKind::mermaid, block->body, dark,
                                               commentOf(s, MarkdownBlockBackground::blue), width};
    std::weak_ptr<bool> alive = alive_;
    renderer_->render(request, [this, alive, generation, s](const MarkdownExtensionRenderer::Output& output) {
        // The weak pointer is tested first, because `this` may be gone. An outdated callback must
        // leave isRendering_ alone, since the flag now belongs to a newer request or was cleared
        // by cancelPreview.
        if (alive.expired() || previewGeneration_ != generation) return;
        previewError_ = output.error;
        // An output without an image keeps the last picture. previewSource_ changes only together
        // with preview_, so an old picture is not taken for one of the new text.
        if (output.hasImage()) {
            preview_ = output.image;
            previewSize_ = output.size;
            previewTargets_ = output.targets;
            // If source_ was edited during the render, the picture is stored all the same, but
            // highlightedPreviewTargets returns nothing until the two texts match.
            previewSource_ = s;
        }
        isRendering_ = false;
        emit previewChanged();
    });
}

QList<MarkdownDiagramTarget> MarkdownSourceModalModel::highlightedPreviewTargets() const {
    if (source_ != previewSource_) return {};
    const qsizetype caret = selectedSourceRange_.location;
    // The selection is set apart from the text, so after a deletion it can point past the end; a
    // caret right at the end still counts.
    if (caret < 0 || caret > source_.size()) return {};
    const QStringList lines = source_.split(u'\n');
    qsizetype fence = -1;
    for (qsizetype i = 0; i < lines.size() && fence < 0; ++i) {
        const auto opening = MarkdownCodeFence::parse(lines[i]);
        if (opening && opening->language.toLower() == QLatin1String("mermaid")) fence = i;
    }
    if (fence < 0) return {};
    const qsizetype caretLine = source_.left(caret).count(u'\n');
    QList<MarkdownDiagramTarget> found;
    for (const MarkdownDiagramTarget& target : previewTargets_)
        if (target.line == caretLine - fence - 1) found.append(target);
    return found;
}

// Parses the whole Markdown again and accepts it only if it yields a single formula of the same
// kind and body and no other text. A body that holds its own closing delimiter would end the
// formula early and leave the rest as text. Needs formulaSource_, which the constructor alone sets
// and renderFormulaPreview checks.
bool MarkdownSourceModalModel::roundTripHolds(const QString& text) const {
    const QString boundary = QString::fromLatin1(kRoundTripBoundary);
    // The boundary follows as a paragraph of its own: a formula that fails to close would swallow
    // it, and text spilled from the body would join it, so the final comparison fails either way.
    const AttributedText parsed = MarkdownCodec::attributedString(text + QStringLiteral("\n\n") + boundary, std::nullopt, true);
    QList<const MarkdownExtensionAttachment*> found;
    parsed.enumerateAttribute(DisplayKey::attachment, TextRange{0, parsed.length()}, [&](TextRange, const QVariant& value) {
        if (value.typeId() != qMetaTypeId<MarkdownAttachmentRef>()) return;
        if (const auto* extension = dynamic_cast<const MarkdownExtensionAttachment*>(value.value<MarkdownAttachmentRef>().object.get()))
            found.append(extension);
    });
    const auto expected = MarkdownFormulaSource::parse(text, formulaSource_->kind);
    QString plain = parsed.string();
    // U+FFFC is the object replacement character that holds an attachment's place in the text;
    // left in, it would spoil the comparison with the boundary.
    plain.remove(QChar(0xFFFC));
    return found.size() == 1 && found.first()->kind == formulaSource_->kind && expected &&
           trimmedLineBreaks(found.first()->source) == trimmedLineBreaks(expected->body) && plain.trimmed() == boundary;
}

void MarkdownSourceModalModel::renderFormulaPreview(bool dark, double width) {
    if (!formulaSource_) return;
    requestedPreviewWidth_ = width;
    requestedPreviewDark_ = dark;
    const QUuid generation = QUuid::createUuid();
    previewGeneration_ = generation;
    const QString body = formulaBody_;
    previewError_.reset();
    debounce_.stop();
    debounce_.disconnect();
    // An empty body is no error: the picture is cleared, and the generation taken above already
    // shuts out a render still running.
    if (body.trimmed().isEmpty()) {
        preview_ = QImage();
        previewSize_ = QSizeF();
        previewSource_.clear();
        isRendering_ = false;
        emit previewChanged();
        return;
    }
    // Such a problem shows at once, without the pause, and the earlier picture stays in place
    // behind the error.
    if (auto problem = formulaSource_->inlineProblem(body)) {
        previewError_ = problem;
        isRendering_ = false;
        emit previewChanged();
        return;
    }
    isRendering_ = true;
    emit previewChanged();
    // The body and source of this request are the ones checked and rendered after the pause.
    connect(&debounce_, &QTimer::timeout, this, [this, generation, dark, width, body, s = source_] {
        runFormulaPreview(generation, dark, width, body, s);
    });
    debounce_.start(180);
}

void MarkdownSourceModalModel::runFormulaPreview(QUuid generation, bool dark, double width, const QString& body,
                                                 const QString& s) {
    if (previewGeneration_ != generation) return;
    // The renderer gets the body alone and cannot notice that it breaks out of its delimiters, so
    // this check has to come before the render.
    if (!roundTripHolds(s)) {
        previewError_ = localization::localizedString(QStringLiteral("markdown.formula.delimiterConflict"));
        isRendering_ = false;
        emit previewChanged();
        return;
    }
    MarkdownExtensionRenderer::Request request{formulaSource_->kind, body, dark, MarkdownBlockBackground::blue, width};
    std::weak_ptr<bool> alive = alive_;
    renderer_->render(request, [this, alive, generation, s](const MarkdownExtensionRenderer::Output& output) {
        if (alive.expired() || previewGeneration_ != generation) return;
        if (source_ != s) {
            // The text moved on without a newer request: the picture is not of it, and nothing is rendering.
            isRendering_ = false;
            emit previewChanged();
            return;
        }
        previewError_ = output.error;
        if (output.hasImage()) {
            preview_ = output.image;
            previewSize_ = output.size;
            previewSource_ = s;
        }
        isRendering_ = false;
        emit previewChanged();
    });
}

}  // namespace tessaril::markdown::extensions
