// Share packages as values: the manifest tree and its JSON form, records, errors and rules.

#include "vault/sharing/ShareRecords.hpp"
#include "vault/sharing/ShareTexts.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <functional>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <unicode/brkiter.h>
#include <unicode/dcfmtsym.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "platform/Uuid.hpp"
#include "vault/UnicodeText.hpp"
#include "vault/files/RecordOrderings.hpp"
#include "platform/JsonSlashes.hpp"

namespace tessaril {
namespace {

using Json = nlohmann::json;

// Changes only ASCII capitals. Bytes of multi-byte UTF-8 characters lie outside A to Z and pass
// through unchanged, and the result does not depend on the process locale.
std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The size test has to come first: with a suffix longer than the text the unsigned subtraction
// would wrap and substr would throw. A text equal to the suffix matches.
bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

Json digestsJSON(const std::vector<ShareDigest>& digests) {
    Json array = Json::array();
    for (const auto& digest : digests) array.push_back(shareBase64(digest.data(), digest.size()));
    return array;
}

// Optional fields get a key only when they are set, and decodeNode turns a missing key back into
// an unset field, so "unset" and "set but empty" stay distinct through a round trip. A field added
// here needs its counterpart in decodeNode.
Json nodeJSON(const SharePackageNode& node) {
    Json object = Json::object();
    object["id"] = node.id;
    object["name"] = node.name;
    object["managedPath"] = node.managedPath;
    object["isDirectory"] = node.isDirectory;
    object["sizeBytes"] = node.sizeBytes;
    if (node.modifiedAt) object["modifiedAt"] = *node.modifiedAt;
    if (node.sourceItemID) object["sourceItemID"] = *node.sourceItemID;
    if (node.sourceDevice) object["sourceDevice"] = *node.sourceDevice;
    if (node.sourceInode) object["sourceInode"] = *node.sourceInode;
    if (node.sourceChangedAt) object["sourceChangedAt"] = *node.sourceChangedAt;
    if (node.isExplicit) object["isExplicit"] = *node.isExplicit;
    if (node.isComplete) object["isComplete"] = *node.isComplete;
    if (node.markdownOwners) object["markdownOwners"] = *node.markdownOwners;
    if (node.approvedChunks) object["approvedChunks"] = digestsJSON(*node.approvedChunks);
    if (node.approvedImageChunks) {
        // Starts as an explicit empty object. A default Json is null, which optionalKey reads as
        // absent, so a set but empty map would come back unset.
        Json map = Json::object();
        for (const auto& [key, digests] : *node.approvedImageChunks) map[key] = digestsJSON(digests);
        object["approvedImageChunks"] = map;
    }
    if (node.autoShareUpdates) object["autoShareUpdates"] = *node.autoShareUpdates;
    // Written for files too, as an empty array, because decodeNode requires the key and refuses
    // null.
    Json children = Json::array();
    for (const auto& child : node.children) children.push_back(nodeJSON(child));
    object["children"] = children;
    return object;
}

// Gives structural failures one exception type and message prefix. The noreturn mark is what lets
// unsignedValue end without a return statement.
[[noreturn]] void malformed(const std::string& what) { throw ShareManifestDecodingError("share manifest: " + what); }

// An explicit null counts as absent, for required keys as well since requiredKey goes through
// here. The returned pointer refers into the object and is good only as long as that document
// lives.
const Json* optionalKey(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

const Json& requiredKey(const Json& object, const char* key) {
    const Json* value = optionalKey(object, key);
    if (!value) malformed(std::string("missing ") + key);
    return *value;
}

// The type is tested before get, here and in the helpers below, so that a mismatch surfaces as
// ShareManifestDecodingError naming the key and not as the JSON library's own type_error.
std::string stringValue(const Json& value, const char* key) {
    if (!value.is_string()) malformed(std::string("wrong type of ") + key);
    return value.get<std::string>();
}

bool boolValue(const Json& value, const char* key) {
    if (!value.is_boolean()) malformed(std::string("wrong type of ") + key);
    return value.get<bool>();
}

// Accepts integers as well as fractions, so a time written as 5 reads as 5.0.
double doubleValue(const Json& value, const char* key) {
    if (!value.is_number()) malformed(std::string("wrong type of ") + key);
    return value.get<double>();
}

// The parser stores non-negative integers as unsigned and negative ones as signed, so both kinds
// must be handled. 9223372036854775807 is accepted and one more is out of range. A number written
// as 12.0 is floating point and is refused as the wrong type.
std::int64_t integerValue(const Json& value, const char* key) {
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(INT64_MAX)) malformed(std::string("out of range: ") + key);
        return static_cast<std::int64_t>(v);
    }
    if (!value.is_number_integer()) malformed(std::string("wrong type of ") + key);
    return value.get<std::int64_t>();
}

std::uint64_t unsignedValue(const Json& value, const char* key) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    // Covers a non-negative number that is held in signed form. Negative numbers and fractions
    // fall through to the error, while the branch above keeps the full 64-bit range for device and
    // inode numbers.
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
    malformed(std::string("wrong type of ") + key);
}

// One bad element rejects the whole manifest. An empty array yields an empty list, which the
// caller stores as set, not as missing.
std::vector<ShareDigest> digestsValue(const Json& value, const char* key) {
    if (!value.is_array()) malformed(std::string("wrong type of ") + key);
    std::vector<ShareDigest> digests;
    for (const auto& element : value) {
        auto bytes = shareBase64Decode(stringValue(element, key));
        if (!bytes) malformed(std::string("invalid Base64 in ") + key);
        digests.push_back(std::move(*bytes));
    }
    return digests;
}

