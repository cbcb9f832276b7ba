// Notes, warnings and the progress line on standard error.
//
// Every line the tool says about a run, as opposed to its results, goes
// through here, so that --quiet silences all of them in one place and no
// message lands in the middle of a progress line. A condition that repeats
// frame after frame (matches at a search limit, too few disparities) is said
// once per take with warn_once().
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace parvex::cli {

// --quiet: notes and warnings are dropped, and no progress line is drawn.
void set_quiet(bool quiet);
bool quiet();

// "parvex: note: TEXT" and "parvex: warning: TEXT", one line each.
void note(const std::string &text);
void warn(const std::string &text);

// "parvex: TEXT": a closing line such as a sequence's summary, silenced by
// --quiet like the rest.
void summary(const std::string &text);

// The same, said only the first time `key` is given in a take; true when
// the message went out (or would have, under --quiet).
bool note_once(const std::string &key, const std::string &text);
bool warn_once(const std::string &key, const std::string &text);
// A new take: every key may speak again.
void new_take();

// A progress line, redrawn in place on a terminal (standard error only, and
// only when it is a terminal) at most 10 times a second: a line given sooner
// is dropped unless it is `final` (the last state of the run). Cleared by
// progress_done() and before any note or warning.
void progress(const std::string &line, bool final = false);
// The frames of a take done so far, for the line a signal leaves:
// "parvex: interrupted after frame N" (said by say_interrupted(), which is
// async-signal-safe, once a take has started; nothing before).
void frames_done(uint64_t frames);
void say_interrupted();
// SIGINT, SIGTERM and SIGHUP wait while one lives: a frame's result line
// and frames_done() for it go out together, so the count a signal reports
// is that of the whole lines on standard output.
class SignalsHeld {
public:
    SignalsHeld();
    ~SignalsHeld();
    SignalsHeld(const SignalsHeld &) = delete;
    SignalsHeld &operator=(const SignalsHeld &) = delete;
};
void progress_done();
bool progress_shown();

// Notes and warnings said on this thread while `kept` is set are kept
// there, in order, instead of going out (nullptr: they go out again);
// say_kept() sends them out later from the thread that writes the run's
// lines, where they belong among them. For a thread that reads ahead; the
// *_once() forms are not for it.
struct KeptMessage {
    std::string kind, text;
};
void keep_messages_here(std::vector<KeptMessage> *kept);
void say_kept(const std::vector<KeptMessage> &kept);

// Where the lines go (default: standard error). Tests capture them; an
// empty function restores the default.
void set_message_sink(std::function<void(const std::string &line)> sink);

} // namespace parvex::cli
