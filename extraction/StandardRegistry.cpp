/*
 * Builds a registry that holds one new instance of each built-in parser, covering plain text, PDF,
 * Word, Pages, Numbers, images and OOXML, and shares their ownership with the registry so that
 * they live as long as it does.
 */
#include "extraction/DocumentParsing.hpp"
#include "extraction/OoxmlDocumentParser.hpp"
#include "extraction/OtherDocumentParsers.hpp"
#include "extraction/PdfDocumentParser.hpp"
#include "extraction/WordDocumentParser.hpp"

namespace tessaril::extraction {

DocumentParserRegistry DocumentParserRegistry::standard() {
    return DocumentParserRegistry({
        std::make_shared<PlainTextDocumentParser>(),
        std::make_shared<PDFKitDocumentParser>(),
        std::make_shared<WordDocumentParser>(),
        std::make_shared<PagesDocumentParser>(),
        std::make_shared<NumbersDocumentParser>(),
        std::make_shared<VisionImageDocumentParser>(),
        std::make_shared<OOXMLDocumentParser>(),
    });
}

}  // namespace tessaril::extraction
