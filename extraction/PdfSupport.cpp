/*
 * Wraps Poppler's document and page objects behind the PdfFile and PdfPage interfaces. Opening a
 * file loads it and returns a wrapper that creates pages on request, with a null pointer for
 * failure at either step. A page collects its words once and arranges them twice, as running text
 * and as geometric lines, or renders itself into a packed RGB bitmap. Poppler measures y downward,
 * while the line boxes handed out measure it upward from the bottom of the page.
 */
#include "extraction/PdfSupport.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>

namespace tessaril::extraction {
namespace {

// The handler is global to the process, so it is installed once, even when several threads open
// files together.
void quietPoppler() {
    static std::once_flag once;
    std::call_once(once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

std::string utf8(const poppler::ustring& text) {
    const auto bytes = text.to_utf8();
    return std::string(bytes.begin(), bytes.end());
}

struct Word {
    std::string text;
    double left, top, right, bottom;  // poppler's page space: y grows downward
    // Only the running text honours this flag; line selections put a space between any two joined
    // words.
    bool spaceAfter;
};

class PopplerPage final : public PdfPage {
public:
    explicit PopplerPage(std::unique_ptr<poppler::page> page) : page_(std::move(page)) {}

    PdfPageContent content() const override {
        PdfPageContent content;
        const auto media = page_->page_rect(poppler::media_box);
        content.mediaBox = {media.width(), media.height()};
        std::vector<Word> words;
        for (const auto& box : page_->text_list()) {
            const auto r = box.bbox();
            std::string text = utf8(box.text());
            if (text.empty()) continue;
            words.push_back({std::move(text), r.left(), r.top(), r.right(), r.bottom(), box.has_space_after()});
        }
        // Reading-order text: poppler lists words block by block and line by line.
        std::string out;
        for (size_t i = 0; i < words.size(); ++i) {
            if (i > 0) {
                const auto& p = words[i - 1];
                const auto& w = words[i];
                // The smaller of the two heights sets the tolerance, so a tall word cannot pull in
                // a neighbouring line; the floor of 1 keeps it above zero for flat boxes.
                const double height = std::max(1.0, std::min(p.bottom - p.top, w.bottom - w.top));
                const double centre = (w.top + w.bottom) / 2, previousCentre = (p.top + p.bottom) / 2;
                // With words 10 units high, a centre 4 units away stays on the line and one 6 away
                // breaks it. A step back to the left also breaks it, which separates blocks that
                // sit side by side.
                const bool newLine = std::abs(centre - previousCentre) > height / 2 || w.left < p.left;
                if (newLine) out.push_back('\n');
                else if (p.spaceAfter) out.push_back(' ');
            }
            out += words[i].text;
        }
        content.text = std::move(out);

        // Line selections by geometry: words on one baseline that are close together, top to bottom.
        std::vector<const Word*> sorted;
        // These pointers refer into words, which must not grow or be reordered from here on.
        for (const auto& w : words) sorted.push_back(&w);
        std::stable_sort(sorted.begin(), sorted.end(), [](const Word* a, const Word* b) {
            const double ca = (a->top + a->bottom) / 2, cb = (b->top + b->bottom) / 2;
            const double h = std::max(1.0, std::min(a->bottom - a->top, b->bottom - b->top));
            // Words whose centres lie within half a height count as one row and are ordered by
            // their left edge; otherwise the higher one comes first.
            if (std::abs(ca - cb) > h / 2) return ca < cb;
            return a->left < b->left;
        });
        LineSelection current;
        const Word* last = nullptr;
        // Does nothing while no line is open, so a page without words yields no lines.
        auto flush = [&] {
            if (!last) return;
            content.lines.push_back(current);
            last = nullptr;
        };
        for (const Word* w : sorted) {
            bool joins = false;
            if (last) {
                const double h = std::max(1.0, std::min(last->bottom - last->top, w->bottom - w->top));
                const double c = (w->top + w->bottom) / 2, lc = (last->top + last->bottom) / 2;
                // The gap limit scales with word height: at 12 units high, words up to 30 apart
                // join, and a wider gap, as between columns, starts a new selection. Overlapping
                // words give a negative gap and join.
                joins = std::abs(c - lc) <= h / 2 && w->left - last->right <= 2.5 * h;
            }
            if (!joins) {
                flush();
                // Subtracting from the page height flips the axis, so the word's lower edge
                // becomes the smaller number: on a page 792 high, a word from 92 to 104 gets
                // bottom 688 and top 700.
                current = LineSelection{w->text, w->left, media.height() - w->bottom, w->right, media.height() - w->top};
            } else {
                current.text += " " + w->text;
                current.left = std::min(current.left, w->left);
                current.right = std::max(current.right, w->right);
                current.bottom = std::min(current.bottom, media.height() - w->bottom);
                current.top = std::max(current.top, media.height() - w->top);
            }
            // The next word is compared with this one, not with the whole line's box.
            last = w;
        }
        flush();
        return content;
    }

    Bitmap render(int maxWidth, int maxHeight) const override {
        Bitmap bitmap;
        const auto media = page_->page_rect(poppler::media_box);
        // Written as a negated test so that a NaN size is turned away along with zero and negative
        // ones, before the divisions below.
        if (!(media.width() > 0 && media.height() > 0)) return bitmap;
        // The tighter side decides, which keeps the proportions. A 612 × 792 page in a 2000 × 2600
        // box gets min(3.268, 3.283) = 3.268, or about 235 dpi, since a page unit is 1/72 inch.
        const double scale = std::min(maxWidth / media.width(), maxHeight / media.height());
        const double dpi = 72.0 * scale;
        poppler::page_renderer renderer;
        renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
        renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
        renderer.set_paper_color(0xffffffff);
        const poppler::image image = renderer.render_page(page_.get(), dpi, dpi);
        if (!image.is_valid() || image.width() <= 0 || image.height() <= 0) return bitmap;
        bitmap.width = image.width();
        bitmap.height = image.height();
        bitmap.rgb.resize(static_cast<size_t>(bitmap.width) * bitmap.height * 3);
        const char* data = image.const_data();
        const int stride = image.bytes_per_row();
        for (int y = 0; y < bitmap.height; ++y) {
            // Source rows are stepped by stride because they may carry padding; target rows are
            // packed at three bytes per pixel.
            const auto* row = reinterpret_cast<const uint8_t*>(data + static_cast<size_t>(y) * stride);
            auto* target = &bitmap.rgb[static_cast<size_t>(y) * bitmap.width * 3];
            // Four bytes per pixel, stored blue first; the fourth byte is dropped. The stride test
            // admits rgb24 images only when their rows have room for that layout.
            if (image.format() == poppler::image::format_argb32 ||
                (image.format() == poppler::image::format_rgb24 && stride >= bitmap.width * 4)) {
                for (int x = 0; x < bitmap.width; ++x) {
                    target[x * 3 + 0] = row[x * 4 + 2];
                    target[x * 3 + 1] = row[x * 4 + 1];
                    target[x * 3 + 2] = row[x * 4 + 0];
                }
            } else if (image.format() == poppler::image::format_bgr24) {
                for (int x = 0; x < bitmap.width; ++x) {
                    target[x * 3 + 0] = row[x * 3 + 2];
                    target[x * 3 + 1] = row[x * 3 + 1];
                    target[x * 3 + 2] = row[x * 3 + 0];
                }
            } else if (image.format() == poppler::image::format_gray8) {
                for (int x = 0; x < bitmap.width; ++x) target[x * 3] = target[x * 3 + 1] = target[x * 3 + 2] = row[x];
            } else {
                // An unhandled pixel layout gives up the sized buffer and returns an empty bitmap,
                // not a black page.
                return Bitmap{};
            }
        }
        return bitmap;
    }

private:
    std::unique_ptr<poppler::page> page_;
};

class PopplerFile final : public PdfFile {
public:
    explicit PopplerFile(std::unique_ptr<poppler::document> document) : document_(std::move(document)) {}
    bool isLocked() const override { return document_->is_locked(); }
    int pageCount() const override { return document_->pages(); }
    std::unique_ptr<PdfPage> page(int index) const override {
        // create_page hands over ownership of a raw pointer, which is null when the page cannot be
        // loaded. Indexes start at 0.
        std::unique_ptr<poppler::page> page(document_->create_page(index));
        if (!page) return nullptr;
        return std::make_unique<PopplerPage>(std::move(page));
    }

private:
    // Pages draw on this document's data, so keep the file object alive while its pages are in
    // use.
    std::unique_ptr<poppler::document> document_;
};

}  // namespace

// A file that needs a password still loads, in a locked state, so a non-null result does not mean
// its pages can be read; ask isLocked first.
std::unique_ptr<PdfFile> PdfFile::open(const std::filesystem::path& path) {
    quietPoppler();
    std::unique_ptr<poppler::document> document(poppler::document::load_from_file(path.string()));
    if (!document) return nullptr;
    return std::make_unique<PopplerFile>(std::move(document));
}

bool isReadablePdf(const std::filesystem::path& path) {
    std::error_code error;
    // With the error code overload, a missing or unreachable path answers false instead of
    // throwing.
    if (!std::filesystem::is_regular_file(path, error)) return false;
    auto file = PdfFile::open(path);
    return file && !file->isLocked() && file->pageCount() >= 1;
}

}  // namespace tessaril::extraction
