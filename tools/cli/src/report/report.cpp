/*
 * Turns measured frames into what the user reads: verdicts, JSON objects, CSV and table lines,
 * warnings and a closing summary. The writers of a frame walk the field lists, fetch a FieldValue
 * from each entry and format it by its kind, which keeps headers and lines in step. verdict_of()
 * is the base of both the wording and the counts, so they cannot disagree. The formatting
 * functions return their text, while warn_about() sends its own out through messages.h and needs
 * the analyzer as the frame left it.
 */
#include "report/report.h"

#include "report/fields.h"
#include "report/format.h"
#include "report/messages.h"
#include "output/output.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace parvex::cli {

namespace {

// Kept disparities all above this many pixels: the views look exchanged.
constexpr int32_t kSwappedAbovePx = 2;

// A float widened straight to double would be written with its binary error, 0.1f as
// 0.10000000149011612, so it passes through shortest_double() first.
nlohmann::json number(float v) { return shortest_double(v); }

// Pixels from 1/8 pixel.
float px(int32_t v) { return static_cast<float>(v) / static_cast<float>(kSubpixel); }
float px(float v) { return v / static_cast<float>(kSubpixel); }

std::string extents(uint32_t neg, uint32_t pos) {
    return "-" + std::to_string(neg) + " .. +" + std::to_string(pos) + " px";
}

// The same rule as in fields.cpp, so a share reads alike in a warning and in the table. The
// decimals are chosen before rounding: 0.0999 gives "10.0 %".
std::string percent(double fraction) { return fixed(100.0 * fraction, fraction < 0.1 ? 1 : 0) + " %"; }

} // namespace

// has_data is tested before the state, so a frame without an estimate counts as no data whatever
// state comes with it. A state other than within or exceeded falls to not yet within.
Verdict verdict_of(const FrameResult &r) {
    if (!r.has_data) return Verdict::no_data;
    switch (r.state) {
    case S3D_RANGE_WITHIN: return Verdict::within;
    case S3D_RANGE_EXCEEDED: return Verdict::too_deep;
    default: return Verdict::not_yet_within;
    }
}

