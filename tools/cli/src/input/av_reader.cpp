/*
 * Opens one video file, picks a stream and a decoder, and hands out its frames one at a time as
 * views of 8-bit planes. The constructor does the probing and next() runs the loop that feeds
 * packets to the decoder and takes frames from it, passing packets of other streams to the sink.
 * FFmpeg's log messages are counted in process-wide counters, and the reader compares these with
 * snapshots to learn that something went wrong. Trouble met on the way is remembered and judged
 * only when the decoder reports its end, where locate_damage() may decode the file a second time.
 * A failure leaves as an Error carrying an exit code.
 */
#include "input/av_reader.h"

#include "report/errors.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libavutil/stereo3d.h>
#include <libswscale/swscale.h>
}

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace parvex::cli {

namespace {

std::atomic<bool> g_verbose{false};
// Error messages of FFmpeg's demuxers and decoders since the start, counted
// by the log callback (which runs on the decoder's threads too).
std::atomic<uint64_t> g_demuxer_errors{0}, g_decoder_errors{0};
// The last error a demuxer gave on this thread, in its words ("moov atom
// not found"): why a file does not open says more than its error code.
thread_local std::string g_demuxer_said;

// FFmpeg's printf-style format and its arguments.
__attribute__((format(printf, 3, 0))) void log_callback(void *avcl, int level, const char *format, va_list args) {
    // An FFmpeg context has a pointer to its AVClass as its first member, which is how the
    // callback learns whether a demuxer or a decoder is speaking. Messages without a context
    // cannot be attributed and are not counted.
    if (level <= AV_LOG_ERROR && avcl) {
        const AVClass *cls = *static_cast<const AVClass *const *>(avcl);
        if (cls) {
            const AVClassCategory c = cls->get_category ? cls->get_category(avcl) : cls->category;
            if (c == AV_CLASS_CATEGORY_DEMUXER) {
                ++g_demuxer_errors;
                // vsnprintf uses up the argument list it reads, and the default callback below may
                // still need args, so the text is made from a copy.
                va_list copy;
                va_copy(copy, args);
                char text[256];
                if (std::vsnprintf(text, sizeof text, format, copy) > 0) {
                    g_demuxer_said = text;
                    // FFmpeg ends its messages with a newline, which would break the one-line
                    // error the text is put into.
                    while (!g_demuxer_said.empty() && std::isspace(static_cast<unsigned char>(g_demuxer_said.back())))
                        g_demuxer_said.pop_back();
                }
                va_end(copy);
            }
            if (c == AV_CLASS_CATEGORY_DECODER) ++g_decoder_errors;
        }
    }
    // Installing a callback replaces FFmpeg's own printing, so nothing reaches the terminal unless
    // it is forwarded here. Counting comes first and works in quiet mode too.
    if (g_verbose.load()) av_log_default_callback(avcl, level, format, args);
}

void install_log() {
    // The initialiser of a local static runs once even when several threads arrive together, so
    // each entry point can call this without a check of its own.
    static const bool once = [] {
        av_log_set_callback(log_callback);
        return true;
    }();
    (void)once;
}

std::string size_text(int w, int h) { return std::to_string(w) + " x " + std::to_string(h); }

std::string av_text(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, buf, sizeof buf);
    return buf;
}

[[noreturn]] void out_of_memory() { throw Error(Exit::no_memory, "not enough memory"); }

// The planar 8-bit YUV format of a subsampling, or NONE.
AVPixelFormat planar_yuv(int sx, int sy, bool full) {
    // sx and sy are the base-2 logarithms of how far chroma is reduced across and down: 1 and 1
    // mean half width and half height, that is 4:2:0. The YUVJ formats have the same layout with
    // full-range samples. 4:1:0 has no such twin, so its full-range case gives NONE and the caller
    // falls back to 4:4:4.
    if (sx == 0 && sy == 0) return full ? AV_PIX_FMT_YUVJ444P : AV_PIX_FMT_YUV444P;
    if (sx == 1 && sy == 0) return full ? AV_PIX_FMT_YUVJ422P : AV_PIX_FMT_YUV422P;
    if (sx == 1 && sy == 1) return full ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
    if (sx == 0 && sy == 1) return full ? AV_PIX_FMT_YUVJ440P : AV_PIX_FMT_YUV440P;
    if (sx == 2 && sy == 0) return full ? AV_PIX_FMT_YUVJ411P : AV_PIX_FMT_YUV411P;
    if (sx == 2 && sy == 2) return full ? AV_PIX_FMT_NONE : AV_PIX_FMT_YUV410P;
    return AV_PIX_FMT_NONE;
}

// The format the tool works in for frames of `format`: the format itself
// when it is 8-bit planar YUV, planar RGB or grey, else the nearest such.
AVPixelFormat working_format(AVPixelFormat format, bool full_range) {
    switch (format) {
    case AV_PIX_FMT_GRAY8:
    case AV_PIX_FMT_GBRP:
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUV422P:
    case AV_PIX_FMT_YUV444P:
    case AV_PIX_FMT_YUV440P:
    case AV_PIX_FMT_YUV411P:
    case AV_PIX_FMT_YUV410P:
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVJ444P:
    case AV_PIX_FMT_YUVJ440P:
    case AV_PIX_FMT_YUVJ411P: return format;
    default: break;
    }
    // The descriptor decides for the remaining formats. RGB is tested before the component count,
    // grey with or without alpha has at most two components, and the rest keep their subsampling:
    // 10-bit 4:2:0 has shifts 1 and 1 and becomes YUV420P. A format FFmpeg does not know becomes
    // GBRP.
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(format);
    if (!d) return AV_PIX_FMT_GBRP;
    if (d->flags & AV_PIX_FMT_FLAG_RGB) return AV_PIX_FMT_GBRP;
    if (d->nb_components <= 2) return AV_PIX_FMT_GRAY8;
    const AVPixelFormat yuv = planar_yuv(d->log2_chroma_w, d->log2_chroma_h, full_range);
    return yuv == AV_PIX_FMT_NONE ? AV_PIX_FMT_YUV444P : yuv;
}

// Covers only the formats whose name itself fixes the range; a plain YUV format can still be full
// range through the colour range of its frame, which callers check separately.
bool is_full_range(AVPixelFormat f) {
    return f == AV_PIX_FMT_YUVJ420P || f == AV_PIX_FMT_YUVJ422P || f == AV_PIX_FMT_YUVJ444P ||
           f == AV_PIX_FMT_YUVJ440P || f == AV_PIX_FMT_YUVJ411P;
}

struct Damage {
    std::vector<uint64_t> frames; // by position in presentation order, from 1
    bool last = false;            // the stream's last packet (in decode order) does not decode
};

// Decodes the video stream once more on one thread, where the decoder's
// complaints belong to the packet being decoded, and numbers the packets
// that drew one (or decode to a frame marked damaged, or to none) by their
// presentation time.
Damage locate_damage(const std::string &path, int stream) {
    // Returned as it stands, with no frames and last false, when the second pass cannot open the
    // file or its decoder. That result means nothing was located, not that the stream is sound.
    Damage d;
    AVFormatContext *format = nullptr;
    AVCodecContext *codec = nullptr;
    AVPacket *packet = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    // Holds references to the four pointers, not copies, so whatever is assigned to them later is
    // released on each early return and when out_of_memory() throws. The FFmpeg functions used
    // accept pointers that are still null.
    struct Free {
        AVFormatContext *&f;
        AVCodecContext *&c;
        AVPacket *&p;
        AVFrame *&fr;
        ~Free() {
            av_frame_free(&fr);
            av_packet_free(&p);
            avcodec_free_context(&c);
            avformat_close_input(&f);
        }
    } free_all{format, codec, packet, frame};
    if (!packet || !frame) out_of_memory();
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return d;
    if (avformat_find_stream_info(format, nullptr) < 0 || stream >= static_cast<int>(format->nb_streams)) return d;
    const AVCodecParameters *par = format->streams[stream]->codecpar;
    const AVCodec *decoder = avcodec_find_decoder(par->codec_id);
    codec = decoder ? avcodec_alloc_context3(decoder) : nullptr;
    if (!codec || avcodec_parameters_to_context(codec, par) < 0) return d;
    // With frame threads a complaint could be logged while a later packet is being sent, and the
    // comparison of counters around each packet would blame the wrong one.
    codec->thread_count = 1;
    codec->thread_type = 0;
    if (avcodec_open2(codec, decoder, nullptr) < 0) return d;
    struct Sent {
        int64_t pts;
        uint64_t order;
        bool bad;
    };
    std::vector<Sent> sent;
    // Takes out the frames that are ready and tells whether one of them was bad. A decode error
    // does not stop it, because the decoder can go on to the next frame; only EAGAIN (it wants
    // input) or EOF ends the loop.
    auto drain = [&]() {
        bool bad = false;
        while (true) {
            const int r = avcodec_receive_frame(codec, frame);
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
            if (r == AVERROR(ENOMEM)) out_of_memory();
            if (r < 0) {
                bad = true;
                continue;
            }
            bad |= frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT) != 0;
            av_frame_unref(frame);
        }
        return bad;
    };
    while (av_read_frame(format, packet) >= 0) {
        if (packet->stream_index != stream) {
            av_packet_unref(packet);
            continue;
        }
        // The counter is shared by the whole process, so a difference belongs to this packet only
        // while no other decoder is at work.
        const uint64_t before = g_decoder_errors.load();
        // The decoding time stands in where a packet has no presentation time, so that it can
        // still be placed in the sort below.
        const int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        const int r = avcodec_send_packet(codec, packet);
        av_packet_unref(packet);
        if (r == AVERROR(ENOMEM)) out_of_memory();
        bool bad = r < 0 && r != AVERROR(EAGAIN);
        bad |= drain();
        bad |= g_decoder_errors.load() != before;
        sent.push_back({pts, sent.size(), bad});
    }
    // A null packet makes the decoder give up the frames it holds back for reordering. Trouble at
    // this point has no packet of its own and is charged to the last one sent.
    const uint64_t before = g_decoder_errors.load();
    avcodec_send_packet(codec, nullptr);
    const bool tail_bad = drain() || g_decoder_errors.load() != before;
    if (sent.empty()) return d;
    if (tail_bad) sent.back().bad = true;
    // Must be read from sent, which is in decode order; by_time below has a different last element
    // when frames are reordered.
    d.last = sent.back().bad;
    std::vector<Sent> by_time = sent;
    // Turns decode order into presentation order. Packets with times 0, 3, 1, 2 of which the third
    // is bad sort to 0, 1, 2, 3, and the bad one, time 1, is reported as frame 2.
    std::stable_sort(by_time.begin(), by_time.end(), [](const Sent &a, const Sent &b) {
        if (a.pts == AV_NOPTS_VALUE || b.pts == AV_NOPTS_VALUE) return a.order < b.order;
        return a.pts < b.pts;
    });
    for (size_t i = 0; i < by_time.size(); ++i)
        if (by_time[i].bad) d.frames.push_back(i + 1);
    return d;
}

} // namespace

int usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask respects limits such as taskset, which the count of online processors does
    // not. The call fails when the kernel's mask is larger than cpu_set_t, and then the online
    // count serves.
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

void set_video_library_verbose(bool verbose) {
    g_verbose = verbose;
    install_log();
    // FFmpeg applies this level in its default callback, so it limits what is printed and not what
    // log_callback counts.
    av_log_set_level(verbose ? AV_LOG_INFO : AV_LOG_ERROR);
}

// Owns the FFmpeg objects of one reader. Pointers start null and are filled step by step, and the
// destructor copes with a partly built state.
struct AvReader::Impl {
    AVFormatContext *format = nullptr;
    AVCodecContext *codec = nullptr;
    AVPacket *packet = nullptr;
    AVFrame *frame = nullptr, *converted = nullptr;
    SwsContext *sws = nullptr;
    // Chosen from the first decoded frame and kept for the whole stream; frames in another format
    // are converted to it.
    AVPixelFormat work = AV_PIX_FMT_NONE;
    AVRational time_base{1, 1};
    // flushed means no more packets will be read, whether next() or drain_packets() got there.
    // ended means next() has nothing more to give and returns false from then on.
    bool flushed = false, ended = false;
    // Why the stream may be cut: a read that failed before the end, a
    // packet the demuxer marked corrupt, a decoder error after the last
    // frame it gave.
    std::string cut;
    bool decode_failed = false;
    // Counter values to compare with later. The demuxer's is taken before the file is opened, the
    // decoder's at the end of the constructor, so decoder errors during probing do not count.
    uint64_t decoder_errors_seen = 0, demuxer_errors_seen = 0;
    // Compared with the number of frames given: 100 packets and 98 frames are a sign of trouble
    // and make two frames lost.
    uint64_t packets = 0; // of the video stream, sent to the decoder
    int64_t last_pts = AV_NOPTS_VALUE;

