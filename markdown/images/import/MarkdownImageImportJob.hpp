#pragma once

#include <QByteArray>

#include "markdown/images/import/MarkdownImageStorage.hpp"

#include <filesystem>
#include <optional>
#include <string>

// The persisted state of one image stored or fetched into a note's image folder: a small JSON file beside
// the image, ".tessaril-image-" + sha256(file name) + ".json". Job files outlive the app; the downloader,
// the codec's placeholders and the text view's retry all read them.
namespace tessaril::markdown {

struct MarkdownImageImportJob {
  enum class Phase { waiting, downloading, failed, complete };

  std::string source;    // absolute file URL, remote URL or whole data: URL
  std::string filename;  // last path component of the image's local copy
  Phase phase = Phase::waiting;
  std::optional<std::string> error;
  bool convertToPNG = false;
  bool local = false;

  // The job file of an image: its folder plus ".tessaril-image-" + 64 hex digits of SHA-256 over the
  // name's UTF-8 bytes (no normalisation) + ".json". Pure computation.
  static std::filesystem::path manifestURL(const std::filesystem::path& imageURL);
  // True for a folder entry name that names a job file (prefix and the extension "json", exactly).
  static bool isJobFileName(const std::string& name);

  QByteArray encoded() const;
  // A record from a job file's bytes; none for anything that is not a whole job.
  static std::optional<MarkdownImageImportJob> decode(const QByteArray& bytes);
  // Reads and decodes a job file; none when it is missing, too large or not a job.
  static std::optional<MarkdownImageImportJob> load(const std::filesystem::path& jobFile);
  // The largest job file a reader takes: what the import can write. A waiting job may hold an embedded SVG's
  // whole data: URL, up to 64 MiB of decoded bytes written percent-encoded (three characters a byte, six where
  // JSON escapes a character), plus its header and the record.
  static constexpr qint64 largestFileBytes = 6 * MarkdownImageImport::kLargestImageBytes + 1'048'576;
  // Writes the job file of folder/filename atomically (replacing an earlier one); throws
  // std::filesystem::filesystem_error when the write fails.
  void save(const std::filesystem::path& folder) const;

  static const char* phaseName(Phase phase);
  bool operator==(const MarkdownImageImportJob&) const = default;
};

}  // namespace tessaril::markdown
