// The ostrel sink loaded by the host's loader: arguments and stream
// properties, the settled format and its offer, every failure of the entry,
// the core connection and teardown, the order of the entry's and the
// teardown's steps and the event tables as the host sees them, and the sink
// stream's callbacks.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_spy.h"
#include "sink_test_util.h"

#include "kel/param/audio/raw-utils.h"
#include "kel/param/audio/raw.h"
#include "kel/param/param.h"
#include "kel/pod/builder.h"

using namespace sink_test;

namespace {

// A marker, not a value to look for. expect_prop recognises it by its address, so a table entry
// has to use this constant itself; writing the same text out as a literal is not a reliable
// substitute.
constexpr const char *DEFAULT_NAME = "<default name>";

// Rebuilds the name the module gives itself from this process's id and the id of the module's
// global. It asks the live module for that id, so call it before ox_impl_module_destroy.
std::string default_name(ox_impl_module *m) {
    return "ostrel-sink-" + std::to_string(getpid()) + "-" +
           std::to_string(ox_global_get_id(ox_impl_module_get_global(m)));
}

// Copies the dictionary into a map, so the tests look keys up without caring about their order and
// the result outlives the stream or module it came from. A null value becomes the text "(null)",
// which keeps it apart from an absent key. Should a key occur twice, the later value wins.
std::map<std::string, std::string> items(const ox_properties *props) {
    std::map<std::string, std::string> out;
    for (uint32_t i = 0; i < props->dict.n_items; i++) {
        const kel_dict_item &it = props->dict.items[i];
        out[it.key] = it.value != nullptr ? it.value : "(null)";
    }
    return out;
}

// One key of the stream's properties as the cases give it: `want` null means
// absent, DEFAULT_NAME the instance's default name `def`.
void expect_prop(const std::map<std::string, std::string> &props, const char *key, const char *want,
                 const std::string &def) {
    // Two optionals keep "absent" apart from "present but empty". With `want` null and no such key
    // both stay unset and compare equal; with `want` null and the key held as "", the check fails.
    std::optional<std::string> got, expect;
    if (auto it = props.find(key); it != props.end()) got = it->second;
    // This compares pointers, not characters, which is enough for the marker and leaves a real
    // value that happens to read the same alone.
    if (want != nullptr) expect = want == DEFAULT_NAME ? def : want;
    EXPECT_EQ(got, expect) << key;
}

// The bytes kel's builder writes for a description: what the offer must be.
std::vector<uint8_t> expected_offer(uint32_t format, uint32_t rate, uint32_t channels,
                                    const std::vector<uint32_t> &position) {
    // Zeroed first, so positions past the given list stay 0 and cannot bring stray stack bytes
    // into the byte comparison.
    kel_audio_info_raw info{};
    info.format = format;
    info.rate = rate;
    info.channels = channels;
    // An empty list means the offer carries no channel map. For six channels without positions the
    // flag is set; for { FL, FR } the flags are 0 and the loop below fills two positions.
    info.flags = position.empty() ? KEL_AUDIO_FLAG_NO_POSITION : 0;
    for (size_t i = 0; i < position.size(); i++)
        info.position[i] = position[i];
    uint8_t buf[1024];
    kel_pod_builder b;
    kel_pod_builder_init(&b, buf, sizeof(buf));
    kel_pod *pod = kel_format_audio_raw_build(&b, KEL_PARAM_EnumFormat, &info);
    EXPECT_NE(pod, nullptr);
    // The builder's offset is the number of bytes it has written, so the unused rest of `buf`
    // stays out. The bytes are copied because `buf` ends with this call.
    return std::vector<uint8_t>(buf, buf + b.state.offset);
}

// The stream's offer as plain bytes, to be compared with expected_offer. A pod's size field counts
// the body alone, so the header is added to it. A stream without an offer gives an empty vector,
// which cannot equal the bytes of a description that was built.
std::vector<uint8_t> offer_bytes(ox_stream *stream) {
    const kel_pod *pod = ox_control_stream_get_offer(stream);
    if (pod == nullptr) return {};
    auto *p = reinterpret_cast<const uint8_t *>(pod);
    return std::vector<uint8_t>(p, p + sizeof(kel_pod) + pod->size);
}

// Short names that let the tables below spell a channel map the way the argument strings do.
constexpr uint32_t FL = KEL_AUDIO_CHANNEL_FL, FR = KEL_AUDIO_CHANNEL_FR, FC = KEL_AUDIO_CHANNEL_FC,
                   LFE = KEL_AUDIO_CHANNEL_LFE, SL = KEL_AUDIO_CHANNEL_SL,
                   SR = KEL_AUDIO_CHANNEL_SR;

} // namespace

// ---------------------------------------------------------------------------
// Arguments, stream properties, the settled description and the offer.

struct props_case {
    const char *name;
    // Handed to the loader as it stands, so the "absent" case passes a null pointer and the
    // "empty" case an empty string; both must settle on the same defaults.
    const char *args; // null: no argument string at all
    // Keys expected in the stream's properties (DEFAULT_NAME stands for
    // "ostrel-sink-<pid>-<global id>"); a null value means the key must be
    // absent.
    std::vector<std::pair<const char *, const char *>> stream;
    // Works by comparing the number of keys after each listed one has been checked. A null entry
    // in `stream` would count towards that number although its key is absent, so an exact case may
    // list present keys only.
    bool exact; // the stream properties hold exactly the keys listed
    // What the module must settle on after defaults, clamping and the channel map. The test never
    // reads these from the properties; it builds the expected offer from them.
    uint32_t format, rate, channels;
    std::vector<uint32_t> position; // empty: no channel map
};

// What a load without arguments must leave on the stream. Name and description share one default,
// so both entries carry the marker and resolve to the same string.
const std::vector<std::pair<const char *, const char *>> defaults4 = {
    {"node.virtual", "true"},
    {"media.class", "Audio/Sink"},
    {"node.name", DEFAULT_NAME},
    {"node.description", DEFAULT_NAME},
};

