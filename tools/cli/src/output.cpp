/*
 * Writes outputs under a hidden temporary name beside the target and renames them into place when
 * complete. A PendingFile enters its temporary name in a small table of atomic slots, which the
 * signal handler walks to unlink what is pending. commit() does the rename; the destructor clears
 * the slot and deletes a file that was not committed. The other functions check an output's
 * folder, read an input whole and take extensions from paths.
 */
#include "output.h"

#include "errors.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace parvex::cli {

namespace {

// Temporary names of the files being written, for the signal handler. Few
// files are ever pending at once; a file that finds no free slot is simply
// not cleaned up on a signal.
std::atomic<const char *> g_pending[8];

void on_signal(int sig) {
    for (auto &slot : g_pending)
        if (const char *path = slot.load()) unlink(path); // async-signal-safe
    // With the default action restored, the signal raised again ends the process itself, so its
    // parent sees the real cause.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void track(const char *path) {
    for (auto &slot : g_pending) {
        const char *expected = nullptr;
        if (slot.compare_exchange_strong(expected, path)) return;
    }
}

// Slots are matched by pointer, not by text: this needs the very pointer that track() was given.
void untrack(const char *path) {
    for (auto &slot : g_pending) {
        const char *expected = path;
        if (slot.compare_exchange_strong(expected, nullptr)) return;
    }
}

} // namespace

void remove_pending_files_on_signals() {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) std::signal(sig, on_signal);
}

PendingFile::PendingFile(std::string final_path) : final_(std::move(final_path)) {
    static std::atomic<unsigned> counter{0};
    const size_t slash = final_.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "" : final_.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? final_ : final_.substr(slash + 1);
    // The same folder keeps the rename within one filesystem; process id and counter keep writers
    // apart. For out/a.png in process 41, the first name is out/.a.png.partial-41-0.
    temp_ = dir + "." + base + ".partial-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    track(temp_.c_str());
}

PendingFile::~PendingFile() {
    untrack(temp_.c_str());
    if (!committed_) std::remove(temp_.c_str());
}

void PendingFile::commit() {
    if (std::rename(temp_.c_str(), final_.c_str()) != 0)
        throw Error(Exit::cannot_write, final_ + ": cannot write: " + std::strerror(errno));
    committed_ = true;
}

void check_output_folder(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    // A slash at 0, as in "/x.png", needs its own case, since substr(0, 0) would be empty.
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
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
        // Flushed before the check, so that a failure of the buffered write (a full disk) shows;
        // the block then closes the stream before the rename.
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
    // Saved at once, because fclose may change errno.
    const int err = errno;
    std::fclose(f);
    if (failed) throw Error(Exit::unreadable, path + ": cannot read: " + std::strerror(err));
    return bytes;
}

std::string extension_of(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    // A dot before the last slash belongs to a folder: "a.b/c" has no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    std::string ext = path.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char ch) { return std::tolower(ch); });
    return ext;
}

} // namespace parvex::cli
