/*
 * Checks the texts in which the speech kernels describe themselves, and the answers of entry
 * points whose back end is absent from this build. The tests set environment variables or force an
 * instruction set, print a report into a string and search it for exact lines. A variable that
 * feeds a kernel switch is followed by the matching reset call before the next report, so the
 * order is set, reset, print. A guard object puts the switches into a known state before a test
 * and clears them again after it.
 */
#include "KernelTestSupport.hpp"

#include "tests/support/ScopedEnvironment.hpp"
#include "tts-service/kernels/qwen_profile.h"
#include "tts-service/kernels/qwen_q8_repack.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

using tessaril::test::ScopedEnvironment;
using namespace tessaril::tts_kernels_test;

namespace {

std::string caps() { return printed(qwen_caps_report); }

// Gives a test switches that are off and leaves them off afterwards. The destructor body runs
// before the members are destroyed, so its resets take place while env and kernels still exist.
struct CapsGuard {
    KernelStateGuard kernels;
    ScopedEnvironment env;
    CapsGuard() {
        // The variables go first and the resets follow, so that a switch read again after its
        // reset finds no setting from the surrounding shell.
        for (const char* v : {"QWEN_NO_Q8REPACK", "QWEN_SHAPE_CENSUS", "QWEN_BATCH_STATS", "QWEN_KERNEL_TIMING",
                              "QWEN_INT8_SDOT_MM", "QWEN_INT8_SDOT_MIN_B", "QWEN_COST_MAP", "QWEN_ISA"})
            env.unset(v);
        qwen_q8r_reset_switches();
        qwen_profile_reset_for_tests();
        qwen_mm_gate_reset();
    }
    ~CapsGuard() {
        // These are the variables whose switches the resets below bring back. The cost map level
        // is put back to 0 by its own call, because a test sets that level directly.
        for (const char* v : {"QWEN_NO_Q8REPACK", "QWEN_SHAPE_CENSUS", "QWEN_INT8_SDOT_MM"}) env.unset(v);
        qwen_q8r_reset_switches();
        qwen_profile_reset_for_tests();
        qwen_costmap_set_level_for_tests(0);
        qwen_mm_gate_reset();
    }
};

}  // namespace

