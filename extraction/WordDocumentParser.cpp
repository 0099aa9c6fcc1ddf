/*
 * Gets the body of a Word file by several routes and keeps the best result. parse gathers
 * candidates in a fixed order: XHTML from the office converter, then plain text and direct OOXML
 * reading when the earlier ones are not sound, and then a PDF rendering read page by page with
 * text recognition for weak pages. Each candidate is a list of blocks that is joined to one text
 * and measured, and choose picks among them by length, soundness and agreement. A route that fails
 * only leaves its candidate out; parse fails when none can be chosen.
 */
#include "extraction/WordDocumentParser.hpp"

#include <algorithm>
#include <functional>

#include <pugixml.hpp>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "extraction/ContentHash.hpp"
#include "extraction/OfficeConverter.hpp"
#include "extraction/OoxmlDocumentParser.hpp"
#include "extraction/PageAnalysis.hpp"
#include "extraction/PdfDocumentParser.hpp"
#include "extraction/PdfSupport.hpp"
#include "extraction/TextSupport.hpp"
#include "platform/Errors.hpp"

namespace tessaril::extraction {
namespace {

// An element's local name (the qualified name when it has none), lower-cased: "P" and "x:p" are paragraphs too.
std::string elementName(const pugi::xml_node& node) {
    std::string_view name = node.name();
    // A name that ends in a colon has no local part and is kept whole.
    if (const auto colon = name.rfind(':'); colon != std::string_view::npos && colon + 1 < name.size())
        name.remove_prefix(colon + 1);
    icu::UnicodeString folded = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
    folded.toLower(icu::Locale::getRoot());
    std::string out;
    folded.toUTF8String(out);
    return out;
}

// The element's text in document order. A line break element stands for `lineBreak`: without it the lines
// of an address or a heading run into one another ("Line 1Line 2"), and the glued words are found by no search.
std::string stringValue(const pugi::xml_node& node, std::string_view lineBreak = "\n") {
    std::string out;
    // Only text and CDATA add to the result; comments are passed over, and other elements such as
    // spans and links are entered for their text.
    std::function<void(const pugi::xml_node&)> walk = [&](const pugi::xml_node& n) {
        for (auto child = n.first_child(); child; child = child.next_sibling()) {
            if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) out += child.value();
            else if (child.type() == pugi::node_element && elementName(child) == "br") out += lineBreak;
            else if (child.type() == pugi::node_element) walk(child);
        }
    };
    walk(node);
    return out;
}

// A row is one line: a break inside its cells is a space.
std::string tableCellText(const pugi::xml_node& cell) {
    std::vector<std::string> paragraphs;
    for (auto child = cell.first_child(); child; child = child.next_sibling())
        if (child.type() == pugi::node_element && elementName(child) == "p") paragraphs.push_back(stringValue(child, " "));
    // A cell without direct p children, as in simple tables, gives the text of everything in it.
    if (paragraphs.empty()) return stringValue(cell, " ");
    return text::join(paragraphs, " ");
}

// Walks the tree in document order and turns the elements it knows into blocks. A known element
// takes all its text and is not entered again, so no text appears twice; any other element is only
// a container whose children are visited. Blocks that are empty after trimming are left out.
void appendBlocks(const pugi::xml_node& element, std::vector<WordDocumentParser::Block>& blocks) {
    const std::string name = elementName(element);
    auto appendTrimmed = [&](const std::string& kind, const std::string& value) {
        const std::string trimmed = text::trimWhitespaceAndNewlines(value);
        if (!trimmed.empty()) blocks.push_back({kind, trimmed});
    };
    if (name == "tr") {
        std::vector<std::string> cells;
        for (auto child = element.first_child(); child; child = child.next_sibling()) {
            if (child.type() != pugi::node_element) continue;
            const std::string childName = elementName(child);
            if (childName != "td" && childName != "th") continue;
            const std::string cell = text::trimWhitespaceAndNewlines(tableCellText(child));
            // Empty cells are dropped, so the cells "a", "" and "b" give "a | b", and the position
            // in the row does not tell the column.
            if (!cell.empty()) cells.push_back(cell);
        }
        const std::string row = text::join(cells, " | ");
        if (!row.empty()) blocks.push_back({"table_row", row});
    } else if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') {
        // Only h1 to h6 match; the level is not kept, so all headings look alike in the blocks.
        appendTrimmed("heading", stringValue(element, " "));  // a heading is one line of the text
    } else if (name == "td" || name == "th") {
        // Cells inside a row were taken by the tr branch, so this one serves cells that are
        // reached without it.
        std::vector<std::string> paragraphs;
        for (auto child = element.first_child(); child; child = child.next_sibling())
            if (child.type() == pugi::node_element && elementName(child) == "p") paragraphs.push_back(stringValue(child));
        appendTrimmed("table_cell", paragraphs.empty() ? stringValue(element) : text::join(paragraphs, "\n"));
    } else if (name == "p") {
        appendTrimmed("paragraph", stringValue(element));
    } else {
        for (auto child = element.first_child(); child; child = child.next_sibling())
            if (child.type() == pugi::node_element) appendBlocks(child, blocks);
    }
}

