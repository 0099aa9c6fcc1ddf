#include "extraction/DocumentParsing.hpp"
#include "extraction/PdfDocumentParser.hpp"

namespace tessaril::extraction {

DocumentParserRegistry DocumentParserRegistry::standard() {
    return DocumentParserRegistry({
        std::make_shared<PlainTextDocumentParser>(),
        std::make_shared<PDFKitDocumentParser>(),
    });
}

}  // namespace tessaril::extraction
