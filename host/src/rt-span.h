// Marks the span in which the data thread calls into a stream as real-time.
// When the process carries a real-time sanitizer runtime, every allocation,
// lock or blocking call inside the span is reported; otherwise the weak
// references stay null and the markers cost one test each.
#pragma once

extern "C" {
__attribute__((weak)) void __rtsan_realtime_enter();
__attribute__((weak)) void __rtsan_realtime_exit();
}

namespace ox {

inline void rt_span_enter() {
    if (__rtsan_realtime_enter != nullptr) __rtsan_realtime_enter();
}

inline void rt_span_leave() {
    if (__rtsan_realtime_exit != nullptr) __rtsan_realtime_exit();
}

} // namespace ox
