/*
 * Encodes Pictures into one video stream and muxes it with packets copied from a source file,
 * using FFmpeg's libraries. The constructor opens the encoder, lays out the streams and writes the
 * header. write() converts a frame where needed and sends it to the encoder, drain() hands the
 * resulting packets to the muxer, and copy() adds the source's packets between them. finish()
 * comes last: it flushes the encoder, writes the trailer and closes the file. The static probe()
 * opens encoders through the same open_encoder() as the constructor, so both make the same choices
 * from the options.
 */
#include "output/av_writer.h"

#include "input/av_reader.h"
#include "report/errors.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libavutil/stereo3d.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace parvex::cli {

namespace {

std::string av_text(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, buf, sizeof buf);
    return buf;
}

// Empty when the last dot sits in a folder name, as in "a.b/c". The lower-case result is what gets
// compared with "mkv" and "avi" and quoted in messages.
std::string extension(const std::string &path) {
    const size_t slash = path.find_last_of('/'), dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string e = path.substr(dot + 1);
    for (char &c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return e;
}

// The shifts are powers of two of the chroma subsampling: 1 and 1 halve both directions, which is
// 4:2:0. The YUVJ formats carry full range in the format itself. A pair that is not listed ends as
// 4:1:0, which has no YUVJ twin, so its range travels only in the context's color_range.
AVPixelFormat format_of(const Picture &p) {
    if (p.kind == Picture::Kind::gray) return AV_PIX_FMT_GRAY8;
    if (p.kind == Picture::Kind::rgb) return AV_PIX_FMT_GBRP;
    const int sx = p.shift_x, sy = p.shift_y;
    const bool f = p.full_range;
    if (sx == 0 && sy == 0) return f ? AV_PIX_FMT_YUVJ444P : AV_PIX_FMT_YUV444P;
    if (sx == 1 && sy == 0) return f ? AV_PIX_FMT_YUVJ422P : AV_PIX_FMT_YUV422P;
    if (sx == 1 && sy == 1) return f ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
    if (sx == 0 && sy == 1) return f ? AV_PIX_FMT_YUVJ440P : AV_PIX_FMT_YUV440P;
    if (sx == 2 && sy == 0) return f ? AV_PIX_FMT_YUVJ411P : AV_PIX_FMT_YUV411P;
    return AV_PIX_FMT_YUV410P;
}

// The encoder for the options and the container: by name, then by codec.
const AVCodec *find_encoder(const VideoOutputOptions &o, const AVOutputFormat *container, const std::string &ext,
                            const std::string &name) {
    if (o.codec.empty()) {
        if (ext == "mkv") return avcodec_find_encoder(AV_CODEC_ID_FFV1);
        // A container with no default video codec, such as WAV, gives NONE and so no encoder.
        const AVCodecID id = av_guess_codec(container, nullptr, name.c_str(), nullptr, AVMEDIA_TYPE_VIDEO);
        return id == AV_CODEC_ID_NONE ? nullptr : avcodec_find_encoder(id);
    }
    // An encoder's own name goes first; a codec name such as "hevc" falls through to the
    // descriptor lookup. The name of an audio encoder ends here with null and is not tried as a
    // codec.
    if (const AVCodec *c = avcodec_find_encoder_by_name(o.codec.c_str()))
        return c->type == AVMEDIA_TYPE_VIDEO ? c : nullptr;
    if (const AVCodecDescriptor *d = avcodec_descriptor_get_by_name(o.codec.c_str()))
        if (d->type == AVMEDIA_TYPE_VIDEO) return avcodec_find_encoder(d->id);
    return nullptr;
}

// Owns only ctx; container and codec point to FFmpeg's static descriptions. The same object can be
// opened again, since open_encoder() frees the earlier context first. codec stays set after a
// refused open, and the error messages take the encoder's name from it.
struct Encoder {
    const AVOutputFormat *container = nullptr;
    const AVCodec *codec = nullptr;
    AVCodecContext *ctx = nullptr;
    ~Encoder() { avcodec_free_context(&ctx); }
};

// Opens the encoder for `format` with the options; a negative return is
// FFmpeg's error, thrown Errors are the tool's.
int open_encoder(Encoder &e, const std::string &name, const std::string &container_of,
                 const VideoOutputOptions &o, const VideoFormat &f, uint32_t width, uint32_t height, bool global) {
    const std::string ext = extension(container_of);
    // Guessed from container_of and not from the path written, because a temporary name such as
    // PendingFile's ends in ".partial-..." and says nothing about the container.
    e.container = av_guess_format(nullptr, container_of.c_str(), nullptr);
    if (!e.container) throw Error(Exit::cannot_write, name + ": cannot write: no container for ." + ext + " files here");
    e.codec = find_encoder(o, e.container, ext, container_of);
    if (!e.codec)
        throw Error(Exit::cannot_write, name + ": cannot write: no " + (o.codec.empty() ? "video" : o.codec) +
                                            " encoder here (see --codec)");
    // Only 0 is a refusal. A negative answer means that the muxer cannot tell, and then the
    // encoder is tried anyway.
    if (avformat_query_codec(e.container, e.codec->id, FF_COMPLIANCE_NORMAL) == 0)
        throw Error(Exit::cannot_write, name + ": cannot write: ." + ext + " files do not carry " +
                                            avcodec_get_name(e.codec->id) + " video (see --codec)");
    avcodec_free_context(&e.ctx);
    e.ctx = avcodec_alloc_context3(e.codec);
    if (!e.ctx) throw Error(Exit::no_memory, "not enough memory");
    AVCodecContext *c = e.ctx;
    c->width = static_cast<int>(width);
    c->height = static_cast<int>(height);
    c->time_base = AVRational{f.time_base_num, f.time_base_den};
    c->framerate = AVRational{f.rate_num, f.rate_den};
    c->sample_aspect_ratio = AVRational{f.aspect_num, f.aspect_den};
    const AVPixelFormat want = format_of(f.form);
    AVPixelFormat pix = want;
    // Without a list the encoder states no limits and the wanted format stands. Otherwise the
    // closest listed format is taken, and write() converts each frame whose format differs from
    // ctx->pix_fmt.
    if (e.codec->pix_fmts) {
        bool listed = false;
        for (const AVPixelFormat *p = e.codec->pix_fmts; *p != AV_PIX_FMT_NONE; ++p) listed |= *p == want;
        if (!listed) pix = avcodec_find_best_pix_fmt_of_list(e.codec->pix_fmts, want, 0, nullptr);
    }
    c->pix_fmt = pix;
    // The chosen format goes before the source's form: a YUVJ format means full range even when
    // the input was RGB or gray. Such input turned into a plain YUV format leaves the range unset.
    if (pix == AV_PIX_FMT_YUVJ420P || pix == AV_PIX_FMT_YUVJ422P || pix == AV_PIX_FMT_YUVJ444P)
        c->color_range = AVCOL_RANGE_JPEG;
    else if (f.form.kind == Picture::Kind::yuv)
        c->color_range = f.form.full_range ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    // The colours as the source declares them (ffmpeg passes them on too).
    c->color_primaries = static_cast<AVColorPrimaries>(f.primaries);
    c->color_trc = static_cast<AVColorTransferCharacteristic>(f.transfer);
    // Matrix and chroma siting describe YUV planes, so for RGB and gray input the context keeps
    // its defaults.
    if (f.form.kind == Picture::Kind::yuv) {
        c->colorspace = static_cast<AVColorSpace>(f.matrix);
        c->chroma_sample_location = static_cast<AVChromaLocation>(f.chroma_siting);
    }
    // Threads as ffmpeg gives them: the encoder's own choice for the cores
    // the process may use.
    c->thread_count = 0;
    // Containers such as MP4 keep the codec's headers once, in the stream's extradata, instead of
    // in the packets. The encoder must know this before it is opened; probe() writes no file and
    // passes false.
    if (global) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (e.codec->id == AV_CODEC_ID_MJPEG) {
        // JPEG's own range is full; the encoder takes video-range planes as
        // they come only when told that this unofficial form is wanted (it
        // marks them, and decoders read them back in video range).
        if (c->color_range != AVCOL_RANGE_JPEG) c->strict_std_compliance = FF_COMPLIANCE_UNOFFICIAL;
        // --quality 100 .. 1 as ffmpeg's -q:v 2 .. 31.
        const int q = 2 + static_cast<int>(std::lround((100 - o.quality) * 29.0 / 99.0));
        // Quality 95 gives (100 - 95) * 29 / 99 = 1.46, rounded to 1, so q is 3; 100 gives 2 and 1
        // gives 31. global_quality counts in lambda units, hence the factor.
        c->flags |= AV_CODEC_FLAG_QSCALE;
        c->global_quality = FF_QP2LAMBDA * q;
    }
    if (o.crf) {
        // Looked up before it is set, so that an encoder without the option is a usage error and a
        // value it rejects is out of range. priv_class is tested first because av_opt_find() needs
        // an object that begins with an AVClass, which priv_data does only when the codec has one.
        if (!e.codec->priv_class || av_opt_find(c->priv_data, "crf", nullptr, 0, 0) == nullptr)
            throw Error(Exit::usage, std::string("--crf: the ") + e.codec->name + " encoder takes no CRF");
        const int r = av_opt_set_double(c->priv_data, "crf", *o.crf, 0);
        if (r < 0) throw Error(Exit::out_of_range, std::string("--crf: the ") + e.codec->name + " encoder refuses it");
    }
    if (!o.preset.empty()) {
        if (!e.codec->priv_class || av_opt_find(c->priv_data, "preset", nullptr, 0, 0) == nullptr)
            throw Error(Exit::usage, std::string("--preset: the ") + e.codec->name + " encoder takes no preset");
        if (av_opt_set(c->priv_data, "preset", o.preset.c_str(), 0) < 0)
            throw Error(Exit::usage, "--preset \"" + o.preset + "\": not a preset of the " + e.codec->name + " encoder");
    }
    // x265 prints its own report unless told otherwise.
    if (std::string(e.codec->name) == "libx265" && av_log_get_level() < AV_LOG_INFO)
        av_opt_set(c->priv_data, "x265-params", "log-level=error", 0);
    // A size, pixel format or time base that the encoder refuses comes back as a negative return
    // and is not thrown, so that the constructor can retry with another time base and probe() can
    // try other sizes.
    return avcodec_open2(c, e.codec, nullptr);
}

// Needs e.codec, which is set whenever open_encoder() returned instead of throwing. Lack of memory
// keeps its own exit code and is not blamed on the encoder.
[[noreturn]] void refused(const std::string &name, const Encoder &e, int ret, const std::string &what) {
    if (ret == AVERROR(ENOMEM)) throw Error(Exit::no_memory, "not enough memory");
    throw Error(Exit::cannot_write, name + ": cannot write: the " + e.codec->name + " encoder " + what + " (" +
                                        av_text(ret) + ")");
}

} // namespace

