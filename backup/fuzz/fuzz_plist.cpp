// libFuzzer entry for the binary property-list reader (the container's private header): any input must
// either decode or throw PropertyListError, and what decodes must encode and decode again to the same tree.
#include "backup/BinaryPropertyList.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

bool same(const tessaril::backup::plist::Value& a, const tessaril::backup::plist::Value& b) {
    using Kind = tessaril::backup::plist::Value::Kind;
    if (a.kind != b.kind) return false;
    switch (a.kind) {
    case Kind::boolean: return a.boolean == b.boolean;
    case Kind::integer: return a.integer == b.integer;
    case Kind::string: return a.string == b.string;
    case Kind::data: return a.data == b.data;
    case Kind::array:
        if (a.array.size() != b.array.size()) return false;
        for (std::size_t i = 0; i < a.array.size(); ++i)
            if (!same(a.array[i], b.array[i])) return false;
        return true;
    case Kind::dictionary:
        if (a.dictionary.size() != b.dictionary.size()) return false;
        for (std::size_t i = 0; i < a.dictionary.size(); ++i)
            if (a.dictionary[i].key != b.dictionary[i].key || !same(a.dictionary[i].value, b.dictionary[i].value))
                return false;
        return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tessaril::backup::plist;
    try {
        const Value value = decode({data, size});
        const auto encoded = encode(value);
        if (!same(decode(encoded), value)) std::abort();
    } catch (const PropertyListError&) {
    }
    return 0;
}
