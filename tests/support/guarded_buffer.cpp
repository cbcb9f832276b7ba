/*
 * Maps whole pages between two inaccessible ones and sets the buffer flush against one of them; a
 * failed system call aborts the program.
 */
#include "support/guarded_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

namespace parvex::test {

GuardedBuffer::GuardedBuffer(size_t bytes, Guard guard) : size_(bytes) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t span = (bytes + page - 1) / page * page;
    // One guard page on each side of the usable span.
    mapping_size_ = span + 2 * page;
    void *mapping = mmap(nullptr, mapping_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) std::abort();
    mapping_ = static_cast<uint8_t *>(mapping);
    if (mprotect(mapping_, page, PROT_NONE) != 0 ||
        mprotect(mapping_ + page + span, page, PROT_NONE) != 0) {
        std::abort();
    }
    // With 4096-byte pages and 10 bytes, Guard::after gives 4096 + 4086 = 8182, so the data ends
    // at 8192, where the upper guard begins.
    data_ = mapping_ + page + (guard == Guard::after ? span - bytes : 0);
}

GuardedBuffer::~GuardedBuffer() { munmap(mapping_, mapping_size_); }

}  // namespace parvex::test