// Reads one node and recurses into its children, so the first fault anywhere in the tree ends the
// decoding with an exception and no partial tree is returned. Keys it does not know are ignored.
SharePackageNode decodeNode(const Json& object, int depth) {
    if (!object.is_object()) malformed("a node is not an object");
    // Bounds the recursion. Roots arrive with depth 0, so depth 256 is still read and a chain of
    // 258 nested nodes fails. The limit on tree depth in validateShareTree is a separate check.
    if (depth > 256) malformed("nested too deeply");
    SharePackageNode node;
    node.id = stringValue(requiredKey(object, "id"), "id");
    node.name = stringValue(requiredKey(object, "name"), "name");
    node.managedPath = stringValue(requiredKey(object, "managedPath"), "managedPath");
    node.isDirectory = boolValue(requiredKey(object, "isDirectory"), "isDirectory");
    node.sizeBytes = integerValue(requiredKey(object, "sizeBytes"), "sizeBytes");
    if (auto v = optionalKey(object, "modifiedAt")) node.modifiedAt = doubleValue(*v, "modifiedAt");
    if (auto v = optionalKey(object, "sourceItemID")) node.sourceItemID = stringValue(*v, "sourceItemID");
    if (auto v = optionalKey(object, "sourceDevice")) node.sourceDevice = unsignedValue(*v, "sourceDevice");
    if (auto v = optionalKey(object, "sourceInode")) node.sourceInode = unsignedValue(*v, "sourceInode");
    if (auto v = optionalKey(object, "sourceChangedAt")) node.sourceChangedAt = doubleValue(*v, "sourceChangedAt");
    if (auto v = optionalKey(object, "isExplicit")) node.isExplicit = boolValue(*v, "isExplicit");
    if (auto v = optionalKey(object, "isComplete")) node.isComplete = boolValue(*v, "isComplete");
    if (auto v = optionalKey(object, "markdownOwners")) {
        if (!v->is_array()) malformed("wrong type of markdownOwners");
        std::vector<std::string> owners;
        for (const auto& owner : *v) owners.push_back(stringValue(owner, "markdownOwners"));
        node.markdownOwners = std::move(owners);
    }
    if (auto v = optionalKey(object, "approvedChunks")) node.approvedChunks = digestsValue(*v, "approvedChunks");
    if (auto v = optionalKey(object, "approvedImageChunks")) {
        if (!v->is_object()) malformed("wrong type of approvedImageChunks");
        std::map<std::string, std::vector<ShareDigest>> map;
        for (auto it = v->begin(); it != v->end(); ++it) map[it.key()] = digestsValue(it.value(), "approvedImageChunks");
        node.approvedImageChunks = std::move(map);
    }
    if (auto v = optionalKey(object, "autoShareUpdates")) node.autoShareUpdates = boolValue(*v, "autoShareUpdates");
    // Unlike the optional fields above, this key must be present even on a file, where it is
    // normally an empty array.
    const Json& children = requiredKey(object, "children");
    if (!children.is_array()) malformed("wrong type of children");
    for (const auto& child : children) node.children.push_back(decodeNode(child, depth + 1));
    return node;
}

// Escapes "/" as "\/" outside nothing but strings: every "/" of compact JSON output stands in a string.
std::string escapingSlashes(const std::string& json) {
    // The escaped form is valid JSON and parses back to a plain slash, so decodeShareManifest
    // needs no matching step.
    return platform::withEscapedSlashes(json);
}

// Depth first, parent before children, and an earlier sibling's whole subtree before the next
// sibling. With duplicate matches the first in that order wins. The result points into the given
// vectors, so adding, removing or moving nodes can leave it dangling.
template <class Visit>
const SharePackageNode* findFirst(const std::vector<SharePackageNode>& nodes, const Visit& matches) {
    for (const auto& node : nodes) {
        if (matches(node)) return &node;
        if (auto hit = findFirst(node.children, matches)) return hit;
    }
    return nullptr;
}

// Looks below directories only, in tree order, whereas collectMarkdown below descends into every
// node whatever its kind. The collected pointers refer into the tree.
void collectFiles(const std::vector<SharePackageNode>& nodes, std::vector<const SharePackageNode*>& out) {
    for (const auto& node : nodes) {
        if (node.isDirectory) collectFiles(node.children, out);
        else out.push_back(&node);
    }
}

void collectMarkdown(const std::vector<SharePackageNode>& nodes, std::vector<const SharePackageNode*>& out) {
    for (const auto& node : nodes) {
        if (!node.isDirectory && node.isMarkdownNote()) out.push_back(&node);
        collectMarkdown(node.children, out);
    }
}

