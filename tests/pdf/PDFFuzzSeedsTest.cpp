// The fuzzer's entry point over hand-made hostile inputs, so CI runs it too.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

// C linkage gives the unmangled name that libFuzzer calls, so the test can link to the same
// function.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

TEST(PDFAnnotationFuzzSeeds, HostileInputsPassThrough) {
    // Bytes 0, 1 and 2 lead JSON, PDF object syntax and whole-file seeds. The zero byte needs an
    // explicit length, since a plain C string would end there.
    const std::string seeds[] = {
        std::string("\0", 1) + R"([{"x":1e400,"y":-0,"width":1,"height":1}])",
        std::string("\0", 1) + R"([{"x":"1","y":2,"width":3,"height":4}, null, [], 7])",
        std::string("\0", 1) + "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[",
        "\1[ << /Subtype /Text /Rect [ 1e308 -1e308 (a) 4 ] /TessarilNoteBounds [ 1 2 3 ] /TessarilNoteEditorSize [ 1e309 2 ] >> ]",
        "\1[ << /Subtype /Highlight /QuadPoints [ 1 2 3 ] /C [ ] /Popup 5 0 R >> << >> 12 (x) ]",
        "\1<< /Not /An /Array >>",
        "\2%PDF-1.7\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF",
        "\2not a pdf at all",
    };
    // EXPECT lets the remaining seeds run after a wrong return value.
    for (const std::string& seed : seeds)
        EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(seed.data()), seed.size()), 0);
}

}  // namespace
