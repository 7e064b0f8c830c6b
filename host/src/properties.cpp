// Property sets: owned key/value texts in insertion order, viewed as a
// kel_dict through the record's first member.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "internal.h"
#include "ombrix/properties.h"

namespace {

struct props_impl {
    ox_properties base; // first: an ox_properties* is a props_impl*
    std::vector<kel_dict_item> items;
};

props_impl *impl_of(ox_properties *p) {
    return reinterpret_cast<props_impl *>(p);
}

void sync_view(props_impl *p) {
    p->base.dict.items = p->items.empty() ? nullptr : p->items.data();
    p->base.dict.n_items = uint32_t(p->items.size());
}

props_impl *alloc_props() {
    auto *p = new (std::nothrow) props_impl();
    if (p == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    p->base.dict.flags = 0;
    p->base.flags = 0;
    sync_view(p);
    ox::counts().properties.fetch_add(1, std::memory_order_relaxed);
    return p;
}

// Sets or removes one key; returns 1 when changed, 0 when not, -ENOMEM.
int set_item(props_impl *p, const char *key, const char *value) {
    for (size_t i = 0; i < p->items.size(); i++) {
        kel_dict_item &it = p->items[i];
        if (strcmp(it.key, key) != 0) continue;
        if (value == nullptr) {
            free(const_cast<char *>(it.key));
            free(const_cast<char *>(it.value));
            p->items.erase(p->items.begin() + long(i));
            sync_view(p);
            return 1;
        }
        if (it.value != nullptr && strcmp(it.value, value) == 0) return 0;
        char *v = strdup(value);
        if (v == nullptr) return -ENOMEM;
        free(const_cast<char *>(it.value));
        it.value = v; // replaced in place: the order stays
        return 1;
    }
    if (value == nullptr) return 0;
    char *k = strdup(key);
    char *v = strdup(value);
    if (k == nullptr || v == nullptr) {
        free(k);
        free(v);
        return -ENOMEM;
    }
    try {
        p->items.push_back(kel_dict_item{k, v});
    } catch (...) {
        free(k);
        free(v);
        return -ENOMEM;
    }
    sync_view(p);
    return 1;
}

int update_pairs(props_impl *p, const std::vector<ox::prop_pair> &pairs) {
    int changed = 0;
    for (const auto &pr : pairs) {
        int r = set_item(p, pr.key.c_str(), pr.value.c_str());
        if (r < 0) return r;
        changed += r;
    }
    return changed;
}

int injected(ox_control_op op) {
    int err = ox::take_failure(op);
    if (err != 0) errno = err;
    return err;
}

} // namespace

namespace ox {
ox_properties *new_empty_properties() {
    props_impl *p = alloc_props();
    return p ? &p->base : nullptr;
}
} // namespace ox

OX_API ox_properties *ox_properties_new(const char *key, ...) {
    if (injected(OX_CONTROL_PROPERTIES_NEW)) return nullptr;
    props_impl *p = alloc_props();
    if (p == nullptr) return nullptr;
    va_list args;
    va_start(args, key);
    for (const char *k = key; k != nullptr; k = va_arg(args, const char *)) {
        const char *v = va_arg(args, const char *);
        if (set_item(p, k, v) < 0) {
            va_end(args);
            ox_properties_free(&p->base);
            errno = ENOMEM;
            return nullptr;
        }
    }
    va_end(args);
    return &p->base;
}

OX_API ox_properties *ox_properties_new_string(const char *args) {
    if (injected(OX_CONTROL_PROPERTIES_NEW_STRING)) return nullptr;
    if (args == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    std::vector<ox::prop_pair> pairs;
    if (ox::parse_properties(args, strlen(args), pairs) < 0) {
        errno = EINVAL;
        return nullptr;
    }
    props_impl *p = alloc_props();
    if (p == nullptr) return nullptr;
    if (update_pairs(p, pairs) < 0) {
        ox_properties_free(&p->base);
        errno = ENOMEM;
        return nullptr;
    }
    return &p->base;
}

OX_API ox_properties *ox_properties_new_dict(const kel_dict *dict) {
    props_impl *p = alloc_props();
    if (p == nullptr) return nullptr;
    if (dict != nullptr && ox_properties_update(&p->base, dict) < 0) {
        ox_properties_free(&p->base);
        errno = ENOMEM;
        return nullptr;
    }
    return &p->base;
}

OX_API ox_properties *ox_properties_copy(const ox_properties *props) {
    if (props == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    return ox_properties_new_dict(&props->dict);
}

OX_API void ox_properties_free(ox_properties *props) {
    if (props == nullptr) return;
    props_impl *p = impl_of(props);
    for (auto &it : p->items) {
        free(const_cast<char *>(it.key));
        free(const_cast<char *>(it.value));
    }
    delete p;
    ox::counts().properties.fetch_sub(1, std::memory_order_relaxed);
}

OX_API int ox_properties_update_string(ox_properties *props, const char *str, size_t size) {
    if (props == nullptr || (str == nullptr && size > 0)) return -EINVAL;
    std::vector<ox::prop_pair> pairs;
    // parse first: text that does not parse changes nothing
    if (ox::parse_properties(str ? str : "", str ? strnlen(str, size) : 0, pairs) < 0)
        return -EINVAL;
    return update_pairs(impl_of(props), pairs);
}

OX_API int ox_properties_update(ox_properties *props, const kel_dict *dict) {
    if (props == nullptr || dict == nullptr) return -EINVAL;
    int changed = 0;
    for (uint32_t i = 0; i < dict->n_items; i++) {
        const kel_dict_item &it = dict->items[i];
        if (it.key == nullptr) continue;
        int r = set_item(impl_of(props), it.key, it.value);
        if (r < 0) return r;
        changed += r;
    }
    return changed;
}

OX_API int ox_properties_set(ox_properties *props, const char *key, const char *value) {
    if (props == nullptr || key == nullptr) return -EINVAL;
    return set_item(impl_of(props), key, value);
}

OX_API int ox_properties_setva(ox_properties *props, const char *key, const char *format,
                               va_list args) {
    if (props == nullptr || key == nullptr) return -EINVAL;
    if (format == nullptr) return set_item(impl_of(props), key, nullptr);
    char *text = nullptr;
    if (vasprintf(&text, format, args) < 0) return -ENOMEM;
    int r = set_item(impl_of(props), key, text);
    free(text);
    return r;
}

OX_API int ox_properties_setf(ox_properties *props, const char *key, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int r = ox_properties_setva(props, key, format, args);
    va_end(args);
    return r;
}

OX_API const char *ox_properties_get(const ox_properties *props, const char *key) {
    if (props == nullptr || key == nullptr) return nullptr;
    return kel_dict_lookup(&props->dict, key);
}
