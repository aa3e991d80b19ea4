// The walk of CCITT fax codes as it was before the table-driven one: a decoder
// of one code a step, kept as the oracle whose verdicts the check must give.
#include "ccitt_walk_oracle.h"

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

namespace {

// ---- The code tables of Group 3 and Group 4 fax ------------------------------------

struct CodeWord {
    const char* bits;  // the code, first bit first
    uint16_t value;    // the run it stands for, or the mode
};

constexpr CodeWord kWhiteTerminating[] = {
    {"00110101", 0},  {"000111", 1},    {"0111", 2},      {"1000", 3},      {"1011", 4},
    {"1100", 5},      {"1110", 6},      {"1111", 7},      {"10011", 8},     {"10100", 9},
    {"00111", 10},    {"01000", 11},    {"001000", 12},   {"000011", 13},   {"110100", 14},
    {"110101", 15},   {"101010", 16},   {"101011", 17},   {"0100111", 18},  {"0001100", 19},
    {"0001000", 20},  {"0010111", 21},  {"0000011", 22},  {"0000100", 23},  {"0101000", 24},
    {"0101011", 25},  {"0010011", 26},  {"0100100", 27},  {"0011000", 28},  {"00000010", 29},
    {"00000011", 30}, {"00011010", 31}, {"00011011", 32}, {"00010010", 33}, {"00010011", 34},
    {"00010100", 35}, {"00010101", 36}, {"00010110", 37}, {"00010111", 38}, {"00101000", 39},
    {"00101001", 40}, {"00101010", 41}, {"00101011", 42}, {"00101100", 43}, {"00101101", 44},
    {"00000100", 45}, {"00000101", 46}, {"00001010", 47}, {"00001011", 48}, {"01010010", 49},
    {"01010011", 50}, {"01010100", 51}, {"01010101", 52}, {"00100100", 53}, {"00100101", 54},
    {"01011000", 55}, {"01011001", 56}, {"01011010", 57}, {"01011011", 58}, {"01001010", 59},
    {"01001011", 60}, {"00110010", 61}, {"00110011", 62}, {"00110100", 63},
};

constexpr CodeWord kWhiteMakeUp[] = {
    {"11011", 64},       {"10010", 128},      {"010111", 192},     {"0110111", 256},
    {"00110110", 320},   {"00110111", 384},   {"01100100", 448},   {"01100101", 512},
    {"01101000", 576},   {"01100111", 640},   {"011001100", 704},  {"011001101", 768},
    {"011010010", 832},  {"011010011", 896},  {"011010100", 960},  {"011010101", 1024},
    {"011010110", 1088}, {"011010111", 1152}, {"011011000", 1216}, {"011011001", 1280},
    {"011011010", 1344}, {"011011011", 1408}, {"010011000", 1472}, {"010011001", 1536},
    {"010011010", 1600}, {"011000", 1664},    {"010011011", 1728},
};

constexpr CodeWord kBlackTerminating[] = {
    {"0000110111", 0},
    {"010", 1},
    {"11", 2},
    {"10", 3},
    {"011", 4},
    {"0011", 5},
    {"0010", 6},
    {"00011", 7},
    {"000101", 8},
    {"000100", 9},
    {"0000100", 10},
    {"0000101", 11},
    {"0000111", 12},
    {"00000100", 13},
    {"00000111", 14},
    {"000011000", 15},
    {"0000010111", 16},
    {"0000011000", 17},
    {"0000001000", 18},
    {"00001100111", 19},
    {"00001101000", 20},
    {"00001101100", 21},
    {"00000110111", 22},
    {"00000101000", 23},
    {"00000010111", 24},
    {"00000011000", 25},
    {"000011001010", 26},
    {"000011001011", 27},
    {"000011001100", 28},
    {"000011001101", 29},
    {"000001101000", 30},
    {"000001101001", 31},
    {"000001101010", 32},
    {"000001101011", 33},
    {"000011010010", 34},
    {"000011010011", 35},
    {"000011010100", 36},
    {"000011010101", 37},
    {"000011010110", 38},
    {"000011010111", 39},
    {"000001101100", 40},
    {"000001101101", 41},
    {"000011011010", 42},
    {"000011011011", 43},
    {"000001010100", 44},
    {"000001010101", 45},
    {"000001010110", 46},
    {"000001010111", 47},
    {"000001100100", 48},
    {"000001100101", 49},
    {"000001010010", 50},
    {"000001010011", 51},
    {"000000100100", 52},
    {"000000110111", 53},
    {"000000111000", 54},
    {"000000100111", 55},
    {"000000101000", 56},
    {"000001011000", 57},
    {"000001011001", 58},
    {"000000101011", 59},
    {"000000101100", 60},
    {"000001011010", 61},
    {"000001100110", 62},
    {"000001100111", 63},
};

constexpr CodeWord kBlackMakeUp[] = {
    {"0000001111", 64},      {"000011001000", 128},   {"000011001001", 192},
    {"000001011011", 256},   {"000000110011", 320},   {"000000110100", 384},
    {"000000110101", 448},   {"0000001101100", 512},  {"0000001101101", 576},
    {"0000001001010", 640},  {"0000001001011", 704},  {"0000001001100", 768},
    {"0000001001101", 832},  {"0000001110010", 896},  {"0000001110011", 960},
    {"0000001110100", 1024}, {"0000001110101", 1088}, {"0000001110110", 1152},
    {"0000001110111", 1216}, {"0000001010010", 1280}, {"0000001010011", 1344},
    {"0000001010100", 1408}, {"0000001010101", 1472}, {"0000001011010", 1536},
    {"0000001011011", 1600}, {"0000001100100", 1664}, {"0000001100101", 1728},
};

// The long make-up codes that both colours share.
constexpr CodeWord kSharedMakeUp[] = {
    {"00000001000", 1792},  {"00000001100", 1856},  {"00000001101", 1920},  {"000000010010", 1984},
    {"000000010011", 2048}, {"000000010100", 2112}, {"000000010101", 2176}, {"000000010110", 2240},
    {"000000010111", 2304}, {"000000011100", 2368}, {"000000011101", 2432}, {"000000011110", 2496},
    {"000000011111", 2560},
};

constexpr CodeWord kEndOfLine[] = {{"000000000001", 0}};

enum class Mode : uint8_t { None, Pass, Horizontal, Vertical, Extension };

// The codes of the two-dimensional modes; a vertical code's value is its offset + 3.
constexpr CodeWord kVertical[] = {
    {"0000010", 0}, {"000010", 1}, {"010", 2}, {"1", 3}, {"011", 4}, {"000011", 5}, {"0000011", 6},
};
constexpr CodeWord kHorizontal[] = {{"001", 0}};
constexpr CodeWord kPass[] = {{"0001", 0}};
constexpr CodeWord kExtension[] = {{"0000001", 0}};

enum class Kind : uint8_t { None, Terminating, MakeUp, EndOfLine };

struct Entry {
    uint16_t value = 0;
    uint8_t length = 0;  // bits of the code; 0: no code begins with these bits
    uint8_t kind = 0;
};

constexpr uint8_t code_length(const char* bits) {
    uint8_t length = 0;
    while (bits[length] != '\0') ++length;
    return length;
}

constexpr uint32_t code_value(const char* bits) {
    uint32_t value = 0;
    for (const char* at = bits; *at != '\0'; ++at)
        value = value << 1 | static_cast<uint32_t>(*at - '0');
    return value;
}

// Every index whose first bits are a code gets that code: a table looked up
// with the next `Width` bits.
template <int Width, size_t N>
constexpr void enter(std::array<Entry, (1u << Width)>& table, const CodeWord (&codes)[N],
                     uint8_t kind) {
    for (const CodeWord& code : codes) {
        const uint8_t length = code_length(code.bits);
        const uint32_t first = code_value(code.bits) << (Width - length);
        for (uint32_t i = 0; i < (1u << (Width - length)); ++i)
            table[first + i] = Entry{code.value, length, kind};
    }
}

constexpr int kWhiteWidth = 12;
constexpr int kBlackWidth = 13;
constexpr int kModeWidth = 7;

template <int Width>
constexpr std::array<Entry, (1u << Width)> run_table(const auto& terminating, const auto& makeUp) {
    std::array<Entry, (1u << Width)> table{};
    enter<Width>(table, terminating, static_cast<uint8_t>(Kind::Terminating));
    enter<Width>(table, makeUp, static_cast<uint8_t>(Kind::MakeUp));
    enter<Width>(table, kSharedMakeUp, static_cast<uint8_t>(Kind::MakeUp));
    enter<Width>(table, kEndOfLine, static_cast<uint8_t>(Kind::EndOfLine));
    return table;
}

constexpr std::array<Entry, (1u << kModeWidth)> mode_table() {
    std::array<Entry, (1u << kModeWidth)> table{};
    enter<kModeWidth>(table, kVertical, static_cast<uint8_t>(Mode::Vertical));
    enter<kModeWidth>(table, kHorizontal, static_cast<uint8_t>(Mode::Horizontal));
    enter<kModeWidth>(table, kPass, static_cast<uint8_t>(Mode::Pass));
    enter<kModeWidth>(table, kExtension, static_cast<uint8_t>(Mode::Extension));
    return table;
}

constexpr auto kWhiteTable = run_table<kWhiteWidth>(kWhiteTerminating, kWhiteMakeUp);
constexpr auto kBlackTable = run_table<kBlackWidth>(kBlackTerminating, kBlackMakeUp);
constexpr auto kModeTable = mode_table();

// ---- Reading bits ------------------------------------------------------------------

// The data's bits, first bit of a byte first, read through a window of 64;
// past the end the window holds zeros, which `skip` does not consume. The
// counts are 64-bit so that no store of a changing element can alias them and
// the walk keeps them in registers.
struct BitReader {
    const uint8_t* at;
    const uint8_t* end;
    uint64_t window = 0;
    uint64_t held = 0;

