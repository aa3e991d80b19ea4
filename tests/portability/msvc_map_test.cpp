// The walker of a Windows host's option map, over maps written as raw bytes at
// the offsets of Microsoft's 32-bit release layout (msvc_map_image.h). The
// arena stands at a 32-bit address of its own choosing, so these run in every
// build; every read outside it fails, as an unreadable page would.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/msvc_map.h"
#include "msvc_map_image.h"

namespace {

using msvc_layout::MapImage;

constexpr uint32_t kArenaBase = 0x00A00000;
constexpr uint32_t kLimit = 65535;

bool read_image(const void* context, uint32_t address, void* out, uint32_t size) {
    return static_cast<const MapImage*>(context)->read(address, out, size);
}

HostMemory memory_of(const MapImage& image) {
    return {read_image, &image};
}

// Key -> value address, where each value address is made up: the walker only
// hands it back.
std::map<std::string, uint32_t> entries_for(const std::vector<std::string>& keys) {
    std::map<std::string, uint32_t> entries;
    uint32_t value = 0x5000;
    for (const std::string& key : keys) entries[key] = value += 16;
    return entries;
}

MsvcMapLookup find(const MapImage& image, uint32_t map, const std::string& key) {
    return msvc_map_find(memory_of(image), map, key.data(), key.size());
}

// Fifteen characters fill the small buffer with the zero; sixteen do not fit.
const std::string k15 = "PDF_FORM_FIELDS";
const std::string k16 = "PDF_FORM_FIELDS_";

TEST(MsvcMap, FindsEveryKeyAndNothingElse) {
    const std::vector<std::string> pool = {"PDF_COMPRESS",
                                           "TITLE",
                                           "ENCRYPT_128",
                                           "ENCRYPT_40",
                                           "ENCRYPT_USER",
                                           k15,
                                           k16,
                                           "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789",
                                           "A",
                                           "",
                                           "CREATIONDATE",
                                           "KEYWORDS",
                                           "SOFTWARE",
                                           "PDF_PRINT",
                                           "PDF_MODIFY",
                                           "PDF_COPY",
                                           "ARTIST",
                                           "COPYRIGHT",
                                           "DESCRIPTION",
                                           "LOSSY_QUALITY",
                                           "JPEG_DCT_METHOD",
                                           "PNG_FILTER",
                                           "PNG_COMPRESS",
                                           "COLORTYPE"};
    for (size_t count :
         {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{8}, pool.size()}) {
        SCOPED_TRACE(count);
        MapImage image(1 << 16, kArenaBase);
        const auto entries = entries_for(
            std::vector<std::string>(pool.begin(), pool.begin() + static_cast<long>(count)));
        const uint32_t map = image.map(entries);

        uint32_t size = 0;
        ASSERT_TRUE(msvc_map_size(memory_of(image), map, kLimit, &size));
        EXPECT_EQ(size, count);
        for (const auto& [key, value] : entries) {
            const MsvcMapLookup lookup = find(image, map, key);
            EXPECT_EQ(lookup.status, MsvcMapStatus::Found) << key;
            EXPECT_EQ(lookup.value, value) << key;
        }
        for (const std::string& absent :
             {std::string("title"), std::string("TITL"), std::string("TITLEX"),
              std::string("PDF_FORM_FIELD"), k16 + "X", std::string("ZZZ"), std::string(1, '\0')}) {
            if (entries.count(absent)) continue;
            EXPECT_EQ(find(image, map, absent).status, MsvcMapStatus::Absent) << absent;
        }
    }
}

// Bytes compare as unsigned char, and a key sorts before its extensions: a
// walker that compared signed bytes or zero-terminated texts would take the
// wrong branch and miss these.
TEST(MsvcMap, KeysInTheLibrarysOrder) {
    MapImage image(1 << 16, kArenaBase);
    const auto entries = entries_for({"A", "Z", "\x7F", "\x80", "\xFF", "AB", "A\x01", "A\x80",
                                      std::string("A\0B", 3), std::string("A\0", 2), k15, k16});
    const uint32_t map = image.map(entries);
    for (const auto& [key, value] : entries) {
        const MsvcMapLookup lookup = find(image, map, key);
        EXPECT_EQ(lookup.status, MsvcMapStatus::Found) << key.size();
        EXPECT_EQ(lookup.value, value);
    }
}

TEST(MsvcMap, KeysOnBothSidesOfTheSmallBuffer) {
    MapImage image(1 << 16, kArenaBase);
    const uint32_t map = image.map(entries_for({k15, k16}));
    // As the library stores them: 15 characters in the node, 16 behind a pointer.
    const uint32_t inlineKey = image.node(k15) + msvc_layout::kNodeKey;
    const uint32_t heapKey = image.node(k16) + msvc_layout::kNodeKey;
    EXPECT_EQ(image.get32(inlineKey + msvc_layout::kStringCapacity), 15u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.at(inlineKey)), 15), k15);
    EXPECT_GE(image.get32(heapKey + msvc_layout::kStringCapacity), 16u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.at(image.get32(heapKey))), 16), k16);

    EXPECT_EQ(find(image, map, k15).status, MsvcMapStatus::Found);
    EXPECT_EQ(find(image, map, k16).status, MsvcMapStatus::Found);
    EXPECT_EQ(find(image, map, k15.substr(0, 14)).status, MsvcMapStatus::Absent);
}

