/*
 * Reduces a failed task to one error code from a fixed set, using its failure code, message and
 * kind. The sources are tried from most to least specific: a failure code that is already in the
 * set, then a known message, then a known internal failure name, and last the task kind, which
 * always gives an answer.
 */
#include "vault/model/ProcessingFailureCodes.hpp"

#include <array>
#include <utility>

#include "localization/L10n.hpp"

namespace tessaril {
namespace {

// Matched against the whole message, so a text with anything added or changed falls through to the
// later rules.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> messageTable = {{
    {"找不到对应的摘要任务。", "E20001"},
    {"PDF 正文提取不完整，暂不能生成可信摘要。", "E10005"},
    {"多语言语义检索模型尚未安装。", "E40001"},
    {"语义检索模型尚未安装，任务已暂停等待模型。", "E40001"},
    {"摘要模型尚未安装，任务已暂停等待模型。", "E20003"},
    {"Qwen3 1.7B 本地模型尚未安装。", "E20003"},
    {"Qwen3 1.7B 模型尚未安装。", "E20003"},
    {"深度校验未通过。可再次校验或立即修复模型。", "E80003"},
}};

// A missing model isn't listed here because its code depends on the task kind.
constexpr std::array<std::pair<std::string_view, std::string_view>, 16> failureCodeTable = {{
    {"resource_deferred", "E20004"},
    {"preempted", "E20004"},
    {"summary_job_missing", "E20001"},
    {"insufficient_text", "E10005"},
    {"incomplete_text", "E10005"},
    {"empty_text", "E10003"},
    {"no_text", "E10003"},
    {"unsupported_format", "E10002"},
    {"file_not_found", "E10006"},
    {"source_missing", "E10006"},
    {"diagnostic_source_unavailable", "E10006"},
    {"permission_denied", "E10007"},
    {"password_required", "E10007"},
    {"invalid_encoding", "E10009"},
    {"native_parse_failed", "E10008"},
    {"generation_failed", "E20005"},
}};

}  // namespace

const std::set<std::string, std::less<>>& AnalyticsFailure::userFacingErrorCodes() {
    static const std::set<std::string, std::less<>> codes = [] {
        std::set<std::string, std::less<>> set;
        // Pads to two digits: 1 gives E10001 and 10 gives E10010.
        for (int n = 1; n <= 10; ++n) set.insert("E100" + std::string(n < 10 ? "0" : "") + std::to_string(n));
        for (int n = 1; n <= 5; ++n) set.insert("E2000" + std::to_string(n));
        for (const char* code : {"E30001", "E30002", "E40001", "E40002", "E50001", "E70001", "E80001", "E80003", "E90002"})
            set.insert(code);
        return set;
    }();
    return codes;
}

// The message outranks an internal failure name: generation_failed with the first text of the
// message table gives E20001, not E20005.
std::string AnalyticsFailure::deriveErrorCode(std::string_view taskKind, const std::optional<std::string>& failureCode,
                      std::string_view message) {
    if (failureCode && userFacingErrorCodes().contains(*failureCode)) return *failureCode;
    for (const auto& [text, code] : messageTable) {
        if (message == text) return std::string(code);
        // The message may have been written in any of the interface languages, so each translation
        // of the text is compared too.
        for (const char* language : {"en", "zh-Hans", "zh-Hant"}) {
            if (message == L10n::localizedStringForLocale(text, language)) return std::string(code);
        }
    }
    if (failureCode) {
        if (*failureCode == "model_not_installed") {
            // Tested before the summary kind, so a kind containing both words gives E30001.
            if (taskKind.find("visual") != std::string_view::npos) return "E30001";
            if (taskKind.find("summary") != std::string_view::npos) return "E20003";
            return "E40001";
        }
        for (const auto& [failure, code] : failureCodeTable)
            if (*failureCode == failure) return std::string(code);
    }
    // Reached also when a failure name is in no table, so an unlisted name on a backup task gives
    // E70001.
    if (taskKind == "backup") return "E70001";
    if (taskKind == "download") return "E80001";
    return "E90002";
}

}  // namespace tessaril
