/*
 * Exercises the measuring instruments of the kernels: the shape census, the batch statistics, the
 * kernel timing and the region cost map. Most tests switch an instrument on through the
 * environment or a test hook, reset the cached switches and counters, run bare hooks or real
 * kernels, and then compare accessor values, report text or the JSON file with exact expectations.
 * The switches and counters are process-wide or per-thread state, so ProfileGuard brackets the
 * tests that touch them, and a variable set later takes effect after a reset. Where counters may
 * already hold something, the tests take a baseline first and compare differences. The last
 * exit-report test starts a separate probe program, because what it checks happens at process
 * exit.
 */
#include "KernelTestSupport.hpp"

#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "tts-service/kernels/qwen_conv.h"
#include "tts-service/kernels/qwen_decoder_pool.h"
#include "tts-service/kernels/qwen_profile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// The exit-report test walks this null-terminated list to build the environment of the child it
// starts.
extern char** environ;

using tessaril::test::readFile;
using tessaril::test::ScopedEnvironment;
using tessaril::test::TempDir;
using namespace tessaril::tts_kernels_test;

namespace {

std::string capture(void (*report)(FILE*)) { return printed(report); }

// Forgets every cached switch and counter, closes regions left open and restores the defaults.
struct ProfileGuard {
    // As a member it is destroyed after the destructor's body has run, so the resets in that body
    // still see the environment as the test left it.
    ScopedEnvironment env;
    // The variables are cleared before the reset: the reset drops the cached answers, and the next
    // question to a switch must find its variable unset.
    ProfileGuard() {
        for (const char* v : {"QWEN_SHAPE_CENSUS", "QWEN_BATCH_STATS", "QWEN_KERNEL_TIMING", "QWEN_CENSUS_JSON",
                              "QWEN_COSTMAP_JSON"})
            env.unset(v);
        qwen_profile_reset_for_tests();
        // The reset leaves open regions on the stack, as the reset test below shows, so they are
        // closed separately.
        qwen_region_unwind(0);
    }
    // Open regions are unwound first, because that books them as leaked and adds their time; the
    // reset after it then wipes these counts as well. The component, the cost-map level, the
    // forced instruction set and the thread count go back one by one.
    ~ProfileGuard() {
        qwen_region_unwind(0);
        qwen_costmap_set_level_for_tests(0);
        qwen_mm_component(0);
        qwen_profile_reset_for_tests();
        qwen_isa_force(-1);
        qwen_set_threads(1);
    }
};

// Returns a copy, so a test can hold one from before and one from after a step and subtract. It
// expects the calling thread to have a record already; baselines that may come before the thread's
// first hook call the getter directly on a zeroed struct and ignore its result. EXPECT is used
// because ASSERT cannot return from a function with a value.
qwen_region_stat regionStat(int id) {
    qwen_region_stat s{};
    EXPECT_EQ(qwen_region_stat_get(id, &s), 1);
    return s;
}
// The same for the counters that belong to the thread rather than to one region: hooks, unbalanced
// ends, overflows, leaks and depth.
qwen_region_thread_stat threadStat() {
    qwen_region_thread_stat s{};
    EXPECT_EQ(qwen_region_thread_stat_get(&s), 1);
    return s;
}

// The mask drops the file-type bits but keeps setuid, setgid and sticky, so a comparison with 0600
// also fails when one of those is set. stat follows links, so a caller that cares whether the path
// is a link must ask that separately.
mode_t fileMode(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Counts each entry directly in the folder, whatever its type, without descending. That way a
// forgotten temporary file shows up as a count that is one too high.
size_t filesIn(const std::filesystem::path& dir) {
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator(dir)) {
        (void)e;
        ++n;
    }
    return n;
}

}  // namespace

// Puts each value into all three variables at once and asks each switch. The table fixes more than
// 0 and 1: "0x" is off like "0", while "yes" and "2" are on.
TEST(TtsKernelsProfile, SwitchesReadTheirVariableOnce) {
    ProfileGuard guard;
    struct Case {
        const char* value;  // null: unset
        int on;
    } cases[] = {{nullptr, 0}, {"0", 0}, {"", 0}, {"0x", 0}, {"1", 1}, {"yes", 1}, {"2", 1}};
    for (const Case& c : cases) {
        for (const char* var : {"QWEN_SHAPE_CENSUS", "QWEN_BATCH_STATS", "QWEN_KERNEL_TIMING"}) {
            if (c.value) guard.env.set(var, c.value);
            else guard.env.unset(var);
        }
        // Without this reset the switches would keep the answer of the previous case.
        qwen_profile_reset_for_tests();
        // A std::string must not be built from a null pointer, so the unset case gets a label of
        // its own.
        std::string label = c.value ? c.value : "(unset)";
        EXPECT_EQ(qwen_census_enabled(), c.on) << label;
        EXPECT_EQ(qwen_matmat_stats_enabled(), c.on) << label;
        EXPECT_EQ(qwen_kernel_timing_enabled(), c.on) << label;
        // Cached: a later change of the environment is not seen.
        guard.env.set("QWEN_SHAPE_CENSUS", c.on ? "0" : "1");
        // The variable now holds the opposite setting, so a switch that read it again would give
        // the other answer.
        EXPECT_EQ(qwen_census_enabled(), c.on) << label;
    }
}

// Tags 0 to 3 are kept as given; values below and above that range turn into 0 instead of being
// stored.
TEST(TtsKernelsProfile, ComponentTagIsClampedAndTravelsToWorkers) {
    ProfileGuard guard;
    for (int c : {0, 1, 2, 3}) {
        qwen_mm_component(c);
        EXPECT_EQ(qwen_mm_component_get(), c);
    }
    for (int bad : {4, -1, 99}) {
        qwen_mm_component(bad);
        EXPECT_EQ(qwen_mm_component_get(), 0) << bad;
    }
    // Census rows counted on pool workers land under the caller's component.
    guard.env.set("QWEN_SHAPE_CENSUS", "1");
    qwen_profile_reset_for_tests();
    qwen_set_threads(4);
    qwen_mm_component(QWEN_COMP_CP);
    // Four tasks report the same shape. With the caller's tag carried along they merge into one
    // row with 4 calls; a worker using a tag of its own would open a second row and fail the row
    // count. The lambda captures nothing, so it converts to the plain function pointer the pool
    // takes.
    qwen_parallel(4, [](uint64_t, uint64_t, void*) { qwen_census_op(QWEN_PATH_MATVEC_INT8, 8, 8, 1); }, nullptr);
    ASSERT_EQ(qwen_census_rows(), 1);
    qwen_census_row_info r{};
    ASSERT_EQ(qwen_census_row_get(0, &r), 1);
    EXPECT_EQ(r.component, QWEN_COMP_CP);
    EXPECT_EQ(r.calls, 4);
}

// Drives the census by hand, without kernels. A row is identified by path, shape and component,
// and the leaf and kernel marks that follow an op go to the row counted last, so the order of the
// calls here decides which row each mark lands in.
TEST(TtsKernelsProfile, CensusRowsShapesAndMarks) {
    ProfileGuard guard;
    // Off: nothing is recorded.
    qwen_census_op(QWEN_PATH_MATVEC_BF16, 16, 32, 1);
    EXPECT_EQ(qwen_census_rows(), 0);

    guard.env.set("QWEN_SHAPE_CENSUS", "1");
    qwen_profile_reset_for_tests();
    qwen_census_op(QWEN_PATH_MATVEC_BF16, 16, 32, 0);  // B < 1: no row
    EXPECT_EQ(qwen_census_rows(), 0);

    qwen_mm_component(QWEN_COMP_TALKER);
    qwen_census_op(QWEN_PATH_MATVEC_INT8, 1024, 2048, 1);
    qwen_census_leaf(QWEN_LEAF_AVX2);
    // The note also sets the bit of its kernel id, 22, in the row counted just before, although
    // QWEN_BATCH_STATS is off in this test.
    qwen_matmat_stats_note(22, 1024 * 2048);
    qwen_census_op(QWEN_PATH_MATVEC_INT8, 1024, 2048, 1);  // same row again
    qwen_census_leaf(0);                                    // ignored
    qwen_census_leaf(16);                                   // ignored
    qwen_mm_component(QWEN_COMP_CP);
    qwen_census_op(QWEN_PATH_MATVEC_INT8, 1024, 2048, 1);  // another component: another row
    qwen_census_op_len(QWEN_PATH_MATMAT_INT8, 64, 128, 3);
    qwen_census_leaf(QWEN_LEAF_VNNI);
    qwen_census_op_len(QWEN_PATH_MATMAT_INT8, 64, 128, 0);  // nothing
    qwen_census_frame();
    // Together with the plain frame before and the one after, this makes frames=3 in the report,
    // of which just two appear in the named groups.
    qwen_census_frame_at(1);
    qwen_census_frame_at(7);  // counts only in the total

    // The rows stand in the order of their first call: the talker's matvec, the same shape under
    // the other component, then the matmat.
    ASSERT_EQ(qwen_census_rows(), 3);
    qwen_census_row_info r{};
    ASSERT_EQ(qwen_census_row_get(0, &r), 1);
    EXPECT_EQ(r.path, QWEN_PATH_MATVEC_INT8);
    EXPECT_EQ(r.component, QWEN_COMP_TALKER);
    EXPECT_EQ(r.calls, 2);
    EXPECT_EQ(r.macs, 2LL * 1024 * 2048);
    EXPECT_EQ(r.leaves, 1u << QWEN_LEAF_AVX2);
    EXPECT_EQ(r.kernels, 1u << 22);
    ASSERT_EQ(qwen_census_row_get(1, &r), 1);
    EXPECT_EQ(r.component, QWEN_COMP_CP);
    EXPECT_EQ(r.calls, 1);
    ASSERT_EQ(qwen_census_row_get(2, &r), 1);
    EXPECT_EQ(r.b, 4);                // rounded up to a power of two
    EXPECT_EQ(r.macs, 64LL * 128 * 3);  // counted with the real width
    EXPECT_EQ(r.leaves, 1u << QWEN_LEAF_VNNI);

    std::string report = capture(qwen_census_report);
    EXPECT_NE(report.find("\n[shape-census] frames=3 (single=1 batched=1 batched_slot=0) threads=1"),
              std::string::npos)
        << report;
    // One note of 1024 * 2048 = 2,097,152 products prints as 0.0021 in units of 10^9. The kernel
    // line says 1 call although the row has 2, because just one of the two ops was followed by a
    // note.
    EXPECT_NE(report.find("kcensus,talker,matvec_int8,1024,2048,1,int8 GEMV,1,0.0021\n"), std::string::npos)
        << report;
    // The fields after the shape are 2 calls, 2 / 3 frames = 0.667 calls per frame, 4,194,304
    // products = 0.0042 in units of 10^9, and a third of that, 0.001398, per frame.
    EXPECT_NE(report.find("census,talker,matvec_int8,1024,2048,1,2,0.667,0.0042,0.001398,int8 GEMV,avx2,call\n"),
              std::string::npos)
        << report;
    // The 64 * 128 * 3 = 24,576 products round to 0.0000 in total, and 8,192 per frame gives
    // 0.000008. The kernel column reads (none) because no kernel was noted after this op.
    EXPECT_NE(report.find("census,cp,matmat_int8,64,128,4,1,0.333,0.0000,0.000008,(none),vnni,call\n"),
              std::string::npos)
        << report;
    EXPECT_EQ(report.find("WARNING"), std::string::npos);
}