// One valid map of seven entries, damaged one way per case; `apply` gives the
// address the map is then looked for at. `sizeOk` is what the checking walk
// must answer; `key` is looked up and must give `lookup`.
struct Damage {
    const char* name;
    std::function<uint32_t(MapImage&, uint32_t map)> apply;
    bool sizeOk;
    const char* key;
    MsvcMapStatus lookup;
};

TEST(MsvcMap, DamagedMapsReadAsAbsentNeverAsAFault) {
    using msvc_layout::kMapHead, msvc_layout::kMapSize, msvc_layout::kNodeLeft,
        msvc_layout::kNodeParent, msvc_layout::kNodeRight, msvc_layout::kNodeNil,
        msvc_layout::kNodeKey, msvc_layout::kStringLength, msvc_layout::kStringCapacity;
    // Sorted keys B D F H J L N: H is the root, D and L below it, the rest leaves.
    const std::vector<std::string> keys = {"B", "D", "F", "H", "J", "L", "N"};
    const auto M = MsvcMapStatus::Malformed;
    const auto A = MsvcMapStatus::Absent;
    const auto F = MsvcMapStatus::Found;
    const Damage cases[] = {
        {"no damage", [](MapImage&, uint32_t m) { return m; }, true, "B", F},
        {"no damage, a key between two", [](MapImage&, uint32_t m) { return m; }, true, "C", A},
        {"null head",
         [](MapImage& i, uint32_t m) {
             i.put32(m + kMapHead, 0);
             return m;
         },
         false, "H", M},
        {"head outside memory",
         [](MapImage& i, uint32_t m) {
             i.put32(m + kMapHead, 0x10);
             return m;
         },
         false, "H", M},
        {"head without its nil byte",
         [](MapImage& i, uint32_t m) {
             i.put8(i.head() + kNodeNil, 0);
             return m;
         },
         false, "H", M},
        {"map object unreadable", [](MapImage& i, uint32_t) { return i.end() - 4; }, false, "H", M},
        {"one entry more than nodes",
         [](MapImage& i, uint32_t m) {
             i.put32(m + kMapSize, 8);
             return m;
         },
         false, "B", F},
        {"one entry fewer than nodes",
         [](MapImage& i, uint32_t m) {
             i.put32(m + kMapSize, 6);
             return m;
         },
         false, "B", F},
        {"entries but an empty head",
         [](MapImage& i, uint32_t m) {
             for (uint32_t link : {kNodeLeft, kNodeParent, kNodeRight})
                 i.put32(i.head() + link, i.head());
             return m;
         },
         false, "H", M},
        {"no entries but a root",
         [](MapImage& i, uint32_t m) {
             i.put32(m + kMapSize, 0);
             return m;
         },
         false, "H", M},
        {"leaf links back to the root",
         [](MapImage& i, uint32_t m) {
             i.put32(i.node("B") + kNodeLeft, i.node("H"));
             return m;
         },
         false, "A", M},
        {"leaf links to itself",
         [](MapImage& i, uint32_t m) {
             i.put32(i.node("N") + kNodeRight, i.node("N"));
             return m;
         },
         false, "O", M},
        {"null child link",
         [](MapImage& i, uint32_t m) {
             i.put32(i.node("D") + kNodeRight, 0);
             return m;
         },
         false, "F", M},
        {"child link outside memory",
         [](MapImage& i, uint32_t m) {
             i.put32(i.node("L") + kNodeLeft, 0xFFFFFFF0u);
             return m;
         },
         false, "J", M},
        {"child with another parent",
         [](MapImage& i, uint32_t m) {
             i.put32(i.node("F") + kNodeParent, i.node("L"));
             return m;
         },
         false, "F", M},
        {"inner node marked nil",
         [](MapImage& i, uint32_t m) {
             i.put8(i.node("D") + kNodeNil, 1);
             return m;
         },
         false, "B", M},
        {"smallest node not at the head's left",
         [](MapImage& i, uint32_t m) {
             i.put32(i.head() + kNodeLeft, i.node("D"));
             return m;
         },
         false, "B", F},
        {"key longer than its capacity",
         [](MapImage& i, uint32_t m) {
             i.put32(i.node("H") + kNodeKey + kStringLength, 16);
             return m;
         },
         true, "B", M},
        // From a capacity of 16 on, the small buffer's first word is the
        // characters' address.
        {"heap key behind a null pointer",
         [](MapImage& i, uint32_t m) {
             i.put32(i.node("H") + kNodeKey + kStringCapacity, 31);
             i.put32(i.node("H") + kNodeKey, 0);
             return m;
         },
         true, "H", M},
        {"a loop under an entry count beyond the limit",
         [](MapImage& i, uint32_t m) {
             i.put32(m + kMapSize, 70000);
             i.put32(i.node("B") + kNodeLeft, i.node("H"));
             return m;
         },
         true, "A", M},
        {"a loop under the largest entry count",
         [](MapImage& i, uint32_t m) {
             i.put32(m + kMapSize, 0xFFFFFFFFu);
             i.put32(i.node("B") + kNodeLeft, i.node("D"));
             i.put32(i.node("D") + kNodeParent, i.node("B"));
             return m;
         },
         true, "A", M},
    };
    for (const Damage& damage : cases) {
        SCOPED_TRACE(damage.name);
        MapImage image(1 << 16, kArenaBase);
        const uint32_t map = damage.apply(image, image.map(entries_for(keys)));

        uint32_t size = 0;
        EXPECT_EQ(msvc_map_size(memory_of(image), map, kLimit, &size), damage.sizeOk);
        EXPECT_EQ(find(image, map, damage.key).status, damage.lookup);
        EXPECT_NE(find(image, map, "ZZ").status, F);
    }
}

