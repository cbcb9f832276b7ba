// Output files appear whole or not at all: they are written under a temporary
// name in the same folder and renamed into place once complete.
#pragma once

#include <string>

namespace parvex::cli {

// Makes SIGINT, SIGTERM, SIGHUP and SIGPIPE remove the temporary files of
// pending outputs before the process ends as the signal would end it.
void remove_pending_files_on_signals();

class PendingFile {
public:
    explicit PendingFile(std::string final_path);
    ~PendingFile(); // removes the temporary file unless committed
    PendingFile(const PendingFile &) = delete;
    PendingFile &operator=(const PendingFile &) = delete;

    const std::string &temp_path() const { return temp_; }
    const std::string &final_path() const { return final_; }
    // Renames the temporary file into place; throws Error(cannot_write).
    void commit();

private:
    std::string final_;
    std::string temp_;
    bool committed_ = false;
};

// Fails early, with Error(cannot_write), when the folder of an output file
// does not exist or cannot be written, so that no work is done for nothing
// and no other output of the same run is written.
void check_output_folder(const std::string &path);

// Writes `text` to `path` atomically; throws Error(cannot_write).
void write_text_file(const std::string &path, const std::string &text);

// Reads a whole input file; throws Error(unreadable) naming it.
std::string read_input_file(const std::string &path);

// Lower-case extension of a path, without the dot ("" when there is none).
std::string extension_of(const std::string &path);

} // namespace parvex::cli