// Searches depth first and returns the first body, or an empty node, which tests as false, when
// there is none.
pugi::xml_node findBody(const pugi::xml_node& element) {
    if (elementName(element) == "body") return element;
    for (auto child = element.first_child(); child; child = child.next_sibling()) {
        if (child.type() != pugi::node_element) continue;
        if (auto found = findBody(child)) return found;
    }
    return {};
}

// NFKC, letters and digits only, lower-cased.
std::string agreementKey(const std::string& value) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
    icu::UnicodeString source = icu::UnicodeString::fromUTF8(value);
    // Without a normalizer the raw text is used, so full-width and plain forms then no longer
    // match.
    icu::UnicodeString normalized = U_SUCCESS(status) ? nfkc->normalize(source, status) : source;
    icu::UnicodeString kept;
    for (int32_t i = 0; i < normalized.length();) {
        const UChar32 c = normalized.char32At(i);
        // The index counts UTF-16 units, so a character outside the basic plane moves it by two.
        i += U16_LENGTH(c);
        const auto mask = U_GET_GC_MASK(c);
        if (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) kept.append(c);
    }
    kept.toLower(icu::Locale::getRoot());
    std::string out;
    kept.toUTF8String(out);
    return out;
}

// Long observations weigh more than short ones: 90 characters at 0.9 and 10 at 0.5 give 0.86. The
// minimum weight of 1 lets an empty observation count too, and no observations give 0.
double weightedConfidence(const std::vector<RecognizedObservation>& observations) {
    double weighted = 0, total = 0;
    for (const auto& o : observations) {
        const double weight = std::max<double>(static_cast<double>(text::characterCount(o.text)), 1.0);
        weighted += weight * o.confidence;
        total += weight;
    }
    return total > 0 ? weighted / total : 0.0;
}

// Asks for twice the letters of isSound. A candidate that passes can be chosen alone, while one
// with 20 to 39 letters needs a second source that agrees.
bool substantial(const TextQualityMetrics& m) { return isSound(m) && m.characters >= 40; }

TextQualityMetrics metricsOf(const WordDocumentParser::Candidate& candidate) {
    return measureTextQuality(WordDocumentParser::blocksText(candidate.blocks));
}

}  // namespace

std::string WordDocumentParser::WordError::localizedDescription() const {
    if (case_ == Case::noBody) return localizedMessage("无法获取 Word 文档正文，暂不能生成摘要。");
    return localizedMessage("Word 摘要质量未达标，未保存新摘要。");
}

// This one form is measured, compared and stored, so a change here also moves the quality figures
// and the stored text of later parses.
std::string WordDocumentParser::blocksText(const std::vector<Block>& blocks) {
    std::vector<std::string> pieces;
    for (const auto& block : blocks) pieces.push_back(block.kind == "heading" ? "## " + block.text : block.text);
    return text::join(pieces, "\n\n");
}