// AvWriter makes this before anything else and holds it by unique_ptr, so a constructor that
// throws half-way still runs ~Impl. The members may be null at that point, and the free functions
// accept that.
struct AvWriter::Impl {
    Encoder enc;
    AVFormatContext *out = nullptr;
    AVStream *video = nullptr;
    AVPacket *packet = nullptr;
    AVFrame *frame = nullptr, *converted = nullptr;
    SwsContext *sws = nullptr;
    std::vector<int> map;              // source stream -> output stream, -1 not copied
    std::vector<AVRational> in_bases;  // source streams' time bases
    // opened means that out->pb is a file which ~Impl still has to close; finished makes a second
    // finish() return at once.
    bool opened = false, finished = false;
    VideoFormat format;
    AVRational given{1, 25}; // the time base of the pts given to write()

    void drain(const std::string &name);

    ~Impl() {
        sws_freeContext(sws);
        av_frame_free(&converted);
        av_frame_free(&frame);
        av_packet_free(&packet);
        if (out) {
            // avformat_free_context() does not close the file, so this has to come before it.
            if (opened) avio_closep(&out->pb);
            avformat_free_context(out);
        }
    }
};

namespace {

[[noreturn]] void too_large(const std::string &name, const char *encoder, uint32_t limit, bool wide,
                            const VideoFormat &format) {
    throw Error(Exit::cannot_write, name + ": cannot write: the " + encoder + " encoder takes frames up to " +
                                        std::to_string(limit) + " px " + (wide ? "wide" : "high") +
                                        ", and this output can be " + std::to_string(format.width) + " x " +
                                        std::to_string(format.height) + " (see --codec, or --anaglyph)");
}

} // namespace

