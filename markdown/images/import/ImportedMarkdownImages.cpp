/*
 * Turns the image references of an imported note into links to copies in a folder beside it.
 * importImages drives the work: it reads the copied note, makes reference-style and HTML images
 * inline, lists their destinations and asks one Import for the replacement of each, then writes
 * the note and hands the folder to the downloader. The text functions search a masked copy whose
 * offsets equal those of the real text, and take the words from the real text. What has to outlive
 * the run lies in job files in the image folder; the caches and reserved names of Import last for
 * one note.
 */
#include "markdown/images/import/ImportedMarkdownImages.hpp"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QImageReader>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStringDecoder>
#include <QUrl>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "markdown/images/import/MarkdownImageDownloads.hpp"
#include "markdown/images/import/MarkdownImageImportJob.hpp"
#include "markdown/images/import/MarkdownImageStorage.hpp"
#include "vault/VaultStore.hpp"
#include "vault/files/ImagePolicy.hpp"
#include "vault/files/ManagedFileNaming.hpp"
#include "vault/files/markdown/MarkdownDocumentParser.hpp"

namespace tessaril::markdown::ImportedMarkdownImages {

namespace fs = std::filesystem;
using Phase = MarkdownImageImportJob::Phase;

namespace {

// Unicode white space and word characters, as in the ICU syntax the patterns are written in (an
// ideographic space is white space there, too).
QRegularExpression pattern(const char* text) {
  // Case is ignored as well, so IMG and SRC are found like img and src.
  return QRegularExpression(QString::fromUtf8(text), QRegularExpression::CaseInsensitiveOption |
                                                         QRegularExpression::UseUnicodePropertiesOption);
}

// Overwrites a range in place: the length stays, so an offset found in the masked text points at
// the same character of the original, and line feeds stay, so patterns anchored at line starts
// still work.
void blank(QString& text, qsizetype start, qsizetype length) {
  for (qsizetype i = start; i < start + length; ++i)
    if (text[i] != u'\n') text[i] = u' ';
}

// The category covers the no-break and the ideographic space; a tab is a control character and
// needs its own test. A carriage return is neither, which is why the fence check below drops it
// itself.
bool isHorizontalSpace(QChar c) { return c == u'\t' || c.category() == QChar::Separator_Space; }

QStringView trimmedHorizontally(QStringView line) {
  qsizetype start = 0;
  qsizetype end = line.size();
  while (start < end && isHorizontalSpace(line[start])) ++start;
  while (end > start && isHorizontalSpace(line[end - 1])) --end;
  return line.mid(start, end - start);
}

void blankMatches(QString& text, const QRegularExpression& expression) {
  // Matches are collected first and the text is changed once the search is over. As blanking keeps
  // the length, the recorded offsets hold in whatever order the ranges are blanked.
  std::vector<std::pair<qsizetype, qsizetype>> matches;
  for (auto it = expression.globalMatch(text); it.hasNext();) {
    const auto match = it.next();
    matches.emplace_back(match.capturedStart(), match.capturedLength());
  }
  for (auto it = matches.rbegin(); it != matches.rend(); ++it) blank(text, it->first, it->second);
}

// Labels match whatever their case and inner spacing: "My   Logo" and "my logo" give the same key.
// Definitions and the images that use them both have to go through here, or the lookup would miss.
QString normalisedLabel(const QString& label) {
  static const QRegularExpression space = pattern("\\s+");
  return label.split(space, Qt::SkipEmptyParts).join(u' ').toLower();
}

// One planned edit: a range of the text as it was before any edit, and what goes in its place.
struct Replacement {
  qsizetype start;
  qsizetype length;
  QString text;
};

}  // namespace

// Goes line by line for fences and indented code, then over the whole text for comments and code
// spans, which may run over several lines.
QString maskingCode(const QString& text) {
  QString masked = text;
  bool inFence = false;
  QChar fenceCharacter;
  qsizetype fenceLength = 0;
  qsizetype offset = 0;
  // The offset may equal the size: "a" with a line feed has a last, empty line at offset 2, after
  // which the offset becomes 3 and the loop ends.
  while (offset <= text.size()) {
    qsizetype end = text.indexOf(u'\n', offset);
    if (end < 0) end = text.size();
    const QStringView line = QStringView(text).mid(offset, end - offset);
    const QStringView trimmed = trimmedHorizontally(line);
    const QChar first = trimmed.isEmpty() ? QChar() : trimmed[0];
    // Length of the run of equal characters that begins the line, whatever the character; an empty
    // line gives 0.
    qsizetype run = 0;
    while (run < trimmed.size() && trimmed[run] == first) ++run;
    if (!inFence) {
      // Character and length of the opening run are kept, since just a run of the same character
      // that is at least as long closes the fence: one opened by four backticks goes on past a
      // line of three.
      if ((first == u'`' || first == u'~') && run >= 3) {
        blank(masked, offset, line.size());
        inFence = true;
        fenceCharacter = first;
        fenceLength = run;
      } else if (line.startsWith(u"    ") || line.startsWith(u'\t')) {
        blank(masked, offset, line.size());
      }
    } else {
      // Comes before the check that ends the fence, so the closing line is blanked too.
      blank(masked, offset, line.size());
      QStringView rest = trimmed.mid(run);
      // A carriage return before the line feed ends the line: a note with CR LF line ends closes its fences too.
      if (rest.endsWith(u'\r')) rest.chop(1);
      // Text after the run, such as a language name, means that the line does not close the fence.
      const bool onlySpaces = std::all_of(rest.begin(), rest.end(), [](QChar c) { return c == u' ' || c == u'\t'; });
      if (first == fenceCharacter && run >= fenceLength && onlySpaces) inFence = false;
    }
    offset = end + 1;
  }
  // Comments go first, so a backtick inside one cannot pair with a backtick after it and hide the
  // text between them. A comment without an end runs to the end of the text.
  blankMatches(masked, pattern(R"re(<!--[\s\S]*?(?:-->|\z))re"));
  // The search is lazy, so a span ends at the first fitting run and two spans on a line do not
  // swallow the text between them.
  blankMatches(masked, pattern(R"re((`+)(?!`)[\s\S]*?\1(?!`))re"));
  return masked;
}

QString inliningImageSyntax(const QString& text) {
  // A label or alternative text may hold a code span, which is blank in the masked copy; so
  // captured offsets, not captured strings, are used to read the words.
  const QString masked = maskingCode(text);
  QHash<QString, QString> definitions;
  for (auto it = pattern(R"re((?m)^ {0,3}\[([^\]]+)\]:[ \t]*(<[^>\n]+>|\S+))re").globalMatch(masked); it.hasNext();) {
    const auto match = it.next();
    const QString label = normalisedLabel(text.mid(match.capturedStart(1), match.capturedLength(1)));
    // The first definition of a label wins; later ones are ignored.
    if (!definitions.contains(label))
      definitions.insert(label, text.mid(match.capturedStart(2), match.capturedLength(2)));
  }

  std::vector<Replacement> replacements;
  // The lookahead at the end leaves an image alone whose brackets are followed by a parenthesis,
  // as it is inline already; an escaped exclamation mark starts no image.
  for (auto it = pattern(R"re((?<!\\)!\[((?:\\.|[^\]\\])*)\](?:\[([^\]]*)\])?(?!\())re").globalMatch(masked);
       it.hasNext();) {
    const auto match = it.next();
    const QString alternative = text.mid(match.capturedStart(1), match.capturedLength(1));
    // With an empty or missing second pair of brackets the alternative text is the label:
    // ![Logo][] and ![Logo] both look up "logo".
    QString label = match.capturedLength(2) > 0 ? text.mid(match.capturedStart(2), match.capturedLength(2)) : QString();
    if (label.isEmpty()) label = alternative;
    const auto definition = definitions.constFind(normalisedLabel(label));
    // Without a definition the brackets are plain text and stay as they are.
    if (definition == definitions.constEnd()) continue;
    // The destination goes in as the definition has it, angle brackets included; a title behind it
    // is not taken along.
    replacements.push_back({match.capturedStart(), match.capturedLength(),
                            QStringLiteral("![") + alternative + QStringLiteral("](") + *definition + u')'});
  }

  const QRegularExpression imgTag = pattern(R"re(<img\b[^>]*>)re");
  const QRegularExpression attribute = pattern(R"re(\b(src|srcset|alt)\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>]+)))re");
  // A picture element is matched as a whole, so its sources and its img tag become one image and
  // not several.
  for (auto it = pattern(R"re(<picture\b[^>]*>[\s\S]*?</picture\s*>|<img\b[^>]*>)re").globalMatch(masked); it.hasNext();) {
    const auto match = it.next();
    const QString piece = text.mid(match.capturedStart(), match.capturedLength());
    const auto tag = imgTag.match(piece);
    // The first img tag speaks for the whole picture. A picture without one is searched itself, so
    // the srcset of a source element can serve.
    const QString element = tag.hasMatch() ? tag.captured() : piece;
    QHash<QString, QString> attributes;
    for (auto a = attribute.globalMatch(element); a.hasNext();) {
      const auto found = a.next();
      QString value;
      // One of the three groups takes part: double-quoted, single-quoted or bare. The start offset
      // tells an empty quoted value, which counts, from a group that took no part, whose offset is
      // -1.
      for (int group = 2; group <= 4; ++group)
        if (found.capturedStart(group) >= 0) value = found.captured(group);
      attributes.insert(found.captured(1).toLower(), value);
    }
    QString location;
    if (attributes.contains(QStringLiteral("src"))) {
      location = attributes.value(QStringLiteral("src"));
    } else if (attributes.contains(QStringLiteral("srcset"))) {
      // Takes the last candidate without its width or density: "a.png 1x, b.png 2x" gives b.png.
      const QString last = attributes.value(QStringLiteral("srcset")).split(u',').last().trimmed();
      static const QRegularExpression space = pattern("\\s+");
      location = last.split(space, Qt::SkipEmptyParts).value(0);
    }
    if (location.isEmpty()) continue;
    // destinationFor decodes no entities, so these two are resolved here. A quotation mark goes in
    // percent-encoded.
    location.replace(QStringLiteral("&amp;"), QStringLiteral("&")).replace(QStringLiteral("&quot;"), QStringLiteral("%22"));
    QString alternative = attributes.value(QStringLiteral("alt"));
    // Line breaks, the Unicode ones included, become spaces, so the alternative text stays on one
    // line.
    for (QChar& c : alternative)
      if (c == u'\n' || c == u'\r' || c == QChar(0x0B) || c == QChar(0x0C) || c == QChar(0x85) ||
          c == QChar(0x2028) || c == QChar(0x2029))
        c = u' ';
    // Backslashes are doubled first; done last, this would double those just put before the
    // brackets. a[1] becomes a\[1\], which references reads as one alternative text.
    alternative.replace(u'\\', QStringLiteral("\\\\")).replace(u'[', QStringLiteral("\\[")).replace(u']', QStringLiteral("\\]"));
    // The angle brackets hold a location together that contains spaces or parentheses.
    replacements.push_back({match.capturedStart(), match.capturedLength(),
                            QStringLiteral("![") + alternative + QStringLiteral("](<") + location + QStringLiteral(">)")});
  }

  // Edits run from the last to the first, so a change of length does not shift the ranges still to
  // be edited.
  std::stable_sort(replacements.begin(), replacements.end(),
                   [](const Replacement& a, const Replacement& b) { return a.start > b.start; });
  QString result = text;
  for (const Replacement& r : replacements) {
    if (r.start + r.length > result.size()) continue;  // overlapping plans never reach past the text
    result.replace(r.start, r.length, r.text);
  }
  return result;
}

std::vector<Reference> references(const QString& text) {
  const QString masked = maskingCode(text);
  std::vector<Reference> found;
  const qsizetype size = masked.size();
  // The pattern ends just behind the opening parenthesis. The destination is scanned by hand from
  // there, because its own parentheses have to be counted.
  for (auto it = pattern(R"re((?<!!)(?<!\\)!\[(?:\\.|[^\]\\])*\]\()re").globalMatch(masked); it.hasNext();) {
    const auto match = it.next();
    qsizetype p = match.capturedEnd();
    while (p < size && (masked[p] == u' ' || masked[p] == u'\t')) ++p;
    const bool angle = p < size && masked[p] == u'<';
    if (angle) ++p;
    const qsizetype start = p;
    int depth = 0;
    bool stopped = false;
    // Without angle brackets the destination ends at a blank at depth 0 or at a parenthesis that
    // closes none of its own: in ![a](b(1).png "t") it is b(1).png. Within angle brackets the
    // closing one ends it. In both forms a backslash takes the next character with it.
    while (p < size) {
      const QChar c = masked[p];
      if (c == u'\\') {
        p += 2;
        continue;
      }
      if (angle) {
        if (c == u'>') {
          stopped = true;
          break;
        }
      } else if (c == u'(') {
        ++depth;
      } else if (c == u')') {
        if (depth == 0) {
          stopped = true;
          break;
        }
        --depth;
      } else if ((c == u' ' || c == u'\t' || c == u'\n') && depth == 0) {
        stopped = true;
        break;
      }
      ++p;
    }
    // An empty destination, or one still open at the end of the text, is no reference.
    if (!stopped || p <= start) continue;
    const qsizetype end = p;
    qsizetype q = angle ? end + 1 : end;
    while (q < size && (masked[q] == u' ' || masked[q] == u'\t')) ++q;
    // A title in quotes or parentheses is stepped over and not returned, so it stays in the note
    // when the destination is replaced. A title that is never closed rules the reference out.
    if (q < size && (masked[q] == u'"' || masked[q] == u'\'' || masked[q] == u'(')) {
      const QChar closing = masked[q] == u'(' ? QChar(u')') : masked[q];
      ++q;
      while (q < size && masked[q] != closing) q += masked[q] == u'\\' ? 2 : 1;
      if (q >= size) continue;
      ++q;
      while (q < size && (masked[q] == u' ' || masked[q] == u'\t')) ++q;
    }
    // The image is complete only with its closing parenthesis. Location and length cover the
    // destination alone, so the caller can swap it and leave the rest of the image untouched.
    if (q >= size || masked[q] != u')') continue;
    found.push_back({start, end - start, text.mid(start, end - start)});
  }
  return found;
}

namespace {

// Files with these extensions are stored under their own name and without conversion; the others
// are to become PNG.
const std::set<std::string> kKeptExtensions = {"png", "jpg",  "jpeg", "gif", "webp", "heic",
                                               "heif", "tif", "tiff", "bmp", "ico",  "svg"};

// std::tolower is undefined for negative values, which the bytes of a UTF-8 name are where char is
// signed; hence the unsigned parameter.
std::string lowerExtension(const std::string& name) {
  std::string extension = ManagedFileNaming::pathExtension(name);
  std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return std::tolower(c); });
  return extension;
}

