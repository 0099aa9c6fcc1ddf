/*
 * Finds the notes parts of a .pptx package with libzip and extracts their text with expat.
 * loadSpeakerNotes is the lenient entry: it filters by extension and turns a std::exception into
 * an empty list, where readSpeakerNotes lets it out. readSpeakerNotes first scans the entry names,
 * then inflates each notes part under the byte limit and hands it to speakerNotesText. There
 * expat's callbacks drive a NotesReceiver, which gathers text from paragraph to shape to part.
 */
#include "extraction/SpeakerNotes.hpp"

#include <zip.h>

#include <expat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>

#include "platform/Errors.hpp"

namespace tessaril::extraction {

namespace {

// The slide number of a notes part name, nothing for any other entry.
std::optional<int> notesSlideNumber(const std::string& name) {
    // The name ppt/notesSlides/notesSlide12.xml leaves "12". The length test comes first, so that
    // the subtraction for the suffix cannot wrap around on a short name.
    static const std::string prefix = "ppt/notesSlides/notesSlide", suffix = ".xml";
    if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return std::nullopt;
    const std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (middle.empty() || !std::all_of(middle.begin(), middle.end(), [](unsigned char c) { return std::isdigit(c); }))
        return std::nullopt;
    // Leading zeros count for nothing ("notesSlide0007.xml" is slide 7); a long number is out of range anyway.
    const std::string digits = middle.substr(std::min(middle.find_first_not_of('0'), middle.size()));
    // Six digits fit an int, so std::stoi cannot overflow. A number made of zeros alone leaves no
    // digits, counts as 0 and is refused.
    if (digits.size() > 6) return std::nullopt;
    const int number = digits.empty() ? 0 : std::stoi(digits);
    if (number < 1 || number > kSpeakerNotesMaximumSlide) return std::nullopt;
    return number;
}

// The notes receiver: the body placeholder shapes' paragraphs, met as the parser streams through the part
// (no tree is built and nothing recurses, so however deep a part nests, it costs no stack).
struct NotesReceiver {
    // Text moves up one level at each closing tag: paragraph into shapeText at a:p, shapeText into
    // text at p:sp.
    std::string text, paragraph, shapeText;
    bool isBody = false, inText = false;

    void start(const char* name, const XML_Char** attributes) {
        if (std::strcmp(name, "p:sp") == 0) {
            isBody = false;
            shapeText.clear();
        } else if (std::strcmp(name, "p:ph") == 0) {
            isBody = false;
            // In a shape the placeholder element comes before the text body, so isBody is settled
            // when the first paragraph closes. A placeholder of another type, or with no type at
            // all, is not the body.
            for (const XML_Char** a = attributes; a && *a; a += 2)
                if (std::strcmp(a[0], "type") == 0) isBody = std::strcmp(a[1], "body") == 0;
        } else if (std::strcmp(name, "a:p") == 0) {
            paragraph.clear();
        } else if (std::strcmp(name, "a:t") == 0) {
            inText = true;
        }
    }
    void characters(const XML_Char* data, int length) {
        // The parser may deliver one run in several pieces, and a paragraph may hold several runs,
        // so text is appended: "Hello " and "world" become "Hello world".
        if (inText) paragraph.append(data, static_cast<std::size_t>(length));
    }
    void end(const char* name) {
        if (std::strcmp(name, "a:t") == 0) {
            inText = false;
        } else if (std::strcmp(name, "a:p") == 0) {
            // Empty paragraphs leave no blank line: "A", an empty one and "B" give "A", one line
            // feed and "B".
            if (isBody && !paragraph.empty()) {
                if (!shapeText.empty()) shapeText += '\n';
                shapeText += paragraph;
            }
        } else if (std::strcmp(name, "p:sp") == 0) {
            if (isBody && !shapeText.empty()) {
                if (!text.empty()) text += '\n';
                text += shapeText;
            }
            isBody = false;
        }
    }
};

platform::FileError corrupt(const std::filesystem::path& deck, const char* what) {
    return platform::FileError(platform::FileError::Kind::corruptFile, deck, what);
}

}  // namespace

std::string speakerNotesText(const std::string& xml) {
    // Namespace processing is not requested, so element names arrive with their prefixes as
    // written, which is the form NotesReceiver compares.
    std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate(nullptr), &XML_ParserFree);
    if (!parser) throw std::bad_alloc();
    NotesReceiver receiver;
    XML_SetUserData(parser.get(), &receiver);
    XML_SetElementHandler(
        parser.get(),
        [](void* self, const XML_Char* name, const XML_Char** attributes) { static_cast<NotesReceiver*>(self)->start(name, attributes); },
        [](void* self, const XML_Char* name) { static_cast<NotesReceiver*>(self)->end(name); });
    XML_SetCharacterDataHandler(parser.get(), [](void* self, const XML_Char* data, int length) {
        static_cast<NotesReceiver*>(self)->characters(data, length);
    });
    // XML_TRUE marks the buffer as the whole document, so an empty part or one cut off midway is
    // an error and yields no partial text.
    if (XML_Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), XML_TRUE) != XML_STATUS_OK)
        throw std::runtime_error("malformed notes part");
    return receiver.text;
}

