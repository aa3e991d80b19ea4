// The option lookup and its readers as the Windows DLL has them: over a host's
// map in Microsoft's layout, walked in place in real 32-bit memory, with the
// list opaque as it is in that build. Built in 32-bit builds only.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/geometry_options.h"
#include "core/options.h"
#include "msvc_map_image.h"

namespace {

using msvc_layout::MapImage;

// A host's option list in real memory.
class HostList {
public:
    HostList() : image_(1 << 16) {}
    HostList& text(const std::string& key, const std::string& value) {
        entries_[key] = image_.text(value);
        return *this;
    }
    HostList& raw(const std::string& key, uint32_t kind, const std::vector<uint8_t>& bytes) {
        entries_[key] = image_.value(kind, bytes);
        return *this;
    }
    HostList& flag(const std::string& key, uint32_t value) {
        return raw(key, VRXDL_KIND_FLAG,
                   {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                    static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)});
    }
    HostList& pointer(const std::string& key, uint32_t value) {
        entries_[key] = value;
        return *this;
    }
    const OptionList* build() {
        map_ = image_.map(entries_);
        return reinterpret_cast<const OptionList*>(image_.at(map_));
    }
    MapImage& image() { return image_; }
    uint32_t map() const { return map_; }

private:
    MapImage image_;
    std::map<std::string, uint32_t> entries_;
    uint32_t map_ = 0;
};

uint32_t address_of(const void* pointer) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

const std::string k15 = "PDF_FORM_FIELDS";
const std::string k16 = "PDF_FORM_FIELDS_";

TEST(MsvcOptions, ResultTableThroughTheHostsMap) {
    HostList host;
    host.text("TITLE", "Hello")
        .text(k15, "OFF")
        .text(k16, "sixteen")
        .pointer("NULL", 0)
        .raw("D", VRXDL_KIND_WORD, {0x23, 0xE1, 0x1E, 0x32, 40, 0, 0, 0, 0, 0, 0, 0});
    const OptionList* list = host.build();
    uint8_t buffer[64];
    uint32_t kind = 0, capacity = sizeof buffer;

    EXPECT_EQ(get_option(list, "TITLE", buffer, &kind, &capacity), kOptionFound);
    EXPECT_EQ(capacity, 6u);
    EXPECT_EQ(kind, static_cast<uint32_t>(VRXDL_KIND_TEXT));
    EXPECT_STREQ(reinterpret_cast<char*>(buffer), "Hello");
    for (const std::string& key : {k15, k16}) {
        capacity = sizeof buffer;
        EXPECT_EQ(get_option(list, key.c_str(), buffer, &kind, &capacity), kOptionFound) << key;
    }
    EXPECT_STREQ(reinterpret_cast<char*>(buffer), "sixteen");

    capacity = sizeof buffer;
    EXPECT_EQ(get_option(list, "title", buffer, &kind, &capacity), kOptionAbsent);
    EXPECT_EQ(capacity, 0u);
    capacity = sizeof buffer;
    EXPECT_EQ(get_option(list, "NULL", buffer, &kind, &capacity), kOptionAbsent);
    capacity = 0;
    EXPECT_EQ(get_option(list, "TITLE", nullptr, nullptr, &capacity), kOptionTooSmall);
    EXPECT_EQ(capacity, 6u);
    capacity = 39;
    EXPECT_EQ(get_option(list, "D", buffer, &kind, &capacity), kOptionTooSmall);
    EXPECT_EQ(capacity, 40u);
    capacity = 40;
    EXPECT_EQ(get_option(list, "D", buffer, &kind, &capacity), kOptionDescriptor);
}

