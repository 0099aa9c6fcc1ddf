/*
 * Turns an image job into a compact JSON record and back, and derives the job file's name from the
 * image's name. Saving encodes the record and commits it as one file. Loading checks the size,
 * reads the bytes and passes them to the decoder, which yields a job when the required fields are
 * present with the right types. Writing and parsing share one set of phase words.
 */
#include "markdown/images/import/MarkdownImageImportJob.hpp"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

namespace tessaril::markdown {

namespace fs = std::filesystem;

namespace {
constexpr const char* kPrefix = ".tessaril-image-";

// Inverse of phaseName, found by trying the listed phases. A new phase must join this list too, or
// jobs saved with it no longer decode.
std::optional<MarkdownImageImportJob::Phase> phaseNamed(const QString& name) {
  using Phase = MarkdownImageImportJob::Phase;
  for (Phase phase : {Phase::waiting, Phase::downloading, Phase::failed, Phase::complete})
    if (name == QLatin1String(MarkdownImageImportJob::phaseName(phase))) return phase;
  return std::nullopt;
}
}  // namespace

const char* MarkdownImageImportJob::phaseName(Phase phase) {
  switch (phase) {
    case Phase::waiting: return "waiting";
    case Phase::downloading: return "downloading";
    case Phase::failed: return "failed";
    case Phase::complete: return "complete";
  }
  return "waiting";
}

fs::path MarkdownImageImportJob::manifestURL(const fs::path& imageURL) {
  const std::string name = imageURL.filename().string();
  // Hashing keeps the job name at 85 characters (16 + 64 + 5) however long the image name is.
  // Names differing in letter case get different job files.
  const QByteArray digest =
      QCryptographicHash::hash(QByteArray::fromStdString(name), QCryptographicHash::Sha256).toHex();
  return imageURL.parent_path() / (std::string(kPrefix) + digest.toStdString() + ".json");
}

bool MarkdownImageImportJob::isJobFileName(const std::string& name) {
  if (name.rfind(kPrefix, 0) != 0) return false;
  // The extension separates jobs from the ".part" files that writeImage creates under the same
  // prefix. The digest itself is not checked.
  const auto dot = name.rfind('.');
  return dot != std::string::npos && dot != 0 && dot + 1 < name.size() && name.substr(dot + 1) == "json";
}

QByteArray MarkdownImageImportJob::encoded() const {
  QJsonObject object;
  object.insert(QStringLiteral("source"), QString::fromStdString(source));
  object.insert(QStringLiteral("filename"), QString::fromStdString(filename));
  object.insert(QStringLiteral("phase"), QString::fromLatin1(phaseName(phase)));
  if (error) object.insert(QStringLiteral("error"), QString::fromStdString(*error));
  object.insert(QStringLiteral("convertToPNG"), convertToPNG);
  object.insert(QStringLiteral("local"), local);
  return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<MarkdownImageImportJob> MarkdownImageImportJob::decode(const QByteArray& bytes) {
  QJsonParseError parseError;
  const QJsonDocument json = QJsonDocument::fromJson(bytes, &parseError);
  if (parseError.error != QJsonParseError::NoError || !json.isObject()) return std::nullopt;
  const QJsonObject object = json.object();
  const auto source = object.value(QStringLiteral("source"));
  const auto filename = object.value(QStringLiteral("filename"));
  const auto phase = object.value(QStringLiteral("phase"));
  const auto convert = object.value(QStringLiteral("convertToPNG"));
  const auto local = object.value(QStringLiteral("local"));
  // A missing key reads as an undefined value, so these tests refuse absent fields as well as
  // wrongly typed ones.
  if (!source.isString() || !filename.isString() || !phase.isString() || !convert.isBool() || !local.isBool())
    return std::nullopt;
  const auto parsedPhase = phaseNamed(phase.toString());
  if (!parsedPhase) return std::nullopt;
  MarkdownImageImportJob job;
  job.source = source.toString().toStdString();
  job.filename = filename.toString().toStdString();
  job.phase = *parsedPhase;
  // An absent or null error means none; another type rejects the whole record.
  const auto error = object.value(QStringLiteral("error"));
  if (error.isString()) job.error = error.toString().toStdString();
  else if (!error.isUndefined() && !error.isNull()) return std::nullopt;
  job.convertToPNG = convert.toBool();
  job.local = local.toBool();
  return job;
}

std::optional<MarkdownImageImportJob> MarkdownImageImportJob::load(const fs::path& jobFile) {
  QFile file(QString::fromStdString(jobFile.string()));
  // The size is tested before reading, so an oversized file is not pulled into memory.
  if (!file.open(QIODevice::ReadOnly) || file.size() > largestFileBytes) return std::nullopt;
  return decode(file.readAll());
}

void MarkdownImageImportJob::save(const fs::path& folder) const {
  const fs::path jobFile = manifestURL(folder / filename);
  // Readers see the old record or the new one, since the target is replaced at commit. The folder
  // must already exist.
  QSaveFile file(QString::fromStdString(jobFile.string()));
  const QByteArray bytes = encoded();
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
    throw fs::filesystem_error(file.errorString().toStdString(), jobFile,
                               std::make_error_code(std::errc::io_error));
}

}  // namespace tessaril::markdown
