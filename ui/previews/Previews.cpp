/*
 * Connects the kinds of documents with the widgets that show them, one factory for a kind. The
 * registry calls a factory later with a PreviewContext and a parent, and gets back a new widget
 * that belongs to that parent. The factories differ mainly in what they pass on from the context:
 * outside the detail area several of them withhold the item ID or state the shell already holds.
 * They keep no state of their own, so registerPreviewers only has to run before the first lookup.
 */
#include "ui/previews/Previews.hpp"

#include "app/documents/DocumentTabModel.hpp"
#include "extraction/OfficeConverter.hpp"
#include "app/shell/AppShellState.hpp"
#include "ui/detail/PreviewRegistry.hpp"
#include "ui/previews/ContentPreview.hpp"
#include "ui/previews/ImagePreview.hpp"
#include "ui/previews/MediaPreviews.hpp"
#include "ui/previews/NumbersPreview.hpp"
#include "ui/previews/PresentationPreview.hpp"
#include "ui/previews/WordPreview.hpp"
#include "ui/previews/SpreadsheetGridView.hpp"

namespace tessaril::ui::previews {

void registerPreviewers() {
    // Without a shell the view gets no find state and no starting result, only the file itself.
    registerPreview(PreviewKind::unclassified, [](const PreviewContext& context, QWidget* parent) -> QWidget* {
        if (!context.shell) return new UnclassifiedDocumentView(context.url, nullptr, parent);
        // The detail area's file starts from the shell's probe result, made when the item was opened.
        AppShellState* shell = context.shell;
        // The shell's fallback preview belongs to detailFileURL(), so it is handed over only when
        // this context shows that same file; another file would otherwise start from the wrong
        // result.
        const bool shown = context.inDetail && shell->detailFileURL() == context.url;
        return new UnclassifiedDocumentView(context.url, &shell->documentFind(), parent,
                                            shown ? shell->detailFallbackPreview() : std::nullopt);
    });
    registerPreview(PreviewKind::image, [](const PreviewContext& context, QWidget* parent) -> QWidget* {
        // A resident tab hands back its decoded picture, so switching back shows it at once.
        std::shared_ptr<ImagePreviewAsset> resident;
        // Tab resources are looked up by item and file together, and only for the detail area; in
        // the other cases `resident` stays null and the preview starts without a picture.
        if (context.shell && context.inDetail && !context.itemID.empty()) {
            // The cast below is unchecked: whatever is stored as the tab's image has to be an
            // ImagePreviewAsset.
            if (const auto resources = context.shell->documentTabResources(context.itemID, context.url);
                resources && resources->image && resources->image->image)
                resident = std::static_pointer_cast<ImagePreviewAsset>(resources->image->image);
        }
        return new ImagePreview(context.shell, context.url, context.itemID, context.inDetail, resident, parent);
    });
    registerMediaPreviewers();
    registerPreview(PreviewKind::word, [](const PreviewContext& context, QWidget* parent) -> QWidget* {
        // Outside the detail area the item ID is passed as an empty string.
        return new WordDocumentView(context.shell, context.url, context.inDetail ? context.itemID : std::string(),
                                    WordDocumentSource::word, parent);
    });
    registerPreview(PreviewKind::numbers, [](const PreviewContext& context, QWidget* parent) -> QWidget* {
        return new NumbersDocumentView(context.shell, context.url, parent);
    });
    registerPreview(PreviewKind::presentation, [](const PreviewContext& context, QWidget* parent) -> QWidget* {
        return new PresentationDocumentView(context.shell, context.url, context.inDetail ? context.itemID : std::string(), parent);
    });
    registerPreview(PreviewKind::keynote, [](const PreviewContext& context, QWidget* parent) -> QWidget* {
        // Keynote files use the same view as other presentations; only the source argument tells
        // them apart.
        return new PresentationDocumentView(context.shell, context.url, context.inDetail ? context.itemID : std::string(), parent,
                                            PresentationSource::keynote);
    });
    registerPreview(PreviewKind::pages, [](const PreviewContext& context, QWidget* parent) -> QWidget* {
        // Pages files likewise share the Word view and differ from it by
        // WordDocumentSource::pages.
        return new WordDocumentView(context.shell, context.url, context.inDetail ? context.itemID : std::string(),
                                    WordDocumentSource::pages, parent);
    });
    registerPreview(PreviewKind::excel, [](const PreviewContext& context, QWidget* parent) -> QWidget* {
        return new ExcelDocumentView(context.shell, context.url, parent);
    });
}

}  // namespace tessaril::ui::previews
