#include "support/log_capture.h"

#include <mutex>

#if defined(PARVEX_LOG_STDERR)
#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>
#else
#include <android/log.h>
#endif

namespace parvex::test {
namespace {

std::mutex g_mutex;
std::vector<LogRecord> g_records;

#if defined(PARVEX_LOG_STDERR)
// The standard-error sink writes "<priority> <tag>: <message>" lines; the
// capture sends standard error to a file and reads them back.
std::FILE *g_file = nullptr;
int g_saved_stderr = -1;

void collect() {
    std::fflush(stderr);
    std::fflush(g_file);
    std::rewind(g_file);
    std::string line;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, g_file) != nullptr) {
        line = buffer;
        LogRecord record{};
        const auto space = line.find(' ');
        const auto colon = line.find(": ", space);
        if (space == std::string::npos || colon == std::string::npos) continue;
        record.priority = std::stoi(line.substr(0, space));
        record.tag = line.substr(space + 1, colon - space - 1);
        record.message = line.substr(colon + 2);
        g_records.push_back(record);
    }
    std::rewind(g_file);
    if (ftruncate(fileno(g_file), 0) != 0) return;
}
#else
void logger(const struct __android_logger_data *data, const char *message) {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_records.push_back({data->priority, data->tag ? data->tag : "", message ? message : ""});
}
#endif

}  // namespace

// liblog holds its own lock while it calls the logger, which takes g_mutex:
// the logger is therefore swapped without holding g_mutex, so that the two
// locks are never taken in the opposite order.
LogCapture::LogCapture() {
#if defined(PARVEX_LOG_STDERR)
    std::lock_guard<std::mutex> guard(g_mutex);
    g_records.clear();
    std::fflush(stderr);
    g_file = std::tmpfile();
    g_saved_stderr = dup(STDERR_FILENO);
    dup2(fileno(g_file), STDERR_FILENO);
#else
    {
        std::lock_guard<std::mutex> guard(g_mutex);
        g_records.clear();
    }
    __android_log_set_logger(logger);
#endif
}

LogCapture::~LogCapture() {
#if defined(PARVEX_LOG_STDERR)
    std::lock_guard<std::mutex> guard(g_mutex);
    std::fflush(stderr);
    dup2(g_saved_stderr, STDERR_FILENO);
    close(g_saved_stderr);
    std::fclose(g_file);
    g_file = nullptr;
    g_records.clear();
#else
    __android_log_set_logger(__android_log_stderr_logger);
    std::lock_guard<std::mutex> guard(g_mutex);
    g_records.clear();
#endif
}

std::vector<LogRecord> LogCapture::records() {
    std::lock_guard<std::mutex> guard(g_mutex);
#if defined(PARVEX_LOG_STDERR)
    collect();
#endif
    return g_records;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> guard(g_mutex);
#if defined(PARVEX_LOG_STDERR)
    collect();
#endif
    g_records.clear();
}

}  // namespace parvex::test
