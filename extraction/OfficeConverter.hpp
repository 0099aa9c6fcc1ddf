#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "localization/L10n.hpp"

// The headless office converter (LibreOffice's soffice): where it is, how one conversion is run, and the
// PDF renderings kept in a content-addressed cache. Every run gets a private folder (mkdtemp, 0700) with a
// throw-away profile, starts soffice with an argument vector in its own process group, and on a time-out or
// a cancellation ends the whole group (SIGTERM, SIGKILL after 5 s), so no soffice.bin outlives the run;
// the run folder is removed on every way out.
namespace tessaril::extraction {

// The converter executable: the first of `officeConverterCandidates()` that is an executable file.
// Searched anew on every call, so a converter installed while the app runs is found on the next one.
std::optional<std::filesystem::path> locateSofficeExecutable();

// Where a converter may be, in order: TESSARIL_SOFFICE_PATH; one shipped in the resource folder, when there
// is one ("libreoffice/program/soffice"); the distribution's own install (usr/lib/libreoffice/program/soffice);
// LibreOffice's own packages under opt ("libreoffice<version>", newest first, then an unversioned
// "libreoffice"), then its development builds ("libreofficedev<version>") alike; then "soffice" in each PATH
// folder. The fixed places lie under `systemRoot`. Nothing is checked here.
std::vector<std::filesystem::path> officeConverterCandidates(const std::filesystem::path& systemRoot);

// The root the lookup finds the fixed install places under ("/"; tests point it at a folder of their own).
std::filesystem::path officeConverterSystemRoot();
void setOfficeConverterSystemRoot(const std::filesystem::path& root);

// Homebrew's fontconfig file under that root ("/opt/homebrew/etc/fonts/fonts.conf"): a PDF rendering run is
// given it as FONTCONFIG_FILE when it is there and the app's environment names none.
std::filesystem::path homebrewFontconfigFile();

// How long one conversion may run (60 s; tests shorten it).
std::chrono::milliseconds officeConverterTimeLimit();
void setOfficeConverterTimeLimit(std::chrono::milliseconds limit);

// How one run is bounded: its time limit (none: `officeConverterTimeLimit()`) and how often the wait looks at
// the converter, the time limit and the stop request.
struct OfficeRunLimits {
    std::optional<std::chrono::milliseconds> timeLimit;
    std::chrono::milliseconds pollInterval{100};
};

// One converter run in a fresh run folder named `folderPrefix` + an upper-case UUID (with "profile",
// "output" and optionally "font-cache"); the run folder is removed before it returns; the output bytes (when
// the converter exited cleanly and wrote the expected file, at most `outputLimit` bytes) are returned.
struct OfficeConversion {
    bool exitedCleanly = false;
    std::optional<std::string> output;  // nothing when the expected file is missing
};
OfficeConversion convertWithOffice(const std::filesystem::path& executable, const std::filesystem::path& document,
                                   const std::string& target, const std::string& outputExtension,
                                   const std::string& folderPrefix, bool withFontCache, const std::stop_token& stop,
                                   std::uint64_t outputLimit = 512ull * 1024 * 1024, const OfficeRunLimits& limits = {});
// The same run for an output of any size: instead of being read, the expected file is handed to `takeOutput`
// while the run folder still holds it (the run folder goes after it returns, also when it throws). Returns
// whether the converter exited cleanly; `takeOutput` is called only then, and only when the file is there.
bool convertWithOffice(const std::filesystem::path& executable, const std::filesystem::path& document,
                       const std::string& target, const std::string& outputExtension, const std::string& folderPrefix,
                       bool withFontCache, const std::stop_token& stop,
                       const std::function<void(const std::filesystem::path& output)>& takeOutput,
                       const OfficeRunLimits& limits = {});

// Puts the file `from` at the new name `to`, readable by its user only: a rename where both lie on one file
// system, else a copy in pieces that is flushed to disk (a failed copy leaves no `to`). Throws filesystem_error.
void movePrivately(const std::filesystem::path& from, const std::filesystem::path& to);

// Converted text for the Word parser (XHTML or plain text): the bytes of the file the converter wrote.
// Throws WordDocumentParser's noBody when there is no converter or it fails or times out,
// platform::CancellationError, or the read error of a missing output.
std::string officeConvertedData(const std::filesystem::path& document, const std::string& target,
                                const std::string& outputExtension, const std::stop_token& stop = {});

// PDF renderings of office documents, cached by path, size, modification time, converter, filter and
// content hash.
class WordPDFPreviewConverter {
public:
    class Failure : public TessarilLocalizedError {
    public:
        enum class Case { converterUnavailable, conversionFailed };
        explicit Failure(Case errorCase) : case_(errorCase) {}
        Case errorCase() const { return case_; }
        std::string localizedDescription() const override;

    private:
        Case case_;
    };

    // The cached PDF (with at least one page) of the document; converts when the cache has none. A cached PDF
    // serves for as long as the document's path, size, modification time and bytes, the converter and the
    // filter are unchanged; converted files are kept, never removed by the converter.
    static std::filesystem::path convertedPDF(const std::filesystem::path& documentURL,
                                              const std::string& cacheFolderName, const std::string& filter,
                                              const std::stop_token& stop = {});
    // The cache folder: <caches>/Tessaril/<name>.
    static std::filesystem::path cacheFolder(const std::string& cacheFolderName);
};

// The converter's filter for a workbook's layout: every sheet on one page.
inline constexpr const char* spreadsheetLayoutFilter = R"(pdf:calc_pdf_Export:{"SinglePageSheets":{"type":"boolean","value":"true"}})";

// A file URL for a local path (percent-encoded; a folder URL ends in "/").
std::string fileURLString(const std::filesystem::path& path, bool directory);

}  // namespace tessaril::extraction
