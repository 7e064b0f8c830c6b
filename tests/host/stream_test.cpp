// Streams: states, offers, buffers and where process runs.
#include <cerrno>
#include <string>
#include <vector>

#include "host_test_util.h"
#include "kel/param/audio/raw-utils.h"
#include "kel/pod/builder.h"

namespace {

using hosttest::env;
using hosttest::make_offer;
using hosttest::offer_desc;
using hosttest::stream_probe;

// Each flag matters to some test: without AUTOCONNECT a stream stops at PAUSED, without
// MAP_BUFFERS its memory is MemPtr instead of MemFd, and without RT_PROCESS process runs on the
// main thread.
constexpr uint32_t SINK_FLAGS =
    OX_STREAM_FLAG_AUTOCONNECT | OX_STREAM_FLAG_MAP_BUFFERS | OX_STREAM_FLAG_RT_PROCESS;

// What the context's events tell a daemon about its nodes.
struct node_seen {
    // One linked event appends to infos, linked and positions together, so the same index in all
    // three speaks of the same node.
    std::vector<ox_node_info> infos;
    std::vector<std::string> linked;
    std::vector<std::vector<uint32_t>> positions;
    std::vector<std::string> failures;
    std::vector<ox_node_stats> unlinked;
    kel_hook hook{};
    // The listener is registered with this object's address, so a node_seen must stay where it was
    // built and go before the context does; the tests declare it after their env for that.
    explicit node_seen(ox_context *context) {
        ox_context_add_listener(context, &hook, &events, this);
    }
    ~node_seen() { kel_hook_remove(&hook); }
    static void on_linked(void *d, const ox_node_info *info) {
        auto *self = static_cast<node_seen *>(d);
        self->infos.push_back(*info);
        // The text and the positions are taken into containers of their own, so reading them later
        // does not depend on what the info refers to.
        self->linked.emplace_back(info->linked_to);
        self->positions.emplace_back(info->position, info->position + info->n_position);
    }
    static void on_failed(void *d, const ox_node_info *info, const char *error) {
        static_cast<node_seen *>(d)->failures.push_back("node " + std::to_string(info->id) + ": " +
                                                        error);
    }
    static void on_unlinked(void *d, const ox_node_info *, const ox_node_stats *st) {
        static_cast<node_seen *>(d)->unlinked.push_back(*st);
    }
    static constexpr ox_context_events events = {
        .version = OX_VERSION_CONTEXT_EVENTS,
        .node_linked = on_linked,
        .node_failed = on_failed,
        .node_unlinked = on_unlinked,
        .playback_end = nullptr,
    };
};

TEST(Stream, StatesArriveInOrderOnTheMainThread) {
    env e;
    stream_probe linked(e.core()), unlinked(e.core(), nullptr, "unlinked");
    ASSERT_EQ(linked.connect(make_offer({}), SINK_FLAGS), 0);
    // Without AUTOCONNECT the stream negotiates but is not linked, so its list of states ends at
    // PAUSED.
    ASSERT_EQ(unlinked.connect(make_offer({}), OX_STREAM_FLAG_RT_PROCESS), 0);
    // connecting at once, the rest on later passes of the main loop
    EXPECT_EQ(linked.states, std::vector<ox_stream_state>{OX_STREAM_STATE_CONNECTING});
    hosttest::drain(e.loop);
    EXPECT_EQ(linked.states,
              (std::vector<ox_stream_state>{OX_STREAM_STATE_CONNECTING, OX_STREAM_STATE_PAUSED,
                                            OX_STREAM_STATE_STREAMING}));
    EXPECT_EQ(unlinked.states,
              (std::vector<ox_stream_state>{OX_STREAM_STATE_CONNECTING, OX_STREAM_STATE_PAUSED}));
    for (bool on_main : linked.states_on_main)
        EXPECT_TRUE(on_main);
    EXPECT_EQ(ox_stream_get_state(linked.stream, nullptr), OX_STREAM_STATE_STREAMING);
    EXPECT_EQ(linked.connect(make_offer({}), SINK_FLAGS), -EBUSY);
    ASSERT_EQ(ox_stream_disconnect(linked.stream), 0);
    // Unlike the later states of the negotiation, this one is reported before disconnect returns:
    // there is no drain in between.
    EXPECT_EQ(linked.states.back(), OX_STREAM_STATE_UNCONNECTED);
}

TEST(Stream, OffersThatCannotBeReadOrServedEndInError) {
    struct bad_offer {
        const char *what;
        offer_desc desc;
        const char *text;
    };
    offer_desc unknown_format;
    unknown_format.format = 1000;
    offer_desc unsized;
    unsized.format = 262; // U16BE
    offer_desc planar;
    planar.format = 514; // S16P
    // 65 is one more than the largest count the builder test has served, 64. The positions are
    // cleared so that the count is refused and not a mismatch between the two.
    offer_desc too_many;
    too_many.channels = 65;
    too_many.position = {};
    offer_desc mismatch;
    mismatch.channels = 3;
    offer_desc video;
    video.media_type = 2;
    offer_desc no_format;
    no_format.with_format = false;
    offer_desc zero_channels;
    zero_channels.channels = 0;
    zero_channels.position = {};
    const bad_offer cases[] = {
        {"unknown format", unknown_format, "sample format 1000 is unknown or has no size"},
        {"format without size", unsized, "sample format 262"},
        {"planar format", planar, "sample format 514"},
        {"65 channels", too_many, "channel count 65"},
        {"positions do not match", mismatch, "2 channel positions for 3 channels"},
        {"video", video, "only raw audio"},
        {"no sample format", no_format, "lacks the media type, subtype or sample format"},
        {"no channels", zero_channels, "channel count 0"},
    };
    env e;
    hosttest::log_capture cap;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        stream_probe s(e.core());
        // Connect answers 0 even for an offer that cannot be served; reading happens on a later
        // pass of the loop, and the refusal arrives as a state.
        ASSERT_EQ(s.connect(make_offer(c.desc), SINK_FLAGS), 0);
        hosttest::drain(e.loop);
        ASSERT_EQ(s.states.back(), OX_STREAM_STATE_ERROR);
        EXPECT_NE(s.errors.back().find(c.text), std::string::npos) << s.errors.back();
        const char *err = nullptr;
        EXPECT_EQ(ox_stream_get_state(s.stream, &err), OX_STREAM_STATE_ERROR);
        EXPECT_STREQ(err, s.errors.back().c_str());
    }
    EXPECT_EQ(hosttest::counts().buffers, 0u);
}

