#pragma once

// Office documents converted once per test binary by the real soffice from flat OpenDocument and CSV
// sources written here: a report (docx, doc), a 12-slide deck (pptx) and a small workbook (xlsx).

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tessaril::test::fixtures {

struct OfficeFixtureSet {
    std::filesystem::path folder;
    std::filesystem::path fodt, docx, doc, pptx, xlsx, fods;
};

// Converted on first use and kept until the process ends; empty paths when soffice is missing.
const OfficeFixtureSet& officeFixtures();

// The flat OpenDocument text of the report.
std::string reportFodt();


}  // namespace tessaril::test::fixtures
