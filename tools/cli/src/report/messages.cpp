/*
 * Writes the tool's messages and its progress line to standard error. Notes, warnings and
 * summaries meet in say(), which hands a line to the thread's own store, drops it under quiet,
 * gives it to the sink or prints it, in that order. A drawn progress line is erased before a
 * message is printed. The count for an interrupted run is kept in atomics; the other shared state
 * has no lock.
 */
#include "report/messages.h"

#include "report/progress.h"

#include <pthread.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <set>

namespace parvex::cli {

namespace {
std::atomic<uint64_t> g_frames_done{0};
std::atomic<bool> g_take_started{false};
} // namespace

void frames_done(uint64_t frames) {
    // The count is stored before the flag, so a reader that sees the flag set also sees a count
    // given here.
    g_frames_done.store(frames);
    g_take_started.store(true);
}

// The mask is that of the calling thread alone. A signal that arrives meanwhile stays pending
// until the destructor unblocks it.
SignalsHeld::SignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalsHeld::~SignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void say_interrupted() {
    if (!g_take_started.load()) return;
    // Digits by hand: snprintf is not async-signal-safe.
    char digits[24];
    // The lowest digit comes first, so 42 is stored as 2, 4 and copied out backwards below. The do
    // loop gives 0 its one digit.
    int n = 0;
    uint64_t v = g_frames_done.load();
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0 && n < 24);
    char line[96] = "\r\033[Kparvex: interrupted after frame ";
    size_t len = std::strlen(line);
    // The progress line (when one is drawn) is cleared first; elsewhere the
    // line starts fresh.
    if (!progress_shown()) {
        // Drops the four bytes that clear a line; len - 3 counts the remaining text and its
        // closing zero.
        std::memmove(line, line + 4, len - 3);
        len -= 4;
    }
    while (n > 0) line[len++] = digits[--n];
    line[len++] = '\n';
    ssize_t w = write(STDERR_FILENO, line, len);
    (void)w;
}


namespace {

bool g_quiet = false;
bool g_progress_on_screen = false;
std::set<std::string> g_said;
std::function<void(const std::string &)> g_sink;
RedrawLimiter g_redraws(std::chrono::milliseconds(100));

bool terminal() {
    static const bool is_tty = isatty(STDERR_FILENO) != 0;
    return is_tty;
}

void clear_progress() {
    if (!g_progress_on_screen) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    g_progress_on_screen = false;
}

thread_local std::vector<KeptMessage> *t_kept = nullptr;

void say(const char *kind, const std::string &text) {
    // Tested before quiet and the sink, which therefore apply when say_kept() sends the message
    // through here again.
    if (t_kept) {
        t_kept->push_back({kind, text});
        return;
    }
    if (g_quiet) return;
    const std::string line = std::string("parvex: ") + kind + (*kind ? ": " : "") + text + "\n";
    if (g_sink) {
        g_sink(line);
        return;
    }
    clear_progress();
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

// Notes and warnings share this set, so a key used by one silences the other until new_take().
bool first_time(const std::string &key) { return g_said.insert(key).second; }

} // namespace

void set_quiet(bool quiet) { g_quiet = quiet; }
bool quiet() { return g_quiet; }

void note(const std::string &text) { say("note", text); }
void warn(const std::string &text) { say("warning", text); }
void summary(const std::string &text) { say("", text); }

bool note_once(const std::string &key, const std::string &text) {
    if (!first_time(key)) return false;
    note(text);
    return true;
}

bool warn_once(const std::string &key, const std::string &text) {
    if (!first_time(key)) return false;
    warn(text);
    return true;
}

void new_take() { g_said.clear(); }

void progress(const std::string &line, bool final) {
    if (g_quiet || g_sink || !terminal()) return;
    // Asked last, because due() records a drawing when it agrees.
    if (!g_redraws.due(RedrawLimiter::Clock::now(), final)) return;
    std::fputs(("\r\033[K" + line).c_str(), stderr);
    std::fflush(stderr);
    g_progress_on_screen = true;
}

void progress_done() {
    clear_progress();
    g_redraws.reset();
}
bool progress_shown() { return g_progress_on_screen; }

void keep_messages_here(std::vector<KeptMessage> *kept) { t_kept = kept; }

void say_kept(const std::vector<KeptMessage> &kept) {
    for (const KeptMessage &m : kept) say(m.kind.c_str(), m.text);
}

void set_message_sink(std::function<void(const std::string &)> sink) { g_sink = std::move(sink); }

} // namespace parvex::cli
