#pragma once

// Sheets the spreadsheet grid tests build by hand.

#include <cstddef>
#include <vector>

#include "extraction/SpreadsheetReader.hpp"

namespace tessaril::test {

// A sheet of rows × columns empty cells.
inline extraction::SpreadsheetSheet blankSheet(int rows, int columns) {
    extraction::SpreadsheetSheet sheet;
    sheet.name = "Sheet";
    for (int r = 0; r < rows; ++r)
        sheet.rows.push_back(std::vector<extraction::SpreadsheetCell>(static_cast<std::size_t>(columns)));
    return sheet;
}

}  // namespace tessaril::test
