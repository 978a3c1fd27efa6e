# The in-kernel process walk: a BPF task iterator compiled with clang, its skeleton generated with
# bpftool, and vmlinux.h generated from the running kernel's BTF, all at build time.
# pelio_add_kernel_walk(TARGET) adds the walk's sources to TARGET, or the stand-in that reports it
# missing when the walk is turned off or cannot be built here.

option(PELIO_KERNEL_WALK "Build the in-kernel process walk (BPF task iterator) beside the /proc source" ON)
set(PELIO_KERNEL_BTF "/sys/kernel/btf/vmlinux" CACHE FILEPATH
    "The kernel BTF that vmlinux.h is generated from")

function(pelio_add_kernel_walk target)
  set(_source_dir ${CMAKE_CURRENT_SOURCE_DIR}/PelioPlatform/linux/bpf)
  set(_stub ${CMAKE_CURRENT_SOURCE_DIR}/PelioPlatform/linux/nobpf/KernelWalkUnavailable.cpp)
  if(NOT PELIO_KERNEL_WALK)
    target_sources(${target} PRIVATE ${_stub})
    return()
  endif()
  find_program(PELIO_BPF_CLANG NAMES clang clang-14)
  find_program(PELIO_BPFTOOL NAMES bpftool PATHS /usr/sbin /sbin)
  pkg_check_modules(LIBBPF IMPORTED_TARGET libbpf)
  set(_missing "")
  if(NOT PELIO_BPF_CLANG)
    list(APPEND _missing "clang")
  endif()
  if(NOT PELIO_BPFTOOL)
    list(APPEND _missing "bpftool")
  endif()
  if(NOT LIBBPF_FOUND)
    list(APPEND _missing "libbpf")
  endif()
  if(NOT EXISTS ${PELIO_KERNEL_BTF})
    list(APPEND _missing "${PELIO_KERNEL_BTF}")
  endif()
  if(_missing)
    message(WARNING "No in-kernel process walk in this build (missing: ${_missing}); the helper reads /proc. "
                    "Turn it off with -DPELIO_KERNEL_WALK=OFF to silence this.")
    target_sources(${target} PRIVATE ${_stub})
    return()
  endif()

  if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
    set(_arch x86)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
    set(_arch arm64)
  else()
    set(_arch ${CMAKE_SYSTEM_PROCESSOR})
  endif()
  set(_gen ${CMAKE_CURRENT_BINARY_DIR}/generated/kernel-walk)
  file(MAKE_DIRECTORY ${_gen})
  add_custom_command(OUTPUT ${_gen}/vmlinux.h
    COMMAND ${PELIO_BPFTOOL} btf dump file ${PELIO_KERNEL_BTF} format c > ${_gen}/vmlinux.h.new
    COMMAND ${CMAKE_COMMAND} -E rename ${_gen}/vmlinux.h.new ${_gen}/vmlinux.h
    COMMENT "Generating vmlinux.h from the kernel's BTF" VERBATIM)
  # -mcpu=v3: the log of ended processes takes its slots by an atomic add that gives the old value.
  add_custom_command(OUTPUT ${_gen}/TaskWalk.bpf.o
    COMMAND ${PELIO_BPF_CLANG} -g -O2 -target bpf -mcpu=v3 -D__TARGET_ARCH_${_arch} -isystem ${_gen} -I${_source_dir}
            -c ${_source_dir}/TaskWalk.bpf.c -o ${_gen}/TaskWalk.bpf.o
    DEPENDS ${_source_dir}/TaskWalk.bpf.c ${_source_dir}/TaskWalkRecord.h ${_gen}/vmlinux.h
    COMMENT "Compiling the task walk for BPF" VERBATIM)
  add_custom_command(OUTPUT ${_gen}/pelio_task_walk.skel.h
    COMMAND ${PELIO_BPFTOOL} gen skeleton ${_gen}/TaskWalk.bpf.o name pelio_task_walk > ${_gen}/pelio_task_walk.skel.h.new
    COMMAND ${CMAKE_COMMAND} -E rename ${_gen}/pelio_task_walk.skel.h.new ${_gen}/pelio_task_walk.skel.h
    DEPENDS ${_gen}/TaskWalk.bpf.o
    COMMENT "Generating the task walk's skeleton" VERBATIM)
  add_custom_target(pelio-kernel-walk-skeleton DEPENDS ${_gen}/pelio_task_walk.skel.h)
  target_sources(${target} PRIVATE ${_source_dir}/KernelWalkSource.cpp)
  set_source_files_properties(${_source_dir}/KernelWalkSource.cpp PROPERTIES OBJECT_DEPENDS ${_gen}/pelio_task_walk.skel.h)
  add_dependencies(${target} pelio-kernel-walk-skeleton)
  target_include_directories(${target} PRIVATE ${_gen} ${_source_dir})
  # By file rather than as an imported target, so the library still links where this one is exported.
  target_link_libraries(${target} PRIVATE ${LIBBPF_LINK_LIBRARIES})
  target_include_directories(${target} PRIVATE ${LIBBPF_INCLUDE_DIRS})
endfunction()
