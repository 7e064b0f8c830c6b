// The module loader and the host's record of a loaded module.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "module-path.h"
#include "objects.h"
#include "playback/file-open.h"

using namespace ox;

namespace {

// Loads a module's shared object, runs its entry point and takes the module down again. Loading
// finds and checks the file, opens it, lists a new record in the context, calls the entry and then
// tells the listeners. The end has two steps in fixed order: module_end takes the record off the
// list and emits the events, then end_life gives the record up, and release_record closes the
// object. Code of a module or a listener may destroy the module while the host is calling it, so a
// hold is taken and asked whether the record is still alive before it is used again.
void unlist(ox_impl_module *m) {
    auto &mods = m->context->modules;
    for (auto it = mods.begin(); it != mods.end(); ++it) {
        if (*it == m) {
            mods.erase(it);
            break;
        }
    }
}

// Emits the module's destroy and free events; afterwards the module's code
// is no longer called.
void module_end(ox_impl_module *m) {
    // Set before any listener runs, so that a listener calling ox_impl_module_destroy returns at
    // once and does not start a second teardown.
    m->destroying = true;
    ox_context *context = m->context;
    // out of the context's list first, so that a listener destroying the
    // context meanwhile does not come back to it
    unlist(m);
    // A listener may destroy the context, yet its loop is needed again below for the second
    // cancel.
    hold<ox_context> keep_context(context);
    // Drops the calls queued with this module as owner, a scheduled destroy among them, so none
    // runs later with a dead pointer.
    loop_cancel(context->loop, m);
    // Every listener hears destroy before the first one hears free, hence two passes.
    emit<ox_impl_module_events>(&m->listeners, 0, [](const ox_impl_module_events *ev, void *data) {
        if (ev->destroy) ev->destroy(data);
    });
    emit<ox_impl_module_events>(&m->listeners, 0, [](const ox_impl_module_events *ev, void *data) {
        if (ev->free) ev->free(data);
    });
    // work the module queued while it was destroyed
    loop_cancel(context->loop, m);
    hook_list_detach_all(&m->listeners);
}

} // namespace

namespace ox {

// Unloads the object too: a module is released only once no code of the host
// that called into it is still on the stack.
void release_record(ox_impl_module *m) {
    ox_properties_free(m->props);
    ox_properties_free(m->info);
    // Copied out first, because the record must not be read once it is buried.
    void *handle = m->handle;
    bury_record(m, record_kind::module);
    counts().modules.fetch_sub(1, std::memory_order_relaxed);
    // the object's unload hook runs here
    if (handle != nullptr) dlclose(handle);
}

} // namespace ox