// The report names the instruction set each path runs with, per forced level.
TEST(TtsKernelsCapability, ReportDescribesTheChosenX86Paths) {
    CapsGuard guard;
    // One row per level to force: the exact start of the q8_0 line and the bf16 text that must
    // appear with it. Both strings are matched as substrings, so a change of wording or spacing in
    // the report has to be repeated here.
    struct Level {
        int isa;
        const char* q8;
        const char* bf16;
    } levels[] = {
        {QWEN_ISA_SCALAR, "  q8_0 repack:      scalar int32, 4-row interleave, B=1 only", "bf16 -> scalar 16-lane |"},
        {QWEN_ISA_AVX2, "  q8_0 repack:      AVX2 vpsignb/vpmaddubsw/vpmaddwd (sign trick), 4-row interleave",
         "bf16 -> AVX2/FMA 16-lane (q8_0 repack first when registered) |"},
        {QWEN_ISA_AVX512, "  q8_0 repack:      AVX-512BW vpmaddubsw/vpmaddwd (sign trick)",
         "bf16 -> AVX-512F 16-lane (q8_0 repack first when registered) |"},
        {QWEN_ISA_AVX512_VNNI, "  q8_0 repack:      AVX-512 VNNI vpdpbusd (sign trick)",
         "bf16 -> AVX-512F 16-lane (q8_0 repack first when registered) |"},
    };
    if (!qwen_q8r_supported()) GTEST_SKIP() << "this processor lacks AVX2";
    for (const Level& l : levels) {
        // A level above the detected one is passed over, so a machine with plain AVX2 checks two
        // rows of the table.
        if (l.isa > qwen_isa_detected()) continue;
        qwen_isa_force(l.isa);
        std::string r = caps();
        EXPECT_NE(r.find(l.q8), std::string::npos) << l.isa << "\n" << r;
        EXPECT_NE(r.find(l.bf16), std::string::npos) << l.isa << "\n" << r;
        EXPECT_NE(r.find(std::string("  chosen:           ") + qwen_isa_name(l.isa) + "\n"), std::string::npos);
        // Float rows have three steps but attention has two: at QWEN_ISA_AVX512_VNNI the report
        // must say AVX-512F for the rows and AVX2+FMA for attention. The comparisons rely on the
        // level constants rising with capability.
        const char* rows = l.isa >= QWEN_ISA_AVX512 ? "AVX-512F" : l.isa >= QWEN_ISA_AVX2 ? "AVX2+FMA" : "scalar";
        const char* attn = l.isa >= QWEN_ISA_AVX2 ? "AVX2+FMA" : "scalar";
        EXPECT_NE(r.find(std::string("  matvec + attn:    float rows ") + rows + ", attention " + attn + " "),
                  std::string::npos)
            << r;
    }
    // The value -1 lifts the forced level, so the checks below depend on the detected processor.
    qwen_isa_force(-1);
    std::string r = caps();
    bool vnni = qwen_isa_detected() >= QWEN_ISA_AVX512_VNNI;
    // Comparing two booleans tests both directions: the note must be present without VNNI and
    // absent with it.
    EXPECT_EQ(r.find("  note:             AVX2-class") != std::string::npos, !vnni) << r;
    EXPECT_NE(r.find(vnni ? "  lever (x86):      VNNI vpdpbusd" : "  lever (x86):      AVX2 maddubs"),
              std::string::npos)
        << r;
    // The report ends with the kernel selection at the default shape.
    EXPECT_NE(r.find("  kernel selection (shape 2048x2048, asked to the dispatcher):\n"), std::string::npos);
    EXPECT_EQ(r.substr(r.size() - 1), "\n");
}

// Prints the report with the switches off, then changes variables and prints it again, so the
// profiling line is seen in both states.
TEST(TtsKernelsCapability, ReportFollowsSwitchesAndShowsTheirFlags) {
    CapsGuard guard;
    std::string r = caps();
    EXPECT_NE(r.find("  profiling:        census off, batch stats off, kernel timing off, cost map level 0\n"),
              std::string::npos)
        << r;
    guard.env.set("QWEN_NO_Q8REPACK", "1");
    guard.env.set("QWEN_SHAPE_CENSUS", "1");
    guard.env.set("QWEN_COST_MAP", "2");
    guard.env.set("QWEN_THREADS_TALKER", "3");  // a knob of a path this build does not have
    qwen_q8r_reset_switches();
    qwen_profile_reset_for_tests();
    // The level is set directly as well as through the variable, because two parts of the report
    // are checked: the profiling line shows the level and the flags list shows the variable.
    qwen_costmap_set_level_for_tests(2);
    r = caps();
    if (qwen_q8r_supported()) {
        EXPECT_NE(r.find("  q8_0 repack:      off (QWEN_NO_Q8REPACK)\n"), std::string::npos) << r;
        // With the repack off, the bf16 line must also stop saying that q8_0 repack comes first.
        EXPECT_EQ(r.find("q8_0 repack first"), std::string::npos) << r;
    }
    EXPECT_NE(r.find("  profiling:        census on, batch stats off, kernel timing off, cost map level 2\n"),
              std::string::npos)
        << r;
    // The flags list's order, three to a line.
    EXPECT_NE(r.find("  active flags:     QWEN_NO_Q8REPACK=1  QWEN_THREADS_TALKER=3  QWEN_SHAPE_CENSUS=1  \n"
                     "                    QWEN_COST_MAP=2  \n"),
              std::string::npos)
        << r;
    // The single-line form carries the same flags in the same order as the list above, separated
    // by one space and headed by the id of this process.
    EXPECT_NE(r.find("[FLAGS] v=1 pid=" + std::to_string(getpid()) +
                     " QWEN_NO_Q8REPACK=1 QWEN_THREADS_TALKER=3 QWEN_SHAPE_CENSUS=1 QWEN_COST_MAP=2\n"),
              std::string::npos)
        << r;
}

