/*
 * Makes test videos with FFmpeg's libraries and reads video files back for comparison. Writing
 * runs in a fixed order: encoders are opened, their streams added, the container header written,
 * then frames are sent one by one while finished packets are drained into the muxer, and last come
 * the flush and the trailer. Reading takes two paths: pictures, frame counts and times come
 * through the tool's own AvReader, while stream facts and packet positions are taken from
 * libavformat directly. The PSNR helper then scores a decoded plane against a reference.
 */
#include "video.h"

#include "input/av_reader.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libavutil/stereo3d.h>
#include <libswscale/swscale.h>
}

#include <cmath>
#include <memory>

namespace parvex::cli::testing {

namespace {

std::string err_text(int e) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(e, buf, sizeof buf);
    return buf;
}

// Owns the FFmpeg contexts, so that every early return in write_video releases them. The streams
// belong to `out` and are not freed separately. The file handle must be closed before the format
// context goes, because avformat_free_context does not close it.
struct Muxer {
    AVFormatContext *out = nullptr;
    AVCodecContext *video = nullptr, *audio = nullptr;
    AVStream *vs = nullptr, *as = nullptr;
    ~Muxer() {
        avcodec_free_context(&video);
        avcodec_free_context(&audio);
        if (out) {
            if (out->pb) avio_closep(&out->pb);
            avformat_free_context(out);
        }
    }
};

// Moves every packet the encoder has ready into the container. It is to be called after each frame
// sent and once more after the flush; false leaves the reason in `why`.
bool drain(AVCodecContext *c, AVStream *s, AVFormatContext *out, std::string &why) {
    AVPacket *p = av_packet_alloc();
    while (true) {
        const int r = avcodec_receive_packet(c, p);
        // EAGAIN means the encoder wants another frame, EOF that a flushed encoder is empty. Both
        // end the loop as success.
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
        if (r < 0) {
            why = "encode: " + err_text(r);
            av_packet_free(&p);
            return false;
        }
        // Writing the header may change the stream's time base, so it is read here for each
        // packet. With a 1/25 encoder and a 1/1000 stream, time 3 becomes 120.
        av_packet_rescale_ts(p, c->time_base, s->time_base);
        p->stream_index = s->index;
        // The muxer takes over the packet's data and leaves `p` blank, so the same packet serves
        // the next turn.
        if (av_interleaved_write_frame(out, p) < 0) {
            why = "write";
            av_packet_free(&p);
            return false;
        }
    }
    av_packet_free(&p);
    return true;
}

} // namespace

