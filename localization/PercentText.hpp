#pragma once

#include <string>

namespace tessaril::L10n {

// A fraction (clamped to 0…1) as a whole percentage in the system locale's own percent form: "50%", "50 %",
// "%50".
std::string wholePercentString(double fraction);

}  // namespace tessaril::L10n