TEST(Stream, MalformedBytesAndMissingOffersEndInError) {
    env e;
    {
        stream_probe s(e.core());
        // No params at all is not an argument error: connect returns 0 and the stream fails when
        // it negotiates.
        ASSERT_EQ(
            ox_stream_connect(s.stream, KEL_DIRECTION_INPUT, OX_ANY_TARGET, SINK_FLAGS, nullptr, 0),
            0);
        hosttest::drain(e.loop);
        EXPECT_NE(s.errors.back().find("no EnumFormat"), std::string::npos);
    }
    {
        offer_desc other_id;
        other_id.object_id = 4; // Format, not EnumFormat
        stream_probe s(e.core());
        ASSERT_EQ(s.connect(make_offer(other_id), SINK_FLAGS), 0);
        hosttest::drain(e.loop);
        EXPECT_NE(s.errors.back().find("no EnumFormat"), std::string::npos);
    }
    {
        // a property whose value claims more bytes than the object holds
        auto bytes = make_offer({});
        uint32_t huge = 4000;
        // A property is key, flags, then its value's size and type, so the size of the first value
        // is at 16 + 8 = 24. 4000 bytes reach beyond the object.
        memcpy(bytes.data() + 16 + 8, &huge, 4);
        stream_probe s(e.core());
        ASSERT_EQ(s.connect(bytes, SINK_FLAGS), 0);
        hosttest::drain(e.loop);
        EXPECT_EQ(s.states.back(), OX_STREAM_STATE_ERROR);
        EXPECT_NE(s.errors.back().find("runs past"), std::string::npos) << s.errors.back();
    }
    {
        // malformed choices and arrays, patched into a good offer
        struct patch {
            const char *what;
            size_t at; // byte offset in the offer
            uint32_t value;
        };
        // offsets: properties of 24 bytes from 16; the format's value type
        // at 64 + 12, the position array (at 136) with its element size at
        // 152 and element type at 156
        const patch patches[] = {
            {"format value of type Int", 76, 4},
            {"position elements of type Int", 156, 4},
            {"position elements of 8 bytes", 152, 8},
            {"object body too short", 0, 4},
        };
        for (const auto &p : patches) {
            SCOPED_TRACE(p.what);
            // A fresh offer for each patch, so one damage is tested at a time. At 76 the type
            // stands 12 bytes into the property at 64; offset 0 is the size of the object's own
            // body.
            auto bytes = make_offer({});
            memcpy(bytes.data() + p.at, &p.value, 4);
            stream_probe s(e.core());
            ASSERT_EQ(s.connect(bytes, SINK_FLAGS), 0);
            hosttest::drain(e.loop);
            ASSERT_FALSE(s.states.empty());
            EXPECT_EQ(s.states.back(), OX_STREAM_STATE_ERROR);
        }
    }
    {
        stream_probe s(e.core());
        const kel_pod *params[1] = {nullptr};
        // A null entry is caught in connect itself, with nothing deferred, unlike the empty list
        // above.
        EXPECT_EQ(ox_stream_connect(s.stream, KEL_DIRECTION_INPUT, OX_ANY_TARGET, 0, params, 1),
                  -EINVAL);
    }
}

