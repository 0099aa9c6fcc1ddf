// The share web server's router: package resolution, access codes and sessions, the share page with its
// public manifest, the brand logo, the folder icon, thumbnails and previews.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/unistr.h>

#include "platform/Uuid.hpp"
#include "sharing/share/SharePackageHTTPServer_impl.hpp"
#include "vault/sharing/ShareRequestScanning.hpp"

namespace tessaril::sharing {
namespace {

using Json = nlohmann::json;
using WallClock = std::chrono::system_clock;

// Checked by sendPage on the finished page. It exceeds the manifest limit because that one is
// measured before each "<" grows from one byte to six, and the template's own text is added too.
constexpr std::size_t maximumPageBytes = 12'582'912;
constexpr std::size_t maximumManifestBytes = 8'388'608;
constexpr std::size_t maximumThumbnailBytes = 5'242'880;
constexpr const char* unavailableLink = "此分享链接不可用或已过期";

// Keys of the texts that localizeShareTemplate hands to the page as one JSON table. A text the
// page looks up there has to be listed here. The list is built once, on first use.
const std::vector<std::string>& pageTextKeys() {
    static const std::vector<std::string> keys{
        "share.passwordTitle", "share.passwordHeading", "share.pinHint", "share.continue", "share.pendingFile",
        "share.unavailable", "share.skippedPending", "share.trustedNetwork", "share.error", "share.warning",
        "share.downloadZIP", "share.zeroBytes", "share.bytes", "share.path", "share.root", "share.up", "share.items",
        "share.enterFolder", "share.download", "share.oneFile", "share.files", "share.oneFolder", "share.folders",
        "share.markdownImages", "share.preview", "share.closePreview", "share.previewUnavailable",
        "share.previewSourceChanged", "正在加载…", "share.brandTagline"};
    return keys;
}

// Built into a new string in one pass: replacing in place moves the rest of the text at every match, which
// for a manifest of a few million "<" took the server half a minute per page.
void replaceAll(std::string& text, std::string_view placeholder, std::string_view value) {
    // An empty placeholder would match at every position without moving the search forward, so the
    // loop below would never end.
    if (placeholder.empty()) return;
    std::size_t at = text.find(placeholder);
    if (at == std::string::npos) return;
    std::string out;
    // A guess with room for sixteen longer values: turning "<" into a six-byte escape reserves 5 *
    // 16 = 80 extra bytes. Further matches only cost a reallocation.
    out.reserve(text.size() + (value.size() > placeholder.size() ? value.size() - placeholder.size() : 0) * 16);
    std::size_t from = 0;
    // The search runs over the old text only, so a value containing its own placeholder is not
    // expanded again. A later call with another placeholder does search the inserted value, which
    // makes the order of calls matter.
    for (; at != std::string::npos; at = text.find(placeholder, from)) {
        out.append(text, from, at - from);
        out.append(value);
        from = at + placeholder.size();
    }
    out.append(text, from, std::string::npos);
    text = std::move(out);
}

// Changes ASCII letters only, whatever the process locale is, and leaves the bytes of multi-byte
// UTF-8 characters as they are.
std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The size test comes first because the subtraction would wrap around for a text shorter than the
// suffix.
bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// One value per page: callers put it into the markup and pass the same string to sendResponse. A
// second call would give a different nonce, and browsers apply an inline style only when its nonce
// matches the policy's.
std::string pageNonce() {
    std::string nonce;
    for (char c : platform::randomUUIDUppercase())
        if (c != '-') nonce += c;
    return nonce;
}

// Asks for the current language on each call, so a language change shows on the next page built.
std::string text(std::string_view key) { return L10n::localizedString(key, L10n::currentLanguageCode()); }

std::string templateText(std::string_view key, const std::vector<std::string>& arguments) {
    return L10n::fillPlaceholders(L10n::localizedTemplate(key, L10n::currentLanguageCode(), arguments), arguments);
}

// The system's locale for numbers, by the POSIX precedence of the numeric category (LC_ALL, LC_NUMERIC, LANG);
// the C locale, or none at all, groups nothing.
std::string systemNumericLocale() {
    // The first variable that is set and not empty decides. With LC_ALL empty and LC_NUMERIC
    // "de_DE.UTF-8" the result is "de_DE"; with LC_ALL "C" the loop stops, even if LANG names
    // another locale.
    for (const char* variable : {"LC_ALL", "LC_NUMERIC", "LANG"}) {
        const char* value = std::getenv(variable);
        if (!value || !*value) continue;
        std::string name(value);
        // Cuts the encoding and modifier, as in "de_DE.UTF-8" or "de_DE@euro". Without either,
        // find_first_of gives npos and the whole name stays.
        name = name.substr(0, name.find_first_of(".@"));
        if (name == "C" || name == "POSIX") break;
        return name;
    }
    return "en_US_POSIX";
}

// A whole number as the system's locale writes it, with its grouping separators (not the interface
// language's).
std::string groupedNumber(std::int64_t value) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale locale(systemNumericLocale().c_str());
    std::unique_ptr<icu::NumberFormat> format(icu::NumberFormat::createInstance(locale, status));
    // If ICU has no formatter to offer, the number is still shown, as plain digits.
    if (U_FAILURE(status) || !format) return std::to_string(value);
    icu::UnicodeString out;
    format->format(static_cast<int64_t>(value), out);
    std::string text;
    out.toUTF8String(text);
    return text;
}

// Fills the placeholders that do not depend on a package. Callers run it before inserting package
// data, so these placeholders are never searched for inside a package name or manifest. One that
// the page lacks is skipped.
std::string localizeShareTemplate(std::string page) {
    // Remains in place if the lookup or the dump throws, so the page still gets valid JSON, only
    // without texts.
    std::string i18n = "{}";
    try {
        Json table = Json::object();
        for (const auto& [key, value] : L10n::localizedTable(pageTextKeys())) table[key] = value;
        // The replace handler turns invalid UTF-8 into the replacement character, where the
        // default handler would throw and lose the whole table.
        i18n = table.dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (const std::exception&) {
    }
    // In JSON a "<" can stand only inside a string, where the escape reads back as the same
    // character. A text containing "</script>" therefore cannot end a script element around the
    // table.
    replaceAll(i18n, "<", "\\u003C");
    std::string language = L10n::appLocale().identifier;
    // HTML language tags use hyphens: "zh_Hans" becomes "zh-Hans".
    std::replace(language.begin(), language.end(), '_', '-');
    replaceAll(page, "__SHARE_I18N__", i18n);
    replaceAll(page, "__SHARE_LANG__", escapeShareHTML(language));
    replaceAll(page, "__PASSWORD_TITLE__", escapeShareHTML(text("share.passwordTitle")));
    replaceAll(page, "__PASSWORD_HEADING__", escapeShareHTML(text("share.passwordHeading")));
    replaceAll(page, "__PIN_HINT__", escapeShareHTML(text("share.pinHint")));
    replaceAll(page, "__CONTINUE__", escapeShareHTML(text("share.continue")));
    replaceAll(page, "__TRUSTED_NETWORK__", escapeShareHTML(text("share.trustedNetwork")));
    return page;
}

// Returns the whole file or nothing: a missing, empty, oversized, non-regular or partly read file
// gives nullopt, so callers need only one check.
std::optional<std::string> readWholeFile(const std::filesystem::path& path, std::size_t limit) {
    // O_NOFOLLOW refuses a symbolic link as the last path component. O_NONBLOCK keeps the open
    // from waiting on a FIFO without a writer, which the S_ISREG test then rejects.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    ShareFileHandle file(fd);
    struct stat status {};
    // Asks the open descriptor, not the path, so the checks apply to the very file that is read
    // even if the path is replaced meanwhile. Sizes below 1 are refused before the cast to an
    // unsigned type.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 1 ||
        static_cast<std::size_t>(status.st_size) > limit)
        return std::nullopt;
    std::vector<std::uint8_t> bytes;
    try {
        bytes = file.read(0, static_cast<std::size_t>(status.st_size));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // A short read means the file shrank after fstat; a truncated image is refused instead of
    // sent.
    if (bytes.size() != static_cast<std::size_t>(status.st_size)) return std::nullopt;
    return std::string(bytes.begin(), bytes.end());
}

// Compares the eight-byte PNG signature only; the rest of the image is not examined. The signature
// has no zero byte, so the C string literal covers all eight.
bool isPNG(const std::string& bytes) { return bytes.size() >= 8 && bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0; }

// Builds header and body as one string for sendFinal. Content-Length counts the image bytes alone,
// and the type is always image/png.
std::string imageResponse(const std::string& bytes, std::string_view cacheControl) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: " + std::to_string(bytes.size()) +
                       "\r\nCache-Control: " + std::string(cacheControl) +
                       "\r\nX-Content-Type-Options: nosniff\r\nCross-Origin-Resource-Policy: same-origin\r\n"
                       "Referrer-Policy: no-referrer\r\nConnection: close\r\n\r\n";
    return head + bytes;
}

// "%41b" becomes "Ab", while "%4" and "%zz" give nullopt for the whole text. The decoded bytes are
// not checked for being valid UTF-8.
std::optional<std::string> percentDecoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Two characters must follow the percent sign: in "%4" the test is 2 >= 2 and fails the
        // text, in "%41" it is 2 >= 3 and goes on.
        if (i + 2 >= text.size()) return std::nullopt;
        auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        int high = hex(text[i + 1]), low = hex(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        // Skips the two digits; the loop's own increment steps past the percent sign.
        i += 2;
    }
    return out;
}

