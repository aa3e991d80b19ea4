// A Windows host's option list as raw bytes: std::map<std::string,
// OptionValue*> the way Microsoft's standard library lays it out in a 32-bit
// release build, written field by field at the offsets of its headers (xtree:
// _Tree_val, _Tree_node; xstring: _String_val), not through any type of ours,
// so that a walker that got an offset wrong fails against it.
//
// The bytes live in an arena that stands at a chosen 32-bit address. In a
// 32-bit process the arena can stand at its own address, and the map is then
// a real one that a lookup walks in place.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace msvc_layout {

// Offsets in a map object, a tree node and a string.
constexpr uint32_t kMapHead = 0;  // _Myhead
constexpr uint32_t kMapSize = 4;  // _Mysize
constexpr uint32_t kMapBytes = 8;
constexpr uint32_t kNodeLeft = 0;    // _Left
constexpr uint32_t kNodeParent = 4;  // _Parent
constexpr uint32_t kNodeRight = 8;   // _Right
constexpr uint32_t kNodeColor = 12;  // _Color: 0 red, 1 black
constexpr uint32_t kNodeNil = 13;    // _Isnil
constexpr uint32_t kNodeKey = 16;    // _Myval.first
constexpr uint32_t kNodeValue = 40;  // _Myval.second
constexpr uint32_t kNodeBytes = 44;
constexpr uint32_t kStringLength = 16;    // _Mysize
constexpr uint32_t kStringCapacity = 20;  // _Myres
constexpr uint32_t kSmallBuffer = 16;     // _BUF_SIZE

class MapImage {
public:
    // `base` is the address the arena's first byte stands for; 0 stands it at
    // its own address, which must then fit 32 bits.
    explicit MapImage(size_t capacity = size_t{1} << 20, uint32_t base = 0) : arena_(capacity, 0) {
        const auto own = reinterpret_cast<uintptr_t>(arena_.data());
        if (base == 0) {
            if (own + capacity > UINT32_MAX) throw std::runtime_error("arena beyond 32 bits");
            base = static_cast<uint32_t>(own);
        }
        base_ = base;
    }

    uint32_t base() const { return base_; }
    uint32_t end() const { return base_ + static_cast<uint32_t>(arena_.size()); }

    // Zero-filled room for `size` bytes, 8-aligned; its address.
    uint32_t allocate(uint32_t size) {
        used_ = (used_ + 7) & ~size_t{7};
        if (used_ + size > arena_.size()) throw std::runtime_error("arena full");
        const uint32_t address = base_ + static_cast<uint32_t>(used_);
        used_ += size;
        return address;
    }

    uint8_t* at(uint32_t address) { return arena_.data() + offset(address, 1); }
    void put8(uint32_t address, uint8_t value) { arena_[offset(address, 1)] = value; }
    void put32(uint32_t address, uint32_t value) {
        uint8_t* bytes = arena_.data() + offset(address, 4);
        for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    }
    uint32_t get32(uint32_t address) const {
        const uint8_t* bytes = arena_.data() + offset(address, 4);
        return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
               static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    }

    // The bytes at `address`, false when any lies outside the arena.
    bool read(uint32_t address, void* out, uint32_t size) const {
        if (address < base_ || address - base_ > arena_.size() ||
            size > arena_.size() - (address - base_))
            return false;
        std::memcpy(out, arena_.data() + (address - base_), size);
        return true;
    }

    // An OptionValue: length, kind and the address of its bytes (stored here
    // too); its address.
    uint32_t value(uint32_t kind, const std::vector<uint8_t>& bytes) {
        const uint32_t data = allocate(static_cast<uint32_t>(bytes.size()) + 1);
        if (!bytes.empty()) std::memcpy(at(data), bytes.data(), bytes.size());
        const uint32_t record = allocate(12);
        put32(record, static_cast<uint32_t>(bytes.size()));
        put32(record + 4, kind);
        put32(record + 8, data);
        return record;
    }
    // A text value: the characters and their terminating zero.
    uint32_t text(const std::string& characters) {
        std::vector<uint8_t> bytes(characters.begin(), characters.end());
        bytes.push_back(0);
        return value(0x100, bytes);
    }

