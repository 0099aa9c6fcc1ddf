/*
 * Decodes image data URLs, tells SVG documents from raster pictures, and stores accepted bytes
 * under a name that must still be free. Storing runs in a fixed order: limits and decodability are
 * checked, the bytes are optionally re-encoded as PNG, then written and synced to a temporary file
 * beside the destination, which is finally moved into place. Refused bytes surface as ImportError
 * and failed file work as filesystem_error, so callers can tell the two apart. No state is kept
 * here between calls.
 */
#include "markdown/images/import/MarkdownImageStorage.hpp"

#include <QBuffer>
#include <QImageReader>
#include <QImageWriter>
#include <QStringDecoder>
#include <QXmlStreamReader>

#include <fcntl.h>
#include <libheif/heif.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "markdown/images/MarkdownSVGPreview.hpp"
#include "platform/Uuid.hpp"
#include "vault/files/ManagedFileNaming.hpp"

namespace tessaril::markdown::MarkdownImageImport {

namespace fs = std::filesystem;

namespace {

// The generic category lets callers compare the code with std::errc values; EEXIST equals
// file_exists.
[[noreturn]] void fileError(const std::string& what, const fs::path& path, int code) {
  throw fs::filesystem_error(what, path, std::error_code(code, std::generic_category()));
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding that refuses a "%" without two hexadecimal digits and bytes that are not UTF-8.
std::optional<QByteArray> percentDecoded(const std::string& text) {
  QByteArray out;
  out.reserve(qsizetype(text.size()));
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.append(text[i]);
      continue;
    }
    // Both digits must lie inside the text: "%41" has size 3 and gives 4 * 16 + 1 = 65, "A", while
    // "%4" is refused.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.append(char(high * 16 + low));
    i += 2;
  }
  // A byte-order mark is UTF-8 too (the converter would drop it, so a round trip cannot tell).
  QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom);
  (void)decoder.decode(out);
  // Non-Base64 payloads must therefore be text such as SVG. A percent-encoded PNG fails here,
  // because its first byte, 0x89, cannot start a UTF-8 sequence.
  if (decoder.hasError()) return std::nullopt;
  return out;
}

// HEIC and HEIF pictures, which the image readers do not know: the primary picture through libheif, drawn
// upright (libheif applies the file's transformations). A null image when it does not decode or is too large.
QImage decodedHEIF(const QByteArray& bytes) {
  // The context reads straight from the caller's bytes, which must outlive it. The owners are
  // released in reverse order: image, handle, context.
  std::unique_ptr<heif_context, decltype(&heif_context_free)> context(heif_context_alloc(), &heif_context_free);
  if (!context || heif_context_read_from_memory_without_copy(context.get(), bytes.constData(), size_t(bytes.size()),
                                                             nullptr).code != heif_error_Ok)
    return {};
  heif_image_handle* rawHandle = nullptr;
  if (heif_context_get_primary_image_handle(context.get(), &rawHandle).code != heif_error_Ok || !rawHandle) return {};
  std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)> handle(rawHandle, &heif_image_handle_release);
  const int width = heif_image_handle_get_width(handle.get()), height = heif_image_handle_get_height(handle.get());
  // The product is taken in 64 bits, since 50,000 by 50,000 already overflows an int. Checking
  // before the decode avoids allocating pixels for an oversized picture.
  if (width <= 0 || height <= 0 || qint64(width) * height > kLargestImagePixels) return {};
  heif_image* rawImage = nullptr;
  if (heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr).code !=
          heif_error_Ok ||
      !rawImage)
    return {};
  std::unique_ptr<heif_image, decltype(&heif_image_release)> image(rawImage, &heif_image_release);
  int stride = 0;
  const uint8_t* data = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
  const int decodedWidth = heif_image_get_width(image.get(), heif_channel_interleaved);
  const int decodedHeight = heif_image_get_height(image.get(), heif_channel_interleaved);
  // Rows may be padded, so the stride can exceed four bytes per pixel but must not be smaller.
  if (!data || decodedWidth <= 0 || decodedHeight <= 0 || stride < decodedWidth * 4) return {};
  // The QImage only wraps libheif's plane; copy() gives it its own pixels before the plane is
  // released on return.
  return QImage(data, decodedWidth, decodedHeight, stride, QImage::Format_RGBA8888).copy();
}

bool isHEIF(const QByteArray& bytes) {
  return heif_check_filetype(reinterpret_cast<const uint8_t*>(bytes.constData()), int(std::min<qsizetype>(bytes.size(), 64))) ==
         heif_filetype_yes_supported;
}

QImage decodedRaster(const QByteArray& bytes) {
  if (isHEIF(bytes)) return decodedHEIF(bytes);
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  // Only documents that passed the SVG check are drawn as SVG: the reader's own SVG plugin would accept a
  // root in another namespace (and follows references to other files).
  if (reader.format().startsWith("svg")) return {};
  // The size is asked for before pixels are decoded. An image whose reader reports no size is
  // refused, and 10,000 by 10,000 is exactly at the limit and passes.
  const QSize size = reader.size();
  if (!size.isValid() || size.width() <= 0 || size.height() <= 0) return {};
  if (qint64(size.width()) * size.height() > kLargestImagePixels) return {};
  // 100 MP at 8 bytes per pixel (16-bit formats) stays inside this.
  QImageReader::setAllocationLimit(1024);
  return reader.read();
}