const char *verdict_name(Verdict v) {
    switch (v) {
    case Verdict::no_data: return "no data";
    case Verdict::within: return "within";
    case Verdict::too_deep: return "too deep";
    case Verdict::not_yet_within: return "not yet within";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // can point out an enumerator added without a name.
    return "?";
}

std::string verdict_text(const FrameResult &r) {
    const Verdict v = verdict_of(r);
    if (v == Verdict::no_data) return "no data";
    // The comparisons below use these unrounded values, so a range of 20.0 px against a limit of
    // 19.96 counts as above it although both print as 20.0.
    const double range = px(r.range), limit = px(r.comfort_limit);
    const std::string figures = "range " + fixed(range, 1) + " px, limit " + fixed(limit, 1) + " px";
    // The library's hysteresis: a range enters WITHIN below 90 % of the
    // limit and leaves it above 110 %, so between those a take keeps the
    // state it had. Where that makes the state disagree with the figures,
    // the threshold that would change it is named.
    const std::string enters = fixed(limit * 0.9, 1) + " px, 90 % of the limit";
    std::string text;
    switch (v) {
    case Verdict::within:
        // With a limit of 20 px, a range of 21 in this state takes the second wording, which names
        // 22.0 px as the point where it leaves.
        text = range <= limit ? "within the comfort limit (" + figures + ")"
                              : "within the comfort limit by its hysteresis only (" + figures + "; it leaves above " +
                                    fixed(limit * 1.1, 1) + " px)";
        break;
    case Verdict::too_deep:
        // With a limit of 20 px, a range of 19 in this state takes the second wording: it is under
        // the limit but not yet below the 18.0 px at which it enters again.
        text = range > limit ? "too deep for the display (" + figures + ")"
                             : "too deep for the display by its hysteresis: it counts as within again only below " +
                                   enters + " (" + figures + ")";
        break;
    default: {
        // The library restarts its hysteresis with every configuration.
        const std::string since = r.configured_at > 1 ? "since frame " + std::to_string(r.configured_at) +
                                                            ", when the search range changed"
                                                      : std::string("since the take began");
        // With a limit of 20 px, a range of 25 reads as too deep and one of 19 as not yet within;
        // both name 18.0 px as the threshold to reach.
        text = range > limit ? "too deep " + since + ": the range has not yet come within the limit (" + figures +
                                   "; it counts as within below " + enters + ")"
                             : "not yet within the comfort limit " + since + ": the range is under the limit, but "
                               "a take counts as within only once it comes below " + enters + " (" + figures + ")";
        break;
    }
    }
    // Added to each of the three wordings above; the case without data has already returned.
    if (r.disparities < kFewDisparities) text += "; rests on only " + std::to_string(r.disparities) + " disparities";
    return text;
}

namespace {

// The kind none leaves the switch and becomes a JSON null, so the key is still present in the
// object and readers find the same keys for each frame.
nlohmann::json json_of(const FieldValue &v) {
    switch (v.kind) {
    case FieldValue::Kind::integer: return v.integer;
    case FieldValue::Kind::number: return shortest_double(v.number);
    case FieldValue::Kind::real: return v.real;
    case FieldValue::Kind::text: return v.text;
    case FieldValue::Kind::boolean: return v.boolean;
    case FieldValue::Kind::none: break;
    }
    return nullptr;
}

// A CSV cell: numbers as JSON writes them, text quoted where it holds a
// separator, a quote or a space.
std::string csv_cell(const FieldValue &v) {
    switch (v.kind) {
    case FieldValue::Kind::integer: return std::to_string(v.integer);
    case FieldValue::Kind::number: return number_text(v.number);
    // Written by the JSON library itself, so a time has the same digits in both formats.
    case FieldValue::Kind::real: return nlohmann::json(v.real).dump();
    case FieldValue::Kind::boolean: return v.boolean ? "true" : "false";
    case FieldValue::Kind::text:
        // A verdict with its figures holds spaces and commas, so it is quoted. Inside the quotes
        // each quote is doubled: a "b" becomes "a ""b""".
        if (v.text.find_first_of(",\" \n\r") == std::string::npos) return v.text;
        {
            std::string q = "\"";
            for (char c : v.text) q += c == '"' ? std::string("\"\"") : std::string(1, c);
            return q + "\"";
        }
    case FieldValue::Kind::none: break;
    }
    return "";
}

// A table cell: numbers with the column's decimals.
std::string table_cell(const Field &f, const FieldValue &v) {
    switch (v.kind) {
    case FieldValue::Kind::integer: return std::to_string(v.integer);
    case FieldValue::Kind::number: return fixed(v.number, f.decimals);
    case FieldValue::Kind::real: return fixed(v.real, f.decimals);
    case FieldValue::Kind::text: return v.text;
    case FieldValue::Kind::boolean: return v.boolean ? "yes" : "no";
    case FieldValue::Kind::none: break;
    }
    return "-";
}

// Text that already fills the width comes back whole, never cut, and pushes the columns after it
// to the right. The width is counted in bytes. A width of 0, as the verdict column has, means no
// padding.
std::string padded(const std::string &s, int width, bool left) {
    if (static_cast<int>(s.size()) >= width) return s;
    const std::string pad(static_cast<size_t>(width) - s.size(), ' ');
    return left ? s + pad : pad + s;
}

} // namespace

nlohmann::json frame_json(const FrameResult &r) {
    nlohmann::json j;
    // Left empty because the one field that reads the context, the input's name, is not written to
    // JSON. A new JSON field that needs it would have to be given a filled context here.
    const FieldContext context;
    for (const Field &f : frame_fields())
        if (f.use & in_json) j[f.name] = json_of(f.value(r, context));
    return j;
}

// Tells two cases apart: no survey at all gives null, while a survey that found nothing gives an
// object with found false and null bounds, so that unusable bounds are not read as disparities.
// surveys is the caller's count and not part of the survey itself.
nlohmann::json survey_json(const std::optional<Survey> &s, uint32_t surveys) {
    if (!s) return nullptr;
    return {{"found", s->found},
            {"method", s->method},
            {"matches", s->matches},
            {"low_px", s->found ? nlohmann::json(number(static_cast<float>(s->low_px))) : nullptr},
            {"high_px", s->found ? nlohmann::json(number(static_cast<float>(s->high_px))) : nullptr},
            {"widened", s->widened},
            {"clamped", s->clamped},
            {"surveys", surveys}};
}

nlohmann::json tuning_json(const Tuning &t, const Analyzer &analyzer) {
    const ContextGeometry ctx = analyzer.geometry();
    nlohmann::json j;
    j["angle_of_view"] = t.angle_of_view;
    j["angular_disparity"] = number(t.angular_disparity);
    j["lpf_weight"] = number(t.lpf_weight);
    j["effect"] = number(t.effect);
    j["display_distance"] = number(t.display_distance);
    j["search"] = t.search_auto ? "auto" : "manual";
    // Once a frame has run these are the extents the take began with, which belong to the first
    // survey written below. Before that there are none, and the context's own are given.
    j["search_neg"] = analyzer.frames_run() ? analyzer.first_search_neg() : ctx.search_neg;
    j["search_pos"] = analyzer.frames_run() ? analyzer.first_search_pos() : ctx.search_pos;
    j["survey"] = survey_json(analyzer.first_survey(), analyzer.surveys());
    j["preprocess"] = t.equalize ? "clahe" : "none";
    j["brightness_match"] = t.match_brightness;
    j["full_height"] = t.full_height;
    j["analysis_width"] = ctx.analysis_width;
    j["analysis_height"] = ctx.analysis_height;
    // The window in analysis pixels, as the library holds it, and the part
    // of it that the scan area reaches.
    j["window"] = {{"x", ctx.window.x}, {"y", ctx.window.y}, {"width", ctx.window.width}, {"height", ctx.window.height}};
    // Computed from the same geometry as the window above, so the two can be compared directly.
    const s3d_analysis_window_t a = analysed_window(ctx);
    j["analysed_window"] = {{"x", a.x}, {"y", a.y}, {"width", a.width}, {"height", a.height}};
    return j;
}

std::string csv_header() {
    std::string s;
    // Names go out without quoting, unlike the cells, so a field's name must hold no comma, quote
    // or space.
    for (const Field &f : frame_fields())
        if (f.use & in_csv) s += (s.empty() ? "" : ",") + std::string(f.name);
    return s + "\n";
}

std::string csv_line(const FrameResult &r, const std::string &input) {
    FieldContext context;
    context.input = input;
    std::string s;
    // A flag is needed because the text can still be empty after the first cell: a value of kind
    // none writes nothing. Testing for an empty string, as csv_header() can with its names, would
    // then lose a comma and shift the columns.
    bool first = true;
    for (const Field &f : frame_fields()) {
        if (!(f.use & in_csv)) continue;
        if (!first) s += ",";
        first = false;
        s += csv_cell(f.value(r, context));
    }
    return s + "\n";
}

std::string table_header() {
    std::string s;
    const auto &fields = table_fields();
    // The last header is not padded, so the line ends without trailing spaces. The others are
    // aligned left even above columns whose cells are aligned right.
    for (size_t i = 0; i < fields.size(); ++i)
        s += (i ? "  " : "") + (i + 1 == fields.size() ? std::string(fields[i].header)
                                                       : padded(fields[i].header, fields[i].width, true));
    return s + "\n";
}

std::string table_line(const FrameResult &r) {
    std::string s;
    // Empty as in frame_json(): no column of the table reads the input's name.
    const FieldContext context;
    const auto &fields = table_fields();
    for (size_t i = 0; i < fields.size(); ++i) {
        const Field &f = fields[i];
        s += (i ? "  " : "") + padded(table_cell(f, f.value(r, context)), f.width, f.left);
    }
    return s + "\n";
}

std::string describe_search(const Analyzer &analyzer) {
    const Tuning &t = analyzer.tuning();
    // The first extents and the first survey belong together. After a new survey the latest
    // extents would no longer fit the disparities named in the text, so this describes how the
    // take began.
    const uint32_t neg = analyzer.first_search_neg(), pos = analyzer.first_search_pos();
    std::string s;
    if (!t.search_auto) {
        s = "search " + extents(neg, pos) + " (chosen by hand)";
    } else if (const auto &sv = analyzer.first_survey(); sv && sv->found) {
        s = "search " + extents(neg, pos) + " (surveyed: disparities " + fixed(sv->low_px, 1) + " .. " +
            fixed(sv->high_px, 1) + " px from " + std::to_string(sv->matches) + " " +
            (sv->method == "features" ? "matched features" : "wide-search matches") + ")";
    } else {
        // Taken when the search is automatic but there is no survey or it found nothing.
        s = "search " + extents(neg, pos) + " (the library's; the survey found too little)";
    }
    if (t.equalize) s += ", contrast equalised (CLAHE) before the analysis";
    return s;
}

// Goes through independent checks, so one frame can cause several messages: survey, brightness,
// exchanged views, window edges, search limits, few disparities and unmeasured columns. Call it
// after the frame is measured and before the next one, because it reads the analyzer's latest
// survey, row check and geometry beside the frame's own result. Except for the note of a new
// survey, each message has a key and is said once in a take. swapped only changes the advice given
// for views that look exchanged.
void warn_about(const FrameResult &r, const Analyzer &analyzer, bool swapped) {
    const Tuning &t = analyzer.tuning();
    const std::string frame = "frame " + std::to_string(r.frame) + ": ";
    // The first survey is judged with the first frame only. Both messages use one key and exclude
    // each other, and a take without a survey gets neither.
    if (r.frame == 1 && t.search_auto) {
        if (const auto &s = analyzer.first_survey(); s && !s->found)
            warn_once("survey", "too few features match between the views, or none agree (" +
                                    std::to_string(s->matches) + " matches), to survey the disparities; measured "
                                    "with the extents " + extents(r.search_neg, r.search_pos));
        else if (s && s->clamped)
            warn_once("survey", "the surveyed disparities (" + fixed(s->low_px, 1) + " .. " + fixed(s->high_px, 1) +
                                    " px) do not fit in the frame; searching " + extents(r.search_neg, r.search_pos));
    }
    if (r.brightness_measured && brightness_mismatch(Brightness{true, r.gain, r.offset, r.brightness_deviation})) {
        const std::string measured = "the right view's brightness differs from the left's (gain " + fixed(r.gain, 2) +
                                     ", offset " + fixed(r.offset, 0) + " grey levels, up to " +
                                     fixed(r.brightness_deviation, 0) + " grey levels apart)";
        // A mismatch already matched is only a note, as the analysis no longer suffers from it;
        // one left in place is a warning. The shared key lets just one of them out in a take.
        if (r.brightness_matched)
            note_once("brightness", frame + measured + "; matched to the left's before the analysis "
                                            "(--no-brightness-match to turn that off)");
        else
            warn_once("brightness", frame + measured + "; the library's matching compares grey levels as they "
                                            "are and rejects most matches; leave out --no-brightness-match");
    }
    // In a pair from two cameras side by side nothing lies beyond infinity,
    // where the disparity is 0: a scene wholly above it has its views the
    // wrong way round.
    if (r.has_data && r.kept_min > kSwappedAbovePx * 8)
        warn_once("swapped", frame + "every kept disparity is positive (" + fixed(px(r.kept_min), 1) + " .. " +
                                 fixed(px(r.kept_max), 1) +
                                 " px: the whole scene beyond infinity): the views look exchanged, as a "
                                 "cross-eyed picture read as a parallel one is; " +
                                 (swapped ? std::string("they were exchanged with --swap: leave it out")
                                          : std::string("--swap exchanges them")));
    // Each side has its own key, so a take can hear once about the left edge and once about the
    // right.
    for (const bool left_side : {true, false}) {
        const FrameResult::EdgeContent &e = left_side ? r.window_left : r.window_right;
        // A few points at an edge are not enough evidence for a warning.
        if (e.points < kWindowViolationMin) continue;
        const std::string side = left_side ? "left" : "right";
        // A floating window as wide as the nearest disparity there hides what
        // only one eye sees: the left view's first columns, or the right
        // view's last ones.
        const std::string columns = std::to_string(static_cast<uint32_t>(std::ceil(e.most_px)));
        warn_once("window-" + side,
                  frame + "what stands in front of the screen plane touches the " + side + " edge of the frame: " +
                      std::to_string(e.points) + " key points within " +
                      std::to_string(std::max<uint32_t>(kEdgeBandMin, r.width / kEdgeBandDivisor) +
                                     (left_side ? 3u : 4u + r.search_pos)) +
                      " columns of it, on rows " + std::to_string(e.first_row) + " .. " +
                      std::to_string(e.last_row) + ", up to " + fixed(e.most_px, 1) +
                      " px in front after the shift: a window violation, which the eyes read as an object cut by "
                      "a window nearer than itself; a floating window (the " + (left_side ? "first " : "last ") +
                      columns + " columns of the converged " + side + " view black) or a smaller shift mends it");
    }
    if (r.resurveyed) {
        // The evidence named is the one that holds on the frame's first
        // measurement: matches piled at a limit, or else what the new survey
        // found (a scene that moved with no pile, or one that now needs far
        // narrower extents). The frame's results are those of its second
        // measurement, with the new extents.
        const FrameResult::FirstMeasurement &b = r.before;
        const uint32_t neg = r.search_neg, pos = r.search_pos;
        std::string why;
        if (b.piled) {
            // The share comes from the first measurement, which is the one that triggered the
            // survey; r itself holds the counts of the second. With no disparities collected it is
            // 0 and not a division by zero.
            const double share = b.disparities ? static_cast<double>(b.at_limit) / b.disparities : 0.0;
            why = "the scene left the search range (" + percent(share) + " of the " + std::to_string(b.disparities) +
                  " collected disparities lie within a pixel of the search limits (" +
                  extents(b.search_neg, b.search_pos) + "))";
        } else {
            const auto &s = analyzer.last_survey();
            const std::string found = s ? " (the survey finds disparities " + fixed(s->low_px, 1) + " .. " +
                                              fixed(s->high_px, 1) + " px)"
                                        : std::string();
            // The scene needs less only when neither extent grew. From -64 .. +64 to -24 .. +32 is
            // such a case, while -24 .. +80 means that the scene left the range, although one side
            // shrank.
            why = (neg <= b.search_neg && pos <= b.search_pos ? "the scene needs far less than the search range "
                                                                : "the scene left the search range ") +
                  extents(b.search_neg, b.search_pos) + found;
        }
        // Said each time and not once per take, because every new survey changes the extents that
        // the following results rest on.
        note(frame + why + "; surveyed again: now " + extents(neg, pos) + ", this frame measured again with them");
    } else if (piled_at_limit(r) || r.beyond_search) {
        // Only a frame that was not surveyed again comes here, so its results stand with the range
        // cut. When both signs are present, the piled matches are named before the corner
        // features. The advice to widen the extents is given only for a search set by hand.
        const std::string evidence =
            piled_at_limit(r) ? percent(r.at_limit_fraction()) + " of the " + std::to_string(r.disparities) +
                                    " collected disparities lie within a pixel of them"
                              : "corner features match at " + fixed(r.features_low_px, 1) + " .. " +
                                    fixed(r.features_high_px, 1) + " px";
        warn_once("limit", frame + "the scene reaches beyond the search limits (" +
                               extents(r.search_neg, r.search_pos) + "): " + evidence +
                               "; its range is cut there and the results are not the scene's" +
                               (t.search_auto ? std::string()
                                              : "; widen --search-neg/--search-pos, or leave them to --search auto"));
    }
    // The branches below run from causes in the picture itself to causes in the pair, and the
    // first that holds is named. Few key points come first, since without them the later tests say
    // little about the matching.
    if (r.disparities < kFewDisparities) {
        // The cause found, in the order that explains the most. Each cause
        // is said once in a take: a take that starts black and then shows
        // views of two scenes hears of both.
        const auto &survey = analyzer.last_survey();
        const RowCheck &rows = analyzer.row_check();
        std::string cause, kind;
        const std::string step = " a step of " + std::to_string(kDetailStep) + " grey levels or more across 2 px";
        // No detail at all gets its own words, as percent() would print it as "0.0 %" and leave
        // open whether something was rounded away.
        const std::string detail = r.detail_fraction > 0 ? percent(r.detail_fraction) + " of its pixels have" + step
                                                         : "none of its pixels has" + step;
        // Few key points alone do not make a frame flat: the share of pixels with detail must be
        // low too. With more detail the next branch blames soft edges instead.
        if (r.key_points < kFewKeyPoints && r.detail_fraction < kFlatFraction) {
            kind = "flat";
            cause = "the frame is black or flat: the detector finds only " + std::to_string(r.key_points) +
                    " key points, and " + detail +
                    (t.equalize ? std::string() : "; if it holds faint detail, try --equalize");
        } else if (r.key_points < kFewKeyPoints) {
            // A real photograph, often a small one: detail everywhere, but
            // its edges softer than the steps the detector marks.
            kind = "soft";
            cause = "the frame's edges are too soft for the detector, which marks only steps of more than " +
                    std::to_string(2 * kDetectorThreshold) + " grey levels across 2 px: it finds " +
                    std::to_string(r.key_points) + " key points, though " + detail +
                    (t.equalize ? "; a larger picture of the scene may give more"
                                : "; --equalize raises their contrast");
        } else if (r.brightness_measured && !r.brightness_matched &&
                   brightness_mismatch(Brightness{true, r.gain, r.offset, r.brightness_deviation})) {
            kind = "brightness";
            cause = "the views' brightness differs (gain " + fixed(r.gain, 2) +
                    "), which the matching does not forgive; leave out --no-brightness-match";
        } else if (rows.measured && rows.worst_px > 1.0) {
            // Needs a row check that was really made; an unmeasured one says nothing about the
            // rows.
            kind = "rows";
            cause = "the views' rows do not meet (up to " + fixed(rows.worst_px, 1) +
                    " px apart), so the matches along them fail; give --calib or --auto-align";
        } else if (survey && !survey->found && r.key_points >= 2 * kFewDisparities &&
                   uint64_t{r.disparities} * 20 < r.key_points) {
            // Features that do not agree, and plenty of key points of which
            // hardly one in twenty finds its match.
            kind = "not-a-pair";
            // The last survey must also have failed. For the share, 1000 key points with 40
            // disparities qualify, as 40 * 20 = 800 is below 1000, while 50 disparities give
            // exactly 1000 and do not. The product is taken in 64 bits so that it cannot overflow.
            cause = "the views do not match each other: is this a stereo pair of one scene?";
        } else {
            // Nothing more specific was found, so the text names the symptom and suggests
            // equalising only where that is not already on.
            kind = "matches";
            cause = t.equalize ? "few key points find their match"
                               : "few key points find their match; for footage of low contrast try --equalize";
        }
        const std::string points = " (of " + std::to_string(r.key_points) + " key points)";
        // With no disparity at all there is no estimate to call weak, so that case has its own
        // wording under the same key.
        warn_once("few-" + kind, frame + (r.disparities == 0
                                      ? "no disparity was collected" + points + ", so there is no estimate; "
                                      : "the estimate rests on only " + std::to_string(r.disparities) +
                                            " disparities" + points + "; below " + std::to_string(kFewDisparities) +
                                            " a few stray matches set the range; ") +
                             cause);
    }
    // Both sums are taken in 32 bits. A search no wider than the default never leads to the
    // warning below, even where it leaves much of a narrow frame unanalysed, as narrowing the
    // search is the remedy offered.
    const bool wide = uint32_t{r.search_neg} + r.search_pos >
                      uint32_t{default_search_neg()} + default_search_pos();
    if (wide && r.window_columns > 0 && r.window_columns - r.analysed_columns > kBandFraction * r.window_columns) {
        // Columns are given with both ends included: an x of 100 and a width of 500 read as 100 ..
        // 599.
        const s3d_analysis_window_t a = analysed_window(analyzer.geometry());
        // An empty band has no last column (x + width - 1 would wrap).
        const std::string measured = a.width == 0 ? "; no column is measured: narrow the search"
                                                  : "; only columns " + std::to_string(a.x) + " .. " +
                                                        std::to_string(uint64_t{a.x} + a.width - 1) + " are measured";
        warn_once("band", frame + "the search " + extents(r.search_neg, r.search_pos) + " leaves " +
                              std::to_string(r.window_columns - r.analysed_columns) + " of the window's " +
                              std::to_string(r.window_columns) + " columns unanalysed" + measured);
    }
}

void VerdictCounts::add(const FrameResult &r) {
    ++frames;
    // The verdict's numeric value is the index, so count needs a slot for every enumerator and a
    // new verdict needs a larger array.
    ++count[static_cast<int>(verdict_of(r))];
}

// Counts the stored frames and hands over to the other form, which needs no results and so suits a
// run that keeps only its counts.
std::string sequence_summary(const std::vector<FrameResult> &frames, double seconds) {
    VerdictCounts counts;
    for (const auto &f : frames) counts.add(f);
    return sequence_summary(counts, seconds);
}

// Verdicts appear in a fixed order, with zero counts written too, so the line keeps its shape:
// "120 frames in 4.80 s (25.0 frames/s): 118 within, 2 too deep, 0 not yet within, 0 no data".
// Without elapsed time the rate is a dash.
std::string sequence_summary(const VerdictCounts &counts, double seconds) {
    const uint64_t n = counts.frames;
    std::string s = std::to_string(n) + " frame" + (n == 1 ? "" : "s") + " in " + fixed(seconds, 2) + " s (" +
                    (seconds > 0 ? fixed(static_cast<double>(n) / seconds, 1) : "-") + " frames/s): ";
    // A new verdict must be added here and to the loop's bound of 4, or its frames are counted in
    // the total but not listed.
    const Verdict order[] = {Verdict::within, Verdict::too_deep, Verdict::not_yet_within, Verdict::no_data};
    for (size_t i = 0; i < 4; ++i)
        s += (i ? ", " : "") + std::to_string(counts.count[static_cast<int>(order[i])]) + " " + verdict_name(order[i]);
    return s;
}

} // namespace parvex::cli