// A product with nothing to compute is still a call the shape census counts; a width below 1 has no row.
TEST(TtsKernelsProfile, Bf16CallsWithNothingToComputeStillReachTheCensus) {
    // Covers the early returns of the bf16 products: the census must have been told before a
    // product leaves for lack of rows.
    ProfileGuard guard;
    guard.env.set("QWEN_SHAPE_CENSUS", "1");
    qwen_profile_reset_for_tests();
    std::vector<uint16_t> w(8 * 16, 0);
    // The -7 marks untouched output, so a product that cleared or filled its result despite having
    // no rows would be seen.
    std::vector<float> x(16 * 4, 1.0f), y(8 * 4, -7.0f);

    qwen_matvec_bf16(y.data(), w.data(), x.data(), 0, 16);
    qwen_matmat_bf16(y.data(), w.data(), x.data(), 0, 16, 2);
    qwen_matmat_bf16(y.data(), w.data(), x.data(), 8, 16, 0);  // width 0: counted, but makes no row
    // This entry takes the column count before the row count, so here it has 16 columns and no
    // rows. With nothing to choose from it returns index 0.
    EXPECT_EQ(qwen_argmax_matvec_bf16(x.data(), w.data(), 16, 0), 0);
    EXPECT_EQ(y[0], -7.0f);  // nothing written

    const struct {
        int path, n, k, b;
    } expected[] = {
        {QWEN_PATH_MATVEC_BF16, 0, 16, 1},
        {QWEN_PATH_MATMAT_BF16, 0, 16, 2},
        {QWEN_PATH_ARGMAX_MATVEC_BF16, 0, 16, 1},
    };
    // Four products ran, but the one of width 0 leaves no row, so the other three stand here in
    // call order.
    ASSERT_EQ(qwen_census_rows(), 3);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        qwen_census_row_info r{};
        ASSERT_EQ(qwen_census_row_get(i, &r), 1);
        EXPECT_EQ(r.path, expected[i].path);
        EXPECT_EQ(r.n, expected[i].n);
        EXPECT_EQ(r.k, expected[i].k);
        EXPECT_EQ(r.b, expected[i].b);
        EXPECT_EQ(r.calls, 1);
    }
}

// The loop offers 257 different row counts, 1 to 257, to a table of 256. The last one finds no
// place and is counted as dropped; shapes already in the table go on counting.
TEST(TtsKernelsProfile, CensusTableFullDropsNewShapes) {
    ProfileGuard guard;
    guard.env.set("QWEN_SHAPE_CENSUS", "1");
    qwen_profile_reset_for_tests();
    for (int i = 0; i < QWEN_CENSUS_MAX_ROWS + 1; ++i) qwen_census_op(QWEN_PATH_MATVEC_BF16, 1 + i, 32, 1);
    qwen_census_op(QWEN_PATH_MATVEC_BF16, 1, 32, 1);  // an existing row still counts
    EXPECT_EQ(qwen_census_rows(), QWEN_CENSUS_MAX_ROWS);
    EXPECT_EQ(qwen_census_dropped(), 1);
    qwen_census_row_info r{};
    ASSERT_EQ(qwen_census_row_get(0, &r), 1);
    // Row 0 is the shape with 1 row: once from the loop and once from the call after the table was
    // full.
    EXPECT_EQ(r.calls, 2);
    std::string report = capture(qwen_census_report);
    EXPECT_NE(report.find("[shape-census] WARNING: 1 ops dropped, table full (256 rows)\n"), std::string::npos);
}

