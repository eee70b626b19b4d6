set(commit_id "0000000000000000000000000000000000000000")
find_program(GIT git)
if(GIT)
    execute_process(
        COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse HEAD
        OUTPUT_VARIABLE git_id
        OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE git_result
        ERROR_QUIET)
    if(git_result EQUAL 0 AND git_id MATCHES "^[0-9a-f]+$")
        string(LENGTH "${git_id}" git_id_length)
        if(git_id_length EQUAL 40)
            set(commit_id "${git_id}")
        endif()
    endif()
endif()
set(content "// Generated at build time.\n#pragma once\nnamespace build_info {\ninline constexpr char commit_id[] = \"${commit_id}\";\n}\n")
if(EXISTS ${OUTPUT})
    file(READ ${OUTPUT} old)
else()
    set(old "")
endif()
if(NOT old STREQUAL content)
    file(WRITE ${OUTPUT} "${content}")
endif()