// Leading, trailing and doubled slashes produce no empty parts: "inbox//a/" gives "inbox" and "a".
std::vector<std::string> splitNonEmpty(const std::string& path) {
    std::vector<std::string> parts;
    std::string current;
    for (char c : path) {
        if (c == '/') {
            if (!current.empty()) parts.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) parts.push_back(current);
    return parts;
}

std::vector<std::string> siblingNames(const std::vector<SharePackageNode>& nodes) {
    std::vector<std::string> names;
    for (const auto& node : nodes) names.push_back(node.name);
    return names;
}

// Walks down one path component per call. The list in nodes is where components[level] belongs;
// missing folders are created on the way and the last component places the node itself. For
// inbox/a/b.png starting at level 1, the first call finds or creates the folder inbox/a and the
// call at level 2 adds the file to its children.
void insertShareNodeAtPath(int level, std::vector<SharePackageNode>& nodes, const std::vector<std::string>& components,
                           SharePackageNode node) {
    if (static_cast<int>(components.size()) == level + 1) {
        // Makes a repeated insert of the same path do nothing. The lookup covers this list and
        // everything below it, not the rest of the tree.
        if (shareNodeWithPath(node.managedPath, nodes)) return;
        // Passing false treats the node as a file, so a number added against a name clash goes
        // before the extension.
        node.name = uniqueShareNodeName(node.name, siblingNames(nodes), false);
        nodes.push_back(std::move(node));
        return;
    }
    // Joins components 0 to level, so level 1 of inbox/a/b.png gives "inbox/a".
    std::string folderPath;
    for (int i = 0; i <= level; ++i) {
        if (i > 0) folderPath += "/";
        folderPath += components[static_cast<std::size_t>(i)];
    }
    for (auto& candidate : nodes) {
        // Folders are matched by managed path and not by name, because uniqueShareNodeName may
        // have given the folder a different display name.
        if (candidate.isDirectory && candidate.managedPath == folderPath) {
            insertShareNodeAtPath(level + 1, candidate.children, components, std::move(node));
            return;
        }
    }
    SharePackageNode folder;
    folder.id = platform::randomUUID();
    folder.name = uniqueShareNodeName(components[static_cast<std::size_t>(level)], siblingNames(nodes), true);
    folder.managedPath = folderPath;
    folder.isDirectory = true;
    folder.sizeBytes = 0;
    // Marks the folder as created only to hold its content. This is the flag that lets pruned,
    // removeShareNode and removeMarkdownOwners drop it once it is empty.
    folder.isExplicit = false;
    folder.isComplete = false;
    folder.markdownOwners = std::vector<std::string>{};
    // The folder is filled before it is moved into nodes, so the recursion works on a local object
    // and a single move puts the finished subtree in place.
    insertShareNodeAtPath(level + 1, folder.children, components, std::move(node));
    nodes.push_back(std::move(folder));
}

bool moveShareSibling(std::vector<SharePackageNode>& siblings, const std::string& sourceID, const std::string& targetID,
                      bool insertAfter) {
    // Returns true only when the order really changes. Moving A after C in [A, B, C]: the old
    // position is 0, erasing leaves [B, C], C is at 1, so A goes in at 2 and the result is true.
    // Moving A before B puts it back at 0 and gives false.
    auto source = std::find_if(siblings.begin(), siblings.end(), [&](const auto& n) { return n.id == sourceID; });
    if (source == siblings.end()) return false;
    // The target must be confirmed before anything is erased, so that an unknown id leaves the
    // list untouched. The ids must also differ, which moveShareNode ensures: otherwise the target
    // would be gone after the erase.
    if (std::none_of(siblings.begin(), siblings.end(), [&](const auto& n) { return n.id == targetID; })) return false;
    const auto oldPosition = static_cast<std::size_t>(source - siblings.begin());
    SharePackageNode moving = std::move(*source);
    siblings.erase(source);
    // Searched again because the erase invalidated iterators and may have shifted the target one
    // place to the left.
    auto target = std::find_if(siblings.begin(), siblings.end(), [&](const auto& n) { return n.id == targetID; });
    std::size_t position = static_cast<std::size_t>(target - siblings.begin()) + (insertAfter ? 1 : 0);
    siblings.insert(siblings.begin() + static_cast<std::ptrdiff_t>(position), std::move(moving));
    return position != oldPosition;
}

// 0 = not found, 1 = moved, 2 = found but nothing moved.
int moveShareChild(std::vector<SharePackageNode>& nodes, const std::string& parentID, const std::string& sourceID,
                   const std::string& targetID, bool insertAfter) {
    // Searches depth first and stops at the first node with the parent id. Result 2 also ends the
    // search, so a parent that is a file, or one without the requested siblings, is not looked for
    // again elsewhere.
    for (auto& node : nodes) {
        if (node.id == parentID) {
            if (!node.isDirectory) return 2;
            return moveShareSibling(node.children, sourceID, targetID, insertAfter) ? 1 : 2;
        }
        int result = moveShareChild(node.children, parentID, sourceID, targetID, insertAfter);
        if (result != 0) return result;
    }
    return 0;
}

// Malformed UTF-8 turns into U+FFFD, a symbol character that isAllowedNameCharacter refuses.
icu::UnicodeString unicodeOf(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

// Marks count along with letters and numbers, so a letter followed by combining accents passes as
// a whole. Punctuation, symbols and separators do not, and that includes the underscore.
bool isNameLetterScalar(UChar32 c) {
    switch (u_charType(c)) {
        case U_UPPERCASE_LETTER: case U_LOWERCASE_LETTER: case U_TITLECASE_LETTER: case U_MODIFIER_LETTER:
        case U_OTHER_LETTER: case U_NON_SPACING_MARK: case U_COMBINING_SPACING_MARK: case U_ENCLOSING_MARK:
        case U_DECIMAL_DIGIT_NUMBER: case U_LETTER_NUMBER: case U_OTHER_NUMBER:
            return true;
        default:
            return false;
    }
}

// Judges one user-perceived character as a unit, since an emoji may span several code points. It
// passes as a plain space, as letters, marks and numbers throughout, or as an emoji sequence.
bool isAllowedNameCharacter(const icu::UnicodeString& cluster) {
    if (cluster.length() == 1 && cluster.charAt(0) == 0x20) return true;
    bool allLetters = true;
    bool anyPresentation = false;
    bool allEmoji = true;
    for (int32_t i = 0; i < cluster.length();) {
        UChar32 c = cluster.char32At(i);
        // Advances by one or two UTF-16 units, so a surrogate pair is read as one code point and
        // not twice.
        i += U16_LENGTH(c);
        if (!isNameLetterScalar(c)) allLetters = false;
        if (u_hasBinaryProperty(c, UCHAR_EMOJI_PRESENTATION) || c == 0x20E3 || c == 0xFE0F) anyPresentation = true;
        // The joiner U+200D and the variation selectors are let through because they hold emoji
        // sequences together, but without an emoji-presentation code point they do not make a
        // character acceptable.
        if (!(u_hasBinaryProperty(c, UCHAR_EMOJI) || c == 0x200D || c == 0x20E3 || c == 0xFE0E || c == 0xFE0F))
            allEmoji = false;
    }
    return allLetters || (anyPresentation && allEmoji);
}

// One decimal place with the separator of the interface language's locale; the process locale (which the
// toolkit adopts from the environment) plays no part.
std::string appLocaleDecimal(double value) {
    char digits[64];
    // to_chars writes a dot whatever the locale, which is why the search for '.' below is
    // reliable.
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, 1);
    std::string text = error == std::errc() ? std::string(digits, end) : std::string("0.0");
    std::string identifier = L10n::appLocale().identifier;
    // ICU locale names use underscores, so a tag such as de-DE becomes de_DE.
    std::replace(identifier.begin(), identifier.end(), '-', '_');
    UErrorCode status = U_ZERO_ERROR;
    const icu::DecimalFormatSymbols symbols(icu::Locale::createCanonical(identifier.c_str()), status);
    // Without locale symbols the number keeps its dot and is still shown. With German symbols 1.5
    // becomes "1,5".
    if (U_FAILURE(status)) return text;
    std::string separator;
    symbols.getConstSymbol(icu::DecimalFormatSymbols::kDecimalSeparatorSymbol).toUTF8String(separator);
    const auto stop = text.find('.');
    if (stop != std::string::npos && !separator.empty()) text.replace(stop, 1, separator);
    return text;
}

// Picks the form by size: 850 gives milliseconds, 1500 gives "1.5" in the seconds text, and 75000
// gives "1:15".
std::string durationText(std::int64_t milliseconds, const std::string& code) {
    if (milliseconds <= 999)
        return L10n::fillPlaceholders(L10n::localizedTemplate("duration.milliseconds", code, {std::to_string(milliseconds)}),
                                      {std::to_string(milliseconds)});
    const double seconds = static_cast<double>(milliseconds) / 1000.0;
    if (seconds < 60) {
        const std::string text = appLocaleDecimal(seconds);
        return L10n::fillPlaceholders(L10n::localizedTemplate("duration.seconds", code, {text}), {text});
    }
    // Fractions of a second are cut off here, and minutes are not split into hours: 3725000
    // milliseconds is 3725 seconds and gives "62:05".
    const auto whole = static_cast<std::int64_t>(seconds);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld", static_cast<long long>(whole / 60),
                  static_cast<long long>(whole % 60));
    return buffer;
}

