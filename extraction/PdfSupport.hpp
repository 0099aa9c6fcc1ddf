#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "extraction/PageAnalysis.hpp"

// A thin layer over Poppler for the extraction routes: open a PDF, read a page's text in reading order with
// its line boxes, and render a page into a bitmap that fits a box.
namespace tessaril::extraction {

struct PdfPageContent {
    std::string text;                  // words in reading order, lines separated by "\n"
    std::vector<LineSelection> lines;  // line selections from the top of the page, left to right
    PageBox mediaBox;
};

class PdfPage {
public:
    virtual ~PdfPage() = default;
    virtual PdfPageContent content() const = 0;
    // The page scaled to fit `maxWidth` × `maxHeight` pixels, on white; empty when it cannot be rendered.
    virtual Bitmap render(int maxWidth, int maxHeight) const = 0;
};

class PdfFile {
public:
    virtual ~PdfFile() = default;
    // Nothing when the file is not a readable PDF.
    static std::unique_ptr<PdfFile> open(const std::filesystem::path& path);
    virtual bool isLocked() const = 0;
    virtual int pageCount() const = 0;
    // Nothing when the page at the index cannot be loaded.
    virtual std::unique_ptr<PdfPage> page(int index) const = 0;
};

// Whether a file opens as an unlocked PDF with at least one page.
bool isReadablePdf(const std::filesystem::path& path);

}  // namespace tessaril::extraction
