# clang 19's real-time sanitizer runtime (libclang-rt-19-dev). The host marks
# the span in which it calls a stream's process callback as real-time; in a
# program linked with the runtime, any allocation, lock or blocking call
# inside it aborts with a report. The runtime replaces malloc, so it cannot
# share a process with AddressSanitizer or ThreadSanitizer: sanitizer builds
# leave OMBRIX_RTSAN_RUNTIME unset.
find_file(OMBRIX_RTSAN_LIBRARY libclang_rt.rtsan-x86_64.a
  PATHS /usr/lib/llvm-19/lib/clang/19/lib/linux
        /usr/lib/llvm-19/lib/clang/19/lib/x86_64-pc-linux-gnu
  NO_DEFAULT_PATH)
unset(OMBRIX_RTSAN_RUNTIME)
if(OMBRIX_RTSAN_LIBRARY AND NOT OMBRIX_SANITIZE)
  set(OMBRIX_RTSAN_RUNTIME ${OMBRIX_RTSAN_LIBRARY})
endif()

# ombrix_link_rtsan(TARGET): the whole runtime goes into the executable and
# its symbols are exported, so that the host library's weak references to the
# span markers find it and the modules' calls reach its interceptors.
function(ombrix_link_rtsan target)
  target_link_options(${target} PRIVATE
    -Wl,--whole-archive ${OMBRIX_RTSAN_RUNTIME} -Wl,--no-whole-archive)
  set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
endfunction()