// Most cases turn on which source wins. In "stream.props wins over the top level" the name becomes
// "inner" but the description stays "top", because the description's default is taken from the
// top-level name before stream.props is applied. A channel map overrides a count: audio.channels=2
// with three positions gives 3. A count of 100 without a map ends at 64. A rate or format name
// that cannot be read falls back to 48000 or S16 and does not fail the load.
const props_case props_cases[] = {
    {"empty", "", defaults4, true, KEL_AUDIO_FORMAT_S16, 48000, 2, {FL, FR}},
    {"absent", nullptr, defaults4, true, KEL_AUDIO_FORMAT_S16, 48000, 2, {FL, FR}},
    {"name only",
     "node.name=kitchen",
     {{"node.name", "kitchen"}, {"node.description", "kitchen"}},
     false,
     KEL_AUDIO_FORMAT_S16,
     48000,
     2,
     {FL, FR}},
    {"description only",
     "node.description=\"Kitchen speakers\"",
     {{"node.name", DEFAULT_NAME}, {"node.description", "Kitchen speakers"}},
     false,
     KEL_AUDIO_FORMAT_S16,
     48000,
     2,
     {FL, FR}},
    {"stream.props wins over the top level",
     "node.name=top media.class=Audio/Other stream.props={ node.name=inner }",
     {{"node.name", "inner"}, {"node.description", "top"}, {"media.class", "Audio/Other"}},
     false,
     KEL_AUDIO_FORMAT_S16,
     48000,
     2,
     {FL, FR}},
    {"format at the top level is not used",
     "audio.format=F32",
     {{"audio.format", nullptr}},
     false,
     KEL_AUDIO_FORMAT_S16,
     48000,
     2,
     {FL, FR}},
    {"format inside stream.props",
     "stream.props={ audio.format=F32 }",
     {{"audio.format", "F32"}},
     false,
     KEL_AUDIO_FORMAT_F32,
     48000,
     2,
     {FL, FR}},
    {"group and latency copied when given",
     "node.group=g1 node.latency=256/48000 remote.name=ombrix-0",
     {{"node.group", "g1"}, {"node.latency", "256/48000"}, {"remote.name", nullptr}},
     false,
     KEL_AUDIO_FORMAT_S16,
     48000,
     2,
     {FL, FR}},
    {"channels alone: no channel map",
     "audio.channels=6",
     {{"audio.channels", "6"}},
     false,
     KEL_AUDIO_FORMAT_S16,
     48000,
     6,
     {}},
    {"channels clamped to 64",
     "audio.channels=100",
     {},
     false,
     KEL_AUDIO_FORMAT_S16,
     48000,
     64,
     {}},
    {"F64 over six positions",
     "stream.props={ audio.format=F64 audio.position=[ FL FR FC LFE SL SR ] }",
     {},
     false,
     KEL_AUDIO_FORMAT_F64,
     48000,
     6,
     {FL, FR, FC, LFE, SL, SR}},
    {"positions set the channel count",
     "audio.channels=2 audio.position=[ FL FR FC ]",
     {{"audio.position", "[ FL FR FC ]"}},
     false,
     KEL_AUDIO_FORMAT_S16,
     48000,
     3,
     {FL, FR, FC}},
    {"rate",
     "audio.rate=44100",
     {{"audio.rate", "44100"}},
     false,
     KEL_AUDIO_FORMAT_S16,
     44100,
     2,
     {FL, FR}},
    {"rate inside stream.props wins",
     "audio.rate=96000 stream.props={ audio.rate=22050 }",
     {{"audio.rate", "22050"}},
     false,
     KEL_AUDIO_FORMAT_S16,
     22050,
     2,
     {FL, FR}},
    {"rate that is no number",
     "audio.rate=fast",
     {},
     false,
     KEL_AUDIO_FORMAT_S16,
     48000,
     2,
     {FL, FR}},
    {"unknown format name",
     "stream.props={ audio.format=S17 }",
     {},
     false,
     KEL_AUDIO_FORMAT_S16,
     48000,
     2,
     {FL, FR}},
    {"stream.props that does not parse is passed over",
     "node.name=n stream.props=\"{ audio.format=F32\"",
     {{"node.name", "n"}, {"audio.format", nullptr}},
     false,
     KEL_AUDIO_FORMAT_S16,
     48000,
     2,
     {FL, FR}},
    {"F32 at 44100 over six channels",
     "stream.props={ audio.format=F32 audio.rate=44100 audio.position=[ FL FR FC LFE SL SR ] }",
     {},
     false,
     KEL_AUDIO_FORMAT_F32,
     44100,
     6,
     {FL, FR, FC, LFE, SL, SR}},
};

// One host serves all the cases, so each must leave it without a stream: h.stream() in the next
// case would otherwise find the wrong instance.
TEST(OstrelSinkProperties, ArgumentsSettleStreamPropertiesAndOffer) {
    host h;
    for (const props_case &c : props_cases) {
        SCOPED_TRACE(c.name);
        ox_impl_module *m = h.load(c.args);
        ASSERT_NE(m, nullptr) << strerror(errno);
        ox_stream *s = h.stream();
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(h.stream(1), nullptr) << "one stream per instance";

        auto props = items(ox_stream_get_properties(s));
        // Taken while the module is alive, since the global id comes from it. It differs from case
        // to case, which is why the table holds a marker instead of a name.
        std::string def = default_name(m);
        for (auto &[key, want] : c.stream)
            expect_prop(props, key, want, def);
        if (c.exact) {
            // The listed keys were found above, so an equal count means that there are no others.
            EXPECT_EQ(props.size(), c.stream.size());
        }

        // Comparing whole pods checks format, rate, channel count, flags and channel map in one
        // step, and also catches a field the table does not name. A mismatch shows as differing
        // bytes, so the trace with the case's name is needed to place it.
        EXPECT_EQ(offer_bytes(s), expected_offer(c.format, c.rate, c.channels, c.position));

        ox_impl_module_destroy(m);
        // The destroy call itself must take the stream away; no drain of the main loop comes
        // before this check.
        EXPECT_EQ(h.stream(), nullptr);
    }
}

// The nine keys copied from the arguments into the stream's properties: a
// value inside stream.props is never overwritten by the copy, and the four
// keys with a default get it when neither place names them.
struct copied_key {
    const char *key;
    const char *top;      // given at the top level of the arguments
    const char *inner;    // given inside stream.props
    const char *fallback; // held when neither gives it; null: absent
};

// The values given for a key differ from one another and from its default, so the result tells
// which source it came from. For node.virtual these are "false" at the top, "0" inside
// stream.props and "true" by default. A new row has to keep this up, or a wrong winner would go
// unnoticed.
const copied_key copied_keys[] = {
    {"audio.rate", "44100", "22050", nullptr},
    {"audio.channels", "3", "4", nullptr},
    {"audio.position", "[ FL FR FC ]", "[ FL ]", nullptr},
    {"node.name", "top-name", "inner-name", DEFAULT_NAME},
    {"node.description", "top-description", "inner-description", DEFAULT_NAME},
    {"node.group", "top-group", "inner-group", nullptr},
    {"node.latency", "256/48000", "1024/48000", nullptr},
    {"node.virtual", "false", "0", "true"},
    {"media.class", "Audio/Duplex", "Stream/Input/Audio", "Audio/Sink"},
};

// Loads the module once for each pairing of a key with a place it can be given in: nine keys by
// four places, 36 loads in one host.
TEST(OstrelSinkProperties, CopiedKeysYieldToStreamProps) {
    // The enumerators index where_names, so both lists must keep the same order.
    enum where { TOP, INNER, BOTH, NEITHER };
    const char *const where_names[] = {"top level only", "stream.props only", "both", "neither"};
    host h;
    for (const copied_key &k : copied_keys) {
        for (where w : {TOP, INNER, BOTH, NEITHER}) {
            std::string args;
            // The trailing space separates this from the stream.props part. For audio.rate given
            // in both places the string is "audio.rate=44100 stream.props={ audio.rate=22050 }";
            // for NEITHER it stays empty.
            if (w == TOP || w == BOTH) args += std::string(k.key) + "=" + k.top + " ";
            if (w == INNER || w == BOTH)
                args += std::string("stream.props={ ") + k.key + "=" + k.inner + " }";
            SCOPED_TRACE(testing::Message() << k.key << ", " << where_names[w] << ": " << args);

            ox_impl_module *m = h.load(args.c_str());
            ASSERT_NE(m, nullptr) << strerror(errno);
            auto props = items(ox_stream_get_properties(h.stream()));
            // INNER and BOTH both end at the last branch, which is the rule under test: once
            // stream.props names a key, the top level no longer matters. For NEITHER the fallback
            // may be null, and expect_prop then requires the key to be absent.
            const char *want = w == TOP ? k.top : w == NEITHER ? k.fallback : k.inner;
            expect_prop(props, k.key, want, default_name(m));
            ox_impl_module_destroy(m);
        }
    }
}