// The offer as the shared builder writes it is read the same way.
TEST(Stream, ReadsTheOfferTheSharedBuilderWrites) {
    struct built {
        uint32_t format, rate, channels;
        std::vector<uint32_t> position;
    };
    // The last case carries 64 channels, one below the count refused above, and the third has no
    // positions at all, which must come back as an empty list and not as an error.
    const built cases[] = {
        {259, 48000, 2, {3, 4}},
        {283, 44100, 6, {3, 4, 5, 6, 7, 8}},
        {285, 96000, 1, {}},
        {260, 22050, 64, std::vector<uint32_t>(64, 4096)},
    };
    env e;
    node_seen nodes(e.context);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.channels);
        kel_audio_info_raw info{};
        info.format = c.format;
        info.rate = c.rate;
        info.channels = c.channels;
        if (c.position.empty()) info.flags = KEL_AUDIO_FLAG_NO_POSITION;
        for (size_t i = 0; i < c.position.size(); i++)
            info.position[i] = c.position[i];
        uint8_t buf[1024];
        kel_pod_builder b;
        kel_pod_builder_init(&b, buf, sizeof(buf));
        // The pod is built inside buf, which therefore has to outlive the connect call; after that
        // the host has its own copy.
        const kel_pod *pod = kel_format_audio_raw_build(&b, 3, &info);
        ASSERT_NE(pod, nullptr);
        stream_probe s(e.core());
        ASSERT_EQ(
            ox_stream_connect(s.stream, KEL_DIRECTION_INPUT, OX_ANY_TARGET, SINK_FLAGS, &pod, 1),
            0);
        // Taken after connect and before the drain: linking happens in the drain, so exactly one
        // new info must show up there.
        size_t n = nodes.infos.size();
        hosttest::drain(e.loop);
        ASSERT_EQ(nodes.infos.size(), n + 1) << (s.errors.empty() ? "" : s.errors.back());
        EXPECT_EQ(nodes.infos.back().format, c.format);
        EXPECT_EQ(nodes.infos.back().rate, c.rate);
        EXPECT_EQ(nodes.infos.back().channels, c.channels);
        EXPECT_EQ(nodes.positions.back(), c.position);
    }
}

TEST(Stream, OfferIsCopiedAndChoicesTakeTheirDefault) {
    env e;
    node_seen nodes(e.context);
    offer_desc desc;
    desc.choice_format = true;
    desc.format = 285; // F64LE first, then F32LE and S16LE
    desc.rate = 44100;
    desc.channels = 3;
    desc.position = {3, 4, 5};
    auto bytes = make_offer(desc);
    stream_probe s(e.core(), "node.name=my-node media.class=Audio/Sink");
    ASSERT_EQ(s.connect(bytes, SINK_FLAGS), 0);
    // The original is wiped before the drain, so the negotiation, which has yet to run, can
    // succeed only from the bytes the host took during connect.
    auto copy = bytes;
    std::fill(bytes.begin(), bytes.end(), 0); // the host holds its own copy
    const kel_pod *offer = ox_control_stream_get_offer(s.stream);
    ASSERT_NE(offer, nullptr);
    EXPECT_EQ(memcmp(offer, copy.data(), copy.size()), 0);
    hosttest::drain(e.loop);
    ASSERT_EQ(nodes.infos.size(), 1u);
    const auto &n = nodes.infos[0];
    EXPECT_STREQ(n.name, "my-node");
    EXPECT_STREQ(n.media_class, "Audio/Sink");
    EXPECT_EQ(n.format, 285u);
    EXPECT_EQ(n.rate, 44100u);
    EXPECT_EQ(n.channels, 3u);
    EXPECT_EQ(nodes.positions[0], (std::vector<uint32_t>{3, 4, 5}));
    EXPECT_NE(nodes.linked[0].find("tone 440 Hz"), std::string::npos);
    EXPECT_EQ(n.id, ox_stream_get_node_id(s.stream));
}

