#pragma once

#include <QByteArray>

#include <filesystem>
#include <stdexcept>
#include <string>

// Validation and storage of every image put into a note's image folder: bytes from a data: URL, the SVG
// check and the writer that never replaces an existing entry.
namespace tessaril::markdown::MarkdownImageImport {

inline constexpr qint64 kLargestImageBytes = 67'108'864;
inline constexpr qint64 kLargestImagePixels = 100'000'000;

// Bytes that are missing, too large or not a supported image.
class ImportError : public std::runtime_error {
 public:
  ImportError() : std::runtime_error("The resource is missing, too large, or is not a supported image.") {}
};

// The bytes of a "data:image/..." URL (Base64 after ";base64", percent-decoded text otherwise); throws
// ImportError for anything else or more than 64 MiB. Empty bytes are returned as they are.
QByteArray dataURLContents(const std::string& url);
// True for a well-formed XML document whose first element is <svg> without a namespace or in the SVG
// namespace. External entities are never resolved.
bool isSVG(const QByteArray& bytes);
// Checks the bytes (at most 64 MiB and 100,000,000 pixels, decodable), re-encodes them as PNG when asked
// (an SVG document is kept as it is unless asked), writes them to a 0600 temporary file in the
// destination's folder and moves it to `destination` without ever replacing an entry of that name in any
// letter case. Throws ImportError for refused bytes, std::filesystem::filesystem_error (file_exists when
// the name is taken) for failed file work.
void writeImage(const QByteArray& bytes, const std::filesystem::path& destination, bool convertToPNG);

}  // namespace tessaril::markdown::MarkdownImageImport