// The first frame sets the size for the whole video. A failure after the file is opened can leave
// a partial file behind.
bool write_video(const std::string &path, const std::vector<cv::Mat> &bgr, const VideoSpec &recipe, std::string *error) {
    std::string why;
    auto fail = [&](const std::string &w) {
        if (error) *error = w;
        return false;
    };
    if (bgr.empty()) return fail("no frames");
    Muxer m;
    if (avformat_alloc_output_context2(&m.out, nullptr, nullptr, path.c_str()) < 0) return fail("container");
    const AVCodec *vc = avcodec_find_encoder_by_name(recipe.encoder.c_str());
    if (!vc) return fail("no encoder " + recipe.encoder);
    m.video = avcodec_alloc_context3(vc);
    m.video->width = bgr[0].cols;
    m.video->height = bgr[0].rows;
    m.video->pix_fmt = av_get_pix_fmt(recipe.pixel_format.c_str());
    // Frame times count in these units: the frame's index at 25 a second, or milliseconds when
    // times are given.
    m.video->time_base = recipe.times_ms.empty() ? AVRational{1, 25} : AVRational{1, 1000};
    m.video->framerate = AVRational{25, 1};
    m.video->thread_count = 1;
    m.video->sample_aspect_ratio = AVRational{recipe.aspect_num, recipe.aspect_den};
    m.video->color_primaries = static_cast<AVColorPrimaries>(recipe.primaries);
    m.video->color_trc = static_cast<AVColorTransferCharacteristic>(recipe.transfer);
    m.video->colorspace = static_cast<AVColorSpace>(recipe.matrix);
    m.video->chroma_sample_location = static_cast<AVChromaLocation>(recipe.siting);
    // Containers with this flag keep codec headers in the file header instead of the packets. The
    // encoder has to know before it is opened.
    if (m.out->oformat->flags & AVFMT_GLOBALHEADER) m.video->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // Private options of the encoder, which must be set before it is opened. A last name without a
    // value is skipped.
    for (size_t i = 0; i + 1 < recipe.options.size(); i += 2)
        av_opt_set(m.video->priv_data, recipe.options[i].c_str(), recipe.options[i + 1].c_str(), 0);
    int r = avcodec_open2(m.video, vc, nullptr);
    if (r < 0) return fail("open encoder: " + err_text(r));
    m.vs = avformat_new_stream(m.out, nullptr);
    // Copied only after opening, since that is when the encoder fills in its extradata.
    avcodec_parameters_from_context(m.vs->codecpar, m.video);
    m.vs->time_base = m.video->time_base;
    m.vs->sample_aspect_ratio = m.video->sample_aspect_ratio;
    // As ffmpeg tags what it encodes.
    av_dict_set(&m.vs->metadata, "encoder", ("Lavc " + recipe.encoder).c_str(), 0);
    if (!recipe.stereo.empty()) {
        AVStereo3D *s3d = av_stereo3d_alloc();
        // Any text other than "tb" declares side by side. The stream takes ownership of the
        // allocated block.
        s3d->type = recipe.stereo == "tb" ? AV_STEREO3D_TOPBOTTOM : AV_STEREO3D_SIDEBYSIDE;
        av_stream_add_side_data(m.vs, AV_PKT_DATA_STEREO3D, reinterpret_cast<uint8_t *>(s3d), sizeof(AVStereo3D));
    }
    if (recipe.audio) {
        const AVCodec *ac = avcodec_find_encoder(AV_CODEC_ID_AAC);
        m.audio = avcodec_alloc_context3(ac);
        m.audio->sample_rate = 48000;
        m.audio->sample_fmt = AV_SAMPLE_FMT_FLTP;
        av_channel_layout_default(&m.audio->ch_layout, 1);
        m.audio->time_base = AVRational{1, 48000};
        if (m.out->oformat->flags & AVFMT_GLOBALHEADER) m.audio->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        r = avcodec_open2(m.audio, ac, nullptr);
        if (r < 0) return fail("open audio: " + err_text(r));
        m.as = avformat_new_stream(m.out, nullptr);
        avcodec_parameters_from_context(m.as->codecpar, m.audio);
        m.as->time_base = m.audio->time_base;
    }
    if (avio_open(&m.out->pb, path.c_str(), AVIO_FLAG_WRITE) < 0) return fail("open file");
    if (avformat_write_header(m.out, nullptr) < 0) return fail("header");
    // Changes the pixel format only, not the size. The recipe's matrix is not passed on, so the
    // declared colours label the stream without altering this conversion.
    SwsContext *sws = sws_getContext(m.video->width, m.video->height, AV_PIX_FMT_BGR24, m.video->width,
                                     m.video->height, m.video->pix_fmt, SWS_BICUBIC | SWS_ACCURATE_RND, nullptr,
                                     nullptr, nullptr);
    std::unique_ptr<SwsContext, void (*)(SwsContext *)> sws_owner(sws, sws_freeContext);
    AVFrame *f = av_frame_alloc();
    std::unique_ptr<AVFrame, void (*)(AVFrame *)> f_owner(f, [](AVFrame *x) { av_frame_free(&x); });
    for (size_t i = 0; i < bgr.size(); ++i) {
        // The encoder may still hold the previous buffer, so each frame drops its reference and
        // gets a new one. Unref also clears the fields, hence format and size are set again.
        av_frame_unref(f);
        f->format = m.video->pix_fmt;
        f->width = m.video->width;
        f->height = m.video->height;
        av_frame_get_buffer(f, 0);
        const uint8_t *src[1] = {bgr[i].data};
        // The Mat's own row step, so that rows with padding are read correctly.
        const int stride[1] = {static_cast<int>(bgr[i].step[0])};
        sws_scale(sws, src, stride, 0, f->height, f->data, f->linesize);
        f->pts = recipe.times_ms.empty() ? static_cast<int64_t>(i) : recipe.times_ms[i];
        if (avcodec_send_frame(m.video, f) < 0 || !drain(m.video, m.vs, m.out, why)) return fail(why);
    }
    // A null frame starts the flush: frames the encoder held back for reordering or lookahead come
    // out in the drain below.
    avcodec_send_frame(m.video, nullptr);
    if (!drain(m.video, m.vs, m.out, why)) return fail(why);
    if (m.audio) {
        // A given length wins. Otherwise the tone lasts as long as the frames, the last one
        // counted as 40 ms: times 0, 100 and 250 give 0.29 s.
        const double seconds = recipe.audio_seconds > 0       ? recipe.audio_seconds
                               : recipe.times_ms.empty() ? static_cast<double>(bgr.size()) / 25.0
                                                       : static_cast<double>(recipe.times_ms.back() + 40) / 1000.0;
        const int total = static_cast<int>(seconds * 48000);
        // Whole encoder frames only, so the tone may run past `total` by less than one frame. At
        // 1024 samples a frame, 96000 samples take 94 frames.
        for (int done = 0; done < total; done += m.audio->frame_size) {
            av_frame_unref(f);
            f->format = m.audio->sample_fmt;
            f->nb_samples = m.audio->frame_size;
            av_channel_layout_copy(&f->ch_layout, &m.audio->ch_layout);
            f->sample_rate = 48000;
            av_frame_get_buffer(f, 0);
            auto *s = reinterpret_cast<float *>(f->data[0]);
            // The phase runs on from `done`, so frames join without a click. 0.05 radians a sample
            // is about 382 Hz at 48 kHz.
            for (int k = 0; k < f->nb_samples; ++k) s[k] = 0.1f * std::sin((done + k) * 0.05f);
            f->pts = done;
            if (avcodec_send_frame(m.audio, f) < 0 || !drain(m.audio, m.as, m.out, why)) return fail(why);
        }
        avcodec_send_frame(m.audio, nullptr);
        if (!drain(m.audio, m.as, m.out, why)) return fail(why);
    }
    // Writes out packets still queued for interleaving and completes the file, so it must come
    // before Muxer closes the handle.
    if (av_write_trailer(m.out) < 0) return fail("trailer");
    return true;
}

