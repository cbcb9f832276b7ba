// What the tool says besides its results: notes and warnings, and the words
// and numbers of its reports.
#include "messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace parvex::cli {
namespace {

// Captures every line said while it lives.
class Said {
public:
    Said() {
        set_message_sink([this](const std::string &line) { lines.push_back(line); });
        new_take();
    }
    ~Said() {
        set_message_sink({});
        set_quiet(false);
        new_take();
    }
    std::vector<std::string> lines;
};

TEST(Messages, OncePerTakeAndSilencedByQuiet) {
    Said said;
    note("distortion ignored");
    warn("plain");
    EXPECT_TRUE(warn_once("limit", "matches at the limit"));
    EXPECT_FALSE(warn_once("limit", "matches at the limit, again"));
    EXPECT_TRUE(note_once("few", "few"));
    EXPECT_FALSE(note_once("few", "few"));
    EXPECT_TRUE(warn_once("other", "another key speaks"));
    new_take();
    EXPECT_TRUE(warn_once("limit", "a new take says it again"));
    EXPECT_EQ(said.lines, (std::vector<std::string>{"parvex: note: distortion ignored\n", "parvex: warning: plain\n",
                                                    "parvex: warning: matches at the limit\n",
                                                    "parvex: note: few\n",
                                                    "parvex: warning: another key speaks\n",
                                                    "parvex: warning: a new take says it again\n"}));

    said.lines.clear();
    set_quiet(true);
    note("n");
    warn("w");
    EXPECT_TRUE(warn_once("quiet", "w"));  // counted, though not shown
    EXPECT_FALSE(warn_once("quiet", "w"));
    progress("frame 1 of 2");
    EXPECT_FALSE(progress_shown());
    EXPECT_TRUE(said.lines.empty());
}

} // namespace
} // namespace parvex::cli
