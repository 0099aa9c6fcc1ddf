// File kinds and formats, short videos, folders, file names, image size and orientation, favourites, required
// texts and related topics.

#include <algorithm>

#include "index/query/QueryParseState_impl.hpp"
#include "index/query/QueryPlanJSON.hpp"

namespace tessaril::query {
namespace {

using Q = QueryPlanV1;

// Compares kinds by their extension lists: a is narrower when each of its extensions also belongs
// to b. Equal lists are narrower in both directions, and a kind with an empty list passes against
// any other.
bool narrowerOrEqual(Q::FileKind a, Q::FileKind b) {
    const auto& outer = Q::extensions(b);
    for (const auto& extension : Q::extensions(a))
        if (std::find(outer.begin(), outer.end(), extension) == outer.end()) return false;
    return true;
}

// Takes the spelled-out PDF and Excel phrases before the lexicon stage, which then compares its
// own finds with the kindSoFar set here. When both phrases occur, PDF wins, and the Excel phrase
// becomes a confirmation and stays in the working text.
void fixedKinds(ParseState& state) {
    bool pdfMatched = false;
    if (const auto m = firstMatch("PDF\\s*(?:格式\\s*)?(?:的\\s*)?(?:文档|文件)", state.working)) {
        state.filters.fileKind = Q::FileKind::pdf;
        state.kindSoFar = Q::FileKind::pdf;
        state.remove(m->text);
        pdfMatched = true;
    }
    if (const auto m = firstMatch("(EXCEL|XLSX|XLS)\\s*(?:格式\\s*)?(?:的\\s*)?(?:文档|文件|(?:电子)?表格)", state.working)) {
        // The capture holds just the format word, in whatever case it was typed. "xls表格" gives
        // "XLS" and so the xls kind, while "Excel文件" gives "EXCEL" and falls through to excel.
        const std::string word = uppercased(m->group(0));
        const Q::FileKind kind = word == "XLS" ? Q::FileKind::xls : word == "XLSX" ? Q::FileKind::xlsx : Q::FileKind::excel;
        if (pdfMatched) {
            state.addConfirmation(m->text, "同时指定了多个文件类型");
        } else {
            state.filters.fileKind = kind;
            state.kindSoFar = kind;
            state.remove(m->text);
        }
    }
}

// Sets no file kind, only a confirmation. The phrase must be gone before lexiconKinds runs, or a
// lexicon term could still match inside it.
void shortVideos(ParseState& state) {
    if (const auto m = firstMatch("短视频|小视频|短視頻|小視頻|\\bshort\\s+videos?\\b", state.working)) {
        state.addConfirmation(m->text, "短视频需要时长信息，当前无法精确筛选");
        state.remove(m->text);
    }
}

// Narrows the file kind and format step by step with each lexicon match. A match that contradicts
// what is already chosen becomes a confirmation and leaves the filters as they were.
void lexiconKinds(ParseState& state) {
    if (!state.lexicon) {
        state.addConfirmation(state.normalized, "搜索类型词包不可用");
        return;
    }
    // Formats that have a file kind of their own. They set fileKind alone and leave fileFormat
    // untouched.
    static const std::map<std::string, Q::FileKind, std::less<>> ownKinds = {
        {"pdf", Q::FileKind::pdf}, {"excel", Q::FileKind::excel}, {"xls", Q::FileKind::xls},
        {"xlsx", Q::FileKind::xlsx}, {"word", Q::FileKind::word}};
    // The order matters: the search below stops at the first kind whose list covers the format.
    static const Q::FileKind tried[] = {Q::FileKind::image, Q::FileKind::document, Q::FileKind::spreadsheet,
                                        Q::FileKind::presentation, Q::FileKind::audio, Q::FileKind::video};
    for (const auto& found : state.lexicon->fileTypeMatches(state.working)) {
        const auto& entry = found.entry;
        if (entry.matchPolicy == "contextual" && (entry.target == "audio" || entry.target == "video")) {
            state.addConfirmation(found.matchedText, "只能根据文件类型缩小范围，无法证明音频或视频的具体内容");
            state.removeIgnoringCase(found.matchedText);
            continue;
        }
        // In "包含表格的PDF文件" the table is something inside the PDF, not a second file kind. The test
        // reads the normalized text because fixedKinds has already cut "PDF文件" out of the working
        // text.
        if (entry.target == "spreadsheet" && matches("(?:包含|含有|有)\\s*表格的?\\s*PDF", state.normalized, false)) continue;
        std::optional<Q::FileKind> kind;
        std::optional<std::string> format;
        if (entry.role == "file_kind") {
            kind = fromRawValue<Q::FileKind>(entry.target);
        } else if (entry.role == "file_format") {
            if (const auto own = ownKinds.find(entry.target); own != ownKinds.end()) {
                kind = own->second;
            } else {
                const auto extensions = Q::fileFormatExtensions().find(entry.target);
                if (extensions == Q::fileFormatExtensions().end()) continue;
                format = entry.target;
                // Archive is the fallback when no kind in the list above holds all extensions of
                // the format.
                kind = Q::FileKind::archive;
                for (const auto candidate : tried) {
                    const auto& list = Q::extensions(candidate);
                    if (std::all_of(extensions->second.begin(), extensions->second.end(), [&](const std::string& e) {
                            return std::find(list.begin(), list.end(), e) != list.end();
                        })) {
                        kind = candidate;
                        break;
                    }
                }
            }
        }
        // Entries with another role, or with a target that names no file kind, are skipped and
        // their words stay in the working text.
        if (!kind) continue;
        // Two kinds conflict only if neither extension list contains the other. A broad word next
        // to a narrower one is therefore accepted in either order.
        if (state.kindSoFar && *state.kindSoFar != *kind && !narrowerOrEqual(*state.kindSoFar, *kind) &&
            !narrowerOrEqual(*kind, *state.kindSoFar)) {
            state.addConfirmation(found.matchedText, "同时指定了多个文件类型");
            continue;
        }
        if (format && state.filters.fileFormat && *state.filters.fileFormat != *format) {
            state.addConfirmation(found.matchedText, "同时指定了多个具体文件格式");
            continue;
        }
        // The narrower kind is kept: a broader later match leaves fileKind alone, although its
        // words are still removed below.
        if (!state.kindSoFar) state.filters.fileKind = kind;
        else if (narrowerOrEqual(*kind, *state.kindSoFar)) state.filters.fileKind = kind;
        state.kindSoFar = state.filters.fileKind;
        if (format) state.filters.fileFormat = format;
        state.removeIgnoringCase(found.matchedText);
    }
}

const char* onlyThisFolderPattern = "仅此文件夹|僅此資料夾|僅此文件夾|only this folder|without subfolders";

void folders(ParseState& state) {
    // Must come first, since both folder filters below derive includeDescendants from this flag.
    // The phrase itself stays in the working text until imageDimensions clears it.
    if (matches(onlyThisFolderPattern, state.normalized)) state.onlyThisFolder = true;
    if (const auto m = firstMatch("(?:只)?(?:找)?(?:收件箱|收件匣|\\bin\\s+inbox\\b|\\binbox\\b)(?:里|中|內|内)?(?:的)?", state.working)) {
        state.filters.folder = Q::FolderFilter{"inbox", !state.onlyThisFolder};
        state.remove(m->text);
    }
    // A named folder replaces an inbox filter set just above, but only if its name leads to
    // exactly one path. With none or several, the earlier filter stays and the user is asked.
    if (const auto m = firstMatch(
            "(?:在|位于)\\s*([^，,。；;]+?)\\s*(?:文件夹|資料夾|文件夾)(?:里|中|內|内)?|\\bin\\s+([^,.;]+?)\\s+folder\\b", state.working)) {
        // The Chinese and the English wording capture the name in different groups, and the unused
        // one is empty.
        const std::string name = trimmed(QueryPlanBuilderV1::firstNonEmptyCapture(m->groups).value_or(""));
        const auto paths = QueryPlanBuilderV1::matchingFolderPaths(state.context.folderPathsByName, name);
        if (paths.size() == 1) {
            state.filters.folder = Q::FolderFilter{paths.front(), !state.onlyThisFolder};
            state.remove(m->text);
        } else if (paths.empty()) {
            state.addConfirmation(m->text, "当前文件库中没有该文件夹");
        } else {
            state.addConfirmation(m->text, "存在同名文件夹，请指定完整路径");
        }
    }
    if (state.onlyThisFolder && !state.filters.folder) state.addConfirmation(state.normalized, "请指定要限制的文件夹");
}

// Runs after the kind and folder stages because the "contains" form takes everything up to the
// next punctuation mark. From "文件名包含发票的PDF文件" fixedKinds leaves "文件名包含发票的", and dropping the final
// "的" gives "发票". An empty value sets no filter and leaves the phrase in place.
void fileNames(ParseState& state) {
    std::optional<Match> m = firstMatch(
        "(?:文件名|名字|檔名|filename|file name)\\s*(?:中)?(?:包含|含有|contains|includes)\\s*([^，,。；;]+)", state.working);
    Q::NameMatch mode = Q::NameMatch::contains;
    std::string value;
    if (m) {
        value = replaceAll("的$", trimmed(m->group(0)), "");
    } else {
        m = firstMatch("(?:文件名|名字|檔名|filename|file name)\\s*(?:以|starts? with)\\s*([^，,。；;]+?)\\s*(?:开头|開頭|$)",
                       state.working);
        if (!m) return;
        mode = Q::NameMatch::prefix;
        value = trimmed(m->group(0));
    }
    if (value.empty()) return;
    state.filters.filename = Q::FilenameFilter{mode, value};
    state.remove(m->text);
}

void imageDimensions(ParseState& state) {
    // Returns the number captured by the pattern and removes the phrase. A value outside 1 to
    // 100000 counts as no match and its phrase stays, so "宽度至少0像素" sets nothing.
    const auto minimum = [&](const char* pattern) -> std::optional<std::int64_t> {
        const auto m = firstMatch(pattern, state.working);
        if (!m) return std::nullopt;
        const std::string digits = QueryPlanBuilderV1::firstNonEmptyCapture(m->groups).value_or("");
        if (digits.empty()) return std::nullopt;
        // The patterns allow at most six digits, so the conversion cannot overflow.
        const std::int64_t value = std::stoll(digits);
        if (value < 1 || value > 100'000) return std::nullopt;
        state.remove(m->text);
        return value;
    };
    const auto width = minimum(
        "(?:宽|寬)(?:度)?\\s*(?:至少|不低于|不低於|大于等于|大於等於)\\s*([0-9]{1,6})\\s*(?:像素|px)|\\bwidth\\s*(?:at least|>=)\\s*(["
        "0-9]{1,6})\\s*(?:pixels?|px)");
    const auto height = minimum(
        "(?:高)(?:度)?\\s*(?:至少|不低于|不低於|大于等于|大於等於)\\s*([0-9]{1,6})\\s*(?:像素|px)|\\bheight\\s*(?:at least|>=)\\s*(["
        "0-9]{1,6})\\s*(?:pixels?|px)");
    std::optional<Q::ImageOrientation> orientation;
    if (const auto m = firstMatch(
            "横图|橫圖|横向照片|橫向照片|landscape image|竖图|豎圖|竖向照片|豎向照片|portrait image|方图|方圖|square image",
            state.working)) {
        const std::string lower = lowercased(m->text);
        if (lower.find("横") != std::string::npos || lower.find("橫") != std::string::npos ||
            lower.find("landscape") != std::string::npos)
            orientation = Q::ImageOrientation::landscape;
        else if (lower.find("竖") != std::string::npos || lower.find("豎") != std::string::npos ||
                 lower.find("portrait") != std::string::npos)
            orientation = Q::ImageOrientation::portrait;
        else
            orientation = Q::ImageOrientation::square;
        state.remove(m->text);
    }
    if (width || height || orientation) {
        // A size or orientation implies an image, so it also sets the kind if none was chosen.
        // With any other kind the whole condition is dropped in favour of a confirmation, though
        // its phrases are already removed.
        if (state.kindSoFar && *state.kindSoFar != Q::FileKind::image) {
            state.addConfirmation(state.normalized, "图片尺寸条件与文件类型冲突");
        } else {
            state.filters.fileKind = Q::FileKind::image;
            state.filters.imageDimensions = Q::ImageDimensionsFilter{width, height, orientation};
        }
    }
    if (const auto m = firstMatch("高分辨率|高解析度|high resolution", state.working))
        state.addConfirmation(m->text, "请指定像素宽度或高度阈值");
    if (state.onlyThisFolder) state.working = replaceAll(onlyThisFolderPattern, state.working, " ");
}

void favourites(ParseState& state) {
    if (const auto m = firstMatch("未收藏|没有收藏|已收藏|收藏的", state.working)) {
        // rfind with position 0 is a prefix test: "未收藏" and "没有收藏" give false, "已收藏" and "收藏的"
        // give true.
        const bool negative = m->text.rfind("未", 0) == 0 || m->text.rfind("没有", 0) == 0;
        state.filters.favorite = !negative;
        state.remove(m->text);
    }
}

// Collects one required text per round. The lookahead ends a value before the next trigger without
// consuming it, so "必须包含合同并且有签名" yields "合同" and then "签名".
void requiredTexts(ParseState& state) {
    const std::string t = requiredTextTrigger;
    const std::string pattern = "(?:" + t + ")\\s*([^，,。；;]+?)(?=(?:" + t + ")|[，,。；;]|$)";
    while (const auto m = firstMatch(pattern, state.working)) {
        const std::string value = trimmed(replaceAll("的$", trimmed(m->group(0)), ""));
        // At most eight texts are kept. A ninth, or a value that is empty once "的" is dropped,
        // asks the user and ends the stage with the earlier texts retained.
        if (value.empty() || (state.filters.requiredText && state.filters.requiredText->size() >= 8)) {
            state.addConfirmation(m->text, "必须包含的文字不明确或条件过多");
            return;
        }
        if (!state.filters.requiredText) state.filters.requiredText.emplace();
        state.filters.requiredText->push_back(value);
        const std::string before = state.working;
        state.remove(m->text);
        if (state.working == before) return;  // nothing left to take: never loop on the same match
    }
}

// Strips only the wrapping words and keeps the topic as search text: "与合同有关的照片" becomes " 合同 照片".
// The replacement is literal, so characters in the topic are not read as a pattern.
void relatedTopic(ParseState& state) {
    if (const auto m = firstMatch("(?:与|跟)(.+?)有关的?", state.working))
        state.working = replaceLiteral(state.working, m->text, " " + m->group(0) + " ");
}

}  // namespace

// The order is part of the rules, since each stage sees only the working text left by those before
// it. The fixed phrases precede the lexicon, and imageDimensions needs the final kindSoFar as well
// as the flag set by folders.
void runKindPlaceContentStages(ParseState& state) {
    fixedKinds(state);
    shortVideos(state);
    lexiconKinds(state);
    folders(state);
    fileNames(state);
    imageDimensions(state);
    favourites(state);
    requiredTexts(state);
    relatedTopic(state);
}

}  // namespace tessaril::query
