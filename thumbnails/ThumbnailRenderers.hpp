#pragma once

// Turns an item's file into a raw picture and names the renderer that made it (its source kind). The first
// rule that applies decides: spreadsheets as their grid,
// presentations through the office converter, Keynote's embedded preview, images, PDF page 1, notes and
// Markdown files, Word and Pages documents through the office converter, video frames, and last the
// package-preview / plain-text stand-in for the system's generic thumbnails. Runs on any thread; blocking.

#include <QImage>

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "vault/Records.hpp"

namespace tessaril::thumbnails {

struct RenderedThumbnail {
    QImage image;
    std::string sourceKind;
};

// Nothing when no renderer gives a picture; throws when a renderer without fallback fails (the office
// converter for presentations and Word documents), or platform::CancellationError when stopped.
std::optional<RenderedThumbnail> generateThumbnail(const VaultItem& item, const std::filesystem::path& fileURL,
                                                   std::stop_token stop = {});

// The renderers, each yielding nothing when it has no picture.
// The first sheet's grid at 640 × 440 from A1 (headers included); throws the spreadsheet reader's failure.
std::optional<QImage> spreadsheetGridThumbnail(const std::filesystem::path& url, std::stop_token stop = {});
std::optional<QImage> imageIOThumbnail(const std::filesystem::path& url);
std::optional<QImage> pdfThumbnail(const std::filesystem::path& url, std::stop_token stop = {});
std::optional<QImage> renderFirstPDFPage(const std::filesystem::path& url, std::stop_token stop = {});
std::optional<QImage> presentationSlideThumbnail(const std::filesystem::path& url, std::stop_token stop = {});
std::optional<QImage> keynotePreviewThumbnail(const std::filesystem::path& url);
std::optional<QImage> videoFrameThumbnail(const std::filesystem::path& url, std::stop_token stop = {});
std::optional<QImage> documentThumbnail(const std::filesystem::path& url, const std::string& extension,
                                        std::stop_token stop = {});
// The Markdown picture of the start of a file: at most `kMarkdownThumbnailReadLimit` bytes are read (cut at a
// whole UTF-8 character), so a huge file neither fills memory nor takes long to draw.
inline constexpr std::size_t kMarkdownThumbnailReadLimit = 256 * 1024;
std::optional<QString> readMarkdownThumbnailText(const std::filesystem::path& url);
std::optional<QImage> markdownThumbnail(const QString& text);
// The generic stand-in: a package's "preview.jpg", else a plain-text file drawn on a white 640 × 440 card.
std::optional<QImage> genericThumbnail(const std::filesystem::path& url);

}  // namespace tessaril::thumbnails