// Takes ownership of `props`, on failure too, so the caller must not free or reuse it after the
// call. Failure returns null with errno set; `props` and `args` may be null.
OX_API ox_impl_module *ox_context_load_module(ox_context *context, const char *name,
                                              const char *args, ox_properties *props) {
    OX_CHECK_MAIN();
    OX_CHECK_RECORD(context, record_kind::context);
    OX_CHECK_RECORD(props, record_kind::properties);
    if (context == nullptr || name == nullptr || *name == '\0') return fail_taking(props, EINVAL);
    // Looks at one byte past the cap at most, so an endless text is not scanned to its end; a text
    // of exactly the cap passes.
    if (args != nullptr &&
        strnlen(args, size_t{OX_PROPERTIES_TEXT_MAX} + 1) > OX_PROPERTIES_TEXT_MAX) {
        ox_log_error(&log_module, "module %s: argument string longer than the %s cap (%u bytes)",
                     name, OX_PROPERTIES_TEXT_MAX_NAME, OX_PROPERTIES_TEXT_MAX);
        return fail_taking(props, E2BIG);
    }
    std::string path = find_module(context->module_path, name);
    if (path.empty()) {
        ox_log_error(&log_module, "module %s: can't find libombrix-module-%s.so in %s", name, name,
                     search_path_text(context->module_path).c_str());
        ox_properties_free(props);
        errno = ENOENT;
        return nullptr;
    }
    // find_module returns a name holding '/' unchecked, so the file may not exist at all.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        // Saved at once, since the calls before the return may change errno.
        int err = errno;
        ox_log_error(&log_module, "module %s: can't find %s: %s", name, path.c_str(),
                     strerror(err));
        ox_properties_free(props);
        errno = err;
        return nullptr;
    }
    // the dynamic loader would wait on a FIFO for as long as no one writes to it
    if (const char *kind = ox_file_kind(st.st_mode)) {
        ox_log_error(&log_module, "module %s: can't load %s: %s, not a regular file", name,
                     path.c_str(), kind);
        ox_properties_free(props);
        // A directory gives EISDIR; the other kinds, such as a FIFO, give EINVAL.
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return nullptr;
    }
    // RTLD_NOW makes a missing symbol fail here and not at some later call; RTLD_LOCAL keeps a
    // module's symbols, its entry point included, from serving other modules.
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // Read before any other dl call, which could replace the message; it may also be null.
        const char *why = dlerror();
        ox_log_error(&log_module, "module %s: can't load %s: %s", name, path.c_str(),
                     why ? why : "unknown error");
        ox_properties_free(props);
        errno = ENOEXEC;
        return nullptr;
    }
    auto init = reinterpret_cast<ox_module_init_func>(dlsym(handle, OX_MODULE_ENTRY_NAME));
    if (init == nullptr) {
        ox_log_error(&log_module, "module %s: %s has no entry point %s", name, path.c_str(),
                     OX_MODULE_ENTRY_NAME);
        dlclose(handle);
        ox_properties_free(props);
        errno = ENOSYS;
        return nullptr;
    }
    auto *m = new_record<ox_impl_module>(record_kind::module);
    ox_properties *info = new_empty_properties();
    if (props == nullptr) props = new_empty_properties();
    // The allocations are checked together so that one branch undoes them all. The handle is not
    // in the record yet, so it is closed by hand there.
    if (m == nullptr || info == nullptr || props == nullptr) {
        free_record(m);
        ox_properties_free(info);
        ox_properties_free(props);
        dlclose(handle);
        errno = ENOMEM;
        return nullptr;
    }
    m->context = context;
    // The number is used up even when the entry fails below, so ids may have gaps.
    m->global.id = context->next_id++;
    m->name = name;
    m->path = path;
    m->handle = handle;
    m->props = props;
    m->info = info;
    kel_hook_list_init(&m->listeners);
    ox_properties_set(props, "module.name", name);
    // Balanced by the decrement in release_record, so it must come after the last exit that frees
    // the record without going through there.
    counts().modules.fetch_add(1, std::memory_order_relaxed);
    // Listed before the entry runs, so each failure below must take it off again: directly for a
    // negative result, through module_end for a positive one.
    context->modules.push_back(m);

    // the module's code stays mapped while the host is inside it
    hold<ox_impl_module> keep(m);
    // Whatever lies past these sizes after the call is taken to have been made by the entry.
    size_t streams_before = context->streams.size(), cores_before = context->cores.size();
    int res = init(m, args);
    // From here `m` may be gone; nothing may touch it, not even to clean up.
    if (!keep.alive()) {
        // destroyed from inside its own entry
        errno = ECANCELED;
        return nullptr;
    }
    // Unlike a positive result, this emits no destroy or free event: listeners are only detached.
    if (res < 0) {
        ox_log_error(&log_module, "module %s: initialisation failed: %s", name, strerror(-res));
        // the entry released its instance; drop what the host holds
        unlist(m);
        loop_cancel(context->loop, m);
        hook_list_detach_all(&m->listeners);
        end_life(m);
        // Set last, so that the cleanup above cannot overwrite it.
        errno = -res;
        return nullptr;
    }
    if (res > 0) {
        ox_log_error(&log_module,
                     "module %s: entry returned %d, which is neither 0 nor a negative errno value",
                     name, res);
        // The instance thinks it is running: it is destroyed as at the end of
        // a run, and what it made and left is released before its code goes.
        auto made = [](auto &list, size_t before) {
            // The entry may also have removed items, hence the min: with 2 before and 4 now the
            // last two are copied, with 5 before and 3 now none.
            return std::vector(list.begin() + long(std::min(before, list.size())), list.end());
        };
        // Copied before module_end, whose listeners may destroy some of these and change the
        // lists.
        std::vector<ox_stream *> streams = made(context->streams, streams_before);
        std::vector<ox_core *> cores = made(context->cores, cores_before);
        module_end(m);
        auto left = [](const auto &list, auto *item) {
            // Compares addresses only and never follows `item`, which may already have been freed.
            return std::find(list.begin(), list.end(), item) != list.end();
        };
        // Looked up again on each turn, since destroying one stream may take others with it.
        for (ox_stream *s : streams)
            if (left(context->streams, s)) {
                ox_log_warn(&log_module, "module %s: a stream it left is destroyed", name);
                ox_stream_destroy(s);
            }
        for (ox_core *c : cores)
            if (left(context->cores, c)) {
                ox_log_warn(&log_module, "module %s: a core it left is closed", name);
                core_free(c);
            }
        // Comes after the streams and cores, whose destruction may still call into the module's
        // code; ending the record can unload it.
        end_life(m);
        errno = EINVAL;
        return nullptr;
    }
    m->initialized = true;
    ox_log_info(&log_module, "module %s: loaded from %s as global %u", name, path.c_str(),
                m->global.id);
    // Sent only after the entry has succeeded, so a listener added during the entry hears it too.
    emit<ox_impl_module_events>(&m->listeners, 0, [](const ox_impl_module_events *ev, void *data) {
        if (ev->initialized) ev->initialized(data);
    });
    if (!keep.alive()) {
        // a listener destroyed it as it was announced
        errno = ECANCELED;
        return nullptr;
    }
    return m;
}

