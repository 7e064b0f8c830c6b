// Counts heap allocations and mutex locks made by one thread while its
// counting switch is on. Linking alloc_counter.cpp replaces the allocation
// functions and pthread_mutex_lock of the whole process; every call is
// forwarded to the next definition (the C library or a sanitizer runtime).
#pragma once

#include <cstdint>

void alloc_counter_set(bool on); // for the calling thread
uint64_t alloc_counter_allocs();
uint64_t alloc_counter_locks();
void alloc_counter_reset();