TEST(Stream, ProcessRunsOnTheDataThreadOnlyWithRtProcess) {
    env e;
    stream_probe rt(e.core(), nullptr, "rt"), main_side(e.core(), nullptr, "main");
    ASSERT_EQ(rt.connect(make_offer({}), SINK_FLAGS), 0);
    ASSERT_EQ(main_side.connect(make_offer({}), OX_STREAM_FLAG_AUTOCONNECT), 0);
    hosttest::drain(e.loop);
    ASSERT_EQ(ox_control_run_cycles(e.context, 50), 0);
    EXPECT_EQ(rt.processed.load(), 50u);
    EXPECT_EQ(rt.process_off_main.load(), 50u);
    // No drain follows the cycles, so the main-side calls come while ox_control_run_cycles runs.
    // Their number is left open; the test asks for some, and none off the main thread.
    EXPECT_GT(main_side.processed.load(), 0u);
    EXPECT_EQ(main_side.process_off_main.load(), 0u);
}

TEST(Stream, NoBufferIsLostOverManyFreeRunningCycles) {
    env e;
    stream_probe s(e.core());
    ASSERT_EQ(s.connect(make_offer({}), SINK_FLAGS), 0);
    hosttest::drain(e.loop);
    EXPECT_EQ(hosttest::counts().buffers, 4u);
    // With four buffers for 100000 cycles each has to come back some 25000 times on average; a
    // buffer lost on the way would leave fewer to go round.
    ASSERT_EQ(ox_control_run_cycles(e.context, 100000), 0);
    ox_control_stream_stats st{};
    ox_control_stream_get_stats(s.stream, &st);
    EXPECT_EQ(st.cycles, 100000u);
    EXPECT_EQ(st.dequeued, 100000u);
    EXPECT_EQ(st.queued, 100000u);
    EXPECT_EQ(s.processed.load(), 100000u);
    // every buffer is back: four more cycles still each find one
    ox_control_stream_starve(s.stream, 0);
    ASSERT_EQ(ox_control_run_cycles(e.context, 4), 0);
    ox_control_stream_get_stats(s.stream, &st);
    // 100000 + 4: a missing buffer would show as a cycle that dequeued nothing.
    EXPECT_EQ(st.dequeued, 100004u);
    ox_stream_destroy(s.stream);
    EXPECT_EQ(hosttest::counts().buffers, 0u);
}

TEST(Stream, BuffersCarryTheirMemoryAndTheProducersChunk) {
    struct buffer_case {
        uint32_t flags;
        const char *props;
        uint32_t data_type;
        uint32_t frames;
    };
    // The latency sets the cycle's frames as a span of time: 128/24000 lasts as long as 256/48000
    // and gives the same 256. 1 is raised to 32, 100000 is cut to 8192, and text that is no
    // fraction leaves the 1024 used without a latency.
    const buffer_case cases[] = {
        {SINK_FLAGS, nullptr, KEL_DATA_MemFd, 1024},
        {OX_STREAM_FLAG_AUTOCONNECT | OX_STREAM_FLAG_RT_PROCESS, nullptr, KEL_DATA_MemPtr, 1024},
        {SINK_FLAGS, "node.latency=256/48000", KEL_DATA_MemFd, 256},
        {SINK_FLAGS, "node.latency=128/24000", KEL_DATA_MemFd, 256},
        {SINK_FLAGS, "node.latency=1/48000", KEL_DATA_MemFd, 32},
        {SINK_FLAGS, "node.latency=100000/48000", KEL_DATA_MemFd, 8192},
        {SINK_FLAGS, "node.latency=nonsense", KEL_DATA_MemFd, 1024},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.props ? c.props : "(no latency)");
        env e;
        stream_probe s(e.core(), c.props);
        // Process leaves the buffer alone, so it is still there for the test to take on the main
        // thread.
        s.dequeue_and_queue = false;
        ASSERT_EQ(s.connect(make_offer({}), c.flags), 0);
        hosttest::drain(e.loop);
        ASSERT_EQ(ox_control_run_cycles(e.context, 1), 0);
        ox_buffer *b = ox_stream_dequeue_buffer(s.stream);
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(b->buffer->n_datas, 1u);
        const kel_data &d = b->buffer->datas[0];
        EXPECT_EQ(d.type, c.data_type);
        EXPECT_EQ(d.fd >= 0, c.data_type == KEL_DATA_MemFd);
        // Data sizes are bytes and b->size is frames: at 4 bytes a frame, 1024 frames are 4096
        // bytes.
        EXPECT_EQ(d.maxsize, c.frames * 4);
        ASSERT_NE(d.data, nullptr);
        EXPECT_EQ(d.chunk->offset, 0u);
        EXPECT_EQ(d.chunk->size, c.frames * 4);
        EXPECT_EQ(d.chunk->stride, 4);
        EXPECT_EQ(b->size, c.frames);
        // the memory is usable end to end
        memset(d.data, 0x5a, d.maxsize);
        EXPECT_EQ(ox_stream_queue_buffer(s.stream, b), 0);
    }
}

