#include "models/ModelsText.hpp"

#include "platform/Log.hpp"

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <system_error>

namespace tessaril::models {
namespace {

std::shared_mutex lookupMutex;
TextLookup& installedLookup() {
    static TextLookup lookup;
    return lookup;
}

}  // namespace

void setTextLookup(TextLookup lookup) {
    std::unique_lock lock(lookupMutex);
    installedLookup() = std::move(lookup);
}

std::string localizedText(std::string_view key) {
    std::shared_lock lock(lookupMutex);
    if (installedLookup()) return installedLookup()(key);
    return std::string(key);
}

bool isCancellation(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
    }
    return false;
}

std::string userMessage(const std::exception_ptr& error) {
    const char* key = "error.generic";
    try {
        if (!error) return localizedText(key);
        std::rethrow_exception(error);
    } catch (const LocalizedError& localized) {
        return localized.what();
    } catch (const CancellationError&) {
        key = "error.cancelled";
    } catch (const NetworkError& network) {
        platform::log(platform::LogLevel::error, "models",
                      "Tessaril: underlying error network (" + std::to_string(network.code()) + "): " + network.what());
        key = "error.network";
    } catch (const std::system_error& system) {
        platform::log(platform::LogLevel::error, "models",
                      "Tessaril: underlying error " + std::string(system.code().category().name()) + " (" +
                          std::to_string(system.code().value()) + "): " + system.what());
        const int value = system.code().value();
        if (system.code().category() == std::generic_category() || system.code().category() == std::system_category()) {
            if (value == ENOENT || value == ENOTDIR) key = "error.fileNotFound";
            else if (value == EACCES || value == EPERM || value == ELOOP) key = "error.filePermission";
            else if (value == ENOSPC || value == EDQUOT) key = "error.diskFull";
        }
    } catch (const std::exception& other) {
        platform::log(platform::LogLevel::error, "models", std::string("Tessaril: underlying error: ") + other.what());
    } catch (...) {
        platform::log(platform::LogLevel::error, "models", "Tessaril: underlying error of unknown type");
    }
    return localizedText(key);
}

}  // namespace tessaril::models
