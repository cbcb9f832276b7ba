// Records what the library writes to its log, for tests that check messages.
#ifndef PARVEX_TESTS_LOG_CAPTURE_H
#define PARVEX_TESTS_LOG_CAPTURE_H

#include <string>
#include <vector>

namespace parvex::test {

struct LogRecord {
    int priority;
    std::string tag;
    std::string message;  // the formatted line, as the library wrote it

    bool operator==(const LogRecord &other) const {
        return priority == other.priority && tag == other.tag && message == other.message;
    }
};

// While an instance lives, every log message is recorded instead of printed.
// One instance at a time.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<LogRecord> records();
    void clear();
};

// The priority and tag of every message of the library.
constexpr int kLogPriority = 6;  // ANDROID_LOG_ERROR
inline LogRecord lib3d_record(const std::string &message) { return {kLogPriority, "lib3d", message}; }

}  // namespace parvex::test

#endif
