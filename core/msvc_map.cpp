#include "core/msvc_map.h"

#include <algorithm>
#include <bit>

namespace {

// The map object.
constexpr uint32_t kMapHead = 0;
constexpr uint32_t kMapSize = 4;
// A node; its first 16 bytes are the links, the colour and the nil byte.
constexpr uint32_t kNodeLeft = 0;
constexpr uint32_t kNodeParent = 4;
constexpr uint32_t kNodeRight = 8;
constexpr uint32_t kNodeNil = 13;
constexpr uint32_t kNodeLinks = 16;
constexpr uint32_t kNodeKey = 16;
constexpr uint32_t kNodeValue = 40;
// A std::string.
constexpr uint32_t kStringLength = 16;
constexpr uint32_t kStringCapacity = 20;
constexpr uint32_t kStringBytes = 24;
constexpr uint32_t kSmallBuffer = 16;

uint32_t word_at(const uint8_t* bytes, uint32_t offset) {
    return static_cast<uint32_t>(bytes[offset]) | static_cast<uint32_t>(bytes[offset + 1]) << 8 |
           static_cast<uint32_t>(bytes[offset + 2]) << 16 |
           static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

bool read_word(const HostMemory& memory, uint32_t address, uint32_t& word) {
    uint8_t bytes[4];
    if (address > UINT32_MAX - 4 || !memory.read(memory.context, address, bytes, 4)) return false;
    word = word_at(bytes, 0);
    return true;
}

struct Node {
    uint32_t left, parent, right;
    bool nil;
};

// A node's links; false when it cannot be read or a link is null.
bool read_node(const HostMemory& memory, uint32_t address, Node& node) {
    uint8_t bytes[kNodeLinks];
    if (address == 0 || address > UINT32_MAX - kNodeLinks ||
        !memory.read(memory.context, address, bytes, kNodeLinks))
        return false;
    node.left = word_at(bytes, kNodeLeft);
    node.parent = word_at(bytes, kNodeParent);
    node.right = word_at(bytes, kNodeRight);
    node.nil = bytes[kNodeNil] != 0;
    return node.left != 0 && node.parent != 0 && node.right != 0;
}

// A node other than the head, hanging under `parent`.
bool read_inner_node(const HostMemory& memory, uint32_t address, uint32_t parent, Node& node) {
    return read_node(memory, address, node) && !node.nil && node.parent == parent;
}

struct Tree {
    uint32_t head;
    uint32_t size;
    Node headNode;  // left: smallest, parent: root, right: largest
};

bool read_tree(const HostMemory& memory, uint32_t map, Tree& tree) {
    if (map == 0 || map > UINT32_MAX - 8) return false;
    if (!read_word(memory, map + kMapHead, tree.head) ||
        !read_word(memory, map + kMapSize, tree.size))
        return false;
    if (!read_node(memory, tree.head, tree.headNode) || !tree.headNode.nil) return false;
    const bool linksToItself = tree.headNode.parent == tree.head &&
                               tree.headNode.left == tree.head && tree.headNode.right == tree.head;
    // An empty tree and only an empty tree has a head that links to itself.
    return (tree.size == 0) == linksToItself;
}

// Compares `key` with the key of the node at `node` in the order of
// std::less<std::string>: -1, 0 or 1, or false when the node's key cannot be read.
bool compare_with_node_key(const HostMemory& memory, uint32_t node, const char* key,
                           size_t keyLength, int& order) {
    uint8_t header[kStringBytes];
    if (node > UINT32_MAX - kNodeKey - kStringBytes ||
        !memory.read(memory.context, node + kNodeKey, header, kStringBytes))
        return false;
    const uint32_t length = word_at(header, kStringLength);
    const uint32_t capacity = word_at(header, kStringCapacity);
    if (length > capacity) return false;
    const uint32_t characters = capacity < kSmallBuffer ? node + kNodeKey : word_at(header, 0);
    if (characters == 0 || characters > UINT32_MAX - length) return false;

    const size_t common = std::min<size_t>(keyLength, length);
    size_t done = 0;
    while (done < common) {
        uint8_t chunk[64];
        const auto piece = static_cast<uint32_t>(std::min<size_t>(sizeof chunk, common - done));
        if (!memory.read(memory.context, characters + static_cast<uint32_t>(done), chunk, piece))
            return false;
        for (uint32_t i = 0; i < piece; ++i) {
            const auto mine = static_cast<unsigned char>(key[done + i]);
            if (mine != chunk[i]) {
                order = mine < chunk[i] ? -1 : 1;
                return true;
            }
        }
        done += piece;
    }
    order = keyLength < length ? -1 : (keyLength > length ? 1 : 0);
    return true;
}

// The in-order walk of the library's iterator, one link at a time, spending
// one unit of `budget` per link followed.
class TreeWalk {
public:
    TreeWalk(const HostMemory& memory, const Tree& tree, uint64_t budget)
        : memory_(memory), tree_(tree), budget_(budget) {}

    // Down the left links from `from` (whose parent is `parent`) to the
    // smallest node below it.
    bool descend_left(uint32_t from, uint32_t parent, uint32_t& smallest, Node& node) {
        if (!follow() || !read_inner_node(memory_, from, parent, node)) return false;
        smallest = from;
        while (node.left != tree_.head) {
            const uint32_t child = node.left;
            if (!follow() || !read_inner_node(memory_, child, smallest, node)) return false;
            smallest = child;
        }
        return true;
    }

    // The node after `current` (read as `node`), or the head after the last.
    bool next(uint32_t& current, Node& node) {
        if (node.right != tree_.head) return descend_left(node.right, current, current, node);
        // Up while coming from a right subtree; the first parent reached from
        // its left subtree is the next node.
        uint32_t child = current;
        uint32_t parent = node.parent;
        while (parent != tree_.head) {
            Node above{};
            if (!follow() || !read_node(memory_, parent, above) || above.nil) return false;
            if (above.right != child) {
                if (above.left != child) return false;
                current = parent;
                node = above;
                return true;
            }
            child = parent;
            parent = above.parent;
        }
        // Only the root hangs under the head.
        if (child != tree_.headNode.parent) return false;
        current = tree_.head;
        return true;
    }

private:
    bool follow() {
        if (budget_ == 0) return false;
        --budget_;
        return true;
    }

    const HostMemory& memory_;
    const Tree& tree_;
    uint64_t budget_;
};

// Nodes on the longest path from the root of a red-black tree of `size` nodes:
// at most 2 log2(size + 1), the largest h with 2^h <= (size + 1)^2.
uint32_t longest_path(uint32_t size) {
    const uint64_t count = static_cast<uint64_t>(size) + 1;
    const uint32_t bound =
        count > UINT32_MAX ? 64u : static_cast<uint32_t>(std::bit_width(count * count)) - 1;
    return std::min(size, bound);
}

}  // namespace

bool msvc_map_size(const HostMemory& memory, uint32_t map, uint32_t limit, uint32_t* size) {
    Tree tree{};
    if (size == nullptr || !read_tree(memory, map, tree)) return false;
    if (tree.size > limit || tree.size == 0) {
        *size = tree.size;
        return true;
    }
    // A walk in key order follows every link between nodes twice, down and up,
    // and the links to and from the head: 2 (n - 1) + 2 in a well-formed tree.
    TreeWalk walk(memory, tree, 2ull * tree.size + 2);
    uint32_t current = 0;
    Node node{};
    if (!walk.descend_left(tree.headNode.parent, tree.head, current, node) ||
        current != tree.headNode.left)
        return false;
    uint32_t count = 0;
    uint32_t last = 0;
    while (current != tree.head) {
        if (++count > tree.size) return false;
        last = current;
        if (!walk.next(current, node)) return false;
    }
    if (count != tree.size || last != tree.headNode.right) return false;
    *size = count;
    return true;
}

MsvcMapLookup msvc_map_find(const HostMemory& memory, uint32_t map, const char* key,
                            size_t keyLength) {
    constexpr MsvcMapLookup kMalformed{MsvcMapStatus::Malformed, 0};
    Tree tree{};
    if (key == nullptr || !read_tree(memory, map, tree)) return kMalformed;
    const uint32_t maxDepth = longest_path(tree.size);
    uint32_t depth = 0;
    uint32_t parent = tree.head;
    uint32_t current = tree.headNode.parent;
    while (current != tree.head) {
        Node node{};
        if (++depth > maxDepth || !read_inner_node(memory, current, parent, node))
            return kMalformed;
        int order = 0;
        if (!compare_with_node_key(memory, current, key, keyLength, order)) return kMalformed;
        if (order == 0) {
            uint32_t value = 0;
            if (!read_word(memory, current + kNodeValue, value)) return kMalformed;
            return {MsvcMapStatus::Found, value};
        }
        parent = current;
        current = order < 0 ? node.left : node.right;
    }
    return {MsvcMapStatus::Absent, 0};
}
