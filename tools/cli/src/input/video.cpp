/*
 * Turns decoded video into left and right views, either by cutting frames that hold both or by
 * reading two files in step. advance() moves the readers on by one frame, settles the layout on
 * the first one and fills in the pair's index, time and names. The luma, colour and plane outputs
 * are then taken from the readers' current pictures, so advance() has to succeed before pictures()
 * runs. One-file frames declared right view first are swapped after the cut.
 */
#include "input/video.h"

#include "report/errors.h"
#include "report/messages.h"

#include <opencv2/imgproc.hpp>

#include <sys/stat.h>

#include <cstring>

namespace parvex::cli {

namespace {

std::string size_text(uint32_t w, uint32_t h) { return std::to_string(w) + " x " + std::to_string(h); }

// The picture with its chroma at full resolution.
Picture full_chroma(const Picture &p) {
    // This copy shares its cv::Mat planes with p; cv::resize allocates a new plane where the size
    // differs, so subsampled chroma in p is not overwritten.
    Picture out = p;
    // The shifts must match the enlarged planes, since split_views() checks the chroma cut against
    // them.
    out.shift_x = out.shift_y = 0;
    for (int i = 1; i < p.count(); ++i)
        cv::resize(p.planes[i], out.planes[i], p.planes[0].size(), 0, 0, cv::INTER_LINEAR);
    return out;
}

void warn_damaged(const AvReader &r) {
    const auto &d = r.damaged();
    if (d.empty() && r.lost() == 0) return;
    std::string list;
    // At most ten frame numbers are listed: 12 damaged frames give the first ten and then ", ...",
    // while the count still says 12.
    for (size_t i = 0; i < d.size() && i < 10; ++i) list += (i ? ", " : "") + std::to_string(d[i]);
    if (d.size() > 10) list += ", ...";
    std::string text = r.name() + ": " + std::to_string(d.size()) + (d.size() == 1 ? " frame" : " frames") +
                       " of the stream decoded with errors (frame" + (d.size() == 1 ? " " : "s ") + list + ")";
    if (r.lost() != 0) text += ", " + std::to_string(r.lost()) + " of them dropped by the decoder";
    warn(text + "; the decoder repaired the pictures, so their results may be off");
}

} // namespace

Gray luma_of(const cv::Mat &frame) {
    Gray out(static_cast<uint32_t>(frame.cols), static_cast<uint32_t>(frame.rows));
    const int ch = frame.channels();
    // Goes row by row because a cv::Mat may have padding between rows, while the output rows lie
    // width bytes apart.
    for (int y = 0; y < frame.rows; ++y) {
        const uint8_t *p = frame.ptr<uint8_t>(y);
        uint8_t *o = out.pixels.data() + static_cast<size_t>(y) * out.width;
        if (ch == 1) {
            std::memcpy(o, p, out.width);
        } else {
            // Pixels are in B, G, R order, so p[2] is red; stepping by ch skips the alpha byte of
            // BGRA.
            for (int x = 0; x < frame.cols; ++x, p += ch) o[x] = luma601(p[2], p[1], p[0]);
        }
    }
    return out;
}

void split_views(const Picture &frame, Layout layout, Picture &left, Picture &right, const std::string &name) {
    const bool across = layout == Layout::sbs || layout == Layout::sbs_half;
    // Chroma must halve exactly where luma does. A 1922-wide frame with halved chroma has 961
    // chroma columns, which cannot be cut in two; enlarged to 1922, they give 961 per view.
    for (int i = 1; i < frame.count(); ++i) {
        const cv::Mat &c = frame.planes[i];
        if ((across && c.cols % 2 != 0) || (!across && c.rows % 2 != 0) ||
            (across && (c.cols / 2) << frame.shift_x != frame.planes[0].cols / 2) ||
            (!across && (c.rows / 2) << frame.shift_y != frame.planes[0].rows / 2)) {
            split_views(full_chroma(frame), layout, left, right, name);
            return;
        }
    }
    // The copies carry over the shifts and the plane count; the loop then sets each plane to its
    // own half.
    left = frame;
    right = frame;
    for (int i = 0; i < frame.count(); ++i) split_views(frame.planes[i], layout, left.planes[i], right.planes[i], name);
}

VideoSource::VideoSource(const std::string &path, std::optional<Layout> layout, bool colour)
    : first_(std::make_unique<AvReader>(path)), given_(layout), colour_(colour) {
    if (layout == Layout::separate) throw Error(Exit::usage, path + ": one video holds both views: give its --layout");
    count_ = first_->count_hint();
    // A given layout wins over a declared one. With neither, layout_ stays side by side and
    // advance() looks again once a frame is decoded.
    if (given_) layout_ = *given_;
    else if (first_->declared_layout()) layout_ = *first_->declared_layout();
}

VideoSource::VideoSource(const std::string &left, const std::string &right, bool colour)
    : first_(std::make_unique<AvReader>(left)), second_(std::make_unique<AvReader>(right)),
      given_(Layout::separate), layout_(Layout::separate), resolved_(true), colour_(colour) {
    const AvReader &l = *first_, &r = *second_;
    if (l.width() != r.width() || l.height() != r.height())
        throw Error(Exit::size_mismatch, l.name() + " is " + size_text(l.width(), l.height()) + " but " + r.name() +
                                             " is " + size_text(r.width(), r.height()));
    // The right file's hint serves only when the left one gives 0.
    count_ = l.count_hint() != 0 ? l.count_hint() : r.count_hint();
}

VideoSource::~VideoSource() = default;

void VideoSource::set_warn_damaged(bool on) {
    warn_damaged_ = on;
    first_->set_check_damage(on);
    if (second_) second_->set_check_damage(on);
}

bool VideoSource::advance(StereoPair &pair) {
    // Both readers step before any check, which keeps them on the same frame number.
    const bool has_left = first_->next();
    const bool has_right = second_ ? second_->next() : has_left;
    if (has_left != has_right) {
        // If the left file has 100 frames and the right 101, the 101st call finds only has_right
        // true, so the left is named as ended.
        const AvReader &ended = has_left ? *second_ : *first_;
        const AvReader &going = has_left ? *first_ : *second_;
        throw Error(Exit::size_mismatch, ended.name() + " ends after " + std::to_string(ended.frame()) +
                                             " frames but " + going.name() + " goes on");
    }
    if (!has_left) {
        if (warn_damaged_) {
            warn_damaged(*first_);
            if (second_) warn_damaged(*second_);
        }
        return false;
    }
    if (!resolved_) {
        // A layout declared only by the first frame (a frame-packing message).
        resolved_ = true;
        if (!given_ && first_->declared_layout()) layout_ = *first_->declared_layout();
        // Set only for a declared layout: when the caller gives one, the first half is taken as
        // the left view whatever the stream declares.
        right_first_ = !given_ && first_->declared_layout() && first_->declared_right_first();
    }
    pair.index = first_->frame();
    pair.time_s = first_->time();
    pair.left_name = first_->name();
    pair.right_name = second_ ? second_->name() : first_->name();
    return true;
}

bool VideoSource::next(StereoPair &pair) {
    if (!advance(pair)) return false;
    if (second_) {
        pair.left = luma_of(first_->picture());
        pair.right = luma_of(second_->picture());
        if (colour_) {
            pair.left_colour = bgr_of(first_->picture());
            pair.right_colour = bgr_of(second_->picture());
        }
    } else {
        const std::string name = first_->name() + " frame " + std::to_string(first_->frame());
        const Picture &p = first_->picture();
        // Only unsqueezed layouts qualify for the direct cut; squeezed ones, and odd sizes, go
        // through split_views().
        const bool across = layout_ == Layout::sbs, down = layout_ == Layout::tb;
        if ((across && p.width() % 2 == 0) || (down && p.height() % 2 == 0)) {
            // Each view's luma straight from its part of the frame.
            for (Gray *g : {&pair.left, &pair.right}) {
                // luma_into() is passed only a start position, so each view's size is set
                // beforehand. For a 3840 x 1080 side-by-side frame both are 1920 x 1080, and the
                // right one starts at x = 1920.
                g->width = across ? p.width() / 2 : p.width();
                g->height = down ? p.height() / 2 : p.height();
            }
            luma_into(p, 0, 0, pair.left);
            luma_into(p, across ? p.width() / 2 : 0, down ? p.height() / 2 : 0, pair.right);
        } else {
            split_views(luma_of(p), layout_, pair.left, pair.right, name);
        }
        if (colour_) split_views(bgr_of(first_->picture()), layout_, pair.left_colour, pair.right_colour, name);
        if (right_first_) {
            std::swap(pair.left, pair.right);
            // Colour is swapped along with luma so that both describe the same eye.
            std::swap(pair.left_colour, pair.right_colour);
        }
    }
    return true;
}

bool VideoSource::next_pictures(StereoPair &pair, Picture &left, Picture &right) {
    if (!advance(pair)) return false;
    pictures(left, right);
    return true;
}

// Advances once, through next(); calling next() and next_pictures() in turn would give luma and
// planes of different frames.
bool VideoSource::next_both(StereoPair &pair, Picture &left, Picture &right) {
    if (!next(pair)) return false;
    pictures(left, right);
    return true;
}

void VideoSource::pictures(Picture &left, Picture &right) {
    if (second_) {
        // Plain assignment would share the cv::Mat planes with the reader's picture, hence the
        // clones.
        left = first_->picture().clone();
        right = second_->picture().clone();
    } else {
        split_views(first_->picture(), layout_, left, right,
                    first_->name() + " frame " + std::to_string(first_->frame()));
        if (right_first_) std::swap(left, right);
    }
}

void quiet_video_library(bool verbose) { set_video_library_verbose(verbose); }

bool is_folder(const std::string &path) {
    struct stat st {};
    // stat() follows symbolic links, so a link to a folder counts as one; a path that cannot be
    // looked up gives false.
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace parvex::cli
