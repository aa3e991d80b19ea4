// The single option lookup and the readers built on it.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "core/options.h"
#include "host/host.h"

namespace {

TEST(GetOption, ResultTable) {
    host::Options options;
    options.text("TITLE", "Hello").descriptor("D", 40).word("N", 7).missing_value("NULL");
    const OptionList* list = options.list();
    uint8_t buffer[64];
    uint32_t kind = 0, capacity = sizeof buffer;

    EXPECT_EQ(get_option(list, "TITLE", buffer, &kind, &capacity), kOptionFound);
    EXPECT_EQ(capacity, 6u);
    EXPECT_EQ(kind, static_cast<uint32_t>(VRXDL_KIND_TEXT));
    EXPECT_STREQ(reinterpret_cast<char*>(buffer), "Hello");

    capacity = sizeof buffer;
    EXPECT_EQ(get_option(list, "title", buffer, &kind, &capacity), kOptionAbsent)
        << "keys keep case";
    EXPECT_EQ(capacity, 0u);
    capacity = sizeof buffer;
    EXPECT_EQ(get_option(list, "NULL", buffer, &kind, &capacity), kOptionAbsent);

    // Too small, and the size query: the kind and full length are still told.
    kind = 0;
    capacity = 5;
    EXPECT_EQ(get_option(list, "TITLE", buffer, &kind, &capacity), kOptionTooSmall);
    EXPECT_EQ(capacity, 6u);
    EXPECT_EQ(kind, static_cast<uint32_t>(VRXDL_KIND_TEXT));
    capacity = 0;
    EXPECT_EQ(get_option(list, "TITLE", nullptr, nullptr, &capacity), kOptionTooSmall);
    EXPECT_EQ(capacity, 6u);

    // No list, no capacity word.
    capacity = 9;
    EXPECT_EQ(get_option(nullptr, "TITLE", buffer, &kind, &capacity), kOptionNoList);
    EXPECT_EQ(capacity, 0u);
    EXPECT_EQ(get_option(list, "TITLE", buffer, &kind, nullptr), kOptionNoList);

    // A descriptor: its 12 bytes when the capacity covers its stated size.
    capacity = 39;
    EXPECT_EQ(get_option(list, "D", buffer, &kind, &capacity), kOptionTooSmall);
    EXPECT_EQ(capacity, 40u);
    capacity = 40;
    EXPECT_EQ(get_option(list, "D", buffer, &kind, &capacity), kOptionDescriptor);
}

TEST(GetOption, DestinationThatCannotTakeTheBytes) {
    const long page = sysconf(_SC_PAGESIZE);
    void* mapped = mmap(nullptr, static_cast<size_t>(2 * page), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    auto* bytes = static_cast<uint8_t*>(mapped);
    ASSERT_EQ(mprotect(bytes + page, static_cast<size_t>(page), PROT_READ), 0);
    host::Options options;
    options.text("TITLE", "Hello");
    uint32_t capacity = 16;
    bytes[page - 8] = 0x5A;
    EXPECT_EQ(get_option(options.list(), "TITLE", bytes + page - 8, nullptr, &capacity),
              kOptionNotWritable);
    EXPECT_EQ(bytes[page - 8], 0x5A) << "the test must not change the bytes";
    capacity = 8;
    EXPECT_EQ(get_option(options.list(), "TITLE", bytes + page - 8, nullptr, &capacity),
              kOptionFound);
    munmap(mapped, static_cast<size_t>(2 * page));
}

TEST(GetOption, AListOfMoreThan65535EntriesCountsAsEmpty) {
    OptionList list;
    OptionValue value{2, VRXDL_KIND_TEXT, nullptr};
    uint8_t text[2] = {'x', 0};
    value.data = text;
    for (int i = 0; i <= 65535; ++i) list["K" + std::to_string(i)] = &value;
    uint8_t buffer[8];
    uint32_t capacity = sizeof buffer;
    EXPECT_EQ(get_option(&list, "K1", buffer, nullptr, &capacity), kOptionAbsent);
    list.erase("K0");
    capacity = sizeof buffer;
    EXPECT_EQ(get_option(&list, "K1", buffer, nullptr, &capacity), kOptionFound);
}

TEST(GetOption, ShortValueWithTheDescriptorMarkIsPlainBytes) {
    host::Options options;
    options.raw("M", VRXDL_KIND_WORD, {0x23, 0xE1, 0x1E, 0x32});
    uint8_t buffer[4];
    uint32_t capacity = 4;
    EXPECT_EQ(get_option(options.list(), "M", buffer, nullptr, &capacity), kOptionFound);
}

TEST(OptionNumbers, NumberAndTextReadings) {
    EXPECT_EQ(option_number(VRXDL_KIND_BYTE, 0x1234), 0x34);
    EXPECT_EQ(option_number(VRXDL_KIND_WORD, 0x12345678), 0x12345678);
    EXPECT_EQ(option_number(VRXDL_KIND_LONG, 0xFFFFFFFFu), -1);
    EXPECT_EQ(option_number(VRXDL_KIND_TEXT, 5), 0);

    struct Case {
        std::vector<uint8_t> bytes;
        int32_t expected;
    };
    const Case cases[] = {
        {{'5', 0}, 5},
        {{'7', '5', 0}, 75},
        {{'1', '0', '0', 0}, 100},
        {{'-', '5', 0}, -5},
        {{'1', '5', '0', 0}, 150},
        {{60}, 60},  // one byte: its value
        {{0}, 0},
        {{0x41, 0x42}, 0x4241},       // two bytes that are no digit text
        {{0x10, 0x27, 0, 0}, 10000},  // a 32-bit number whose low byte is not digit-like
        {{' ', '4', '2', 'x', 'y', 0}, 42},
        {{'9', '9', '9', '9', '9', '9', '9', '9', '9', '9', '9', 0}, INT32_MAX},
    };
    for (const Case& c : cases)
        EXPECT_EQ(option_text_number(c.bytes.data(), static_cast<uint32_t>(c.bytes.size())),
                  c.expected);
}

TEST(OptionSwitches, OnAndOffRules) {
    host::Options options;
    options.flag("F0", 0)
        .flag("F1", 1)
        .text("ON", "oN")
        .text("OFF", "oFf")
        .text("YES", "YES")
        .text("LONG", "OFFF")
        .byte("B", 1);
    const OptionList* list = options.list();
    EXPECT_TRUE(option_switched_on(list, "F0"));
    EXPECT_TRUE(option_switched_on(list, "ON"));
    EXPECT_FALSE(option_switched_on(list, "YES"));
    EXPECT_FALSE(option_switched_on(list, "B"));
    EXPECT_FALSE(option_switched_on(list, "ABSENT"));
    EXPECT_FALSE(option_switched_off(list, "F0"));
    EXPECT_TRUE(option_switched_off(list, "F1"));
    EXPECT_TRUE(option_switched_off(list, "OFF"));
    EXPECT_FALSE(option_switched_off(list, "LONG")) << "does not fit 4 bytes";
    EXPECT_FALSE(option_switched_off(list, "ON"));
}

}  // namespace