// The first "pin" item of a form body, as URL query items read it ("+" stays "+").
std::string submittedCode(const std::string& body) {
    // The whole body is decoded before the code is picked, so one malformed escape in any item
    // gives an empty code. "pin" without "=" is kept as an item without a value and also ends as
    // an empty code.
    std::vector<ShareQueryItem> items;
    std::size_t start = 0;
    // The comparison includes the end, so an empty body or one ending in "&" yields a last empty
    // item. substr allows a start equal to the size.
    while (start <= body.size()) {
        auto amp = body.find('&', start);
        std::string piece = body.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        auto equals = piece.find('=');
        auto name = percentDecoded(piece.substr(0, equals));
        if (!name) return {};
        std::optional<std::string> value;
        if (equals != std::string::npos) {
            value = percentDecoded(piece.substr(equals + 1));
            if (!value) return {};
        }
        items.emplace_back(*name, value);
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    auto item = pinQueryItem(items);
    return item ? item->second.value_or("") : std::string();
}

// Holds references and pointers, no copies of the tree, so it must not outlive the package and
// pending set it was built from. In renderSharePage it lives only while the manifest is built.
struct PublicManifestInputs {
    const std::vector<SharePackageNode>& available;
    const std::set<std::string>& pending;
    std::vector<const SharePackageNode*> availableFiles;
    const SharePackageSummary& package;
    VaultStore& store;
};

// Walks the full tree, pending files included, and builds one manifest object per node. The counts
// come from the available tree instead, so a node missing there is still listed with its name and
// size but reports 0 files and 0 bytes.
Json publicNode(const SharePackageNode& node, const PublicManifestInputs& inputs) {
    Json object = Json::object();
    object["id"] = node.id;
    object["name"] = node.name;
    object["isDirectory"] = node.isDirectory;
    object["sizeBytes"] = node.sizeBytes;
    const bool pending = inputs.pending.count(node.id) > 0;
    const SharePackageNode* available = findNode(node.id, inputs.available);
    object["fileCount"] = available ? available->fileCount() : 0;
    object["totalBytes"] = available ? available->totalBytes() : 0;
    std::int64_t imageCount = 0, imageBytes = 0;
    // The extension is compared in lower case, so "README.MD" counts. A folder named "notes.md"
    // does not.
    const bool markdown = !node.isDirectory && endsWith(lowered(node.name), ".md");
    if (markdown) {
        for (const auto* file : inputs.availableFiles) {
            if (!file->markdownOwners) continue;
            const auto& owners = *file->markdownOwners;
            // An image counts once per document however often the document appears among its
            // owners. An image owned by two documents is counted for both.
            if (std::find(owners.begin(), owners.end(), node.id) != owners.end()) {
                ++imageCount;
                imageBytes += file->sizeBytes;
            }
        }
    }
    object["imageCount"] = imageCount;
    object["imageBytes"] = imageBytes;
    if (!pending && !node.isDirectory) {
        if (markdown) {
            object["previewKind"] = "markdown";
        } else if (auto mime = shareMimeType(node.name)) {
            // The last branch relies on shareMimeType's table, where application/pdf is the only
            // type that is not image, video or audio. Another kind added there would be announced
            // as "pdf" here.
            if (mime->rfind("image/", 0) == 0) object["previewKind"] = "image";
            else if (mime->rfind("video/", 0) == 0) object["previewKind"] = "video";
            else if (mime->rfind("audio/", 0) == 0) object["previewKind"] = "audio";
            else object["previewKind"] = "pdf";
        }
        // The manifest gets the public route, not the local location of the thumbnail. The field
        // is left out when the store has no location for this manifest version, so the page has
        // nothing to request.
        if (node.sourceItemID &&
            inputs.store.shareThumbnailURL(inputs.package.id, inputs.package.manifestVersion, node.id))
            object["thumbnail"] = "/share/" + inputs.package.publicToken + "/thumbnail/" + node.id;
    }
    object["pending"] = pending;
    Json children = Json::array();
    for (const auto& child : node.children) children.push_back(publicNode(child, inputs));
    object["children"] = children;
    return object;
}

}  // namespace

