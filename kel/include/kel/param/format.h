// Format objects: property keys, media types and media subtypes.
#pragma once

#include <cstdint>

// Property keys of a KEL_TYPE_OBJECT_Format object, grouped by media class,
// each group starting at a multiple of 0x10000.
enum kel_format : uint32_t {
    KEL_FORMAT_START = 0,
    KEL_FORMAT_mediaType = 1,    // Id, enum kel_media_type
    KEL_FORMAT_mediaSubtype = 2, // Id, enum kel_media_subtype

    KEL_FORMAT_START_Audio = 0x10000,
    KEL_FORMAT_AUDIO_format,   // 0x10001, Id, enum kel_audio_format
    KEL_FORMAT_AUDIO_flags,    // 0x10002
    KEL_FORMAT_AUDIO_rate,     // 0x10003, Int, frames per second
    KEL_FORMAT_AUDIO_channels, // 0x10004, Int
    KEL_FORMAT_AUDIO_position, // 0x10005, Array of Id, enum kel_audio_channel
    KEL_FORMAT_AUDIO_iec958Codec,
    KEL_FORMAT_AUDIO_bitorder,
    KEL_FORMAT_AUDIO_interleave,
    KEL_FORMAT_AUDIO_bitrate,
    KEL_FORMAT_AUDIO_blockAlign,
    KEL_FORMAT_AUDIO_AAC_streamFormat,
    KEL_FORMAT_AUDIO_WMA_profile,
    KEL_FORMAT_AUDIO_AMR_bandMode,
    KEL_FORMAT_AUDIO_MP3_channelMode,
    KEL_FORMAT_AUDIO_DTS_extType, // 0x1000f

    KEL_FORMAT_START_Video = 0x20000,
    KEL_FORMAT_VIDEO_format, // 0x20001
    KEL_FORMAT_VIDEO_modifier,
    KEL_FORMAT_VIDEO_size,
    KEL_FORMAT_VIDEO_framerate,
    KEL_FORMAT_VIDEO_maxFramerate,
    KEL_FORMAT_VIDEO_views,
    KEL_FORMAT_VIDEO_interlaceMode,
    KEL_FORMAT_VIDEO_pixelAspectRatio,
    KEL_FORMAT_VIDEO_multiviewMode,
    KEL_FORMAT_VIDEO_multiviewFlags,
    KEL_FORMAT_VIDEO_chromaSite,
    KEL_FORMAT_VIDEO_colorRange,
    KEL_FORMAT_VIDEO_colorMatrix,
    KEL_FORMAT_VIDEO_transferFunction,
    KEL_FORMAT_VIDEO_colorPrimaries,
    KEL_FORMAT_VIDEO_profile,
    KEL_FORMAT_VIDEO_level,
    KEL_FORMAT_VIDEO_H264_streamFormat,
    KEL_FORMAT_VIDEO_H264_alignment,
    KEL_FORMAT_VIDEO_H265_streamFormat,
    KEL_FORMAT_VIDEO_H265_alignment, // 0x20015

    KEL_FORMAT_START_Image = 0x30000,
    KEL_FORMAT_START_Binary = 0x40000,
    KEL_FORMAT_START_Stream = 0x50000,
    KEL_FORMAT_START_Application = 0x60000,
    KEL_FORMAT_CONTROL_types, // 0x60001
};

// Value of KEL_FORMAT_mediaType.
enum kel_media_type : uint32_t {
    KEL_MEDIA_TYPE_unknown = 0,
    KEL_MEDIA_TYPE_audio = 1,
    KEL_MEDIA_TYPE_video = 2,
    KEL_MEDIA_TYPE_image = 3,
    KEL_MEDIA_TYPE_binary = 4,
    KEL_MEDIA_TYPE_stream = 5,
    KEL_MEDIA_TYPE_application = 6,
};

// Value of KEL_FORMAT_mediaSubtype, grouped like the keys.
enum kel_media_subtype : uint32_t {
    KEL_MEDIA_SUBTYPE_unknown = 0,
    KEL_MEDIA_SUBTYPE_raw = 1,
    KEL_MEDIA_SUBTYPE_dsp = 2,
    KEL_MEDIA_SUBTYPE_iec958 = 3,
    KEL_MEDIA_SUBTYPE_dsd = 4,

    KEL_MEDIA_SUBTYPE_START_Audio = 0x10000,
    KEL_MEDIA_SUBTYPE_mp3, // 0x10001
    KEL_MEDIA_SUBTYPE_aac,
    KEL_MEDIA_SUBTYPE_vorbis,
    KEL_MEDIA_SUBTYPE_wma,
    KEL_MEDIA_SUBTYPE_ra,
    KEL_MEDIA_SUBTYPE_sbc,
    KEL_MEDIA_SUBTYPE_adpcm,
    KEL_MEDIA_SUBTYPE_g723,
    KEL_MEDIA_SUBTYPE_g726,
    KEL_MEDIA_SUBTYPE_g729,
    KEL_MEDIA_SUBTYPE_amr,
    KEL_MEDIA_SUBTYPE_gsm,
    KEL_MEDIA_SUBTYPE_alac,
    KEL_MEDIA_SUBTYPE_flac,
    KEL_MEDIA_SUBTYPE_ape,
    KEL_MEDIA_SUBTYPE_opus,
    KEL_MEDIA_SUBTYPE_ac3,
    KEL_MEDIA_SUBTYPE_eac3,
    KEL_MEDIA_SUBTYPE_truehd,
    KEL_MEDIA_SUBTYPE_dts,
    KEL_MEDIA_SUBTYPE_mpegh, // 0x10015

    KEL_MEDIA_SUBTYPE_START_Video = 0x20000,
    KEL_MEDIA_SUBTYPE_h264, // 0x20001
    KEL_MEDIA_SUBTYPE_mjpg,
    KEL_MEDIA_SUBTYPE_dv,
    KEL_MEDIA_SUBTYPE_mpegts,
    KEL_MEDIA_SUBTYPE_h263,
    KEL_MEDIA_SUBTYPE_mpeg1,
    KEL_MEDIA_SUBTYPE_mpeg2,
    KEL_MEDIA_SUBTYPE_mpeg4,
    KEL_MEDIA_SUBTYPE_xvid,
    KEL_MEDIA_SUBTYPE_vc1,
    KEL_MEDIA_SUBTYPE_vp8,
    KEL_MEDIA_SUBTYPE_vp9,
    KEL_MEDIA_SUBTYPE_bayer,
    KEL_MEDIA_SUBTYPE_h265, // 0x2000e

    KEL_MEDIA_SUBTYPE_START_Image = 0x30000,
    KEL_MEDIA_SUBTYPE_jpeg, // 0x30001

    KEL_MEDIA_SUBTYPE_START_Binary = 0x40000,

    KEL_MEDIA_SUBTYPE_START_Stream = 0x50000,
    KEL_MEDIA_SUBTYPE_midi, // 0x50001

    KEL_MEDIA_SUBTYPE_START_Application = 0x60000,
    KEL_MEDIA_SUBTYPE_control, // 0x60001
};
