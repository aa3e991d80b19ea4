// A Windows host's option list: std::map<std::string, OptionValue*> as
// Microsoft's standard library lays it out in a 32-bit release build (the same
// in every compiler since Visual C++ 2015), walked in place through a byte
// reader and without trusting a byte of it.
//
// The map object  +0 the head node's address, +4 the entry count.
// A tree node     +0 left child, +4 parent, +8 right child, +12 colour byte
//                 (0 red, 1 black), +13 nil byte (set only in the head node),
//                 +16 the key (a std::string, 24 bytes), +40 the OptionValue
//                 pointer; 44 bytes in all.
// The head node   left: the smallest node; parent: the root; right: the
//                 largest node. Every missing child of a node links to the head,
//                 and so does the root's parent; an empty map's head links to
//                 itself three times.
// A std::string   +0 a 16-byte union: the characters themselves while the
//                 capacity is below 16, else the address of the characters;
//                 +16 the length; +20 the capacity (both without the
//                 terminating zero). A key of 15 characters sits in the node,
//                 one of 16 elsewhere.
// The key order is std::less<std::string>: bytes compared as unsigned char over
// the shorter length, then the shorter key first.
#pragma once

#include <cstddef>
#include <cstdint>

// The host's memory as the walker sees it: `read` copies `size` bytes at the
// 32-bit `address` to `out` and answers false when any of them cannot be read.
struct HostMemory {
    bool (*read)(const void* context, uint32_t address, void* out, uint32_t size);
    const void* context;
};

enum class MsvcMapStatus { Found, Absent, Malformed };

struct MsvcMapLookup {
    MsvcMapStatus status;
    uint32_t value;  // the entry's OptionValue pointer when found; may be 0
};

// The entry count, checked by a walk over the whole tree in key order; false
// when the map is malformed: an unreadable or null link, a node that is not its
// child's parent, a nil byte where there must be none, a loop, or a count of
// nodes that disagrees with the entry count. A map that reports more than
// `limit` entries is not walked; its count is given as reported.
bool msvc_map_size(const HostMemory& memory, uint32_t map, uint32_t limit, uint32_t* size);

// Finds the `keyLength` bytes at `key` by descending from the root. The path of
// a red-black tree of n nodes has at most 2 log2(n + 1) nodes, so a longer one
// (or any malformed node on the way) makes the map malformed.
MsvcMapLookup msvc_map_find(const HostMemory& memory, uint32_t map, const char* key,
                            size_t keyLength);
