/*
 * Composes the text about a node as strings and leaves the writing to put_line, so a caller can
 * keep a line and print it later. Both lines start with node_label, and formats and channels are
 * named through the library's type tables.
 */
#include "node-lines.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "kel/param/audio/raw-types.h"
#include "kel/utils/type.h"

namespace {

const char *short_name_of(const kel_type_info *table, uint32_t type, char *buf, size_t size) {
    // An entry with a null name ends the table. A type not found is written into `buf` as its
    // number, so the result may point there and lasts no longer than `buf`.
    for (const kel_type_info *t = table; t->name != nullptr; t++)
        if (t->type == type) return kel_type_short_name(t->name);
    snprintf(buf, size, "%u", type);
    return buf;
}

} // namespace

std::string node_label(const ox_node_info *info) {
    return "node " + std::to_string(info->id) + " \"" + (info->name ? info->name : "") + "\"";
}

void put_line(const std::string &line) {
    // The error flag of stdout stays set, so one failed write silences later calls. The flush
    // below makes a failure show in this call, not at some later one.
    if (ferror(stdout)) return;
    fputs(line.c_str(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

std::string node_linked_line(const ox_node_info *info) {
    char fbuf[16];
    std::string line =
        node_label(info) + " " + (info->media_class ? info->media_class : "-") + " " +
        short_name_of(kel_type_audio_format, info->format, fbuf, sizeof(fbuf)) + " " +
        std::to_string(info->rate) + " Hz " + std::to_string(info->channels) + " ch [";
    if (info->position == nullptr || info->n_position == 0) {
        line += " no positions";
    } else {
        for (uint32_t i = 0; i < info->n_position; i++) {
            char cbuf[16];
            line += " ";
            line += short_name_of(kel_type_audio_channel, info->position[i], cbuf, sizeof(cbuf));
        }
    }
    line += " ] linked to ";
    line += info->linked_to ? info->linked_to : "nothing";
    return line;
}

std::string node_summary_line(const ox_node_info *info, const ox_node_stats *st) {
    char text[256];
    // A rate of 0 gives 0.000 s, not a division by zero; 96000 frames at 48000 give 2.000 s. Five
    // 20-digit counts, the seconds and the words stay under 256 bytes.
    snprintf(text, sizeof(text),
             ": %" PRIu64 " cycles, %" PRIu64 " buffers, %" PRIu64 " frames, %.3f s, %" PRIu64
             " cycles without a buffer, %" PRIu64 " late cycles",
             st->cycles, st->buffers, st->frames, st->rate ? double(st->frames) / st->rate : 0.0,
             st->cycles_no_buffer, st->late_cycles);
    std::string line = node_label(info) + text;
    if (st->underruns > 0) line += ", " + std::to_string(st->underruns) + " underruns";
    if (st->dropped > 0) line += ", " + std::to_string(st->dropped) + " frames not metered";
    if (st->n_peak > 0) {
        line += ", peak";
        for (uint32_t c = 0; c < st->n_peak; c++) {
            if (std::isinf(st->peak_db[c])) {
                line += " -inf";
            } else {
                // `text` can be reused, its first contents being already in `line`.
                snprintf(text, sizeof(text), " %.1f", st->peak_db[c]);
                line += text;
            }
        }
        line += " dBFS";
    }
    return line;
}
