#include <QtGlobal>

// The renderer page is compiled into the static library; its resources are registered once on first use.
static void registerMarkdownRendererResources() { Q_INIT_RESOURCE(markdown_renderer); }

namespace tessaril::markdown::extensions {
void ensureRendererResources() {
    static const bool registered = (registerMarkdownRendererResources(), true);
    (void)registered;
}
}  // namespace tessaril::markdown::extensions
