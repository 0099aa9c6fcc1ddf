/*
 * Builds the overview page's figures from values handed in by the caller and keeps nothing between
 * calls. metricTiles counts over items and links, while backgroundTaskCards makes one card per job
 * in a fixed order and marks the failure rows in a last pass. Metric counts are grouped in the
 * system's number format, but card rows hold plain digits. A full bar and the complete flag
 * differ: a job known to have no work gets a full bar, yet complete needs at least one unit of
 * work and all of it done.
 */
#include "ui/overview/OverviewValues.hpp"

#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "localization/L10n.hpp"
#include "localization/PercentText.hpp"

namespace tessaril::ui::overview {

namespace {

std::string text(std::string_view key) { return L10n::localizedString(key, L10n::currentLanguageCode()); }
std::string digits(std::int64_t value) { return std::to_string(value); }

// Taking doubles keeps integer counts from being divided as integers: 3 of 12 gives 0.25, not 0. A
// whole below 1 yields a full bar, which also avoids dividing by zero.
double fraction(double part, double whole) { return whole < 1 ? 1.0 : part / whole; }

std::string languageTitle() {
    const auto code = L10n::currentLanguageCode();
    const auto identifier = code == "zh-Hant" ? "zh-Hant-TW" : code == "zh-Hans" ? "zh-Hans-CN" : "en-US";
    const auto language = app_language::fromRawValue(identifier).value_or(AppLanguage::englishUS);
    return app_language::optionTitle(language);
}

TaskCardRow row(const char* key, std::int64_t value) { return {text(key), digits(value), false}; }

}  // namespace

std::string groupedInteger(std::int64_t value) {
    UErrorCode status = U_ZERO_ERROR;
    // The system's locale is ICU's default one, taken from the session's locale settings.
    std::unique_ptr<icu::NumberFormat> format(icu::NumberFormat::createInstance(icu::Locale::getDefault(), status));
    // If ICU can't build a format, 12345 is still shown, only without grouping.
    if (U_FAILURE(status) || !format) return digits(value);
    icu::UnicodeString out;
    format->format(static_cast<int64_t>(value), out);
    std::string result;
    out.toUTF8String(result);
    return result;
}

std::string percentText(double fraction) { return L10n::wholePercentString(fraction); }

std::vector<MetricTile> metricTiles(const std::vector<VaultItem>& items, std::size_t directoryCount,
                                    const VaultSummary& summary, const std::vector<ItemLink>& links,
                                    const std::optional<SemanticLinkProgress>& semanticLinks, std::size_t tagCount) {
    std::int64_t notes = 0;
    // Adding the comparison adds 0 or 1. Notes stay in the file total as well: five items of which
    // two are notes give 5 files and 2 notes.
    for (const auto& item : items) notes += item.itemKind == "note";
    std::int64_t manual = 0;
    for (const auto& link : links) manual += link.kind == ItemLink::Kind::manual;
    return {
        {text("文件"), groupedInteger(static_cast<std::int64_t>(items.size()))},
        {text("文件夹"), groupedInteger(static_cast<std::int64_t>(directoryCount))},
        {text("笔记数"), groupedInteger(notes)},
        {text("占用空间"), L10n::byteCountString(summary.totalBytes)},
        {text("手动连接"), groupedInteger(manual)},
        {text("语义连接"), groupedInteger(semanticLinks ? semanticLinks->linkCount : 0)},
        {text("标签"), groupedInteger(static_cast<std::int64_t>(tagCount))},
    };
}

bool isFailureLabel(const std::string& label) {
    // Labels are compared as translated text, so a label matches only if it was built in the
    // interface language that is current now.
    for (const char* key : {"失败", "处理失败", "处理失败文件", "解析失败"})
        if (label == text(key)) return true;
    return false;
}

std::vector<TaskCard> backgroundTaskCards(const TaskCardInputs& in) {
    std::vector<TaskCard> cards;
    // The first true flag wins, so a job with one failure and ten files running reads as having
    // failures, and the idle word is left for a job with none of the three.
    const auto status = [](bool failed, bool running, bool waiting) {
        if (failed) return text("有失败项");
        if (running) return text("处理中");
        if (waiting) return text("等待中");
        return text("空闲");
    };
    {  // Content extraction.
        std::int64_t total = 0, pending = 0, parsing = 0, failed = 0, done = 0;
        for (const auto& item : in.items) {
            if (item.itemKind == "note" || item.parseStatus == "unsupported") continue;
            ++total;
            pending += item.parseStatus == "pending";
            parsing += item.parseStatus == "parsing";
            failed += item.parseStatus == "failed";
            // A partial result counts as done. With 10 files, 7 succeeded, 1 partial and 2 failed,
            // done is 8, the bar stands at 0.8 and complete stays false.
            done += item.parseStatus == "succeeded" || item.parseStatus == "partial";
        }
        TaskCard card{"extraction", text("内容提取"), status(failed >= 1, parsing >= 1, pending >= 1),
                      in.extractedContentFileCount, text("已提取内容文件"), text("原生解析或 OCR"), {}, {}, false, failed > 0};
        card.rows = {row("文件总数", total), row("待处理文件", pending), row("处理中文件", parsing),
                     row("处理失败文件", failed), row("已完成处理文件", done),
                     row("已提取内容文件", in.extractedContentFileCount)};
        card.progress = total == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
        card.complete = total > 0 && done == total && failed == 0;
        cards.push_back(card);
    }
    {  // Content summaries.
        const auto& q = in.summaryQueue;
        // Items waiting for the model are folded into the waiting figure: 3 pending and 2 waiting
        // for the model show as 5. Either kind alone gives the waiting word when nothing runs or
        // has failed.
        const auto waiting = q.pending + q.waitingForModel;
        TaskCard card{"summaries", text("内容摘要"), status(q.failed >= 1, q.running >= 1, waiting >= 1), q.succeeded,
                      text("已生成摘要"), languageTitle(), {}, {}, false, q.failed > 0};
        card.rows = {row("可摘要文件数", q.total), row("待处理", waiting), row("处理中", q.running),
                     row("处理失败", q.failed), row("已生成摘要", q.succeeded)};
        card.progress = fraction(q.succeeded, q.total);
        card.complete = q.total >= 1 && q.succeeded == q.total && q.failed == 0;
        cards.push_back(card);
    }
    {  // Visual descriptions.
        // A default value stands in while no progress is known, so the rows can be built, but the
        // status and the bar test the optional itself. That keeps "not known yet" apart from "no
        // work": the first shows the checking word and leaves progress unset, the second gets a
        // full bar.
        const auto v = in.visual.value_or(VisualDescriptionProgress{});
        TaskCard card{"visual", text("视觉描述"),
                      !in.visual ? text("检查中") : status(false, v.running >= 1, v.pending >= 1), v.completed,
                      text("已生成描述"), languageTitle(), {}, {}, false, in.visual && v.failed > 0};
        card.rows = {row("可描述视觉文件数", v.total), row("待处理", v.pending), row("处理中", v.running),
                     row("处理失败", v.failed), row("已生成描述", v.completed)};
        if (in.visual) card.progress = v.total == 0 ? 1.0 : static_cast<double>(v.completed) / v.total;
        card.complete = in.visual && v.total > 0 && v.completed == v.total && v.failed == 0;
        cards.push_back(card);
    }
    {  // Natural-language search.
        const auto s = in.search.value_or(SemanticIndexProgress{});
        // Waiting is derived from the other counts: 10 in total, 6 ready, 1 running and 1 failed
        // leave 2. The floor of zero covers counts that add up to more than the total, which would
        // otherwise show a negative figure.
        const std::int64_t waiting = std::max<std::int64_t>(0, s.total - s.ready - s.running - s.failed);
        TaskCard card{"search", text("自然语言搜索"),
                      !in.search ? text("检查中") : status(s.failed >= 1, s.running >= 1, waiting >= 1), s.ready,
                      text("已完成搜索准备"), std::nullopt, {}, {}, false, in.search && s.failed > 0};
        card.rows = {row("总数", s.total), row("待处理", in.search ? waiting : 0), row("处理中", s.running),
                     row("失败", s.failed), row("已完成", s.ready)};
        if (in.search) card.progress = s.total == 0 ? 1.0 : static_cast<double>(s.ready) / s.total;
        card.complete = in.search && s.total > 0 && s.ready == s.total && s.failed == 0;
        cards.push_back(card);
    }
    {  // Semantic connections.
        // The headline counts connections, while the rows and the bar count files, so the two need
        // not agree. Unlike the search card, this one has a full bar while its progress is absent.
        const auto l = in.links.value_or(SemanticLinkProgress{});
        TaskCard card{"links", text("语义连接构建"),
                      !in.links ? text("检查中") : status(l.failed >= 1, l.running >= 1, l.pending >= 1), l.linkCount,
                      text("已生成连接"), std::nullopt, {}, {}, false, in.links && l.failed > 0};
        card.rows = {row("文件总数", l.total), row("其中等待前置数据", l.waitingForEmbedding), row("待处理文件", l.pending),
                     row("处理中", l.running), row("处理失败文件", l.failed), row("已完成处理文件", l.clean)};
        card.progress = !in.links ? 1.0 : fraction(l.clean, l.total);
        card.complete = in.links && l.total > 0 && l.clean == l.total && l.failed == 0;
        cards.push_back(card);
    }
    {  // Folder sizes.
        const auto& f = in.folders;
        // Nothing here counts failures, so the status call gets false and the failure row a fixed
        // 0, which gives this card the same five kinds of row as the backup card.
        TaskCard card{"folders", text("文件夹大小汇总"), status(false, f.running >= 1, f.pending >= 1), f.completed,
                      text("已完成计算"), std::nullopt, {}, {}, false, false};
        card.rows = {row("总数", f.total), row("待处理", f.pending), row("处理中", f.running), {text("失败"), "0", false},
                     row("已完成", f.completed)};
        card.progress = fraction(f.completed, f.total);
        card.complete = f.total >= 1 && f.completed == f.total;
        cards.push_back(card);
    }
    {  // Automatic backup.
        const auto b = in.backup.value_or(BackupTaskProgress{});
        TaskCard card{"backup", text("自动备份"),
                      in.backup ? status(b.failed >= 1, b.running >= 1, b.pending >= 1) : text("空闲"), b.completed,
                      text("已备份文件"), std::nullopt, {}, {}, false, in.backup && b.failed > 0};
        card.rows = {row("总数", b.total), row("待处理", b.pending), row("处理中", b.running), row("失败", b.failed),
                     row("已完成", b.completed)};
        card.progress = !in.backup ? 1.0 : fraction(static_cast<double>(b.completed), static_cast<double>(b.total));
        card.complete = in.backup && b.total >= 1 && b.completed == b.total && b.failed == 0;
        cards.push_back(card);
    }
    // The mark needs both a failure in the card and a failure label, so the failure row of a card
    // without failures stays unmarked.
    for (auto& card : cards)
        for (auto& entry : card.rows) entry.isFailureRow = card.hasFailures && isFailureLabel(entry.label);
    return cards;
}

}  // namespace tessaril::ui::overview