// Each line that is not blank becomes one paragraph, since plain text shows no headings or tables.
// Text with no such line gives a candidate without blocks, which is never sound and so never
// chosen.
WordDocumentParser::Candidate WordDocumentParser::textCandidate(const std::string& value, const std::string& source) {
    Candidate candidate{source, {}, std::nullopt};
    for (const auto& piece : text::splitNewlines(value)) {
        const std::string trimmed = text::trimWhitespaceAndNewlines(piece);
        if (!trimmed.empty()) candidate.blocks.push_back({"paragraph", trimmed});
    }
    return candidate;
}

// Markup that cannot be parsed, or that has no root or body, gives an empty list, and parse then
// adds no candidate.
std::vector<WordDocumentParser::Block> WordDocumentParser::xhtmlBlocks(const std::string& xhtml) {
    std::vector<Block> blocks;
    pugi::xml_document document;
    // No DOCTYPE processing and no external entities: pugixml never loads anything from outside.
    if (!document.load_buffer(xhtml.data(), xhtml.size(), pugi::parse_default & ~pugi::parse_doctype)) return blocks;
    const auto root = document.document_element();
    if (!root) return blocks;
    const auto body = findBody(root);
    if (!body) return blocks;
    appendBlocks(body, blocks);
    return blocks;
}

WordDocumentParser::Candidate WordDocumentParser::pdfCandidate(const std::filesystem::path& path,
                                                               const std::stop_token& stop,
                                                               const PageRecognizer& recognize) {
    const auto pdf = PdfFile::open(path);
    // A missing, locked or empty PDF counts as no body; parse swallows this error and goes on with
    // the other candidates.
    if (!pdf || pdf->isLocked() || pdf->pageCount() <= 0) throw WordError(WordError::Case::noBody);
    const int pageCount = pdf->pageCount();
    Candidate candidate{"word_via_pdf", {}, pageCount};
    int failedPages = 0;
    bool usedRecognition = false;
    for (int i = 0; i < pageCount; ++i) {
        platform::throwIfCancelled(stop);
        const auto page = pdf->page(i);
        if (!page) {
            // A page that cannot be opened counts towards the limit on failed pages checked after
            // the loop.
            ++failedPages;
            continue;
        }
        const std::string native = text::trimWhitespaceAndNewlines(page->content().text);
        const auto nativeMetrics = measureTextQuality(native);
        std::string chosen = native;
        auto chosenMetrics = nativeMetrics;
        // Weak only means that recognition is tried. Even a clean page with fewer than 80 letters
        // goes through it, but its own text stays unless the result is clearly better.
        const bool weak = nativeMetrics.characters < 80 || nativeMetrics.printable < 0.85 ||
                          nativeMetrics.replacement > 0.01 || nativeMetrics.score < 75;
        if (weak) {
            const Bitmap image = page->render(recognitionImageWidth, recognitionImageHeight);
            if (!image.empty()) {
                std::vector<RecognizedObservation> observations;
                bool recognised = true;
                try {
                    observations = recognize ? recognize(image, stop) : recognizeTextObservations(image, stop);
                } catch (const platform::CancellationError&) {
                    // Cancellation must end the whole run, so it is passed on before the general
                    // handler can take it for a failed recognition.
                    throw;
                } catch (const std::exception&) {
                    // The page's own text stays the choice when recognition fails.
                    recognised = false;
                }
                if (recognised && !observations.empty()) {
                    std::vector<std::string> texts;
                    for (const auto& o : observations) texts.push_back(o.text);
                    const std::string value = text::join(texts, "\n");
                    const auto metrics = measureTextQuality(value);
                    const double confidence = weightedConfidence(observations);
                    // Recognised text replaces an unsound page as soon as it is sound and
                    // confident. Against a sound page it must win clearly: 50 clean letters score
                    // 85, so it needs at least 60 letters and a score of 100. Sixty clean letters
                    // score only 90, while 80 without repeated lines reach 100.
                    const bool take = isSound(metrics) && confidence >= 0.6 &&
                                      (!isSound(nativeMetrics) ||
                                       (metrics.score >= nativeMetrics.score + 15 &&
                                        metrics.characters >= (6 * nativeMetrics.characters) / 5));
                    if (take) {
                        chosen = value;
                        chosenMetrics = metrics;
                        usedRecognition = true;
                    }
                }
            }
        }
        // A sound page becomes one block. A page with text that is not sound is dropped and counts
        // as failed, while a page without text is taken as blank and counts as neither.
        if (isSound(chosenMetrics)) candidate.blocks.push_back({"paragraph", chosen});
        else if (!chosen.empty()) ++failedPages;
    }
    if (candidate.blocks.empty()) throw WordError(WordError::Case::noBody);
    // One failed page in ten is still accepted, two in fifteen are not: with more lost, the text
    // would have gaps that nobody is told about.
    if (failedPages > 0 && static_cast<double>(failedPages) / pageCount > 0.1) throw WordError(WordError::Case::noBody);
    // One recognised page is enough to change the source of the whole candidate. Both names must
    // keep the prefix "word_via_", by which choose knows the PDF route.
    if (usedRecognition) candidate.source = "word_via_vision";
    return candidate;
}

