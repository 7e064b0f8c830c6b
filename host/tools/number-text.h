// A number given on the command line, and what is wrong with one that is
// not: every word of the command reads its numbers this way.
#pragma once

enum number_text { NUMBER_OK, NOT_A_NUMBER, NUMBER_TOO_LARGE, NUMBER_TOO_SMALL };

// Reads the whole of `s` as a finite double into `*out`.
number_text parse_number(const char *s, double *out);