// Asks for the int8 limit and family text with the switch unset, then again with it set, and
// checks that the q4 and bf16 texts stay on their generic twins.
TEST(TtsKernelsCapability, FamilyTextsProbeTheInt8Gate) {
    CapsGuard guard;
    // A limit of 0 means no B is allowed, so the probe at B=4 must name the twin.
    EXPECT_EQ(qwen_matmat_int8_max_b(), 0);
    EXPECT_STREQ(qwen_matmat_family_int8(),
                 "int8 f32-accum twin (no int8 GEMM gate on this build) (probe B=4 4096x4096)");
    guard.env.set("QWEN_INT8_SDOT_MM", "1");
    // Without this reset the limit read above could stay in force. Afterwards it is 16, which
    // takes in the probe at B=4.
    qwen_mm_gate_reset();
    EXPECT_EQ(qwen_matmat_int8_max_b(), 16);
    EXPECT_STREQ(qwen_matmat_family_int8(), "int8 SDOT loop over B (probe B=4 4096x4096)");
    // The kernel selection names the gated int8 kernel by its table name for every B it allows.
    std::string sel = printed([](FILE* f) { qwen_kernel_selection_report(f, 0, 0); });
    EXPECT_NE(sel.find("  kernel selection (shape 2048x2048, asked to the dispatcher):\n"), std::string::npos) << sel;
    // These two lines are the ends of the allowed range, B=2 and B=16. In both the int8 column
    // changes while bf16 and q4_0 keep their texts.
    for (const char* line : {"    B=2  (server c>=2)    matmat: bf16 -> fixed-B twin | int8 -> int8 SDOT loop over B | "
                             "q4_0 -> B x matvec (no matrix unit)\n",
                             "    B=16                  matmat: bf16 -> fixed-B twin | int8 -> int8 SDOT loop over B | "
                             "q4_0 -> B x matvec (no matrix unit)\n"})
        EXPECT_NE(sel.find(line), std::string::npos) << sel;
    EXPECT_STREQ(qwen_mmk_name(9), "int8 SDOT loop over B");
    EXPECT_STREQ(qwen_matmat_family_q4(), "q4 generic twin (no q4 GEMM gate on this build) (probe B=4 4096x4096)");
    EXPECT_STREQ(qwen_matmat_family_bf16(),
                 "bf16 fixed-B twin (no bf16 GEMM gate on this build) (probe B=4 4096x4096)");
}