void AvWriter::probe(const std::string &name, const std::string &container_of, const VideoOutputOptions &options,
                     const VideoFormat &format) {
    Encoder e;
    {
        // libx264 takes at most 16384 px a side, and a refused open leaks
        // inside it: its limit is checked without one.
        Encoder named;
        (void)open_encoder(named, name, container_of, options, format, 64, 64, false);
        // The result of the small open is ignored: it only shows which encoder the options select.
        // A container, codec or option that does not fit throws from inside it.
        const std::string encoder = named.codec ? named.codec->name : "";
        if (encoder == "libx264" || encoder == "libx264rgb") {
            if (format.width > 16384) too_large(name, named.codec->name, 16384, true, format);
            if (format.height > 16384) too_large(name, named.codec->name, 16384, false, format);
        }
    }
    const int ret = open_encoder(e, name, container_of, options, format, format.width, format.height, false);
    if (ret >= 0) return;
    if (ret == AVERROR(ENOMEM)) throw Error(Exit::no_memory, "not enough memory");
    // A size the encoder refuses: find the largest width (or height) it
    // takes, by halving the interval, to name it.
    Encoder small;
    // Sizes are tried in steps of the chroma block, and at least 2: shifts 0 and 1 give 2, shift 2
    // gives 4.
    const int sx = 1 << std::max(format.form.shift_x, 1), sy = 1 << std::max(format.form.shift_y, 1);
    // When even 64 x 64 is refused, size is not the reason, so the first error is reported as one
    // of the options.
    if (open_encoder(small, name, container_of, options, format, 64, 64, false) < 0)
        refused(name, e, ret, "does not open with these options");
    // Finds the side to blame. If 64 wide opens at the full height, the width is searched at that
    // height; otherwise the height is searched at width 64. Either way the starting value of 64
    // has just been seen to open.
    const bool width_fails =
        open_encoder(small, name, container_of, options, format, 64, format.height, false) >= 0;
    uint32_t lo = 64, hi = width_fails ? format.width : format.height; // lo opens, hi does not
    // With lo 64, hi 20000 and a limit of 16000, 10032 opens and becomes lo, then 15016 does too,
    // and 17508 fails and becomes hi. The search ends once the gap is 2 or less, and lo is the
    // size named.
    while (hi - lo > 2) {
        uint32_t mid = (lo + (hi - lo) / 2) & ~uint32_t(width_fails ? sx - 1 : sy - 1);
        // Rounding down can land on lo again: between 64 and 67 the middle 65 becomes 64. Trying
        // lo + 2 = 66 instead keeps the interval shrinking, so the loop ends.
        if (mid <= lo) mid = lo + 2;
        if (mid >= hi) break;
        const bool ok = width_fails ? open_encoder(small, name, container_of, options, format, mid, format.height, false) >= 0
                                    : open_encoder(small, name, container_of, options, format, 64, mid, false) >= 0;
        (ok ? lo : hi) = mid;
    }
    too_large(name, e.codec->name, lo, width_fails, format);
}

