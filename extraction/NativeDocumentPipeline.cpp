/*
 * Takes one item version from the store to a stored parse result. parse checks the version, picks
 * a parser and may return early when storedResultIsCurrent finds a matching result; otherwise it
 * starts a run in the store, whose id ties progress, completion, cancellation and failure
 * together. Problems found before the run starts are thrown without a run to record them in. The
 * parse context is built anew for each call.
 */
#include "extraction/NativeDocumentPipeline.hpp"

#include <nlohmann/json.hpp>

#include "extraction/ContentHash.hpp"
#include "extraction/RecognizedPageCache.hpp"
#include "extraction/TextQuality.hpp"
#include "extraction/TextSupport.hpp"
#include "platform/Errors.hpp"
#include "platform/Log.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril::extraction {

std::string NativeDocumentPipeline::PipelineError::localizedDescription() const {
    const std::string code = L10n::currentLanguageCode();
    if (case_ == Case::unsupportedType)
        return L10n::fillPlaceholders(L10n::localizedTemplate("file.unsupportedType", code, {extension_}), {extension_});
    return L10n::localizedString("没有从文件中提取到可用于摘要或搜索的文字。", code);
}

// True only when parser kind, parser version, quality policy and file hash all match the stored
// result. The hash comes last because it needs the file itself read; the tests before it use only
// the stored record.
bool NativeDocumentPipeline::storedResultIsCurrent(const VaultItem& item, const DocumentParser& parser,
                                                   const std::filesystem::path& file) {
    // A database error on this read ends the call; anything after it only sends the item to a new parse.
    const auto stored = store_.fetchParsedDocument(item.id, item.contentVersion);
    if (!stored) return false;
    try {
        if (stored->parserKind != parser.kind() || stored->parserVersion != parser.version()) return false;
        if (!stored->structuredJSON || !text::isValidUTF8(*stored->structuredJSON)) return false;
        // With exceptions turned off, broken JSON comes back as a discarded value, which the next
        // test turns into a new parse.
        const auto object = nlohmann::json::parse(*stored->structuredJSON, nullptr, false);
        if (object.is_discarded() || !object.is_object() || object.empty()) return false;
        const auto policy = object.find("policy");
        if (policy == object.end() || !policy->is_string() ||
            policy->get<std::string>() != qualityPolicyVersion(item.fileExtension))
            return false;
        const auto hash = object.find("file_sha256");
        if (hash == object.end() || !hash->is_string()) return false;
        return hash->get<std::string>() == fileSHA256Hex(file);
    } catch (const std::exception&) {
        return false;
    }
}

void NativeDocumentPipeline::parse(const std::string& itemID, std::int64_t contentVersion,
                                   const std::stop_token& stop) {
    const VaultItem item = store_.fetchItem(itemID);
    // The item has moved on from the version the caller named, so the job ends as cancelled and no
    // text is stored under an old version.
    if (item.contentVersion != contentVersion) throw platform::CancellationError();
    const auto parser = registry_.parser(item.fileExtension);
    if (!parser) throw PipelineError::unsupportedType(item.fileExtension);
    const std::filesystem::path file = store_.itemFileURL(itemID);

    const std::string& extension = item.fileExtension;
    // Only these types are tested for a current result; a file of another type is parsed on each
    // call.
    if (extension == "pdf" || extension == "doc" || extension == "docx" || extension == "pages" ||
        extension == "numbers") {
        if (storedResultIsCurrent(item, *parser, file)) return;
    }

    const std::string runID = store_.startParserRun(item.id, contentVersion, parser->kind(), parser->version());

    ParseContext context;
    context.stop = stop;
    if (parser->reportsPageProgress()) {
        // Pages recognised by a parse that ran out of time are kept here and not recognised again.
        auto cache = std::make_shared<RecognizedPageCache>(store_.metadataURL() / "parser-cache" / "recognized-pages");
        cache->pruneOlderThan(std::chrono::hours(24 * 14));
        context.recognizedPages = std::move(cache);
        context.pageProgress = [this, runID](const std::string& stage, int page, int total) {
            try {
                const std::string code = L10n::currentLanguageCode();
                const std::vector<std::string> arguments{stage, std::to_string(page), std::to_string(total)};
                const std::string message =
                    L10n::fillPlaceholders(L10n::localizedTemplate("file.parsingPages", code, arguments), arguments);
                store_.setParserFallbackReason(message, runID);
            } catch (const std::exception&) {
                // A progress text that cannot be written is only a missed update.
            }
        };
    }

    try {
        DocumentParseOutput output = parser->parse(item, file, context);
        // An image may hold no words, so blank text from the image parser is stored as a result.
        // For the others the error is thrown inside the try, so the handler below records the run
        // as failed.
        if (parser->kind() != "vision_image_ocr" &&
            text::trimWhitespaceAndNewlines(output.document.plainText).empty())
            throw PipelineError::noExtractableText();
        store_.completeParserRun(output.document, runID, output.fallbackReason);
    } catch (const platform::CancellationError&) {
        try {
            // A failure to record the cancellation is only logged, so the caller still gets
            // CancellationError.
            store_.cancelParserRun(runID, item.id);
        } catch (const std::exception& error) {
            platform::log(platform::LogLevel::error, "extraction",
                          std::string("Tessaril: the cancelled parser run could not be recorded: ") + error.what());
        }
        throw platform::CancellationError();
    } catch (const std::exception& error) {
        try {
            store_.failParserRun(runID, item.id, "native_parse_failed", L10n::userMessage(error));
        } catch (const std::exception& writeError) {
            platform::log(platform::LogLevel::error, "extraction",
                          std::string("Tessaril: the failed parser run could not be recorded: ") + writeError.what());
        }
        // The inner handler has ended by now, so this rethrows the parse error, not an error from
        // recording it.
        throw;
    }
}

}  // namespace tessaril::extraction