// Writes, syncs and closes a new 0600 file; removes it again on failure.
void writeTemporary(const fs::path& temporary, const QByteArray& bytes) {
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) fileError("cannot create the temporary image file", temporary, errno);
  qsizetype written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
    // An interrupted call wrote nothing and is retried; a short write continues from the new
    // offset.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The code is saved first because close and unlink may overwrite errno. A zero return sets
      // no errno, so it is reported as EIO.
      const int code = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(temporary.c_str());
      fileError("cannot write the temporary image file", temporary, code);
    }
    written += n;
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int code = errno;
    ::unlink(temporary.c_str());
    fileError("cannot write the temporary image file", temporary, code);
  }
}

}  // namespace

QByteArray dataURLContents(const std::string& url) {
  // The match is case-sensitive, and the subtype after "image/" is not examined; writeImage judges
  // the contents.
  if (url.rfind("data:image/", 0) != 0) throw ImportError();
  // The first comma ends the header; later ones belong to the payload, as in SVG text.
  const auto comma = url.find(',');
  if (comma == std::string::npos) throw ImportError();
  const std::string header = url.substr(0, comma);
  const std::string payload = url.substr(comma + 1);
  QByteArray bytes;
  const std::string base64Marker = ";base64";
  // The marker must end the header. For "data:image/png;base64" the comparison starts at 21 - 7 =
  // 14. The length test keeps that subtraction from wrapping.
  if (header.size() >= base64Marker.size() &&
      header.compare(header.size() - base64Marker.size(), base64Marker.size(), base64Marker) == 0) {
    // Base64 in whole groups of four: a payload without its "=" padding is malformed, which Qt alone lets by.
    if (payload.size() % 4 != 0) throw ImportError();
    auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(payload),
                                                  QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) throw ImportError();
    bytes = *decoded;
  } else {
    auto decoded = percentDecoded(payload);
    if (!decoded) throw ImportError();
    bytes = *decoded;
  }
  if (bytes.size() > kLargestImageBytes) throw ImportError();
  return bytes;
}

bool isSVG(const QByteArray& bytes) {
  // A cheap test that turns away most binary data before the XML parser starts.
  if (!bytes.left(512).contains('<')) return false;
  QXmlStreamReader xml(bytes);
  xml.setNamespaceProcessing(true);
  bool sawRoot = false;
  // Reading goes on past the root to the end, so that an error late in the document still makes
  // the result false.
  while (!xml.atEnd()) {
    xml.readNext();
    if (xml.tokenType() == QXmlStreamReader::StartElement && !sawRoot) {
      sawRoot = true;
      const QStringView ns = xml.namespaceUri();
      if (xml.name() != u"svg" || (!ns.isEmpty() && ns != u"http://www.w3.org/2000/svg")) return false;
    }
  }
  return sawRoot && !xml.hasError();
}

void writeImage(const QByteArray& bytes, const fs::path& destination, bool convertToPNG) {
  if (bytes.isEmpty() || bytes.size() > kLargestImageBytes) throw ImportError();
  QByteArray stored = bytes;
  const bool svg = isSVG(bytes);
  // A raster picture is decoded even when no conversion is asked, to prove that it can be; its
  // original bytes are then stored. An SVG kept as it is skips rendering.
  if (!svg || convertToPNG) {
    QImage image;
    if (svg) {
      const auto size = MarkdownSVGPreview::intrinsicSize(bytes);
      // SVG sizes may be fractional, so the pixel limit is compared as double. The longer side is
      // then rounded up: 300.2 by 150 asks for 301.
      if (!size || size->width() * size->height() > double(kLargestImagePixels)) throw ImportError();
      image = MarkdownSVGPreview::rasterise(bytes, int(std::ceil(std::max(size->width(), size->height()))));
    } else {
      image = decodedRaster(bytes);
    }
    if (image.isNull()) throw ImportError();
    if (convertToPNG) {
      // Clearing detaches this copy and leaves the caller's bytes untouched.
      stored.clear();
      QBuffer buffer(&stored);
      buffer.open(QIODevice::WriteOnly);
      QImageWriter writer(&buffer, "png");
      if (!writer.write(image)) throw ImportError();
    }
  }

  const fs::path folder = destination.parent_path();
  // The temporary file shares the destination's folder because a rename cannot cross file systems.
  const fs::path temporary = folder / (".tessaril-image-" + platform::randomUUIDUppercase() + ".part");
  writeTemporary(temporary, stored);
  // Set up after writeTemporary, which removes its own file on failure. It covers the throws
  // below; after a successful move the old name is gone and the unlink does nothing.
  struct RemoveTemporary {
    const fs::path& path;
    ~RemoveTemporary() { ::unlink(path.c_str()); }
  } cleanup{temporary};

  // A name taken in any letter case or composition is never replaced; the move itself refuses a name
  // created meanwhile.
  if (ManagedFileNaming::existingEntry(destination.filename().string(), folder))
    fileError("an item with that name already exists", destination, EEXIST);
  // The lookup above catches names differing in case or composition, while this flag closes the
  // gap between lookup and move. A file system without the flag reports an error instead of
  // replacing.
  if (::syscall(SYS_renameat2, AT_FDCWD, temporary.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) != 0)
    fileError("cannot move the image into place", destination, errno);
}

}  // namespace tessaril::markdown::MarkdownImageImport
