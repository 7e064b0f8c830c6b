// The keys a module asks its property sets for. The validator defines
// ox_properties_get itself: its executable exports its symbols, so a module
// loaded later binds to this definition before the library's, which it then
// calls. While recording, every call that does not come from the validator
// or the host library notes its key. Reads through a set's dictionary view
// pass by unseen.
#pragma once

#include <string>
#include <vector>

namespace validate::key_reads {

// [main] Starts noting keys (forgetting any noted before).
void begin();
// [main] Stops, and gives the keys noted, each once, in the order first read.
std::vector<std::string> end();

} // namespace validate::key_reads
