/*
 * Holds the one list of result fields that the JSON, CSV and table writers walk. Each entry joins
 * a name, a unit and a mask of outputs to a function that turns a FrameResult into a FieldValue,
 * built by the small makers at the top. A writer goes through the entries in order, tests its bit
 * in the mask and calls the function, so the order of entries is also the order of the columns.
 * The table has its own list, a filtered copy of the first in the same order.
 */
#include "report/fields.h"

#include "measure/library.h"
#include "report/format.h"
#include "report/report.h"

namespace parvex::cli {

namespace {

using Kind = FieldValue::Kind;

FieldValue none() { return {}; }
// This maker and those below set the kind together with the member of that kind. The writers
// choose by the kind and read that one member, so the two must change together.
FieldValue integer(int64_t v) {
    FieldValue f;
    f.kind = Kind::integer;
    f.integer = v;
    return f;
}
FieldValue number(float v) {
    FieldValue f;
    f.kind = Kind::number;
    f.number = v;
    return f;
}
FieldValue text(std::string v) {
    FieldValue f;
    f.kind = Kind::text;
    f.text = std::move(v);
    return f;
}
FieldValue boolean(bool v) {
    FieldValue f;
    f.kind = Kind::boolean;
    f.boolean = v;
    return f;
}

// Pixels from 1/8 pixel, and the same as a percentage of the image width
// (the unit a depth budget is given in).
float px(int32_t v) { return static_cast<float>(v) / static_cast<float>(kSubpixel); }
float px(float v) { return v / static_cast<float>(kSubpixel); }
// A width of 0 gives none instead of a division by zero. With a width of 1920, 19.2 pixels give
// 100 * 19.2 / 1920 = 1 percent.
FieldValue pct(double pixels, const FrameResult &r) {
    return r.width ? number(static_cast<float>(100.0 * pixels / r.width)) : none();
}

// Shares under a tenth keep one decimal so that small ones stay visible: 0.034 becomes "3.4 %" and
// 0.25 becomes "25 %".
std::string percent(double fraction) { return fixed(100.0 * fraction, fraction < 0.1 ? 1 : 0) + " %"; }

// The values of an entry are positional: name, unit, use, function, then header, width, decimals
// and left for the table. An entry without in_table may stop after the function, but one with it
// must give a header, because table_header() builds a string from that pointer and it is null by
// default. The functions capture nothing, which lets them convert to the plain function pointer in
// Field.
const std::vector<Field> kFields = {
    {"frame", "", in_json | in_csv | in_table, [](const FrameResult &r, const FieldContext &) { return integer(r.frame); },
     "frame", 5},
    {"state", "", in_json | in_csv | in_table,
     [](const FrameResult &r, const FieldContext &) { return text(state_name(r.state)); }, "state", 10, 0, true},
    {"state_code", "", in_json | in_csv, [](const FrameResult &r, const FieldContext &) { return integer(r.state); }},
    {"shift_px", "px", in_json | in_csv | in_table,
     [](const FrameResult &r, const FieldContext &) { return number(r.shift_px); }, "shift px", 8, 3},
    {"depth_ratio", "", in_json | in_csv | in_table,
     [](const FrameResult &r, const FieldContext &) { return number(r.depth_ratio); }, "depth ratio", 11, 4},
    {"comfort_limit_px", "px", in_json | in_csv | in_table,
     [](const FrameResult &r, const FieldContext &) { return number(px(r.comfort_limit)); }, "comfort limit px", 16,
     3},
    {"range_px", "px", in_json | in_csv | in_table,
     [](const FrameResult &r, const FieldContext &) { return r.has_data ? number(px(r.range)) : none(); }, "range px",
     8, 3},
    {"key_points", "", in_json | in_csv | in_table,
     [](const FrameResult &r, const FieldContext &) { return integer(r.key_points); }, "key points", 10},
    {"disparities", "", in_json | in_csv | in_table,
     [](const FrameResult &r, const FieldContext &) { return integer(r.disparities); }, "disparities", 11},
    {"search", "px", in_table,
     [](const FrameResult &r, const FieldContext &) {
         // The extents are held as magnitudes and the signs are added here: 40 and 60 become
         // "-40..+60".
         return text("-" + std::to_string(r.search_neg) + "..+" + std::to_string(r.search_pos));
     },
     "search px", 12, 0, true},
    {"at_limit", "%", in_table,
     [](const FrameResult &r, const FieldContext &) { return text(percent(r.at_limit_fraction())); }, "at limit", 7},
    {"at_limit_fraction", "", in_json | in_csv,
     [](const FrameResult &r, const FieldContext &) { return number(static_cast<float>(r.at_limit_fraction())); }},
    {"search_neg_px", "px", in_json | in_csv,
     [](const FrameResult &r, const FieldContext &) { return integer(r.search_neg); }},
    {"search_pos_px", "px", in_json | in_csv,
     [](const FrameResult &r, const FieldContext &) { return integer(r.search_pos); }},
    {"verdict", "", in_json | in_csv | in_table,
     [](const FrameResult &r, const FieldContext &) { return text(verdict_text(r)); }, "verdict", 0, 0, true},
    {"time_s", "s", in_json | in_csv,
     [](const FrameResult &r, const FieldContext &) {
         FieldValue f;
         // Without a time the value keeps the kind none, so a missing time cannot be taken for 0
         // seconds.
         if (r.time_s) {
             f.kind = Kind::real;
             f.real = *r.time_s;
         }
         return f;
     }},
    {"kept_min_px", "px", in_json | in_csv,
     [](const FrameResult &r, const FieldContext &) { return r.has_data ? number(px(r.kept_min)) : none(); }},
    {"kept_max_px", "px", in_json | in_csv,
     [](const FrameResult &r, const FieldContext &) { return r.has_data ? number(px(r.kept_max)) : none(); }},
    {"kept_min_pct", "%", in_json | in_csv,
     [](const FrameResult &r, const FieldContext &) { return r.has_data ? pct(px(r.kept_min), r) : none(); }},
    {"kept_max_pct", "%", in_json | in_csv,
     [](const FrameResult &r, const FieldContext &) { return r.has_data ? pct(px(r.kept_max), r) : none(); }},
    {"range_pct", "%", in_json | in_csv,
     [](const FrameResult &r, const FieldContext &) { return r.has_data ? pct(px(r.range), r) : none(); }},
    {"shift_pct", "%", in_json | in_csv,
     [](const FrameResult &r, const FieldContext &) { return pct(r.shift_px, r); }},
    {"comfort_limit_pct", "%", in_json | in_csv,
     [](const FrameResult &r, const FieldContext &) { return pct(px(r.comfort_limit), r); }},
    {"resurveyed", "", in_json, [](const FrameResult &r, const FieldContext &) { return boolean(r.resurveyed); }},
    {"input", "", in_csv, [](const FrameResult &, const FieldContext &c) { return text(c.input); }},
};

std::vector<Field> in_the_table() {
    std::vector<Field> out;
    for (const Field &f : kFields)
        if (f.use & in_table) out.push_back(f);
    return out;
}

} // namespace

const std::vector<Field> &frame_fields() { return kFields; }

const std::vector<Field> &table_fields() {
    // Built at the first call and kept until the program ends, so the reference stays valid.
    // kFields must already be initialised by then, which holds for calls made from main() onwards.
    static const std::vector<Field> table = in_the_table();
    return table;
}

} // namespace parvex::cli
