#include "ui/previews/Previews.hpp"

#include "app/shell/AppShellState.hpp"
#include "ui/detail/PreviewRegistry.hpp"
#include "ui/previews/ContentPreview.hpp"

namespace tessaril::ui::previews {

void registerPreviewers() {
    registerPreview(PreviewKind::unclassified, [](const PreviewContext& context, QWidget* parent) -> QWidget* {
        return new UnclassifiedDocumentView(context.url, context.shell ? &context.shell->documentFind() : nullptr, parent);
    });
}

}  // namespace tessaril::ui::previews
