/*
 * Turns a tree of Value objects into binary property list bytes and back. Encoding makes two
 * passes over the tree: the first counts the objects, which fixes the width of references, and the
 * second writes them, followed by the offset table and the 32-byte trailer. Decoding starts from
 * the trailer, checks the layout it describes, then follows object numbers through the offset
 * table from the top object down. Writer and Reader hold the state of a single run, so each call
 * builds its own. Whatever the checks refuse ends in a PropertyListError rather than in a partial
 * value.
 */
#include "backup/BinaryPropertyList.hpp"

#include <algorithm>
#include <cstring>
#include <set>
#include <string_view>

namespace tessaril::backup::plist {

// The factories set kind together with the member it selects, because the writer goes by kind
// alone and ignores the other members.
Value Value::makeBoolean(bool value) {
    Value v;
    v.kind = Kind::boolean;
    v.boolean = value;
    return v;
}
// The 128-bit type covers both the signed and the unsigned 64-bit range, so 18446744073709551615
// keeps its value instead of turning into -1.
Value Value::makeInteger(__int128 value) {
    Value v;
    v.kind = Kind::integer;
    v.integer = value;
    return v;
}
Value Value::makeString(std::string value) {
    Value v;
    v.kind = Kind::string;
    v.string = std::move(value);
    return v;
}
Value Value::makeData(std::vector<std::uint8_t> value) {
    Value v;
    v.kind = Kind::data;
    v.data = std::move(value);
    return v;
}
Value Value::makeDictionary() {
    Value v;
    v.kind = Kind::dictionary;
    return v;
}

// Linear search in member order. Null means either that the key is absent or that this value is
// not a dictionary. The pointer refers into this value, so it must not outlive it.
const Value* Value::find(std::string_view key) const {
    if (kind != Kind::dictionary) return nullptr;
    for (const auto& [name, value] : dictionary)
        if (name == key) return &value;
    return nullptr;
}

// Replaces in place, so an existing key keeps its position and keys stay unique; a new key goes to
// the end. Call it on a dictionary value: kind is not checked here, while find and the writer
// reach the members only when kind is dictionary.
void Value::set(std::string key, Value value) {
    for (auto& [name, member] : dictionary) {
        if (name == key) {
            member = std::move(value);
            return;
        }
    }
    dictionary.push_back(Member{std::move(key), std::move(value)});
}

// ----------------------------------------------------------------------------------------------------------
// Writer

namespace {

bool isASCII(std::string_view text) {
    // The cast matters where char is signed: there a byte such as 0xC3 is negative and would pass
    // as below 0x80. Empty text counts as ASCII.
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// UTF-8 to UTF-16 code units; throws for invalid UTF-8.
std::vector<std::uint16_t> utf16(std::string_view text) {
    std::vector<std::uint16_t> units;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        std::uint32_t code = 0;
        int extra = 0;
        if (byte < 0x80) {
            code = byte;
        } else if ((byte & 0xE0) == 0xC0) {
            // The lead byte gives the number of continuation bytes and the top bits of the code
            // point. For 0xC3 0xA9 it leaves 3, and the loop below makes (3 << 6) | 0x29 = 0xE9.
            code = byte & 0x1F;
            extra = 1;
        } else if ((byte & 0xF0) == 0xE0) {
            code = byte & 0x0F;
            extra = 2;
        } else if ((byte & 0xF8) == 0xF0) {
            code = byte & 0x07;
            extra = 3;
        } else {
            throw PropertyListError("string is not valid UTF-8");
        }
        // The last continuation byte sits at i + extra, which must be inside the text before the
        // loop reads it.
        if (extra > 0 && i + static_cast<std::size_t>(extra) >= text.size())
            throw PropertyListError("string is not valid UTF-8");
        for (int k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            if ((next & 0xC0) != 0x80) throw PropertyListError("string is not valid UTF-8");
            code = (code << 6) | (next & 0x3F);
        }
        // Smallest code point that needs each number of continuation bytes. It refuses overlong
        // forms: 0xC0 0x80 decodes to 0, below the 0x80 required for one extra byte. Surrogate
        // code points are refused too, as they have no valid UTF-8 form.
        static constexpr std::uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
        if (code < minimum[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            throw PropertyListError("string is not valid UTF-8");
        if (code >= 0x10000) {
            // Splits a code point above 0xFFFF into a surrogate pair. 0x1F600 becomes 0xF600,
            // whose top bits give 0xD800 + 0x3D = 0xD83D and whose low ten bits give 0xDC00 +
            // 0x200 = 0xDE00.
            code -= 0x10000;
            units.push_back(static_cast<std::uint16_t>(0xD800 + (code >> 10)));
            units.push_back(static_cast<std::uint16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            units.push_back(static_cast<std::uint16_t>(code));
        }
        i += static_cast<std::size_t>(extra) + 1;
    }
    return units;
}

// Good for one run: the counters and buffers are not reset, and run moves the output away.
class Writer {
public:
    std::vector<std::uint8_t> run(const Value& root) {
        // Objects are numbered depth-first; a dictionary's keys follow it, then its values.
        count(root);
        // Has to be settled before the first object is written, since arrays and dictionaries
        // store their references in this width. Up to 255 objects take one byte per reference, 256
        // take two.
        refSize_ = byteWidth(static_cast<std::uint64_t>(objectCount_));
        out_ = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
        offsets_.reserve(objectCount_);
        next_ = 0;
        write(root);
        const std::uint64_t tableOffset = out_.size();
        // The recorded offsets all lie below the table's own, so a width that holds tableOffset
        // holds them too. A table starting at 300 gets two-byte entries.
        const int offsetSize = byteWidth(tableOffset);
        for (std::uint64_t offset : offsets_) appendBigEndian(offset, offsetSize);
        // Trailer layout: byte 6 the offset width, byte 7 the reference width, then three 8-byte
        // numbers for object count, top object and table position. Bytes 0 to 5 stay zero.
        std::uint8_t trailer[32] = {};
        trailer[6] = static_cast<std::uint8_t>(offsetSize);
        trailer[7] = static_cast<std::uint8_t>(refSize_);
        putBigEndian(trailer + 8, objectCount_, 8);
        // The root is number 0 because write takes its number before descending, although the
        // root's bytes come after those of its children.
        putBigEndian(trailer + 16, 0, 8);
        putBigEndian(trailer + 24, tableOffset, 8);
        out_.insert(out_.end(), trailer, trailer + 32);
        return std::move(out_);
    }

private:
    // Must count exactly the objects that write will number, because the trailer's object count
    // comes from here. Repeated keys are refused in this pass, before any output exists.
    void count(const Value& value) {
        ++objectCount_;
        if (value.kind == Value::Kind::array) {
            for (const auto& element : value.array) count(element);
        } else if (value.kind == Value::Kind::dictionary) {
            std::set<std::string_view> keys;
            for (const auto& [key, member] : value.dictionary) {
                if (!keys.insert(key).second) throw PropertyListError("dictionary key repeated");
                // The key is an object of its own, so a dictionary with two boolean members counts
                // 1 + 2 + 2 = 5 objects.
                ++objectCount_;
                count(member);
            }
        }
    }

    // Widths are powers of two only; a value that would fit in three bytes gets four.
    static int byteWidth(std::uint64_t value) {
        if (value <= 0xFF) return 1;
        if (value <= 0xFFFF) return 2;
        if (value <= 0xFFFFFFFFull) return 4;
        return 8;
    }
    static void putBigEndian(std::uint8_t* to, std::uint64_t value, int width) {
        for (int i = width - 1; i >= 0; --i) {
            to[i] = static_cast<std::uint8_t>(value & 0xFF);
            value >>= 8;
        }
    }
    void appendBigEndian(std::uint64_t value, int width) {
        std::uint8_t buffer[8];
        putBigEndian(buffer, value, width);
        out_.insert(out_.end(), buffer, buffer + width);
    }
    // The low nibble holds lengths up to 14. The value 15 announces that the length follows as an
    // integer object, so a 20-byte ASCII string starts 0x5F 0x10 0x14.
    void appendMarker(std::uint8_t high, std::size_t length) {
        if (length < 15) {
            out_.push_back(static_cast<std::uint8_t>(high | length));
        } else {
            out_.push_back(static_cast<std::uint8_t>(high | 0x0F));
            appendInteger(static_cast<__int128>(length));
        }
    }
    // Picks the narrowest form that reads back as the same number. The 1, 2 and 4-byte forms are
    // unsigned, so negative values skip them and take at least 8 bytes: -1 is 0x13 followed by
    // eight 0xFF bytes.
    void appendInteger(__int128 value) {
        if (value >= 0 && value <= 0xFF) {
            out_.push_back(0x10);
            appendBigEndian(static_cast<std::uint64_t>(value), 1);
        } else if (value >= 0 && value <= 0xFFFF) {
            out_.push_back(0x11);
            appendBigEndian(static_cast<std::uint64_t>(value), 2);
        } else if (value >= 0 && value <= 0xFFFFFFFF) {
            out_.push_back(0x12);
            appendBigEndian(static_cast<std::uint64_t>(value), 4);
        } else if (value >= INT64_MIN && value <= INT64_MAX) {
            out_.push_back(0x13);
            appendBigEndian(static_cast<std::uint64_t>(static_cast<std::int64_t>(value)), 8);
        } else {
            // Reached by values outside the signed 64-bit range, such as 2^63, which would read
            // back as negative from 8 bytes. The high half goes first.
            out_.push_back(0x14);
            const auto bits = static_cast<unsigned __int128>(value);
            appendBigEndian(static_cast<std::uint64_t>(bits >> 64), 8);
            appendBigEndian(static_cast<std::uint64_t>(bits), 8);
        }
    }
    void appendString(std::string_view text) {
        if (isASCII(text)) {
            appendMarker(0x50, text.size());
            out_.insert(out_.end(), text.begin(), text.end());
        } else {
            const auto units = utf16(text);
            // The length is in UTF-16 units, not bytes or characters: a character above 0xFFFF
            // counts as two.
            appendMarker(0x60, units.size());
            for (std::uint16_t unit : units) appendBigEndian(unit, 2);
        }
    }

    // Writes `value` as object number next_ (and its children after it); returns its number.
    std::uint64_t write(const Value& value) {
        const std::uint64_t number = next_++;
        // Makes room for this object's offset now, as a container learns its offset only after its
        // children have extended the table.
        if (offsets_.size() <= number) offsets_.resize(number + 1);
        switch (value.kind) {
        case Value::Kind::boolean:
            offsets_[number] = out_.size();
            out_.push_back(value.boolean ? 0x09 : 0x08);
            return number;
        case Value::Kind::integer:
            offsets_[number] = out_.size();
            appendInteger(value.integer);
            return number;
        case Value::Kind::string:
            offsets_[number] = out_.size();
            appendString(value.string);
            return number;
        case Value::Kind::data:
            offsets_[number] = out_.size();
            appendMarker(0x40, value.data.size());
            out_.insert(out_.end(), value.data.begin(), value.data.end());
            return number;
        case Value::Kind::array: {
            std::vector<std::uint64_t> refs;
            // Children are written before the array itself, as its body needs their numbers and
            // must not be interrupted by their bytes. The offset below is therefore taken after
            // the loop.
            for (const auto& element : value.array) refs.push_back(write(element));
            offsets_[number] = out_.size();
            appendMarker(0xA0, refs.size());
            for (std::uint64_t ref : refs) appendBigEndian(ref, refSize_);
            return number;
        }
        case Value::Kind::dictionary: {
            std::vector<std::uint64_t> keyRefs, valueRefs;
            for (const auto& [key, member] : value.dictionary) {
                // Numbers run key, value with its whole subtree, next key. For {a: true, b: false}
                // at number 0, a is 1, true is 2, b is 3 and false is 4.
                const std::uint64_t keyNumber = next_++;
                if (offsets_.size() <= keyNumber) offsets_.resize(keyNumber + 1);
                offsets_[keyNumber] = out_.size();
                appendString(key);
                keyRefs.push_back(keyNumber);
                valueRefs.push_back(write(member));
            }
            offsets_[number] = out_.size();
            appendMarker(0xD0, keyRefs.size());
            // The body lists the key references together and then the value references in the same
            // order; the example above gives 1 3 2 4.
            for (std::uint64_t ref : keyRefs) appendBigEndian(ref, refSize_);
            for (std::uint64_t ref : valueRefs) appendBigEndian(ref, refSize_);
            return number;
        }
        }
        // Reached only when kind holds none of the enumerators handled above.
        throw PropertyListError("unknown value kind");
    }

    std::vector<std::uint8_t> out_;
    // Indexed by object number, not by position in the output.
    std::vector<std::uint64_t> offsets_;
    std::uint64_t objectCount_ = 0;
    std::uint64_t next_ = 0;
    int refSize_ = 1;
};

}  // namespace

std::vector<std::uint8_t> encode(const Value& root) { return Writer().run(root); }

// ----------------------------------------------------------------------------------------------------------
// Reader

namespace {

// Reads bytes whose content is not assumed valid: run checks the trailer and table once, and the
// helpers rely on those checks.
class Reader {
public:
    Reader(std::span<const std::uint8_t> bytes, const Limits& limits) : bytes_(bytes), limits_(limits) {}

    Value run() {
        if (bytes_.size() > limits_.maximumBytes) fail("property list too large");
        // The 8-byte header plus the 32-byte trailer; without this minimum the trailer pointer
        // below could fall before the buffer.
        if (bytes_.size() < 8 + 32) fail("property list too short");
        if (std::memcmp(bytes_.data(), "bplist00", 8) != 0) fail("not a binary property list");
        const std::uint8_t* trailer = bytes_.data() + bytes_.size() - 32;
        offsetSize_ = trailer[6];
        refSize_ = trailer[7];
        const std::uint64_t objectCount = bigEndian(trailer + 8, 8);
        const std::uint64_t topObject = bigEndian(trailer + 16, 8);
        const std::uint64_t tableOffset = bigEndian(trailer + 24, 8);
        // Widths are checked before use: zero would divide by zero below, and more than 8 bytes
        // would not fit the 64-bit result of bigEndian.
        if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) fail("bad trailer widths");
        if (objectCount == 0 || objectCount > limits_.maximumObjects) fail("bad object count");
        if (topObject >= objectCount) fail("bad top object");
        objectsEnd_ = bytes_.size() - 32;
        if (tableOffset < 8 || tableOffset > objectsEnd_) fail("bad offset table position");
        // Dividing avoids the overflow that objectCount * offsetSize_ could cause. With 10 bytes
        // between table and trailer and 2-byte offsets, up to 5 objects are accepted.
        if ((objectsEnd_ - tableOffset) / offsetSize_ < objectCount) fail("offset table out of range");
        tableOffset_ = tableOffset;
        objectCount_ = objectCount;
        // Objects must end where the offset table begins, so table bytes cannot be read as object
        // content.
        dataEnd_ = tableOffset;
        // Sized only after the count has passed the limit and the table check, so a forged count
        // cannot cause a huge allocation.
        active_.assign(objectCount, false);
        return readObject(topObject, 0);
    }

private:
    [[noreturn]] static void fail(const char* message) { throw PropertyListError(message); }

    static std::uint64_t bigEndian(const std::uint8_t* from, int width) {
        std::uint64_t value = 0;
        for (int i = 0; i < width; ++i) value = (value << 8) | from[i];
        return value;
    }

    // Bytes [offset, offset + count) of the object area, or a failure.
    const std::uint8_t* at(std::uint64_t offset, std::uint64_t count) const {
        // Comparing count with the room left, rather than adding it to offset, keeps huge values
        // from wrapping around. Offsets below 8 would point into the header.
        if (offset < 8 || offset > dataEnd_ || count > dataEnd_ - offset) fail("object out of range");
        return bytes_.data() + offset;
    }

    // Does not check number itself: callers pass the top object or a result of readRef, both
    // already below objectCount_.
    std::uint64_t objectOffset(std::uint64_t number) const {
        const std::uint8_t* entry = bytes_.data() + tableOffset_ + number * static_cast<std::uint64_t>(offsetSize_);
        return bigEndian(entry, offsetSize_);
    }

    // Reads an integer object at `offset`; `end` receives the offset after it.
    __int128 readIntegerAt(std::uint64_t offset, std::uint64_t& end) const {
        const std::uint8_t marker = *at(offset, 1);
        if ((marker & 0xF0) != 0x10) fail("expected an integer");
        // The nibble is the exponent of the width: 0 to 4 stand for 1, 2, 4, 8 and 16 bytes.
        const int power = marker & 0x0F;
        if (power > 4) fail("integer too wide");
        const int width = 1 << power;
        const std::uint8_t* digits = at(offset + 1, static_cast<std::uint64_t>(width));
        end = offset + 1 + static_cast<std::uint64_t>(width);
        // Mirrors appendInteger: up to 4 bytes are unsigned, so 0x10 0xFF is 255, while 8 bytes
        // are signed and eight 0xFF bytes are -1.
        if (width <= 4) return static_cast<__int128>(bigEndian(digits, width));
        if (width == 8) return static_cast<__int128>(static_cast<std::int64_t>(bigEndian(digits, 8)));
        const unsigned __int128 high = bigEndian(digits, 8);
        const unsigned __int128 low = bigEndian(digits + 8, 8);
        return static_cast<__int128>((high << 64) | low);
    }

    // The length of a sized object (low nibble, or a following integer); `end` receives its payload offset.
    std::uint64_t readLength(std::uint64_t offset, std::uint8_t marker, std::uint64_t& end) const {
        const std::uint8_t nibble = marker & 0x0F;
        if (nibble != 0x0F) {
            end = offset + 1;
            return nibble;
        }
        const __int128 length = readIntegerAt(offset + 1, end);
        // A 16-byte integer can be negative or exceed 64 bits, so the range is checked before
        // narrowing. Callers still pass the payload through at, which checks where it ends.
        if (length < 0 || length > static_cast<__int128>(dataEnd_)) fail("bad length");
        return static_cast<std::uint64_t>(length);
    }

    std::uint64_t readRef(const std::uint8_t* from) const {
        const std::uint64_t ref = bigEndian(from, refSize_);
        if (ref >= objectCount_) fail("reference out of range");
        return ref;
    }

    // Goes through readObject, so a key counts towards the depth and visit limits like any value.
    std::string readKey(std::uint64_t number, int depth) {
        Value key = readObject(number, depth);
        if (key.kind != Value::Kind::string) fail("dictionary key is not a string");
        return std::move(key.string);
    }

    // Decodes an object again at each reference to it, so a shared object becomes separate copies
    // in the tree. The top object has depth 0, and a depth equal to maximumDepth is still
    // accepted.
    Value readObject(std::uint64_t number, int depth) {
        if (depth > limits_.maximumDepth) fail("nesting too deep");
        // Only containers still being read are marked, so this catches an array that contains
        // itself but permits two references to the same finished object.
        if (active_[number]) fail("reference cycle");
        // Sharing without a cycle can still explode: 30 nested arrays that each name the next one
        // twice would expand to about 2^30 leaves. The cap on total visits stops that.
        if (++visited_ > limits_.maximumObjects * 4) fail("too many object visits");
        const std::uint64_t offset = objectOffset(number);
        const std::uint8_t marker = *at(offset, 1);
        Value value;
        switch (marker & 0xF0) {
        case 0x00:
            // Only false and true are accepted here. As fail does not return, control cannot run
            // on into the integer case.
            if (marker == 0x08 || marker == 0x09) return Value::makeBoolean(marker == 0x09);
            fail("unsupported simple object");
        case 0x10: {
            std::uint64_t end = 0;
            return Value::makeInteger(readIntegerAt(offset, end));
        }
        case 0x40: {
            std::uint64_t payload = 0;
            const std::uint64_t length = readLength(offset, marker, payload);
            const std::uint8_t* data = at(payload, length);
            return Value::makeData(std::vector<std::uint8_t>(data, data + length));
        }
        case 0x50: {
            std::uint64_t payload = 0;
            const std::uint64_t length = readLength(offset, marker, payload);
            const std::uint8_t* data = at(payload, length);
            for (std::uint64_t i = 0; i < length; ++i)
                if (data[i] >= 0x80) fail("ASCII string holds a non-ASCII byte");
            return Value::makeString(std::string(reinterpret_cast<const char*>(data), length));
        }
        case 0x60: {
            std::uint64_t payload = 0;
            const std::uint64_t length = readLength(offset, marker, payload);
            // Length counts two-byte units, so this bound keeps length * 2 from overflowing before
            // at checks the range.
            if (length > dataEnd_ / 2) fail("bad string length");
            const std::uint8_t* data = at(payload, length * 2);
            return Value::makeString(utf8FromUTF16(data, length));
        }
        case 0xA0: {
            std::uint64_t payload = 0;
            const std::uint64_t length = readLength(offset, marker, payload);
            if (length > objectCount_) fail("bad array length");
            const std::uint8_t* refs = at(payload, length * static_cast<std::uint64_t>(refSize_));
            // Set just before descending and cleared after the last element. A failure in between
            // leaves it set, which does not matter since the exception ends this reader's run.
            active_[number] = true;
            value.kind = Value::Kind::array;
            for (std::uint64_t i = 0; i < length; ++i)
                value.array.push_back(readObject(readRef(refs + i * static_cast<std::uint64_t>(refSize_)), depth + 1));
            active_[number] = false;
            return value;
        }
        case 0xD0: {
            std::uint64_t payload = 0;
            const std::uint64_t length = readLength(offset, marker, payload);
            if (length > objectCount_) fail("bad dictionary length");
            const std::uint64_t refBytes = length * static_cast<std::uint64_t>(refSize_);
            // One range check covers both halves: length key references, then length value
            // references. With 3 members and 2-byte references, keys start at payload and values 6
            // bytes later.
            const std::uint8_t* keyRefs = at(payload, refBytes * 2);
            const std::uint8_t* valueRefs = keyRefs + refBytes;
            active_[number] = true;
            value.kind = Value::Kind::dictionary;
            std::set<std::string> seen;
            for (std::uint64_t i = 0; i < length; ++i) {
                std::string key = readKey(readRef(keyRefs + i * static_cast<std::uint64_t>(refSize_)), depth + 1);
                // Applies the same rule as the writer's count, so a dictionary that decodes has
                // unique keys and find has a single possible answer.
                if (!seen.insert(key).second) fail("dictionary key repeated");
                Value member = readObject(readRef(valueRefs + i * static_cast<std::uint64_t>(refSize_)), depth + 1);
                value.dictionary.push_back(Member{std::move(key), std::move(member)});
            }
            active_[number] = false;
            return value;
        }
        default:
            // Kinds that Value does not model here, such as reals and dates, are refused rather
            // than skipped.
            fail("unsupported object kind");
        }
    }

    // Expects count * 2 readable bytes, which the caller has checked with at. Surrogates must come
    // as a high unit followed by a low one, so the result is valid UTF-8.
    static std::string utf8FromUTF16(const std::uint8_t* data, std::uint64_t count) {
        std::string text;
        text.reserve(count);
        for (std::uint64_t i = 0; i < count; ++i) {
            std::uint32_t unit = (static_cast<std::uint32_t>(data[2 * i]) << 8) | data[2 * i + 1];
            std::uint32_t code = unit;
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                if (i + 1 >= count) fail("unpaired surrogate");
                const std::uint32_t low = (static_cast<std::uint32_t>(data[2 * i + 2]) << 8) | data[2 * i + 3];
                if (low < 0xDC00 || low > 0xDFFF) fail("unpaired surrogate");
                // Reverses the writer's split: 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200
                // = 0x1F600. The extra increment steps over the low unit.
                code = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                fail("unpaired surrogate");
            }
            if (code < 0x80) {
                text.push_back(static_cast<char>(code));
            } else if (code < 0x800) {
                text.push_back(static_cast<char>(0xC0 | (code >> 6)));
                text.push_back(static_cast<char>(0x80 | (code & 0x3F)));
            } else if (code < 0x10000) {
                text.push_back(static_cast<char>(0xE0 | (code >> 12)));
                text.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
                text.push_back(static_cast<char>(0x80 | (code & 0x3F)));
            } else {
                // Four-byte form, 3 + 6 + 6 + 6 bits: 0x1F600 becomes 0xF0 0x9F 0x98 0x80.
                text.push_back(static_cast<char>(0xF0 | (code >> 18)));
                text.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
                text.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
                text.push_back(static_cast<char>(0x80 | (code & 0x3F)));
            }
        }
        return text;
    }

    // A view of the caller's buffer, needed only during run; strings and data are copied into the
    // result.
    std::span<const std::uint8_t> bytes_;
    Limits limits_;
    int offsetSize_ = 1;
    int refSize_ = 1;
    std::uint64_t objectCount_ = 0;
    std::uint64_t tableOffset_ = 0;
    // Where the trailer starts, which bounds the offset table; dataEnd_ is where that table starts
    // and bounds the objects.
    std::uint64_t objectsEnd_ = 0;
    std::uint64_t dataEnd_ = 0;
    std::uint64_t visited_ = 0;
    std::vector<bool> active_;
};

}  // namespace

Value decode(std::span<const std::uint8_t> bytes, const Limits& limits) { return Reader(bytes, limits).run(); }

}  // namespace tessaril::backup::plist