// Reads back the four items the entry publishes as its last step, the "update_properties 4 items"
// line of the order tests below.
TEST(OstrelSinkProperties, PublishesModuleInformation) {
    host h;
    ox_impl_module *m = h.load("");
    ASSERT_NE(m, nullptr);
    const ox_properties *info = ox_control_module_get_info(m);
    ASSERT_NE(info, nullptr);
    // A map of its own, so indexing it with a missing key yields an empty string. An item that was
    // not published then fails its comparison instead of stopping the test.
    auto got = items(info);
    EXPECT_FALSE(got["module.author"].empty());
    EXPECT_EQ(got["module.description"], "An ostrel audio sink");
    EXPECT_EQ(got["module.version"], "1.5.0");
    // The adjacent literals join into one string, compared character for character, so any change
    // to the module's usage text has to be made here as well.
    EXPECT_EQ(got["module.usage"],
              "( node.latency=<latency as fraction> ) ( node.name=<name of the nodes> ) "
              "( node.description=<description of the nodes> ) ( audio.format=<format, "
              "default:S16> ) ( audio.rate=<sample rate, default: 48000> ) ( "
              "audio.channels=<number of channels, default:2> ) ( audio.position=<channel map, "
              "default:[ FL FR ]> ] ( stream.props=<properties> ) ");
    ox_impl_module_destroy(m);
}

TEST(OstrelSinkProperties, StreamIsNamedAndConnectedAsAnAutoLinkedInput) {
    host h;
    // Cleared before the load, so the counts and the connect arguments read below come from this
    // one instance.
    host_spy_reset();
    ox_impl_module *m = h.load("");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(host_spy_get().stream_news, 1u);
    EXPECT_EQ(host_spy_get().stream_name, "ostrel sink");
    EXPECT_EQ(host_spy_get().connect_direction, KEL_DIRECTION_INPUT);
    EXPECT_EQ(host_spy_get().connect_target, OX_ANY_TARGET);
    EXPECT_EQ(host_spy_get().connect_flags, 21u);
    EXPECT_EQ(host_spy_get().connect_n_params, 1u);
    ox_stream *s = h.stream();
    ASSERT_NE(s, nullptr);
    // The host links an auto-connected stream and maps its buffers: one
    // cycle brings a buffer back.
    ox_control_run_cycles(h.context, 1);
    ox_control_stream_stats st{};
    ox_control_stream_get_stats(s, &st);
    // One buffer out and one back in a single cycle: the process callback ran and returned what it
    // took.
    EXPECT_EQ(st.dequeued, 1u);
    EXPECT_EQ(st.queued, 1u);
    ox_impl_module_destroy(m);
}

// The line is checked in two steps because it contains the record's address, which differs from
// run to run: the address is read out of the line, then the whole line is rebuilt around it and
// compared.
TEST(OstrelSinkProperties, DebugLineShowsTheArgumentsAsReceived) {
    const struct {
        const char *args;
        const char *shown;
    } cases[] = {
        {nullptr, "(null)"},
        {"", ""},
        {"node.name=x", "node.name=x"},
    };
    host h;
    set_module_level(KEL_LOG_LEVEL_DEBUG);
    for (auto &c : cases) {
        SCOPED_TRACE(c.shown);
        // A fresh capture for each case, started before the load, since the line is written during
        // the entry and must come first.
        log_capture log;
        ox_impl_module *m = h.load(c.args);
        ASSERT_NE(m, nullptr);
        auto lines = log.module_lines();
        ASSERT_GE(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, 'D');
        void *p = nullptr;
        const std::string &t = lines[0].text;
        // sscanf returns 1 as soon as the address has been read, whatever follows it. The tail is
        // therefore checked only by the comparison with the rebuilt line.
        ASSERT_EQ(sscanf(t.c_str(), "module %p: new ", &p), 1) << t;
        EXPECT_NE(p, nullptr);
        char want[256];
        // For empty arguments the line ends in the space after "new"; for a null pointer the
        // module has to show "(null)", the text the table expects.
        snprintf(want, sizeof(want), "module %p: new %s", p, c.shown);
        EXPECT_EQ(t, want);
        ox_impl_module_destroy(m);
    }
}

// Follows the topic over two overlapping instances. It appears with the first load, keeps its
// address while either one lives, and is gone after the last destroy. Destroying `a` first shows
// that the instance whose load brought the topic in is not the one that holds it.
TEST(OstrelSinkObject, TopicLivesWhileTheObjectIsLoaded) {
    host h;
    EXPECT_EQ(ox_control_log_topic_find(topic), nullptr);
    ox_impl_module *a = h.load("");
    ASSERT_NE(a, nullptr);
    const kel_log_topic *t = ox_control_log_topic_find(topic);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->topic, topic);
    ox_impl_module *b = h.load("");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(ox_control_log_topic_find(topic), t) << "one topic per loaded object";
    ox_impl_module_destroy(a);
    EXPECT_EQ(ox_control_log_topic_find(topic), t);
    ox_impl_module_destroy(b); // the last instance: the object is unloaded
    // The lookup must give null once the object is unloaded. The old pointer `t` is not touched
    // after that point, as the topic it named is no longer registered.
    EXPECT_EQ(ox_control_log_topic_find(topic), nullptr);
}

// Reads the dynamic symbol table of the built object with nm, leaving out the symbols it merely
// imports. A helper that loses its internal linkage shows up here as a second name.
TEST(OstrelSinkObject, ExportsOnlyTheEntryPoint) {
    std::string cmd = std::string("nm -D --defined-only ") + OSTREL_MODULE_DIR +
                      "/libombrix-module-ostrel-sink.so";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::vector<std::string> symbols;
    char line[512];
    while (fgets(line, sizeof(line), p) != nullptr) {
        char type = 0;
        char name[256];
        // A line reads "address type name". The address is skipped and does not count, so 2 means
        // that type and name were both found. The width of 255 leaves room in `name` for the
        // terminating zero.
        if (sscanf(line, "%*s %c %255s", &type, name) == 2) symbols.push_back(name);
    }
    // Checked before the symbols: if nm is missing or cannot read the file, the failure names the
    // command and does not pass for an empty export list.
    ASSERT_EQ(pclose(p), 0) << cmd;
    EXPECT_EQ(symbols, std::vector<std::string>{"ombrix__module_init"});
}

// ---------------------------------------------------------------------------
// Every way the entry can fail: its result, its one message, and nothing of
// the instance left behind.

struct failure_case {
    const char *name;
    // Decides whether the DEBUG line is expected, since the module announces itself only once it
    // has a record.
    bool record;      // the instance record exists when it fails
    // Makes the host run with context.core=false, so the entry has to connect by itself and has
    // one thing more to undo when a later step fails.
    bool own_core;    // the context has no core: the module opens one
    const char *args; // argument string
    // Sets up the injected failure just before the load; null where the arguments or the missing
    // core are enough to bring it about. It is a plain function pointer, so the lambdas in the
    // table cannot capture anything.
    void (*arrange)();
    int result;          // the entry's negative errno value
    const char *message; // the module's one ERROR line, or null for none
};