// MARK: Small pieces

bool isValidShareToken(std::string_view token) {
    // Two forms are accepted, a 36-character UUID or 64 lowercase hex digits. handleShareRequest
    // applies this before it asks the store.
    if (token.size() == 36) return platform::isUUID(token);
    if (token.size() != 64) return false;
    return isLowercaseHexText(token);
}

// Splits at the first "=", so a value may contain more of them. For "a=1; b=; a=2" the result is
// only a=2: pairs with an empty name or value are dropped and a repeated name keeps its last
// value.
std::map<std::string, std::string> parseShareCookies(std::string_view header) {
    std::map<std::string, std::string> cookies;
    std::size_t start = 0;
    while (start <= header.size()) {
        auto semicolon = header.find(';', start);
        std::string_view piece = header.substr(start, semicolon == std::string_view::npos ? std::string_view::npos : semicolon - start);
        while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
        while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
        auto equals = piece.find('=');
        if (equals != std::string_view::npos && equals > 0 && equals + 1 < piece.size())
            cookies[std::string(piece.substr(0, equals))] = std::string(piece.substr(equals + 1));
        if (semicolon == std::string_view::npos) break;
        start = semicolon + 1;
    }
    return cookies;
}

// Works in one pass, so the "&" of an entity it wrote is not escaped again. Single quotes stay as
// they are, so the result belongs in element text or in attributes with double quotes.
std::string escapeShareHTML(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    for (char c : input) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

namespace {
// Takes an optional sign and decimal digits. Empty text, a lone sign, any other character and a
// magnitude above INT64_MAX all give nullopt.
std::optional<std::int64_t> readNumber(std::string_view piece) {
    if (piece.empty()) return std::nullopt;
    std::size_t i = 0;
    bool negative = false;
    if (piece[0] == '+' || piece[0] == '-') {
        negative = piece[0] == '-';
        i = 1;
    }
    if (i == piece.size()) return std::nullopt;
    std::int64_t value = 0;
    for (; i < piece.size(); ++i) {
        if (piece[i] < '0' || piece[i] > '9') return std::nullopt;
        // Tests before multiplying, because signed overflow is undefined. With value
        // 922337203685477580 the digit 7 passes and gives INT64_MAX exactly; for 8 the bound drops
        // to 922337203685477579 and the number is refused.
        if (value > (INT64_MAX - (piece[i] - '0')) / 10) return std::nullopt;
        value = value * 10 + (piece[i] - '0');
    }
    return negative ? -value : value;
}
}  // namespace

// Start and end are both inclusive. For size 1000, "bytes=0-99" gives 0 to 99, "bytes=900-" gives
// 900 to 999, "bytes=-200" gives 800 to 999 and "bytes=1000-" is unsatisfiable. A malformed header
// or a list of ranges is unsatisfiable too, not ignored.
ByteRangeSelection parseByteRange(const std::optional<std::string>& header, std::int64_t size) {
    const ByteRangeSelection none{0, 0, true};
    // An empty file has no last byte, so any range on it is unsatisfiable. Without a header the
    // result is 0 and 0, the same pair as for a one-byte file; only the size tells them apart.
    if (size < 1) return header ? none : ByteRangeSelection{0, 0, false};
    if (!header) return {0, size - 1, false};
    const std::string& h = *header;
    if (h.rfind("bytes=", 0) != 0 || h.find(',') != std::string::npos) return none;
    const std::string rangeText = h.substr(6);
    auto dash = rangeText.find('-');
    // A second dash refuses "1-2-3" and also a negative end such as "5--3".
    if (dash == std::string::npos || rangeText.find('-', dash + 1) != std::string::npos) return none;
    const std::string first = rangeText.substr(0, dash), second = rangeText.substr(dash + 1);
    if (first.empty()) {
        if (second.empty()) return none;
        auto n = readNumber(second);
        if (!n || *n < 1) return none;
        // A suffix longer than the file means all of it: size 1000 with "-5000" gives -4000,
        // raised to 0.
        return {std::max<std::int64_t>(size - *n, 0), size - 1, false};
    }
    auto begin = readNumber(first);
    if (!begin || *begin < 0 || *begin >= size) return none;
    std::int64_t end = size - 1;
    // An end past the file is cut to the last byte, so "0-99999" on 1000 bytes ends at 999. An end
    // that cannot be read becomes -1, which the next test refuses along with reversed ranges such
    // as "500-200".
    if (!second.empty()) end = std::min(size - 1, readNumber(second).value_or(-1));
    if (end < *begin) return none;
    return {*begin, end, false};
}

// Decides by the text after the last dot in any letter case: "clip.tar.MP4" is video/mp4. Without
// a dot, or with an unlisted extension, there is no type, and both the manifest's previewKind and
// the preview route depend on that.
std::optional<std::string> shareMimeType(std::string_view name) {
    static const std::map<std::string, std::string> types{
        {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"png", "image/png"},       {"gif", "image/gif"},
        {"webp", "image/webp"}, {"avif", "image/avif"}, {"bmp", "image/bmp"},      {"pdf", "application/pdf"},
        {"mp4", "video/mp4"},  {"m4v", "video/mp4"},   {"mov", "video/quicktime"}, {"webm", "video/webm"},
        {"mp3", "audio/mpeg"}, {"m4a", "audio/mp4"},   {"aac", "audio/mp4"},       {"wav", "audio/wav"},
        {"ogg", "audio/ogg"},  {"oga", "audio/ogg"},   {"flac", "audio/flac"}};
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    auto it = types.find(lowered(name.substr(dot + 1)));
    if (it == types.end()) return std::nullopt;
    return it->second;
}

// Header names are looked up in lower case, so the map has to hold them that way. Without Origin
// and Referer the answer is no.
bool isSameOriginRequest(const std::map<std::string, std::string>& headers, std::string_view hostValue) {
    if (headers.empty()) return false;
    // Once Origin is present it alone decides; a matching Referer does not make up for a differing
    // Origin or for "null".
    if (auto origin = headers.find("origin"); origin != headers.end()) return origin->second == "http://" + std::string(hostValue);
    auto referer = headers.find("referer");
    if (referer == headers.end()) return false;
    std::string_view url = referer->second;
    if (url.rfind("http://", 0) != 0) return false;
    std::string_view rest = url.substr(7);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string host(authority), port = "80";
    if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = std::string(authority.substr(0, colon));
        port = std::string(authority.substr(colon + 1));
        if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) return false;
        // The port as a number: leading zeros do not change it; nothing above 65535 is a port.
        unsigned long number = 0;
        for (char c : port) {
            number = number * 10 + static_cast<unsigned long>(c - '0');
            // Tested after each digit, so a very long run of digits ends here before the number
            // can overflow.
            if (number > 65'535) return false;
        }
        port = std::to_string(number);
    }
    if (host.empty()) return false;
    // Only the Referer's side is normalised, for example "HOST:08080" to "host:8080". hostValue
    // must therefore arrive as lower-case host, colon and port without leading zeros.
    return lowered(host) + ":" + port == hostValue;
}

