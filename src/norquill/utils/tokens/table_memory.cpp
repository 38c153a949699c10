// Huge-page table memory (table_memory.h). The memory comes from the
// interpreter's raw allocator, as the rest of the tables' does, so that
// its hooks see it and a failure is the allocator's own; a table of a huge
// page or more is given one more huge page, to align its start, and the
// system is asked to back it with huge pages. Pages of the extra one that
// are never touched are never backed at all.
#include "tokens/table_memory.h"

#include "shared/object.h"

#include <cstdint>
#include <memory>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace nq {
namespace {

constexpr size_t huge_page = size_t{2} << 20;

#if defined(__linux__) && defined(MADV_HUGEPAGE)
#ifdef MADV_COLLAPSE
constexpr int madv_collapse = MADV_COLLAPSE;
#else
constexpr int madv_collapse = 25;  // Linux's value, which older C headers lack
#endif
#endif

}  // namespace

void* table_memory(size_t bytes, void** block) noexcept
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (bytes >= huge_page && bytes <= SIZE_MAX - huge_page) {
        size_t space = bytes + huge_page;
        *block = PyMem_RawCalloc(space, 1);
        if (*block == nullptr)
            return nullptr;
        void* data = *block;
        std::align(huge_page, bytes, data, space);
        // Only a hint: without it, or where it is refused, the table works
        // the same on ordinary pages.
        size_t huge_bytes = bytes & ~(huge_page - 1);
        (void)madvise(data, huge_bytes, MADV_HUGEPAGE);
        // Each huge page is written before anything reads it: a first read
        // maps the shared zero page, and a write after that fills the range
        // with ordinary pages (the memory is zero already).
        for (size_t at = 0; at < huge_bytes; at += huge_page)
            static_cast<volatile char*>(data)[at] = 0;
        // Memory the allocator gives again (from its heap) has ordinary
        // pages already; from Linux 6.1 the system joins them into huge
        // ones on request, copying them once.
        (void)madvise(data, huge_bytes, madv_collapse);
        return data;
    }
#endif
    *block = PyMem_RawCalloc(bytes, 1);
    return *block;
}

void release_table_memory(void* block) noexcept { PyMem_RawFree(block); }

}  // namespace nq
