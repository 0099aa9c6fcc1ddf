/*
 * Checks which matrix-product kernels the gate lets run for a given shape, and what the capability
 * and flag reports print. Most gate tests follow one path: set environment variables, reset the
 * gate, then ask about an id with B, rows and columns. The reset matters because the gate keeps
 * its decisions for the whole process and would otherwise answer from earlier values. A forced id
 * and a forced instruction set are process-wide too, so tests must undo them or hold a
 * KernelStateGuard.
 */
#include "KernelTestSupport.hpp"

#include "tests/support/ScopedEnvironment.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

using tessaril::test::ScopedEnvironment;
using namespace tessaril::tts_kernels_test;

namespace {
std::string captureReport(void (*report)(FILE*)) { return printed(report); }
}  // namespace

TEST(TtsKernelsGate, IdsWithoutRowsAndTheOptInSdotLoop) {
    ScopedEnvironment env;
    env.unset("QWEN_INT8_SDOT_MM");
    env.unset("QWEN_INT8_SDOT_MIN_B");
    qwen_mm_gate_reset();
    EXPECT_EQ(qwen_mm_use(0, 4, 64, 64), 0);
    EXPECT_EQ(qwen_mm_use(30, 4, 64, 64), 0);
    EXPECT_EQ(qwen_mm_use(-1, 4, 64, 64), 0);
    EXPECT_EQ(qwen_mm_use(3, 4, 64, 64), 0);
    // The range runs one past each end of what the opt-in loop accepts, 2 to 16, so without the
    // variable no B gets through.
    for (int b = 1; b <= 17; ++b) EXPECT_EQ(qwen_mm_use(9, b, 4096, 4096), 0) << b;

    env.set("QWEN_INT8_SDOT_MM", "1");
    qwen_mm_gate_reset();
    EXPECT_EQ(qwen_mm_use(9, 1, 4096, 4096), 0);
    for (int b = 2; b <= 16; ++b) EXPECT_EQ(qwen_mm_use(9, b, 4096, 4096), 1) << b;
    EXPECT_EQ(qwen_mm_use(9, 17, 4096, 4096), 0);

    // The minimum is inclusive: with 4, a B of 3 is refused and 4 runs.
    env.set("QWEN_INT8_SDOT_MIN_B", "4");
    qwen_mm_gate_reset();
    EXPECT_EQ(qwen_mm_use(9, 3, 4096, 4096), 0);
    EXPECT_EQ(qwen_mm_use(9, 4, 4096, 4096), 1);
    // Out-of-range minimums are dropped and the default of 2 returns. Had 65 been taken, B 2 would
    // be refused.
    for (const char* ignored : {"0", "65"}) {
        env.set("QWEN_INT8_SDOT_MIN_B", ignored);
        qwen_mm_gate_reset();
        EXPECT_EQ(qwen_mm_use(9, 2, 4096, 4096), 1) << ignored;
    }

    // Only "1" has switched the loop on here; another word such as "yes" counts as off.
    env.set("QWEN_INT8_SDOT_MM", "yes");
    qwen_mm_gate_reset();
    EXPECT_EQ(qwen_mm_use(9, 4, 4096, 4096), 0);
}

TEST(TtsKernelsGate, KleidiAndMatrixExtensionThresholds) {
    ScopedEnvironment env;
    env.unset("QWEN_NO_KLEIDI");
    env.unset("QWEN_NO_AMX");
    env.unset("QWEN_NO_AMX_INT8");
    qwen_mm_gate_reset();
    EXPECT_EQ(qwen_mm_use(20, 1, 8, 8), 1);
    EXPECT_EQ(qwen_mm_use(20, 64, 8, 8), 1);
    EXPECT_EQ(qwen_mm_use(20, 65, 8, 8), 0);
    // Rows and columns are each tried one short of the limit, 31 against 32 and 63 against 64.
    // Both limits must be met at once.
    EXPECT_EQ(qwen_mm_use(5, 3, 31, 64), 0);
    EXPECT_EQ(qwen_mm_use(5, 3, 32, 63), 0);
    EXPECT_EQ(qwen_mm_use(5, 3, 32, 64), 1);

    env.set("QWEN_NO_KLEIDI", "1");
    env.set("QWEN_NO_AMX", "1");
    qwen_mm_gate_reset();
    EXPECT_EQ(qwen_mm_use(20, 1, 8, 8), 0);
    EXPECT_EQ(qwen_mm_use(5, 3, 32, 64), 0);
}