// The steps depend on each other: the encoder must be open before its parameters are copied to the
// stream, and streams, tags and chapters must be in place before the header is written.
AvWriter::AvWriter(const std::string &path, const std::string &name, const std::string &container_of,
                   const VideoOutputOptions &o, const VideoFormat &f, const AvReader *source)
    : impl_(std::make_unique<Impl>()), name_(name) {
    Impl &m = *impl_;
    m.format = f;
    m.given = AVRational{f.time_base_num, f.time_base_den};
    const std::string ext = extension(container_of);
    const AVOutputFormat *container = av_guess_format(nullptr, container_of.c_str(), nullptr);
    if (!container) throw Error(Exit::cannot_write, name + ": cannot write: no container for ." + ext + " files here");
    const bool global = (container->flags & AVFMT_GLOBALHEADER) != 0;
    // A container of constant frame rate (AVI) counts in frames; so do
    // encoders that take only coarse time bases (MPEG-4 part 2).
    VideoFormat by_frame = f;
    // One tick lasts one frame: at 30000/1001 frames per second the time base is 1001/30000.
    by_frame.time_base_num = f.rate_den;
    by_frame.time_base_den = f.rate_num;
    const bool frames_only = ext == "avi";
    int ret = open_encoder(m.enc, name, container_of, o, frames_only ? by_frame : f, f.width, f.height, global);
    // The second try is made only when lack of memory was not the reason. If it fails too, ret
    // still holds the first error, and that one is reported.
    if (ret < 0 && ret != AVERROR(ENOMEM) && !frames_only &&
        open_encoder(m.enc, name, container_of, o, by_frame, f.width, f.height, global) >= 0)
        ret = 0;
    if (ret < 0) refused(name, m.enc, ret, "does not open for frames of " + std::to_string(f.width) + " x " +
                                                std::to_string(f.height));
    encoder_ = m.enc.codec->name;
    ret = avformat_alloc_output_context2(&m.out, container, nullptr, path.c_str());
    if (ret < 0 || !m.out) throw Error(Exit::no_memory, "not enough memory");
    // The stereo video box of MP4 is written only at this level.
    m.out->strict_std_compliance = FF_COMPLIANCE_UNOFFICIAL;
    m.video = avformat_new_stream(m.out, nullptr);
    if (!m.video) throw Error(Exit::no_memory, "not enough memory");
    if (avcodec_parameters_from_context(m.video->codecpar, m.enc.ctx) < 0) throw Error(Exit::no_memory, "not enough memory");
    // Only a request: avformat_write_header() may replace it, which is why drain() and copy()
    // rescale to the stream's time base as they find it later.
    m.video->time_base = m.enc.ctx->time_base;
    m.video->sample_aspect_ratio = m.enc.ctx->sample_aspect_ratio;
    m.video->avg_frame_rate = m.enc.ctx->framerate;
    if (o.layout == Layout::sbs || o.layout == Layout::tb) {
        const size_t size = sizeof(AVStereo3D);
        AVStereo3D *s3d = av_stereo3d_alloc();
        if (!s3d) throw Error(Exit::no_memory, "not enough memory");
        s3d->type = o.layout == Layout::sbs ? AV_STEREO3D_SIDEBYSIDE : AV_STEREO3D_TOPBOTTOM;
        // Once added, the side data belongs to the stream; only a failed call leaves it to be
        // freed here.
        if (av_stream_add_side_data(m.video, AV_PKT_DATA_STEREO3D, reinterpret_cast<uint8_t *>(s3d), size) < 0) {
            av_free(s3d);
            throw Error(Exit::no_memory, "not enough memory");
        }
    }

    if (source) {
        const AVFormatContext *in = source->format();
        // A stream keeps -1 unless an output stream is made for it below, and copy() drops the
        // packets of those that do.
        m.map.assign(in->nb_streams, -1);
        m.in_bases.resize(in->nb_streams);
        for (unsigned i = 0; i < in->nb_streams; ++i) {
            const AVStream *s = in->streams[i];
            m.in_bases[i] = s->time_base;
            if (static_cast<int>(i) == source->video_stream()) {
                av_dict_copy(&m.video->metadata, s->metadata, AV_DICT_DONT_OVERWRITE);
                // This tag describes the source's own layout and could contradict the stereo side
                // data set above.
                av_dict_set(&m.video->metadata, "stereo_mode", nullptr, 0);
                av_dict_set(&m.video->metadata, "encoder", nullptr, 0); // the source's, not this video's
                m.video->disposition = s->disposition;
                continue;
            }
            const AVMediaType type = s->codecpar->codec_type;
            const char *what = av_get_media_type_string(type);
            const std::string label = "stream " + std::to_string(i) + " (" + (what ? what : "data") + ", " +
                                      avcodec_get_name(s->codecpar->codec_id) + ")";
            if (type != AVMEDIA_TYPE_AUDIO && type != AVMEDIA_TYPE_SUBTITLE && type != AVMEDIA_TYPE_ATTACHMENT) {
                notes_.push_back(source->name() + ": " + label + " is not copied: only the converged video, audio, "
                                                         "subtitles and attachments are");
                continue;
            }
            // Stricter than the check in open_encoder(): here a muxer that cannot tell also loses
            // the stream, with a note. Matroska is let through whatever the answer.
            if (avformat_query_codec(container, s->codecpar->codec_id, FF_COMPLIANCE_NORMAL) != 1 &&
                !(ext == "mkv" || ext == "mka")) {
                notes_.push_back(source->name() + ": " + label + " is not copied: ." + ext + " files do not carry it");
                continue;
            }
            AVStream *os = avformat_new_stream(m.out, nullptr);
            if (!os || avcodec_parameters_copy(os->codecpar, s->codecpar) < 0)
                throw Error(Exit::no_memory, "not enough memory");
            // Codec tags belong to a container format. With 0 the muxer picks its own, where the
            // source's tag might not be valid.
            os->codecpar->codec_tag = 0;
            os->time_base = s->time_base;
            os->disposition = s->disposition;
            av_dict_copy(&os->metadata, s->metadata, 0);
            m.map[i] = os->index;
        }
        av_dict_copy(&m.out->metadata, in->metadata, 0);
        // Chapters, in the source's time bases.
        if (in->nb_chapters > 0) {
            // The array and its entries come from FFmpeg's allocator because
            // avformat_free_context() frees them along with the output.
            m.out->chapters = static_cast<AVChapter **>(av_calloc(in->nb_chapters, sizeof(AVChapter *)));
            if (!m.out->chapters) throw Error(Exit::no_memory, "not enough memory");
            for (unsigned i = 0; i < in->nb_chapters; ++i) {
                const AVChapter *c = in->chapters[i];
                AVChapter *n = static_cast<AVChapter *>(av_mallocz(sizeof(AVChapter)));
                if (!n) throw Error(Exit::no_memory, "not enough memory");
                n->id = c->id;
                n->time_base = c->time_base;
                n->start = c->start;
                n->end = c->end;
                av_dict_copy(&n->metadata, c->metadata, 0);
                // Counted only once it is filled in, so when a later allocation throws, the
                // clean-up sees just the chapters that exist.
                m.out->chapters[m.out->nb_chapters++] = n;
            }
        }
    }
    // Has to follow the copy of the source's metadata, which may bring this tag in.
    av_dict_set(&m.out->metadata, "encoder", nullptr, 0);

    ret = avio_open(&m.out->pb, path.c_str(), AVIO_FLAG_WRITE);
    if (ret < 0) throw Error(Exit::cannot_write, name + ": cannot write: " + av_text(ret));
    m.opened = true;
    ret = avformat_write_header(m.out, nullptr);
    if (ret < 0) throw Error(Exit::cannot_write, name + ": cannot write: " + av_text(ret));
    m.packet = av_packet_alloc();
    m.frame = av_frame_alloc();
    if (!m.packet || !m.frame) throw Error(Exit::no_memory, "not enough memory");
}