// Seven nodes in a chain are a valid search tree but no red-black tree: the
// deepest key lies beyond the longest path seven entries can have.
TEST(MsvcMap, APathLongerThanABalancedTreeHasIsMalformed) {
    MapImage image(1 << 16, kArenaBase);
    const std::vector<std::string> keys = {"A", "B", "C", "D", "E", "F", "G"};
    const uint32_t map = image.map(entries_for(keys));
    // Relink as a chain to the right: A -> B -> ... -> G.
    const uint32_t head = image.head();
    uint32_t parent = head;
    for (const std::string& key : keys) {
        const uint32_t node = image.node(key);
        image.put32(node + msvc_layout::kNodeParent, parent);
        image.put32(node + msvc_layout::kNodeLeft, head);
        image.put32(node + msvc_layout::kNodeRight, head);
        if (parent != head) image.put32(parent + msvc_layout::kNodeRight, node);
        parent = node;
    }
    image.put32(head + msvc_layout::kNodeParent, image.node("A"));

    uint32_t size = 0;
    EXPECT_TRUE(msvc_map_size(memory_of(image), map, kLimit, &size));
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(find(image, map, "C").status, MsvcMapStatus::Found);
    EXPECT_EQ(find(image, map, "G").status, MsvcMapStatus::Malformed);
}

}  // namespace