TEST(TtsKernelsGate, ForcedIdBypassesSwitches) {
    ScopedEnvironment env;
    env.unset("QWEN_INT8_SDOT_MM");
    qwen_mm_gate_reset();
    // Forcing id 9 skips its opt-in switch but not its B range, so 17 is still refused. While it
    // lasts, other ids are refused too, even id 20, which runs again once 0 lifts the force.
    qwen_mm_force(9);
    EXPECT_EQ(qwen_mm_use(9, 16, 8, 8), 1);
    EXPECT_EQ(qwen_mm_use(9, 17, 8, 8), 0);
    EXPECT_EQ(qwen_mm_use(20, 1, 8, 8), 0);
    qwen_mm_force(0);
    EXPECT_EQ(qwen_mm_use(20, 1, 8, 8), 1);
}

TEST(TtsKernelsGate, DescriptionsHelpersAndFlagLookup) {
    ScopedEnvironment env;
    env.unset("QWEN_INT8_SDOT_MM");
    qwen_mm_gate_info info;
    ASSERT_EQ(qwen_mm_gate_describe(9, &info), 1);
    EXPECT_STREQ(info.name, "int8 SDOT loop over B");
    EXPECT_STREQ(info.reason, "opt-in, env unset");
    EXPECT_EQ(info.flag_a, 1);
    ASSERT_EQ(qwen_mm_gate_describe(6, &info), 1);
    EXPECT_STREQ(info.reason, "default ON");
    EXPECT_EQ(qwen_mm_gate_describe(3, &info), 0);
    EXPECT_EQ(qwen_mm_gate_describe(9, nullptr), 0);

    // The starting values match no expected answer, so the first lookup must write both outputs.
    // The second must then overwrite the 1 with 0.
    int sdot = -1;
    const char* kernel = nullptr;
    EXPECT_EQ(qwen_flag_gate_status("QWEN_INT8_SDOT_MIN_B", &sdot, &kernel), 1);
    EXPECT_EQ(sdot, 1);
    EXPECT_STREQ(kernel, "int8 SDOT loop over B");
    EXPECT_EQ(qwen_flag_gate_status("QWEN_VNNI_MIN_B", &sdot, &kernel), 1);
    EXPECT_EQ(sdot, 0);
    EXPECT_STREQ(kernel, "int8 VNNI vpdpbusd");
    EXPECT_EQ(qwen_flag_gate_status("", &sdot, &kernel), 0);

    // The first number is rounded up to a multiple of the second: 100 takes four blocks of 32,
    // giving 128, while 64 is already a multiple and stays.
    EXPECT_EQ(qwen_int8_kp(100, 32), 128);
    EXPECT_EQ(qwen_int8_kp(64, 32), 64);
    // Equal sizes are not sufficient: 512 by 512 is usable, but 1024 by 1024 is not.
    EXPECT_EQ(qwen_sd_int8_usable(512, 512), 1);
    EXPECT_EQ(qwen_sd_int8_usable(512, 256), 0);
    EXPECT_EQ(qwen_sd_int8_usable(1024, 1024), 0);
}