// The cases follow the order of the entry's steps: record, argument set, stream set, format, core,
// stream, connection. Each later step fails with more already acquired. The injected errno values
// vary, ENOMEM in one place and EMFILE or EIO in another, so an entry that returned a fixed code
// would be caught. The messages hold the C library's English error texts.
const failure_case failure_cases[] = {
    {"record allocation", false, false, "", [] { host_spy_fail_module_calloc(ENOMEM); }, -ENOMEM,
     nullptr},
    {"argument properties", true, false, "",
     [] { host_spy_fail_module_call(OX_CONTROL_PROPERTIES_NEW_STRING, ENOMEM); }, -ENOMEM,
     "can't create properties: Cannot allocate memory"},
    {"argument text that does not parse", true, false, "node.name={", nullptr, -EINVAL,
     "can't create properties: Invalid argument"},
    {"stream properties", true, false, "",
     [] { host_spy_fail_module_call(OX_CONTROL_PROPERTIES_NEW, EMFILE); }, -EMFILE,
     "can't create properties: Too many open files"},
    {"format U16BE", true, false, "stream.props={ audio.format=U16BE }", nullptr, -EINVAL,
     "can't parse audio format"},
    {"format U24BE", true, false, "stream.props={ audio.format=U24BE }", nullptr, -EINVAL,
     "can't parse audio format"},
    {"format U24_32LE", true, false, "stream.props={ audio.format=U24_32LE }", nullptr, -EINVAL,
     "can't parse audio format"},
    {"format S20LE", true, false, "stream.props={ audio.format=S20LE }", nullptr, -EINVAL,
     "can't parse audio format"},
    {"format S16P", true, false, "stream.props={ audio.format=S16P }", nullptr, -EINVAL,
     "can't parse audio format"},
    {"format ENCODED", true, false, "stream.props={ audio.format=ENCODED }", nullptr, -EINVAL,
     "can't parse audio format"},
    {"opening the core", true, true, "",
     [] { host_spy_fail_module_call(OX_CONTROL_CONTEXT_CONNECT, EHOSTUNREACH); }, -EHOSTUNREACH,
     "can't connect: No route to host"},
    {"no such remote", true, true, "remote.name=elsewhere", nullptr, -ECONNREFUSED,
     "can't connect: Connection refused"},
    {"stream creation", true, false, "",
     [] { host_spy_fail_module_call(OX_CONTROL_STREAM_NEW, ENOMEM); }, -ENOMEM, nullptr},
    {"stream creation on an opened core", true, true, "",
     [] { host_spy_fail_module_call(OX_CONTROL_STREAM_NEW, ENOSPC); }, -ENOSPC, nullptr},
    {"stream connection", true, false, "",
     [] { host_spy_fail_module_call(OX_CONTROL_STREAM_CONNECT, EIO); }, -EIO, nullptr},
    {"stream connection on an opened core", true, true, "",
     [] { host_spy_fail_module_call(OX_CONTROL_STREAM_CONNECT, EBUSY); }, -EBUSY, nullptr},
};

// Each case gets a host of its own, because whether the context has a core is settled when the
// host is made.
TEST(OstrelSinkFailures, EveryFailureReportsAndReleasesEverything) {
    for (const failure_case &c : failure_cases) {
        SCOPED_TRACE(c.name);
        host h(c.own_core ? extra_props{{"context.core", "false"}} : extra_props{});
        // Confirms the arrangement before relying on it: a case meant to open its own core must
        // start without one, and the others must have one to share.
        ASSERT_EQ(h.own_core() == nullptr, c.own_core);
        set_module_level(KEL_LOG_LEVEL_DEBUG);
        // Taken with the host complete and nothing loaded, so the context's own objects are in the
        // baseline and only leftovers of the failed entry can change it.
        ox_control_counts before = counts();
        host_spy_reset();
        log_capture log;
        if (c.arrange != nullptr) c.arrange();

        // Cleared so that a value left by earlier calls cannot pass for the entry's result, and
        // saved right after the load, before the calls below can change it.
        errno = 0;
        ox_impl_module *m = h.load(c.args);
        int err = errno;
        host_spy_fail_module_calloc(0);
        ox_control_reset();
        EXPECT_EQ(m, nullptr);
        // The loader reports failure as a null module with a positive errno, while the table holds
        // the entry's negative result: ENOMEM read here must match -ENOMEM there.
        EXPECT_EQ(-err, c.result) << strerror(err);

        // Some of the clean-up may wait for the main loop, so the loop is run dry before the
        // counts are compared.
        h.drain();
        EXPECT_EQ(counts(), before);

        // The module's lines: its DEBUG line once the record exists, then
        // the failure's one ERROR line when it has one.
        std::vector<std::string> errors;
        size_t debug = 0;
        for (auto &l : log.module_lines()) {
            if (l.level == 'E')
                errors.push_back(l.text);
            else if (l.level == 'D')
                debug++;
        }
        // No DEBUG line when the record could not be allocated, one in the other cases, including
        // those that fail right after it.
        EXPECT_EQ(debug, c.record ? 1u : 0u);
        if (c.message == nullptr) {
            // The streamed text is evaluated only when the check fails, that is when there is a
            // first error, so front() is not called on an empty vector.
            EXPECT_TRUE(errors.empty()) << errors.front();
        } else {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0], c.message);
        }
        // An opened core is closed again whatever failed after it.
        host_spy_record spy = host_spy_get();
        if (spy.connected_core != nullptr) {
            // Exactly one disconnect: none would leak the connection, and two would close it
            // twice. Cases in which no core was opened do not come here and rest on the counts
            // above.
            EXPECT_EQ(spy.disconnects, 1u);
        }
    }
}

TEST(OstrelSinkFailures, RecordAllocationFailureTouchesNothing) {
    host h;
    log_capture log;
    set_module_level(KEL_LOG_LEVEL_TRACE);
    ox_control_counts before = counts();
    host_spy_fail_module_calloc(ENOMEM);
    EXPECT_EQ(h.load("node.name=x"), nullptr);
    // Shows that the null module came from the refused allocation and not from some other failure
    // of the load, which would leave the remaining checks without meaning.
    EXPECT_TRUE(host_spy_calloc_failed());
    host_spy_fail_module_calloc(0);
    EXPECT_EQ(counts(), before);
    // Holds at TRACE level, where nothing the module logs is held back: before it has a record it
    // says nothing.
    EXPECT_TRUE(log.module_lines().empty());
}

// ---------------------------------------------------------------------------
// The core connection and teardown.

TEST(OstrelSinkCore, SharedCoreIsReusedAndLeftAloneWithItsListenersRemoved) {
    host h;
    ox_core *core = h.own_core();
    ASSERT_NE(core, nullptr);
    set_module_level(KEL_LOG_LEVEL_ERROR);
    ox_control_counts before = counts();
    host_spy_reset();

    // The failure table shows that this remote refuses a connection when the module opens its own
    // core. The load can succeed here only if the module takes the shared core and does not try to
    // connect.
    ox_impl_module *m = h.load("remote.name=elsewhere");
    ASSERT_NE(m, nullptr) << "a shared core makes remote.name irrelevant";
    EXPECT_EQ(counts().cores, before.cores);
    EXPECT_EQ(host_spy_get().connects, 0u);

    ox_impl_module_destroy(m);
    h.drain();
    EXPECT_EQ(counts(), before);
    EXPECT_EQ(host_spy_get().disconnects, 0u);

    // The core lives on; its events must not reach the freed instance
    // (AddressSanitizer reports it if a listener stayed behind).
    log_capture log;
    // A broken pipe on the core's own id is the event that makes a live instance log an ERROR line
    // and ask for its destruction. Sent after the teardown it must do neither, and both are
    // checked below.
    ox_control_core_error(core, OX_CORE_OBJECT_ID, 1, -EPIPE, "after the module");
    h.drain();
    EXPECT_TRUE(log.module_lines().empty());
    EXPECT_EQ(host_spy_get().schedule_destroys, 0u);
}

