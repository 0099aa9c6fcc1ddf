#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "vault/VaultStore.hpp"

// Files and folders that reconciliation sees but does not record: kept per pass, logged once when they
// first show, and described for the processing failures list.
namespace tessaril::unrecorded_files {

// True when a path (without its terminating NUL) is too long for the system's path calls.
bool isTooLongForPathCalls(std::string_view path);

// Replaces the kept reports with those of a new pass: a path reported before for the same reason keeps its
// first time (and is not logged again, even when the recorded file it names changed); each new one is
// logged once.
void replace(std::map<std::string, VaultStore::UnrecordedFile>& kept,
             std::map<std::string, VaultStore::UnrecordedFile> found, std::int64_t now);

// The message of a report in the interface language `code`.
std::string message(const VaultStore::UnrecordedFile& file, std::string_view code);

}  // namespace tessaril::unrecorded_files