TEST(TtsKernelsGate, CapabilityReportNamesTheChosenX86Paths) {
    KernelStateGuard guard;
    ScopedEnvironment env;
    // The report lists whatever is set, so a variable inherited from the shell would break the
    // "none" line expected below.
    for (const char* v : {"QWEN_ISA", "QWEN_NO_SDOT", "QWEN_Q6_SCALAR", "QWEN_Q4_NAIVE", "QWEN_NO_SIMD_QUANT",
                          "QWEN_BLAS_OWN", "QWEN_NO_VNNI", "QWEN_NO_AVX2MM", "QWEN_INT8_SDOT_MM",
                          "QWEN_INT8_SDOT_MIN_B", "QWEN_NO_KLEIDI", "QWEN_KLEIDI_MIN_B", "QWEN_AVX2_Q4_GEMV",
                          "QWEN_NO_AMX", "QWEN_APPLE_MMLA"})
        env.unset(v);
    std::string prov = captureReport(qwen_provenance_report);
    EXPECT_NE(prov.find("  active flags:     none (every default of this build)\n"), std::string::npos) << prov;
    EXPECT_NE(prov.find("[FLAGS] v=1 pid=" + std::to_string(getpid()) + "\n"), std::string::npos) << prov;

    qwen_isa_force(QWEN_ISA_AVX2);
    std::string caps = captureReport(qwen_caps_report);
    EXPECT_NE(caps.find("  arch:             x86_64\n"), std::string::npos) << caps;
    // A force cannot go above the detected level, so on a processor without AVX2 the report names
    // another path and this check is skipped.
    if (qwen_isa_detected() >= QWEN_ISA_AVX2) {
        EXPECT_NE(caps.find("int8 dot:         AVX2 vpsignb/vpmaddubsw/vpmaddwd"), std::string::npos) << caps;
    }
    EXPECT_NE(caps.find("kernel selection (shape 2048x2048"), std::string::npos);

    qwen_isa_force(QWEN_ISA_SCALAR);
    caps = captureReport(qwen_caps_report);
    EXPECT_NE(caps.find("int8 dot:         scalar int32"), std::string::npos) << caps;
    if (qwen_isa_detected() > QWEN_ISA_SCALAR) {
        EXPECT_NE(caps.find("(forced lower)"), std::string::npos);
    }

    // QWEN_BLAS_OWN=0 must be listed as well: a flag counts as active because it is set, not
    // because its value is on. The readable list continues on a second line after three names,
    // while the [FLAGS] line stays whole.
    env.set("QWEN_NO_SDOT", "1");
    env.set("QWEN_Q6_SCALAR", "1");
    env.set("QWEN_BLAS_OWN", "0");
    env.set("QWEN_ISA", "scalar");
    prov = captureReport(qwen_provenance_report);
    // In the flags list's order; the instruction-set force comes last.
    EXPECT_NE(prov.find("  active flags:     QWEN_NO_SDOT=1  QWEN_Q6_SCALAR=1  QWEN_BLAS_OWN=0  \n"
                        "                    QWEN_ISA=scalar  \n"),
              std::string::npos)
        << prov;
    EXPECT_NE(prov.find(" QWEN_NO_SDOT=1 QWEN_Q6_SCALAR=1 QWEN_BLAS_OWN=0 QWEN_ISA=scalar\n"), std::string::npos);

    // This build's own switches follow the whole common list, so they never move its names between lines.
    env.set("QWEN_PLAIN_Q4", "1");
    prov = captureReport(qwen_provenance_report);
    EXPECT_NE(prov.find("  active flags:     QWEN_NO_SDOT=1  QWEN_Q6_SCALAR=1  QWEN_BLAS_OWN=0  \n"
                        "                    QWEN_PLAIN_Q4=1  QWEN_ISA=scalar  \n"),
              std::string::npos)
        << prov;
    EXPECT_NE(prov.find(" QWEN_NO_SDOT=1 QWEN_Q6_SCALAR=1 QWEN_BLAS_OWN=0 QWEN_PLAIN_Q4=1 QWEN_ISA=scalar\n"),
              std::string::npos)
        << prov;
    env.unset("QWEN_PLAIN_Q4");
}