// The counterpart of the shared case: the core the module opened adds one to the count while it
// lives, and the teardown brings the count back with a single disconnect.
TEST(OstrelSinkCore, OpenedCoreIsClosedAtTeardown) {
    const struct {
        const char *args;
        const char *remote; // "remote.name" of the connection's property set
    } cases[] = {
        {"", "(absent)"},
        {"remote.name=ombrix-0", "ombrix-0"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.args);
        host h(extra_props{{"context.core", "false"}});
        ASSERT_EQ(h.own_core(), nullptr);
        ox_control_counts before = counts();
        host_spy_reset();

        ox_impl_module *m = h.load(c.args);
        ASSERT_NE(m, nullptr) << strerror(errno);
        host_spy_record spy = host_spy_get();
        EXPECT_EQ(spy.connects, 1u);
        // Without the argument the spy reports "(absent)"; with it, the value must arrive
        // unchanged in the property set made for the connection.
        EXPECT_EQ(spy.connect_remote, c.remote);
        EXPECT_NE(spy.connected_core, nullptr);
        EXPECT_EQ(counts().cores, before.cores + 1);

        ox_impl_module_destroy(m);
        h.drain();
        EXPECT_EQ(host_spy_get().disconnects, 1u);
        EXPECT_EQ(counts(), before);
    }
}

struct core_error_case {
    const char *name;
    // The object the error is reported on. Together with `res` it decides the instance's fate: id
    // 0 with -EPIPE ends it, and neither is enough alone.
    uint32_t id;
    int seq;
    int res;
    // The module's log level for the case. The silent rows repeat two errors with logging off, so
    // ending the instance cannot depend on the line being written.
    kel_log_level level;
    const char *line; // expected ERROR line, or null for none
    bool destroyed;
};

// Each row after the first changes one part of the broken connection: another error on the core,
// or the same error on object 5. The value 0x40000000 is 1073741824 in the line and is described
// as an operation in progress, not as an unknown error, and it leaves the instance alive.
const core_error_case core_error_cases[] = {
    {"broken core connection", 0, 7, -EPIPE, KEL_LOG_LEVEL_ERROR,
     "error id:0 seq:7 res:-32 (Broken pipe): gone", true},
    {"other error on the core", 0, 8, -EINVAL, KEL_LOG_LEVEL_ERROR,
     "error id:0 seq:8 res:-22 (Invalid argument): gone", false},
    {"broken pipe on another object", 5, 9, -EPIPE, KEL_LOG_LEVEL_ERROR,
     "error id:5 seq:9 res:-32 (Broken pipe): gone", false},
    {"asynchronous sequence number", 0, 1, 0x40000000, KEL_LOG_LEVEL_ERROR,
     "error id:0 seq:1 res:1073741824 (Operation now in progress): gone", false},
    {"broken core connection, silent", 0, 7, -EPIPE, KEL_LOG_LEVEL_NONE, nullptr, true},
    {"other error, silent", 0, 8, -EINVAL, KEL_LOG_LEVEL_NONE, nullptr, false},
};

TEST(OstrelSinkCore, CoreErrorsAreLoggedAndOnlyABrokenCoreEndsTheInstance) {
    for (const core_error_case &c : core_error_cases) {
        SCOPED_TRACE(c.name);
        host h;
        set_module_level(c.level);
        ox_control_counts before = counts();
        ox_impl_module *m = h.load("");
        ASSERT_NE(m, nullptr);
        // Cleared after the load, so the count below holds nothing but what the error event
        // caused.
        host_spy_reset();
        log_capture log;

        ox_control_core_error(h.own_core(), c.id, c.seq, c.res, "gone");
        EXPECT_EQ(host_spy_get().schedule_destroys, c.destroyed ? 1u : 0u);
        auto lines = log.module_lines();
        if (c.line == nullptr) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].level, 'E');
            EXPECT_EQ(lines[0].text, c.line);
        }

        // The request is carried out later, by the main loop.
        EXPECT_EQ(counts().modules, before.modules + 1);
        h.drain();
        // After the loop has run, a destroyed instance is gone from the count and a surviving one
        // is still in it.
        EXPECT_EQ(counts().modules, before.modules + (c.destroyed ? 0 : 1));
        // A survivor has to be destroyed by hand. Where the module asked for its own end, `m` is
        // already dangling and must not be used.
        if (!c.destroyed) ox_impl_module_destroy(m);
        EXPECT_EQ(counts(), before);
    }
}

// Runs the loss of the core for both kinds of ownership. The module must end either way and must
// not disconnect a core that no longer exists.
TEST(OstrelSinkCore, LossOfTheCoreEndsTheInstanceWithoutDisconnecting) {
    for (bool own : {false, true}) {
        SCOPED_TRACE(own ? "opened core" : "shared core");
        host h(own ? extra_props{{"context.core", "false"}} : extra_props{});
        ox_control_counts before = counts();
        host_spy_reset();
        ox_impl_module *m = h.load("");
        ASSERT_NE(m, nullptr);
        // An opened core is known only to the module, so the spy supplies the pointer it recorded
        // at the connect; the shared one comes from the host.
        ox_core *core = own ? host_spy_get().connected_core : h.own_core();
        ASSERT_NE(core, nullptr);

        ox_control_core_drop(core);
        // The stream on the lost core may ask as well; repeats are harmless.
        EXPECT_GE(host_spy_get().schedule_destroys, 1u);
        EXPECT_EQ(counts().modules, before.modules + 1) << "destroyed later, not inside";
        h.drain();
        EXPECT_EQ(host_spy_get().disconnects, 0u) << "the core is gone already";
        ox_control_counts after = counts();
        if (own) {
            // The opened core was made after `before` was taken, so losing it brings the counts
            // back to where they started. The shared core was already in `before`, which is why
            // the other branch compares field by field and expects one core fewer.
            EXPECT_EQ(after, before);
        } else {
            // The context's own core is gone with whatever it held.
            EXPECT_EQ(after.modules, before.modules);
            EXPECT_EQ(after.streams, before.streams);
            EXPECT_EQ(after.buffers, before.buffers);
            EXPECT_EQ(after.cores, before.cores - 1);
        }
    }
}

// ---------------------------------------------------------------------------
// What the host sees of the entry and the teardown: the order of the
// module's calls (host_spy's trace) and the event tables it registers.