std::string shareRemainingTimeText(ShareTime until, ShareTime now, const std::string& code) {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(until - now).count();
    // A moment already past shows as 0 seconds and not as a negative time.
    if (s < 0) s = 0;
    // The arguments are needed twice, once to pick the template and once to fill it.
    auto fill = [&](const char* key, std::vector<std::string> args) {
        return L10n::fillPlaceholders(L10n::localizedTemplate(key, code, args), args);
    };
    // Two units at most, with the remainder dropped: 59 stays in seconds, 3599 gives 59 minutes 59
    // seconds, and 3725 gives 1 hour 2 minutes without the last 5 seconds.
    if (s < 60) return fill("duration.seconds", {std::to_string(s)});
    if (s < 3600) return fill("duration.minutesSeconds", {std::to_string(s / 60), std::to_string(s % 60)});
    return fill("duration.hoursMinutes", {std::to_string(s / 3600), std::to_string((s % 3600) / 60)});
}

}  // namespace

std::string remainingText(ShareTime until, ShareTime now) {
    return shareRemainingTimeText(until, now, L10n::currentLanguageCode());
}

std::string shareResetDurationText(std::int64_t seconds) {
    const auto code = L10n::currentLanguageCode();
    const auto minutes = seconds / 60;
    // Whole units only: 900 seconds gives 15 minutes, 7200 gives 2 hours, and 5400 is 90 minutes
    // and shows as 1 hour. The same 60-minute test must choose both the number here and the
    // template below.
    std::vector<std::string> args{std::to_string(minutes < 60 ? minutes : minutes / 60)};
    return L10n::fillPlaceholders(L10n::localizedTemplate(minutes < 60 ? "duration.minutes" : "duration.hours", code, args),
                                  args);
}

// MARK: Node

std::int64_t SharePackageNode::totalBytes() const {
    // For a folder the total comes from its children alone. Its own sizeBytes is not added.
    if (!isDirectory) return sizeBytes;
    std::int64_t sum = 0;
    for (const auto& child : children) sum += child.totalBytes();
    return sum;
}

std::int64_t SharePackageNode::fileCount() const {
    if (!isDirectory) return 1;
    std::int64_t sum = 0;
    for (const auto& child : children) sum += child.fileCount();
    return sum;
}

// Counts the folder itself, so an empty folder gives 1 here and 0 from fileCount.
std::int64_t SharePackageNode::folderCount() const {
    if (!isDirectory) return 0;
    std::int64_t sum = 1;
    for (const auto& child : children) sum += child.folderCount();
    return sum;
}

// Builds a reduced copy and leaves this node as it is. Only file ids are looked up in removing; a
// folder's id there has no effect, and the folder goes only by the rule at the end.
std::optional<SharePackageNode> SharePackageNode::pruned(const std::set<std::string>& removing) const {
    if (!isDirectory) {
        if (removing.count(id)) return std::nullopt;
        return *this;
    }
    SharePackageNode copy = *this;
    copy.children.clear();
    for (const auto& child : children)
        if (auto kept = child.pruned(removing)) copy.children.push_back(std::move(*kept));
    // A folder left without children survives only if it was chosen explicitly, and an unset flag
    // counts as explicit. Because children are pruned first, nested implicit folders vanish
    // together.
    if (!copy.children.empty() || isExplicit.value_or(true)) return copy;
    return std::nullopt;
}

// Goes by the node's name, not its managed path, and ignores ASCII case, so "Notes.MD" is a note.
bool SharePackageNode::isMarkdownNote() const { return endsWith(lowered(name), ".md"); }

// MARK: JSON

std::string encodeShareManifest(const std::vector<SharePackageNode>& roots) {
    Json array = Json::array();
    for (const auto& root : roots) array.push_back(nodeJSON(root));
    // Text that is not UTF-8 is refused (json type_error), never stored with replacement characters: a name
    // or path changed that way would no longer name its file.
    return escapingSlashes(array.dump(-1, ' ', false, Json::error_handler_t::strict));
}

std::vector<SharePackageNode> decodeShareManifest(std::string_view json) {
    Json document;
    try {
        document = Json::parse(json.begin(), json.end());
    } catch (const Json::exception& error) {
        // Turns syntax errors into ShareManifestDecodingError as well. Empty input is a syntax
        // error, whereas "[]" decodes to an empty list.
        malformed(error.what());
    }
    if (!document.is_array()) malformed("not an array");
    std::vector<SharePackageNode> roots;
    for (const auto& element : document) roots.push_back(decodeNode(element, 0));
    return roots;
}

std::string encodeShareRootPaths(const std::vector<std::string>& paths) {
    // Strict as in encodeShareManifest: a path that is not UTF-8 throws. An empty list is written
    // as "[]".
    return escapingSlashes(Json(paths).dump(-1, ' ', false, Json::error_handler_t::strict));
}

// MARK: Tree helpers

std::vector<SharePackageNode> prunedShareRoots(const std::vector<SharePackageNode>& roots,
                                               const std::set<std::string>& removing) {
    std::vector<SharePackageNode> out;
    for (const auto& root : roots)
        if (auto kept = root.pruned(removing)) out.push_back(std::move(*kept));
    return out;
}

