#include "tests/extraction/OfficeFixtures.hpp"

#include <cstdlib>
#include <stdexcept>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <functional>

#include "tests/extraction/Fixtures.hpp"
#include "tests/support/TempDir.hpp"

namespace tessaril::test::fixtures {
namespace {

const char* officeNamespaces =
    "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
    "xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\" "
    "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
    "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
    "xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" "
    "xmlns:fo=\"urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0\" "
    "xmlns:svg=\"urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0\" "
    "xmlns:presentation=\"urn:oasis:names:tc:opendocument:xmlns:presentation:1.0\" "
    "office:version=\"1.3\"";

std::string deckFodp() {
    std::string body;
    for (int i = 1; i <= 12; ++i) {
        body += "<draw:page draw:name=\"page" + std::to_string(i) +
                "\" draw:master-page-name=\"Default\"><draw:frame svg:x=\"2cm\" svg:y=\"2cm\" svg:width=\"20cm\" "
                "svg:height=\"4cm\"><draw:text-box><text:p>Slide number " +
                std::to_string(i) + " talks about topic " + std::to_string(i) +
                "</text:p></draw:text-box></draw:frame></draw:page>";
    }
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document ") + officeNamespaces +
           " office:mimetype=\"application/vnd.oasis.opendocument.presentation\">"
           "<office:master-styles><style:master-page style:name=\"Default\"/></office:master-styles>"
           "<office:body><office:presentation>" +
           body + "</office:presentation></office:body></office:document>";
}

OfficeFixtureSet build() {
    OfficeFixtureSet set;
    if (sofficePath().empty()) return set;
    // CTest runs every case in its own process: the converted set is kept in the build folder, keyed by the
    // sources, and made by the first process that takes the lock.
    const std::string csv = "Region,Amount,Note\nNorth,120,steady\nSouth,80,growing fast\n";
    const std::string sources = reportFodt() + deckFodp() + csv;
    const char* binary = std::getenv("TESSARIL_BINARY_DIR");
    const std::filesystem::path base = binary && *binary ? std::filesystem::path(binary) / "test-fixtures"
                                                         : std::filesystem::temp_directory_path() / "tessaril-test-fixtures";
    const auto folder = base / ("office-" + std::to_string(std::hash<std::string>{}(sources)));
    std::filesystem::create_directories(folder);
    set.folder = folder;
    set.fodt = folder / "report.fodt";
    set.docx = folder / "docx" / "report.docx";
    set.doc = folder / "doc" / "report.doc";
    set.pptx = folder / "pptx" / "deck.pptx";
    set.xlsx = folder / "xlsx" / "budget.xlsx";
    const int lock = ::open((folder / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock >= 0) ::flock(lock, LOCK_EX);
    if (!std::filesystem::exists(folder / ".complete")) {
        writeFile(set.fodt, reportFodt());
        writeFile(folder / "deck.fodp", deckFodp());
        writeFile(folder / "budget.csv", csv);
        convertWithSoffice(set.fodt, "docx:MS Word 2007 XML", folder / "docx", "docx");
        convertWithSoffice(set.fodt, "doc:MS Word 97", folder / "doc", "doc");
        convertWithSoffice(folder / "deck.fodp", "pptx:Impress MS PowerPoint 2007 XML", folder / "pptx", "pptx");
        convertWithSoffice(folder / "budget.csv", "xlsx:Calc MS Excel 2007 XML", folder / "xlsx", "xlsx");
        writeFile(folder / ".complete", "");
    }
    if (lock >= 0) ::close(lock);
    return set;
}

}  // namespace

std::string reportFodt() {
    std::string paragraphs;
    for (int i = 1; i <= 4; ++i)
        paragraphs += "<text:p>Paragraph " + std::to_string(i) +
                      " of the quarterly report explains how the northern and southern regions performed during "
                      "the season.</text:p>";
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document ") + officeNamespaces +
           " office:mimetype=\"application/vnd.oasis.opendocument.text\"><office:body><office:text>"
           "<text:h text:style-name=\"Heading_20_1\" text:outline-level=\"1\">Quarterly Report</text:h>" +
           paragraphs +
           "<table:table table:name=\"Figures\"><table:table-column table:number-columns-repeated=\"2\"/>"
           "<table:table-row><table:table-cell><text:p>Region</text:p></table:table-cell>"
           "<table:table-cell><text:p>Amount</text:p></table:table-cell></table:table-row>"
           "<table:table-row><table:table-cell><text:p>North</text:p></table:table-cell>"
           "<table:table-cell><text:p>120</text:p></table:table-cell></table:table-row></table:table>"
           "</office:text></office:body></office:document>";
}

const OfficeFixtureSet& officeFixtures() {
    static const OfficeFixtureSet set = build();
    return set;
}

}  // namespace tessaril::test::fixtures
