# Sanitizers apply to every target of the build, so that instrumented and
# uninstrumented code never mix.
if(TYRN_SANITIZE)
    string(REPLACE ";" "," _tyrn_sanitizers "${TYRN_SANITIZE}")
    add_compile_options(-fsanitize=${_tyrn_sanitizers} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    add_link_options(-fsanitize=${_tyrn_sanitizers})
    if("thread" IN_LIST TYRN_SANITIZE)
        # libstdc++ notes every atomic_thread_fence under TSan; the fences in
        # Boost.Lockfree pair with atomics TSan does see.
        add_compile_options(-Wno-tsan)
    endif()
    message(STATUS "tyrn: sanitizers ${_tyrn_sanitizers}")
endif()
