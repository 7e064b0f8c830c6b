// See host-call-watch.h. A module reaches the host only through its
// relocation slots (a PLT slot per called function, a GOT slot for one whose
// address it takes or that it calls without the PLT), so rewriting those
// slots in the loaded object sees every call it makes, and nothing else:
// the host's own calls and the validator's stay as they are.
#include "host-call-watch.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <elf.h>
#include <link.h>
#include <map>
#include <sys/mman.h>
#include <type_traits>
#include <unistd.h>

#include "elf-symbols.h"
#include "ombrix/ombrix.h"

namespace validate::host_calls {

namespace {

// Later refusals are counted but not described. The array is fixed because refuse() must not
// allocate.
constexpr size_t kept_calls = 16;

// Set by mark_destroyed() and cleared by watch(). Once it is set, every wrapped call is refused.
std::atomic<bool> destroyed{false};
// Besides the total, this hands out the slots of `kept`: the value before the increment is the
// caller's index.
std::atomic<uint64_t> n_refused{0};
// The fields are atomic because one thread may fill a slot while another reports it. `function` is
// stored last, so null there means the slot isn't filled yet.
struct kept_call {
    std::atomic<const char *> function{nullptr};
    std::atomic<const char *> why{nullptr};
    std::atomic<uintptr_t> ret{0};
};
kept_call kept[kept_calls];
// Subtracted from a return address, this gives an offset that holds for the file's own symbol
// tables.
uintptr_t module_base = 0;

// Host objects the module made, and those gone since.
constexpr size_t max_objects = 16;
// A slot is filled before n_objects counts it. After that only `gone` changes, which is why `kind`
// can be a plain field.
struct object_slot {
    std::atomic<const void *> object{nullptr};
    std::atomic<const char *> gone{nullptr}; // "a stream already destroyed"
    object_kind kind = object_kind::stream;
};
object_slot objects[max_objects];
std::atomic<size_t> n_objects{0};

// Null means there is nothing against the pointer: it is null, was never recorded, or names an
// object not marked gone. Otherwise the text says why a call naming it is refused.
const char *gone_text(const void *p) {
    if (p == nullptr) return nullptr;
    size_t n = n_objects.load(std::memory_order_acquire);
    for (size_t i = 0; i < n && i < max_objects; i++)
        if (objects[i].object.load(std::memory_order_relaxed) == p)
            return objects[i].gone.load(std::memory_order_acquire);
    return nullptr;
}

// Picks out pointer arguments at compile time, so that a number that happens to equal an address
// isn't taken for an object.
template <class T>
const char *gone_arg(T a) {
    if constexpr (std::is_pointer_v<T>)
        return gone_text(static_cast<const void *>(a));
    else
        return nullptr;
}

// Objects must be recorded one at a time: the count is read and stored in separate steps, so two
// threads here together would fill the same slot.
void made(const void *object, object_kind kind) {
    if (object == nullptr) return;
    size_t n = n_objects.load(std::memory_order_relaxed);
    // A 17th object isn't recorded, so calls that name it are refused only after the module's
    // destroy.
    if (n >= max_objects) return;
    objects[n].kind = kind;
    objects[n].gone.store(nullptr, std::memory_order_relaxed);
    objects[n].object.store(object, std::memory_order_relaxed);
    // The release pairs with the acquire loads of the readers: whoever sees the new count also
    // sees the slot's fields.
    n_objects.store(n + 1, std::memory_order_release);
}

// [any] True when the call is to be refused (made after the module's
// destroy, or naming a host object already gone); then it is kept. Also
// called on the data thread (dequeue and queue): no lock, no allocation.
bool refuse(const char *function, void *ret, const char *why) {
    // A reason already given wins, as naming the lost object says more than the general one.
    if (why == nullptr && destroyed.load(std::memory_order_acquire)) why = "after its destroy";
    if (why == nullptr) return false;
    // Each caller gets its own number, so two threads refused together don't write to one slot.
    uint64_t n = n_refused.fetch_add(1, std::memory_order_relaxed);
    if (n < kept_calls) {
        kept[n].ret.store(reinterpret_cast<uintptr_t>(ret), std::memory_order_relaxed);
        kept[n].why.store(why, std::memory_order_relaxed);
        // Stored last, with release, so that a reader who sees the name also sees the reason and
        // the address.
        kept[n].function.store(function, std::memory_order_release);
    }
    return true;
}

// What a call made tells of the objects made.
template <class R>
void note_result(const char *name, R result) {
    // Only these two results are recorded; made() drops the null of a failed call. The name tells
    // them apart because each wrapper passes its own.
    if constexpr (std::is_pointer_v<R>) {
        if (strcmp(name, "ox_context_connect") == 0) made(result, object_kind::core);
        if (strcmp(name, "ox_stream_new") == 0) made(result, object_kind::stream);
    }
}

// Left without a body, so that a function the form below doesn't match, such as a variadic one,
// fails to compile and has to be written by hand.
template <auto Real, const char *Name>
struct wrapper;

template <class R, class... A, R (*Real)(A...), const char *Name>
struct wrapper<Real, Name> {
    // The signature is that of the real function, as the module calls through its slot with the
    // arguments already laid out for it. It must not be inlined: the return address taken here has
    // to be the module's.
    __attribute__((noinline)) static R call(A... a) {
        // The fold goes through the arguments from left to right and keeps the first text found.
        // For (gone stream, gone buffer) that is the stream's, and null is left when nothing is
        // gone.
        const char *gone = nullptr;
        ((gone = gone != nullptr ? gone : gone_arg(a)), ...);
        // A refused call doesn't reach the host. The module gets R{} for it: a null pointer, or 0
        // for a number.
        if (refuse(Name, __builtin_return_address(0), gone)) {
            if constexpr (std::is_void_v<R>)
                return;
            else
                return R{};
        }
        if constexpr (std::is_void_v<R>) {
            Real(a...);
        } else {
            // This goes through the validator's own link to the host and not through the module's
            // slots, so it can't come back to the wrapper.
            R r = Real(a...);
            note_result(Name, r);
            return r;
        }
    }
};

// The variadic entries pass on through their va_list forms.
constexpr char properties_new_name[] = "ox_properties_new";
// An argument list can't be passed on to another variadic function, so the set is built here pair
// by pair. ("a", "1", "b", "2", nullptr) starts from an empty set and makes two calls of
// ox_properties_set().
__attribute__((noinline)) ox_properties *properties_new(const char *key, ...) {
    if (refuse(properties_new_name, __builtin_return_address(0), nullptr)) return nullptr;
    ox_properties *p = ox_properties_new(nullptr);
    if (p == nullptr) return nullptr;
    va_list args;
    va_start(args, key);
    for (const char *k = key; k != nullptr; k = va_arg(args, const char *)) {
        // The value must be taken before the loop step takes the next key, or keys and values
        // would change places.
        const char *v = va_arg(args, const char *);
        if (ox_properties_set(p, k, v) < 0) {
            // Each va_start needs its va_end on this way out too. The half-built set is freed, so
            // the caller sees either all the pairs or null.
            va_end(args);
            ox_properties_free(p);
            errno = ENOMEM;
            return nullptr;
        }
    }
    va_end(args);
    return p;
}

constexpr char properties_setf_name[] = "ox_properties_setf";
__attribute__((noinline, format(printf, 3, 4))) int
properties_setf(ox_properties *props, const char *key, const char *format, ...) {
    // Only `props` can be a recorded object. A refusal gives a negative errno value here, where
    // the general wrapper would give 0.
    if (refuse(properties_setf_name, __builtin_return_address(0), gone_text(props))) return -EINVAL;
    va_list args;
    va_start(args, format);
    int res = ox_properties_setva(props, key, format, args);
    va_end(args);
    return res;
}

constexpr char log_logt_name[] = "ox_log_logt";
__attribute__((noinline, format(printf, 6, 7))) void
log_logt(kel_log_level level, const kel_log_topic *topic, const char *file, int line,
         const char *func, const char *fmt, ...) {
    // No argument here is looked up among the recorded objects, so a line is dropped only once the
    // module is destroyed.
    if (refuse(log_logt_name, __builtin_return_address(0), nullptr)) return;
    va_list args;
    va_start(args, fmt);
    ox_log_logtv(level, topic, file, line, func, fmt, args);
    va_end(args);
}

struct entry {
    const char *name;
    void *wrapper;
};

// A string literal can't be a template argument, so each name gets an array of its own.
// WATCHED(ox_log_get) makes name_ox_log_get and entry_ox_log_get.
#define WATCHED(fn)                                                                                \
    constexpr char name_##fn[] = #fn;                                                              \
    const entry entry_##fn = {name_##fn, reinterpret_cast<void *>(&wrapper<&fn, name_##fn>::call)};

// Each function here needs its row in `entries` below as well: wrapper_of() searches only that
// table, and without the row its slot would be left as it is.
WATCHED(ox_context_get_object)
WATCHED(ox_context_connect)
WATCHED(ox_core_disconnect)
WATCHED(ox_impl_module_get_context)
WATCHED(ox_impl_module_get_global)
WATCHED(ox_impl_module_get_properties)
WATCHED(ox_global_get_id)
WATCHED(ox_impl_module_add_listener)
WATCHED(ox_impl_module_update_properties)
WATCHED(ox_impl_module_schedule_destroy)
WATCHED(ox_log_get)
WATCHED(ox_log_logtv)
WATCHED(ox_properties_new_string)
WATCHED(ox_properties_new_dict)
WATCHED(ox_properties_copy)
WATCHED(ox_properties_free)
WATCHED(ox_properties_update_string)
WATCHED(ox_properties_update)
WATCHED(ox_properties_set)
WATCHED(ox_properties_setva)
WATCHED(ox_properties_get)
WATCHED(ox_proxy_add_listener)
WATCHED(ox_stream_new)
WATCHED(ox_stream_destroy)
WATCHED(ox_stream_add_listener)
WATCHED(ox_stream_connect)
WATCHED(ox_stream_disconnect)
WATCHED(ox_stream_get_state)
WATCHED(ox_stream_state_as_string)
WATCHED(ox_stream_get_properties)
WATCHED(ox_stream_get_node_id)
WATCHED(ox_stream_dequeue_buffer)
WATCHED(ox_stream_queue_buffer)
#undef WATCHED

const entry *const entries[] = {
    &entry_ox_context_get_object,
    &entry_ox_context_connect,
    &entry_ox_core_disconnect,
    &entry_ox_impl_module_get_context,
    &entry_ox_impl_module_get_global,
    &entry_ox_impl_module_get_properties,
    &entry_ox_global_get_id,
    &entry_ox_impl_module_add_listener,
    &entry_ox_impl_module_update_properties,
    &entry_ox_impl_module_schedule_destroy,
    &entry_ox_log_get,
    &entry_ox_log_logtv,
    &entry_ox_properties_new_string,
    &entry_ox_properties_new_dict,
    &entry_ox_properties_copy,
    &entry_ox_properties_free,
    &entry_ox_properties_update_string,
    &entry_ox_properties_update,
    &entry_ox_properties_set,
    &entry_ox_properties_setva,
    &entry_ox_properties_get,
    &entry_ox_proxy_add_listener,
    &entry_ox_stream_new,
    &entry_ox_stream_destroy,
    &entry_ox_stream_add_listener,
    &entry_ox_stream_connect,
    &entry_ox_stream_disconnect,
    &entry_ox_stream_get_state,
    &entry_ox_stream_state_as_string,
    &entry_ox_stream_get_properties,
    &entry_ox_stream_get_node_id,
    &entry_ox_stream_dequeue_buffer,
    &entry_ox_stream_queue_buffer,
};
// The keys are the host's names and not those of the functions here, since they are compared with
// the module's symbols.
const entry variadic[] = {
    {properties_new_name, reinterpret_cast<void *>(&properties_new)},
    {properties_setf_name, reinterpret_cast<void *>(&properties_setf)},
    {log_logt_name, reinterpret_cast<void *>(&log_logt)},
};

// The topic calls are left alone: an object makes them from its constructors
// and destructors, which run at its load and unload, after its destroy.
void *wrapper_of(const char *name) {
    // Most modules also import from other libraries; the prefix turns those away without a search.
    // Null tells redirect() to leave the slot alone.
    if (strncmp(name, "ox_", 3) != 0) return nullptr;
    for (const entry *e : entries)
        if (strcmp(e->name, name) == 0) return e->wrapper;
    for (const entry &e : variadic)
        if (strcmp(e.name, name) == 0) return e.wrapper;
    return nullptr;
}

#if defined(__x86_64__)
constexpr uint32_t reloc_jump_slot = R_X86_64_JUMP_SLOT, reloc_glob_dat = R_X86_64_GLOB_DAT;
#elif defined(__aarch64__)
constexpr uint32_t reloc_jump_slot = R_AARCH64_JUMP_SLOT, reloc_glob_dat = R_AARCH64_GLOB_DAT;
#else
// With no known relocation types, the zeros make watch() return -ENOTSUP before it touches a slot.
constexpr uint32_t reloc_jump_slot = 0, reloc_glob_dat = 0;
#endif

struct found_object {
    const char *path;
    uintptr_t base = 0;
    const ElfW(Dyn) *dynamic = nullptr;
};

int find_object(dl_phdr_info *info, size_t, void *data) {
    auto *f = static_cast<found_object *>(data);
    // The path must equal the loader's own name for the object, byte for byte. 0 goes on to the
    // next object.
    if (info->dlpi_name == nullptr || strcmp(info->dlpi_name, f->path) != 0) return 0;
    f->base = info->dlpi_addr;
    for (int i = 0; i < info->dlpi_phnum; i++)
        if (info->dlpi_phdr[i].p_type == PT_DYNAMIC)
            f->dynamic =
                reinterpret_cast<const ElfW(Dyn) *>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
    // A nonzero result ends the walk and becomes the result of dl_iterate_phdr(), which is how
    // watch() tells a match from none.
    return 1;
}

// The loader relocates the dynamic section's addresses in place on most
// processors, not on all.
uintptr_t address(uintptr_t base, uintptr_t value) {
    // An offset lies below the base, an address already relocated doesn't. With base
    // 0x7f0000000000, 0x3a8 becomes 0x7f00000003a8, and that value itself would pass unchanged.
    return value < base ? value + base : value;
}

int redirect(uintptr_t base, const ElfW(Rela) * rel, size_t count, const ElfW(Sym) * symbols,
             const char *strings) {
    long page = sysconf(_SC_PAGESIZE);
    // This counts slots and not functions: one reached through both a PLT and a GOT slot counts
    // twice.
    int n = 0;
    for (size_t i = 0; i < count; i++) {
        uint32_t type = ELF64_R_TYPE(rel[i].r_info);
        if (type != reloc_jump_slot && type != reloc_glob_dat) continue;
        const ElfW(Sym) &sym = symbols[ELF64_R_SYM(rel[i].r_info)];
        void *wrap = wrapper_of(strings + sym.st_name);
        // Leaving before mprotect() keeps pages without a watched slot as the loader set them.
        if (wrap == nullptr) continue;
        // The relocation gives the slot as an offset from the load base. A slot still waiting for
        // lazy binding can be overwritten too, as the wrapper doesn't need the address it would
        // have got.
        auto *slot = reinterpret_cast<void **>(base + rel[i].r_offset);
        // mprotect() wants the start of a page. With 4096-byte pages, a slot at 0x3fd8 is on the
        // one at 0x3000.
        auto start = reinterpret_cast<uintptr_t>(slot) & ~uintptr_t(page - 1);
        // The slots may lie in the part the loader made read-only.
        if (mprotect(reinterpret_cast<void *>(start), size_t(page), PROT_READ | PROT_WRITE) != 0)
            return -errno;
        *slot = wrap;
        n++;
    }
    return n;
}

} // namespace

// The object must be loaded already, as only loaded objects are walked. Returns the number of
// slots rewritten, which may be 0, or a negative errno value. Whatever was recorded for an earlier
// module is dropped first, even when the rest fails.
int watch(const char *path) {
    destroyed.store(false, std::memory_order_release);
    n_refused.store(0, std::memory_order_relaxed);
    // Clearing the name is enough: it marks the slot as unfilled, and refused() reads no further
    // than the new count.
    for (kept_call &k : kept)
        k.function.store(nullptr, std::memory_order_relaxed);
    n_objects.store(0, std::memory_order_relaxed);
    if (reloc_jump_slot == 0) return -ENOTSUP;
    found_object f{path};
    if (dl_iterate_phdr(find_object, &f) == 0 || f.dynamic == nullptr) return -ENOENT;
    module_base = f.base;
    const ElfW(Sym) *symbols = nullptr;
    const char *strings = nullptr;
    const ElfW(Rela) *plt = nullptr, *rela = nullptr;
    size_t plt_size = 0, rela_size = 0;
    // The tags come in no fixed order, so the addresses and sizes are all gathered before a table
    // is used.
    for (const ElfW(Dyn) *d = f.dynamic; d->d_tag != DT_NULL; d++) {
        switch (d->d_tag) {
        case DT_SYMTAB:
            symbols = reinterpret_cast<const ElfW(Sym) *>(address(f.base, d->d_un.d_ptr));
            break;
        case DT_STRTAB:
            strings = reinterpret_cast<const char *>(address(f.base, d->d_un.d_ptr));
            break;
        case DT_JMPREL:
            plt = reinterpret_cast<const ElfW(Rela) *>(address(f.base, d->d_un.d_ptr));
            break;
        case DT_PLTRELSZ: plt_size = d->d_un.d_val; break;
        case DT_RELA:
            rela = reinterpret_cast<const ElfW(Rela) *>(address(f.base, d->d_un.d_ptr));
            break;
        case DT_RELASZ: rela_size = d->d_un.d_val; break;
        default: break;
        }
    }
    if (symbols == nullptr || strings == nullptr) return -ENOEXEC;
    int total = 0;
    if (plt != nullptr) {
        // The size is in bytes: at 24 bytes an entry, 240 are 10 relocations. This table holds the
        // PLT slots, and DT_RELA below holds the GOT ones.
        int n = redirect(f.base, plt, plt_size / sizeof(ElfW(Rela)), symbols, strings);
        if (n < 0) return n;
        total += n;
    }
    if (rela != nullptr) {
        int n = redirect(f.base, rela, rela_size / sizeof(ElfW(Rela)), symbols, strings);
        if (n < 0) return n;
        total += n;
    }
    return total;
}

// Objects already gone are given out too. At most n are written to `out`, in the order they were
// made, and the result is how many.
size_t objects_made(object_kind kind, void **out, size_t n) {
    size_t found = 0;
    size_t total = n_objects.load(std::memory_order_acquire);
    for (size_t i = 0; i < total && i < max_objects && found < n; i++)
        if (objects[i].kind == kind)
            out[found++] = const_cast<void *>(objects[i].object.load(std::memory_order_relaxed));
    return found;
}

// The text is kept by pointer, so it must outlive the record, as a literal does. An object that
// was never recorded changes nothing.
void mark_gone(const void *object, const char *what) {
    size_t total = n_objects.load(std::memory_order_acquire);
    for (size_t i = 0; i < total && i < max_objects; i++)
        if (objects[i].object.load(std::memory_order_relaxed) == object)
            objects[i].gone.store(what, std::memory_order_release);
}

void mark_destroyed() {
    // The release pairs with the acquire in refuse(), so a thread that sees the flag also sees
    // what was done before it.
    destroyed.store(true, std::memory_order_release);
}

// The result is the full count, which can be larger than what `first` received. With 20 refusals
// and room for 16, it returns 20 and fills 16.
uint64_t refused(refused_call *first, size_t n) {
    uint64_t total = n_refused.load(std::memory_order_relaxed);
    for (size_t i = 0; i < n && i < kept_calls && i < total; i++) {
        // A call may be counted before its slot is filled. The name is then still null and "?" is
        // shown for it.
        const char *fn = kept[i].function.load(std::memory_order_acquire);
        const char *why = kept[i].why.load(std::memory_order_relaxed);
        first[i] = {fn != nullptr ? fn : "?", why != nullptr ? why : "",
                    kept[i].ret.load(std::memory_order_relaxed) - module_base};
    }
    return total;
}

std::string describe_refused(const char *module_path) {
    refused_call first[kept_calls];
    uint64_t total = refused(first, kept_calls);
    std::map<std::string, uint64_t> seen; // text -> calls, in a stable order
    std::string order;
    for (size_t i = 0; i < total && i < kept_calls; i++) {
        // The return address: the call is the byte before it.
        std::string caller = elf_function_at(module_path, first[i].call_offset - 1);
        std::string text = std::string(first[i].function) + "() " + first[i].why +
                           (caller.empty() ? "" : ", from " + caller);
        // A text is added only when first seen, so a call repeated in a loop takes one place, and
        // the list keeps the order of first refusal.
        if (seen[text]++ == 0) order += (order.empty() ? "" : "; ") + text;
    }
    // Of 20 refusals, 16 are described and this adds "; 4 more". There is always an entry before
    // it, as the total is above 16.
    if (total > kept_calls) order += "; " + std::to_string(total - kept_calls) + " more";
    return order;
}

} // namespace validate::host_calls