namespace {

// The trace with "<name>" standing for the default node name.
std::vector<std::string> with_name(std::vector<std::string> lines, const std::string &name) {
    // Replaces each "<name>" (6 characters) in place, searching again from the start of the line
    // until none is left. This ends as long as the name does not itself contain "<name>". The
    // lines are a copy, so the case table keeps its placeholders.
    for (std::string &l : lines)
        for (size_t at; (at = l.find("<name>")) != std::string::npos;)
            l.replace(at, 6, name);
    return lines;
}

// Puts each entry on a line of its own, so a failed comparison of traces can be read step by step.
std::string joined(const std::vector<std::string> &lines) {
    std::string s;
    for (auto &l : lines)
        s += "\n  " + l;
    return s;
}

// One load seen through the spy's trace. `entry` and `teardown` are whole sequences, compared for
// equality, so an extra call fails a case just as a missing or misplaced one does.
struct order_case {
    const char *name;
    bool own_core; // the context has no core: the module opens one
    const char *args;
    void (*arrange)();                 // injects a failure, or null
    std::vector<std::string> entry;    // the load, through the end of the entry
    // Being empty also tells the test that the load must fail, so a case that loads has to list
    // its teardown.
    std::vector<std::string> teardown; // ox_impl_module_destroy; empty when the entry fails
};

// P1 is the argument set, P2 the stream's and P3 the connection's, numbered as they are created.
// Log lines show the format string, not the finished text. In the first case no "set P2 node.name"
// appears, because stream.props already gave P2 the name "inner". Once P2 has gone to stream_new
// the module no longer frees it: the later cases show "properties_free (null)" in its place, while
// the format failure, which comes before that hand-over, frees P2 itself.
const order_case order_cases[] = {
    {"shared core",
     false,
     "node.group=g stream.props={ node.name=inner audio.rate=44100 }",
     nullptr,
     {
         "log D module %p: new %s",
         "P1 = new_string node.group=g stream.props={ node.name=inner audio.rate=44100 }",
         "P2 = new",
         // defaults go into the argument set
         "set P1 node.virtual=true",
         "set P1 media.class=Audio/Sink",
         "setf P1 node.name=<name>",
         "set P1 node.description=<name>",
         // stream.props first, then the copies of what it does not hold
         "update P2 { node.name=inner audio.rate=44100 }",
         "set P2 node.description=<name>",
         "set P2 node.group=g",
         "set P2 node.virtual=true",
         "set P2 media.class=Audio/Sink",
         "get_object Ombrix:Interface:Core -> core",
         "proxy listener",
         "core listener",
         "stream_new ostrel sink P2",
         "stream listener",
         "stream_connect",
         "module listener",
         "update_properties 4 items",
     },
     {
         "remove module listener",
         "stream_destroy",
         "remove stream listener",
         "remove core listener",
         "remove proxy listener",
         "properties_free (null)", // the stream's set went to the stream
         "properties_free P1",
         "free record",
     }},
    {"opened core",
     true,
     "",
     nullptr,
     {
         "log D module %p: new %s",
         "P1 = new_string ",
         "P2 = new",
         "set P1 node.virtual=true",
         "set P1 media.class=Audio/Sink",
         "setf P1 node.name=<name>",
         "set P1 node.description=<name>",
         "set P2 node.name=<name>",
         "set P2 node.description=<name>",
         "set P2 node.virtual=true",
         "set P2 media.class=Audio/Sink",
         "get_object Ombrix:Interface:Core -> null",
         "P3 = new remote.name=(null)",
         "connect P3 -> core",
         "proxy listener",
         "core listener",
         "stream_new ostrel sink P2",
         "stream listener",
         "stream_connect",
         "module listener",
         "update_properties 4 items",
     },
     {
         "remove module listener",
         "stream_destroy",
         "remove stream listener",
         // the proxy's destroy event, inside the disconnect
         "core_disconnect",
         "remove core listener",
         "schedule_destroy",
         "properties_free (null)",
         "properties_free P1",
         "free record",
     }},
    {"stream connection fails on an opened core",
     true,
     "",
     [] { host_spy_fail_module_call(OX_CONTROL_STREAM_CONNECT, EIO); },
     {
         "log D module %p: new %s",
         "P1 = new_string ",
         "P2 = new",
         "set P1 node.virtual=true",
         "set P1 media.class=Audio/Sink",
         "setf P1 node.name=<name>",
         "set P1 node.description=<name>",
         "set P2 node.name=<name>",
         "set P2 node.description=<name>",
         "set P2 node.virtual=true",
         "set P2 media.class=Audio/Sink",
         "get_object Ombrix:Interface:Core -> null",
         "P3 = new remote.name=(null)",
         "connect P3 -> core",
         "proxy listener",
         "core listener",
         "stream_new ostrel sink P2",
         "stream listener",
         "stream_connect",
         // no module listener: the host never calls back a failed entry
         "stream_destroy",
         "remove stream listener",
         "core_disconnect",
         "remove core listener",
         "schedule_destroy",
         "properties_free (null)",
         "properties_free P1",
         "free record",
     },
     {}},
    {"format that cannot be sized",
     false,
     "stream.props={ audio.format=S16P }",
     nullptr,
     {
         "log D module %p: new %s",
         "P1 = new_string stream.props={ audio.format=S16P }",
         "P2 = new",
         "set P1 node.virtual=true",
         "set P1 media.class=Audio/Sink",
         "setf P1 node.name=<name>",
         "set P1 node.description=<name>",
         "update P2 { audio.format=S16P }",
         "set P2 node.name=<name>",
         "set P2 node.description=<name>",
         "set P2 node.virtual=true",
         "set P2 media.class=Audio/Sink",
         "log E can't parse audio format",
         // nothing reached the host yet: the module frees both sets
         "properties_free P2",
         "properties_free P1",
         "free record",
     },
     {}},
};

} // namespace

// Records the entry, compares it, then clears the trace and does the same for the teardown. The
// table is written with a placeholder for the default name, so the real name has to be found in
// the trace first.
TEST(OstrelSinkOrder, EntryAndTeardownStepsComeInOrder) {
    for (const order_case &c : order_cases) {
        SCOPED_TRACE(c.name);
        host h(c.own_core ? extra_props{{"context.core", "false"}} : extra_props{});
        set_module_level(KEL_LOG_LEVEL_DEBUG);
        log_capture log; // keeps the lines off stderr
        ox_control_counts before = counts();

        host_spy_reset();
        if (c.arrange != nullptr) c.arrange();
        ox_impl_module *m = h.load(c.args);
        ox_control_reset();
        // A case that should fail but loads, or the reverse, stops here, before its trace is
        // compared with a sequence meant for the other outcome.
        ASSERT_EQ(m != nullptr, !c.teardown.empty());
        std::vector<std::string> entry = host_spy_trace();

        // The default name, as the entry set it.
        const std::string setf = "setf P1 node.name=";
        // Read from the trace because a failed entry leaves no module to ask for its global id. If
        // no such line was recorded the name stays empty, and the prefix check below reports it.
        std::string name;
        for (auto &l : entry)
            if (l.compare(0, setf.size(), setf) == 0) name = l.substr(setf.size());
        // rfind with position 0 can match only at the start, so this tests for a prefix. It is as
        // much as can be checked after a failed load; with a live module the next check compares
        // the full name, id included.
        EXPECT_EQ(name.rfind("ostrel-sink-" + std::to_string(getpid()) + "-", 0), 0u) << name;
        if (m != nullptr) {
            EXPECT_EQ(name, default_name(m));
        }
        EXPECT_EQ(entry, with_name(c.entry, name)) << "got:" << joined(entry);

        if (m != nullptr) {
            // Drops the entry's lines, so what is read next is the teardown alone.
            host_spy_trace_clear();
            ox_impl_module_destroy(m);
            // Run before the trace is read, so steps the teardown leaves to the main loop are part
            // of the comparison too.
            h.drain();
            std::vector<std::string> teardown = host_spy_trace();
            EXPECT_EQ(teardown, c.teardown) << "got:" << joined(teardown);
        }
        EXPECT_EQ(counts(), before);
    }
}