    // Lays out a map of `entries` (key, OptionValue address) as a balanced
    // red-black tree; the map object's address.
    uint32_t map(const std::map<std::string, uint32_t>& entries) {
        nodes_.clear();
        std::vector<std::pair<std::string, uint32_t>> sorted(entries.begin(), entries.end());
        const uint32_t head = allocate(kNodeBytes);
        head_ = head;
        put8(head + kNodeColor, 1);
        put8(head + kNodeNil, 1);
        const int height = height_of(sorted.size());
        const bool perfect = sorted.size() == (size_t{1} << height) - 1;
        const uint32_t root = subtree(sorted, 0, sorted.size(), head, 0, perfect ? -1 : height - 1);
        put32(head + kNodeParent, root);
        put32(head + kNodeLeft, sorted.empty() ? head : nodes_.at(sorted.front().first));
        put32(head + kNodeRight, sorted.empty() ? head : nodes_.at(sorted.back().first));
        const uint32_t object = allocate(kMapBytes);
        put32(object + kMapHead, head);
        put32(object + kMapSize, static_cast<uint32_t>(sorted.size()));
        return object;
    }

    // The head node and the node of `key` in the map built last.
    uint32_t head() const { return head_; }
    uint32_t node(const std::string& key) const { return nodes_.at(key); }

private:
    size_t offset(uint32_t address, uint32_t size) const {
        if (address < base_ || address - base_ + size > arena_.size())
            throw std::out_of_range("address outside the arena");
        return address - base_;
    }

    static int height_of(size_t count) {
        int height = 0;
        while (count >> height) ++height;
        return height;
    }

    // The key as a std::string at `address`: inline while it fits the small
    // buffer with its zero (capacity 15), else in a block of its own with the
    // capacity rounded up as the library grows it (to 16n - 1).
    void put_string(uint32_t address, const std::string& key) {
        const auto length = static_cast<uint32_t>(key.size());
        uint32_t characters = address;
        uint32_t capacity = kSmallBuffer - 1;
        if (length >= kSmallBuffer) {
            capacity = length | 15u;
            characters = allocate(capacity + 1);
            put32(address, characters);
            // The rest of the union is unused: garbage must not matter.
            std::memset(at(address + 4), 'X', kSmallBuffer - 4);
        } else {
            std::memset(at(address), 'X', kSmallBuffer);
        }
        if (length > 0) std::memcpy(at(characters), key.data(), length);
        put8(characters + length, 0);
        put32(address + kStringLength, length);
        put32(address + kStringCapacity, capacity);
    }

    // Nodes on the bottom level of a tree that is not perfect are red, all
    // others black: every path to a leaf then has as many black nodes.
    uint32_t subtree(const std::vector<std::pair<std::string, uint32_t>>& sorted, size_t from,
                     size_t to, uint32_t parent, int depth, int redDepth) {
        if (from >= to) return head_;
        const size_t middle = from + (to - from) / 2;
        const uint32_t node = allocate(kNodeBytes);
        nodes_[sorted[middle].first] = node;
        put32(node + kNodeParent, parent);
        put8(node + kNodeColor, depth == redDepth ? 0 : 1);
        put8(node + kNodeNil, 0);
        put_string(node + kNodeKey, sorted[middle].first);
        put32(node + kNodeValue, sorted[middle].second);
        put32(node + kNodeLeft, subtree(sorted, from, middle, node, depth + 1, redDepth));
        put32(node + kNodeRight, subtree(sorted, middle + 1, to, node, depth + 1, redDepth));
        return node;
    }

    std::vector<uint8_t> arena_;
    size_t used_ = 0;
    uint32_t base_ = 0;
    uint32_t head_ = 0;
    std::map<std::string, uint32_t> nodes_;
};

}  // namespace msvc_layout