// Follows one census row of 8 * 16 * 2 = 256 products into the JSON file, and checks when the file
// is written, under which name and with which permissions.
TEST(TtsKernelsProfile, CensusJsonOnlyWhenAskedOwnerOnlyWithPid) {
    ProfileGuard guard;
    TempDir dir;
    guard.env.set("QWEN_SHAPE_CENSUS", "1");
    qwen_profile_reset_for_tests();
    qwen_census_op(QWEN_PATH_DECODER_SGEMM, 8, 16, 2);
    qwen_census_leaf(QWEN_LEAF_BLAS);
    qwen_matmat_stats_note(9, 256);

    // The report is run for its side effect here; the captured text is thrown away.
    capture(qwen_census_report);  // no QWEN_CENSUS_JSON: no file
    EXPECT_EQ(filesIn(dir.path()), 0u);

    guard.env.set("QWEN_CENSUS_JSON", (dir.path() / "census-%d-%d.json").string());
    capture(qwen_census_report);
    // The census replaces just the first %d by the process id and keeps the second as it stands.
    // The cost map further down fills in both.
    auto file = dir.path() / ("census-" + std::to_string(getpid()) + "-%d.json");
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(filesIn(dir.path()), 1u);  // no temporary left behind
    EXPECT_EQ(fileMode(file), 0600);
    std::string json = readFile(file);
    // rfind with start position 0 can match at the very beginning or not at all, so this asks
    // whether the text starts with the header.
    EXPECT_EQ(json.rfind("{\n  \"v\": 1,\n  \"pid\": " + std::to_string(getpid()) + ",\n", 0), 0u) << json;
    EXPECT_NE(json.find("\"dropped_ops\": 0,\n  \"rows\": [\n"), std::string::npos) << json;
    EXPECT_NE(json.find("    {\"path_id\": 50, \"path\": \"decoder_sgemm\", \"kind\": 0, \"comp\": \"other\", \"N\": "
                        "8, \"K\": 16, \"B\": 2, \"calls\": 1, \"macs\": 256, \"kernels\": [\"int8 SDOT loop over "
                        "B\"], \"leaves\": [\"blas\"]}\n  ]\n}\n"),
              std::string::npos)
        << json;

    // A folder that does not exist is skipped without complaint.
    guard.env.set("QWEN_CENSUS_JSON", (dir.path() / "missing" / "c.json").string());
    capture(qwen_census_report);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

// Feeds the statistics by hand in two steps and reads the report after each: first pure GEMV work,
// then work dominated by a twin. Both steps add to the same totals, because there is no reset
// between them.
TEST(TtsKernelsProfile, BatchReportSharesAndWarning) {
    ProfileGuard guard;
    EXPECT_EQ(capture(qwen_matmat_stats_report), "\n[batch-audit] no batched projection ran\n");

    // Only the bf16 GEMV ran: all of it is GEMV work, so no warning.
    qwen_mm_component(QWEN_COMP_TALKER);
    // QWEN_BATCH_STATS is unset here, yet the note is counted: this function does not look at the
    // switch itself. Accepted kernel ids run from 1 to 29, which is why the two notes after it
    // leave no trace.
    qwen_matmat_stats_note(21, 3000000000LL);
    qwen_matmat_stats_note(0, 5);   // ignored
    qwen_matmat_stats_note(30, 5);  // ignored
    std::string r = capture(qwen_matmat_stats_report);
    EXPECT_NE(r.find("  bf16 GEMV                        3.00          1   100.0%  single-vector GEMV"),
              std::string::npos)
        << r;
    EXPECT_NE(r.find("  --- Talker\n      bf16 GEMV                      3.00 GMAC         1 calls  100.0%"),
              std::string::npos)
        << r;
    EXPECT_NE(r.find("GEMV 100.0%\n"), std::string::npos) << r;
    EXPECT_NE(r.find("fallback twin dispatch: never reached"), std::string::npos) << r;
    EXPECT_EQ(r.find("less than half"), std::string::npos) << r;
    // No weight bytes have been noted yet, so the report leaves that line out altogether.
    EXPECT_EQ(r.find("weight traffic"), std::string::npos) << r;

    // Mostly the int8 float twin: the warning and the fallback counts appear.
    qwen_mm_component(QWEN_COMP_DECODER);
    // The totals are now 3 and 9 thousand million products. The twin holds 9 / 12 = 75.0%, the
    // GEMV the other 25%, and no real matrix-matrix kernel has any share, which brings out the
    // warning.
    qwen_matmat_stats_note(10, 9000000000LL);
    qwen_matmat_stats_fallback(QWEN_FALLBACK_INT8_GENERIC);
    qwen_matmat_stats_note_bytes(1000);
    qwen_matmat_stats_note_bytes(-5);
    r = capture(qwen_matmat_stats_report);
    EXPECT_NE(r.find("  --- speech decoder\n"), std::string::npos) << r;
    EXPECT_NE(r.find("batched twin  75.0%"), std::string::npos) << r;
    EXPECT_NE(r.find("int8 0 fixed-width / 1 generic"), std::string::npos) << r;
    EXPECT_NE(r.find("less than half the work went through a real matrix-matrix instruction"), std::string::npos);
    // The 1000 bytes round to 0.00 GB; the line appears because bytes were noted at all.
    EXPECT_NE(r.find("weight traffic  0.00 GB"), std::string::npos) << r;

    int64_t macs = 0, calls = 0;
    qwen_matmat_stats_get(10, QWEN_COMP_DECODER, &macs, &calls);
    EXPECT_EQ(macs, 9000000000LL);
    // This clears the split by component but not the overall totals. The component -1 in the last
    // query asks for the total over all components, which still holds the 9 thousand million.
    qwen_matmat_stats_reset_components();
    qwen_matmat_stats_get(10, QWEN_COMP_DECODER, &macs, &calls);
    EXPECT_EQ(macs, 0);
    qwen_matmat_stats_get(10, -1, &macs, &calls);
    EXPECT_EQ(macs, 9000000000LL);
}

// Unlike the batch statistics, the timing note checks its own switch: while that is off the note
// is lost and the report is empty.
TEST(TtsKernelsProfile, KernelTimingCellsAndReport) {
    ProfileGuard guard;
    qwen_kernel_timing_note(QWEN_TIMING_INT8, 1, 10, 10, 1000);  // off: not counted
    EXPECT_EQ(capture(qwen_kernel_timing_report), "");

    guard.env.set("QWEN_KERNEL_TIMING", "1");
    qwen_profile_reset_for_tests();
    qwen_mm_component(QWEN_COMP_TALKER);
    // Widths 3 and 4 share the bucket B3-4, so this call and the next end up in one cell. The
    // second contributes its call and its products, but no time.
    qwen_kernel_timing_note(QWEN_TIMING_BF16, 3, 1000, 500, 2000000);
    qwen_kernel_timing_note(QWEN_TIMING_BF16, 4, 1000, 500, -7);  // same bucket, negative time is 0
    qwen_kernel_timing_note(QWEN_TIMING_INT8, 1, 0, 500, 100);    // no rows: ignored
    std::string r = capture(qwen_kernel_timing_report);
    EXPECT_NE(r.find("[kernel-timing] v=1 pid=" + std::to_string(getpid())), std::string::npos) << r;
    // 2 calls, 2 ms, 1000*500*(3+4) MACs, 2 * 1000*500*2 bytes = 0.002 GB over 0.002 s.
    EXPECT_NE(r.find("timing,talker,bf16,B3-4,2,2.000,1.000,0.003500,0.002000,1.000\n"), std::string::npos) << r;
    EXPECT_EQ(r.find("timing,talker,int8"), std::string::npos) << r;
}

// Runs the same two products once with the instruments off and once with all of them on, at one
// and at four threads, and demands bit-identical results. Measuring must not change how the work
// is computed.
TEST(TtsKernelsProfile, RealKernelsFeedTheInstrumentsAndKeepTheirResults) {
    ProfileGuard guard;
    KernelStateGuard kernels;
    const int rows = 300, cols = 96;
    std::vector<int8_t> w8((size_t)rows * cols);
    std::vector<float> scales(rows);
    auto src = randomBf16((size_t)rows * cols, 11, 0.05f);
    qwen_quantize_bf16_to_int8(src.data(), rows, cols, w8.data(), scales.data());
    auto x = randomFloats(cols, 12);

    // The int8 result fills the first 300 floats and the bf16 result the next 300, so one
    // comparison covers both products. The buffer is cleared for each run, so no value of an
    // earlier run can stand in for a missing one.
    auto runAll = [&](std::vector<float>& out) {
        out.assign((size_t)rows * 2, 0.0f);
        qwen_matvec_int8(out.data(), w8.data(), scales.data(), x.data(), rows, cols);
        qwen_matvec_bf16(out.data() + rows, src.data(), x.data(), rows, cols);
    };
    for (int threads : {1, 4}) {
        qwen_set_threads(threads);
        // The variables are unset at this point in each round, so the plain run is really
        // unmeasured.
        qwen_profile_reset_for_tests();
        std::vector<float> plain, measured;
        runAll(plain);
        for (const char* v : {"QWEN_SHAPE_CENSUS", "QWEN_BATCH_STATS", "QWEN_KERNEL_TIMING"}) guard.env.set(v, "1");
        // The plain run has made the switches remember that they are off. Without a second reset
        // the measured run would record nothing.
        qwen_profile_reset_for_tests();
        qwen_costmap_set_level_for_tests(2);
        qwen_mm_component(QWEN_COMP_CP);
        runAll(measured);
        EXPECT_TRUE(sameBits(plain, measured)) << threads;

        ASSERT_EQ(qwen_census_rows(), 2);
        qwen_census_row_info r{};
        ASSERT_EQ(qwen_census_row_get(0, &r), 1);
        EXPECT_EQ(r.path, QWEN_PATH_MATVEC_INT8);
        EXPECT_EQ(r.component, QWEN_COMP_CP);
        // Bit 22 is the int8 GEMV and bit 21, further down, the bf16 GEMV: the mask holds one bit
        // per kernel id.
        EXPECT_EQ(r.kernels, 1u << 22);
        // Which instruction leaf runs depends on the processor, so the test asks for some bit and
        // not for a particular one.
        EXPECT_NE(r.leaves, 0u);
        ASSERT_EQ(qwen_census_row_get(1, &r), 1);
        EXPECT_EQ(r.path, QWEN_PATH_MATVEC_BF16);
        EXPECT_EQ(r.kernels, 1u << 21);
        int64_t macs = 0, calls = 0;
        qwen_matmat_stats_get(22, QWEN_COMP_CP, &macs, &calls);
        EXPECT_EQ(macs, (int64_t)rows * cols);
        // A GEMV counts as one call even when four threads share its 300 rows. The block twins, in
        // contrast, count one call per slice.
        EXPECT_EQ(calls, 1);
        std::string timing = capture(qwen_kernel_timing_report);
        EXPECT_NE(timing.find("timing,cp,int8,B1,1,"), std::string::npos) << timing;
        EXPECT_NE(timing.find("timing,cp,bf16,B1,1,"), std::string::npos) << timing;
        // The switches go off again before the next thread count, whose first run has to be
        // unmeasured.
        for (const char* v : {"QWEN_SHAPE_CENSUS", "QWEN_BATCH_STATS", "QWEN_KERNEL_TIMING"}) guard.env.unset(v);
        qwen_costmap_set_level_for_tests(0);
        qwen_region_unwind(0);
    }
}

// A matrix-matrix product handed to its hook is still counted in the census and timed; an empty
// block of positions is never timed.
TEST(TtsKernelsProfile, AHookedMatrixProductIsCountedAndTimedAsItsOwn) {
    ProfileGuard guard;
    KernelStateGuard kernels;
    for (const char* v : {"QWEN_SHAPE_CENSUS", "QWEN_KERNEL_TIMING"}) guard.env.set(v, "1");
    qwen_profile_reset_for_tests();
    qwen_mm_component(QWEN_COMP_TALKER);
    // The hook is a plain function pointer, so its lambda cannot capture a local; a static
    // variable can be used without capturing. Because a static survives a repeated run of the test
    // in the same process, it is set to 0 each time.
    static int hookCalls;
    hookCalls = 0;
    g_qwen_matmat_bf16_hook = [](float*, const uint16_t*, const float*, int, int, int) { ++hookCalls; };
    std::vector<uint16_t> w(8 * 32);
    std::vector<float> x(32 * 4), y(8 * 4);
    qwen_matmat_bf16(y.data(), w.data(), x.data(), 8, 32, 4);
    // Taken out again at once, so the next product meets the library's own path and no later test
    // meets the hook.
    g_qwen_matmat_bf16_hook = nullptr;
    // With no positions there must be neither a row nor a time. The last check below makes sure
    // the empty block did not end up in the lowest bucket, B1.
    qwen_matmat_bf16(y.data(), w.data(), x.data(), 8, 32, 0);
    EXPECT_EQ(hookCalls, 1);
    ASSERT_EQ(qwen_census_rows(), 1);
    qwen_census_row_info r{};
    ASSERT_EQ(qwen_census_row_get(0, &r), 1);
    EXPECT_EQ(r.path, QWEN_PATH_MATMAT_BF16);
    EXPECT_EQ(r.n, 8);
    EXPECT_EQ(r.k, 32);
    EXPECT_EQ(r.b, 4);
    EXPECT_EQ(r.calls, 1);
    std::string timing = capture(qwen_kernel_timing_report);
    EXPECT_NE(timing.find("timing,talker,bf16,B3-4,1,"), std::string::npos) << timing;
    EXPECT_EQ(timing.find("timing,talker,bf16,B1,"), std::string::npos) << timing;
}

// Which census rows, batch-statistics kernels and timing cells each product entry leaves behind.
TEST(TtsKernelsProfile, EachProductEntryRecordsItsOwnPathKernelAndTiming) {
    // A table-driven test: each case runs one entry point on fresh counters and lists all it may
    // leave behind. The comparison is exhaustive, so an extra row, an extra kernel or an
    // unexpected timing line fails as surely as a missing one.
    ProfileGuard guard;
    KernelStateGuard kernels;
    const int cols = 64;
    // Weights for 256 rows are enough for the largest case; smaller cases use the front of the
    // same buffers. 256 rows are also the size from which the block products are split over the
    // threads.
    auto bf16 = randomBf16((size_t)256 * cols, 41, 0.05f);
    auto i8 = int8Weights(256, cols, 42);
    // A block covers 32 values, so 256 * 64 / 32 = 512 blocks hold the matrix.
    std::vector<q4_0_block> q4((size_t)256 * cols / 32);
    qwen_quantize_bf16_to_q4_0(bf16.data(), 256, cols, q4.data());
    std::vector<q6_0_block> q6((size_t)256 * cols / 32);
    qwen_quantize_bf16_to_q6_0(bf16.data(), 256, cols, q6.data());
    std::vector<q2_0_block> q2((size_t)256 * cols / 32);
    qwen_quantize_bf16_to_q2_0(bf16.data(), 256, cols, q2.data());
    // 17 positions is the widest block in the table, so the input and the output y are sized for
    // it.
    auto x = randomFloats((size_t)cols * 17, 43);
    std::vector<float> y((size_t)256 * 17), k(256), v(256);

    // The instruction leaf of a row: exactly these bits, or kSomeLeaf for whichever family this
    // processor runs (at least one).
    constexpr uint32_t kSomeLeaf = ~0u;
    // What one census row must hold. The kernels and leaves are bit masks with one bit per id, so
    // 1u << 21 means that kernel 21 and no other marked the row.
    struct Row {
        int path, n, b;
        int64_t calls;
        uint32_t kernels, leaves;
        int k = 0;  // 0: the common column count
        // Slices on the team's threads mark whichever row their thread counted last: at most these bits.
        bool kernelsAtMost = false;
    };
    // The expected batch statistics of one kernel id, summed over all components.
    struct Stat {
        int id;
        int64_t calls, macs;
    };
    struct Case {
        const char* name;
        int threads;
        std::function<void()> run;
        std::vector<Row> rows;
        std::vector<Stat> stats;  // every kernel id not listed has no calls
        const char* timing;       // a timing line prefix, or nullptr: nothing timed
    };
    // Examples: the bf16 block has 8 * 64 * 3 = 1,536 products under kernel 3. The Q4_0 block
    // leaves two rows, its own and one for its three single products, and both kernels 14 and 23
    // count the 1,536. An int8 block on four threads is one census call but four statistics calls,
    // together 256 * 64 * 17 = 278,528 products. A fused row adds its three row counts: 128 + 64 +
    // 64 = 256. Rows must be listed in the order they first appear, so a fused product handed on
    // comes after its single ones.
    const std::vector<Case> cases = {
        {"greedy bf16 head: census only", 1,
         [&] { qwen_argmax_matvec_bf16(x.data(), bf16.data(), cols, 40); },
         {{QWEN_PATH_ARGMAX_MATVEC_BF16, 40, 1, 1, 0u, 0u}}, {}, nullptr},
        {"fused bf16 projections: one row, bf16 GEMV, not timed", 4,
         [&] { qwen_matvec_bf16_qkv(y.data(), k.data(), v.data(), bf16.data(), bf16.data(), bf16.data(), x.data(), cols,
                                    128, 64); },
         {{QWEN_PATH_MATVEC_BF16_QKV, 256, 1, 1, 1u << 21, kSomeLeaf}}, {{21, 1, 256LL * cols}}, nullptr},
        {"single bf16 product: bf16 GEMV, timed", 1,
         [&] { qwen_matvec_bf16(y.data(), bf16.data(), x.data(), 100, cols); },
         {{QWEN_PATH_MATVEC_BF16, 100, 1, 1, 1u << 21, kSomeLeaf}}, {{21, 1, 100LL * cols}}, "timing,other,bf16,B1,1,"},
        {"bf16 block product: the fixed-B twin, timed in its width's bucket", 1,
         [&] { qwen_matmat_bf16(y.data(), bf16.data(), x.data(), 8, cols, 3); },
         {{QWEN_PATH_MATMAT_BF16, 8, 3, 1, 1u << 3, 0u}}, {{3, 1, 8LL * cols * 3}}, "timing,other,bf16,B3-4,1,"},
        {"int8 block product: the f32-accum twin, timed in its width's bucket", 1,
         [&] { qwen_matmat_int8(y.data(), i8.w.data(), i8.s.data(), x.data(), 8, cols, 17); },
         {{QWEN_PATH_MATMAT_INT8, 8, 17, 1, 1u << 10, 0u}}, {{10, 1, 8LL * cols * 17}}, "timing,other,int8,B9+,1,"},
        {"int8 block over the threads: every slice counts itself", 4,
         [&] { qwen_matmat_int8(y.data(), i8.w.data(), i8.s.data(), x.data(), 256, cols, 17); },
         {{QWEN_PATH_MATMAT_INT8, 256, 17, 1, 1u << 10, 0u, 0, true}}, {{10, 4, 256LL * cols * 17}},
         "timing,other,int8,B9+,1,"},
        {"int8 block without rows: counted, nothing computed or timed", 1,
         [&] { qwen_matmat_int8(y.data(), i8.w.data(), i8.s.data(), x.data(), 0, cols, 3); },
         {{QWEN_PATH_MATMAT_INT8, 0, 3, 1, 0u, 0u}}, {}, nullptr},
        {"int8 block without positions: nothing counted", 1,
         [&] { qwen_matmat_int8(y.data(), i8.w.data(), i8.s.data(), x.data(), 8, cols, 0); }, {}, {}, nullptr},
        {"Q4_0 block without rows: counted, nothing computed", 1,
         [&] { qwen_matmat_q4_0(y.data(), q4.data(), x.data(), 0, cols, 3); },
         {{QWEN_PATH_MATMAT_Q4_0, 0, 3, 1, 0u, 0u}}, {}, nullptr},
        {"fused bf16 block declined: its shape is still counted", 1,
         [&] { qwen_matmat_bf16_qkv(y.data(), k.data(), v.data(), bf16.data(), bf16.data(), bf16.data(), x.data(),
                                    cols, 32, 16, 3); },
         {{QWEN_PATH_MATMAT_BF16_QKV, 64, 3, 1, 0u, 0u}}, {}, nullptr},
        {"fused int8 block declined: its shape is still counted", 1,
         [&] { qwen_matmat_int8_qkv(y.data(), k.data(), v.data(), i8.w.data(), i8.w.data(), i8.w.data(),
                                    i8.s.data(), i8.s.data(), i8.s.data(), x.data(), cols, 32, 16, 3); },
         {{QWEN_PATH_MATMAT_INT8_QKV, 64, 3, 1, 0u, 0u}}, {}, nullptr},
        {"Q4_0 block: B x matvec, then every position's own product", 1,
         [&] { qwen_matmat_q4_0(y.data(), q4.data(), x.data(), 8, cols, 3); },
         {{QWEN_PATH_MATMAT_Q4_0, 8, 3, 1, 1u << 14, 0u}, {QWEN_PATH_MATVEC_Q4_0, 8, 1, 3, 1u << 23, kSomeLeaf}},
         {{14, 1, 8LL * cols * 3}, {23, 3, 8LL * cols * 3}}, nullptr},
        {"Q4_0 block without whole blocks: the generic twin's slice counts itself", 1,
         [&] { qwen_matmat_q4_0(y.data(), q4.data(), x.data(), 8, 48, 3); },
         {{QWEN_PATH_MATMAT_Q4_0, 8, 3, 1, 1u << 15, 0u, 48}}, {{15, 1, 8LL * 48 * 3}}, nullptr},
        {"Q4_0 block without whole blocks over the threads: every slice counts itself", 4,
         [&] { qwen_matmat_q4_0(y.data(), q4.data(), x.data(), 256, 48, 3); },
         {{QWEN_PATH_MATMAT_Q4_0, 256, 3, 1, 1u << 15, 0u, 48, true}}, {{15, 4, 256LL * 48 * 3}}, nullptr},
        {"Q4_0 product without a whole block: still counted", 1,
         [&] { qwen_matvec_q4_0(y.data(), q4.data(), x.data(), 8, 16); },
         {{QWEN_PATH_MATVEC_Q4_0, 8, 1, 1, 1u << 23, 1u << QWEN_LEAF_F32_FUSED, 16}}, {{23, 1, 8LL * 16}}, nullptr},
        {"Q6_0 product on its exact path: still counted", 1,
         [&] { qwen_matvec_q6_0(y.data(), q6.data(), x.data(), 8, 48); },
         {{QWEN_PATH_MATVEC_Q6_0, 8, 1, 1, 0u, 0u, 48}}, {}, nullptr},
        {"small fused int8 projections: handed to three single products", 1,
         [&] { qwen_matvec_int8_qkv(y.data(), k.data(), v.data(), i8.w.data(), i8.s.data(), i8.w.data(), i8.s.data(),
                                    i8.w.data(), i8.s.data(), x.data(), cols, 16, 8); },
         {{QWEN_PATH_MATVEC_INT8, 16, 1, 1, 1u << 22, kSomeLeaf},
          {QWEN_PATH_MATVEC_INT8, 8, 1, 2, 1u << 22, kSomeLeaf},
          {QWEN_PATH_MATVEC_INT8_QKV, 32, 1, 1, 0u, 1u << QWEN_LEAF_DELEGATED}},
         {{22, 3, 32LL * cols}}, "timing,other,int8,B1,3,"},
        {"Q6_0 product on its integer path: no leaf", 1,
         [&] { qwen_matvec_q6_0(y.data(), q6.data(), x.data(), 8, cols); },
         {{QWEN_PATH_MATVEC_Q6_0, 8, 1, 1, 0u, 0u}}, {}, nullptr},
        {"Q2_0 product: no leaf", 1,
         [&] { qwen_matvec_q2_0(y.data(), q2.data(), x.data(), 8, cols); },
         {{QWEN_PATH_MATVEC_Q2_0, 8, 1, 1, 0u, 0u}}, {}, nullptr},
        {"fused Q4_0 projections: q4 GEMV, no leaf", 1,
         [&] { qwen_matvec_q4_0_qkv(y.data(), k.data(), v.data(), q4.data(), q4.data(), q4.data(), x.data(), cols, 16,
                                    8); },
         {{QWEN_PATH_MATVEC_Q4_0_QKV, 32, 1, 1, 1u << 23, 0u}}, {{23, 1, 32LL * cols}}, nullptr},
        {"fused Q4_0 projections without a whole block: one fused row", 1,
         [&] { qwen_matvec_q4_0_qkv(y.data(), k.data(), v.data(), q4.data(), q4.data(), q4.data(), x.data(), 16, 16,
                                    8); },
         {{QWEN_PATH_MATVEC_Q4_0_QKV, 32, 1, 1, 1u << 23, 0u, 16}}, {{23, 1, 32LL * 16}}, nullptr},
        {"fused Q6_0 projections on the exact path: their fused row after the single ones", 1,
         [&] { qwen_matvec_q6_0_qkv(y.data(), k.data(), v.data(), q6.data(), q6.data(), q6.data(), x.data(), 48, 16,
                                    8); },
         {{QWEN_PATH_MATVEC_Q6_0, 16, 1, 1, 0u, 0u, 48},
          {QWEN_PATH_MATVEC_Q6_0, 8, 1, 2, 0u, 0u, 48},
          {QWEN_PATH_MATVEC_Q6_0_QKV, 32, 1, 1, 0u, 0u, 48}},
         {}, nullptr},
        {"bf16 block of one position over plain rows: the fixed-B twin, no leaf", 1,
         [&] { qwen_matmat_bf16(y.data(), bf16.data(), x.data(), 8, cols, 1); },
         {{QWEN_PATH_MATMAT_BF16, 8, 1, 1, 1u << 3, 0u}}, {{3, 1, 8LL * cols}}, "timing,other,bf16,B1,1,"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qwen_set_threads(c.threads);
        for (const char* v : {"QWEN_SHAPE_CENSUS", "QWEN_BATCH_STATS", "QWEN_KERNEL_TIMING"}) guard.env.set(v, "1");
        // Set first, then reset: this clears the rows, statistics and timing cells of the case
        // before, so the checks can compare absolute numbers.
        qwen_profile_reset_for_tests();
        c.run();
        // A fatal check, since the loop below indexes the rows; if the count is wrong the test
        // ends here and the remaining cases do not run.
        ASSERT_EQ(qwen_census_rows(), (int)c.rows.size());
        for (size_t i = 0; i < c.rows.size(); ++i) {
            qwen_census_row_info r{};
            ASSERT_EQ(qwen_census_row_get((int)i, &r), 1);
            EXPECT_EQ(r.path, c.rows[i].path) << i;
            EXPECT_EQ(r.n, c.rows[i].n) << i;
            EXPECT_EQ(r.k, c.rows[i].k ? c.rows[i].k : cols) << i;
            EXPECT_EQ(r.b, c.rows[i].b) << i;
            EXPECT_EQ(r.calls, c.rows[i].calls) << i;
            // Bits outside the expected mask must be clear, but expected ones may be missing:
            // which threads' marks reach this row depends on what each thread counted last.
            if (c.rows[i].kernelsAtMost) EXPECT_EQ(r.kernels & ~c.rows[i].kernels, 0u) << i;
            else EXPECT_EQ(r.kernels, c.rows[i].kernels) << i;
            if (c.rows[i].leaves == kSomeLeaf) EXPECT_NE(r.leaves, 0u) << i;
            else EXPECT_EQ(r.leaves, c.rows[i].leaves) << i;
        }
        // Goes through all valid kernel ids, not just those listed, with 0 as the default
        // expectation. Work booked under a wrong kernel therefore fails twice, at the wrong id and
        // at the right one.
        for (int id = 1; id < 30; ++id) {
            int64_t macs = 0, calls = 0, wantCalls = 0, wantMacs = 0;
            qwen_matmat_stats_get(id, -1, &macs, &calls);
            for (const Stat& st : c.stats)
                if (st.id == id) wantCalls = st.calls, wantMacs = st.macs;
            EXPECT_EQ(calls, wantCalls) << "kernel " << id;
            EXPECT_EQ(macs, wantMacs) << "kernel " << id;
        }
        std::string timing = capture(qwen_kernel_timing_report);
        // The line break in front ties the search to the start of a data line, so the absence of
        // timing cells is tested even if the report prints a heading.
        if (c.timing == nullptr) EXPECT_EQ(timing.find("\ntiming,"), std::string::npos) << timing;
        else EXPECT_NE(timing.find(c.timing), std::string::npos) << timing;
    }
}

// The batch report counts the twins' calls by width: up to 16 positions fixed-width, above generic.
TEST(TtsKernelsProfile, TwinDispatchCountsFixedAndGenericWidthsApart) {
    // With 8 rows each product stays on the calling thread, since splitting starts at 256 rows, so
    // one product is one dispatch in the report.
    ProfileGuard guard;
    KernelStateGuard kernels;
    const int rows = 8, cols = 64;
    auto bf16 = randomBf16((size_t)rows * cols, 51, 0.05f);
    auto i8 = int8Weights(rows, cols, 52);
    auto x = randomFloats((size_t)cols * 20, 53);
    std::vector<float> y((size_t)rows * 20);
    guard.env.set("QWEN_BATCH_STATS", "1");
    qwen_profile_reset_for_tests();
    for (int n : {1, 16, 17}) qwen_matmat_bf16(y.data(), bf16.data(), x.data(), rows, cols, n);
    for (int n : {2, 20}) qwen_matmat_int8(y.data(), i8.w.data(), i8.s.data(), x.data(), rows, cols, n);
    std::string r = capture(qwen_matmat_stats_report);
    EXPECT_NE(r.find("  fallback twin dispatch: bf16 2 fixed-width / 1 generic  \u00b7  int8 1 fixed-width / 1 generic\n"),
              std::string::npos)
        << r;
}

// Covers the bookkeeping of the region stack on one thread: how time flows from a child to its
// parent, and when a region counts as opened in the wrong place.
TEST(TtsKernelsProfile, RegionNestingTimesAndMismatches) {
    ProfileGuard guard;
    qwen_costmap_set_level_for_tests(1);
    qwen_region_stat before1 = {}, before2 = {};
    // The getter's result is ignored on purpose: a thread without a record yet leaves the struct
    // zeroed, which is the right baseline.
    qwen_region_stat_get(1, &before1);
    qwen_region_stat_get(2, &before2);

    qwen_region_begin_(QWEN_RGN_TALKER_PREFILL_TOTAL);
    qwen_region_begin_(QWEN_RGN_TALKER_PREFILL_NORM);  // parent 1 on top: fine
    EXPECT_EQ(qwen_region_depth(), 2);
    // Gives the inner region a length that can be checked: sleep_for waits at least the given
    // time, so at least 2,000,000 ns must be booked.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    qwen_region_end_(QWEN_RGN_TALKER_PREFILL_NORM);
    qwen_region_end_(QWEN_RGN_TALKER_PREFILL_TOTAL);
    EXPECT_EQ(qwen_region_depth(), 0);

    qwen_region_stat total = regionStat(1), norm = regionStat(2);
    EXPECT_EQ(total.calls - before1.calls, 1);
    EXPECT_EQ(norm.calls - before2.calls, 1);
    EXPECT_GE(norm.ns - before2.ns, 2000000);
    // The child's time is booked to the parent as child time, and the parent includes it.
    EXPECT_EQ(total.child_ns - before1.child_ns, norm.ns - before2.ns);
    EXPECT_GE(total.ns - before1.ns, norm.ns - before2.ns);
    // A correctly nested pair must not raise the mismatch count of either region.
    EXPECT_EQ(total.nest_mismatch, before1.nest_mismatch);
    EXPECT_EQ(norm.nest_mismatch, before2.nest_mismatch);

    // Region 2 at top level, and a top-level region inside another: both count a mismatch.
    qwen_region_stat b13 = {}, b62 = {}, b21 = {};
    qwen_region_stat_get(13, &b13);
    qwen_region_stat_get(62, &b62);
    qwen_region_stat_get(21, &b21);
    qwen_region_begin_(QWEN_RGN_TALKER_PREFILL_NORM);
    qwen_region_end_(QWEN_RGN_TALKER_PREFILL_NORM);
    // This region belongs at the top and is opened there, so it counts no mismatch. The talker's
    // total, opened inside it, belongs at the top too and counts one.
    qwen_region_begin_(QWEN_RGN_CP_DECODE_TOTAL);
    qwen_region_begin_(QWEN_RGN_TALKER_DECODE_TOTAL);
    qwen_region_begin_(QWEN_RGN_RUNTIME_POOL_DISPATCH);  // parent -1: never checked
    qwen_region_end_(QWEN_RGN_RUNTIME_POOL_DISPATCH);
    qwen_region_end_(QWEN_RGN_TALKER_DECODE_TOTAL);
    qwen_region_end_(QWEN_RGN_CP_DECODE_TOTAL);
    // A mismatch is booked to the region opened in the wrong place, not to the one around it: 2
    // and 13 gain one each, 62 and 21 none. The regions are still pushed and closed normally.
    EXPECT_EQ(regionStat(2).nest_mismatch - before2.nest_mismatch, 1);
    EXPECT_EQ(regionStat(13).nest_mismatch - b13.nest_mismatch, 1);
    EXPECT_EQ(regionStat(62).nest_mismatch - b62.nest_mismatch, 0);
    EXPECT_EQ(regionStat(21).nest_mismatch - b21.nest_mismatch, 0);
}

// Walks one stack through its failure cases without emptying it in between, so the later depths
// and counts build on the earlier steps: 2 regions, then 3, then the full 24.
TEST(TtsKernelsProfile, StackCapUnbalancedEndsUniqueAndUnwind) {
    ProfileGuard guard;
    qwen_costmap_set_level_for_tests(1);
    qwen_region_thread_stat t0 = {};
    qwen_region_thread_stat_get(&t0);

    // Ending region 2 while 3 is on top changes nothing but the unbalanced count.
    qwen_region_begin_(QWEN_RGN_TALKER_PREFILL_TOTAL);
    qwen_region_begin_(QWEN_RGN_TALKER_PREFILL_QKV);
    qwen_region_stat before3 = regionStat(3), before2 = regionStat(2);
    qwen_region_end_(QWEN_RGN_TALKER_PREFILL_NORM);
    EXPECT_EQ(threadStat().unbalanced - t0.unbalanced, 1);
    EXPECT_EQ(qwen_region_depth(), 2);
    EXPECT_EQ(regionStat(3).ns, before3.ns);
    EXPECT_EQ(regionStat(2).ns, before2.ns);
    EXPECT_EQ(regionStat(2).calls, before2.calls);

    // Unique begin of a region already open anywhere on the stack pushes nothing.
    EXPECT_EQ(qwen_region_begin_unique_(QWEN_RGN_TALKER_PREFILL_TOTAL), 0);
    EXPECT_EQ(qwen_region_depth(), 2);
    EXPECT_EQ(qwen_region_begin_unique_(QWEN_RGN_TALKER_PREFILL_NORM), 1);
    EXPECT_EQ(qwen_region_depth(), 3);

    // Fill to 24; the 25th begin overflows, and its end is unbalanced.
    while (qwen_region_depth() < QWEN_RGN_STACK_DEPTH) qwen_region_begin_(QWEN_RGN_DECODER_CONV_INT8_PANELS);
    qwen_region_begin_(QWEN_RGN_DECODER_POST);
    EXPECT_EQ(qwen_region_depth(), 24);
    EXPECT_EQ(threadStat().stack_overflow - t0.stack_overflow, 1);
    // The begin that overflowed pushed nothing, so the region on top is still a different one, and
    // this end counts as the second unbalanced one.
    qwen_region_end_(QWEN_RGN_DECODER_POST);
    EXPECT_EQ(threadStat().unbalanced - t0.unbalanced, 2);

    // Ids outside 1..78 count only as hooks.
    qwen_region_thread_stat h = threadStat();
    qwen_region_begin_(0);
    qwen_region_begin_(79);
    qwen_region_end_(-4);
    EXPECT_EQ(qwen_region_depth(), 24);
    EXPECT_EQ(threadStat().hooks_begin - h.hooks_begin, 2);
    EXPECT_EQ(threadStat().hooks_end - h.hooks_end, 1);
    // An end with an id outside the table is not treated as unbalanced; that count is for valid
    // regions that are not on top.
    EXPECT_EQ(threadStat().unbalanced, h.unbalanced);

    // Unwinding to depth 1 closes 23 regions as leaked, each booked like a normal end.
    int64_t callsBefore = regionStat(66).calls;
    qwen_region_unwind(1);
    EXPECT_EQ(qwen_region_depth(), 1);
    EXPECT_EQ(threadStat().leaked - t0.leaked, 23);
    // The 23 closed regions are the 21 from the filling loop plus regions 2 and 3. Region 1 at the
    // bottom stays open until the next unwind, which makes 24 leaks.
    EXPECT_EQ(regionStat(66).calls - callsBefore, 21);
    qwen_region_unwind(0);
    EXPECT_EQ(qwen_region_depth(), 0);
    EXPECT_EQ(threadStat().leaked - t0.leaked, 24);
}

// Tests reset between cases; the counters of every thread go, and a region still open ends balanced.
TEST(TtsKernelsProfile, TheTestResetForgetsEveryThreadsRegionCounters) {
    // Puts something into each kind of counter, on this thread and on a finished one, and then
    // checks that the reset clears the numbers but not the stack of open regions.
    ProfileGuard guard;
    TempDir dir;
    qwen_costmap_set_level_for_tests(1);
    std::thread worker([] {
        qwen_region_thread_role("reset-worker");
        qwen_region_begin_(QWEN_RGN_DECODER_TOTAL);
        qwen_region_end_(QWEN_RGN_DECODER_TOTAL);
    });
    // Joined before the reset, so no other thread is writing counters while they are cleared, and
    // the record of a thread that has already ended is covered too.
    worker.join();
    qwen_region_begin_(QWEN_RGN_TALKER_PREFILL_TOTAL);
    qwen_region_end_(QWEN_RGN_TALKER_PREFILL_TOTAL);
    qwen_region_end_(QWEN_RGN_TALKER_PREFILL_TOTAL);  // unbalanced
    qwen_region_units_at_(QWEN_RGN_REGION_INT8_RUNNER_ROWS, 7);
    qwen_region_pool_at_(QWEN_RGN_REGION_INT8_RUNNER_ROWS, 4, 9);
    qwen_region_begin_(QWEN_RGN_TALKER_DECODE_TOTAL);  // left open across the reset

    qwen_profile_reset_for_tests();
    qwen_region_stat total = regionStat(QWEN_RGN_TALKER_PREFILL_TOTAL);
    qwen_region_stat rows = regionStat(QWEN_RGN_REGION_INT8_RUNNER_ROWS);
    EXPECT_EQ(total.calls, 0);
    EXPECT_EQ(total.ns, 0);
    EXPECT_EQ(rows.units, 0);
    EXPECT_EQ(rows.dispatches, 0);
    EXPECT_EQ(rows.pool_threads, 0);
    qwen_region_thread_stat t = threadStat();
    EXPECT_EQ(t.hooks_begin, 0);
    EXPECT_EQ(t.unbalanced, 0);
    // The depth survives because the region really is still open. Had the stack been emptied, the
    // end that follows would count as unbalanced.
    EXPECT_EQ(t.depth, 1);
    qwen_region_end_(QWEN_RGN_TALKER_DECODE_TOTAL);
    EXPECT_EQ(threadStat().unbalanced, 0);
    EXPECT_EQ(regionStat(QWEN_RGN_TALKER_DECODE_TOTAL).calls, 1);

    auto file = dir.path() / "map.json";
    ASSERT_EQ(qwen_costmap_dump(file.c_str()), 0);
    std::string json = readFile(file);
    // The finished worker's role must be gone from the file as well, not just its numbers.
    EXPECT_EQ(json.find("reset-worker"), std::string::npos) << json;
}

TEST(TtsKernelsProfile, CountersAndTableAccessors) {
    ProfileGuard guard;
    qwen_costmap_set_level_for_tests(1);
    qwen_region_stat s0 = {};
    qwen_region_stat_get(67, &s0);
    // Units add up, and the negative amount that follows is ignored: the difference below is 5,
    // not 3.
    qwen_region_units_at_(67, 5);
    qwen_region_units_at_(67, -2);
    qwen_region_tick_at_(67, 3);
    qwen_region_workers_at_(67, 2);
    qwen_region_pool_at_(67, 4, 16);
    // A negative task count adds no tasks, but the dispatch itself still counts, so there are 2
    // dispatches with 16 tasks. The thread count stays at 4 although this call reports 2, so it is
    // not the latest value.
    qwen_region_pool_at_(67, 2, -3);
    // Time measured elsewhere is booked as one finished call of the region, as the last check on
    // the copy shows.
    qwen_region_add_ns(67, 1000);
    qwen_region_stat s = regionStat(67);
    EXPECT_EQ(s.units - s0.units, 5);
    EXPECT_EQ(s.ticks - s0.ticks, 3);
    EXPECT_EQ(s.entered - s0.entered, 2);
    EXPECT_EQ(s.dispatches - s0.dispatches, 2);
    EXPECT_EQ(s.tasks - s0.tasks, 16);
    EXPECT_EQ(s.pool_threads, 4);
    EXPECT_EQ(s.ns - s0.ns, 1000);
    EXPECT_EQ(s.calls - s0.calls, 1);

    // Samples of the region table, with two ids that have no entry, 14 and 79: these answer with
    // fixed defaults instead of failing. A parent of 0 means the region belongs at the top level,
    // and -1 that its place is not checked.
    struct Row {
        int id;
        const char* name;
        int parent, level;
        const char* comp;
        const char* mode;
    } rows[] = {{1, "talker.prefill.total", 0, 1, "talker", "stack"},
                {11, "talker.prefill.layout_in", -1, 2, "talker", "stack"},
                {20, "cp.prefill.total", 21, 1, "cp", "stack"},
                {61, "runtime.admission", 60, 1, "runtime", "derived"},
                {78, "decoder.conv_bf16.panels", -1, 1, "decoder", "stack"},
                {14, "?", 0, 1, "other", "stack"},
                {79, "?", 0, 1, "other", "stack"}};
    for (const Row& r : rows) {
        EXPECT_STREQ(qwen_region_name(r.id), r.name) << r.id;
        EXPECT_EQ(qwen_region_parent(r.id), r.parent) << r.id;
        EXPECT_EQ(qwen_region_level(r.id), r.level) << r.id;
        EXPECT_STREQ(qwen_region_component(r.id), r.comp) << r.id;
        EXPECT_STREQ(qwen_region_mode(r.id), r.mode) << r.id;
    }
    EXPECT_STREQ(qwen_path_name(31), "matmat_int8_vnni_m4n2.slice");
    EXPECT_EQ(qwen_path_kind(31), 1);
    EXPECT_STREQ(qwen_path_name(13), "unknown_path");
    EXPECT_EQ(qwen_path_kind(13), 0);
    EXPECT_STREQ(qwen_leaf_name(13), "avx2-int8-emulated-dot-gemv");
    EXPECT_STREQ(qwen_leaf_name(16), "none");

    // A child process starts its timing afresh; counts of work stay.
    qwen_costmap_set_level_for_tests(1);
    qwen_region_begin_(QWEN_RGN_DECODER_TOTAL);
    qwen_region_end_(QWEN_RGN_DECODER_TOTAL);
    qwen_region_begin_(QWEN_RGN_DECODER_TOTAL);
    // Called directly in this process, without a fork. Two finished calls and one open region are
    // pending: the open one is dropped without being counted as leaked, and the finished times go,
    // while the units of region 67 stay.
    qwen_costmap_after_fork();
    EXPECT_EQ(qwen_region_depth(), 0);
    EXPECT_EQ(regionStat(40).calls, 0);
    EXPECT_EQ(regionStat(40).ns, 0);
    EXPECT_EQ(regionStat(67).units - s0.units, 5);
    EXPECT_EQ(threadStat().leaked, 0);

    // Derived time and roles are refused while the map is off.
    qwen_costmap_set_level_for_tests(0);
    qwen_region_add_ns(67, 500);
    // An absolute 0 is right here, because the step for the child process above has already
    // cleared the 1000 ns booked earlier.
    EXPECT_EQ(regionStat(67).ns, 0);
    EXPECT_EQ(regionStat(67).calls, 0);
}

// Level 0 records nothing, level 1 counts a dispatch as a tick, and level 2 times it as well. The
// baselines are chained from step to step, so each difference covers one level.
TEST(TtsKernelsProfile, ParallelForCountsDispatchesByLevel) {
    ProfileGuard guard;
    qwen_set_threads(4);
    auto task = [](uint64_t, uint64_t, void*) {};
    qwen_region_stat s0 = {}, w0 = {}, h0 = {};
    qwen_region_stat_get(62, &s0);
    qwen_region_stat_get(63, &w0);
    qwen_region_stat_get(64, &h0);
    qwen_costmap_set_level_for_tests(0);
    qwen_parallel(4, task, nullptr);
    qwen_region_stat s1 = {};
    qwen_region_stat_get(62, &s1);
    EXPECT_EQ(s1.ticks, s0.ticks);

    qwen_costmap_set_level_for_tests(1);
    qwen_parallel(4, task, nullptr);
    qwen_parallel(1, task, nullptr);  // inline: no hook
    qwen_region_stat s2 = regionStat(62);
    EXPECT_EQ(s2.ticks - s1.ticks, 1);
    // Ticks and calls are separate counters: at level 1 the dispatch leaves a tick, but no timed
    // call.
    EXPECT_EQ(s2.calls, s1.calls);

    // Levels 0 and 1 never time the hand-over to the workers or the wait for them.
    EXPECT_EQ(regionStat(63).calls, w0.calls);
    EXPECT_EQ(regionStat(64).calls, h0.calls);

    qwen_costmap_set_level_for_tests(2);
    qwen_parallel(4, task, nullptr);
    qwen_region_stat s3 = regionStat(62);
    EXPECT_EQ(s3.ticks - s2.ticks, 1);
    EXPECT_EQ(s3.calls - s2.calls, 1);
    // The hand-over and the wait for completion are timed once each, directly inside the dispatch,
    // and their time is the dispatch's child time.
    qwen_region_stat w1 = regionStat(63), h1 = regionStat(64);
    EXPECT_EQ(w1.calls - w0.calls, 1);
    EXPECT_EQ(h1.calls - h0.calls, 1);
    // No mismatch on either child means that it was opened with the dispatch region right around
    // it.
    EXPECT_EQ(w1.nest_mismatch - w0.nest_mismatch, 0);
    EXPECT_EQ(h1.nest_mismatch - h0.nest_mismatch, 0);
    EXPECT_EQ(s3.child_ns - s2.child_ns, (w1.ns - w0.ns) + (h1.ns - h0.ns));
    EXPECT_EQ(qwen_region_depth(), 0);

    // A single thread has no workers to hand over to: the dispatch is timed, its children are not.
    qwen_set_threads(1);
    qwen_parallel(4, task, nullptr);
    EXPECT_EQ(regionStat(62).calls - s3.calls, 1);
    EXPECT_EQ(regionStat(63).calls, w1.calls);
    EXPECT_EQ(regionStat(64).calls, h1.calls);
}

TEST(TtsKernelsProfile, CostMapDumpOnlyWhenAskedAndOwnerOnly) {
    ProfileGuard guard;
    TempDir dir;
    // Two placeholders, to show that the cost map replaces both of them by the process id.
    std::string pattern = (dir.path() / "map-%d-%d.json").string();
    qwen_costmap_set_level_for_tests(0);
    // With the map off this is not an error: the dump answers 0 and writes nothing.
    EXPECT_EQ(qwen_costmap_dump(pattern.c_str()), 0);
    EXPECT_EQ(filesIn(dir.path()), 0u);

    qwen_costmap_set_level_for_tests(1);
    // Longer than a role may be: the file shows its first 23 characters,
    // "tester-thread-with-a-ve".
    qwen_region_thread_role("tester-thread-with-a-very-long-name");
    qwen_region_begin_(QWEN_RGN_DECODER_TOTAL);
    qwen_region_end_(QWEN_RGN_DECODER_TOTAL);
    // Counting requests has a switch of its own, apart from the level, so the first of the two
    // finished requests counts and the second does not.
    qwen_costmap_count_requests(1);
    qwen_costmap_request_done();
    qwen_costmap_count_requests(0);
    qwen_costmap_request_done();  // not counted

    EXPECT_EQ(qwen_costmap_dump(""), 0);
    EXPECT_EQ(filesIn(dir.path()), 0u);
    qwen_costmap_dump_env();  // QWEN_COSTMAP_JSON unset: nothing
    EXPECT_EQ(filesIn(dir.path()), 0u);

    guard.env.set("QWEN_COSTMAP_JSON", pattern);
    qwen_costmap_dump_env();
    std::string pid = std::to_string(getpid());
    auto file = dir.path() / ("map-" + pid + "-" + pid + ".json");
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(filesIn(dir.path()), 1u);
    EXPECT_EQ(fileMode(file), 0600);
    std::string json = readFile(file);
    EXPECT_EQ(json.rfind("{\n \"v\": 1,\n \"pid\": " + pid + ",\n \"level\": 1,\n \"clock\": \"CLOCK_MONOTONIC\",\n", 0),
              0u)
        << json;
    EXPECT_NE(json.find(",\n \"threads\": [\n  {\"role\": "), std::string::npos) << json;
    size_t req = json.find(" \"requests\": ");
    ASSERT_NE(req, std::string::npos) << json;
    // The searched key is 13 characters long, so the number begins right after it. Just a lower
    // bound is asked here; the exact step of one is checked by difference at the end.
    EXPECT_GE(std::stoll(json.substr(req + 13)), 1) << json;
    EXPECT_NE(json.find("\n  {\"role\": \"tester-thread-with-a-ve\", \"tid\": "), std::string::npos) << json;
    EXPECT_NE(json.find("   {\"id\": 40, \"name\": \"decoder.total\", \"component\": \"decoder\", \"parent\": 0, "
                        "\"level\": 1, \"mode\": \"stack\", \"calls\": "),
              std::string::npos)
        << json;

    // A dump that was wanted but could not be written answers -1, unlike the dumps above that had
    // nothing to do and answered 0.
    EXPECT_EQ(qwen_costmap_dump((dir.path() / "no-such-folder" / "m.json").c_str()), -1);

    // A link in the file's place is replaced, never written through.
    auto victim = dir.path() / "victim.txt";
    tessaril::test::writeFile(victim, "keep");
    auto linked = dir.path() / "linked.json";
    std::filesystem::create_symlink(victim, linked);
    // The three checks after this tell replacing from writing through: the link's target keeps its
    // text, the name is no longer a link, and the new file has its own owner-only mode.
    EXPECT_EQ(qwen_costmap_dump(linked.c_str()), 0);
    EXPECT_EQ(readFile(victim), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(linked));
    EXPECT_EQ(fileMode(linked), 0600);
    std::filesystem::remove(linked);
    std::filesystem::remove(victim);

    // Requests count only while counting is enabled.
    auto requests = [&] {
        EXPECT_EQ(qwen_costmap_dump(pattern.c_str()), 0);
        std::string j = readFile(file);
        size_t at = j.find(" \"requests\": ");
        return at == std::string::npos ? -1LL : std::stoll(j.substr(at + 13));
    };
    long long r0 = requests();
    qwen_costmap_request_done();
    EXPECT_EQ(requests(), r0);
    qwen_costmap_count_requests(1);
    qwen_costmap_request_done();
    qwen_costmap_count_requests(0);
    EXPECT_EQ(requests(), r0 + 1);
}

// The probe program ends normally: the exit reports print and the cost map is written only when
// its variables ask for them.
TEST(TtsKernelsProfile, ExitReportsAndCostMapOfARealProcess) {
    TempDir dir;
    // Runs the probe with exactly the given QWEN_ variables, returns its exit code and hands back
    // what it wrote to standard error.
    auto run = [&](std::vector<std::string> vars, std::string* err) {
        std::vector<std::string> envText;
        for (char** e = environ; *e; ++e) {
            std::string s = *e;
            // QWEN_ variables of this process are left out, so a setting from the shell that runs
            // the tests cannot switch an instrument on in the child.
            if (s.rfind("QWEN_", 0) != 0) envText.push_back(s);
        }
        for (auto& v : vars) envText.push_back(v);
        std::vector<char*> envp;
        // The pointers are taken once the list of strings is complete. Taken earlier, they could
        // dangle, since a growing vector moves its strings to new memory.
        for (auto& s : envText) envp.push_back(s.data());
        // posix_spawn finds the end of the environment by this null pointer.
        envp.push_back(nullptr);
        std::string errPath = (dir.path() / "stderr.txt").string();
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The child's descriptor 2 is opened on a file, emptied first, so its reports can be read
        // after it has ended.
        posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        char* argv[] = {(char*)TTS_PROFILE_PROBE, nullptr};
        pid_t pid = 0;
        int rc = posix_spawn(&pid, TTS_PROFILE_PROBE, &fa, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&fa);
        EXPECT_EQ(rc, 0);
        int status = 0;
        // Waiting comes before reading: the exit reports are complete once the process is gone.
        waitpid(pid, &status, 0);
        *err = readFile(errPath);
        // Removed so that the file counts in the test see just what the probe itself wrote.
        std::filesystem::remove(errPath);
        // A child ended by a signal gives -1, which no exit code can equal. The probe returns 0
        // when its first output is not zero, nominally 64 * 3 * 0.5 * 0.25 = 24.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    std::string err;
    std::string map = (dir.path() / "costmap.json").string();
    // Nothing switched on: no reports, no file (the file variable alone asks for nothing).
    ASSERT_EQ(run({"QWEN_COSTMAP_JSON=" + map}, &err), 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(filesIn(dir.path()), 0u);

    ASSERT_EQ(run({"QWEN_COST_MAP=1", "QWEN_COSTMAP_JSON=" + map, "QWEN_SHAPE_CENSUS=1", "QWEN_BATCH_STATS=yes",
                   "QWEN_KERNEL_TIMING=1"},
                  &err),
              0);
    EXPECT_NE(err.find("timing,talker,int8,B1,1,"), std::string::npos) << err;
    // The probe's single 512 x 64 product and its single frame give 1 call and 1.000 calls per
    // frame.
    EXPECT_NE(err.find("census,talker,matvec_int8,512,64,1,1,1.000,"), std::string::npos) << err;
    EXPECT_NE(err.find("[batch-audit] which kernel"), std::string::npos) << err;
    ASSERT_TRUE(std::filesystem::exists(map));
    EXPECT_EQ(fileMode(map), 0600);
    std::string json = readFile(map);
    EXPECT_NE(json.find("{\"role\": \"main\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"name\": \"talker.decode.total\""), std::string::npos) << json;
    // The pool dispatch of the 512-row product was counted as a tick, not timed (level 1).
    EXPECT_NE(json.find("\"name\": \"runtime.pool_dispatch\", \"component\": \"runtime\", \"parent\": -1, \"level\": "
                        "1, \"mode\": \"stack\", \"calls\": 0"),
              std::string::npos)
        << json;
}

// Adding a shape has three outcomes here: an empty shape is ignored, a known one has its label
// joined to the existing entry, and a new one is appended as long as there is room.
TEST(TtsKernelsProfile, TunerShapeList) {
    qtune_shape list[QTUNE_MAX_SHAPES];
    int32_t count = 0;
    qtune_add_shape(list, &count, 0, 5, "zero");
    EXPECT_EQ(count, 0);
    qtune_add_shape(list, &count, 1024, 2048, "a");
    qtune_add_shape(list, &count, 1024, 2048, "b");
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(list[0].label, "a + b");
    std::string longLabel(120, 'x');
    qtune_add_shape(list, &count, 1024, 2048, longLabel.c_str());  // would exceed 95: left as it is
    EXPECT_STREQ(list[0].label, "a + b");
    // These shapes follow the one already listed and are offered until the list is full; the rest
    // are dropped without harm to the count.
    for (int i = 0; i < 30; ++i) qtune_add_shape(list, &count, 10 + i, 10, longLabel.c_str());
    EXPECT_EQ(count, QTUNE_MAX_SHAPES);
    // A new entry's label is cut to 95 characters, whereas a joined label that would grow beyond
    // that is not joined at all.
    EXPECT_EQ(strlen(list[1].label), 95u);
    // Slot 0 holds the first shape, so slot s holds the loop's shape s - 1 with 10 + s - 1 rows.
    // For the last slot that is 10 + QTUNE_MAX_SHAPES - 2.
    EXPECT_EQ(list[QTUNE_MAX_SHAPES - 1].rows, 10 + QTUNE_MAX_SHAPES - 2);
}

// The matrix-matrix products hand their rows to the pool from 256 rows on (with two threads or more)
// and compute fewer rows on the calling thread: counted as pool dispatches by the cost map.
TEST(TtsKernelsProfile, MatrixMatrixProductsDispatchFromTwoHundredFiftySixRows) {
    ProfileGuard guard;
    guard.env.unset("QWEN_INT8_SDOT_MM");
    // Called after the variable is cleared, so what the gate decides from here on rests on the
    // unset state.
    qwen_mm_gate_reset();
    const int cols = 64, n = 3;
    const auto xT = randomFloats((size_t)cols * n, 7);
    const auto bf = randomBf16((size_t)256 * cols, 8, 0.05f);
    const Int8W i8 = int8Weights(256, cols, 9);
    const int q4cols = 40;  // not a multiple of 32: the Q4_0 float path
    const auto q4src = randomBf16((size_t)256 * q4cols, 10, 0.05f);
    // One block per row: 40 columns hold one whole block of 32 values.
    std::vector<q4_0_block> q4(256);
    qwen_quantize_bf16_to_q4_0(q4src.data(), 256, q4cols, q4.data());
    const auto xq = randomFloats((size_t)q4cols * n, 11);
    std::vector<float> yT((size_t)256 * n);
    const struct {
        const char* name;
        std::function<void(int rows)> product;
    } products[] = {
        {"bf16", [&](int rows) { qwen_matmat_bf16(yT.data(), bf.data(), xT.data(), rows, cols, n); }},
        {"int8",
         [&](int rows) { qwen_matmat_int8(yT.data(), i8.w.data(), i8.s.data(), xT.data(), rows, cols, n); }},
        {"q4_0 float path",
         [&](int rows) { qwen_matmat_q4_0(yT.data(), q4.data(), xq.data(), rows, q4cols, n); }},
    };
    // The cases sit on both sides of each limit: 256 rows against 255 at four threads, and two
    // threads against one at 256 rows.
    const struct {
        int threads, rows, dispatches;
    } cases[] = {{4, 256, 1}, {4, 255, 0}, {2, 256, 1}, {1, 256, 0}};
    // Level 1 is enough, because the dispatch is counted as a tick there and needs no timing.
    qwen_costmap_set_level_for_tests(1);
    auto ticks = [] {
        qwen_region_stat s{};
        qwen_region_stat_get(QWEN_RGN_RUNTIME_POOL_DISPATCH, &s);  // none before this thread's first hook
        return (int64_t)s.ticks;
    };
    for (const auto& p : products)
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(p.name) + " " + std::to_string(c.rows) + " rows, " +
                         std::to_string(c.threads) + " threads");
            qwen_set_threads(c.threads);
            // Ticks accumulate over the whole table, so each case is judged by its own difference.
            const int64_t before = ticks();
            p.product(c.rows);
            EXPECT_EQ(ticks() - before, c.dispatches);
        }
    qwen_set_threads(1);
}

// The block products' statistics count each slice: a product split over four threads is four calls of its twin,
// with the elements of every slice, and one on the calling thread is one.
TEST(TtsKernelsProfile, SplitBlockProductsCountOneCallPerSlice) {
    ProfileGuard guard;
    // Setting the variable after the guard is enough: its reset has dropped any cached answer, and
    // the check below confirms that the switch reads as on.
    guard.env.set("QWEN_BATCH_STATS", "1");
    guard.env.unset("QWEN_INT8_SDOT_MM");
    qwen_mm_gate_reset();
    ASSERT_EQ(qwen_matmat_stats_enabled(), 1);
    const int rows = 256, cols = 64, n = 3;
    const auto xT = randomFloats((size_t)cols * n, 17);
    const auto bf = randomBf16((size_t)rows * cols, 18, 0.05f);
    const Int8W i8 = int8Weights(rows, cols, 19);
    std::vector<float> yT((size_t)rows * n);
    const struct {
        const char* name;
        int kernel;  // "bf16 fixed-B twin", "int8 f32-accum twin"
        std::function<void()> product;
    } products[] = {
        {"bf16", 3, [&] { qwen_matmat_bf16(yT.data(), bf.data(), xT.data(), rows, cols, n); }},
        {"int8", 10, [&] { qwen_matmat_int8(yT.data(), i8.w.data(), i8.s.data(), xT.data(), rows, cols, n); }},
    };
    for (const auto& p : products)
        for (int threads : {4, 1}) {
            SCOPED_TRACE(std::string(p.name) + ", " + std::to_string(threads) + " threads");
            // Clears the previous round's counts, so the values below are those of one product.
            qwen_profile_reset_for_tests();
            qwen_set_threads(threads);
            p.product();
            int64_t macs = 0, calls = 0;
            qwen_matmat_stats_get(p.kernel, -1, &macs, &calls);
            // With 256 rows the product is cut into one slice per thread, so calls equal the
            // thread count. The products do not depend on the cut: 256 * 64 * 3 = 49,152 both
            // times.
            EXPECT_EQ(calls, threads);
            EXPECT_EQ(macs, (int64_t)rows * cols * n);
        }
}

// The snake activation runs as a team of the decoder pool from 65,536 samples on (with more than one
// thread), and on the calling thread below: 256 x 256 dispatches once, 255 x 257 never.
TEST(TtsKernelsProfile, TheSnakeRunsAsATeamFromSixtyFiveThousandFiveHundredThirtySixSamples) {
    ProfileGuard guard;
    guard.env.unset("QWEN_SD_THREADS");
    guard.env.unset("QWEN_SD_POOL");
    // The pool remembers its settings, so they are forgotten here, after both variables are
    // cleared and before the first activation.
    qwen_sd_pool_reset_latches();
    // 255 * 257 = 65,535 is one sample short of the limit. The case with a single channel of
    // 65,536 samples shows that the total counts, not the number of channels.
    const struct {
        int threads, channels, length, dispatches;
    } cases[] = {{4, 256, 256, 1}, {4, 255, 257, 0}, {2, 1, 65536, 1}, {1, 256, 256, 0}};
    qwen_costmap_set_level_for_tests(1);
    auto ticks = [] {
        qwen_region_stat s{};
        qwen_region_stat_get(QWEN_RGN_RUNTIME_POOL_DISPATCH, &s);
        return (int64_t)s.ticks;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " x " + std::to_string(c.length) + ", " +
                     std::to_string(c.threads) + " threads");
        qwen_set_threads(c.threads);
        auto x = randomFloats((size_t)c.channels * c.length, 5);
        // The activation takes one alpha and one beta per channel, so both are sized by the
        // channel count and not by the length.
        std::vector<float> alpha((size_t)c.channels, 0.1f), beta((size_t)c.channels, 0.2f);
        const int64_t before = ticks();
        qwen_snake_activation(x.data(), c.channels, c.length, alpha.data(), beta.data());
        EXPECT_EQ(ticks() - before, c.dispatches);
    }
    qwen_set_threads(1);
    // Drops what the pool remembered during this test, so the next user decides anew.
    qwen_sd_pool_reset_latches();
}
