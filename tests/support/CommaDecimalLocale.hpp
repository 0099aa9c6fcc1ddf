#pragma once

#include <gtest/gtest.h>

#include <clocale>
#include <locale>
#include <string>

#include "tests/support/GermanLocale.hpp"

namespace tessaril::test {

// Puts the process in a comma-decimal locale (German) for the lifetime of the object, the way QApplication
// adopts the user's locale, and restores the previous one after. When the system has not generated the
// locale, GermanLocale compiles it under the build folder and points LOCPATH at it.
class CommaDecimalLocale {
public:
    CommaDecimalLocale() {
        previousNumeric_ = std::setlocale(LC_NUMERIC, nullptr);
        previousGlobal_ = std::locale();
        std::setlocale(LC_NUMERIC, GermanLocale::name);
        const char* point = std::localeconv()->decimal_point;
        active_ = point && std::string(point) == ",";
        std::locale::global(std::locale(std::locale::classic(), new Comma));
        std::setlocale(LC_NUMERIC, active_ ? "de_DE.UTF-8" : previousNumeric_.c_str());
    }
    ~CommaDecimalLocale() {
        std::setlocale(LC_NUMERIC, previousNumeric_.c_str());
        std::locale::global(previousGlobal_);
    }
    CommaDecimalLocale(const CommaDecimalLocale&) = delete;
    CommaDecimalLocale& operator=(const CommaDecimalLocale&) = delete;

    // Whether the C library's number functions now use a comma (the test asserts this first).
    bool active() const { return active_; }

private:
    struct Comma : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
        char do_thousands_sep() const override { return '.'; }
        std::string do_grouping() const override { return "\3"; }
    };

    GermanLocale german_;
    std::string previousNumeric_;
    std::locale previousGlobal_;
    bool active_ = false;
};

}  // namespace tessaril::test