OX_API void ox_impl_module_destroy(ox_impl_module *module) {
    OX_CHECK_MAIN();
    OX_CHECK_RECORD(module, record_kind::module);
    // Null and a module already on its way out are ignored, so a repeated call from a destroy
    // listener does nothing.
    if (module == nullptr || module->destroying) return;
    module_end(module);
    end_life(module);
}

OX_API ox_context *ox_impl_module_get_context(ox_impl_module *module) {
    OX_CHECK_MAIN();
    OX_CHECK_RECORD(module, record_kind::module);
    return module ? module->context : nullptr;
}

// The global is part of the module's record, so the pointer is good only as long as the module is.
OX_API ox_global *ox_impl_module_get_global(ox_impl_module *module) {
    OX_CHECK_MAIN();
    OX_CHECK_RECORD(module, record_kind::module);
    return module ? &module->global : nullptr;
}

// Gives the properties the module was loaded with, not those that ox_impl_module_update_properties
// changes; the module keeps ownership.
OX_API const ox_properties *ox_impl_module_get_properties(ox_impl_module *module) {
    OX_CHECK_MAIN();
    OX_CHECK_RECORD(module, record_kind::module);
    return module ? module->props : nullptr;
}

OX_API uint32_t ox_global_get_id(ox_global *global) {
    ::ox::check_record(global, record_kind::module, __func__, "module's global");
    // A null global gives OX_ID_ANY, so callers must not take that value for a real id.
    return global ? global->id : OX_ID_ANY;
}

OX_API void ox_impl_module_add_listener(ox_impl_module *module, kel_hook *listener,
                                        const ox_impl_module_events *events, void *data) {
    OX_CHECK_MAIN();
    OX_CHECK_RECORD(module, record_kind::module);
    if (module == nullptr || listener == nullptr) return;
    // `listener` is linked into the module's list, so it must stay in place until it is removed or
    // the module ends.
    kel_hook_list_append(&module->listeners, listener, events, data);
}

OX_API int ox_impl_module_update_properties(ox_impl_module *module, const kel_dict *dict) {
    OX_CHECK_MAIN();
    OX_CHECK_RECORD(module, record_kind::module);
    if (module == nullptr || dict == nullptr) return -EINVAL;
    // Goes into `info`; `props` stays as it was at load.
    return ox_properties_update(module->info, dict);
}

// For a module that wants to end itself: the destroy runs from the loop, after the module's own
// call has returned.
OX_API int ox_impl_module_schedule_destroy(ox_impl_module *module) {
    OX_CHECK_MAIN();
    OX_CHECK_RECORD(module, record_kind::module);
    if (module == nullptr) return -EINVAL;
    // A second request succeeds without queueing another call.
    if (module->destroying || module->destroy_scheduled) return 0;
    module->destroy_scheduled = true;
    // Queued with the module as owner, so module_end cancels it if the module is destroyed sooner;
    // otherwise the call would run on a freed record.
    loop_defer(module->context->loop, module, [module] { ox_impl_module_destroy(module); });
    return 0;
}