TEST(Stream, DequeueAndQueueRefuseWhatIsNotThere) {
    env e;
    stream_probe a(e.core(), nullptr, "a"), b(e.core(), nullptr, "b");
    a.dequeue_and_queue = b.dequeue_and_queue = false;
    ASSERT_EQ(a.connect(make_offer({}), SINK_FLAGS), 0);
    ASSERT_EQ(b.connect(make_offer({}), SINK_FLAGS), 0);
    hosttest::drain(e.loop);
    // Cleared first, so that EPIPE can come from nowhere but the call that follows.
    errno = 0;
    EXPECT_EQ(ox_stream_dequeue_buffer(a.stream), nullptr); // no cycle yet
    EXPECT_EQ(errno, EPIPE);
    // The next two cycles give this stream no buffer; the third serves it again.
    ox_control_stream_starve(a.stream, 2);
    ASSERT_EQ(ox_control_run_cycles(e.context, 2), 0);
    errno = 0;
    EXPECT_EQ(ox_stream_dequeue_buffer(a.stream), nullptr);
    EXPECT_EQ(errno, EPIPE);
    ASSERT_EQ(ox_control_run_cycles(e.context, 1), 0);
    ox_buffer *ba = ox_stream_dequeue_buffer(a.stream);
    ox_buffer *bb = ox_stream_dequeue_buffer(b.stream);
    ASSERT_NE(ba, nullptr);
    ASSERT_NE(bb, nullptr);
    // A buffer goes back to the stream it was dequeued from and to no other; a refused one stays
    // out, and b takes its own back at the end.
    EXPECT_EQ(ox_stream_queue_buffer(a.stream, bb), -EINVAL); // b's buffer
    ox_buffer fake{};
    EXPECT_EQ(ox_stream_queue_buffer(a.stream, &fake), -EINVAL);
    EXPECT_EQ(ox_stream_queue_buffer(a.stream, ba), 0);
    // The first call gave the buffer back, so the caller no longer holds it and the second is
    // refused.
    EXPECT_EQ(ox_stream_queue_buffer(a.stream, ba), -EINVAL); // twice
    EXPECT_EQ(ox_stream_queue_buffer(b.stream, bb), 0);
}

TEST(Stream, ControlOverridesChunksStatesAndConnectResults) {
    env e;
    stream_probe s(e.core());
    s.dequeue_and_queue = false;
    // The forced 5 replaces the return value, not the work: the stream negotiates and serves
    // buffers afterwards.
    ox_control_stream_connect_result(5);
    EXPECT_EQ(s.connect(make_offer({}), SINK_FLAGS), 5);
    hosttest::drain(e.loop);
    // Offset 100 and size 50 for one buffer; the one after it has the usual chunk, 0 and 1024 * 4
    // = 4096 bytes.
    ox_control_stream_override_chunk(s.stream, 100, 50, 1);
    ASSERT_EQ(ox_control_run_cycles(e.context, 2), 0);
    // Two cycles with nobody dequeuing leave two buffers waiting, and they come out in the order
    // they were filled.
    ox_buffer *first = ox_stream_dequeue_buffer(s.stream);
    ox_buffer *second = ox_stream_dequeue_buffer(s.stream);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->buffer->datas[0].chunk->offset, 100u);
    EXPECT_EQ(first->buffer->datas[0].chunk->size, 50u);
    EXPECT_EQ(second->buffer->datas[0].chunk->offset, 0u);
    EXPECT_EQ(second->buffer->datas[0].chunk->size, 4096u);
    ox_stream_queue_buffer(s.stream, first);
    ox_stream_queue_buffer(s.stream, second);

    // The listener hears of it during the call, without a drain.
    ox_control_stream_set_state(s.stream, OX_STREAM_STATE_ERROR, "forced failure");
    EXPECT_EQ(s.states.back(), OX_STREAM_STATE_ERROR);
    EXPECT_EQ(s.errors.back(), "forced failure");
    // an errored stream is not served
    uint64_t before = s.processed.load();
    ASSERT_EQ(ox_control_run_cycles(e.context, 3), 0);
    EXPECT_EQ(s.processed.load(), before);
    // An errored stream keeps its place in the context; an index past the last stream gives null.
    EXPECT_EQ(ox_control_context_get_stream(e.context, 0), s.stream);
    EXPECT_EQ(ox_control_context_get_stream(e.context, 1), nullptr);
}

