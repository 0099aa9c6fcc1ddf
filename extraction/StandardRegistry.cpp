#include "extraction/DocumentParsing.hpp"

namespace tessaril::extraction {

DocumentParserRegistry DocumentParserRegistry::standard() {
    return DocumentParserRegistry({
        std::make_shared<PlainTextDocumentParser>(),
    });
}

}  // namespace tessaril::extraction