std::vector<std::string> readSpeakerNotes(const std::filesystem::path& deck, const std::stop_token& stop) {
    int error = 0;
    // zip_discard closes the archive without writing anything back.
    std::unique_ptr<zip_t, decltype(&zip_discard)> archive(zip_open(deck.c_str(), ZIP_RDONLY, &error), &zip_discard);
    if (!archive) throw corrupt(deck, "the deck is no ZIP package");
    std::vector<std::pair<zip_uint64_t, int>> parts;
    int highest = 0;
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t index = 0; index < count; ++index) {
        const char* name = zip_get_name(archive.get(), zip_uint64_t(index), ZIP_FL_ENC_RAW);
        if (!name) continue;
        if (const auto number = notesSlideNumber(name)) {
            parts.emplace_back(zip_uint64_t(index), *number);
            highest = std::max(highest, *number);
        }
    }
    if (parts.empty()) return {};
    // Sized by the highest number found: notes for slides 2 and 5 give five entries, of which 1, 3
    // and 4 stay empty.
    std::vector<std::string> notes(static_cast<std::size_t>(highest));
    for (const auto& [index, number] : parts) {
        platform::throwIfCancelled(stop);
        zip_stat_t info;
        zip_stat_init(&info);
        if (zip_stat_index(archive.get(), index, 0, &info) != 0) throw corrupt(deck, "a notes part cannot be read");
        // The declared size counts only when libzip flags it as known; the loop below applies the
        // limit to the real bytes in either case.
        if ((info.valid & ZIP_STAT_SIZE) && info.size > kSpeakerNotesPartByteLimit) continue;
        std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(zip_fopen_index(archive.get(), index, 0), &zip_fclose);
        if (!file) throw corrupt(deck, "a notes part cannot be opened");
        std::string bytes;
        char buffer[65536];
        bool oversized = false;
        for (;;) {
            // The limit is tested after each chunk, so the string holds at most 2,000,000 + 65,536
            // bytes.
            const zip_int64_t n = zip_fread(file.get(), buffer, sizeof buffer);
            if (n < 0) throw corrupt(deck, "a notes part cannot be inflated");
            if (n == 0) break;
            bytes.append(buffer, std::size_t(n));
            // A declared size can lie: inflating stops past the cap.
            if (bytes.size() > kSpeakerNotesPartByteLimit) {
                oversized = true;
                break;
            }
        }
        if (oversized) continue;
        try {
            // When two names carry the same number, such as notesSlide7.xml and notesSlide07.xml,
            // the later well-formed part wins.
            notes[static_cast<std::size_t>(number - 1)] = speakerNotesText(bytes);
        } catch (const std::runtime_error&) {
            // A malformed part leaves its slide without notes.
        }
    }
    return notes;
}

std::vector<std::string> loadSpeakerNotes(const std::filesystem::path& deck, const std::stop_token& stop) {
    std::string extension = deck.extension().string();
    // The cast to unsigned char matters: std::tolower is undefined for the negative values a plain
    // char can take in a non-ASCII extension.
    std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (extension != ".pptx") return {};
    try {
        return readSpeakerNotes(deck, stop);
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace tessaril::extraction