TEST(MsvcOptions, ReadersThroughTheHostsMap) {
    HostList host;
    host.flag("CREATIONDATE", 0)
        .flag("PDF_PRINT", 0)
        .text("PDF_COPY", "oFf")
        .text(k15, "OFF")
        .text("LOSSY_QUALITY", "150")
        .text("ENCRYPT_128", std::string(33, 'p'))
        .text("ENCRYPT_40", std::string(32, 'q'));
    const OptionList* list = host.build();
    EXPECT_TRUE(option_switched_on(list, "CREATIONDATE"));
    EXPECT_FALSE(option_switched_off(list, "PDF_PRINT"));
    EXPECT_TRUE(option_switched_off(list, "PDF_COPY"));
    EXPECT_TRUE(option_switched_off(list, k15.c_str()));
    EXPECT_FALSE(option_switched_off(list, "PDF_MODIFY"));

    char text[33];
    TextOption quality = read_text_option(list, "LOSSY_QUALITY", text, 4, true);
    ASSERT_TRUE(quality.found);
    EXPECT_EQ(option_text_number(reinterpret_cast<const uint8_t*>(text), quality.length), 150);
    EXPECT_FALSE(read_text_option(list, "ENCRYPT_128", text, sizeof text, false).found)
        << "a 33-character password does not fit";
    EXPECT_TRUE(read_text_option(list, "ENCRYPT_40", text, sizeof text, false).found);
}

// The page geometry keys are longer and shorter than the 16-byte small-string
// buffer; a value that is no length refuses the page here too.
TEST(MsvcOptions, PageGeometryThroughTheHostsMap) {
    HostList host;
    host.text("PAGE_WIDTH", "595.2756")
        .text("PAGE_HEIGHT", "841.88976")
        .text("IMAGE_X", "-12.5")
        .raw("IMAGE_Y", VRXDL_KIND_LONG, {100, 0, 0, 0})
        .text("IMAGE_WIDTH", "300")
        .text("IMAGE_HEIGHT", "200")
        .text("PAGE_ROTATE", "270");
    PageGeometry geometry{};
    ASSERT_TRUE(read_page_geometry(host.build(), geometry));
    EXPECT_EQ(geometry.pageWidth.units, 5952756);
    EXPECT_EQ(geometry.pageHeight.units, 8418898);
    EXPECT_EQ(geometry.imageX.units, -125000);
    EXPECT_EQ(geometry.imageY.units, 1000000);
    EXPECT_EQ(geometry.rotate, 270);

    HostList bad;
    bad.text("PAGE_WIDTH", "nan");
    EXPECT_FALSE(read_page_geometry(bad.build(), geometry));
}

TEST(MsvcOptions, AListReportingMoreThan65535EntriesIsEmpty) {
    HostList host;
    host.text("TITLE", "Hello");
    const OptionList* list = host.build();
    host.image().put32(host.map() + msvc_layout::kMapSize, 65536);
    uint8_t buffer[8];
    uint32_t capacity = sizeof buffer;
    EXPECT_EQ(get_option(list, "TITLE", buffer, nullptr, &capacity), kOptionAbsent);
}

// Pages the host cannot read: the list, a value record, a value's bytes.
class MsvcOptionsUnreadable : public ::testing::Test {
protected:
    void SetUp() override {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void* mapped = mmap(nullptr, page_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(mapped, MAP_FAILED);
        bytes_ = static_cast<uint8_t*>(mapped);
    }
    void TearDown() override { munmap(bytes_, page_); }

    size_t page_ = 0;
    uint8_t* bytes_ = nullptr;
};

TEST_F(MsvcOptionsUnreadable, DamageReadsAsAbsentOptions) {
    uint8_t buffer[16];
    uint32_t capacity = sizeof buffer;
    EXPECT_EQ(get_option(reinterpret_cast<const OptionList*>(bytes_), "TITLE", buffer, nullptr,
                         &capacity),
              kOptionAbsent);

    HostList host;
    const uint32_t badData = host.image().text("x");
    host.image().put32(badData + 8, address_of(bytes_));
    host.text("TITLE", "Hello").pointer("VALUE", address_of(bytes_)).pointer("DATA", badData);
    const OptionList* list = host.build();
    for (const char* key : {"VALUE", "DATA"}) {
        capacity = sizeof buffer;
        EXPECT_EQ(get_option(list, key, buffer, nullptr, &capacity), kOptionAbsent) << key;
    }
    // A loop in the tree: every option takes its default.
    host.image().put32(host.image().node("DATA") + msvc_layout::kNodeLeft,
                       host.image().node("TITLE"));
    capacity = sizeof buffer;
    EXPECT_EQ(get_option(list, "TITLE", buffer, nullptr, &capacity), kOptionAbsent);
}

}  // namespace
