#pragma once

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <locale>
#include <string>

namespace tessaril::test {

// Puts the process in a comma-decimal locale (German) for the lifetime of the object, the way QApplication
// adopts the user's locale, and restores the previous one after. When the system has not generated the
// locale, it is compiled into a temporary folder with localedef and found through LOCPATH.
class CommaDecimalLocale {
public:
    CommaDecimalLocale() {
        previousNumeric_ = std::setlocale(LC_NUMERIC, nullptr);
        previousGlobal_ = std::locale();
        if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) compileIntoTemporaryFolder();
        const char* point = std::localeconv()->decimal_point;
        active_ = point && std::string(point) == ",";
        std::locale::global(std::locale(std::locale::classic(), new Comma));
        std::setlocale(LC_NUMERIC, active_ ? "de_DE.UTF-8" : previousNumeric_.c_str());
    }
    ~CommaDecimalLocale() {
        std::setlocale(LC_NUMERIC, previousNumeric_.c_str());
        std::locale::global(previousGlobal_);
        if (!folder_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(folder_, ignored);
            if (hadLocPath_) ::setenv("LOCPATH", previousLocPath_.c_str(), 1); else ::unsetenv("LOCPATH");
        }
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

    void compileIntoTemporaryFolder() {
        folder_ = std::filesystem::temp_directory_path() / ("tessaril-locale-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder_);
        const std::string command = "localedef -i de_DE -f UTF-8 '" + (folder_ / "de_DE.UTF-8").string() +
                                    "' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) return;
        if (const char* old = std::getenv("LOCPATH")) { hadLocPath_ = true; previousLocPath_ = old; }
        ::setenv("LOCPATH", folder_.c_str(), 1);
        std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    }

    std::string previousNumeric_;
    std::locale previousGlobal_;
    std::filesystem::path folder_;
    bool hadLocPath_ = false;
    std::string previousLocPath_;
    bool active_ = false;
};

}  // namespace tessaril::test