TEST(Stream, NewTakesOverPropertiesAndDestroyReleasesEverything) {
    env e;
    auto before = hosttest::counts();
    ox_control_fail(OX_CONTROL_STREAM_NEW, EMFILE, 0, 1);
    errno = 0;
    // Stream creation takes the properties over even when it fails: nothing here frees them, yet
    // the counts must be as before.
    EXPECT_EQ(ox_stream_new(e.core(), "x", ox_properties_new("a", "b", nullptr)), nullptr);
    EXPECT_EQ(errno, EMFILE);
    EXPECT_TRUE(hosttest::same_counts(hosttest::counts(), before));
    ox_control_reset();
    {
        stream_probe s(e.core(), "a=b");
        ASSERT_EQ(s.connect(make_offer({}), SINK_FLAGS), 0);
        hosttest::drain(e.loop);
        ASSERT_EQ(ox_control_run_cycles(e.context, 10), 0);
        EXPECT_STREQ(ox_properties_get(ox_stream_get_properties(s.stream), "a"), "b");
        ox_stream_destroy(s.stream);
        EXPECT_TRUE(s.destroyed);
        EXPECT_EQ(s.stream, nullptr);
    }
    EXPECT_TRUE(hosttest::same_counts(hosttest::counts(), before));
    // a stream destroyed before its deferred negotiation never reports again
    stream_probe quick(e.core());
    ASSERT_EQ(quick.connect(make_offer({}), SINK_FLAGS), 0);
    // CONNECTING has been reported and the rest is still to come from the loop; destroy has to
    // cancel it, or the drain would work on a stream that is gone.
    ox_stream_destroy(quick.stream);
    hosttest::drain(e.loop);
    EXPECT_EQ(quick.states, std::vector<ox_stream_state>{OX_STREAM_STATE_CONNECTING});
}

TEST(Stream, StateNamesAreStable) {
    EXPECT_STREQ(ox_stream_state_as_string(OX_STREAM_STATE_ERROR), "error");
    EXPECT_STREQ(ox_stream_state_as_string(OX_STREAM_STATE_UNCONNECTED), "unconnected");
    EXPECT_STREQ(ox_stream_state_as_string(OX_STREAM_STATE_CONNECTING), "connecting");
    EXPECT_STREQ(ox_stream_state_as_string(OX_STREAM_STATE_PAUSED), "paused");
    EXPECT_STREQ(ox_stream_state_as_string(OX_STREAM_STATE_STREAMING), "streaming");
}

} // namespace

namespace {

// Destroys its stream from inside one of the stream's own events.
struct self_destroying {
    ox_stream *stream = nullptr;
    kel_hook hook{};
    ox_stream_state on_state = OX_STREAM_STATE_ERROR; // ERROR: never from a state
    bool in_process = false;
    int destroyed = 0;
    static void destroy(void *d) {
        auto *self = static_cast<self_destroying *>(d);
        self->destroyed++;
        // The hook lies inside this object, which ends before the context does, so it leaves the
        // listener list here. Clearing stream keeps the other events from destroying it a second
        // time.
        kel_hook_remove(&self->hook);
        self->stream = nullptr;
    }
    static void state(void *d, ox_stream_state, ox_stream_state st, const char *) {
        auto *self = static_cast<self_destroying *>(d);
        // After this call the stream is gone, so nothing may touch it on the way out; the host,
        // too, has to return from the event without it.
        if (st == self->on_state && self->stream) ox_stream_destroy(self->stream);
    }
    static void process(void *d) {
        auto *self = static_cast<self_destroying *>(d);
        if (self->in_process && self->stream) ox_stream_destroy(self->stream);
    }
    static constexpr ox_stream_events events = hosttest::stream_events(process, destroy, state);
};

TEST(Stream, ListenerMayDestroyTheStreamFromItsOwnEvents) {
    struct when {
        const char *what;
        ox_stream_state state;
        bool in_process;
    };
    // ERROR as the state marks the case that acts from process; the first three act from the state
    // they name, and their process does nothing.
    const when cases[] = {
        {"connecting", OX_STREAM_STATE_CONNECTING, false},
        {"paused", OX_STREAM_STATE_PAUSED, false},
        {"streaming", OX_STREAM_STATE_STREAMING, false},
        {"process on the main thread", OX_STREAM_STATE_ERROR, true},
    };
    env e;
    auto before = hosttest::counts();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        self_destroying d;
        d.on_state = c.state;
        d.in_process = c.in_process;
        d.stream = ox_stream_new(e.core(), "self", nullptr);
        ox_stream_add_listener(d.stream, &d.hook, &self_destroying::events, &d);
        stream_probe other(e.core(), nullptr, "other"); // served in the same pass
        ASSERT_EQ(other.connect(make_offer({}), OX_STREAM_FLAG_AUTOCONNECT), 0);
        auto offer = make_offer({});
        const kel_pod *params[1] = {reinterpret_cast<const kel_pod *>(offer.data())};
        // In the connecting case the stream is destroyed while this call is still running, and the
        // result is 0 even so.
        EXPECT_EQ(ox_stream_connect(d.stream, KEL_DIRECTION_INPUT, OX_ANY_TARGET,
                                    OX_STREAM_FLAG_AUTOCONNECT, params, 1),
                  0);
        hosttest::drain(e.loop);
        ASSERT_EQ(ox_control_run_cycles(e.context, 3), 0);
        EXPECT_EQ(d.destroyed, 1);
        EXPECT_EQ(d.stream, nullptr);
        EXPECT_GT(other.processed.load(), 0u);
    }
    EXPECT_TRUE(hosttest::same_counts(hosttest::counts(), before));
}

} // namespace