// The text of a filesystem_error may name paths too. Just the message of its code is taken, as it
// ends up in the job file.
std::string describe(const std::exception& error) {
  if (const auto* file = dynamic_cast<const fs::filesystem_error*>(&error)) return file->code().message();
  return error.what();
}

// One running import: its caches and the paths taken in the image folder.
struct Import {
  // Relative destinations start from the folder of this original, not from that of the copy.
  fs::path importedFrom;
  fs::path noteURL;
  fs::path imageFolder;
  // First by destination as written, then by resolved location: a.png and ./a.png are two entries
  // here and one in locationCache, so both get the same stored copy.
  std::map<QString, QString> rawCache;
  std::map<QString, QString> locationCache;
  // Full paths already promised to a picture, whose file need not be on disk yet.
  std::set<std::string> reserved;

  struct Location {
    bool isFile = false;
    fs::path path;   // files
    QString text;    // remote and data: locations as written
    QString scheme;
  };

  Location resolve(const QString& t) const {
    // Has to come first: //host/a.png has no scheme and would pass for an absolute path below. It
    // is read as https.
    if (t.startsWith(QStringLiteral("//"))) {
      const QUrl url(QStringLiteral("https:") + t, QUrl::StrictMode);
      if (url.isValid() && !url.host().isEmpty()) return {false, {}, QStringLiteral("https:") + t, QStringLiteral("https")};
      return {true, importedFrom, {}, QStringLiteral("file")};
    }
    // A valid URL with a scheme is taken as such; anything else, "pictures/a b.png" for one, is a
    // path.
    const QUrl url(t, QUrl::StrictMode);
    if (url.isValid() && !url.scheme().isEmpty()) {
      if (url.isLocalFile()) return {true, fs::path(url.toLocalFile().toStdString()).lexically_normal(), {}, QStringLiteral("file")};
      return {false, {}, t, url.scheme()};
    }
    // Percent-decoding that does not give UTF-8 text leaves the destination as written.
    const QByteArray decoded = QByteArray::fromPercentEncoding(t.toUtf8());
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom);
    QString p = decoder.decode(decoded);
    if (p.isEmpty() || decoder.hasError()) p = t;
    // Only a tilde written as such means the home folder; "%7E" is a folder named "~" beside the note.
    if (t.startsWith(u'~')) p = QDir::homePath() + p.mid(1);
    fs::path path(p.toStdString());
    if (!path.is_absolute()) path = importedFrom.parent_path() / path;
    return {true, path.lexically_normal(), {}, QStringLiteral("file")};
  }

  QString destinationFor(const QString& raw) {
    if (auto cached = rawCache.find(raw); cached != rawCache.end()) return cached->second;
    static const QRegularExpression escaped(QStringLiteral(R"re(\\([!-/:-@\[-`{-~]))re"));
    QString t = raw;
    // Backslash escapes of ASCII punctuation are undone before the location is read: a\(1\).png
    // means a(1).png.
    t.replace(escaped, QStringLiteral("\\1"));
    const Location location = resolve(t);

    fs::path resolvedFile;
    QString key;
    if (location.isFile) {
      std::error_code error;
      // Resolves links but accepts a path whose end does not exist, so a missing image gets a key
      // as well; reading it then fails below and the job records that.
      resolvedFile = fs::weakly_canonical(location.path, error);
      if (error) resolvedFile = location.path;
      // One string serves as cache key and as the job's source, so it is a fully encoded URL that
      // the downloader can parse.
      key = QUrl::fromLocalFile(QString::fromStdString(resolvedFile.string())).toString(QUrl::FullyEncoded);
    } else {
      key = location.text;
    }
    if (auto cached = locationCache.find(key); cached != locationCache.end()) {
      rawCache[raw] = cached->second;
      return cached->second;
    }
    // A picture that already lies in the image folder needs no copy and no job, just its path from
    // the note.
    if (location.isFile && location.path.parent_path().lexically_normal() == imageFolder.lexically_normal()) {
      std::error_code error;
      if (fs::exists(location.path, error))
        return QString::fromStdString(MarkdownDocumentParser::relativePath(noteURL, location.path));
    }

    const bool isData = location.scheme == u"data";
    std::string lastComponent;
    if (location.isFile) lastComponent = location.path.filename().string();
    else if (!isData) lastComponent = QUrl(location.text).fileName().toStdString();
    const bool kept = !isData && kKeptExtensions.contains(lowerExtension(lastComponent));
    std::string localName = "image.png";
    if (!isData) {
      // An extension that is not kept stays in front of the new one: photo.xyz becomes
      // photo.xyz.png. A location without a file name starts from "image".
      localName = lastComponent.empty() ? "image" : lastComponent;
      if (!kept) localName += ".png";
    }
    const fs::path destination = ManagedFileNaming::availableURL(localName, imageFolder, false, reserved);
    // Reserved at once, since a waiting or failed picture has no file that would keep the next one
    // from taking the same name.
    reserved.insert(destination.string());

    MarkdownImageImportJob job;
    job.source = key.toStdString();
    job.filename = destination.filename().string();
    job.phase = Phase::waiting;
    job.convertToPNG = !kept;
    job.local = location.isFile;
    if (location.isFile || isData) {
      // A picture that cannot be read or stored fails alone: its job notes the reason and the
      // import goes on with the others.
      try {
        QByteArray bytes;
        if (isData) {
          bytes = MarkdownImageImport::dataURLContents(t.toStdString());
        } else {
          std::error_code error;
          const auto status = fs::status(resolvedFile, error);
          if (error) throw fs::filesystem_error("cannot read the image", resolvedFile, error);
          // Folders, pipes and devices are refused before opening; reading a pipe could block.
          if (status.type() != fs::file_type::regular) throw MarkdownImageImport::ImportError();
          // Asked before reading, so that an oversized file is not loaded into memory.
          const auto size = fs::file_size(resolvedFile, error);
          if (!error && size > std::uintmax_t(MarkdownImageImport::kLargestImageBytes))
            throw MarkdownImageImport::ImportError();
          QFile file(QString::fromStdString(resolvedFile.string()));
          if (!file.open(QIODevice::ReadOnly))
            throw fs::filesystem_error(file.errorString().toStdString(), resolvedFile,
                                       std::make_error_code(std::errc::io_error));
          bytes = file.readAll();
        }
        // SVG bytes under an extension that is not kept, or in a data location, are not written
        // here: the job stays waiting and the downloader renders them. A file named .svg is stored
        // as it is.
        if (kept || !MarkdownImageImport::isSVG(bytes)) {
          MarkdownImageImport::writeImage(bytes, destination, !kept);
          job.phase = Phase::complete;
        } else if (location.isFile) {
          // Rasterised later by the downloader, which copies only files chosen in this run.
          MarkdownImageDownloads::shared().allowLocalSource(resolvedFile);
        }
      } catch (const std::exception& error) {
        job.phase = Phase::failed;
        job.error = describe(error);
      }
    }
    // Stands outside the try block: a job file that cannot be written ends the import, before the
    // note is rewritten.
    job.save(imageFolder);
    const QString replacement = QString::fromStdString(MarkdownDocumentParser::relativePath(noteURL, destination));
    // The note points at the copy even while it is waiting or has failed; a repeated reference
    // gets the same path without a second attempt.
    rawCache[raw] = replacement;
    locationCache[key] = replacement;
    return replacement;
  }
};

}  // namespace