    BitReader(const uint8_t* data, uint32_t length) : at(data), end(data + length) { refill(); }

    uint32_t peek(int width) const { return static_cast<uint32_t>(window >> (64 - width)); }

    // False when the code runs past the end of the data.
    bool skip(uint64_t count) {
        if (count > held) return false;
        window <<= count;  // count is at most 13 here
        held -= count;
        if (held < 32) refill();
        return true;
    }

    // `count` bits that are known to be held, up to 64.
    void skip_many(uint64_t count) {
        window = count == 64 ? 0 : window << count;
        held -= count;
        if (held < 32) refill();
    }

    // The zeros before the next 1 bit (consumed), and that bit; false when the
    // data ends first.
    bool skip_zeros(uint64_t& zeros) {
        zeros = 0;
        for (;;) {
            if (held == 0) return false;
            const auto leading = static_cast<uint64_t>(std::countl_zero(window));
            if (leading < held) {
                zeros += leading;
                window = leading + 1 == 64 ? 0 : window << (leading + 1);
                held -= leading + 1;
                refill();
                return true;
            }
            zeros += held;
            window = 0;
            held = 0;
            refill();
        }
    }

    // Whole bytes up to 56 bits; where eight bytes are left, in one load.
    void refill() {
        if (end - at >= 8) {
            const uint64_t next = uint64_t{at[0]} << 56 | uint64_t{at[1]} << 48 |
                                  uint64_t{at[2]} << 40 | uint64_t{at[3]} << 32 |
                                  uint64_t{at[4]} << 24 | uint64_t{at[5]} << 16 |
                                  uint64_t{at[6]} << 8 | uint64_t{at[7]};
            const uint64_t taken = (63 - held) >> 3;
            // The bits past the bytes taken are the next bytes' own: the next
            // refill puts the same bits there again.
            window |= next >> held;
            at += taken;
            held += taken * 8;
            return;
        }
        while (held <= 56 && at != end) {
            window |= uint64_t{*at++} << (56 - held);
            held += 8;
        }
    }
};

// ---- The walk ----------------------------------------------------------------------

// A row's changing elements: the columns where the colour changes, in order,
// the first to black (a row that begins black has one at column 0). A row ends
// with its width three times, so that b1 and b2 are found past its last change
// without a bound check. A row has at most one change a column and one for
// each bit of the data. No memory gives no buffer: a throw out of memory would
// end the host's process on Windows.
class Changes {
public:
    explicit Changes(uint32_t capacity)
        : at_(capacity < SIZE_MAX / sizeof(uint32_t) - 3 ? new (std::nothrow)
                                                               uint32_t[size_t{capacity} + 3]
                                                         : nullptr) {}
    uint32_t* begin() { return at_.get(); }

private:
    std::unique_ptr<uint32_t[]> at_;
};

class Walker {
public:
    Walker(const uint8_t* data, uint32_t length, const CcittLayout& layout)
        : bits_(data, length),
          layout_(layout),
          width_(layout.columns),
          capacity_(
              static_cast<uint32_t>(std::min<uint64_t>(layout.columns, uint64_t{length} * 8))) {}

