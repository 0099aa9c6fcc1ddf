#pragma once

#include <optional>
#include <string>

namespace tessaril::test {

// Makes the German locale "de_DE.UTF-8" (decimal comma) loadable by setlocale and newlocale for the lifetime
// of the object. Where the system has not generated it, it is compiled once with localedef (Debian's
// `locales` package) into "test-locales" under the build folder, shared by every test process, and found
// through LOCPATH; the previous LOCPATH comes back after. Throws std::runtime_error when it cannot be made.
class GermanLocale {
public:
    static constexpr const char* name = "de_DE.UTF-8";

    GermanLocale();
    ~GermanLocale();
    GermanLocale(const GermanLocale&) = delete;
    GermanLocale& operator=(const GermanLocale&) = delete;

private:
    bool setLocPath_ = false;
    std::optional<std::string> previousLocPath_;
};

}  // namespace tessaril::test