std::vector<SharePackageNode> withoutPendingFiles(const std::vector<SharePackageNode>& roots,
                                                  const std::set<std::string>& pending) {
    // Files awaiting review leave the tree under the pruning rule, so an implicit folder that held
    // nothing else disappears with them.
    return prunedShareRoots(roots, pending);
}

// The pointers refer into roots and stay usable only until that tree is changed or destroyed.
std::vector<const SharePackageNode*> shareFileNodes(const std::vector<SharePackageNode>& roots) {
    std::vector<const SharePackageNode*> out;
    collectFiles(roots, out);
    return out;
}

std::vector<std::string> shareFileNodeIDs(const std::vector<SharePackageNode>& roots) {
    std::vector<std::string> ids;
    for (const auto* node : shareFileNodes(roots)) ids.push_back(node->id);
    return ids;
}

// Counts folders and files at every level.
std::int64_t shareNodeCount(const std::vector<SharePackageNode>& nodes) {
    std::int64_t count = 0;
    for (const auto& node : nodes) count += 1 + shareNodeCount(node.children);
    return count;
}

// An empty list has depth 0 and a flat list of files has depth 1.
int shareTreeDepth(const std::vector<SharePackageNode>& nodes) {
    int depth = 0;
    for (const auto& node : nodes) depth = std::max(depth, 1 + shareTreeDepth(node.children));
    return depth;
}

const SharePackageNode* shareNodeWithPath(const std::string& path, const std::vector<SharePackageNode>& nodes) {
    return findFirst(nodes, [&](const SharePackageNode& n) { return n.managedPath == path; });
}

const SharePackageNode* shareNodeWithID(const std::string& id, const std::vector<SharePackageNode>& nodes) {
    return findFirst(nodes, [&](const SharePackageNode& n) { return n.id == id; });
}

// Replaces the first match completely, children included, so the given node must carry the subtree
// that is to remain. Returns false and changes nothing when the id is absent.
bool replaceShareNode(const std::string& id, std::vector<SharePackageNode>& nodes, const SharePackageNode& node) {
    for (auto& candidate : nodes) {
        if (candidate.id == id) {
            candidate = node;
            return true;
        }
        if (replaceShareNode(id, candidate.children, node)) return true;
    }
    return false;
}

std::vector<const SharePackageNode*> markdownShareNodes(const std::vector<SharePackageNode>& nodes) {
    std::vector<const SharePackageNode*> out;
    collectMarkdown(nodes, out);
    return out;
}

std::vector<const SharePackageNode*> linkedImageNodes(const std::vector<SharePackageNode>& nodes,
                                                      const SharePackageNode& note) {
    // The link is stored on the file, not on the note: a file belongs to the note when its
    // markdownOwners contains the note's id.
    std::vector<const SharePackageNode*> out;
    for (const auto* file : shareFileNodes(nodes)) {
        if (!file->markdownOwners) continue;
        const auto& owners = *file->markdownOwners;
        if (std::find(owners.begin(), owners.end(), note.id) != owners.end()) out.push_back(file);
    }
    return out;
}

std::map<std::string, std::vector<ShareDigest>> collectApprovedImageChunks(const std::vector<SharePackageNode>& nodes,
                                                                           const std::string& ownerID) {
    std::map<std::string, std::vector<ShareDigest>> out;
    for (const auto* file : shareFileNodes(nodes)) {
        // Files without approved digests are left out, not entered with an empty list. The result
        // maps file id to digests, the shape of a node's approvedImageChunks.
        if (!file->markdownOwners || !file->approvedChunks) continue;
        const auto& owners = *file->markdownOwners;
        if (std::find(owners.begin(), owners.end(), ownerID) != owners.end()) out[file->id] = *file->approvedChunks;
    }
    return out;
}

void appendShareRoot(SharePackageNode node, std::vector<SharePackageNode>& roots) {
    // A path already present anywhere in the tree, not just among the roots, makes the call do
    // nothing. The name is then made unique among the roots only.
    if (shareNodeWithPath(node.managedPath, roots)) return;
    node.name = uniqueShareNodeName(node.name, siblingNames(roots), node.isDirectory);
    roots.push_back(std::move(node));
}

// Each level stops at its own first match; the nodes before it are searched into their children first.
void addMarkdownOwner(const std::string& ownerID, const std::string& path, std::vector<SharePackageNode>& nodes) {
    for (auto& node : nodes) {
        if (!node.isDirectory && node.managedPath == path) {
            // An unset list becomes a set one here, and an owner already listed is not added
            // again, so repeating the call leaves the node unchanged.
            auto owners = node.markdownOwners.value_or(std::vector<std::string>{});
            if (std::find(owners.begin(), owners.end(), ownerID) == owners.end()) owners.push_back(ownerID);
            node.markdownOwners = std::move(owners);
            return;
        }
        addMarkdownOwner(ownerID, path, node.children);
    }
}

void insertLinkedShareNode(SharePackageNode node, std::vector<SharePackageNode>& roots) {
    auto components = splitNonEmpty(node.managedPath);
    // Only paths with something below "inbox" are taken; others are ignored without an error.
    if (components.size() < 2 || components[0] != "inbox") return;
    // Starting at level 1 means "inbox" gets no folder node of its own. For inbox/pic.png the file
    // lands directly among the roots, and for inbox/a/pic.png it goes into a folder with the path
    // inbox/a.
    insertShareNodeAtPath(1, roots, components, std::move(node));
}

std::optional<SharePackageNode> removeShareNode(const std::string& id, std::vector<SharePackageNode>& nodes) {
    // This level is checked completely before any folder is entered, so a match among siblings
    // wins over one deeper down. The removed node is handed to the caller with its children.
    for (auto it = nodes.begin(); it != nodes.end(); ++it) {
        if (it->id == id) {
            SharePackageNode removed = std::move(*it);
            nodes.erase(it);
            return removed;
        }
    }
    for (auto it = nodes.begin(); it != nodes.end(); ++it) {
        if (!it->isDirectory) continue;
        if (auto removed = removeShareNode(id, it->children)) {
            // Runs in each folder on the way back up, so every ancestor of the removed node is
            // marked as no longer complete.
            it->isComplete = false;
            // Drops a folder that is now empty, but only when its flag is set to false; unset
            // keeps it. Since the parent makes the same test afterwards, a chain of implicit
            // folders collapses upwards. The erase invalidates the iterator, so the function must
            // return right after it.
            if (it->children.empty() && it->isExplicit.has_value() && !*it->isExplicit) nodes.erase(it);
            return removed;
        }
    }
    return std::nullopt;
}

