// The library's one log sink: the Android log, priority ANDROID_LOG_ERROR,
// tag "lib3d", for errors and traces alike.
//
// Built with PARVEX_LOG_STDERR (hosts without liblog), the same priority, tag
// and formatted line go to standard error instead.
#ifndef PARVEX_OS_LOG_H
#define PARVEX_OS_LOG_H

#define PARVEX_LOG_TAG "lib3d"

#if defined(PARVEX_LOG_STDERR)

#define PARVEX_LOG_PRIORITY_ERROR 6

namespace parvex {
void log_to_stderr(int priority, const char *tag, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
}  // namespace parvex

#define PARVEX_LOG(...) ::parvex::log_to_stderr(PARVEX_LOG_PRIORITY_ERROR, PARVEX_LOG_TAG, __VA_ARGS__)

#else

#include <android/log.h>

#define PARVEX_LOG(...) __android_log_print(ANDROID_LOG_ERROR, PARVEX_LOG_TAG, __VA_ARGS__)

#endif

#endif  // PARVEX_OS_LOG_H
