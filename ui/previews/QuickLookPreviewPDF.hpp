#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>

// One PDF out of a Quick Look preview folder as Pages packages carry it ("QuickLook/"): its "Preview.pdf",
// or else the pages of the full-width PDF attachments that make up its "Preview.html". Any thread.
namespace tessaril::ui::previews {

// Reads one file of the preview folder by its name; nothing when it is absent or unreadable.
using QuickLookPreviewEntry = std::function<std::optional<std::string>(const std::string& name)>;

// The PDF's bytes. "Preview.pdf" when it opens with at least one page; else every
// <img src="AttachmentN.pdf" width="100%"> of "Preview.html", in order, each a PDF of exactly one page.
// An HTML page holding any other image, an attachment that does not open or has another page count, or no
// usable preview at all throws WordPDFPreviewConverter::Failure (conversionFailed): nothing of the page is
// left out. A stop between attachments throws CancellationError.
std::string pdfFromQuickLookPreview(const QuickLookPreviewEntry& entry, const std::stop_token& stop = {});

}  // namespace tessaril::ui::previews