TEST(TtsKernelsCapability, AbsentBackEndsAndPrepackRequests) {
    ScopedEnvironment env;
    // One sum stands for all the answers: it is 0 when each of them is 0, given that none is
    // negative.
    EXPECT_EQ(qwen_amx_int8_available() + qwen_amx_bf16_available() + qwen_avx512_bf16_matmat_available() +
                  qwen_kleidi_supported() + qwen_kleidi_enabled() + qwen_amx_prepack_weight(),
              0);
    // The outputs start at 7, so a zero afterwards proves that the function wrote them.
    uint64_t count = 7, bytes = 7;
    qwen_amx_prepack_stats(&count, &bytes);
    EXPECT_EQ(count + bytes, 0u);
    // Null outputs must be accepted, which this call shows by returning.
    qwen_amx_prepack_stats(nullptr, nullptr);
    // The KleidiAI entry points decline whatever they are offered, so every caller keeps its own path.
    float y[4] = {}, x[32] = {};
    int8_t codes[128] = {};
    const void* keys[3] = {codes, codes, codes};
    // The buffers are real and large enough for the 4x32 shape, so a refusal here does not come
    // from a null argument. As above, the zero sum covers the whole group.
    EXPECT_EQ(qwen_kleidi_register_q4(codes, codes, 4, 32) + qwen_kleidi_register_i8(codes, codes, x, 4, 32) +
                  qwen_kleidi_register_bf16(codes, 4, 32) + qwen_kleidi_matmul_q4(y, codes, x, 4, 32, 1) +
                  qwen_kleidi_matmul_i8(y, codes, x, 4, 32, 1) + qwen_kleidi_matmul_i8_native(y, codes, x, 4, 32, 1) +
                  qwen_kleidi_matmul_bf16(y, codes, x, 4, 32, 1) +
                  qwen_kleidi_matmul_bf16_native(y, codes, x, 4, 32, 1) +
                  qwen_kleidi_matmul_i8_qkv(y, y, y, keys, x, 32, 1) +
                  qwen_kleidi_matmul_i8_qkv_native(y, y, y, keys, x, 32, 1) + qwen_kleidi_i8_qkv_region_usable(4, 4, 32) +
                  qwen_kleidi_selfcheck() + qwen_kleidi_i8_enabled() + qwen_kleidi_prefill_enabled() +
                  qwen_kleidi_lhs_sym() + qwen_kleidi_qkv_fused_on(),
              0);
    EXPECT_EQ(qwen_kleidi_nchunk_value(), -1);
    uint64_t kinds[6] = {7, 7, 7, 7, 7, 7};
    qwen_kleidi_stats_by_kind(&kinds[0], &kinds[1], &kinds[2], &kinds[3], &kinds[4], &kinds[5]);
    for (uint64_t v : kinds) EXPECT_EQ(v, 0u);
    const char* kleidi = "KleidiAI is not compiled into this build (needs an Arm i8mm target)";
    EXPECT_STREQ(qwen_kleidi_flag_inert("QWEN_KAI_OPS"), kleidi);
    EXPECT_STREQ(qwen_kleidi_flag_inert("QWEN_NO_KLEIDI"), kleidi);
    // QWEN_KAI is the beginning of QWEN_KAI_OPS but gets no message, so a mere prefix must not
    // match. A null name is answered with null.
    EXPECT_EQ(qwen_kleidi_flag_inert("QWEN_KAI"), nullptr);
    EXPECT_EQ(qwen_kleidi_flag_inert(nullptr), nullptr);
    // The expected VNNI answer for each value; a null value means the variable is unset. "10"
    // counts as a request, while "yes" and the empty string do not.
    struct Case {
        const char* value;
        int vnni;
    } cases[] = {{nullptr, 0}, {"1", 1}, {"10", 1}, {"all", 1}, {"cp", 1}, {"talker", 1}, {"yes", 0}, {"", 0}};
    for (const Case& c : cases) {
        if (c.value) {
            env.set("QWEN_VNNI_PREPACK", c.value);
            env.set("QWEN_AMX_PREPACK", c.value);
        } else {
            env.unset("QWEN_VNNI_PREPACK");
            env.unset("QWEN_AMX_PREPACK");
        }
        EXPECT_EQ(qwen_vnni_prepack_requested(), c.vnni) << (c.value ? c.value : "(unset)");
        // The AMX request is expected just for values that begin with 1: "10" gives 1, while "all"
        // gives 0 although it is a VNNI request.
        EXPECT_EQ(qwen_amx_prepack_requested(), c.value && c.value[0] == '1' ? 1 : 0);
    }
}

// The grouped Q4_0 comparison switch is one of the reported flags.
TEST(TtsKernelsCapability, FlagsListNamesThePlainQ4Switch) {
    CapsGuard guard;
    guard.env.set("QWEN_PLAIN_Q4", "1");
    const std::string r = printed(qwen_provenance_report);
    EXPECT_NE(r.find(" QWEN_PLAIN_Q4=1"), std::string::npos) << r;
    // No reset stands between the unset and the next report, so the list has to look the variable
    // up afresh at each print.
    guard.env.unset("QWEN_PLAIN_Q4");
    EXPECT_EQ(printed(qwen_provenance_report).find("QWEN_PLAIN_Q4"), std::string::npos);
}