void importImages(const fs::path& importedFrom, const fs::path& noteURL) {
  // The name of the imported file decides whether to act; the text is then read from the copy.
  const std::string extension = lowerExtension(importedFrom.filename().string());
  if (extension != "md" && extension != "markdown" && extension != "mdown") return;
  QFile file(QString::fromStdString(noteURL.string()));
  if (!file.open(QIODevice::ReadOnly))
    throw fs::filesystem_error(file.errorString().toStdString(), noteURL, std::make_error_code(std::errc::io_error));
  const QByteArray bytes = file.readAll();
  // A byte-order mark is part of the text: kept, so that the rewritten note starts as the file did.
  QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom);
  const QString original = decoder.decode(bytes);
  if (decoder.hasError())
    throw fs::filesystem_error("the note is not UTF-8 text", noteURL, std::make_error_code(std::errc::illegal_byte_sequence));
  const QString inlined = inliningImageSyntax(original);
  auto found = references(inlined);
  // Returns before the folder is made, so a note without images gets none.
  if (found.empty()) return;

  const fs::path noteFolder = noteURL.parent_path();
  const std::string stem = noteURL.filename().string().substr(
      0, noteURL.filename().string().size() - (noteURL.has_extension() ? noteURL.extension().string().size() : 0));
  const std::string folderName = ManagedFileNaming::sanitizedComponent(stem, "Untitled", 210) + ".files";
  fs::path imageFolder;
  // symlink_status does not follow links, so an existing folder is used again if it is a real
  // directory; a link or a file of that name leads to another name below.
  if (const auto existing = ManagedFileNaming::existingEntry(folderName, noteFolder)) {
    std::error_code error;
    const auto status = fs::symlink_status(*existing, error);
    if (!error && status.type() == fs::file_type::directory) imageFolder = *existing;
  }
  if (imageFolder.empty()) {
    imageFolder = ManagedFileNaming::availableURL(folderName, noteFolder, true);
    std::error_code error;
    // create_directory returns false without an error when the directory is already there; that
    // case is reported as file_exists.
    if (!fs::create_directory(imageFolder, error) || error)
      throw fs::filesystem_error("cannot create the image folder", imageFolder,
                                 error ? error : std::make_error_code(std::errc::file_exists));
  }

  Import import{importedFrom, noteURL, imageFolder, {}, {}, {}};
  std::error_code error;
  // Names promised by job files of earlier imports are reserved too, as their pictures may still
  // be waiting.
  for (fs::directory_iterator it(imageFolder, error); !error && it != fs::directory_iterator(); it.increment(error)) {
    if (!MarkdownImageImportJob::isJobFileName(it->path().filename().string())) continue;
    if (const auto job = MarkdownImageImportJob::load(it->path())) import.reserved.insert((imageFolder / job->filename).string());
  }

  // Works backwards so that earlier offsets stay valid. Names are therefore handed out backwards
  // too: of two different pictures called a.png, the later one in the text asks first.
  QString rewritten = inlined;
  for (auto it = found.rbegin(); it != found.rend(); ++it)
    rewritten.replace(it->location, it->length, import.destinationFor(it->raw));
  // QSaveFile replaces the note at commit, so a failed write leaves the old text whole.
  if (rewritten != original) {
    QSaveFile out(QString::fromStdString(noteURL.string()));
    const QByteArray encoded = rewritten.toUtf8();
    if (!out.open(QIODevice::WriteOnly) || out.write(encoded) != encoded.size() || !out.commit())
      throw fs::filesystem_error(out.errorString().toStdString(), noteURL, std::make_error_code(std::errc::io_error));
  }
  // Comes last, so the downloader is told once the jobs are saved and the note is written.
  MarkdownImageDownloads::shared().enqueue(imageFolder);
}

