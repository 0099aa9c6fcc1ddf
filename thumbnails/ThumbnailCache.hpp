#pragma once

// The disk cache of item pictures: one PNG per item under a three-level folder tree named by the item id,
// each PNG carrying the JSON that says for which version of the item, by which renderer and at which size it
// was made. Whether a cached picture may be reused is decided from that JSON alone. All functions are pure
// functions of their inputs and the file system, safe on any thread.

#include <QByteArray>
#include <QImage>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "vault/Records.hpp"

namespace tessaril::thumbnails {

struct ThumbnailCacheLayout {
    std::filesystem::path rootURL;

    // $XDG_CACHE_HOME/com.tessaril.app/Thumbnails (the temporary folder stands in when there is no cache
    // folder). Creates nothing.
    static std::filesystem::path defaultRootURL();
    static ThumbnailCacheLayout standard() { return {defaultRootURL()}; }

    // root/3f/25/04/3f2504e0-4f89-11d3-9a0c-0305e82c3301.png; nothing for an id that is not a UUID.
    std::optional<std::filesystem::path> thumbnailURL(const std::string& itemID) const;
};

inline constexpr const char* kThumbnailSoftware = "Tessaril Thumbnail Generator";
inline constexpr int kThumbnailSchemaVersion = 1;
inline constexpr int kThumbnailGeneratorVersion = 4;

struct ThumbnailMetadata {
    int schemaVersion = kThumbnailSchemaVersion;
    std::string itemID;
    std::int64_t contentVersion = 0;
    std::int64_t fileModifiedAt = 0;
    int generatorVersion = kThumbnailGeneratorVersion;
    int pixelWidth = 0;
    int pixelHeight = 0;
    std::string sourceKind;
    std::int64_t generatedAt = 0;

    bool operator==(const ThumbnailMetadata&) const = default;

    // The compact JSON object with the nine keys.
    std::string jsonText() const;
    // Nothing when a key is missing or has the wrong type; other keys are ignored.
    static std::optional<ThumbnailMetadata> fromJSON(const std::string& text);

    // The reuse rule: same item, version and modification time, current generator, the renderer the file
    // kind asks for (spreadsheets and presentations), and a size the kind allows.
    bool isCurrent(const VaultItem& item) const;

    // The metadata embedded in a PNG file (PNG Comment, else Exif UserComment); nothing for a missing,
    // unreadable or foreign file.
    static std::optional<ThumbnailMetadata> read(const std::filesystem::path& pngURL);
    static std::optional<ThumbnailMetadata> readFromBytes(const QByteArray& bytes);
};

// The embedded JSON text of an image file's bytes: the PNG "Comment" text, else the Exif UserComment.
std::optional<std::string> embeddedMetadataText(const QByteArray& bytes);

// A single-image PNG with the metadata in its "Comment" text and "Tessaril Thumbnail Generator" as its
// "Software"; nothing when encoding fails.
std::optional<QByteArray> encodeThumbnailPNG(const QImage& image, const ThumbnailMetadata& metadata);
// The bytes hold one image of the metadata's size whose embedded metadata equals `metadata`.
bool verifyThumbnailPNG(const QByteArray& bytes, const ThumbnailMetadata& metadata);

}  // namespace tessaril::thumbnails