void removeMarkdownOwners(const std::set<std::string>& ownerIDs, std::vector<SharePackageNode>& nodes) {
    // Runs from the back so that erasing an entry does not shift those still to be visited.
    for (std::size_t index = nodes.size(); index-- > 0;) {
        auto& node = nodes[index];
        // Children come first, because a folder emptied by this call can then be dropped in the
        // same pass.
        removeMarkdownOwners(ownerIDs, node.children);
        if (node.markdownOwners) {
            auto& owners = *node.markdownOwners;
            owners.erase(std::remove_if(owners.begin(), owners.end(), [&](const auto& o) { return ownerIDs.count(o) > 0; }),
                         owners.end());
        }
        const bool explicitNode = node.isExplicit.value_or(true);
        const bool owned = node.markdownOwners && !node.markdownOwners->empty();
        // A node goes only if it was not chosen explicitly, has no owner left and has no children.
        // An implicit image owned by notes n1 and n2 stays when n1 is removed and goes when both
        // are. An unset isExplicit counts as explicit.
        if (!explicitNode && !owned && node.children.empty()) nodes.erase(nodes.begin() + static_cast<std::ptrdiff_t>(index));
    }
}

bool moveShareNode(std::vector<SharePackageNode>& roots, const std::string& sourceID, const std::string& targetID,
                   bool insertAfter, const std::optional<std::string>& parentID) {
    // Copies: the ids may live inside the tree that is being rearranged.
    const std::string source = sourceID, target = targetID;
    const std::optional<std::string> parent = parentID;
    // moveShareSibling relies on this test, as it looks for the target after taking the source
    // out.
    if (source == target) return false;
    // Without a parent only the root list is rearranged. A node moves only among its own siblings,
    // never into another folder.
    if (!parent) return moveShareSibling(roots, source, target, insertAfter);
    return moveShareChild(roots, *parent, source, target, insertAfter) == 1;
}

void validateShareTree(const std::vector<SharePackageNode>& roots) {
    std::int64_t total = 0;
    for (const auto& root : roots) total += root.totalBytes();
    // The limits are inclusive: a tree exactly at a maximum passes. Exceeding any one of the three
    // gives the same invalidSelection error.
    if (shareNodeCount(roots) > shareMaximumNodeCount || shareTreeDepth(roots) > shareMaximumDepth ||
        total > shareMaximumTotalBytes)
        throw SharePackageError(SharePackageError::Case::invalidSelection);
}

std::vector<std::string> normalizedSharePaths(const std::vector<std::string>& paths) {
    // Reduces a selection to its outermost paths: "a/b", "a/b/c" and a second "a/b" leave just
    // "a/b". Exact duplicates go first.
    std::vector<std::string> unique(paths.begin(), paths.end());
    std::sort(unique.begin(), unique.end());
    unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
    // The loop below compares each path only with those already kept, so a folder has to come
    // before the paths inside it.
    std::stable_sort(unique.begin(), unique.end(), orderings::pathsByLengthThenText);
    std::vector<std::string> kept;
    for (const auto& path : unique) {
        bool inside = std::any_of(kept.begin(), kept.end(), [&](const std::string& k) {
            // The slash test keeps neighbours apart: "a/bc" starts with "a/b" but is not inside
            // it. The length is compared first so that the index at k.size() is within the path.
            return path == k || (path.size() > k.size() && path.compare(0, k.size(), k) == 0 && path[k.size()] == '/');
        });
        if (!inside) kept.push_back(path);
    }
    return kept;
}

std::string uniqueShareNodeName(const std::string& name, const std::vector<std::string>& siblings, bool isDirectory) {
    std::set<std::string> taken;
    // Names are compared in composed, lowercased form, so spellings that differ only in case or
    // accent encoding clash. The returned name keeps the caller's spelling.
    for (const auto& sibling : siblings) taken.insert(unicode_text::composedLowercased(sibling));
    if (!taken.count(unicode_text::composedLowercased(name))) return name;
    std::string base = name, extension;
    // Only files are split, at the last dot: "Photo.png" beside "photo.png" becomes "Photo
    // (2).png", while a folder "v1.2" becomes "v1.2 (2)".
    if (!isDirectory) {
        auto dot = name.rfind('.');
        if (dot != std::string::npos) {
            base = name.substr(0, dot);
            extension = name.substr(dot);
        }
    }
    // Ends because the set of taken names is finite and each number gives a new candidate.
    for (int n = 2;; ++n) {
        std::string candidate = base + " (" + std::to_string(n) + ")" + extension;
        if (!taken.count(unicode_text::composedLowercased(candidate))) return candidate;
    }
}

ShareTotals shareTotals(const std::vector<SharePackageNode>& roots) {
    ShareTotals totals;
    for (const auto& root : roots) {
        totals.totalBytes += root.totalBytes();
        totals.fileCount += root.fileCount();
        totals.folderCount += root.folderCount();
    }
    return totals;
}

// MARK: Labels

std::string SharePackageSummary::stateLabel(ShareTime now) const {
    const auto code = L10n::currentLanguageCode();
    // Time outranks the stored state: from the moment of expiresAt the package reads as expired
    // even if state still says otherwise. A state not tested here gets the sharing label.
    if (state == "expired" || now >= expiresAt) return L10n::localizedString("已过期", code);
    if (state == "locked") return L10n::localizedString("已锁定", code);
    if (state == "stopped") return L10n::localizedString("已停止", code);
    return L10n::localizedString("分享中", code);
}