namespace {

// Takes every buffer in process and keeps its frame count and chunk size.
struct chunk_probe {
    ox_stream *stream = nullptr;
    kel_hook hook{};
    std::vector<uint64_t> frames;    // ox_buffer size of each buffer
    std::vector<uint32_t> chunk;     // chunk size of each buffer
    std::vector<uint64_t> requested; // what the cycle asked for
    // Runs on the data thread; the test reads the vectors from the main thread after
    // ox_control_run_cycles has returned.
    static void on_process(void *d) {
        auto *p = static_cast<chunk_probe *>(d);
        // Takes what is waiting until nothing is left, so a cycle without frames adds no entry.
        while (ox_buffer *b = ox_stream_dequeue_buffer(p->stream)) {
            p->frames.push_back(b->size);
            p->chunk.push_back(b->buffer->datas[0].chunk->size);
            p->requested.push_back(b->requested);
            ox_stream_queue_buffer(p->stream, b);
        }
    }
    static constexpr ox_stream_events events = hosttest::stream_events(on_process);
    chunk_probe(ox_core *core, uint32_t rate) {
        stream = ox_stream_new(core, "paced", nullptr);
        ox_stream_add_listener(stream, &hook, &events, this);
        // 65536 entries are more than the longest case, 2400 cycles, can add, so push_back does
        // not grow a vector on the data thread.
        frames.reserve(1 << 16);
        chunk.reserve(1 << 16);
        requested.reserve(1 << 16);
        offer_desc d;
        d.rate = rate;
        auto offer = make_offer(d);
        const kel_pod *params[1] = {reinterpret_cast<const kel_pod *>(offer.data())};
        ox_stream_connect(stream, KEL_DIRECTION_INPUT, OX_ANY_TARGET, SINK_FLAGS, params, 1);
    }
    // The body runs before the members end, so the stream stops calling process while its vectors
    // still exist.
    ~chunk_probe() { ox_stream_destroy(stream); }
};

} // namespace

