/*
 * Creates a JPEG on disk and stores up to two EXIF time fields in it, leaving out a field that is
 * passed as nullopt.
 */
#pragma once

// Writes small JPEG files with chosen EXIF capture fields for the capture-date tests.

#include <exiv2/exiv2.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace tessaril::test {

inline void writeJpeg(const std::filesystem::path& file, std::optional<std::string> dateTimeOriginal,
                      std::optional<std::string> offsetTimeOriginal = std::nullopt) {
    std::filesystem::create_directories(file.parent_path());
    auto image = Exiv2::ImageFactory::create(Exiv2::ImageType::jpeg, file.string());
    Exiv2::ExifData exif;
    if (dateTimeOriginal) exif["Exif.Photo.DateTimeOriginal"] = *dateTimeOriginal;
    if (offsetTimeOriginal) exif["Exif.Photo.OffsetTimeOriginal"] = *offsetTimeOriginal;
    // Set in every file, so one without dates still carries EXIF data and lacks only the capture
    // time.
    exif["Exif.Image.Make"] = "Tessaril";
    image->setExifData(exif);
    image->writeMetadata();
}

}  // namespace tessaril::test
