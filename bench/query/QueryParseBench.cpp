// Rule-parse latency per query over a 1,000-query mixed corpus (Simplified and Traditional Chinese, English;
// typed and voice; dates, sizes, tags, kinds, folders, sorts, free text). Reports the mean and the 50th, 95th
// and 99th percentile of single parses in milliseconds. Target: p95 under 5 ms.
//
// Run by hand:  TESSARIL_RESOURCES_DIR=resources build/bench/query/tessaril_query_parse_bench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "vault/model/QueryPlan.hpp"
#include "index/query/QueryPlanBuilder.hpp"
#include "index/query/SearchLexicon.hpp"

namespace {

using tessaril::QueryPlanBuilderV1;
using tessaril::QueryPlanV1;

// Builds the same 1,000 queries in the same order on every run, so results can be compared.
std::vector<std::string> corpus() {
    const std::vector<std::string> frames = {
        "上周创建的照片{}", "最近{}天的会议纪要", "标签为工作和旅行的照片{}", "按文件大小从大到小的PDF文件{}",
        "重要指数大于等于{}的合同", "大小介于1MB和{}MB的视频", "昨晚拍的{}", "2024年3月{}日的发票",
        "在项目资料文件夹里的{}报告", "文件名包含{}的文档", "宽度至少19{}像素的横图", "必须包含预算{}，并且有审批",
        "帮我找一下所有的{}会议纪要", "与{}有关的报告", "这周末的旅行照片{}", "今年第一季度的财务报表{}",
        "過去{}小時的圖片", "上個月匯入的影片{}", "標籤為工作的相片{}", "按檔案大小從大到小的簡報{}",
        "重要指數超過{}的試算表", "晚上拍攝的橫圖{}", "沒收藏的壓縮檔{}",
        "photos from the last {} days", "recently created documents about {}", "spreadsheets largest first {}",
        "PDFs tagged work {}", "files larger than {} MB", "landscape photos in the evening {}", "favorited zip files {}",
        "Word documents last month {}", "videos taken in the past {} hours", "contracts or invoices {}",
        "按名称排序{}", "最近{}个月的录音", "{}点的照片", "合同或者发票{}", "收件箱里的{}",
    };
    const std::vector<std::string> fills = {"1", "2", "3", "7", "12", "24", "48", "旅行", "预算", "budget", "家庭", "Q3",
                                            "项目", "design", "发票", "5", "9", "30", "合同", "report", "10", "15", "审计",
                                            "meeting", "8", "4"};
    std::vector<std::string> queries;
    for (std::size_t i = 0; queries.size() < 1000; ++i) {
        std::string frame = frames[i % frames.size()];
        // The fill moves on with each pass over the 38 frames: i = 0 puts "1" into the first
        // frame, and i = 38 returns to that frame with (1 + 38) % 26 = 13, "design". Fills are not
        // matched to frames, so a slot meant for a number can receive a word.
        const std::string fill = fills[(i / frames.size() + i) % fills.size()];
        // Every frame needs a placeholder: without one, find returns npos and replace throws.
        const auto at = frame.find("{}");
        queries.push_back(frame.replace(at, 2, fill));
    }
    return queries;
}

QueryPlanBuilderV1::Context context() {
    QueryPlanBuilderV1::Context c;
    // A fixed submission time and time zone keep relative dates such as "last month" from
    // depending on the day of the run.
    c.submittedAt = std::chrono::system_clock::time_point(
        std::chrono::seconds(*tessaril::parseInternetDateTime("2026-03-04T10:00:00+08:00")));
    c.calendar = tessaril::QueryCalendar{"Asia/Shanghai", 1};
    // 200 tags that no frame names fill up the table; the three added below are the ones the
    // corpus asks for.
    for (int i = 0; i < 200; ++i) c.tagIDsByName["标签" + std::to_string(i)] = "id-" + std::to_string(i);
    c.tagIDsByName["工作"] = "t-work";
    c.tagIDsByName["旅行"] = "t-travel";
    c.tagIDsByName["work"] = "t-en";
    c.folderPathsByName = {{"项目资料", {"work/项目资料"}}};
    return c;
}

void BM_RuleParsePerQuery(benchmark::State& state) {
    const auto queries = corpus();
    auto ctx = context();
    std::vector<double> millis;
    // Room for 4,000 samples, more than the 3,000 iterations, so the vector does not reallocate
    // during the run.
    millis.reserve(queries.size() * 4);
    tessaril::SearchLexicon::shared();  // the one-time load is not part of a parse
    std::size_t index = 0;
    for (auto _ : state) {
        const auto& text = queries[index % queries.size()];
        // Every third query is dictated, with two alternatives to re-parse.
        const bool voice = index % 3 == 0;
        // Set before the clock starts, so copying the text is not in the percentiles. As 1000 % 3
        // is 1, the dictated role shifts by one query per pass: query 1 is typed at 1 and 1001 and
        // dictated at 2001.
        ctx.asrAlternatives = voice ? std::vector<std::string>{text + " ", "会议纪要"} : std::vector<std::string>{};
        // Each parse gets its own pair of time stamps, because the library's mean cannot yield
        // percentiles and also covers the loop's bookkeeping.
        const auto start = std::chrono::steady_clock::now();
        auto plan = QueryPlanBuilderV1::parseRules(text, voice ? QueryPlanV1::Source::voice : QueryPlanV1::Source::typed, ctx);
        const auto end = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(plan);
        millis.push_back(std::chrono::duration<double, std::milli>(end - start).count());
        ++index;
    }
    // Both the percentile lookup and the maximum, read from the back, rely on this order.
    std::sort(millis.begin(), millis.end());
    const auto percentile = [&](double p) {
        // With 3,000 samples p50 reads index 1500; the clamp keeps a p of 1 inside the vector.
        return millis.empty() ? 0.0 : millis[std::min(millis.size() - 1, static_cast<std::size_t>(p * millis.size()))];
    };
    state.counters["queries"] = static_cast<double>(std::min(index, queries.size()));
    state.counters["p50_ms"] = percentile(0.50);
    state.counters["p95_ms"] = percentile(0.95);
    state.counters["p99_ms"] = percentile(0.99);
    state.counters["max_ms"] = millis.empty() ? 0.0 : millis.back();
}
// At least three passes over the corpus.
BENCHMARK(BM_RuleParsePerQuery)->Iterations(3000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
