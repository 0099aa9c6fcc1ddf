#pragma once

#include <filesystem>
#include <string>

#include "localization/L10n.hpp"

namespace tessaril {

// A file that a note cannot show as a picture ("markdown.image.unsupported").
class ImageImportPolicyError : public TessarilLocalizedError {
public:
    std::string localizedDescription() const override;
};

// Accepts only the seven raster types a note shows (jpg, jpeg, png, gif, webp, heic, heif), judged by the
// file's own bytes, whose header gives a pixel size; throws ImageImportPolicyError otherwise.
void validateImportableImageFile(const std::filesystem::path& file);

}  // namespace tessaril