// Accepts the form type alone or with the single parameter charset=utf-8, in any letter case. A
// trailing ";" adds an empty second piece and is refused, as is any further parameter.
bool isFormContentType(const std::optional<std::string>& header) {
    if (!header) return false;
    const std::string value = lowered(*header);
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
        auto semicolon = value.find(';', start);
        pieces.push_back(value.substr(start, semicolon == std::string::npos ? std::string::npos : semicolon - start));
        if (semicolon == std::string::npos) break;
        start = semicolon + 1;
    }
    if (pieces.size() >= 3) return false;
    auto trim = [](std::string s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.erase(s.begin());
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
        return s;
    };
    if (trim(pieces[0]) != "application/x-www-form-urlencoded") return false;
    return pieces.size() == 1 || trim(pieces[1]) == "charset=utf-8";
}

// The form posts the field "pin" to the unlock route, where submittedCode reads it. The pattern
// and length limits act in the browser only; the decision is verifySharePIN's. The icon link is
// why the router serves brand-logo before a code is entered.
const std::string& accessCodePageTemplate() {
    static const std::string page =
        "<!doctype html><html lang=\"__SHARE_LANG__\"><meta charset=\"utf-8\"><meta name=\"viewport\" "
        "content=\"width=device-width\"><title>Tessaril / __PASSWORD_TITLE__</title><link rel=\"icon\" type=\"image/png\" "
        "href=\"/share/__SHARE_TOKEN__/brand-logo\"><style nonce=\"__NONCE__\">body{font:16px system-ui;max-width:420px;"
        "margin:15vh auto;padding:24px}input,button{font:inherit;padding:12px}input{width:55%;letter-spacing:.25em}form "
        "span{display:block;margin:8px 0;color:#666;font-size:13px}</style><h1>__PASSWORD_HEADING__</h1><form "
        "method=\"post\" action=\"/share/__SHARE_TOKEN__/unlock\"><input name=\"pin\" inputmode=\"text\" "
        "pattern=\"[A-Za-z0-9]{6}\" minlength=\"6\" maxlength=\"6\" autocapitalize=\"off\" autocomplete=\"off\" "
        "spellcheck=\"false\" required autofocus><span>__PIN_HINT__</span><button>__CONTINUE__</button></form>"
        "<p>__ERROR__</p><p>__TRUSTED_NETWORK__</p>";
    return page;
}