// A stream at another rate than the graph's gets its own rate's worth of
// frames: rate * quantum / graph rate per cycle, the remainder carried, so
// the total over a run is exact and each cycle differs from the mean by less
// than one frame.
TEST(Stream, StreamsAtOtherRatesGetTheirOwnFramesPerCycle) {
    struct pace_case {
        uint32_t graph_rate, quantum, rate;
        uint64_t cycles;
    };
    // 22050 on 48000 gives 1024 * 22050 / 48000 = 470.4, so cycles of 470 and 471 that add up to
    // 235200 in 500. At 1000 on 768000 a cycle is worth 32 / 768 = 1/24 of a frame: 2400 cycles
    // bring 100 frames in 100 buffers.
    const pace_case cases[] = {
        {48000, 1024, 8000, 500},   {48000, 1024, 22050, 500}, {48000, 1024, 44100, 500},
        {48000, 1024, 48000, 500},  {48000, 1024, 96000, 500}, {48000, 1024, 192000, 500},
        {48000, 1024, 768000, 200}, {44100, 256, 48000, 500},  {8000, 8192, 768000, 10},
        {768000, 32, 1000, 2400},   {768000, 32, 44100, 500},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz on a graph at " + std::to_string(c.graph_rate) +
                     " Hz, quantum " + std::to_string(c.quantum));
        // a tone every rate can carry
        std::string props =
            "graph.clock=free playback.tone=100 graph.rate=" + std::to_string(c.graph_rate) +
            " graph.quantum=" + std::to_string(c.quantum);
        // The clock has to be free-running: ox_control_run_cycles answers -EINVAL on the real-time
        // one.
        env e(props.c_str());
        node_seen nodes(e.context);
        // Multiplied before dividing and rounded down: 500 * 1024 * 8000 / 48000 is 85333. cycles
        // comes first because it is 64 bits wide and so widens the whole product.
        const uint64_t exact = c.cycles * c.quantum * c.rate / c.graph_rate;
        {
            // Lives in its own block, because the unlinked event with the totals checked below
            // comes when the stream is destroyed.
            chunk_probe p(e.core(), c.rate);
            hosttest::drain(e.loop);
            ASSERT_EQ(nodes.infos.size(), 1u) << (nodes.failures.empty() ? "" : nodes.failures[0]);
            ASSERT_EQ(ox_control_run_cycles(e.context, c.cycles), 0);
            // The cast is needed: 8192 * 768000 is 6291456000, past 32 bits. Where the division
            // comes out even, no cycle may reach hi, and the exact total sees to that.
            uint64_t lo = uint64_t(c.quantum) * c.rate / c.graph_rate, hi = lo + 1;
            uint64_t total = 0;
            for (size_t i = 0; i < p.frames.size(); i++) {
                total += p.frames[i];
                EXPECT_TRUE(p.frames[i] == lo || p.frames[i] == hi) << i << ": " << p.frames[i];
                EXPECT_EQ(p.chunk[i], p.frames[i] * 4) << i;
                EXPECT_EQ(p.requested[i], p.frames[i]) << i;
            }
            EXPECT_EQ(total, exact);
            // cycles that carry no frame hand out no buffer
            EXPECT_EQ(p.frames.size(), lo > 0 ? c.cycles : exact);
        }
        ASSERT_EQ(nodes.unlinked.size(), 1u);
        EXPECT_EQ(nodes.unlinked[0].frames, exact);
        EXPECT_EQ(nodes.unlinked[0].cycles, c.cycles);
        // Cycles that had no frame to give do not count as cycles that found no buffer.
        EXPECT_EQ(nodes.unlinked[0].cycles_no_buffer, 0u);
        EXPECT_EQ(nodes.unlinked[0].rate, c.rate);
        EXPECT_TRUE(nodes.failures.empty());
    }
}

// Rates outside 1 to 768000 Hz, and cycles too large for a buffer, fail the
// stream before anything is allocated for them, and the daemon hears which.
TEST(Stream, RatesThatCannotBeServedFailTheStreamByName) {
    struct refused {
        const char *graph;
        uint32_t rate;
        const char *why;
    };
    // The third rate is allowed by itself, but 8192 * 768000 / 1000 is 6291456 frames a cycle; the
    // 786432 of the largest case above is still served.
    const refused cases[] = {
        {"graph.clock=free", 768001, "rate 768001 Hz is not served (1 to 768000 Hz)"},
        {"graph.clock=free", 4294967295u, "rate 4294967295 Hz is not served"},
        {"graph.clock=free graph.rate=1000 graph.quantum=8192", 768000, "more than a buffer holds"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rate);
        env e(c.graph);
        node_seen nodes(e.context);
        hosttest::log_capture log;
        stream_probe s(e.core(), "node.name=refused-node");
        offer_desc d;
        d.rate = c.rate;
        ASSERT_EQ(s.connect(make_offer(d), SINK_FLAGS), 0);
        hosttest::drain(e.loop);
        ASSERT_FALSE(s.states.empty());
        EXPECT_EQ(s.states.back(), OX_STREAM_STATE_ERROR);
        // A refused stream is reported through node_failed alone, with no node_linked before it.
        EXPECT_TRUE(nodes.infos.empty());
        ASSERT_EQ(nodes.failures.size(), 1u);
        EXPECT_NE(nodes.failures[0].find(c.why), std::string::npos) << nodes.failures[0];
        // The log names the node once, so one refusal gives one line.
        EXPECT_EQ(log.count("\"refused-node\": "), 1u) << log.all();
        EXPECT_EQ(hosttest::counts().buffers, 0u);
    }
}
