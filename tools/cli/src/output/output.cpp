#include "output/output.h"

#include "report/messages.h"

#include "report/errors.h"

#include <fcntl.h>
#include <pthread.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <vector>

namespace parvex::cli {

namespace {

// Paths the signal handler removes: the temporary names of the files being
// written, and the folders a run made for its outputs. A list of slots that
// only grows (a slot is reused once free), so that any number of files can be
// pending and the handler reads it without a lock or an allocation.
struct Slot {
    std::atomic<const char *> path{nullptr};
    Slot *next = nullptr;
};
std::atomic<Slot *> g_pending{nullptr};
std::atomic<Slot *> g_made_folders{nullptr};

void remove_all(const std::atomic<Slot *> &list, int (*remove)(const char *)) {
    for (Slot *s = list.load(); s; s = s->next)
        if (const char *path = s->path.load()) remove(path); // async-signal-safe
}

// The thread that set the handlers up. A signal sent to the process lands on
// any thread that does not hold it, a decoder's thread among them; it is
// handed on to this one, which holds signals while it writes a line and its
// count (SignalsHeld), so that a run ends between lines, never inside one.
pthread_t g_main_thread;
std::atomic<bool> g_main_thread_known{false};

void on_signal(int sig) {
    // SIGPIPE belongs to the thread whose write met the closed pipe.
    if (sig != SIGPIPE && g_main_thread_known.load() && !pthread_equal(pthread_self(), g_main_thread)) {
        pthread_kill(g_main_thread, sig); // async-signal-safe
        return;
    }
    remove_all(g_pending, unlink);
    // Newest first: a folder made inside another goes before it.
    remove_all(g_made_folders, rmdir);
    if (sig != SIGPIPE) say_interrupted();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void track_in(std::atomic<Slot *> &list, const char *path) {
    for (Slot *s = list.load(); s; s = s->next) {
        const char *expected = nullptr;
        if (s->path.compare_exchange_strong(expected, path)) return;
    }
    Slot *slot = new Slot; // kept for the life of the process, reused when free
    slot->path.store(path);
    slot->next = list.load();
    while (!list.compare_exchange_weak(slot->next, slot)) {
    }
}

void untrack_in(std::atomic<Slot *> &list, const char *path) {
    for (Slot *s = list.load(); s; s = s->next) {
        const char *expected = path;
        if (s->path.compare_exchange_strong(expected, nullptr)) return;
    }
}

void track(const char *path) { track_in(g_pending, path); }
void untrack(const char *path) { untrack_in(g_pending, path); }

// The finished files of the open OutputSet, waiting for its commit. The
// strings stay where they are while tracked.
struct Finished {
    std::string temp, final;
};
bool g_set_open = false;
std::vector<std::unique_ptr<Finished>> g_finished;

void discard_finished() {
    for (const auto &f : g_finished) {
        untrack(f->temp.c_str());
        std::remove(f->temp.c_str());
    }
    g_finished.clear();
}

std::string folder_of(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

void remove_folder_on_signals(const char *path) { track_in(g_made_folders, path); }
void keep_folder_on_signals(const char *path) { untrack_in(g_made_folders, path); }

void remove_pending_files_on_signals() {
    g_main_thread = pthread_self();
    g_main_thread_known.store(true);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) std::signal(sig, on_signal);
}

PendingFile::PendingFile(std::string final_path) : final_(std::move(final_path)) {
    static std::atomic<unsigned> counter{0};
    const size_t slash = final_.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "" : final_.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? final_ : final_.substr(slash + 1);
    const size_t dot = base.find_last_of('.');
    const bool has_ext = dot != std::string::npos && dot > 0;
    temp_ = dir + "." + (has_ext ? base.substr(0, dot) : base) + ".partial-" + std::to_string(getpid()) + "-" +
            std::to_string(counter++) + (has_ext ? base.substr(dot) : "");
    track(temp_.c_str());
}

PendingFile::~PendingFile() {
    untrack(temp_.c_str());
    if (!committed_) std::remove(temp_.c_str());
}

void PendingFile::commit() {
    if (g_set_open) {
        auto f = std::make_unique<Finished>(Finished{temp_, final_});
        g_finished.reserve(g_finished.size() + 1);
        track(f->temp.c_str());
        g_finished.push_back(std::move(f));
        committed_ = true;
        return;
    }
    if (std::rename(temp_.c_str(), final_.c_str()) != 0)
        throw Error(Exit::cannot_write, final_ + ": cannot write: " + std::strerror(errno));
    committed_ = true;
}

OutputSet::OutputSet() {
    if (g_set_open) throw Error(Exit::internal, "output sets do not nest");
    g_set_open = true;
}

OutputSet::~OutputSet() {
    discard_finished();
    g_set_open = false;
}

void OutputSet::check(const std::string &path) {
    check_output_folder(path);
    // Two spellings of one path (./x.png and x.png, a folder by a link or
    // "..") are one output: compared with the folder resolved.
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::canonical(folder_of(path), ec);
    const std::string resolved = ec ? path : (folder / std::filesystem::path(path).filename()).string();
    if (std::find(checked_.begin(), checked_.end(), resolved) != checked_.end())
        throw Error(Exit::usage, path + ": given for two outputs");
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        throw Error(Exit::cannot_write, path + ": cannot write: it is a folder");
    if (stat(path.c_str(), &st) == 0 &&
        std::find(inputs_.begin(), inputs_.end(), std::make_pair(st.st_dev, st.st_ino)) != inputs_.end())
        throw Error(Exit::usage, path + ": is an input of this run; give the output another name");
    // A file created and removed at once: the folder takes new files (not a
    // read-only file system, not out of inodes, not a folder of another user).
    const PendingFile probe(path);
    const int fd = ::open(probe.temp_path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw Error(Exit::cannot_write, path + ": cannot write: " + std::strerror(errno));
    ::close(fd);
    checked_.push_back(resolved);
}

void OutputSet::guard(const std::string &input) {
    struct stat st {};
    if (input.empty() || stat(input.c_str(), &st) != 0) return;
    inputs_.emplace_back(st.st_dev, st.st_ino);
    if (!S_ISDIR(st.st_mode)) return;
    // A folder's files are what the run reads from it.
    std::error_code ec;
    for (std::filesystem::directory_iterator it(input, ec), end; !ec && it != end; it.increment(ec))
        if (stat(it->path().c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) inputs_.emplace_back(st.st_dev, st.st_ino);
}

void OutputSet::commit() {
    for (auto &f : g_finished) {
        if (std::rename(f->temp.c_str(), f->final.c_str()) != 0)
            throw Error(Exit::cannot_write, f->final + ": cannot write: " + std::strerror(errno));
        untrack(f->temp.c_str());
        f->temp.clear();
    }
    g_finished.clear();
}

void flush_standard_output() {
    // A write that failed inside a flush of the stream's own (std::endl) left
    // its reason in errno, and nothing since has had reason to change it.
    const int earlier = errno;
    const bool failed_before = std::ferror(stdout) || !std::cout;
    errno = 0;
    std::cout.flush();
    const bool failed = std::fflush(stdout) != 0 || std::ferror(stdout) || !std::cout;
    if (!failed) return;
    const int err = !failed_before && errno != 0 ? errno : earlier != 0 ? earlier : EIO;
    std::clearerr(stdout);
    std::cout.clear();
    throw Error(Exit::cannot_write, std::string("cannot write standard output: ") + std::strerror(err));
}

void check_output_folder(const std::string &path) {
    const std::string dir = folder_of(path);
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw Error(Exit::cannot_write, path + ": cannot write: no folder " + dir);
    if (access(dir.c_str(), W_OK) != 0)
        throw Error(Exit::cannot_write, path + ": cannot write in " + dir + ": " + std::strerror(errno));
}

void write_text_file(const std::string &path, const std::string &text) {
    PendingFile file(path);
    {
        std::ofstream out(file.temp_path(), std::ios::binary);
        if (!out) throw Error(Exit::cannot_write, path + ": cannot write: " + std::strerror(errno));
        out << text;
        out.flush();
        if (!out) throw Error(Exit::cannot_write, path + ": write error");
    }
    file.commit();
}

std::string read_input_file(const std::string &path) {
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) throw Error(Exit::unreadable, path + ": cannot open: " + std::strerror(errno));
    std::string bytes;
    char buf[1 << 16];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    const bool failed = std::ferror(f) != 0;
    const int err = errno;
    std::fclose(f);
    if (failed) throw Error(Exit::unreadable, path + ": cannot read: " + std::strerror(err));
    return bytes;
}

double shortest_double(float v) {
    if (!std::isfinite(v)) return std::numeric_limits<double>::quiet_NaN();
    if (v == 0) return 0.0; // a zero has no sign worth printing ("-0.0" reads as a direction)
    // A float needs at most 9 significant digits; the double nearest to the
    // shortest of them prints with exactly those digits.
    char buf[32];
    for (int precision = 1; precision <= 9; ++precision) {
        std::snprintf(buf, sizeof buf, "%.*g", precision, static_cast<double>(v));
        if (std::strtof(buf, nullptr) == v) break;
    }
    return std::strtod(buf, nullptr);
}

std::string number_text(float v) {
    if (!std::isfinite(v)) return {};
    return nlohmann::json(shortest_double(v)).dump();
}

std::string extension_of(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    std::string ext = path.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char ch) { return std::tolower(ch); });
    return ext;
}

} // namespace parvex::cli
