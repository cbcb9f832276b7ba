// The fields of a frame's result, listed once: the JSON objects, the CSV
// columns and the table's columns are all written from this list. A new
// field is a new entry in frame_fields(); README lists them.
#pragma once

#include "measure/analysis.h"

#include <cstdint>
#include <string>
#include <vector>

namespace parvex::cli {

// One field's value for one frame.
struct FieldValue {
    enum class Kind { none, integer, number, real, text, boolean };
    Kind kind = Kind::none; // none: null in JSON, an empty CSV cell, "-" in the table
    int64_t integer = 0;
    float number = 0;       // single precision, written as its shortest text
    double real = 0;        // double precision (times)
    std::string text;
    bool boolean = false;
};

// What a frame's fields may need beyond its result.
struct FieldContext {
    std::string input; // the input's name
};

// Where a field is written.
enum FieldUse : unsigned { in_json = 1, in_csv = 2, in_table = 4 };

struct Field {
    const char *name;  // the JSON key and CSV column
    const char *unit;  // "px", "%", "s", or "" for counts, names and ratios
    unsigned use;      // FieldUse bits
    FieldValue (*value)(const FrameResult &, const FieldContext &);
    // The table's column: its header, width and decimals (numbers), and
    // whether the cells are aligned left.
    const char *header = nullptr;
    int width = 0;
    int decimals = 3;
    bool left = false;
};

// Every field, in the CSV's column order (the table's columns in theirs).
const std::vector<Field> &frame_fields();
const std::vector<Field> &table_fields();

} // namespace parvex::cli