    CcittWalk walk() {
        Changes first(capacity_), second(capacity_);
        reference_ = first.begin();
        current_ = second.begin();
        if (reference_ == nullptr || current_ == nullptr) return {CcittFault::OutOfMemory, 0};
        end_row(reference_);
        for (row_ = 0; row_ < layout_.rows; ++row_) {
            uint32_t* const rowEnd = next_row();
            if (rowEnd == nullptr) return {fault_, row_};
            end_row(rowEnd);
            std::swap(reference_, current_);
        }
        return {CcittFault::Decodes, row_};
    }

private:
    void end_row(uint32_t* end) const { end[0] = end[1] = end[2] = width_; }

    uint32_t* fail(CcittFault fault) {
        fault_ = fault;
        return nullptr;
    }

    // The row's changes written from current_; the end of them, or none when the
    // walk stops.
    uint32_t* next_row() {
        if (layout_.k < 0) return two_dimensional_row();
        const CcittFault start = end_of_line();
        if (start != CcittFault::Decodes) return fail(start);
        if (layout_.k > 0) {
            // The tag bit after the end-of-line code: 1 a one-dimensional row.
            const bool oneDimensional = bits_.peek(1) == 1;
            if (!bits_.skip(1)) return fail(CcittFault::Cut);
            if (!oneDimensional) return two_dimensional_row();
        }
        return one_dimensional_row();
    }

