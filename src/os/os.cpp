// Forwarders to the platform. Each one passes its arguments on unchanged and
// returns what the platform function returns.
#include "lib3d_os.h"

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "os/malloc_hook.h"

namespace {

// Null selects the platform's malloc. The constant initialiser makes that hold even for
// allocations during static construction.
std::atomic<parvex::os::MallocHook> malloc_hook{nullptr};

}  // namespace

namespace parvex::os {

// The release store pairs with the acquire load in lib3d_os_malloc, so a thread that sees the hook
// also sees what was written before it was set.
void set_malloc_hook(MallocHook hook) { malloc_hook.store(hook, std::memory_order_release); }

}  // namespace parvex::os

extern "C" {

void *lib3d_os_malloc(size_t size) {
    // Loaded once, so the test and the call use the same hook even if another thread clears it in
    // between.
    const parvex::os::MallocHook hook = malloc_hook.load(std::memory_order_acquire);
    return hook != nullptr ? hook(size) : std::malloc(size);
}

// The hook plays no part here, so a block obtained under one can be released after it is cleared.
void lib3d_os_free(void *ptr) { std::free(ptr); }

void lib3d_os_memcpy(void *dst, const void *src, size_t size) { std::memcpy(dst, src, size); }

void lib3d_os_memset(void *dst, int value, size_t size) { std::memset(dst, value, size); }

FILE *lib3d_os_fopen(const char *path, const char *mode) { return std::fopen(path, mode); }

size_t lib3d_os_fwrite(const void *src, size_t size, size_t count, FILE *stream) {
    return std::fwrite(src, size, count, stream);
}

// Counts whole items, not bytes: with size 4 and 10 bytes left, the result is 2.
size_t lib3d_os_fread(void *dst, size_t size, size_t count, FILE *stream) {
    return std::fread(dst, size, count, stream);
}

int lib3d_os_fclose(FILE *stream) { return std::fclose(stream); }

int lib3d_os_fscanf(FILE *stream, const char *format, ...) {
    va_list args;
    va_start(args, format);
    // The result is held so that va_end runs before the return.
    const int result = vfscanf(stream, format, args);
    va_end(args);
    return result;
}

int lib3d_os_fprintf(FILE *stream, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const int result = vfprintf(stream, format, args);
    va_end(args);
    return result;
}

// Null attributes give a default mutex, which its holder must not lock again.
int lib3d_os_mutex_init(pthread_mutex_t *mutex) { return pthread_mutex_init(mutex, nullptr); }

int lib3d_os_mutex_destroy(pthread_mutex_t *mutex) { return pthread_mutex_destroy(mutex); }

int lib3d_os_mutex_lock(pthread_mutex_t *mutex) { return pthread_mutex_lock(mutex); }

int lib3d_os_mutex_unlock(pthread_mutex_t *mutex) { return pthread_mutex_unlock(mutex); }

}  // extern "C"