std::string SharePackageSummary::expiryLabel(ShareTime now) const {
    // The exact opposite of the first test in stateLabel, so remaining time is not combined with
    // the expired label. Locked and stopped packages do show it.
    if (state != "expired" && now < expiresAt) {
        const auto code = L10n::currentLanguageCode();
        std::vector<std::string> args{stateLabel(now), shareRemainingTimeText(expiresAt, now, code)};
        return L10n::fillPlaceholders(L10n::localizedTemplate("{0} · {1} remaining", code, args), args);
    }
    return stateLabel(now);
}

std::string SharePackageAccessEvent::label() const {
    // Built once on first use. The values are localization keys, most of them the Chinese text
    // itself, and an event type not listed falls back to a general access label.
    static const std::map<std::string, std::string, std::less<>> keys{
        {"page_view", "打开分享页面"},  {"pin_success", "密码验证成功"}, {"pin_failure", "密码验证失败"},
        {"file_download", "下载文件"}, {"zip_download", "下载 ZIP"},      {"file_preview", "share.preview"}};
    auto it = keys.find(eventType);
    return L10n::localizedString(it == keys.end() ? "访问分享包" : it->second, L10n::currentLanguageCode());
}

std::string SharePackageAccessEvent::detailText() const {
    std::string text = label();
    // Tests whether a value is set, not whether it is non-zero, so 0 bytes or 0 milliseconds still
    // appear.
    if (bytesSent) text += " · " + L10n::byteCountString(*bytesSent);
    if (durationMilliseconds) text += " · " + durationText(*durationMilliseconds, L10n::currentLanguageCode());
    return text;
}

// MARK: Errors

std::string SharePackageError::localizedDescription() const {
    const auto code = L10n::currentLanguageCode();
    // There is no default branch, so a compiler can warn when a new case lacks its text; the
    // return at the end covers values outside the list. Only the first two cases use the payload.
    switch (case_) {
        case Case::sourceUnavailable:
            return L10n::fillPlaceholders(L10n::localizedTemplate("share.sourceUnavailable", code, {payload_}), {payload_});
        case Case::pendingImageDependency:
            return L10n::fillPlaceholders(L10n::localizedTemplate("share.pendingImageDependency", code, {payload_}),
                                          {payload_});
        case Case::invalidSelection: return L10n::localizedString("所选项目不在可分享的文件夹中。", code);
        case Case::emptySelection: return L10n::localizedString("请至少选择一个文件或文件夹。", code);
        case Case::packageNotFound: return L10n::localizedString("分享包已不存在，请刷新后重试。", code);
        case Case::invalidState: return L10n::localizedString("分享包当前不可修改。", code);
        case Case::invalidPIN: return L10n::localizedString("密码必须是六位英文字母或数字，区分大小写。", code);
        case Case::invalidName:
            return L10n::localizedString("名称只能包含文字、数字、Emoji 和词间单个空格，最多 120 个字符。", code);
        case Case::duplicateName: return L10n::localizedString("已有同名分享包，请换一个名称。", code);
    }
    return {};
}

std::string SharePackageNameIssue::localizedDescription() const {
    const auto code = L10n::currentLanguageCode();
    switch (case_) {
        case Case::empty: return L10n::localizedString("请输入分享包名称。", code);
        case Case::tooLong: return L10n::localizedString("分享包名称最多 120 个字符。", code);
        case Case::invalidCharacters:
            return L10n::localizedString("名称只能包含文字、数字、Emoji 和词间单个空格，不能包含标点或特殊符号。", code);
    }
    return {};
}

// MARK: Rules