// Looks at the four event tables through the pointers the spy caught when the module registered
// them. They are examined while the module is loaded, and it is destroyed as the last step.
TEST(OstrelSinkEvents, TablesCarryTheirVersionsAndOnlyTheSlotsTheModuleHandles) {
    host h;
    set_module_level(KEL_LOG_LEVEL_DEBUG);
    log_capture log;
    host_spy_reset();
    ox_impl_module *m = h.load("");
    ASSERT_NE(m, nullptr);
    host_spy_record r = host_spy_get();
    ASSERT_NE(r.module_events, nullptr);
    ASSERT_NE(r.core_events, nullptr);
    ASSERT_NE(r.proxy_events, nullptr);
    ASSERT_NE(r.stream_events, nullptr);

    // Names of the slots that are set, in table order.
    auto set = [](std::initializer_list<std::pair<const char *, bool>> slots) {
        std::vector<std::string> out;
        for (auto &[slot, on] : slots)
            if (on) out.push_back(slot);
        return out;
    };
    const ox_impl_module_events &me = *r.module_events;
    EXPECT_EQ(me.version, uint32_t{OX_VERSION_IMPL_MODULE_EVENTS});
    // A slot added to a table's type has to be added to these lists as well, since one that is not
    // named here is not checked.
    EXPECT_EQ(set({{"destroy", me.destroy != nullptr},
                   {"free", me.free != nullptr},
                   {"initialized", me.initialized != nullptr},
                   {"registered", me.registered != nullptr}}),
              std::vector<std::string>{"destroy"});

    const ox_core_events &ce = *r.core_events;
    EXPECT_EQ(ce.version, uint32_t{OX_VERSION_CORE_EVENTS});
    // Of the core's events the module takes errors alone, the path the core error cases above go
    // through.
    EXPECT_EQ(set({{"info", ce.info != nullptr},
                   {"done", ce.done != nullptr},
                   {"ping", ce.ping != nullptr},
                   {"error", ce.error != nullptr},
                   {"remove_id", ce.remove_id != nullptr},
                   {"bound_id", ce.bound_id != nullptr},
                   {"add_mem", ce.add_mem != nullptr},
                   {"remove_mem", ce.remove_mem != nullptr},
                   {"bound_props", ce.bound_props != nullptr}}),
              std::vector<std::string>{"error"});

    const ox_proxy_events &pe = *r.proxy_events;
    EXPECT_EQ(pe.version, uint32_t{OX_VERSION_PROXY_EVENTS});
    // The proxy's destroy event is how the module learns that its core is going away, whether
    // through its own disconnect or through a loss.
    EXPECT_EQ(set({{"destroy", pe.destroy != nullptr},
                   {"bound", pe.bound != nullptr},
                   {"removed", pe.removed != nullptr},
                   {"done", pe.done != nullptr},
                   {"error", pe.error != nullptr},
                   {"bound_props", pe.bound_props != nullptr}}),
              std::vector<std::string>{"destroy"});

    const ox_stream_events &se = *r.stream_events;
    EXPECT_EQ(se.version, uint32_t{OX_VERSION_STREAM_EVENTS});
    // Besides the end of the stream the module follows its state, to end itself on an error or a
    // lost connection, and the process event, which handles the buffers.
    EXPECT_EQ(set({{"destroy", se.destroy != nullptr},
                   {"state_changed", se.state_changed != nullptr},
                   {"control_info", se.control_info != nullptr},
                   {"io_changed", se.io_changed != nullptr},
                   {"param_changed", se.param_changed != nullptr},
                   {"add_buffer", se.add_buffer != nullptr},
                   {"remove_buffer", se.remove_buffer != nullptr},
                   {"process", se.process != nullptr},
                   {"drained", se.drained != nullptr},
                   {"command", se.command != nullptr},
                   {"trigger_done", se.trigger_done != nullptr}}),
              (std::vector<std::string>{"destroy", "state_changed", "process"}));

    // Every table is registered with the one instance record the debug line
    // announced.
    auto lines = log.module_lines();
    // The record's address is known only from the DEBUG line, hence the log level set at the top.
    // Without a line there is nothing to compare the four data pointers with.
    ASSERT_FALSE(lines.empty());
    void *record = nullptr;
    ASSERT_EQ(sscanf(lines[0].text.c_str(), "module %p: new", &record), 1) << lines[0].text;
    EXPECT_EQ(r.module_data, record);
    EXPECT_EQ(r.core_data, record);
    EXPECT_EQ(r.proxy_data, record);
    EXPECT_EQ(r.stream_data, record);
    ox_impl_module_destroy(m);
}

// ---------------------------------------------------------------------------
// The sink stream.

namespace {

// One "got buffer" line taken apart. The address is kept as an integer, so a test can subtract an
// offset from it or compare it with 0 without using it as a pointer.
struct buffer_line {
    int size;
    uintptr_t data;
};

// Picks the process callback's lines out of the capture in the order they were logged and passes
// over the others. A matching line must be at INFO and give both a size and an address; a null
// address has to parse as well and comes out as 0.
std::vector<buffer_line> buffer_lines(log_capture &log) {
    std::vector<buffer_line> out;
    for (auto &l : log.module_lines()) {
        size_t at = l.text.find("got buffer of size ");
        if (at == std::string::npos) continue;
        buffer_line b{};
        void *p = nullptr;
        EXPECT_EQ(l.level, 'I');
        // Parsing begins where the message itself begins, so anything the line has in front of it
        // does not matter.
        EXPECT_EQ(sscanf(l.text.c_str() + at, "got buffer of size %d and data %p", &b.size, &p), 2)
            << l.text;
        b.data = reinterpret_cast<uintptr_t>(p);
        out.push_back(b);
    }
    return out;
}

// 60 frames of S16 mono: every plane holds 120 bytes.
const extra_props quantum60 = {{"graph.quantum", "60"}};

} // namespace

TEST(OstrelSinkStream, ProcessReportsTheRegionClampedToThePlane) {
    host h(quantum60);
    set_module_level(KEL_LOG_LEVEL_INFO);
    ox_impl_module *m = h.load("audio.position=[ MONO ]");
    ASSERT_NE(m, nullptr);
    ox_stream *s = h.stream();
    ASSERT_NE(s, nullptr);

    // Learn the planes: a chunk that claims everything shows the capacity,
    // at the start of each plane of the pool.
    constexpr uint32_t rounds = 64;
    // The stream may hand out a different buffer each cycle, so there is no single right address.
    // The set collects the start of each plane seen over 64 cycles, more than the pool has
    // buffers, and the cases below accept any of them.
    std::set<uintptr_t> planes;
    {
        log_capture log;
        // The largest possible size at offset 0 must be cut to the plane: 60 frames of one 2-byte
        // sample, 120 bytes. A size taken over unclamped would show as something other than 120.
        ox_control_stream_override_chunk(s, 0, 0xffffffffu, rounds);
        ASSERT_GE(ox_control_run_cycles(h.context, rounds), 0);
        auto lines = buffer_lines(log);
        ASSERT_EQ(lines.size(), rounds);
        for (auto &l : lines) {
            EXPECT_EQ(l.size, 120);
            planes.insert(l.data);
        }
    }

    // The offset is first limited to 120, then the size to what remains. For 100 and 50 that
    // leaves 120 - 100 = 20 bytes. For 200 and 10 the offset becomes 120 and nothing remains, so
    // the size is 0; subtracting the unlimited offset from 120 would go below zero instead.
    const struct {
        uint32_t offset, size;
        int want_size;
        uint32_t want_offs;
    } cases[] = {
        {100, 50, 20, 100}, // runs past the end: cut at the plane's end
        {200, 10, 0, 120},  // starts past the end: empty, at the end
        {0, 0, 0, 0},       // empty, at the plane's own start
        {16, 64, 64, 16},   // inside: as given
        {120, 1, 0, 120},   // exactly at the end
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " size " << c.size);
        log_capture log;
        ox_control_stream_override_chunk(s, c.offset, c.size, 1);
        ASSERT_GE(ox_control_run_cycles(h.context, 1), 0);
        auto lines = buffer_lines(log);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].size, c.want_size);
        // Taking the expected offset away must lead back to a plane's start. With data at P + 100
        // and an offset of 100 that is P, which the first part of the test has collected.
        EXPECT_EQ(planes.count(lines[0].data - c.want_offs), 1u)
            << "data is not the plane's start plus " << c.want_offs;
    }

    ox_control_stream_stats st{};
    ox_control_stream_get_stats(s, &st);
    // None of the odd chunks may cost a buffer, empty regions included: what was taken out has
    // gone back.
    EXPECT_EQ(st.queued, st.dequeued);
    ox_impl_module_destroy(m);
}

