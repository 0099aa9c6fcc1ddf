#pragma once

#include <cstdint>
#include <stop_token>
#include <string>

#include "localization/L10n.hpp"
#include "extraction/DocumentParsing.hpp"

namespace tessaril {
class VaultStore;
}

namespace tessaril::extraction {

// The one entry through which the processing queue gets text out of a file: looks the item up, picks the
// parser by extension, skips an unchanged file whose stored result is current, records a parser run,
// runs the parser and stores the result, the failure or the cancellation.
class NativeDocumentPipeline {
public:
    class PipelineError : public TessarilLocalizedError {
    public:
        enum class Case { unsupportedType, noExtractableText };
        static PipelineError unsupportedType(std::string fileExtension) {
            return PipelineError(Case::unsupportedType, std::move(fileExtension));
        }
        static PipelineError noExtractableText() { return PipelineError(Case::noExtractableText, {}); }
        Case errorCase() const { return case_; }
        const std::string& fileExtension() const { return extension_; }
        std::string localizedDescription() const override;

    private:
        PipelineError(Case errorCase, std::string extension) : case_(errorCase), extension_(std::move(extension)) {}
        Case case_;
        std::string extension_;
    };

    NativeDocumentPipeline(VaultStore& store, DocumentParserRegistry registry)
        : store_(store), registry_(std::move(registry)) {}

    // Parses one item version. Returns when a document was stored or the stored one is current; throws the
    // store's error, platform::CancellationError, PipelineError or the parser's error otherwise (after
    // recording a started run as failed or cancelled). Holds no state between calls, so several items may be
    // parsed at once from different threads; call it off the main thread.
    void parse(const std::string& itemID, std::int64_t contentVersion, const std::stop_token& stop = {});

    const DocumentParserRegistry& registry() const { return registry_; }

private:
    bool storedResultIsCurrent(const VaultItem& item, const DocumentParser& parser, const std::filesystem::path& file);

    VaultStore& store_;
    DocumentParserRegistry registry_;
};

}  // namespace tessaril::extraction