    ~Impl() {
        sws_freeContext(sws);
        av_frame_free(&converted);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&codec);
        avformat_close_input(&format);
    }
};

// impl_ is already a complete member when the body runs, so a throw at any step below still
// releases what has been opened.
AvReader::AvReader(const std::string &path) : impl_(std::make_unique<Impl>()), name_(path) {
    struct stat st {};
    // These checks come before FFmpeg so that the message gives the system's own reason. Only
    // regular files pass, which also matters because locate_damage() may open the path again from
    // its start.
    if (stat(path.c_str(), &st) != 0) throw Error(Exit::unreadable, path + ": cannot open: " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) throw Error(Exit::unreadable, path + ": not a video file");
    if (access(path.c_str(), R_OK) != 0) throw Error(Exit::unreadable, path + ": cannot open: " + std::strerror(errno));
    install_log();
    Impl &m = *impl_;
    // The demuxer's complaints while it probes the file count too.
    m.demuxer_errors_seen = g_demuxer_errors.load();
    // Without this, a failure that logs nothing would be explained with the words left by an
    // earlier file on this thread.
    g_demuxer_said.clear();
    int ret = avformat_open_input(&m.format, path.c_str(), nullptr, nullptr);
    if (ret == AVERROR(ENOMEM)) out_of_memory();
    if (ret < 0) {
        // The demuxer's words are preferred to the bare code. With "moov atom not found" and
        // AVERROR_INVALIDDATA the brackets read "moov atom not found: a file cut short, or not a
        // video".
        const std::string why = g_demuxer_said.empty() ? av_text(ret) : g_demuxer_said;
        throw Error(Exit::unreadable, path + ": cannot open as a video (" + why +
                                          (ret == AVERROR_INVALIDDATA ? ": a file cut short, or not a video)" : ")"));
    }
    ret = avformat_find_stream_info(m.format, nullptr);
    if (ret == AVERROR(ENOMEM)) out_of_memory();
    if (ret < 0) throw Error(Exit::unreadable, path + ": cannot open as a video (" + av_text(ret) + ")");
    // The first video stream that is not a cover picture.
    for (unsigned i = 0; i < m.format->nb_streams; ++i) {
        const AVStream *s = m.format->streams[i];
        if (s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(s->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
            stream_ = static_cast<int>(i);
            break;
        }
    }
    if (stream_ < 0) throw Error(Exit::unreadable, path + ": cannot open as a video: it holds no video stream");
    AVStream *st_v = m.format->streams[stream_];
    const AVCodecParameters *par = st_v->codecpar;
    const int w = par->width, h = par->height;
    // The product is taken in 64 bits, since two sides of 65535 already overflow an int. Both
    // limits are needed: 40000 x 40000 passes the test of the sides but has 1.6 billion pixels,
    // above 2^30.
    if (w < 1 || h < 1 || w > 65535 || h > 65535 || uint64_t(w) * uint64_t(h) > kMaxFramePixels)
        throw Error(Exit::bad_image, path + ": video frames of " + size_text(w, h) +
                                         " pixels are outside 1 .. 65535 on a side or above 2^30 pixels");
    // A first value from the container; next() replaces it with the size of the first decoded
    // frame.
    width_ = static_cast<uint32_t>(w);
    height_ = static_cast<uint32_t>(h);
    const AVCodec *decoder = avcodec_find_decoder(par->codec_id);
    if (!decoder)
        throw Error(Exit::unreadable, path + ": cannot open as a video: no decoder for its " +
                                          avcodec_get_name(par->codec_id) + " stream");
    m.time_base = st_v->time_base;
    m.packet = av_packet_alloc();
    m.frame = av_frame_alloc();
    if (!m.packet || !m.frame) out_of_memory();
    // Threads up to the cores the process may use; a decoder whose threads
    // cannot start (a memory limit) decodes on one.
    for (const int threads : {std::min(usable_cores(), 16), 1}) {
        // Each attempt gets a fresh context, because one that failed to open is not reused. The
        // call does nothing on the first round, when the pointer is null.
        avcodec_free_context(&m.codec);
        m.codec = avcodec_alloc_context3(decoder);
        if (!m.codec) out_of_memory();
        ret = avcodec_parameters_to_context(m.codec, par);
        if (ret == AVERROR(ENOMEM)) out_of_memory();
        if (ret < 0) throw Error(Exit::unreadable, path + ": cannot open its video stream (" + av_text(ret) + ")");
        m.codec->pkt_timebase = st_v->time_base;
        m.codec->thread_count = threads;
        m.codec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
        ret = avcodec_open2(m.codec, decoder, nullptr);
        if (ret >= 0) {
            threads_ = threads;
            break;
        }
        // The last attempt, and on a single core the first one too. EAGAIN is what a thread that
        // cannot be created reports, so it is treated like lack of memory and not as a fault of
        // the file.
        if (threads == 1) {
            if (ret == AVERROR(ENOMEM) || ret == AVERROR(EAGAIN)) out_of_memory();
            throw Error(Exit::unreadable, path + ": cannot open its " + decoder->name + " stream (" + av_text(ret) + ")");
        }
    }
    if (st_v->nb_frames > 0) count_hint_ = static_cast<uint64_t>(st_v->nb_frames);
    const AVRational rate = av_guess_frame_rate(m.format, st_v, nullptr);
    if (rate.num > 0 && rate.den > 0) {
        const double f = av_q2d(rate);
        // A rate outside this range leaves fps_ at 0, which the code below and next() read as
        // unknown.
        if (std::isfinite(f) && f > 0 && f < 1000) fps_ = f;
    }
    // Without a frame count in the container the hint is estimated from the duration, which FFmpeg
    // gives in microseconds: 10,000,000 at 25 frames a second makes 250. The upper bound keeps the
    // conversion to an integer in range.
    if (count_hint_ == 0 && fps_ > 0 && m.format->duration > 0) {
        const double n = std::round(m.format->duration / double(AV_TIME_BASE) * fps_);
        if (n >= 1 && n < 1e12) count_hint_ = static_cast<uint64_t>(n);
    }
    size_t size = 0;
    if (const uint8_t *data = av_stream_get_side_data(st_v, AV_PKT_DATA_STEREO3D, &size)) {
        if (size >= sizeof(AVStereo3D)) {
            const auto *s3d = reinterpret_cast<const AVStereo3D *>(data);
            // Other stereo types leave layout_ empty, and right_first_ then stays false whatever
            // the invert flag says.
            if (s3d->type == AV_STEREO3D_SIDEBYSIDE) layout_ = Layout::sbs;
            if (s3d->type == AV_STEREO3D_TOPBOTTOM) layout_ = Layout::tb;
            right_first_ = layout_ && (s3d->flags & AV_STEREO3D_FLAG_INVERT);
        }
    }
    m.decoder_errors_seen = g_decoder_errors.load();
}

AvReader::~AvReader() = default;

AVFormatContext *AvReader::format() const { return impl_->format; }

AVRational AvReader::time_base() const { return impl_->time_base; }

AVRational AvReader::frame_rate() const {
    const AVRational r = av_guess_frame_rate(impl_->format, impl_->format->streams[stream_], nullptr);
    // The fallback of 25/1 gives callers a usable fraction even where fps() answers 0.
    return r.num > 0 && r.den > 0 ? r : AVRational{25, 1};
}

Picture AvReader::expected_form() const {
    const AVCodecParameters *par = impl_->format->streams[stream_]->codecpar;
    const bool full = par->color_range == AVCOL_RANGE_JPEG;
    // Uses the same choice of format as next(), but from the stream's parameters. If these name no
    // known pixel format the answer is rgb. The planes of the result stay unset.
    const AVPixelFormat f = working_format(static_cast<AVPixelFormat>(par->format), full);
    Picture p;
    p.kind = f == AV_PIX_FMT_GRAY8 ? Picture::Kind::gray : f == AV_PIX_FMT_GBRP ? Picture::Kind::rgb : Picture::Kind::yuv;
    if (p.kind == Picture::Kind::yuv) {
        const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(f);
        p.shift_x = d->log2_chroma_w;
        p.shift_y = d->log2_chroma_h;
        p.full_range = full || is_full_range(f);
    }
    return p;
}

void AvReader::drain_packets() {
    Impl &m = *impl_;
    if (m.flushed) return;
    while (true) {
        const int ret = av_read_frame(m.format, m.packet);
        if (ret == AVERROR(ENOMEM)) out_of_memory();
        if (ret < 0) break;
        if (m.packet->stream_index != stream_ && sink_) sink_(m.packet);
        av_packet_unref(m.packet);
    }
    // Tells next() that reading is over. The decoder has not been sent its null packet, so a later
    // next() can return only frames that are ready and then false, without the check for damage.
    m.flushed = true;
}

bool AvReader::next() {
    Impl &m = *impl_;
    if (m.ended) return false;
    // Releases the buffers behind the previous picture, whose planes must not be used from here
    // on.
    av_frame_unref(m.frame);
    while (true) {
        // Frames are taken before packets are sent. A packet goes in only after the decoder has
        // answered EAGAIN, so it is never offered input while it still has output waiting.
        int ret = avcodec_receive_frame(m.codec, m.frame);
        if (ret == 0) break;
        if (ret == AVERROR(ENOMEM)) out_of_memory();
        if (ret == AVERROR_EOF) {
            // Set before the throw below, so that calling next() again after the error returns
            // false instead of starting over.
            m.ended = true;
            // Errors on the way (with the decoder's threads they cannot be
            // told apart by frame): one more decode, on one thread, finds
            // the frames they concern.
            const bool trouble =
                m.decode_failed || g_decoder_errors.load() != m.decoder_errors_seen || m.packets != frame_;
            // The second pass costs a whole decode, so it runs only when there is a sign of
            // trouble, no reason for a cut is known yet and the caller has not switched it off.
            if (m.cut.empty() && trouble && check_damage_) {
                const Damage d = locate_damage(name_, stream_);
                if (d.last) m.cut = "its last packet does not decode";
                damaged_ = d.frames;
                // Both counts are unsigned, and a decoder that gave more frames than it got
                // packets would otherwise wrap to a huge number.
                lost_ = m.packets > frame_ ? m.packets - frame_ : 0;
            }
            // Thrown only now, after the good frames have been handed out, so the caller has them
            // before learning that the file is cut.
            if (!m.cut.empty())
                throw Error(Exit::bad_image, name_ + ": the video is cut or damaged after frame " +
                                                 std::to_string(frame_) + " (" + m.cut + ")");
            return false;
        }
        if (ret != AVERROR(EAGAIN)) {
            // A frame that failed to decode: the decoder goes on with the next.
            m.decode_failed = true;
            continue;
        }
        // Reached after drain_packets(): the decoder asks for input that will not come, since the
        // packets have been read past.
        if (m.flushed) {
            m.ended = true;
            return false;
        }
        ret = av_read_frame(m.format, m.packet);
        if (ret == AVERROR(ENOMEM)) out_of_memory();
        if (ret < 0) {
            // The first reason found is kept. The demuxer's counter is consulted only at the end
            // of reading, and a complaint at any time since the file was opened makes the stream
            // count as cut.
            if (ret != AVERROR_EOF && m.cut.empty()) m.cut = "reading it fails: " + av_text(ret);
            if (m.cut.empty() && g_demuxer_errors.load() != m.demuxer_errors_seen)
                m.cut = "its container ends in damaged data";
            m.flushed = true;
            // Puts the decoder into draining mode: the loop goes on to collect the delayed frames,
            // and after them comes AVERROR_EOF, which leads to the final check above.
            ret = avcodec_send_packet(m.codec, nullptr);
            if (ret == AVERROR(ENOMEM)) out_of_memory();
            continue;
        }
        if (m.packet->stream_index != stream_) {
            // The sink borrows the packet. It is cleared on the next line and reused, so a sink
            // that keeps the data must take its own reference.
            if (sink_) sink_(m.packet);
            av_packet_unref(m.packet);
            continue;
        }
        // The packet is still decoded and reading goes on; the note only makes the end of the
        // stream an error.
        if ((m.packet->flags & AV_PKT_FLAG_CORRUPT) && m.cut.empty()) m.cut = "a packet of it is cut short";
        ret = avcodec_send_packet(m.codec, m.packet);
        av_packet_unref(m.packet);
        ++m.packets;
        if (ret == AVERROR(ENOMEM)) out_of_memory();
        if (ret < 0 && ret != AVERROR(EAGAIN)) m.decode_failed = true;
    }
    ++frame_;
    AVFrame *f = m.frame;
    if (f->decode_error_flags != 0 || (f->flags & AV_FRAME_FLAG_CORRUPT) != 0) m.decode_failed = true;
    // The first frame settles the size and working format that later frames are held to, and is
    // measured afresh because a decoder may give another size than the container announced.
    if (frame_ == 1) {
        width_ = static_cast<uint32_t>(f->width);
        height_ = static_cast<uint32_t>(f->height);
        if (f->width < 1 || f->height < 1 || uint64_t(f->width) * uint64_t(f->height) > kMaxFramePixels)
            throw Error(Exit::bad_image, name_ + ": frame 1 decodes to " + size_text(f->width, f->height) + " pixels");
        const bool full = f->color_range == AVCOL_RANGE_JPEG;
        m.work = working_format(static_cast<AVPixelFormat>(f->format), full);
        if (const AVFrameSideData *sd = av_frame_get_side_data(f, AV_FRAME_DATA_STEREO3D)) {
            // A layout declared by the container takes precedence over one found in the frame
            // itself.
            if (!layout_ && sd->size >= sizeof(AVStereo3D)) {
                const auto *s3d = reinterpret_cast<const AVStereo3D *>(sd->data);
                if (s3d->type == AV_STEREO3D_SIDEBYSIDE) layout_ = Layout::sbs;
                if (s3d->type == AV_STEREO3D_TOPBOTTOM) layout_ = Layout::tb;
                right_first_ = layout_ && (s3d->flags & AV_STEREO3D_FLAG_INVERT);
            }
        }
    } else if (static_cast<uint32_t>(f->width) != width_ || static_cast<uint32_t>(f->height) != height_) {
        throw Error(Exit::size_mismatch, name_ + ": frame " + std::to_string(frame_) + " is " +
                                             size_text(f->width, f->height) + ", the video's frames are " +
                                             size_text(static_cast<int>(width_), static_cast<int>(height_)) +
                                             " (the size changes mid-stream)");
    }

    // Time: the decoder's best estimate of the presentation time; a frame
    // without one follows the one before by a frame's duration.
    int64_t pts = f->best_effort_timestamp;
    if (pts == AV_NOPTS_VALUE) {
        // One frame's duration in time base units: at 25 frames a second and a time base of
        // 1/12800 it is 512. The minimum of 1 keeps times rising when the time base is too coarse
        // and the result rounds to 0.
        const int64_t step =
            fps_ > 0 ? std::max<int64_t>(1, av_rescale_q(1, av_inv_q(av_d2q(fps_, 100000)), m.time_base)) : 1;
        pts = m.last_pts == AV_NOPTS_VALUE ? 0 : m.last_pts + step;
    }
    m.last_pts = pts;
    pts_ = pts;
    // The rational time, rounded once: pts * num / den.
    time_ = static_cast<double>(pts) * m.time_base.num / m.time_base.den;

    const AVFrame *planes = f;
    if (f->format != m.work) {
        // Allocated once and reused for later frames, which is possible because a change of size
        // has been rejected above.
        if (!m.converted) {
            m.converted = av_frame_alloc();
            if (!m.converted) out_of_memory();
            m.converted->format = m.work;
            m.converted->width = f->width;
            m.converted->height = f->height;
            if (av_frame_get_buffer(m.converted, 0) < 0) out_of_memory();
        }
        // Keeps the existing scaler while its parameters match and builds another when the source
        // pixel format changes.
        m.sws = sws_getCachedContext(m.sws, f->width, f->height, static_cast<AVPixelFormat>(f->format), f->width,
                                     f->height, m.work, SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT,
                                     nullptr, nullptr, nullptr);
        if (!m.sws) throw Error(Exit::bad_image, name_ + ": frame " + std::to_string(frame_) +
                                                     " has a pixel format that cannot be converted");
        if (av_frame_make_writable(m.converted) < 0) out_of_memory();
        sws_scale(m.sws, f->data, f->linesize, 0, f->height, m.converted->data, m.converted->linesize);
        planes = m.converted;
    }
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(m.work);
    Picture p;
    p.kind = m.work == AV_PIX_FMT_GRAY8 ? Picture::Kind::gray
             : m.work == AV_PIX_FMT_GBRP ? Picture::Kind::rgb
                                         : Picture::Kind::yuv;
    // An unconverted frame can be full range by its colour tag alone; a converted one is judged by
    // the working format, since the source's tag no longer describes its samples.
    p.full_range = is_full_range(m.work) || (f->format == m.work && f->color_range == AVCOL_RANGE_JPEG);
    p.shift_x = p.kind == Picture::Kind::yuv ? d->log2_chroma_w : 0;
    p.shift_y = p.kind == Picture::Kind::yuv ? d->log2_chroma_h : 0;
    for (int i = 0; i < p.count(); ++i) {
        // Rounds up where a plain shift would round down: a width of 5 with a shift of 1 gives -5
        // >> 1 = -3, hence 3 columns. Odd sizes would otherwise lose their last chroma column or
        // row.
        const int pw = -((-f->width) >> p.plane_shift_x(i)), ph = -((-f->height) >> p.plane_shift_y(i));
        // Wraps the buffer without copying or owning it. The line size is passed as the step
        // because FFmpeg may pad its rows. Planes keep FFmpeg's order, which for GBRP is green,
        // blue, red.
        p.planes[i] = cv::Mat(ph, pw, CV_8UC1, planes->data[i], static_cast<size_t>(planes->linesize[i]));
    }
    picture_ = p;
    return true;
}

} // namespace parvex::cli
