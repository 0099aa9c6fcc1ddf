/*
 * Keeps page recognitions on disk as one JSON record per page, in a folder named after the file's
 * hash. Each record carries a stamp of the recognition settings, and load treats a record with a
 * different stamp as absent, so changed settings lead to a fresh recognition. Failures to read
 * count as misses and failures to write are logged, which leaves the cache optional for its
 * callers.
 */
#include "extraction/RecognizedPageCache.hpp"

#include <system_error>

#include <nlohmann/json.hpp>
#include <tesseract/baseapi.h>

#include "extraction/DocumentParsing.hpp"
#include "extraction/PdfDocumentParser.hpp"
#include "platform/AtomicFile.hpp"
#include "platform/Log.hpp"
#include "platform/PrivateFolders.hpp"

namespace tessaril::extraction {
namespace fs = std::filesystem;

namespace {

// Accepts exactly 64 lowercase hex digits. This keeps separators and ".." out of the paths built
// from the hash, and keeps discard and pruneOlderThan to folders named this way.
bool isHashName(const std::string& hash) {
    if (hash.size() != 64) return false;
    for (char c : hash)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

// The stamp is compared as a whole, so a new library version, image size or language set retires
// older records. The last part is a literal that nothing updates by itself.
std::string RecognizedPageCache::recognizerStamp() {
    return std::string("tesseract ") + tesseract::TessBaseAPI::Version() + "; " + std::to_string(recognitionImageWidth) +
           "x" + std::to_string(recognitionImageHeight) + "; " + recognitionLanguages() + "; script-vote-v1";
}

std::optional<fs::path> RecognizedPageCache::pageFile(const std::string& fileHash, int pageIndex) const {
    if (!isHashName(fileHash) || pageIndex < 0) return std::nullopt;
    return folder_ / fileHash / (std::to_string(pageIndex) + ".json");
}

std::optional<PageRecognition> RecognizedPageCache::load(const std::string& fileHash, int pageIndex) const {
    const auto file = pageFile(fileHash, pageIndex);
    if (!file) return std::nullopt;
    std::error_code error;
    if (!fs::is_regular_file(*file, error)) return std::nullopt;
    try {
        // With exceptions off, malformed JSON becomes a discarded value that fails the is_object
        // test. A field of the wrong type still throws from value() and ends in the catch below.
        const auto record = nlohmann::json::parse(readFileBytes(*file, maximumRecordBytes), nullptr, false);
        if (!record.is_object() || record.value("recognizer", "") != recognizerStamp()) return std::nullopt;
        const auto script = recognitionScriptFromCode(record.value("script", ""));
        const auto lines = record.find("lines");
        if (!script || lines == record.end() || !lines->is_array()) return std::nullopt;
        PageRecognition recognition;
        recognition.script = *script;
        for (const auto& line : *lines) {
            // One bad line rejects the whole record, so a caller never gets part of a page. An
            // empty list is valid and returns a recognition without observations.
            if (!line.is_object() || !line.contains("text") || !line["text"].is_string() ||
                !line.contains("confidence") || !line["confidence"].is_number())
                return std::nullopt;
            recognition.observations.push_back({line["text"].get<std::string>(), line["confidence"].get<float>()});
        }
        return recognition;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void RecognizedPageCache::store(const std::string& fileHash, int pageIndex, const PageRecognition& recognition) const {
    const auto file = pageFile(fileHash, pageIndex);
    if (!file) return;
    nlohmann::json lines = nlohmann::json::array();
    for (const auto& observation : recognition.observations)
        lines.push_back({{"text", observation.text}, {"confidence", observation.confidence}});
    const nlohmann::json record = {
        {"recognizer", recognizerStamp()}, {"script", scriptCode(recognition.script)}, {"lines", lines}};
    try {
        platform::makePrivateFolder(file->parent_path());
        platform::writeFileAtomically(*file, compactJSON(record), platform::privateFileMode);
    } catch (const std::exception& error) {
        platform::log(platform::LogLevel::error, "extraction",
                      std::string("Tessaril: a recognised page could not be kept: ") + error.what());
    }
}

void RecognizedPageCache::discard(const std::string& fileHash) const {
    if (!isHashName(fileHash)) return;
    std::error_code error;
    fs::remove_all(folder_ / fileHash, error);
}

// Age is taken from the hash folder's own modification time, which reading a page does not renew.
// All pages of a file therefore go together.
void RecognizedPageCache::pruneOlderThan(std::chrono::hours age) const {
    std::error_code error;
    const auto cutoff = fs::file_time_type::clock::now() - age;
    // A missing cache folder sets the error and the loop never starts. Time and removal errors
    // have their own codes, so one stubborn folder does not end the sweep.
    for (fs::directory_iterator it(folder_, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!isHashName(name)) continue;
        std::error_code timeError;
        const auto written = fs::last_write_time(it->path(), timeError);
        if (!timeError && written < cutoff) {
            std::error_code removeError;
            fs::remove_all(it->path(), removeError);
        }
    }
}

}  // namespace tessaril::extraction
