// The readable and writable tests of host memory, on ranges whose pages are
// mapped, read-only or missing where a test may overlook them: past the first
// 4 KiB, and past the part one system call reads.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/platform.h"

namespace {

// Pages of one mapping, filled with a pattern, each page readable and
// writable, read-only or unmapped as asked.
class Pages {
public:
    explicit Pages(size_t count)
        : page_(static_cast<size_t>(sysconf(_SC_PAGESIZE))), count_(count) {
        void* at = mmap(nullptr, page_ * count_, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        start_ = at == MAP_FAILED ? nullptr : static_cast<uint8_t*>(at);
        if (start_ != nullptr)
            for (size_t i = 0; i < page_ * count_; ++i) start_[i] = static_cast<uint8_t>(i * 7);
    }
    ~Pages() {
        if (start_ != nullptr) munmap(start_, page_ * count_);
    }
    Pages(const Pages&) = delete;
    Pages& operator=(const Pages&) = delete;

    uint8_t* at(size_t page) const { return start_ + page * page_; }
    size_t page_size() const { return page_; }
    bool mapped() const { return start_ != nullptr; }
    void read_only(size_t page) const { ASSERT_EQ(mprotect(at(page), page_, PROT_READ), 0); }
    void unmapped(size_t page) const { ASSERT_EQ(mprotect(at(page), page_, PROT_NONE), 0); }

private:
    size_t page_;
    size_t count_;
    uint8_t* start_ = nullptr;
};

enum class Page { Open, ReadOnly, None };

struct MemoryCase {
    const char* name;
    size_t pages;
    size_t odd;  // which page is not open (pages: every page is)
    Page oddPage;
    size_t from, bytes;  // the range tested, in bytes from the first page
    bool readable, writable;
};

TEST(PlatformMemory, RangesAnsweredByEveryPageInThem) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t many = 300 * 1024 / page;  // beyond what one read call covers
    const MemoryCase cases[] = {
        {"all open, one page", 2, 2, Page::Open, 100, 200, true, true},
        {"all open, 300 KiB", many + 1, many + 1, Page::Open, 1, many * page, true, true},
        {"second page missing", 3, 1, Page::None, 0, 3 * page, false, false},
        {"first page missing", 3, 0, Page::None, 10, 2 * page, false, false},
        {"last of 300 KiB missing", many + 1, many, Page::None, 0, (many + 1) * page, false, false},
        {"range ends before the missing page", many + 1, many, Page::None, 0, many * page, true,
         true},
        {"one byte into the missing page", 3, 2, Page::None, 0, 2 * page + 1, false, false},
        {"read-only page", 3, 1, Page::ReadOnly, 0, 3 * page, true, false},
    };
    for (const MemoryCase& c : cases) {
        SCOPED_TRACE(c.name);
        Pages pages(c.pages);
        ASSERT_TRUE(pages.mapped());
        if (c.oddPage == Page::ReadOnly) pages.read_only(c.odd);
        if (c.oddPage == Page::None) pages.unmapped(c.odd);
        const uint8_t* start = pages.at(0) + c.from;
        EXPECT_EQ(platform_is_readable(start, c.bytes), c.readable);
        EXPECT_EQ(platform_is_writable(const_cast<uint8_t*>(start), c.bytes), c.writable);
        // Neither test changes a byte it could reach.
        if (c.oddPage != Page::Open) continue;
        for (size_t i = 0; i < c.bytes; ++i)
            ASSERT_EQ(start[i], static_cast<uint8_t>((c.from + i) * 7)) << i;
    }
}

}  // namespace
