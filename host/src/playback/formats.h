// Sample format and channel position numbers used by the playback source.
// They are the values of kel_audio_format and kel_audio_channel.
#pragma once

#include <cstdint>

// Unnamed enums over uint32_t, so the constants pass straight into the plain uint32_t fields of
// ox_playback_format. Keep each value explicit: the numbering has gaps (261 is followed by 263),
// and implicit counting would drift from kel_audio_format.
enum : uint32_t {
    OX_FMT_S8 = 257,
    OX_FMT_U8 = 258,
    OX_FMT_S16_LE = 259,
    OX_FMT_S16_BE = 260,
    OX_FMT_U16_LE = 261,
    OX_FMT_S24_32_LE = 263,
    OX_FMT_S24_32_BE = 264,
    OX_FMT_S32_LE = 267,
    OX_FMT_S32_BE = 268,
    OX_FMT_U32_LE = 269,
    OX_FMT_U32_BE = 270,
    OX_FMT_S24_LE = 271,
    OX_FMT_S24_BE = 272,
    OX_FMT_U24_LE = 273,
    OX_FMT_F32_LE = 283,
    OX_FMT_F32_BE = 284,
    OX_FMT_F64_LE = 285,
    OX_FMT_F64_BE = 286,
    OX_FMT_ULAW = 287,
    OX_FMT_ALAW = 288,
};

enum : uint32_t {
    // Never matches a file channel; a sink with only unknown positions is routed by index instead.
    OX_CH_UNKNOWN = 0,
    OX_CH_MONO = 2,
    OX_CH_FL = 3,
    OX_CH_FR = 4,
    OX_CH_FC = 5,
    OX_CH_LFE = 6,
    OX_CH_SL = 7,
    OX_CH_SR = 8,
    OX_CH_FLC = 9,
    OX_CH_FRC = 10,
    OX_CH_RC = 11,
    OX_CH_RL = 12,
    OX_CH_RR = 13,
    OX_CH_TC = 14,
    OX_CH_TFL = 15,
    OX_CH_TFC = 16,
    OX_CH_TFR = 17,
    OX_CH_TRL = 18,
    OX_CH_TRC = 19,
    OX_CH_TRR = 20,
    // No file channel is given this position, so when routing goes by position such a sink channel
    // stays silent.
    OX_CH_AUX0 = 4096,
};
