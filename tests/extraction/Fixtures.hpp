#pragma once

// Test documents made on the spot: PDFs with a real text layer and scanned (image-only) PDFs drawn with
// Qt, pictures with English and Chinese text (Noto CJK), and documents converted by the real soffice.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tessaril::test::fixtures {

using Lines = std::vector<std::string>;

// A PDF whose pages hold the given lines as text (A4, 11 pt, one line per entry).
void writeTextPdf(const std::filesystem::path& path, const std::vector<Lines>& pages);
// A one-page PDF (200 × 100) of more than `hole` bytes that takes almost no disk: the hole is the data of a
// stream no page uses, left unwritten, so a reader steps over it by its length.
void writeSparsePdf(const std::filesystem::path& path, std::uint64_t hole);
// A page with two columns of lines placed side by side at the same heights.
void writeTwoColumnPdf(const std::filesystem::path& path, const Lines& left, const Lines& right);
// One line of a reference manual: its text at the left margin and, when given, a label set flush right on
// the same baseline ("[Function]"), the way manuals mark their entries.
struct ManualLine {
    std::string text;
    std::string label;
};
enum class CoverPlace { first, last };
// A manual: a cover page that is a picture with the title on it, and pages of manual lines (A4, 10 pt); the
// cover comes first unless asked to come last.
void writeManualPdf(const std::filesystem::path& path, const std::string& title,
                    const std::vector<std::vector<ManualLine>>& pages, CoverPlace cover = CoverPlace::first);
// A scanned PDF: each page is only a picture of the lines (no text layer).
void writeScannedPdf(const std::filesystem::path& path, const std::vector<Lines>& pages);
// A picture of the lines, black on white; the format follows the extension (png, jpg, tiff).
void writePicture(const std::filesystem::path& path, const Lines& lines, int pixelSize = 40);
// A plain white picture.
void writeBlankPicture(const std::filesystem::path& path);

// The soffice found for tests ("" when none): TESSARIL_SOFFICE_PATH or /usr/bin/soffice.
std::string sofficePath();
// Runs soffice to convert `input` into `outputDirectory` with the filter; returns the output file.
std::filesystem::path convertWithSoffice(const std::filesystem::path& input, const std::string& filter,
                                         const std::filesystem::path& outputDirectory,
                                         const std::string& outputExtension);
// Runs a command given as an argument vector; returns its exit status.
int run(const std::vector<std::string>& arguments);

}  // namespace tessaril::test::fixtures
