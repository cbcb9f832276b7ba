// Test buffers that sit right against an inaccessible page, so that a kernel
// reading or writing one byte past their end (or, placed the other way, one
// byte before their start) crashes instead of passing silently.
#ifndef PARVEX_TESTS_GUARDED_BUFFER_H
#define PARVEX_TESTS_GUARDED_BUFFER_H

#include <cstddef>
#include <cstdint>

namespace parvex::test {

enum class Guard {
    after,   // the buffer ends where an inaccessible page begins
    before,  // the buffer begins where an inaccessible page ends
};

class GuardedBuffer {
public:
    // `bytes` may be 0. With Guard::after the start is aligned only as far as
    // the size allows: keep sizes of 32-bit tables a multiple of 4.
    explicit GuardedBuffer(size_t bytes, Guard guard = Guard::after);
    ~GuardedBuffer();
    GuardedBuffer(const GuardedBuffer &) = delete;
    GuardedBuffer &operator=(const GuardedBuffer &) = delete;

    uint8_t *data() { return data_; }
    size_t size() const { return size_; }
    template <typename T>
    T *as() {
        return reinterpret_cast<T *>(data_);
    }

private:
    uint8_t *mapping_ = nullptr;
    size_t mapping_size_ = 0;
    uint8_t *data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace parvex::test

#endif
