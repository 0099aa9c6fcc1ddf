#pragma once

#include <filesystem>
#include <string>
#include <vector>

// Which folders may receive a move of the selected vault items. Pure file-system checks on managed
// paths ("inbox" and below); safe on any thread.
namespace tessaril {

// True when something exists at the URL, no component of its path is a symbolic link, and the item
// itself is not one.
bool existsWithoutSymbolicLinks(const std::filesystem::path& url);

// The candidates (managed folder paths) that are valid destinations for the selection, in input order and
// as given; empty when the selection itself is not valid (empty, repeated, ill-formed, nested, outside
// the inbox, missing or reached through a symbolic link).
std::vector<std::string> validMoveDestinations(const std::vector<std::string>& selectedPaths,
                                               const std::filesystem::path& filesRoot,
                                               const std::vector<std::string>& candidates);

}  // namespace tessaril
