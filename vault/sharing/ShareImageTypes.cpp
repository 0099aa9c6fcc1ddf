#include "vault/sharing/ShareImageTypes.hpp"

#include <map>

#include "platform/MimeDatabase.hpp"

namespace tessaril {

std::optional<std::string> shareImageMimeType(const std::filesystem::path& path) {
    // Extensions whose answer is fixed here: the common images, camera raw formats and the portable bitmaps,
    // with the MIME names the desktop's shared MIME database uses, empty where an image type has none (some
    // raw formats the database does not know). Every other name is asked of the database itself.
    static const std::map<std::string, std::string> types{
        {"png", "image/png"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"jpe", "image/jpeg"},
        {"jfif", "image/jpeg"}, {"gif", "image/gif"}, {"webp", "image/webp"}, {"avif", "image/avif"},
        {"jxl", "image/jxl"}, {"bmp", "image/bmp"}, {"dib", "image/bmp"}, {"heic", "image/heic"},
        {"heics", "image/heic-sequence"}, {"heif", "image/heif"}, {"hif", "image/heif"}, {"tif", "image/tiff"},
        {"tiff", "image/tiff"}, {"svg", "image/svg+xml"}, {"ico", "image/vnd.microsoft.icon"},
        {"icns", "image/x-icns"}, {"jp2", "image/jp2"}, {"j2k", "image/x-jp2-codestream"}, {"jpf", "image/jpx"},
        {"jpx", "image/jpx"}, {"psd", "image/vnd.adobe.photoshop"}, {"tga", "image/x-tga"},
        {"exr", "image/x-exr"}, {"hdr", "image/vnd.radiance"}, {"pbm", "image/x-portable-bitmap"},
        {"pgm", "image/x-portable-graymap"}, {"ppm", "image/x-portable-pixmap"}, {"pict", "image/x-pict"},
        {"pct", "image/x-pict"}, {"dds", "image/x-dds"}, {"ktx", "image/ktx"}, {"astc", "image/astc"},
        {"dng", "image/x-adobe-dng"}, {"cr2", "image/x-canon-cr2"}, {"cr3", "image/x-canon-cr3"},
        {"crw", "image/x-canon-crw"}, {"nef", "image/x-nikon-nef"}, {"nrw", "image/x-nikon-nrw"},
        {"arw", "image/x-sony-arw"}, {"srf", "image/x-sony-srf"}, {"sr2", "image/x-sony-sr2"},
        {"orf", "image/x-olympus-orf"}, {"raf", "image/x-fuji-raf"}, {"rw2", "image/x-panasonic-rw2"},
        {"rwl", ""}, {"pef", "image/x-pentax-pef"}, {"srw", ""}, {"x3f", "image/x-sigma-x3f"}, {"erf", ""},
        {"mrw", "image/x-minolta-mrw"}, {"3fr", ""}, {"mos", ""}, {"raw", ""}};
    std::string extension = path.extension().string();
    if (extension.size() >= 2) {
        extension = extension.substr(1);
        for (char& c : extension)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        const auto it = types.find(extension);
        if (it != types.end()) return it->second.empty() ? std::string("application/octet-stream") : it->second;
    }
    // Any other type that is an image or derives from one, by the file name's patterns.
    const auto& database = platform::MimeDatabase::system();
    const auto type = database.typeForFileName(path.filename().string());
    if (!type) return std::nullopt;
    for (const auto& kind : database.lineage(*type))
        if (kind.rfind("image/", 0) == 0) return *type;
    return std::nullopt;
}

}  // namespace tessaril