TEST(TtsKernelsGate, ForcingNeverExceedsWhatTheProcessorHas) {
    KernelStateGuard guard;
    int det = qwen_isa_detected();
    EXPECT_EQ(qwen_isa_force(QWEN_ISA_SCALAR), QWEN_ISA_SCALAR);
    EXPECT_EQ(qwen_isa_active(), QWEN_ISA_SCALAR);
    // A request above the processor's level yields the detected level. The call returns the level
    // now in effect, and -1 drops the force.
    EXPECT_EQ(qwen_isa_force(QWEN_ISA_AVX512_VNNI), det);
    EXPECT_EQ(qwen_isa_force(-1), det);
}

// Each row sets one variable (the others unset) and asks one id: the description's reason and probe
// answer, then a product at B 4, 64 x 64 rows and columns. The switch and thresholds are decided at
// the first product question and kept when the variable changes afterwards.
TEST(TtsKernelsGate, VariablesDecideTheReasonAndTheThresholdsOnce) {
    const char* vars[] = {"QWEN_NO_VNNI",      "QWEN_NO_AMX",     "QWEN_NO_AMX_INT8",  "QWEN_APPLE_MMLA",
                          "QWEN_INT8_SDOT_MM", "QWEN_VNNI_MIN_B", "QWEN_AMX_MIN_ROWS", "QWEN_AMX_MIN_B"};
    // The columns fires and use can differ because the probe has its own shape. With
    // QWEN_VNNI_MIN_B=16 the probe passes but B 4 is refused; with 64 the probe is refused too. A
    // row minimum of 65 stops 64 rows, whereas 1048577 is ignored and the default applies.
    const struct {
        const char* var;
        const char* value;
        int id;
        const char* reason;
        int fires;
        int use;  // qwen_mm_use(id, 4, 64, 64)
    } cases[] = {
        {"QWEN_NO_VNNI", "1", 6, "off_env=1", 0, 0},
        {"QWEN_NO_VNNI", "yes", 6, "default ON", 1, 1},
        {"QWEN_NO_AMX", "1", 5, "QWEN_NO_AMX=1", 0, 0},
        {"QWEN_NO_AMX", "1", 7, "default ON", 1, 1},
        {"QWEN_APPLE_MMLA", nullptr, 8, "default OFF on Apple (QWEN_APPLE_MMLA=1)", 0, 0},
        {"QWEN_APPLE_MMLA", "1", 8, "QWEN_APPLE_MMLA=1", 1, 1},
        {"QWEN_INT8_SDOT_MM", "1", 9, "opt-in env set", 1, 1},
        {"QWEN_VNNI_MIN_B", "16", 6, "default ON", 1, 0},
        {"QWEN_VNNI_MIN_B", "64", 6, "gate refused at probe shape", 0, 0},
        {"QWEN_AMX_MIN_ROWS", "65", 5, "default ON", 1, 0},
        {"QWEN_AMX_MIN_ROWS", "1048577", 5, "default ON", 1, 1},
        {"QWEN_AMX_MIN_B", "5", 5, "default ON", 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.var) + "=" + (c.value ? c.value : "unset") + " id " +
                     std::to_string(c.id));
        ScopedEnvironment env;
        for (const char* v : vars) env.unset(v);
        if (c.value) env.set(c.var, c.value);
        qwen_mm_gate_reset();
        qwen_mm_gate_info info;
        ASSERT_EQ(qwen_mm_gate_describe(c.id, &info), 1);
        EXPECT_STREQ(info.reason, c.reason);
        EXPECT_EQ(info.fires_at_probe, c.fires);
        EXPECT_EQ(qwen_mm_use(c.id, 4, 64, 64), c.use);
        // Decided once: the variable's removal is not seen until the gate is reset.
        env.unset(c.var);
        // Reading the variable again would flip several rows: without QWEN_NO_VNNI=1, id 6 would
        // go from 0 to 1.
        EXPECT_EQ(qwen_mm_use(c.id, 4, 64, 64), c.use);
    }
    // Drops the last row's minimum B of 5, which later tests in this process would otherwise
    // inherit.
    qwen_mm_gate_reset();
}
