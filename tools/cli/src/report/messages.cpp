#include "report/messages.h"

#include "report/progress.h"

#include <unistd.h>

#include <cstdio>
#include <set>

namespace parvex::cli {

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

void say(const char *kind, const std::string &text) {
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

void set_message_sink(std::function<void(const std::string &)> sink) { g_sink = std::move(sink); }

} // namespace parvex::cli