namespace {
// Whether a JPEG stream runs through its scans to the end-of-image marker. The JPEG reader fills a scan that
// was cut off with grey and reports success, so a truncated file would pass the decode below.
bool jpegReachesItsEnd(const uchar* bytes, qint64 size) {
  if (size < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8) return false;
  qint64 i = 2;
  bool scanned = false;
  while (i + 1 < size) {
    if (bytes[i] != 0xFF) {  // entropy-coded data of a scan
      ++i;
      continue;
    }
    const uchar marker = bytes[i + 1];
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    // A stuffed zero, a restart marker or another marker without a length.
    if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {
      i += 2;
      continue;
    }
    // The end marker counts only after a scan has begun; headers alone are not a picture.
    if (marker == 0xD9) return scanned;
    if (i + 3 >= size) return false;
    // The length is big-endian and includes its own two bytes: FF E0 00 10 gives 16, and i moves
    // on by 18 to the next marker. A value below 2 is therefore invalid.
    const int length = (bytes[i + 2] << 8) | bytes[i + 3];
    if (length < 2) return false;
    // Segments are skipped whole, so a thumbnail's own end marker inside its metadata does not count.
    i += 2 + length;
    if (marker == 0xDA) scanned = true;
  }
  return false;
}

// The image readers' check that a picture offered for a note decodes (HEIC and HEIF the store decodes itself).
bool decodesThumbnail(const fs::path& file, std::string_view type) {
  if (type == "jpeg") {
    QFile stream(QString::fromStdString(file.string()));
    if (!stream.open(QIODevice::ReadOnly)) return false;
    const qint64 size = stream.size();
    // An empty file cannot be mapped and is refused. The mapping lasts while stream is open, which
    // covers the walk.
    const uchar* bytes = size > 0 ? stream.map(0, size) : nullptr;
    if (!bytes || !jpegReachesItsEnd(bytes, size)) return false;
  }
  QImageReader reader(QString::fromStdString(file.string()), QByteArray(type.data(), qsizetype(type.size())));
  // Ties the reader to the given type, so a file whose content is of another format is refused and
  // not read as what it is.
  reader.setDecideFormatFromContent(false);
  const QSize size = reader.size();
  if (size.isEmpty()) return false;
  // The first picture, at most 256 px on its long side: a truncated file fails here.
  const double scale = std::min(256.0 / std::max(size.width(), size.height()), 1.0);
  // Keeps each side at 1 px or more: 4000 x 10 gives a scale of 0.064, and the height of 0.64
  // would be cut to 0.
  reader.setScaledSize(QSize(std::max(1, int(size.width() * scale)), std::max(1, int(size.height() * scale))));
  return !reader.read().isNull();
}
}  // namespace

// The store calls these functions later. The lambda asks for the shared downloader when it runs,
// so installing does not create it.
void installVaultServices() {
  setImageThumbnailDecoder(&decodesThumbnail);
  VaultStore::setMarkdownNoteImageImporter(&importImages);
  VaultStore::setPendingImageDownloadResumer([](const fs::path& files) { MarkdownImageDownloads::shared().resumeAll(files); });
}

}  // namespace tessaril::markdown::ImportedMarkdownImages