// MARK: Server operations used by every route

bool SharePackageHTTPServer::Impl::isPackageStillServable(const SharePackageSummary& package) {
    // Reads the package from the store again, because it may have been stopped, expired or changed
    // since the request began. Routes call this after their slow work and just before answering. A
    // store failure counts as not servable.
    try {
        auto current = store.fetchSharePackageByToken(package.publicToken);
        return current && current->id == package.id && current->state == "sharing" &&
               current->expiresAt > WallClock::now() && current->credentialVersion == package.credentialVersion &&
               current->manifestVersion == package.manifestVersion;
    } catch (const std::exception&) {
        return false;
    }
}

void SharePackageHTTPServer::Impl::recordAccessEvent(const std::string& type, const std::string& packageID,
                                                     const std::string& address,
                                                     std::optional<std::chrono::steady_clock::time_point> start,
                                                     std::optional<std::int64_t> bytes) {
    std::optional<std::int64_t> duration;
    // Events without a start time, such as the code attempts, are stored without a duration. The
    // steady clock keeps changes of the system time out of the measurement.
    if (start)
        duration = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - *start).count();
    try {
        store.recordShareAccessEvent(packageID, address, type, duration, bytes);
    } catch (const std::exception&) {
        // A lost log row never changes the visitor's answer.
    }
}

// MARK: Router

namespace {

struct RouterState {
    SharePackageHTTPServer::Impl& server;
    ShareHTTPRequest& request;
    ShareConnectionRef connection;
    std::stop_token token;
    std::chrono::steady_clock::time_point start;
};

// The last checks before a page leaves. The completion is passed on only with the real page, so a
// request that ends in one of these errors records no page view.
void sendPage(SharePackageHTTPServer::Impl& server, const ShareConnectionRef& connection, const SharePackageSummary& package,
              const std::string& page, const std::string& nonce, std::string_view referrerPolicy, int status,
              std::stop_token token, std::function<void()> completion) {
    if (page.size() > maximumPageBytes) return server.sendError(connection, 413, "分享内容超出页面限制");
    if (token.stop_requested()) return server.sendError(connection, 404, unavailableLink);
    if (!server.isPackageStillServable(package)) return server.sendError(connection, 404, unavailableLink);
    server.sendResponse(connection, status, page, "text/html; charset=utf-8", "", nonce, referrerPolicy, std::move(completion));
}

// Uses the referrer policy "same-origin" because the form's POST must pass isSameOriginRequest.
// Under "no-referrer" browsers would omit the Referer and send Origin as "null", and the unlock
// would be refused.
void sendAccessCodePage(SharePackageHTTPServer::Impl& server, const ShareConnectionRef& connection,
                        const SharePackageSummary& package, bool withError, int status, std::stop_token token) {
    std::string page = localizeShareTemplate(accessCodePageTemplate());
    const std::string nonce = pageNonce();
    replaceAll(page, "__NONCE__", nonce);
    replaceAll(page, "__SHARE_TOKEN__", package.publicToken);
    replaceAll(page, "__ERROR__", withError ? escapeShareHTML(text("share.error")) : "");
    // Only the first display goes through sendPage and its checks. After a failed attempt the page
    // is sent directly with its error status.
    if (status == 200) return sendPage(server, connection, package, page, nonce, "same-origin", 200, token, {});
    server.sendResponse(connection, status, page, "text/html; charset=utf-8", "", nonce, "same-origin");
}

// Returns false without having answered when the logo cannot be read, so the caller must go on and
// send its own error. On true the response is already sent.
bool serveBrandLogo(SharePackageHTTPServer::Impl& server, const ShareConnectionRef& connection) {
    auto bytes = readWholeFile(server.options.resourcesDirectory / "share" / "ShareBrandLogo.png", 16 * 1024 * 1024);
    if (!bytes) return false;
    server.sendFinal(connection, imageResponse(*bytes, "private, max-age=86400"));
    return true;
}

}  // namespace

// Changes the table without locking, so the caller must hold sessionLock, as handleUnlock does.
void insertSession(ShareSessionTable& sessions, const std::string& token, const SharePackageSummary& package,
                   WallClock::time_point now) {
    // erase returns the next valid iterator; advancing an erased one would be undefined.
    for (auto it = sessions.begin(); it != sessions.end();) it = it->second.expiresAt > now ? std::next(it) : sessions.erase(it);
    // Keeps the table at 256 entries or fewer. The entry dropped is whichever comes first in the
    // table, not chosen by age, and its visitor has to enter the code again.
    if (sessions.size() >= 256) sessions.erase(sessions.begin());
    // A session lasts ten minutes but never beyond the package: with 120 seconds left on the share
    // it lasts 120. The stored id and credentialVersion bind it to this share and these
    // credentials.
    sessions[token] = ShareSessionEntry{package.id, package.credentialVersion, std::min(now + std::chrono::seconds(600), package.expiresAt)};
}