    // Zero fill bits, then the 11 zeros and the 1 of an end-of-line code.
    CcittFault end_of_line() {
        uint64_t zeros = 0;
        if (!bits_.skip_zeros(zeros)) return CcittFault::Cut;
        if (zeros >= 11) return CcittFault::Decodes;
        return row_ == 0 ? CcittFault::MissingEndOfLine : CcittFault::JunkBeforeEndOfLine;
    }

    // Make-up codes, then a terminating code: one run of the colour, at most
    // `room` long.
    static CcittFault run(BitReader& bits, bool black, uint64_t room, uint64_t& length) {
        length = 0;
        for (;;) {
            const Entry entry =
                black ? kBlackTable[bits.peek(kBlackWidth)] : kWhiteTable[bits.peek(kWhiteWidth)];
            if (entry.length == 0) return CcittFault::UnknownCode;
            if (!bits.skip(entry.length)) return CcittFault::Cut;
            if (entry.kind == static_cast<uint8_t>(Kind::EndOfLine))
                return CcittFault::EarlyEndOfLine;
            length += entry.value;
            if (length > room) return CcittFault::RowTooLong;
            if (entry.kind == static_cast<uint8_t>(Kind::Terminating)) return CcittFault::Decodes;
        }
    }

    uint32_t* one_dimensional_row() {
        BitReader bits = bits_;
        const uint64_t width = width_;
        uint32_t* out = current_;
        uint64_t a0 = 0;
        bool black = false;
        CcittFault fault = CcittFault::Decodes;
        while (a0 < width) {
            uint64_t length = 0;
            fault = run(bits, black, width - a0, length);
            if (fault == CcittFault::EarlyEndOfLine || fault == CcittFault::UnknownCode) {
                if (a0 > 0) fault = CcittFault::RowTooShort;
                break;
            }
            if (fault != CcittFault::Decodes) break;
            a0 += length;
            // An empty run takes back the change before it (a row that begins
            // black has an empty white run first): the changes stay in order, one
            // a column at most.
            if (length == 0 && out != current_ && out[-1] == a0)
                --out;
            else if (a0 < width)
                *out++ = static_cast<uint32_t>(a0);
            black = !black;
        }
        bits_ = bits;
        return fault == CcittFault::Decodes ? out : fail(fault);
    }

    // Two runs, a0a1 of a0's colour and a1a2 of the other; a0 stays its colour.
    // A coder writes an empty first run only at the row's start, and an empty
    // second one only where the first reached the row's end.
    static CcittFault horizontal(BitReader& bits, uint64_t width, int64_t& a0, bool black,
                                 uint32_t*& out) {
        const uint64_t start = a0 < 0 ? 0 : static_cast<uint64_t>(a0);
        uint64_t first = 0, second = 0;
        CcittFault fault = run(bits, black, width - start, first);
        if (fault == CcittFault::Decodes) fault = run(bits, !black, width - start - first, second);
        if (fault != CcittFault::Decodes)
            return fault == CcittFault::EarlyEndOfLine ? CcittFault::RowTooShort : fault;
        const uint64_t a1 = start + first, a2 = a1 + second;
        if ((first == 0 && a0 >= 0) || (second == 0 && a1 < width)) return CcittFault::EmptyRun;
        if (a1 < width) *out++ = static_cast<uint32_t>(a1);
        if (a2 < width) *out++ = static_cast<uint32_t>(a2);
        a0 = static_cast<int64_t>(a2);
        return CcittFault::Decodes;
    }

