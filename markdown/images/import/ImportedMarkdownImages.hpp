#pragma once

#include <QString>

#include <filesystem>
#include <vector>

// The images a Markdown file refers to, found in its raw text (code, comments and code spans do not
// count), and their import into the folder beside the imported note: local and embedded images are
// stored at once, remote ones become waiting jobs for the downloader, and every reference is rewritten
// to its local copy.
namespace tessaril::markdown::ImportedMarkdownImages {

struct Reference {
  qsizetype location = 0;  // UTF-16 offset of the destination (angle brackets excluded)
  qsizetype length = 0;
  QString raw;  // the destination as written
  bool operator==(const Reference&) const = default;
};

// The text with fenced and indented code, HTML comments and code spans blanked (same UTF-16 length,
// line feeds kept).
QString maskingCode(const QString& text);
// Reference-style images with a definition and HTML image tags rewritten as inline images.
QString inliningImageSyntax(const QString& text);
// The destinations of the inline images outside code, in text order.
std::vector<Reference> references(const QString& text);

// Brings the images of the note copied from `importedFrom` to `noteURL` into "<note>.files" beside it and
// rewrites the note; does nothing for files that are not Markdown. Throws std::exception for a note that
// cannot be read or written, a folder that cannot be made or a job file that cannot be saved.
void importImages(const std::filesystem::path& importedFrom, const std::filesystem::path& noteURL);

// Installs the importer, the download resumer and the picture check of inserted images into the vault
// store.
void installVaultServices();

}  // namespace tessaril::markdown::ImportedMarkdownImages
