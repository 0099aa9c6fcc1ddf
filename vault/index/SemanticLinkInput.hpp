#pragma once

// The SQL condition that decides whether an item has something to take part in semantic linking by.
// Both functions only build text: the caller splices it into its own statement, where the alias
// names a row of `items`. The alias is always a name chosen by our own code, never outside input.

#include <array>
#include <string>
#include <string_view>

namespace tessaril {

// Lower-case extensions of photos and videos: such items link by meaning, tags and (optionally)
// their visual description, never by summaries or chunk vectors.
inline constexpr std::array<std::string_view, 13> semanticLinkMediaExtensions = {
    "jpg", "jpeg", "png", "heic", "heif", "tif", "tiff", "webp", "gif", "bmp", "mov", "mp4", "m4v"};

// True for the item under `alias` when it has a non-blank meaning or a tag, or (media items, only
// with `includeVisual`) a non-blank "visual_description" property of its current content version,
// or (other items) a non-blank "automatic_summary" property of its current content version or a
// "chunk" vector of the active embedding generation at its current content version.
std::string semanticLinkInputSQL(std::string_view alias, bool includeVisual);

// The same condition for a database from before `item_localized_properties`: the summary test reads
// `item_summaries` (any generation) and the visual test reads a ready `visual_descriptions` row whose
// source signature matches the requested one.
std::string legacySemanticLinkInputSQL(std::string_view alias, bool includeVisual);

}  // namespace tessaril
