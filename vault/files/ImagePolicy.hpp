#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "localization/L10n.hpp"

namespace tessaril {

// A file that a note cannot show as a picture ("markdown.image.unsupported").
class ImageImportPolicyError : public TessarilLocalizedError {
public:
    std::string localizedDescription() const override;
};

// Accepts a regular file named with one of the seven extensions a note shows (jpg, jpeg, png, gif, webp,
// heic, heif; any letter case) whose own bytes are a picture of that type (a HEIF file named .heic and a
// HEIC file named .heif pass too), whose header gives a pixel size and whose first picture decodes;
// throws ImageImportPolicyError otherwise, std::filesystem::filesystem_error when the file cannot be read.
void validateImportableImageFile(const std::filesystem::path& file);

// Decodes a small thumbnail (at most 256 px) of the file's first picture of `type` ("jpeg", "png", "gif",
// "webp"); false when it does not decode. The interface layer installs its image readers here at start-up;
// until then only the header is checked. HEIC and HEIF are decoded by the store itself.
using ImageThumbnailDecoder = std::function<bool(const std::filesystem::path& file, std::string_view type)>;
void setImageThumbnailDecoder(ImageThumbnailDecoder decoder);

// The policy under the names the note editor uses.
namespace MarkdownImagePolicy {
using ImageError = ImageImportPolicyError;
inline constexpr std::array<std::string_view, 7> kSupportedImageExtensions{"jpg",  "jpeg", "png", "gif",
                                                                           "webp", "heic", "heif"};
inline void validateImageFile(const std::filesystem::path& file) { validateImportableImageFile(file); }
}  // namespace MarkdownImagePolicy

}  // namespace tessaril