namespace {

// Checks the origin and form type, then the code, then answers with a session and redirect or with
// the code page again. A request refused at the first step never reaches verifySharePIN.
void handleUnlock(SharePackageHTTPServer::Impl& server, const ShareConnectionRef& connection,
                  const ShareHTTPRequest& request, const SharePackageSummary& package, const std::string& client,
                  std::stop_token token) {
    std::optional<std::string> contentType;
    if (auto it = request.headers.find("content-type"); it != request.headers.end()) contentType = it->second;
    if (!isSameOriginRequest(request.headers, request.host) || !isFormContentType(contentType))
        return server.sendError(connection, 403, "请求来源无效");
    const std::string code = submittedCode(request.body);
    // Stays empty if the store throws. No event is recorded then, and the visitor gets the code
    // page with the error text.
    std::optional<SharePINAttemptResult> result;
    try {
        result = server.store.verifySharePIN(package.publicToken, code, client);
    } catch (const std::exception&) {
    }
    if (token.stop_requested()) return;
    using Case = SharePINAttemptResult::Case;
    if (result && result->resultCase == Case::locked) {
        // The callback is copied under the lock and called after it is released, so a slow
        // callback does not block others and one that needs callbackLock does not deadlock.
        std::function<void(const std::string&)> callback;
        {
            std::lock_guard lock(server.callbackLock);
            callback = server.onPackageLocked;
        }
        if (callback) callback(package.id);
    }
    // The session is made from the package returned by the check, not from the one loaded earlier,
    // so it carries the credentialVersion the code was checked against.
    if (result && result->resultCase == Case::accepted && result->package) {
        server.recordAccessEvent("pin_success", package.id, client, std::nullopt, std::nullopt);
        const std::string sessionToken = platform::randomUUIDUppercase() + platform::randomUUIDUppercase();
        {
            std::lock_guard lock(server.sessionLock);
            insertSession(server.sessions, sessionToken, *result->package, WallClock::now());
        }
        // Status 303 makes the browser fetch the share page with GET, so a reload does not submit
        // the code again. The cookie's path limits it to this share, and Max-Age matches the 600
        // seconds in insertSession; change both together.
        const std::string extra = "Location: /share/" + package.publicToken + "\r\nSet-Cookie: share_session=" + sessionToken +
                                  "; HttpOnly; SameSite=Strict; Path=/share/" + package.publicToken + "; Max-Age=600\r\n";
        return server.sendResponse(connection, 303, "", "text/plain; charset=utf-8", extra, std::nullopt, "no-referrer");
    }
    // A locked package is recorded as a failure as well; an unavailable one is not.
    if (result && result->resultCase != Case::unavailable)
        server.recordAccessEvent("pin_failure", package.id, client, std::nullopt, std::nullopt);
    sendAccessCodePage(server, connection, package, true, 403, token);
}

// fullRoots feeds the manifest so that pending files are listed, while package holds the reduced
// tree and its totals for the summary.
void renderSharePage(SharePackageHTTPServer::Impl& server, const ShareConnectionRef& connection,
                     const SharePackageSummary& package, const std::vector<SharePackageNode>& fullRoots,
                     const std::set<std::string>& pending, std::size_t pendingCount, const std::string& client,
                     std::chrono::steady_clock::time_point start, std::stop_token token) {
    const std::string nonce = pageNonce();
    std::string page = localizeShareTemplate(sharePageTemplate());
    replaceAll(page, "__NONCE__", nonce);
    std::string manifest;
    try {
        PublicManifestInputs inputs{package.roots, pending, shareFileNodes(package.roots), package, server.store};
        Json array = Json::array();
        for (const auto& root : fullRoots) array.push_back(publicNode(root, inputs));
        manifest = array.dump(-1, ' ', false, Json::error_handler_t::replace);
        // Measured before the escaping below. The exception is caught right here and becomes the
        // 500 answer, like any other failure while building the manifest.
        if (manifest.size() > maximumManifestBytes) throw ShareStreamError(ShareStreamError::Case::resourceLimit);
        // A file named "</script>" would otherwise end the script element around the manifest.
        // JSON reads the escape back as "<".
        replaceAll(manifest, "<", "\\u003c");
    } catch (const std::exception&) {
        return server.sendError(connection, 500, "分享内容暂不可用");
    }
    // The singular text is for exactly 1; zero files take the plural one.
    std::string summary = templateText(package.fileCount == 1 ? "share.oneFile" : "share.files", {groupedNumber(package.fileCount)});
    if (package.folderCount > 0)
        summary += " / " + templateText(package.folderCount == 1 ? "share.oneFolder" : "share.folders",
                                        {groupedNumber(package.folderCount)});
    summary += " / " + L10n::byteCountString(package.totalBytes);
    std::string note;
    // The note is markup, so only its text is escaped and it is inserted below as it is. With
    // nothing pending it stays empty and the placeholder disappears.
    if (pendingCount > 0)
        note = "<p class=\"pending-note\">" + escapeShareHTML(templateText("share.skippedPending", {std::to_string(pendingCount)})) +
               "</p>";
    replaceAll(page, "__SHARE_TOKEN__", package.publicToken);
    replaceAll(page, "__TITLE__", escapeShareHTML(package.name));
    replaceAll(page, "__SUMMARY__", escapeShareHTML(summary));
    replaceAll(page, "__PENDING_NOTE__", note);
    // Filled last, so names in the manifest that look like placeholders are not searched by
    // another replaceAll.
    replaceAll(page, "__MANIFEST__", manifest);
    // The completion and its task can run after this function has returned. They hold the server
    // through the shared pointer and take everything else by value, since package and the other
    // references may be gone by then.
    auto self = server.shared_from_this();
    const std::string packageID = package.id;
    const std::int64_t bytes = static_cast<std::int64_t>(page.size());
    sendPage(server, connection, package, page, nonce, "no-referrer", 200, token, [self, packageID, client, start, bytes] {
        // Recorded on a task of its own: the connection does not wait for the log.
        self->spawnTask([self, packageID, client, start, bytes](std::stop_token) {
            self->recordAccessEvent("page_view", packageID, client, start, bytes);
        });
    });
}

void serveFolderIcon(ShareRouteContext& context) {
    auto& server = context.server;
    std::optional<std::string> icon;
    {
        std::lock_guard lock(server.folderIconLock);
        // The flag is set before the file is read, so a missing or unreadable icon is remembered
        // too and answers 404 for the life of this server object. Reading under the lock makes
        // simultaneous first requests wait for one result.
        if (!server.folderIconMade) {
            server.folderIconMade = true;
            auto bytes = readWholeFile(server.options.resourcesDirectory / "share" / "ShareFolderIcon.png", 4 * 1024 * 1024);
            if (bytes && isPNG(*bytes)) server.folderIcon = bytes;
        }
        // Copied under the lock so that sending happens without it.
        icon = server.folderIcon;
    }
    if (!icon) return server.sendError(context.connection, 404, "请求不存在");
    if (context.token.stop_requested() || !server.isPackageStillServable(context.package))
        return server.sendError(context.connection, 404, unavailableLink);
    server.sendFinal(context.connection, imageResponse(*icon, "private, max-age=86400"));
}

void serveThumbnail(ShareRouteContext& context, const SharePackageNode& node, const std::filesystem::path& location) {
    auto& server = context.server;
    try {
        // Opened and closed only to learn whether the source is still available; a stored
        // thumbnail is not shown once its file cannot be opened.
        server.store.openShareFile(node).close();
    } catch (const std::exception&) {
        return server.sendError(context.connection, 404, "源文件已移动、删除或不可用");
    }
    if (context.token.stop_requested() || !server.isPackageStillServable(context.package))
        return server.sendError(context.connection, 404, unavailableLink);
    auto bytes = readWholeFile(location, maximumThumbnailBytes);
    if (!bytes || !isPNG(*bytes)) return server.sendError(context.connection, 404, "缩略图暂不可用");
    // Not cached, unlike the logo and folder icon, so each display repeats the checks above.
    server.sendFinal(context.connection, imageResponse(*bytes, "no-store"));
}

// The file is opened before the range is judged, so a missing source gives 404 even when the range
// is bad too.
void servePreview(ShareRouteContext& context, const SharePackageNode& node, const std::string& mime) {
    auto& server = context.server;
    std::shared_ptr<ShareFileHandle> file;
    try {
        // Shared because registerTransfer and streamFile both receive the handle.
        file = std::make_shared<ShareFileHandle>(server.store.openShareFile(node));
    } catch (const std::exception&) {
        return server.sendError(context.connection, 404, "源文件已移动、删除或不可用");
    }
    std::optional<std::string> range;
    if (auto it = context.headers.find("range"); it != context.headers.end()) range = it->second;
    auto selection = parseByteRange(range, node.sizeBytes);
    if (selection.unsatisfiable)
        return server.sendError(context.connection, 416, "请求范围无效",
                                "Content-Range: bytes */" + std::to_string(node.sizeBytes) + "\r\n");
    // The transfer must be registered before streaming starts. If the package is no longer
    // servable or registration fails, this function ends without sending anything itself.
    if (!server.isPackageStillServable(context.package) ||
        !server.registerTransfer(context.connection, context.package, file, context.token))
        return;
    streamFile(context, file, node, selection.start, selection.end, mime, true);
}

void serveMarkdownPreview(ShareRouteContext& context, const SharePackageNode& node) {
    auto& server = context.server;
    // The body is rendered text whose length differs from the file's, so byte offsets into the
    // file would mean nothing here.
    if (context.headers.count("range")) return server.sendError(context.connection, 416, "请求范围无效");
    std::string bytes;
    try {
        bytes = renderSharedMarkdown(context, node, true);
    } catch (...) {
        // current_exception gives the error only inside the handler, so it is turned into a status
        // here.
        return server.sendError(context.connection, markdownErrorStatus(std::current_exception()), "Markdown 预览失败");
    }
    // Checked after rendering, because the share may have ended while the images and text were
    // processed.
    if (!server.isPackageStillServable(context.package)) return server.sendError(context.connection, 404, unavailableLink);
    if (!server.registerTransfer(context.connection, context.package, nullptr, context.token)) return;
    sendMarkdown(context, bytes, node.name, true);
}

}  // namespace

