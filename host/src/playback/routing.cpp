/*
 * Matches the channels of a sink to those of a file, then copies sample blocks through that match.
 * ox_playback_build_routes compares the two sets of positions and writes one route per sink
 * channel. ox_playback_route_frames follows those routes without checking them, so they must have
 * been built for the same two channel counts it is given. No state is kept here between calls: the
 * caller owns the route table and the buffers.
 */
#include "playback/routing.h"

#include <cstring>

#include "kel/param/audio/raw.h"

namespace {

// The lowest index wins when the file repeats a position. Testing `want` first keeps an UNKNOWN
// sink channel from matching an UNKNOWN file channel. The -1 for no match can go straight into a
// route as silence.
int32_t find_position(const uint32_t *pos, uint32_t n, uint32_t want) {
    if (!ox_playback_known_position(want)) return -1;
    for (uint32_t i = 0; i < n; i++)
        if (pos[i] == want) return int32_t(i);
    return -1;
}

// A sink whose positions are all unknown has no usable map either.
bool sink_positioned(const ox_playback_format *fmt) {
    if (!fmt->has_position) return false;
    for (uint32_t c = 0; c < fmt->channels; c++)
        if (ox_playback_known_position(fmt->position[c])) return true;
    return false;
}

bool is_front(uint32_t pos) {
    return pos == KEL_AUDIO_CHANNEL_FL || pos == KEL_AUDIO_CHANNEL_FR ||
           pos == KEL_AUDIO_CHANNEL_FC;
}

// The mean of two samples is taken in double, where it is exact for every
// integer format and rounds only once for floats.
template <class T>
void route_frames(const ox_channel_route *route, uint32_t channels,
                  const ox_playback_sample_info *sample, const T *in, uint32_t file_channels,
                  uint32_t frames, uint8_t *out) {
    const uint32_t size = sample->size;
    const ox_playback_store_fn store = sample->store;
    for (uint32_t i = 0; i < frames; i++, in += file_channels) {
        for (uint32_t c = 0; c < channels; c++, out += size) {
            const ox_channel_route &rt = route[c];
            // A silent channel still goes through `store`, so it gets the format's own encoding of
            // 0.0.
            double v = 0.0;
            // `b` is tested first because a route with `b` set has `a` set too: {0, 1} over
            // samples 0.5 and 0.25 stores 0.375.
            if (rt.b >= 0)
                v = 0.5 * (double(in[rt.a]) + double(in[rt.b]));
            else if (rt.a >= 0)
                v = double(in[rt.a]);
            store(v, out);
        }
    }
}

} // namespace

bool ox_playback_default_positions(uint32_t channels, uint32_t *pos) {
    // Indexed by channel count. The empty rows, 0 and 7, begin with 0, which marks a count without
    // a layout, so no real row may start with a position of value 0.
    static constexpr uint32_t layouts[9][8] = {
        {},
        {KEL_AUDIO_CHANNEL_MONO},
        {KEL_AUDIO_CHANNEL_FL, KEL_AUDIO_CHANNEL_FR},
        {KEL_AUDIO_CHANNEL_FL, KEL_AUDIO_CHANNEL_FR, KEL_AUDIO_CHANNEL_FC},
        {KEL_AUDIO_CHANNEL_FL, KEL_AUDIO_CHANNEL_FR, KEL_AUDIO_CHANNEL_RL, KEL_AUDIO_CHANNEL_RR},
        {KEL_AUDIO_CHANNEL_FL, KEL_AUDIO_CHANNEL_FR, KEL_AUDIO_CHANNEL_FC, KEL_AUDIO_CHANNEL_RL,
         KEL_AUDIO_CHANNEL_RR},
        {KEL_AUDIO_CHANNEL_FL, KEL_AUDIO_CHANNEL_FR, KEL_AUDIO_CHANNEL_FC, KEL_AUDIO_CHANNEL_LFE,
         KEL_AUDIO_CHANNEL_RL, KEL_AUDIO_CHANNEL_RR},
        {},
        {KEL_AUDIO_CHANNEL_FL, KEL_AUDIO_CHANNEL_FR, KEL_AUDIO_CHANNEL_FC, KEL_AUDIO_CHANNEL_LFE,
         KEL_AUDIO_CHANNEL_RL, KEL_AUDIO_CHANNEL_RR, KEL_AUDIO_CHANNEL_SL, KEL_AUDIO_CHANNEL_SR},
    };
    // The bound is tested first, as it guards the table lookup.
    if (channels >= 9 || layouts[channels][0] == 0) return false;
    std::memcpy(pos, layouts[channels], channels * sizeof(uint32_t));
    return true;
}

bool ox_playback_known_position(uint32_t pos) {
    return pos != KEL_AUDIO_CHANNEL_UNKNOWN && pos != KEL_AUDIO_CHANNEL_NA;
}

void ox_playback_build_routes(const ox_playback_format *sink, const uint32_t *file_pos,
                              uint32_t file_channels, ox_channel_route *route) {
    const uint32_t fch = file_channels;
    // Decided once for the whole sink: with a single known position, its unknown channels fall
    // silent rather than map by index.
    const bool positioned = file_pos != nullptr && sink_positioned(sink);
    for (uint32_t c = 0; c < sink->channels; c++) {
        ox_channel_route &rt = route[c];
        rt = {-1, -1};
        if (!positioned) {
            // Two file channels into four sink channels give 0, 1, silence, silence; surplus file
            // channels are dropped.
            if (c < fch) rt.a = int32_t(c);
            continue;
        }
        const uint32_t want = sink->position[c];
        rt.a = find_position(file_pos, fch, want);
        if (rt.a >= 0) continue;
        const int32_t mono = find_position(file_pos, fch, KEL_AUDIO_CHANNEL_MONO);
        // A MONO file into FL FR RL RR gives 0, 0, silence, silence.
        if (mono >= 0 && is_front(want)) {
            rt.a = mono;
        } else if (want == KEL_AUDIO_CHANNEL_MONO) {
            const int32_t fl = find_position(file_pos, fch, KEL_AUDIO_CHANNEL_FL);
            const int32_t fr = find_position(file_pos, fch, KEL_AUDIO_CHANNEL_FR);
            // Both sides are required: a file with FL but neither FR nor FC leaves the MONO sink
            // channel silent.
            if (fl >= 0 && fr >= 0)
                rt = {fl, fr};
            else
                rt.a = find_position(file_pos, fch, KEL_AUDIO_CHANNEL_FC);
        }
    }
}

// `out` needs room for frames * channels * sample->size bytes.
void ox_playback_route_frames(const ox_channel_route *route, uint32_t channels,
                              const ox_playback_sample_info *sample, const double *in,
                              uint32_t file_channels, uint32_t frames, uint8_t *out) {
    route_frames(route, channels, sample, in, file_channels, frames, out);
}

void ox_playback_route_frames(const ox_channel_route *route, uint32_t channels,
                              const ox_playback_sample_info *sample, const float *in,
                              uint32_t file_channels, uint32_t frames, uint8_t *out) {
    route_frames(route, channels, sample, in, file_channels, frames, out);
}