// Runs one starved cycle at DEBUG and one at INFO. The cycle itself is counted, but nothing is
// dequeued, so the callback has nothing it could give back and must leave both counters where they
// were.
TEST(OstrelSinkStream, NoBufferLogsOnceAtDebugAndQueuesNothing) {
    host h;
    ox_impl_module *m = h.load("");
    ASSERT_NE(m, nullptr);
    ox_stream *s = h.stream();
    for (kel_log_level level : {KEL_LOG_LEVEL_DEBUG, KEL_LOG_LEVEL_INFO}) {
        SCOPED_TRACE(level);
        set_module_level(level);
        ox_control_stream_stats st0{}, st1{};
        ox_control_stream_get_stats(s, &st0);
        log_capture log;
        // Starves the next cycle only; the loop asks for it anew at each level.
        ox_control_stream_starve(s, 1);
        ASSERT_GE(ox_control_run_cycles(h.context, 1), 0);
        ox_control_stream_get_stats(s, &st1);
        EXPECT_EQ(st1.cycles, st0.cycles + 1);
        EXPECT_EQ(st1.queued, st0.queued);
        EXPECT_EQ(st1.dequeued, st0.dequeued);
        auto lines = log.module_lines();
        if (level == KEL_LOG_LEVEL_DEBUG) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].level, 'D');
            // The reason after the colon is the text for the error the host leaves when it has no
            // buffer, so this also checks that the module reports that error and not an older one.
            EXPECT_EQ(lines[0].text, "out of buffers: Broken pipe");
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
    ox_impl_module_destroy(m);
}

// The host's buffers always carry one plane; host_spy hands the module one
// without any in place of the real buffer, and gives the real one back when
// the module queues it.
TEST(OstrelSinkStream, BufferWithoutDataPlanesIsReportedEmptyAndHandedBack) {
    host h;
    ox_impl_module *m = h.load("");
    ASSERT_NE(m, nullptr);
    ox_stream *s = h.stream();
    ASSERT_NE(s, nullptr);
    // INFO shows what is reported for such a buffer. WARN shows that handing it back does not
    // depend on the line being logged.
    for (kel_log_level level : {KEL_LOG_LEVEL_INFO, KEL_LOG_LEVEL_WARN}) {
        SCOPED_TRACE(level);
        set_module_level(level);
        ox_control_stream_stats st0{}, st1{};
        ox_control_stream_get_stats(s, &st0);
        log_capture log;
        host_spy_planeless_buffers(1);
        ASSERT_GE(ox_control_run_cycles(h.context, 1), 0);
        // The substitute itself must come back to the spy. The host's counters below then show
        // that the real buffer was taken and returned along with it.
        EXPECT_EQ(host_spy_planeless_returned(), 1u);
        ox_control_stream_get_stats(s, &st1);
        EXPECT_EQ(st1.dequeued, st0.dequeued + 1);
        EXPECT_EQ(st1.queued, st0.queued + 1);
        auto lines = buffer_lines(log);
        if (level == KEL_LOG_LEVEL_INFO) {
            ASSERT_EQ(lines.size(), 1u);
            // With no plane to describe, the line still appears, with size 0 and a null address.
            EXPECT_EQ(lines[0].size, 0);
            EXPECT_EQ(lines[0].data, 0u);
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }

    // More cycles than the stream has buffers: had the real one not gone
    // back, the pool would run dry.
    set_module_level(KEL_LOG_LEVEL_INFO);
    log_capture log;
    ASSERT_GE(ox_control_run_cycles(h.context, 16), 0);
    auto lines = buffer_lines(log);
    ASSERT_EQ(lines.size(), 16u);
    for (auto &l : lines) {
        // 1024 frames of two 2-byte samples make 4096 bytes, so these are the stream's real
        // buffers again and not the empty substitute.
        EXPECT_EQ(l.size, 4096) << "1024 frames of S16 stereo";
        EXPECT_NE(l.data, 0u);
    }
    ox_impl_module_destroy(m);
}

// Forces each state on a live stream. Losing the connection or failing ends the instance; states
// of a working stream leave it alone. The request is only scheduled, so the module count is
// checked after the loop has run.
TEST(OstrelSinkStream, OnlyErrorAndUnconnectedEndTheInstance) {
    const struct {
        ox_stream_state state;
        bool destroyed;
    } cases[] = {
        {OX_STREAM_STATE_CONNECTING, false}, {OX_STREAM_STATE_PAUSED, false},
        {OX_STREAM_STATE_STREAMING, false},  {OX_STREAM_STATE_UNCONNECTED, true},
        {OX_STREAM_STATE_ERROR, true},
    };
    host h;
    set_module_level(KEL_LOG_LEVEL_TRACE);
    for (auto &c : cases) {
        SCOPED_TRACE(ox_stream_state_as_string(c.state));
        ox_control_counts before = counts();
        ox_impl_module *m = h.load("");
        ASSERT_NE(m, nullptr);
        // Cleared after the load, because the stream's own state changes while connecting are not
        // what is being counted.
        host_spy_reset();
        log_capture log;
        ox_control_stream_set_state(h.stream(), c.state, "forced");
        EXPECT_EQ(host_spy_get().schedule_destroys, c.destroyed ? 1u : 0u);
        // Checked at TRACE level, so a line at any level would show.
        EXPECT_TRUE(log.module_lines().empty()) << "state changes are not logged";
        h.drain();
        EXPECT_EQ(counts().modules, before.modules + (c.destroyed ? 0 : 1));
        // Only a surviving instance is destroyed here; the others were destroyed by the main loop
        // during the drain, and `m` no longer points to anything.
        if (!c.destroyed) ox_impl_module_destroy(m);
        EXPECT_EQ(counts(), before);
    }
}

TEST(OstrelSinkStream, PositiveConnectResultsAreSuccess) {
    host h;
    ox_control_counts before = counts();
    // Success means "not negative". The values run from 1 to the largest int, so a check for
    // exactly zero, or one that singles out large results, would turn a good connection into a
    // failed load.
    for (int result : {1, 5, 0x40000001, 0x7fffffff}) {
        SCOPED_TRACE(result);
        // Set anew before each load, since the result has to be in place when the entry connects
        // its stream.
        ox_control_stream_connect_result(result);
        ox_impl_module *m = h.load("");
        ASSERT_NE(m, nullptr) << strerror(errno);
        // A module alone is not enough: the stream must still be there, not torn down as it is
        // after a failed connection.
        ASSERT_NE(h.stream(), nullptr);
        ox_impl_module_destroy(m);
    }
    EXPECT_EQ(counts(), before);
}
