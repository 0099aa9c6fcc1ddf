/*
 * Picks the token budgets of a summary from the machine's memory, maps language codes and raw
 * numbers to enums, and turns progress, install stages and errors into interface text. The budgets
 * come from a pure choice that current() feeds with fresh memory readings. The texts all go
 * through two small helpers that ask for the interface language on each call, so a stored progress
 * value or error shows in whatever language is set when its text is read.
 */
#include "index/summaries/SummaryTypes.hpp"

#include <unistd.h>

#include "platform/DeviceConditions.hpp"

namespace tessaril::summaries {
namespace {
constexpr std::uint64_t GiB = 1ull << 30;

// For fixed texts. Many keys are the Chinese sentences themselves, so editing such a literal
// changes the key that is looked up.
std::string localized(std::string_view key) { return L10n::localizedString(key, L10n::currentLanguageCode()); }
// For texts with numbers or messages in them. The arguments are used twice, first in the template
// lookup and then to fill the placeholders, so both must get the same list.
std::string filled(std::string_view key, const std::vector<std::string>& arguments) {
    return L10n::fillPlaceholders(L10n::localizedTemplate(key, L10n::currentLanguageCode(), arguments), arguments);
}
}  // namespace

SummaryRuntimeProfile SummaryRuntimeProfile::choose(const HostFacts& facts) {
    // Tested first, so scarce free memory outweighs a big machine: 32 GiB with 3 GiB available
    // gives small, with 6 GiB medium, with 8 GiB large. A physical size of 0, which means it could
    // not be read, also ends here.
    if (facts.physicalMemoryBytes < 9 * GiB || facts.availableMemoryBytes < 4 * GiB) return small();
    if (facts.physicalMemoryBytes >= 17 * GiB && facts.availableMemoryBytes >= 8 * GiB) return large();
    return medium();
}

SummaryRuntimeProfile SummaryRuntimeProfile::current() {
    HostFacts facts;
    facts.physicalMemoryBytes = physicalMemoryBytes();
    facts.availableMemoryBytes = availableMemoryBytes();
    return choose(facts);
}

std::uint64_t physicalMemoryBytes() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGE_SIZE);
    // sysconf gives -1 for a value it can't determine. The 0 returned then leads choose() to the
    // small profile.
    if (pages <= 0 || pageSize <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

std::uint64_t availableMemoryBytes() { return platform::systemDeviceConditions().availableMemoryBytes(); }

SummaryPromptLanguage summaryPromptLanguage(std::string_view code) {
    // Must come before the "zh" test, which "zh-Hant-TW" would pass as well.
    if (code.starts_with("zh-Hant")) return SummaryPromptLanguage::traditionalChinese;
    if (code.starts_with("zh")) return SummaryPromptLanguage::simplifiedChinese;
    return SummaryPromptLanguage::english;
}

// The numbers are those fixed in the enum, so a stored byte keeps its meaning only while the
// enum's values stay the same.
SummaryPromptLanguage summaryPromptLanguageFromRaw(std::uint8_t raw) {
    if (raw == 0) return SummaryPromptLanguage::simplifiedChinese;
    if (raw == 1) return SummaryPromptLanguage::traditionalChinese;
    return SummaryPromptLanguage::english;
}

// Only the extracting stage shows its numbers: extracting(2, 5) fills the template with "2" and
// "5", in that order. The other stages carry zeros that are never displayed.
std::string PDFSummaryProgress::title() const {
    switch (stage) {
        case Stage::extracting: return filled("summary.extractingGroup", {std::to_string(group), std::to_string(total)});
        case Stage::synthesizing: return localized("正在综合摘要...");
        case Stage::repairing: return localized("正在完善摘要...");
    }
    return {};
}

// The inverse of rawValue below; the two tables must change together. An unknown number gives
// nullopt, leaving the choice to the caller.
std::optional<SummaryModelInstallStage> summaryModelInstallStageFromRaw(int raw) {
    switch (raw) {
        case 0: return SummaryModelInstallStage::downloading;
        case 1: return SummaryModelInstallStage::verifying;
        case 2: return SummaryModelInstallStage::loading;
        case 3: return SummaryModelInstallStage::finalizing;
        default: return std::nullopt;
    }
}

int rawValue(SummaryModelInstallStage stage) {
    switch (stage) {
        case SummaryModelInstallStage::downloading: return 0;
        case SummaryModelInstallStage::verifying: return 1;
        case SummaryModelInstallStage::loading: return 2;
        case SummaryModelInstallStage::finalizing: return 3;
    }
    return 0;
}

std::string title(SummaryModelInstallStage stage) {
    switch (stage) {
        case SummaryModelInstallStage::downloading: return localized("正在下载摘要模型…");
        case SummaryModelInstallStage::verifying: return localized("正在校验模型文件…");
        case SummaryModelInstallStage::loading: return localized("正在安装并加载模型…");
        case SummaryModelInstallStage::finalizing: return localized("正在完成安装…");
    }
    return {};
}

std::string SummaryPipelineError::localizedDescription() const {
    switch (case_) {
        case Case::emptyModelResponse: return localized("Qwen 返回了空摘要。");
        case Case::modelNotInstalled: return localized("Qwen3 1.7B 本地模型尚未安装。");
        case Case::summaryJobMissing: return localized("找不到对应的摘要任务。");
    }
    return {};
}

// Only the first three cases carry details. invalidJSON fills in its message; the next two fill in
// their numbers in the order the factories set them: covered before required pages, summary before
// source characters. An error made with the plain constructor has an empty message and zeros, so
// those three cases should come from their factories.
std::string PDFValidationError::localizedDescription() const {
    switch (case_) {
        case Case::invalidJSON: return filled("summary.invalidEvidenceOutput", {message_});
        case Case::insufficientCoverage:
            return filled("summary.insufficientPages", {std::to_string(first_), std::to_string(second_)});
        case Case::invalidFormat:
            return filled("summary.invalidLength", {std::to_string(first_), std::to_string(second_)});
        case Case::invalidEvidence: return localized("摘要证据与 PDF 原文页码不匹配。");
        case Case::unsupportedFact: return localized("摘要含有证据未支持的数字或日期。");
        case Case::invalidSource: return localized("当前 PDF 解析结果缺少文件校验信息，请重新解析。");
        case Case::sourceChanged: return localized("PDF 内容已经变化，已丢弃旧版本摘要。");
        case Case::sourceTooLong: return localized("PDF 内容超过当前模型的处理范围，无法生成完整摘要。");
        case Case::insufficientTopicCoverage: return localized("摘要未覆盖 PDF 的关键章节。");
    }
    return {};
}

}  // namespace tessaril::summaries
