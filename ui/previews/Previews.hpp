#pragma once

// Registers the previewers of this folder with the detail page's preview registry (text and code for files
// no other viewer claims, images). Call once at start-up, before the first detail page is made.
namespace tessaril::ui::previews {

void registerPreviewers();

}  // namespace tessaril::ui::previews
