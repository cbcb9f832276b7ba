// The native half of the parvex Python package: the library's context on
// buffers (numpy arrays, memoryviews, OpenCV images), with the GIL released
// while a run works, and the library's log lines handed to Python.
//
// Only the public C interface is used, as by any caller. The Python half
// (parvex/*.py) gives the names, enums, result objects and calibration files.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "parvex.h"

#if !defined(PARVEX_LOG_STDERR)
#include <android/log.h>
#endif

namespace py = pybind11;

namespace {

// ---- errors --------------------------------------------------------------------

// Raises the package's exception for a library status (parvex.errors builds
// it: its class is named after the status). Only called on failure, so the
// import costs nothing on the path of a run.
[[noreturn]] void raise_status(s3d_status_t status, const char *function, const std::string &detail = {}) {
    py::object error = py::module_::import("parvex.errors").attr("from_status")(status, function, detail);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

void check(s3d_status_t status, const char *function) {
    if (status != S3D_SUCCESS) raise_status(status, function);
}

// ---- the library's log lines ----------------------------------------------------
//
// liblog calls its logger on the thread that logs, holding a lock of its own.
// Taking the GIL there could deadlock (a thread holding the GIL may be waiting
// for that lock to log), so the logger only queues the line on its thread;
// every call into the library from Python empties its thread's queue into the
// Python sink once the call has returned and the GIL is held again.

struct LogLine {
    int priority;
    std::string tag;
    std::string message;
};

// A thread that logs through liblog under the library's tag without calling
// through this module (a caller of its own) must not make the queue grow
// without bound: beyond this many lines the oldest are dropped.
constexpr size_t kMaxQueuedLines = 1024;

thread_local std::vector<LogLine> t_lines;
py::object *g_sink = nullptr;  // a callable taking a list of (priority, tag, message)

#if !defined(PARVEX_LOG_STDERR)
constexpr const char *kLibraryTag = "lib3d";

void queue_line(const struct __android_logger_data *data, const char *message) {
    if (data == nullptr || data->tag == nullptr || std::strcmp(data->tag, kLibraryTag) != 0) {
        // Lines of other code in the process go where they went before.
        __android_log_stderr_logger(data, message);
        return;
    }
    std::string text = message != nullptr ? message : "";
    // The library ends its lines with a newline; a log record has none.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (t_lines.size() >= kMaxQueuedLines) t_lines.erase(t_lines.begin());
    t_lines.push_back({data->priority, data->tag, std::move(text)});
}
#endif

void flush_log() {
    if (t_lines.empty()) return;
    std::vector<LogLine> lines;
    lines.swap(t_lines);
    if (g_sink == nullptr) return;
    py::list records(lines.size());
    for (size_t i = 0; i < lines.size(); ++i)
        records[i] = py::make_tuple(lines[i].priority, lines[i].tag, lines[i].message);
    // The sink is the package's own function, which never raises; should it,
    // the error is reported as unraisable rather than replace a result.
    try {
        (*g_sink)(records);
    } catch (py::error_already_set &e) {
        e.discard_as_unraisable("parvex log sink");
    }
    // Keep the emptied vector's capacity for the next lines of this thread.
    lines.clear();
    if (t_lines.empty()) t_lines.swap(lines);
}

// Empties the thread's log queue however the call ends.
struct FlushLog {
    FlushLog() = default;
    FlushLog(const FlushLog &) = delete;
    FlushLog &operator=(const FlushLog &) = delete;
    ~FlushLog() {
        // flush_log runs Python code, which must not meet a pending error;
        // and a destructor, perhaps run while an error unwinds, must not
        // throw (should no memory be left for the records, they are lost).
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        try {
            flush_log();
        } catch (...) {
            PyErr_Clear();
        }
        PyErr_Restore(type, value, traceback);
    }
};

// ---- frames ----------------------------------------------------------------------

std::string describe(const py::handle &obj) {
    if (py::hasattr(obj, "dtype") && py::hasattr(obj, "shape"))
        return py::str("{} array of shape {}").format(obj.attr("dtype"), obj.attr("shape"));
    return py::str(py::type::handle_of(obj).attr("__name__"));
}

// One view handed to a run: its first pixel and row stride, from the caller's
// memory when its rows are packed pixels (any row stride of at least the
// width, as in a view of one half of a side-by-side frame); otherwise from a
// packed copy, which `copy` keeps alive for the run.
struct Plane {
    const uint8_t *pixels = nullptr;
    uint32_t stride = 0;
    py::object copy;
};

Plane plane(const char *name, const py::handle &obj, uint32_t width, uint32_t height) {
    Py_buffer view;
    if (PyObject_GetBuffer(obj.ptr(), &view, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
        PyErr_Clear();
        throw py::value_error(std::string(name) + " must be a 2-D numpy array of uint8 (an 8-bit luma plane), not " +
                              describe(obj));
    }
    struct Release {
        Py_buffer *v;
        ~Release() { PyBuffer_Release(v); }
    } release{&view};
    const bool bytes = view.itemsize == 1 && view.format != nullptr &&
                       (std::strcmp(view.format, "B") == 0 || std::strcmp(view.format, "=B") == 0 ||
                        std::strcmp(view.format, "<B") == 0 || std::strcmp(view.format, ">B") == 0 ||
                        std::strcmp(view.format, "@B") == 0);
    if (!bytes || view.ndim != 2)
        throw py::value_error(std::string(name) + " must be a 2-D array of uint8 (an 8-bit luma plane), not " +
                              describe(obj));
    if (view.shape[0] != static_cast<Py_ssize_t>(height) || view.shape[1] != static_cast<Py_ssize_t>(width))
        throw py::value_error(std::string(name) + " is " + std::to_string(view.shape[0]) + " x " +
                              std::to_string(view.shape[1]) +
                              " (rows x columns), but the context is configured for " + std::to_string(height) +
                              " x " + std::to_string(width));
    Plane p;
    const Py_ssize_t row = view.strides[0], column = view.strides[1];
    if (column == 1 && row >= static_cast<Py_ssize_t>(width) && row <= static_cast<Py_ssize_t>(UINT32_MAX)) {
        p.pixels = static_cast<const uint8_t *>(view.buf);
        p.stride = static_cast<uint32_t>(row);
        p.copy = py::reinterpret_borrow<py::object>(obj);  // keeps the memory for the run
        return p;
    }
    // Columns apart, rows reversed or repeated (a channel of a colour image,
    // a flipped or broadcast view): the library needs packed rows.
    py::array copy = py::module_::import("numpy").attr("ascontiguousarray")(obj);
    p.pixels = static_cast<const uint8_t *>(copy.data());
    p.stride = width;
    p.copy = std::move(copy);
    return p;
}

// ---- colour to luma ---------------------------------------------------------------

// The BT.601 luma of a colour image, with the weights and rounding of the
// parvex tool's image and video readers (16-bit fixed point), so that a
// picture read here gives the tool's planes. `red`/`blue` are the channel
// indices (2/0 for OpenCV's BGR order); further channels (alpha) are ignored.
uint8_t luma601(uint32_t r, uint32_t g, uint32_t b) {
    return static_cast<uint8_t>((19595u * r + 38470u * g + 7471u * b + 32768u) >> 16);
}

// Rows of packed pixels (channels next to one another), with the layout known
// to the compiler, which can then vectorise the row.
template <int Channels, int Red, int Blue>
void luma_row(const uint8_t *p, uint8_t *dst, py::ssize_t cols) {
    for (py::ssize_t x = 0; x < cols; ++x, p += Channels) dst[x] = luma601(p[Red], p[1], p[Blue]);
}

py::array luma(const py::handle &image, int red, int blue) {
    Py_buffer view;
    if (PyObject_GetBuffer(image.ptr(), &view, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
        PyErr_Clear();
        throw py::value_error("the image must be a numpy array of uint8, not " + describe(image));
    }
    struct Release {
        Py_buffer *v;
        ~Release() { PyBuffer_Release(v); }
    } release{&view};
    const bool bytes = view.itemsize == 1 && view.format != nullptr && std::strchr(view.format, 'B') != nullptr &&
                       std::strlen(view.format) <= 2;
    if (!bytes || (view.ndim != 2 && view.ndim != 3) || (view.ndim == 3 && view.shape[2] < 3))
        throw py::value_error("the image must be rows x columns (luma) or rows x columns x 3 or 4 (colour) uint8, "
                              "not " + describe(image));
    const py::ssize_t rows = view.shape[0], cols = view.shape[1];
    py::array_t<uint8_t> out({rows, cols});
    uint8_t *o = out.mutable_data();
    const auto *base = static_cast<const uint8_t *>(view.buf);
    const py::ssize_t sy = view.strides[0], sx = view.strides[1], sc = view.ndim == 3 ? view.strides[2] : 0;
    {
        py::gil_scoped_release released;
        for (py::ssize_t y = 0; y < rows; ++y) {
            const uint8_t *row = base + y * sy;
            uint8_t *dst = o + y * cols;
            if (view.ndim == 2) {
                for (py::ssize_t x = 0; x < cols; ++x) dst[x] = row[x * sx];
                continue;
            }
            if (sc == 1 && (sx == 3 || sx == 4)) {
                if (sx == 3)
                    red == 2 ? luma_row<3, 2, 0>(row, dst, cols) : luma_row<3, 0, 2>(row, dst, cols);
                else
                    red == 2 ? luma_row<4, 2, 0>(row, dst, cols) : luma_row<4, 0, 2>(row, dst, cols);
                continue;
            }
            for (py::ssize_t x = 0; x < cols; ++x) {
                const uint8_t *p = row + x * sx;
                dst[x] = luma601(p[red * sc], p[sc], p[blue * sc]);
            }
        }
    }
    return std::move(out);
}

// ---- the context -------------------------------------------------------------------

// The library's context and what keeps it valid. Views of its buffers hold a
// reference to this state, so the context outlives them: closing a context
// whose buffers are still viewed destroys it only when the last view goes,
// and configuring it again (which replaces the buffers) is refused meanwhile.
struct State {
    s3d_context_t *ctx = nullptr;
    bool closed = false;
    bool configured = false;
    int views = 0;  // live views of the buffers
    int runs = 0;   // runs in progress (on other threads, GIL released)

    ~State() {
        if (ctx != nullptr) s3d_destroy(ctx);
    }
};

class Context {
public:
    Context() : state_(std::make_shared<State>()) {
        FlushLog flush;
        check(s3d_create(&state_->ctx), "s3d_create");
    }

    void close() {
        if (state_->closed) return;
        if (state_->runs > 0) raise_status(S3D_ERROR_INVALID_STATE, "s3d_destroy", "a run is in progress");
        state_->closed = true;
        state_->configured = false;
        if (state_->views == 0) {
            FlushLog flush;
            const s3d_status_t status = s3d_destroy(state_->ctx);
            if (status == S3D_SUCCESS) state_->ctx = nullptr;
        }
        // Otherwise the last view's release destroys the context.
    }

    bool closed() const { return state_->closed; }
    bool configured() const { return state_->configured && !state_->closed; }
    bool running() const { return state_->runs > 0; }

    void configure(uint32_t width, uint32_t height, bool full_height, const py::array_t<float> &left,
                   const py::array_t<float> &right, int search_neg, int search_pos) {
        s3d_context_t *ctx = idle("s3d_config");
        no_views("configure");
        if (left.size() != 12 || right.size() != 12 || !(left.flags() & py::array::c_style) ||
            !(right.flags() & py::array::c_style))
            throw py::value_error("the projections must be 3 x 4 matrices (12 single-precision values)");
        // The search extents have no setter: configuration copies them from
        // the defaults, like the tunables, which are set again afterwards.
        const s3d_params_t saved = s3d_default_params;
        if (search_neg >= 0) s3d_default_params.search_range_neg = static_cast<uint16_t>(search_neg);
        if (search_pos >= 0) s3d_default_params.search_range_pos = static_cast<uint16_t>(search_pos);
        const s3d_config_t config{width, height, full_height ? 1u : 0u, left.data(), right.data()};
        s3d_status_t status;
        {
            FlushLog flush;
            status = s3d_config(ctx, &config);
        }
        s3d_default_params = saved;
        if (status == S3D_SUCCESS) state_->configured = true;
        if (status == S3D_ERROR_NO_MEMORY) state_->configured = false;
        check(status, "s3d_config");
    }

    void release_buffers() {
        s3d_context_t *ctx = idle("s3d_free_internal_buffers");
        no_views("release_buffers");
        s3d_free_internal_buffers(ctx);
        state_->configured = false;
    }

    void set_display_angle_of_view(uint32_t degrees) {
        tune(s3d_set_display_angle_of_view(idle("s3d_set_display_angle_of_view"), degrees),
             "s3d_set_display_angle_of_view");
    }
    void set_display_distance(float v) {
        tune(s3d_set_display_distance(idle("s3d_set_display_distance"), v), "s3d_set_display_distance");
    }
    void set_acceptable_angular_disparity(float v) {
        tune(s3d_set_acceptable_angular_disparity(idle("s3d_set_acceptable_angular_disparity"), v),
             "s3d_set_acceptable_angular_disparity");
    }
    void set_convergence_lpf_weight(float v) {
        tune(s3d_set_convergence_lpf_weight(idle("s3d_set_convergence_lpf_weight"), v),
             "s3d_set_convergence_lpf_weight");
    }
    void adjust_3d_effect(float v) { tune(s3d_adjust_3d_effect(idle("s3d_adjust_3d_effect"), v), "s3d_adjust_3d_effect"); }
    void set_window(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
        const s3d_window_t w{x, y, width, height};
        tune(s3d_set_active_analysis_window(idle("s3d_set_active_analysis_window"), &w),
             "s3d_set_active_analysis_window");
    }
    void reset_history() { tune(s3d_reset_history(idle("s3d_reset_history")), "s3d_reset_history"); }

    py::tuple run(const py::handle &left, const py::handle &right) {
        s3d_context_t *ctx = open("s3d_run_convergence");
        if (!state_->configured)
            raise_status(S3D_ERROR_INVALID_STATE, "s3d_run_convergence", "the context is not configured");
        const Plane l = plane("left", left, ctx->input_width, ctx->input_height);
        const Plane r = plane("right", right, ctx->input_width, ctx->input_height);
        uint32_t range_state = 0;
        float shift = 0, ratio = 0;
        s3d_status_t status;
        {
            FlushLog flush;
            // The state keeps the context alive should this object go while
            // the GIL is released.
            const std::shared_ptr<State> keep = state_;
            ++keep->runs;
            {
                py::gil_scoped_release released;
                status = s3d_run_convergence(ctx, l.pixels, l.stride, r.pixels, r.stride, &range_state, &shift,
                                             &ratio);
            }
            --keep->runs;
        }
        check(status, "s3d_run_convergence");
        return py::make_tuple(range_state, shift, ratio);
    }

    // True when a run was asked to stop, false when none was in progress.
    bool abort() {
        if (state_->closed || state_->ctx == nullptr) return false;
        const s3d_status_t status = s3d_abort(state_->ctx);
        if (status == S3D_ERROR_NOT_RUNNING) return false;
        check(status, "s3d_abort");
        return true;
    }

    // ---- what the context holds ----

    py::dict settings() {
        const s3d_context_t *c = quiet("settings");
        py::dict d;
        d["search_range_neg"] = c->search_range_neg;
        d["search_range_pos"] = c->search_range_pos;
        d["display_angle_of_view"] = c->display_angle_of_view;
        d["display_distance"] = c->display_distance;
        d["acceptable_angular_disparity"] = c->acceptable_angular_disparity;
        d["convergence_lpf_weight"] = c->convergence_lpf_weight;
        d["adjust_3d_effect"] = c->adjust_3d_effect;
        d["input_width"] = c->input_width;
        d["input_height"] = c->input_height;
        d["analysis_width"] = c->analysis_width;
        d["analysis_height"] = c->analysis_height;
        d["full_height"] = c->full_height != 0;
        d["window"] = py::make_tuple(c->window.x, c->window.y, c->window.width, c->window.height);
        d["histogram_bins"] = c->histogram_bins;
        return d;
    }

    py::tuple estimate() {
        const s3d_context_t *c = quiet("estimate");
        // Pixels as the library reports them: 1/8-pixel values over 8, in
        // single precision.
        const float scale = static_cast<float>(c->subpixel_scale == 0 ? 8 : c->subpixel_scale);
        const float limit = static_cast<float>(s3d_get_max_disparity(c)) / scale;
        return py::make_tuple(c->range_state, c->shift / scale, c->depth_ratio, c->prev_range / scale, limit);
    }

    // The first and last non-empty bins of the histogram the run left (the
    // trimmed one), in 1/8 pixel; None when it is empty.
    py::object kept_range() {
        const s3d_context_t *c = buffers("kept_range");
        const uint32_t bins = c->histogram_bins;
        uint32_t first = 0;
        while (first < bins && c->histogram[first] == 0) ++first;
        if (first == bins) return py::none();
        uint32_t last = bins - 1;
        while (c->histogram[last] == 0) --last;
        const int32_t low = -static_cast<int32_t>(c->search_range_neg) * static_cast<int32_t>(c->subpixel_scale);
        return py::make_tuple(static_cast<int32_t>(first) + low, static_cast<int32_t>(last) + low);
    }

    size_t key_points() {
        const s3d_context_t *c = buffers("key_points");
        const size_t n = static_cast<size_t>(c->analysis_width) * c->analysis_height;
        size_t count = 0;
        for (size_t i = 0; i < n; ++i) count += c->key_point_map[i] != 0;
        return count;
    }

    py::array histogram() {
        const s3d_context_t *c = buffers("histogram");
        return view(c->histogram, {static_cast<py::ssize_t>(c->histogram_bins)});
    }
    py::array plane_view(const char *which) {
        const s3d_context_t *c = buffers(which);
        const uint8_t *p = std::strcmp(which, "left_analysis") == 0    ? c->left_analysis
                           : std::strcmp(which, "right_rectified") == 0 ? c->right_rectified
                                                                         : c->key_point_map;
        return view(p, {static_cast<py::ssize_t>(c->analysis_height), static_cast<py::ssize_t>(c->analysis_width)});
    }

    int views() const { return state_->views; }

private:
    std::shared_ptr<State> state_;

    s3d_context_t *open(const char *function) {
        if (state_->closed || state_->ctx == nullptr)
            raise_status(S3D_ERROR_INVALID_STATE, function, "the context is closed");
        return state_->ctx;
    }
    // A run counts as in progress from before the GIL is released for it,
    // and the library only knows of it once it has started: what changes the
    // context is refused for the whole of that span, so that a configuration
    // cannot change the frame size between the test of a run's arrays and
    // the run itself.
    s3d_context_t *idle(const char *what) {
        s3d_context_t *c = open(what);
        if (state_->runs > 0) raise_status(S3D_ERROR_INVALID_STATE, what, "a run is in progress");
        return c;
    }
    // Reading the context while a run on another thread writes it would
    // read a half-written result.
    const s3d_context_t *quiet(const char *what) { return idle(what); }
    const s3d_context_t *buffers(const char *what) {
        const s3d_context_t *c = quiet(what);
        if (!state_->configured) raise_status(S3D_ERROR_INVALID_STATE, what, "the context is not configured");
        return c;
    }
    void no_views(const char *what) {
        if (state_->views > 0)
            throw py::buffer_error(std::string(what) + ": " + std::to_string(state_->views) +
                                   " view(s) of the context's buffers (histogram, planes) are still in use and "
                                   "would be left pointing at released memory; delete them first (keep "
                                   ".copy() of what you need)");
    }
    void tune(s3d_status_t status, const char *function) { check(status, function); }

    template <typename T>
    py::array view(const T *data, std::vector<py::ssize_t> shape) {
        // The capsule holds the state: released with the last view.
        auto *holder = new std::shared_ptr<State>(state_);
        ++state_->views;
        py::capsule base(holder, [](void *p) {
            auto *h = static_cast<std::shared_ptr<State> *>(p);
            State &s = **h;
            --s.views;
            if (s.closed && s.views == 0 && s.ctx != nullptr && s3d_destroy(s.ctx) == S3D_SUCCESS) s.ctx = nullptr;
            delete h;
        });
        py::array a(py::dtype::of<T>(), std::move(shape), {}, data, base);
        py::detail::array_proxy(a.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
        return a;
    }
};

} // namespace

PYBIND11_MODULE(_parvex, m) {
    m.doc() = "The parvex library's C interface for the parvex package (use the package, not this module).";

#if !defined(PARVEX_LOG_STDERR)
    __android_log_set_logger(queue_line);
    m.attr("log_routed") = true;
#else
    // Built to log to standard error: the lines cannot be taken.
    m.attr("log_routed") = false;
#endif

    m.def("version", [] {
        float version = 0, api = 0;
        check(s3d_get_version(&version, &api), "s3d_get_version");
        return py::make_tuple(version, api);
    });
    m.def("luma", &luma, py::arg("image"), py::arg("red"), py::arg("blue"));
    m.def(
        "set_log_sink",
        [](py::object sink) {
            if (g_sink == nullptr) g_sink = new py::object();  // kept for the life of the process
            *g_sink = std::move(sink);
        },
        py::arg("sink"));
    m.def("default_params", [] {
        const s3d_params_t &d = s3d_default_params;
        py::dict p;
        p["search_range_neg"] = d.search_range_neg;
        p["search_range_pos"] = d.search_range_pos;
        p["display_angle_of_view"] = d.display_angle_of_view;
        p["display_distance"] = d.display_distance;
        p["acceptable_angular_disparity"] = d.acceptable_angular_disparity;
        p["convergence_lpf_weight"] = d.convergence_lpf_weight;
        p["adjust_3d_effect"] = d.adjust_3d_effect;
        return p;
    });

    py::class_<Context>(m, "Context")
        .def(py::init<>())
        .def("close", &Context::close)
        .def_property_readonly("closed", &Context::closed)
        .def_property_readonly("configured", &Context::configured)
        .def_property_readonly("running", &Context::running)
        .def("configure", &Context::configure, py::arg("width"), py::arg("height"), py::arg("full_height"),
             py::arg("left"), py::arg("right"), py::arg("search_neg"), py::arg("search_pos"))
        .def("release_buffers", &Context::release_buffers)
        .def("set_display_angle_of_view", &Context::set_display_angle_of_view)
        .def("set_display_distance", &Context::set_display_distance)
        .def("set_acceptable_angular_disparity", &Context::set_acceptable_angular_disparity)
        .def("set_convergence_lpf_weight", &Context::set_convergence_lpf_weight)
        .def("adjust_3d_effect", &Context::adjust_3d_effect)
        .def("set_window", &Context::set_window)
        .def("reset_history", &Context::reset_history)
        .def("run", &Context::run)
        .def("abort", &Context::abort)
        .def("settings", &Context::settings)
        .def("estimate", &Context::estimate)
        .def("kept_range", &Context::kept_range)
        .def("key_points", &Context::key_points)
        .def("histogram", &Context::histogram)
        .def("plane", &Context::plane_view)
        .def_property_readonly("views", &Context::views);
}