std::vector<Picture> decode_pictures(const std::string &path) {
    AvReader r(path);
    std::vector<Picture> out;
    while (r.next()) out.push_back(r.picture().clone());
    return out;
}

// For pictures that are not RGB, only the first plane is returned.
std::vector<cv::Mat> decode_bgr(const std::string &path) {
    std::vector<cv::Mat> out;
    for (const Picture &p : decode_pictures(path)) {
        if (p.kind == Picture::Kind::rgb) {
            cv::Mat m;
            // RGB pictures hold their planes as green, blue, red; this order makes the Mat BGR.
            cv::merge(std::vector<cv::Mat>{p.planes[1], p.planes[0], p.planes[2]}, m);
            out.push_back(m);
        } else {
            out.push_back(p.planes[0].clone());
        }
    }
    return out;
}

// Demuxes the file once for stream facts and audio packets, then decodes it for frames and times.
// A file that cannot be opened gives the default facts, with zero counts.
VideoFacts probe_video(const std::string &path) {
    VideoFacts v;
    AVFormatContext *in = nullptr;
    if (avformat_open_input(&in, path.c_str(), nullptr, nullptr) < 0) return v;
    avformat_find_stream_info(in, nullptr);
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        const AVStream *s = in->streams[i];
        if (s->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) ++v.audio_streams;
        // The codec name doubles as the mark that a video stream was seen, so later video streams
        // are ignored.
        if (s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && v.codec.empty()) {
            v.codec = avcodec_get_name(s->codecpar->codec_id);
            const char *pf = av_get_pix_fmt_name(static_cast<AVPixelFormat>(s->codecpar->format));
            v.pixel_format = pf ? pf : "";
            v.width = s->codecpar->width;
            v.height = s->codecpar->height;
            // Weighs the container's ratio against the codec's, so a shape declared in either one
            // is found.
            const AVRational a = av_guess_sample_aspect_ratio(in, in->streams[i], nullptr);
            v.aspect = std::to_string(a.num) + ":" + std::to_string(a.den);
            const AVCodecParameters *c = s->codecpar;
            // "?" stands in for a value FFmpeg has no name for, which keeps `colours` at four
            // words.
            auto name = [](const char *n) { return std::string(n ? n : "?"); };
            v.colours = name(av_color_primaries_name(c->color_primaries)) + " " + name(av_color_transfer_name(c->color_trc)) +
                        " " + name(av_color_space_name(c->color_space)) + " " +
                        name(av_chroma_location_name(c->chroma_location));
            if (const AVDictionaryEntry *e = av_dict_get(s->metadata, "encoder", nullptr, 0)) v.encoder_tag = e->value;
            size_t size = 0;
            // Side data comes first; the stereo_mode tag is copied as it stands only when there is
            // none.
            if (const uint8_t *d = av_stream_get_side_data(s, AV_PKT_DATA_STEREO3D, &size)) {
                const auto *s3d = reinterpret_cast<const AVStereo3D *>(d);
                v.stereo = s3d->type == AV_STEREO3D_SIDEBYSIDE ? "sbs" : s3d->type == AV_STEREO3D_TOPBOTTOM ? "tb" : "other";
            } else if (const AVDictionaryEntry *e = av_dict_get(s->metadata, "stereo_mode", nullptr, 0)) {
                v.stereo = e->value;
            }
        }
    }
    AVPacket *p = av_packet_alloc();
    while (av_read_frame(in, p) >= 0) {
        if (in->streams[p->stream_index]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) ++v.audio_packets;
        av_packet_unref(p);
    }
    av_packet_free(&p);
    avformat_close_input(&in);
    AvReader r(path);
    while (r.next()) {
        ++v.frames;
        v.times.push_back(r.time());
    }
    return v;
}

// Packets come in the order the demuxer delivers them. The offset is -1 where the demuxer does not
// know it, and a file that cannot be opened gives an empty list.
std::vector<std::pair<int64_t, int>> video_packets(const std::string &path) {
    std::vector<std::pair<int64_t, int>> out;
    AVFormatContext *in = nullptr;
    if (avformat_open_input(&in, path.c_str(), nullptr, nullptr) < 0) return out;
    avformat_find_stream_info(in, nullptr);
    AVPacket *p = av_packet_alloc();
    while (av_read_frame(in, p) >= 0) {
        if (in->streams[p->stream_index]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) out.emplace_back(p->pos, p->size);
        av_packet_unref(p);
    }
    av_packet_free(&p);
    avformat_close_input(&in);
    return out;
}

// Expects one-channel 8-bit planes of equal size: total() counts pixels, not channels, and 255 is
// the peak. Planes that differ by 5 everywhere have an mse of 25, about 34.2 dB. Equal planes
// return 99, which avoids dividing by zero.
double luma_psnr(const cv::Mat &a, const cv::Mat &b) {
    const double mse = cv::norm(a, b, cv::NORM_L2SQR) / static_cast<double>(a.total());
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

} // namespace parvex::cli::testing
