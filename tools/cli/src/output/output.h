// Output files appear whole or not at all: they are written under a temporary
// name in the same folder and renamed into place once complete.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace parvex::cli {

// Makes SIGINT, SIGTERM, SIGHUP and SIGPIPE remove the temporary files of
// pending outputs before the process ends as the signal would end it. Called
// on the thread that writes the results: a signal that lands on another
// thread is handed on to it.
void remove_pending_files_on_signals();
// A folder made for a run's outputs, removed (when empty) by those signals
// until keep_folder_on_signals(); folders registered later go first. The
// string must stay where it is while registered.
void remove_folder_on_signals(const char *path);
void keep_folder_on_signals(const char *path);

class PendingFile {
public:
    explicit PendingFile(std::string final_path);
    ~PendingFile(); // removes the temporary file unless committed
    PendingFile(const PendingFile &) = delete;
    PendingFile &operator=(const PendingFile &) = delete;

    // The temporary name keeps the final extension, for writers that choose
    // the format by name.
    const std::string &temp_path() const { return temp_; }
    const std::string &final_path() const { return final_; }
    // Renames the temporary file into place (or, while an OutputSet is open,
    // hands it to the set); throws Error(cannot_write).
    void commit();

private:
    std::string final_;
    std::string temp_;
    bool committed_ = false;
};

// The output files of one run, which appear together at its end or not at
// all. Open one before the work and check() every output path at once, so
// that a path that cannot be written fails the run before any work is done;
// then write the files as usual (write_text_file, the pictures, PendingFile):
// while the set is open, each finished file waits under its temporary name.
// commit() renames them all into place; a set left without commit() (an
// error, an exception) removes them. Sets do not nest.
class OutputSet {
public:
    OutputSet();
    ~OutputSet();
    OutputSet(const OutputSet &) = delete;
    OutputSet &operator=(const OutputSet &) = delete;

    // Throws Error(cannot_write) unless a file can be created at `path` (its
    // folder exists and takes a new file, and `path` is not a folder), and
    // Error(usage) for a path already checked in this set (by any spelling).
    void check(const std::string &path);
    // Marks an input of the run (given before the outputs are checked): an
    // output that is the same file, or for a folder one of its files, is
    // refused with Error(usage), since writing it would replace what the run
    // reads.
    void guard(const std::string &input);
    // Renames every finished file into place, in the order they were
    // finished; throws Error(cannot_write) naming the first that fails.
    void commit();

private:
    std::vector<std::string> checked_;
    std::vector<std::pair<dev_t, ino_t>> inputs_;
};

// Fails early, with Error(cannot_write), when the folder of an output file
// does not exist or cannot be written, so that no work is done for nothing
// and no other output of the same run is written.
void check_output_folder(const std::string &path);

// Writes `text` to `path` atomically; throws Error(cannot_write).
void write_text_file(const std::string &path, const std::string &text);

// Flushes standard output and throws Error(cannot_write), "cannot write
// standard output: <reason>", when any write to it has failed. (A reader
// that has gone away ends the program through SIGPIPE, quietly.)
void flush_standard_output();

// Reads a whole input file; throws Error(unreadable) naming it.
std::string read_input_file(const std::string &path);

// A float as the shortest decimal text that reads back as the same float,
// laid out as the JSON output lays out numbers ("2.0", "-1.0", "0.29325512",
// "1e-05"), so that CSV and JSON print every value alike; "" for a value that
// is not finite.
std::string number_text(float v);
// The double that the JSON output prints as number_text(v); NaN for a value
// that is not finite.
double shortest_double(float v);

// Lower-case extension of a path, without the dot ("" when there is none).
std::string extension_of(const std::string &path);

} // namespace parvex::cli
