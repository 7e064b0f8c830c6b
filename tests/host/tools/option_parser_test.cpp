// The commands' one option parser, on a small table: what each form of an
// option hands the command, where the options end, and each usage error's
// line.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "option-parser.h"
#include "stderr_pipe.h"

namespace {

using ox_tool::option_row;

// Word lists go through parse(), which builds an argv, lets take() write down each option, and
// returns the result, the end index and the captured stderr for comparison. The ids appear as
// digits in that record, 0 for help up to 3 for name, so reordering them changes the expected
// strings. The same rows also feed the check of the help text's columns.
enum { OPT_HELP, OPT_VERBOSE, OPT_OUT, OPT_NAME };

// A null value name marks an option that takes no value, and a 0 letter one without a short form.
const option_row rows[] = {
    {OPT_HELP, "help", 'h', nullptr, "show this help"},
    {OPT_VERBOSE, "verbose", 'v', nullptr, "log more"},
    {OPT_OUT, "out", 'o', "FILE", "write to FILE"},
    {OPT_NAME, "name", 0, "NAME", "the name"},
};

struct taken {
    std::string seen; // "id=value;" for each option taken
};

// Returning -1 lets the parser go on. A missing value is written as "-", which keeps it apart from
// an empty one: "1=-;" against "2=;".
int take(void *data, const option_row &o, const char *value) {
    auto *t = static_cast<taken *>(data);
    t->seen += std::to_string(o.id) + "=" + (value ? value : "-") + ";";
    return o.id == OPT_HELP ? 0 : -1; // --help ends the command with 0
}

struct outcome {
    int result;
    int index;
    std::string seen, err;
};

outcome parse(std::vector<std::string> words) {
    // Takes the place of argv[0], so indexes count from 1 for the first word of a case.
    words.insert(words.begin(), "prog");
    std::vector<char *> argv;
    // These pointers lead into words, which must not change from here on.
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    taken t;
    const ox_tool::option_parser p{"prog", rows, std::size(rows), take, &t};
    int index = 0;
    stderr_pipe err;
    err.start_reading();
    int r = ox_tool::parse_options(p, int(words.size()), argv.data(), &index);
    return {r, index, t.seen, err.finish()};
}

// For "-vo x", v takes no value and o takes the next word: the record is "1=-;2=x;" and the index
// 3, past prog, -vo and x.
TEST(OptionParser, EachFormHandsTheOptionAndItsValue) {
    const struct {
        std::vector<std::string> words;
        std::string seen;
        int index; // the first word after the options
    } cases[] = {
        {{"--out=a.wav", "mod"}, "2=a.wav;", 2},
        {{"--out", "a.wav", "mod"}, "2=a.wav;", 3},
        {{"--out="}, "2=;", 2}, // an empty value is the command's to judge
        {{"-vv", "-o", "x", "mod"}, "1=-;1=-;2=x;", 4},
        {{"-vo", "x"}, "1=-;2=x;", 3},
        {{"--", "--out", "x"}, "", 2},
        {{"-", "--out"}, "", 1}, // "-" is a word, not an option
        {{"mod", "--out", "x"}, "", 1},
        {{"--name", "--out"}, "3=--out;", 3}, // a value may begin with '-'
        {{}, "", 1},
    };
    for (const auto &c : cases) {
        outcome o = parse(c.words);
        SCOPED_TRACE(testing::PrintToString(c.words));
        EXPECT_EQ(o.result, -1) << o.err;
        EXPECT_EQ(o.seen, c.seen);
        EXPECT_EQ(o.index, c.index);
        EXPECT_EQ(o.err, "");
    }
    // a command's own status ends the reading there
    outcome help = parse({"-v", "--help", "--bogus"});
    EXPECT_EQ(help.result, 0);
    EXPECT_EQ(help.seen, "1=-;0=-;");
}

// In "-ov x" the o is not the last letter, so neither "v" nor "x" becomes its value, unlike "-vo
// x" above.
TEST(OptionParser, UsageErrorsSayWhatIsWrongInOneLine) {
    const struct {
        std::vector<std::string> words;
        std::string err;
    } cases[] = {
        {{"--bogus"}, "prog: unknown option --bogus (see --help)\n"},
        {{"--verbose=1"}, "prog: option --verbose takes no value (see --help)\n"},
        {{"--out"}, "prog: option --out needs FILE (see --help)\n"},
        {{"-vx"}, "prog: unknown option -x in -vx (see --help)\n"},
        {{"-ov", "x"}, "prog: option -o needs FILE (see --help)\n"},
        {{"-o"}, "prog: option -o needs FILE (see --help)\n"},
    };
    for (const auto &c : cases) {
        outcome o = parse(c.words);
        SCOPED_TRACE(testing::PrintToString(c.words));
        EXPECT_EQ(o.result, ox_tool::exit_usage);
        EXPECT_EQ(o.err, c.err);
    }
}

// The left part is padded so that each description starts after 19 characters; the longest, for
// --name NAME, leaves two spaces.
TEST(OptionParser, HelpListsEveryRowInItsColumns) {
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    ASSERT_NE(out, nullptr);
    ox_tool::print_options(out, rows, std::size(rows), 16);
    // open_memstream sets text and size reliably only after a flush or close; the buffer is then
    // the caller's to free.
    fclose(out);
    EXPECT_EQ(std::string(text, size), "  -h, --help       show this help\n"
                                       "  -v, --verbose    log more\n"
                                       "  -o, --out FILE   write to FILE\n"
                                       "      --name NAME  the name\n");
    free(text);
}

} // namespace
