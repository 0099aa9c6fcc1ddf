/*
 * Makes the German locale loadable for the process while a GermanLocale object lives. The
 * constructor first probes the C library; only if that fails does it look for a compiled copy
 * under the build folder, run localedef when there is none, point LOCPATH at the result and probe
 * again. LOCPATH is process-wide state, which the destructor puts back if the constructor changed
 * it.
 */
#include "tests/support/GermanLocale.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

extern char** environ;

namespace tessaril::test {
namespace {

namespace fs = std::filesystem;

bool systemHasLocale() {
    // Loading a separate locale object tests availability without changing the locale the process
    // is using.
    const locale_t locale = ::newlocale(LC_NUMERIC_MASK, GermanLocale::name, nullptr);
    if (!locale) return false;
    ::freelocale(locale);
    return true;
}

fs::path localeFolder() {
    const char* binary = std::getenv("TESSARIL_BINARY_DIR");
    if (!binary || !*binary) throw std::runtime_error("TESSARIL_BINARY_DIR is not set");
    return fs::path(binary) / "test-locales";
}

// localedef's exit status also counts warnings about the source files, so success is the compiled folder.
void runLocaledef(const fs::path& output) {
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The argument list points into this string, so it has to outlive the spawn call.
    const std::string target = output.string();
    std::vector<char*> arguments{const_cast<char*>("localedef"), const_cast<char*>("-i"), const_cast<char*>("de_DE"),
                                 const_cast<char*>("-f"),        const_cast<char*>("UTF-8"), const_cast<char*>(target.c_str()),
                                 nullptr};
    pid_t child = -1;
    // The spawn call returns its error number directly, so errno is not consulted here.
    const int error = ::posix_spawnp(&child, "localedef", &actions, nullptr, arguments.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::system_error(error, std::generic_category(), "cannot start localedef");
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

// The compiled locale, made under a private name first so that a process never sees a half-written one.
fs::path compiledLocale() {
    const auto folder = localeFolder();
    const auto compiled = folder / GermanLocale::name;
    // A compiled LC_NUMERIC counts as a finished locale, so later runs reuse it and skip
    // localedef.
    if (fs::exists(compiled / "LC_NUMERIC")) return compiled;
    fs::create_directories(folder);
    // The work folder sits beside the target, which keeps the rename within one folder; mkdtemp
    // overwrites the X characters in place, so the string then holds the real name.
    std::string pattern = (folder / ".making-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    const fs::path work = pattern;
    runLocaledef(work / GermanLocale::name);
    std::error_code error;
    if (fs::exists(work / GermanLocale::name / "LC_NUMERIC")) fs::rename(work / GermanLocale::name, compiled, error);
    fs::remove_all(work, error);
    // A rename refused because another process finished first leaves theirs, which is as good.
    if (!fs::exists(compiled / "LC_NUMERIC"))
        throw std::runtime_error("localedef could not compile de_DE.UTF-8 (is the locales package installed?)");
    return compiled;
}

}  // namespace

GermanLocale::GermanLocale() {
    if (systemHasLocale()) return;
    const auto compiled = compiledLocale();
    // LOCPATH names the folder that holds the locale folders, hence the parent path below. The old
    // value is kept first, and an unset variable stays distinct from an empty one.
    if (const char* previous = std::getenv("LOCPATH")) previousLocPath_ = previous;
    ::setenv("LOCPATH", compiled.parent_path().c_str(), 1);
    setLocPath_ = true;
    if (systemHasLocale()) return;
    this->~GermanLocale();
    throw std::runtime_error("the compiled de_DE.UTF-8 in " + compiled.string() + " does not load");
}

GermanLocale::~GermanLocale() {
    if (!setLocPath_) return;
    if (previousLocPath_) ::setenv("LOCPATH", previousLocPath_->c_str(), 1);
    else ::unsetenv("LOCPATH");
}

}  // namespace tessaril::test