AvWriter::~AvWriter() = default;

// Takes packets until the encoder has none left: EAGAIN means that it wants more frames, EOF that
// it is flushed. Because it is emptied after each frame, the next avcodec_send_frame() has room,
// and write() needs no case for a full encoder.
void AvWriter::Impl::drain(const std::string &name) {
    Impl &m = *this;
    while (true) {
        int ret = avcodec_receive_packet(m.enc.ctx, m.packet);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return;
        if (ret == AVERROR(ENOMEM)) throw Error(Exit::no_memory, "not enough memory");
        if (ret < 0) throw Error(Exit::cannot_write, name + ": cannot write: the encoder fails: " + av_text(ret));
        // The encoder stamps packets in its own time base, the muxer expects the stream's: from
        // 1/25 to 1/12800, pts 3 becomes 1536.
        av_packet_rescale_ts(m.packet, m.enc.ctx->time_base, m.video->time_base);
        m.packet->stream_index = m.video->index;
        // The call takes over the packet's data and leaves m.packet blank for the next round.
        // pb->error is checked as well, since a failed write to the file may show there and not in
        // the return value.
        ret = av_interleaved_write_frame(m.out, m.packet);
        if (ret < 0 || m.out->pb->error < 0)
            throw Error(Exit::cannot_write, name + ": cannot write: " + av_text(ret < 0 ? ret : m.out->pb->error));
    }
}

