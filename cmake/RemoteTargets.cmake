# Every library is built once plainly and, for the test run, once more with AddressSanitizer and
# UndefinedBehaviorSanitizer; a variant's target carries the variant as a suffix
# (remote_core_asan). ThreadSanitizer builds only the test binaries that ask for it. The helpers below keep
# the flags, warnings and the suffixing of internal dependencies in one place.

# Designated initializers that leave members at their defaults are the house style, so g++'s
# warning about omitted initializers is off.
set(REMOTE_WARNINGS
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-qual
    -Wformat=2 -Wimplicit-fallthrough -Wmissing-declarations -Wno-missing-field-initializers
    -Werror)

# Sanitizer variants: name → flags for both compiling and linking. Line tables (-g1) are all a
# sanitizer's report needs to name functions, files and lines; full debug information of
# instrumented code took as long to write as the code itself.
set(REMOTE_VARIANT_FLAGS_asan
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -O1 -g1)
set(REMOTE_VARIANT_FLAGS_tsan -fsanitize=thread -O1 -g1)

# Variants every library is built in; tsan is built only for the tests that ask for it.
set(REMOTE_LIBRARY_VARIANTS plain asan)

function(remote_variant_name out base variant)
    if(variant STREQUAL "plain")
        set(${out} ${base} PARENT_SCOPE)
    else()
        set(${out} ${base}_${variant} PARENT_SCOPE)
    endif()
endfunction()

# Compile and link flags of one variant, applied to one target.
function(remote_apply_variant target variant)
    target_compile_options(${target} PRIVATE ${REMOTE_WARNINGS})
    if(NOT variant STREQUAL "plain")
        target_compile_options(${target} PRIVATE ${REMOTE_VARIANT_FLAGS_${variant}})
        target_link_options(${target} PUBLIC ${REMOTE_VARIANT_FLAGS_${variant}})
    endif()
endfunction()

# remote_add_library(name SOURCES ... [INCLUDE dir] [INTERNAL libs...] [EXTERNAL libs...])
# INTERNAL names other remote_add_library targets (linked in the same variant); EXTERNAL are
# system libraries shared by every variant.
function(remote_add_library name)
    cmake_parse_arguments(ARG "" "INCLUDE" "SOURCES;INTERNAL;EXTERNAL" ${ARGN})
    foreach(variant IN LISTS REMOTE_LIBRARY_VARIANTS)
        remote_variant_name(target ${name} ${variant})
        add_library(${target} STATIC ${ARG_SOURCES})
        target_include_directories(${target} PUBLIC ${ARG_INCLUDE})
        remote_apply_variant(${target} ${variant})
        foreach(dependency IN LISTS ARG_INTERNAL)
            remote_variant_name(dependency_target ${dependency} ${variant})
            target_link_libraries(${target} PUBLIC ${dependency_target})
        endforeach()
        target_link_libraries(${target} PUBLIC ${ARG_EXTERNAL})
    endforeach()
endfunction()
