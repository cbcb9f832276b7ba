// Standard-error log sink for hosts without the Android log library. Each
// message becomes one line: "<priority> <tag>: <message>".
#include "os/log.h"

#if defined(PARVEX_LOG_STDERR)

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace parvex {

void log_to_stderr(int priority, const char *tag, const char *format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    const size_t length = std::strlen(line);
    const bool has_newline = length > 0 && line[length - 1] == '\n';
    std::fprintf(stderr, "%d %s: %s%s", priority, tag, line, has_newline ? "" : "\n");
}

}  // namespace parvex

#endif