void AvWriter::write(const Picture &p, int64_t pts) {
    Impl &m = *impl_;
    AVCodecContext *c = m.enc.ctx;
    av_frame_unref(m.frame);
    AVFrame *f = m.frame;
    const AVPixelFormat have = format_of(p);
    f->format = have;
    f->width = static_cast<int>(p.width());
    f->height = static_cast<int>(p.height());
    for (int i = 0; i < p.count(); ++i) {
        // The frame only borrows the Picture's planes and has no reference count. The encoder
        // copies such data and does not write to it, so the const_cast does no harm and the
        // Picture need not outlive the call.
        f->data[i] = const_cast<uint8_t *>(p.planes[i].ptr<uint8_t>(0));
        f->linesize[i] = static_cast<int>(p.planes[i].step[0]);
    }
    AVFrame *send = f;
    if (have != c->pix_fmt) {
        // Made at the first frame that needs it, in the encoder's size and format, and kept for
        // the later ones.
        if (!m.converted) {
            m.converted = av_frame_alloc();
            if (!m.converted) throw Error(Exit::no_memory, "not enough memory");
            m.converted->format = c->pix_fmt;
            m.converted->width = c->width;
            m.converted->height = c->height;
            if (av_frame_get_buffer(m.converted, 0) < 0) throw Error(Exit::no_memory, "not enough memory");
        }
        // The encoder may still hold the buffer of an earlier frame. In that case this supplies a
        // new one, so that a frame waiting to be encoded is not overwritten.
        if (av_frame_make_writable(m.converted) < 0) throw Error(Exit::no_memory, "not enough memory");
        // Returns the same scaler as long as sizes and formats stay the same, and builds a new one
        // when they change.
        m.sws = sws_getCachedContext(m.sws, f->width, f->height, have, c->width, c->height, c->pix_fmt,
                                     SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr);
        if (!m.sws) throw Error(Exit::no_memory, "not enough memory");
        sws_scale(m.sws, f->data, f->linesize, 0, f->height, m.converted->data, m.converted->linesize);
        send = m.converted;
    }
    // The encoder may count in frames while the caller does not: pts 120 in 1/1000 becomes 120 *
    // 25 / 1000 = 3 in 1/25.
    send->pts = av_rescale_q(pts, m.given, c->time_base);
    const int ret = avcodec_send_frame(c, send);
    if (ret == AVERROR(ENOMEM)) throw Error(Exit::no_memory, "not enough memory");
    if (ret < 0) throw Error(Exit::cannot_write, name_ + ": cannot write: the encoder fails: " + av_text(ret));
    m.drain(name_);
}