void SharePackageHTTPServer::Impl::handleShareRequest(ShareHTTPRequest request, ShareConnectionRef connection,
                                                      std::stop_token token) {
    // Taken first, so durations in the access log cover the whole handling of the request.
    const auto start = std::chrono::steady_clock::now();
    if (token.stop_requested()) return;
    std::vector<std::string> segments;
    {
        std::size_t at = 0;
        while (at <= request.path.size()) {
            auto slash = request.path.find('/', at);
            std::string piece = request.path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
            // Empty pieces are dropped, so "//share/TOKEN/" and "/share/TOKEN" lead to the same
            // route. Segments are not percent-decoded here.
            if (!piece.empty()) segments.push_back(piece);
            if (slash == std::string::npos) break;
            at = slash + 1;
        }
    }
    if (segments.size() < 2 || segments[0] != "share" || !isValidShareToken(segments[1]))
        return sendError(connection, 404, unavailableLink);
    std::optional<SharePackageSummary> found;
    try {
        found = store.fetchSharePackageByToken(segments[1]);
    } catch (const std::exception&) {
        return sendError(connection, 404, unavailableLink);
    }
    // An unknown, stopped or expired share gets the same answer, so the response does not tell
    // which it was.
    if (!found || found->state != "sharing" || found->expiresAt <= WallClock::now() || token.stop_requested())
        return sendError(connection, 404, unavailableLink);
    SharePackageSummary package = *found;
    const std::string client = connection.peer;

    bool validSession = false;
    if (auto cookieHeader = request.headers.find("cookie"); cookieHeader != request.headers.end()) {
        auto cookies = parseShareCookies(cookieHeader->second);
        if (auto cookie = cookies.find("share_session"); cookie != cookies.end()) {
            // The entry is copied out under the lock, because another request may erase it as soon
            // as the lock is released.
            std::optional<ShareSessionEntry> session;
            {
                std::lock_guard lock(sessionLock);
                if (auto it = sessions.find(cookie->second); it != sessions.end()) session = it->second;
            }
            // The cookie alone is not enough: the session must belong to this package, carry its
            // current credentialVersion and not have expired. Changing credentialVersion thus ends
            // existing sessions at once.
            validSession = session && session->shareID == package.id &&
                           session->credentialVersion == package.credentialVersion && session->expiresAt > WallClock::now();
        }
    }
    const std::string& method = request.method;
    const std::size_t count = segments.size();
    const std::string route = count >= 3 ? segments[2] : "";

    // Without a session only the code page, the unlock request and the logo are answered; the rest
    // gets 401. A route that needs the access code has to stay below this block.
    if (package.requiresPassword && !validSession) {
        if (method == "GET" && count == 2) return sendAccessCodePage(*this, connection, package, false, 200, token);
        if (method == "POST" && count == 3 && route == "unlock")
            return handleUnlock(*this, connection, request, package, client, token);
        if (method == "GET" && count == 3 && route == "brand-logo" && serveBrandLogo(*this, connection)) return;
        return sendError(connection, 401, "请先输入分享密码");
    }

    ShareReviewsResult reviews;
    // Runs only after the access check, so visitors without a session do not cause reviews to be
    // fetched.
    try {
        reviews = store.fetchShareReviews(package);
    } catch (const std::exception&) {
        return sendError(connection, 500, "分享内容暂不可用");
    }
    package = reviews.package;
    std::set<std::string> pending;
    for (const auto& review : reviews.reviews) pending.insert(review.nodeID);
    // A copy, because package.roots is replaced by the reduced tree on the next line while the
    // manifest still needs the pending files.
    const std::vector<SharePackageNode> fullRoots = package.roots;
    package.roots = withoutPendingFiles(fullRoots, pending);
    // Counted again on the reduced tree, so the summary does not include pending files.
    const auto totals = shareTotals(package.roots);
    package.totalBytes = totals.totalBytes;
    package.fileCount = totals.fileCount;
    package.folderCount = totals.folderCount;

    // Built only after the roots and totals are replaced, so the handlers work from the reduced
    // package.
    ShareRouteContext context{*this, connection, package, request.headers, client, start, token};
    // Searched in the reduced tree, so the id of a pending file finds nothing and its thumbnail
    // and previews end in the 404 below.
    const SharePackageNode* node = count == 4 ? findNode(segments[3], package.roots) : nullptr;
    if (method == "GET" && count == 2)
        return renderSharePage(*this, connection, package, fullRoots, pending, reviews.reviews.size(), client, start, token);
    // Also reached with a valid session or for a share without a password; the code is checked in
    // the same way.
    if (method == "POST" && count == 3 && route == "unlock") return handleUnlock(*this, connection, request, package, client, token);
    if (method == "GET" && count == 3 && route == "brand-logo" && serveBrandLogo(*this, connection)) return;
    if (method == "GET" && count == 3 && route == "folder-icon") return serveFolderIcon(context);
    if (method == "GET" && count == 3 && route == "zip") return serveZIPDownload(context);
    // When a thumbnail has no location, or a name has no preview type or is not Markdown, no
    // handler is called and the request falls through to the last 404.
    if (method == "GET" && count == 4 && node && !node->isDirectory) {
        if (route == "thumbnail") {
            if (auto location = store.shareThumbnailURL(package.id, package.manifestVersion, node->id))
                return serveThumbnail(context, *node, *location);
        } else if (route == "preview") {
            if (auto mime = shareMimeType(node->name)) return servePreview(context, *node, *mime);
        } else if (route == "preview-markdown") {
            if (endsWith(lowered(node->name), ".md")) return serveMarkdownPreview(context, *node);
        }
    }
    // Passes the raw id and does not require node, so an id that is pending, unknown or a folder
    // also arrives in serveSharedFile, which has to deal with it.
    if (method == "GET" && count == 4 && route == "file") return serveSharedFile(context, segments[3]);
    sendError(connection, 404, "请求不存在");
}

}  // namespace tessaril::sharing