std::string validatedShareName(const std::string& name) {
    // Trimming and composing come before the checks, and this cleaned form is what gets returned.
    // Callers must store the result and not their input, or the checked and stored names could
    // differ.
    const std::string stored = unicode_text::composed(unicode_text::trimmedWhitespaceAndNewlines(name));
    using Case = SharePackageNameIssue::Case;
    if (stored.empty()) throw SharePackageNameIssue(Case::empty);
    const icu::UnicodeString text = unicodeOf(stored);
    // Counted in user-perceived characters; the table's own limit counts scalars and refuses the rare longer
    // emoji sequences when the name is written.
    if (unicode_text::characterCount(stored) > 120) throw SharePackageNameIssue(Case::tooLong);
    // With the ends already trimmed, ruling out double spaces leaves single spaces between words
    // only. The per-character check could not see this, as it looks at one space at a time.
    if (stored.find("  ") != std::string::npos) throw SharePackageNameIssue(Case::invalidCharacters);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> clusters(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // If ICU cannot supply the iterator the name is refused, since its characters could not be
    // checked.
    if (U_FAILURE(status) || !clusters) throw SharePackageNameIssue(Case::invalidCharacters);
    clusters->setText(text);
    int32_t start = clusters->first();
    // Consecutive boundaries enclose one character, from start up to but not including end.
    for (int32_t end = clusters->next(); end != icu::BreakIterator::DONE; start = end, end = clusters->next()) {
        icu::UnicodeString cluster(text, start, end - start);
        if (!isAllowedNameCharacter(cluster)) throw SharePackageNameIssue(Case::invalidCharacters);
    }
    return stored;
}

// Holds 62 characters. makeShareAccessCode has that number built into its arithmetic and
// isWellFormedShareAccessCode repeats the ranges, so the three must change together.
const std::vector<std::uint8_t>& shareAccessCodeAlphabet() {
    static const std::vector<std::uint8_t> alphabet = [] {
        const std::string_view text = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        return std::vector<std::uint8_t>(text.begin(), text.end());
    }();
    return alphabet;
}

std::string ShareRandomSourceError::localizedDescription() const {
    return L10n::localizedString("无法安全地生成访问密码，没有做任何更改。请稍后再试。", L10n::currentLanguageCode());
}

std::string makeShareAccessCode() {
    return makeShareAccessCode([](unsigned char* bytes, std::size_t count) {
        // RAND_bytes returns 1 only on success; any other result makes the overload below throw.
        return RAND_bytes(bytes, static_cast<int>(count)) == 1;
    });
}

// Takes its byte source as a parameter and throws ShareRandomSourceError as soon as that source
// reports failure, so no partial code is returned.
std::string makeShareAccessCode(const ShareSecureRandomBytes& secureBytes) {
    const auto& alphabet = shareAccessCodeAlphabet();
    std::string code;
    // Characters gathered so far are kept when a buffer yields too few usable bytes, and another
    // 16 are drawn.
    while (code.size() < 6) {
        unsigned char buffer[16];
        if (!secureBytes(buffer, sizeof buffer)) throw ShareRandomSourceError();
        for (unsigned char byte : buffer) {
            // Keeps the characters equally likely. 248 is 4 times 62, so the accepted values 0 to
            // 247 hit each index exactly four times. With all 256 values the first eight
            // characters would come up five times to the others' four. For example, byte 100 gives
            // index 38, which is "m".
            if (byte >= 248) continue;
            code += static_cast<char>(alphabet[byte % 62]);
            if (code.size() == 6) break;
        }
    }
    return code;
}

bool isWellFormedShareAccessCode(std::string_view code) {
    // Checks form only: exactly six bytes, ASCII letters or digits, without any comparison to a
    // stored code.
    if (code.size() != 6) return false;
    return std::all_of(code.begin(), code.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
}

bool shareAccessCodesMatch(std::string_view attempt, std::string_view stored) {
    if (attempt.size() != stored.size()) return false;
    // Gathers the differences of all bytes and has no early exit, so for equal lengths the running
    // time does not show where the first mismatch is. The volatile variable keeps the compiler
    // from shortening the loop. Comparison is by byte and so case matters.
    volatile unsigned char difference = 0;
    for (std::size_t i = 0; i < attempt.size(); ++i)
        difference = difference | static_cast<unsigned char>(attempt[i] ^ stored[i]);
    return difference == 0;
}

std::vector<SharePendingReviewEntry> pendingReviewEntries(const std::vector<ShareFileReview>& reviews,
                                                          const std::vector<SharePackageNode>& roots) {
    // Lays the reviews out as a flat list: each note is followed by its pending images, then come
    // the remaining reviews, in input order within each group. With an image owned by notes n1 and
    // n2 and reviews [image, n1, n2, x], the result is n1, image, n2, x.
    std::map<std::string, const SharePackageNode*> files;
    for (const auto* node : shareFileNodes(roots)) files.emplace(node->id, node);
    std::set<std::string> pending;
    for (const auto& review : reviews) pending.insert(review.nodeID);
    std::map<std::string, std::vector<ShareFileReview>> imagesOf;
    for (const auto& review : reviews) {
        auto it = files.find(review.nodeID);
        if (it == files.end() || !it->second->markdownOwners) continue;
        // An image is grouped only under owners that are themselves pending. With none, it is left
        // for the final loop.
        for (const auto& owner : *it->second->markdownOwners)
            if (pending.count(owner)) imagesOf[owner].push_back(review);
    }
    std::vector<SharePendingReviewEntry> entries;
    std::set<std::string> emitted;
    for (const auto& review : reviews) {
        auto it = files.find(review.nodeID);
        if (it == files.end() || !it->second->isMarkdownNote()) continue;
        std::vector<ShareFileReview> images;
        // An image already listed under an earlier note is not repeated, so the flag for having
        // images below may be false for a note whose images were all placed before. A note that
        // names itself as owner is not listed under itself.
        for (const auto& image : imagesOf[review.nodeID])
            if (!emitted.count(image.nodeID) && image.nodeID != review.nodeID) images.push_back(image);
        entries.push_back({review, std::nullopt, !images.empty(), false});
        emitted.insert(review.nodeID);
        for (std::size_t i = 0; i < images.size(); ++i) {
            // The second field names the note the image sits under, and the last one is true for
            // the final image of that group.
            entries.push_back({images[i], review.nodeID, false, i + 1 == images.size()});
            emitted.insert(images[i].nodeID);
        }
    }
    // Picks up whatever was not placed above, including reviews whose node is not a file in the
    // tree, so no reviewed node is lost from the list.
    for (const auto& review : reviews)
        if (!emitted.count(review.nodeID)) {
            entries.push_back({review, std::nullopt, false, false});
            emitted.insert(review.nodeID);
        }
    return entries;
}

std::string shareBase64(const std::uint8_t* bytes, std::size_t count) {
    // Every started group of 3 bytes takes 4 characters: 32 bytes make 11 groups and 44
    // characters. EVP_EncodeBlock also writes a terminating zero, which lands on the string's own
    // terminator.
    std::string out(4 * ((count + 2) / 3), '\0');
    if (count > 0) EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(count));
    return out;
}

std::optional<std::vector<std::uint8_t>> shareBase64Decode(std::string_view text) {
    // Strict decoding: unpadded text, whitespace and the URL variant of the alphabet are refused.
    // Empty text is valid and gives an empty vector, distinct from the nullopt of a failure.
    if (text.size() % 4 != 0) return std::nullopt;
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[i + static_cast<std::size_t>(k)];
            if (c == '=') {
                // Padding may stand only in the last group and only at its third or fourth place,
                // because a single character carries 6 bits and cannot make up a byte.
                if (i + 4 != text.size() || k < 2) return std::nullopt;
                v[k] = 0;
                ++padding;
            } else {
                // Refuses data after padding within a group, such as "TQ=A".
                if (padding > 0) return std::nullopt;
                v[k] = value(c);
                if (v[k] < 0) return std::nullopt;
            }
        }
        // Joins four 6-bit values into 24 bits. "TQ==" gives 19, 16, 0, 0, hence 0x4D0000; the two
        // padding signs suppress the lower two bytes and leave only 0x4D, the letter "M".
        const std::uint32_t bits = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                                   (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
        out.push_back(static_cast<std::uint8_t>(bits >> 16));
        if (padding < 2) out.push_back(static_cast<std::uint8_t>(bits >> 8));
        if (padding < 1) out.push_back(static_cast<std::uint8_t>(bits));
    }
    return out;
}

ShareDigest shareSHA256(const void* bytes, std::size_t count) {
    // The vector must have its full 32 bytes before the call, because SHA256 writes straight into
    // it. A count of 0 gives the digest of the empty message.
    ShareDigest digest(SHA256_DIGEST_LENGTH);
    SHA256(static_cast<const unsigned char*>(bytes), count, digest.data());
    return digest;
}

}  // namespace tessaril