void AvWriter::copy(AVPacket *packet) {
    Impl &m = *impl_;
    const int i = packet->stream_index;
    // The source's video stream is mapped to -1 as well, so its packets end here. Without a source
    // the map is empty and no index passes.
    if (i < 0 || static_cast<size_t>(i) >= m.map.size() || m.map[static_cast<size_t>(i)] < 0) return;
    // The muxer takes over the data of the packet it is given, so it gets a clone, and the
    // caller's packet keeps its own stream index and timestamps.
    AVPacket *p = av_packet_clone(packet);
    if (!p) throw Error(Exit::no_memory, "not enough memory");
    const AVStream *os = m.out->streams[m.map[static_cast<size_t>(i)]];
    av_packet_rescale_ts(p, m.in_bases[static_cast<size_t>(i)], os->time_base);
    p->stream_index = os->index;
    // The byte position was that of the source file and means nothing in this one.
    p->pos = -1;
    const int ret = av_interleaved_write_frame(m.out, p);
    av_packet_free(&p);
    if (ret < 0 || m.out->pb->error < 0)
        throw Error(Exit::cannot_write, name_ + ": cannot write: " + av_text(ret < 0 ? ret : m.out->pb->error));
}

void AvWriter::finish() {
    Impl &m = *impl_;
    if (m.finished) return;
    // Set before the work, so that the flush and the trailer are attempted once at most.
    m.finished = true;
    // A null frame starts the flush: the encoder gives out the frames it held back, and drain()
    // runs until EOF. This has to precede the trailer, after which no packet can be added.
    int ret = avcodec_send_frame(m.enc.ctx, nullptr);
    if (ret < 0 && ret != AVERROR_EOF)
        throw Error(Exit::cannot_write, name_ + ": cannot write: the encoder fails: " + av_text(ret));
    m.drain(name_);
    ret = av_write_trailer(m.out);
    if (ret < 0 || m.out->pb->error < 0)
        throw Error(Exit::cannot_write, name_ + ": cannot write: " + av_text(ret < 0 ? ret : m.out->pb->error));
    avio_flush(m.out->pb);
    // Read before the close, because avio_closep() frees the context and sets pb to null.
    const int error = m.out->pb->error;
    // Cleared before the close, so that ~Impl does not close the file a second time if an error is
    // thrown below.
    m.opened = false;
    ret = avio_closep(&m.out->pb);
    if (error < 0 || ret < 0) throw Error(Exit::cannot_write, name_ + ": cannot write: " + av_text(error < 0 ? error : ret));
}

} // namespace parvex::cli
