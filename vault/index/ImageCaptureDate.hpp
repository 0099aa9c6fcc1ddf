#pragma once

// The capture time of a photo, from its EXIF metadata.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tessaril {

// The image's original date-time (EXIF DateTimeOriginal) in milliseconds since 1970, or nothing when
// the file, the field or the parse is missing. When the metadata also holds OffsetTimeOriginal the two
// are read together ("yyyy:MM:dd HH:mm:ss" followed by "Z", "±HH:MM" or "±HH:MM:SS") and a failed
// parse gives nothing; without an offset the date-time is read in the current time zone.
// Never throws; reads only the metadata, never decodes or caches the picture.
std::optional<std::int64_t> readImageCaptureDate(const std::filesystem::path& file);

// The parsing half of readImageCaptureDate, apart for tests: `offset` empty means local time.
std::optional<std::int64_t> parseExifDateTime(std::string_view dateTime, std::optional<std::string_view> offset);

}  // namespace tessaril