    uint32_t* two_dimensional_row() {
        BitReader bits = bits_;
        const auto width = static_cast<int64_t>(width_);
        const uint32_t* const reference = reference_;
        uint32_t* out = current_;
        // b1: the reference row's first changing element right of a0 whose
        // colour is not a0's (its index is even for a change to black); b2 the
        // one after it. a0 only moves right, and so does b1 but for one step
        // back after a vertical code to the left of it.
        size_t b1 = 0;
        int64_t a0 = -1;  // before the first column: a row begins white
        bool black = false;
        CcittFault fault = CcittFault::Decodes;
        while (a0 < width) {
            if (bits.window >> 63 != 0 && bits.held != 0) {
                // V0 codes (a single 1 bit each), as many as follow one another:
                // a1 is b1, which lies right of a0, and the next b1 is the
                // change after it.
                const uint64_t codes = std::min<uint64_t>(std::countl_one(bits.window), bits.held);
                uint64_t used = 0;
                while (used < codes) {
                    const uint32_t a1 = reference[b1];
                    ++used;
                    a0 = a1;
                    if (a1 == width) break;
                    *out++ = a1;
                    ++b1;
                }
                black = black != ((used & 1) != 0);
                bits.skip_many(used);
                continue;
            }
            const Entry mode = kModeTable[bits.peek(kModeWidth)];
            if (mode.kind == static_cast<uint8_t>(Mode::Vertical)) {
                if (!bits.skip(mode.length)) {
                    fault = CcittFault::Cut;
                    break;
                }
                const int64_t a1 = int64_t{reference[b1]} + mode.value - 3;
                if (a1 <= a0 || a1 > width) {
                    fault = a1 <= a0 ? CcittFault::Backwards : CcittFault::RowTooLong;
                    break;
                }
                a0 = a1;
                black = !black;
                if (a1 == width) break;
                *out++ = static_cast<uint32_t>(a1);
                b1 = b1 > 0 && reference[b1 - 1] > a1 ? b1 - 1 : b1 + 1;
                while (reference[b1] <= a1) b1 += 2;
            } else if (mode.kind == static_cast<uint8_t>(Mode::Pass)) {
                if (!bits.skip(mode.length)) {
                    fault = CcittFault::Cut;
                    break;
                }
                a0 = reference[b1 + 1];
                b1 += 2;
            } else if (mode.kind == static_cast<uint8_t>(Mode::Horizontal)) {
                if (!bits.skip(mode.length)) {
                    fault = CcittFault::Cut;
                    break;
                }
                fault = horizontal(bits, static_cast<uint64_t>(width), a0, black, out);
                if (fault != CcittFault::Decodes || a0 == width) break;
                while (reference[b1] <= a0) b1 += 2;
            } else {
                // An extension, or zeros: an end-of-line code inside the row.
                fault = mode.kind == static_cast<uint8_t>(Mode::Extension) || a0 < 0
                            ? CcittFault::UnknownCode
                            : CcittFault::RowTooShort;
                break;
            }
        }
        bits_ = bits;
        return fault == CcittFault::Decodes ? out : fail(fault);
    }

    BitReader bits_;
    const CcittLayout& layout_;
    const uint32_t width_;
    const uint32_t capacity_;
    uint32_t row_ = 0;
    uint32_t* reference_ = nullptr;
    uint32_t* current_ = nullptr;
    CcittFault fault_ = CcittFault::Decodes;
};

bool layout_is_ours(const uint8_t* data, uint32_t length, const CcittLayout& layout) {
    return data != nullptr && length > 0 && layout.columns > 0 && layout.columns <= INT32_MAX &&
           layout.rows > 0 && layout.k >= -1 && layout.k <= 1;
}

}  // namespace

CcittWalk oracle_walk_ccitt_data(const uint8_t* data, uint32_t length, const CcittLayout& layout) {
    if (!layout_is_ours(data, length, layout)) return {CcittFault::BadLayout, 0};
    return Walker(data, length, layout).walk();
}