// Returns an index into the given list, or nothing when no candidate will do. The order of the
// list matters, because the first substantial candidate of each kind stands for its kind.
std::optional<size_t> WordDocumentParser::choose(const std::vector<Candidate>& candidates) {
    std::optional<size_t> a, b;
    std::vector<TextQualityMetrics> metrics;
    for (const auto& candidate : candidates) metrics.push_back(metricsOf(candidate));
    for (size_t i = 0; i < candidates.size(); ++i) {
        if (!substantial(metrics[i])) continue;
        const bool viaPdf = candidates[i].source.rfind("word_via_", 0) == 0;
        if (!viaPdf && !a) a = i;
        if (viaPdf && !b) b = i;
    }
    if (a && b) {
        const auto ca = metrics[*a].characters, cb = metrics[*b].characters;
        // The direct text wins unless the PDF has far more letters: with 100 direct letters the
        // PDF needs more than 200, with 400 more than 600. Small gains can come from page headers
        // and numbers that repeat.
        return cb > std::max(ca + 100, (ca * 3) / 2) ? b : a;
    }
    if (a) return a;
    if (b) return b;
    std::vector<size_t> sound;
    for (size_t i = 0; i < candidates.size(); ++i)
        if (isSound(metrics[i])) sound.push_back(i);
    // With nothing substantial, a short text is accepted only if a different source gives the same
    // key. The earlier of the two is returned, so the candidate with more structure tends to win.
    for (size_t x : sound) {
        const std::string key = agreementKey(blocksText(candidates[x].blocks));
        for (size_t y : sound)
            if (candidates[y].source != candidates[x].source && agreementKey(blocksText(candidates[y].blocks)) == key)
                return x;
    }
    return std::nullopt;
}

