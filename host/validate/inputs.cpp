// The arguments check's inputs, generated the same way in the parent (to
// name and save an input that broke a child) and in the child (to run it).
#include <string>
#include <vector>

#include "key-sweep.h"
#include "validate.h"

namespace validate {

namespace {

// Produces a numbered sequence of argument strings: number 0 is the given string, then come fixed
// awkward ones, then seeded mutations of either. argument_input depends on nothing but seed, index
// and given string, so a process can rebuild one input without making those before it. That rests
// on the order of the strings in builtins() and on the order of the splitmix draws; a change to
// either gives old indexes other strings. The two limits at the end say how long the check and a
// single input may take.
std::string repeat(const std::string &s, int n) {
    std::string out;
    out.reserve(s.size() * static_cast<size_t>(n));
    for (int i = 0; i < n; i++)
        out += s;
    return out;
}

const std::vector<std::string> &builtins() {
    // Built on first use and then kept, so the references handed out stay valid.
    static const std::vector<std::string> set = [] {
        std::vector<std::string> v = {
            "",
            "{",
            "}",
            "[ ]",
            "a=",
            "=b",
            "node.name",
            "stream.props={",
            "stream.props={ audio.format=F32 ]",
            "stream.props=[ audio.format=F32 }",
            "x=" + repeat("[", 600) + repeat("]", 600),
            "stream.props=" + repeat("{ a=", 600) + "1" + repeat(" }", 600),
            repeat("{", 600),
            "audio.rate=99999999999999999999999999999999",
            "audio.rate=-1",
            "audio.rate=0",
            "audio.rate=1e308",
            "audio.channels=0",
            "audio.channels=65",
            "audio.channels=4294967297",
            "audio.format=NOPE",
            "audio.position=[ XX YY ]",
            "audio.position=[ " + repeat("FL ", 70) + "]",
            "node.latency=1/0",
            "node.latency=0/0",
            "node.latency=99999999999999999999/1",
            "node.latency=-1/-1",
            "stream.props={ audio.rate=768001 }",
            "stream.props={ audio.format=F64 audio.rate=768000 audio.channels=64 }",
            "unknown.key=1 another.unknown={ x=[ 1 2 3 ] } \"quoted key\"=\"v\"",
            "node.name=\"unterminated",
            "node.name=\"\\u0000\\ud800\"",
            "node.name=" + repeat("n", 65536),
            "remote.name=nowhere",
        };
        // One long string of 2000 pairs, "k0=0 k1=1 " and so on.
        std::string many;
        for (int i = 0; i < 2000; i++)
            many += "k" + std::to_string(i) + "=" + std::to_string(i) + " ";
        v.push_back(many);
        return v;
    }();
    return set;
}

// Advances `state` in place, so that successive calls walk along one sequence.
uint64_t splitmix(uint64_t &state) {
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

char random_byte(uint64_t &st) {
    // Any byte but NUL: the string is handed over as a C string.
    return static_cast<char>(1 + splitmix(st) % 255);
}

} // namespace

uint64_t builtin_input_count() {
    // The 1 is the given string at index 0. With 35 built-in strings the count is 36, and index 36
    // is the first mutation.
    return 1 + builtins().size();
}

std::string argument_input(uint64_t seed, uint64_t index, const std::string &given,
                           const std::vector<std::string> &swept, std::string *what) {
    const auto &set = builtins();
    if (what != nullptr) what->clear();
    if (index == 0) return given;
    if (index < builtin_input_count()) return set[index - 1];
    index -= builtin_input_count();
    const uint64_t n_sweep = sweep_count(swept);
    if (index < n_sweep) return sweep_input(swept, index, what);
    // A mutation keeps the number it has without a sweep: the same strings
    // whatever keys a module reads.
    index = index - n_sweep + builtin_input_count();

    uint64_t st = seed ^ (index * 0xd1b54a32d192ed03ull);
    uint64_t pick = splitmix(st) % (set.size() + 2);
    std::string s = pick >= set.size() ? given : set[pick];
    if (s.size() > 4096) s.resize(4096); // keep mutated inputs cheap
    int ops = 1 + static_cast<int>(splitmix(st) % 4);
    for (int i = 0; i < ops; i++) {
        size_t pos = s.empty() ? 0 : splitmix(st) % (s.size() + 1);
        switch (splitmix(st) % 7) {
        case 0: s.resize(pos); break; // cut
        case 1:                       // flip brackets
            for (char &c : s) {
                if (c == '{')
                    c = '[';
                else if (c == '[')
                    c = '{';
                else if (c == '}')
                    c = ']';
                else if (c == ']')
                    c = '}';
            }
            break;
        case 2: s.insert(pos, 1, random_byte(st)); break;
        case 3:
            if (!s.empty()) s[pos % s.size()] = random_byte(st);
            break;
        case 4:
            s.insert(pos, " stream.props={ audio.rate=" + std::to_string(splitmix(st)) + " }");
            break;
        case 5: {
            int depth = 1 + static_cast<int>(splitmix(st) % 64);
            s.insert(pos, repeat("{ a=", depth) + repeat("}", depth));
            break;
        }
        default: {
            size_t n = splitmix(st) % 16;
            for (size_t j = 0; j < n; j++)
                s.insert(pos, 1, random_byte(st));
            break;
        }
        }
    }
    return s;
}

uint64_t argument_count(int level) {
    return level >= 3 ? 100000 : level == 2 ? 10000 : 1000;
}

double argument_budget(int level) {
    return level >= 3 ? 1800.0 : level == 2 ? 300.0 : 60.0;
}

double argument_input_limit(int level) {
    return level >= 2 ? 3.0 : 1.5;
}

} // namespace validate
