// The arguments check's sweep: each key a module may read, set alone to
// boundary values and to containers nested far past the host's own cap, and
// the whole string nested so too. Its inputs are a function of the key list
// and their index, so that the parent (to name and save an input that broke
// a child) and the child (to run it) make the same ones.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace validate {

// How deep the sweep's nested inputs go: far past the host's cap (514), so
// that a module's own recursive reading of its arguments runs off its stack.
constexpr int sweep_nesting = 100000;
// The most keys of a module's own that are swept.
constexpr size_t sweep_max_found = 256;

// Whether `key` can be swept: printable, without blanks, quotes, commas or
// the property text's separators, so that it is written bare and passed on
// a command line as it is.
bool sweepable_key(const std::string &key);
// The keys a module's "module.usage" text names: each word directly
// followed by "=" ("( node.latency=<latency> ) ..." names node.latency).
std::vector<std::string> usage_keys(const char *usage);

// The keys swept, in order: `found` (the module's own: read or named in its
// usage) as sweepable, then the well-known ones it did not name.
std::vector<std::string> sweep_keys(const std::vector<std::string> &found);
// How many inputs the sweep over `keys` makes.
uint64_t sweep_count(const std::vector<std::string> &keys);
// Its input `j`, and in *what the key and value it sets ("key
// audio.channels = 7"), when what is not null.
std::string sweep_input(const std::vector<std::string> &keys, uint64_t j, std::string *what);
// Whether its input `j` is a nested one (of the whole string or of a value).
bool sweep_nests(const std::vector<std::string> &keys, uint64_t j);
// The number of boundary values each key is given.
uint64_t sweep_values();

} // namespace validate