DocumentParseOutput WordDocumentParser::parse(const VaultItem& item, const std::filesystem::path& fileURL,
                                              const ParseContext& context) const {
    // Taken before any conversion, so that the comparison near the end covers all the reading in
    // between.
    const std::string fileHash = fileSHA256Hex(fileURL);
    std::vector<Candidate> candidates;
    // When this is called, the list holds at most the XHTML candidate, so it tells whether that
    // route was good enough.
    auto firstIsSound = [&] { return !candidates.empty() && isSound(metricsOf(candidates.front())); };
    auto anySound = [&] {
        return std::any_of(candidates.begin(), candidates.end(), [](const Candidate& c) { return isSound(metricsOf(c)); });
    };

    try {
        const auto xhtml = officeConvertedData(fileURL, "html:XHTML Writer File:UTF8", "html", context.stop);
        auto blocks = xhtmlBlocks(xhtml);
        if (!blocks.empty()) candidates.push_back({"libreoffice_html", std::move(blocks), std::nullopt});
    } catch (const std::exception&) {
    }
    // The handlers above also swallow a cancellation, so the stop token is asked again after the
    // routes; without this a cancelled parse would go on to the next conversion.
    platform::throwIfCancelled(context.stop);

    if (!firstIsSound()) {
        try {
            const auto bytes = officeConvertedData(fileURL, "txt:Text (encoded):UTF8", "txt", context.stop);
            // Output that is not valid UTF-8 is not repaired here but gives no candidate.
            if (text::isValidUTF8(bytes)) {
                // A leading byte order mark is cut off. Trimming would not remove it, and it would
                // stay glued to the first paragraph and count as a damaged character.
                const std::string value = bytes.rfind("\xEF\xBB\xBF", 0) == 0 ? bytes.substr(3) : bytes;
                candidates.push_back(textCandidate(value, "libreoffice_text"));
            }
        } catch (const std::exception&) {
        }
    }

    // Reads the file without the office converter, so a docx can still give text where the
    // converter fails. Only its plain text is used, split into paragraphs again.
    if (item.fileExtension == "docx" && !anySound()) {
        try {
            const auto output = OOXMLDocumentParser("ooxml_text", "0.1.0").parse(item, fileURL, context);
            candidates.push_back(textCandidate(output.document.plainText, "docx_ooxml"));
        } catch (const std::exception&) {
        }
    }
    platform::throwIfCancelled(context.stop);

    // Runs even when the XHTML is sound, because choose needs the PDF's length to notice that the
    // direct text lacks much of the document.
    try {
        const auto pdf = WordPDFPreviewConverter::convertedPDF(fileURL, "WordPreviews", "pdf:writer_pdf_Export",
                                                               context.stop);
        candidates.push_back(pdfCandidate(pdf, context.stop));
    } catch (const std::exception&) {
    }
    platform::throwIfCancelled(context.stop);

    const auto chosenIndex = choose(candidates);
    if (!chosenIndex) throw WordError(WordError::Case::noBody);
    // If the file changed during the work, the candidates may come from different contents and the
    // hash would not fit them, so the result is given up as cancelled rather than stored.
    if (fileSHA256Hex(fileURL) != fileHash) throw platform::CancellationError();
    const Candidate& chosen = candidates[*chosenIndex];
    const auto chosenMetrics = metricsOf(chosen);

    nlohmann::json blocks = nlohmann::json::array();
    // Block ids start at 1 and follow document order.
    for (size_t i = 0; i < chosen.blocks.size(); ++i)
        blocks.push_back({{"id", i + 1}, {"kind", chosen.blocks[i].kind}, {"text", chosen.blocks[i].text}});
    // All candidates are recorded with their quality, the losing ones too, so that a stored parse
    // shows why its source was chosen.
    nlohmann::json gathered = nlohmann::json::array();
    for (const auto& candidate : candidates)
        gathered.push_back({{"source", candidate.source}, {"quality", metricsOf(candidate).jsonObject()}});
    const auto converter = locateSofficeExecutable();
    // The policy name must equal the one that qualityPolicyVersion gives for doc and docx, or the
    // stored parse will not be reused.
    const nlohmann::json structure = {
        {"policy", "word-quality-policy-v1"},
        {"file_sha256", fileHash},
        {"source", chosen.source},
        {"blocks", blocks},
        {"characters", chosenMetrics.characters},
        {"selected_quality", chosenMetrics.jsonObject()},
        {"candidates", gathered},
        {"converter", converter ? converter->string() : std::string("unavailable")},
    };
    const bool fromXhtml = chosen.source == "libreoffice_html";
    DocumentParseOutput output;
    // XHTML keeps headings and table rows and so gets the higher confidence; every other source
    // gets 0.75 and is named as the fallback reason.
    output.document = assembleParsedDocument(item, kind(), version(), blocksText(chosen.blocks), chosen.pageCount,
                                             fromXhtml ? 0.9 : 0.75, compactJSON(structure));
    if (!fromXhtml) output.fallbackReason = chosen.source;
    return output;
}

}  // namespace tessaril::extraction
