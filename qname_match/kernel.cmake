# The kernel module (Kbuild), the iptables plugin, the guest's sender and the
# end-to-end test that boots Debian's kernel under qemu with them.
#
# Host build: the newest Debian amd64 kernel with headers installed
# (linux-image-amd64, linux-headers-amd64), or -DQNAME_KERNEL_RELEASE=<release>.
# Router processor: the Malta kernel, its headers and the guest's user land in
# .sysroot-malta/ (scripts/mips-kernel.sh).

find_path(XTABLES_INCLUDE_DIR xtables.h)
if(NOT XTABLES_INCLUDE_DIR)
  message(STATUS "qname_match: no xtables.h (libxtables-dev): plugin, module and qemu test left out")
  return()
endif()

add_library(xt_domain MODULE xtables/libxt_domain.c xtables/domain_name.c)
target_include_directories(xt_domain PRIVATE ${XTABLES_INCLUDE_DIR} xtables kernel)
set_target_properties(xt_domain PROPERTIES PREFIX "" OUTPUT_NAME libxt_domain)

# What goes into a test guest lives under guest/ (no program of the router).
add_executable(qname_dns_send tests/dns_send.c)
target_link_options(qname_dns_send PRIVATE -static)
set_target_properties(qname_dns_send PROPERTIES OUTPUT_NAME dns_send
                      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/guest)

# Inserts rule data that no iptables command line produces (libiptc).
find_path(IPTC_INCLUDE_DIR libiptc/libiptc.h)
find_library(IP4TC_LIBRARY ip4tc)
if(IPTC_INCLUDE_DIR AND IP4TC_LIBRARY)
  add_executable(qname_rule_insert tests/rule_insert.c)
  target_include_directories(qname_rule_insert PRIVATE ${IPTC_INCLUDE_DIR} kernel)
  target_link_libraries(qname_rule_insert PRIVATE ${IP4TC_LIBRARY})
  set_target_properties(qname_rule_insert PROPERTIES OUTPUT_NAME rule_insert
                        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/guest)
endif()

if(CMAKE_CROSSCOMPILING)
  set(QNAME_ARCH mipsel)
  set(_malta ${PROJECT_SOURCE_DIR}/.sysroot-malta)
  if(EXISTS ${_malta}/.release)
    file(STRINGS ${_malta}/.release _rel LIMIT_COUNT 1)
    set(_kdir ${_malta}/usr/src/linux-headers-${_rel})
    set(_kimage ${_malta}/boot/vmlinuz-${_rel})
    set(_kmodules ${_malta}/lib/modules/${_rel})
  endif()
  set(_kmake ARCH=mips CROSS_COMPILE=${ROUTER_MIPS_TRIPLE}-)
  set(_guest_iptables ${_malta}/usr/sbin/xtables-legacy-multi)
  set(_guest_xtlib ${_malta}/usr/lib/${ROUTER_MIPS_TRIPLE}/xtables)
  set(_guest_libpath ${_malta}/usr/lib/${ROUTER_MIPS_TRIPLE}:${ROUTER_MIPS_RUNTIME}/lib)
  set(_guest_busybox ${_malta}/bin/busybox)
else()
  set(QNAME_ARCH x86_64)
  set(QNAME_KERNEL_RELEASE "" CACHE STRING "Debian kernel release the module is built for and booted (default: newest installed amd64)")
  set(_rel ${QNAME_KERNEL_RELEASE})
  if(NOT _rel)
    file(GLOB _images /boot/vmlinuz-*-amd64)
    list(SORT _images COMPARE NATURAL ORDER DESCENDING)
    foreach(_img IN LISTS _images)
      string(REGEX REPLACE "^/boot/vmlinuz-" "" _r ${_img})
      if(EXISTS /lib/modules/${_r}/build/Makefile AND EXISTS /lib/modules/${_r}/modules.dep)
        set(_rel ${_r})
        break()
      endif()
    endforeach()
  endif()
  if(_rel)
    set(_kdir /lib/modules/${_rel}/build)
    set(_kimage /boot/vmlinuz-${_rel})
    set(_kmodules /lib/modules/${_rel})
  endif()
  set(_kmake "")
  set(_guest_iptables /usr/sbin/xtables-legacy-multi)
  execute_process(COMMAND ${CMAKE_C_COMPILER} -print-multiarch OUTPUT_VARIABLE _multiarch
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(_guest_xtlib /usr/lib/${_multiarch}/xtables)
  set(_guest_libpath /lib/${_multiarch}:/usr/lib/${_multiarch})
  set(_guest_busybox /bin/busybox)
endif()

if(NOT _kdir OR NOT EXISTS ${_kdir}/Makefile)
  message(STATUS "qname_match: no Debian kernel headers for ${QNAME_ARCH}: module and qemu test left out")
  return()
endif()

# Kbuild writes beside the sources: build a copy in the build tree.
set(_ksrc Kbuild xt_domain.c xt_domain.h domain_parse.c domain_parse.h)
list(TRANSFORM _ksrc PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/kernel/ OUTPUT_VARIABLE _ksrc_paths)
set(_kbuild ${CMAKE_CURRENT_BINARY_DIR}/kmod)
add_custom_command(
  OUTPUT ${_kbuild}/qname_match.ko
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_kbuild}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${_ksrc_paths} ${_kbuild}
  COMMAND make -s -C ${_kdir} M=${_kbuild} ${_kmake} modules
  DEPENDS ${_ksrc_paths}
  COMMENT "Building the kernel module qname_match.ko (${_rel})"
  VERBATIM)
add_custom_target(qname_match_ko ALL DEPENDS ${_kbuild}/qname_match.ko)

find_program(QNAME_QEMU NAMES qemu-system-${QNAME_ARCH})
if(NOT QNAME_QEMU OR NOT EXISTS ${_guest_iptables} OR NOT EXISTS ${_guest_busybox}
   OR NOT TARGET qname_rule_insert)
  message(STATUS "qname_match: qemu-system-${QNAME_ARCH}, iptables, busybox-static or libip4tc-dev missing: qemu test left out")
  return()
endif()
add_test(NAME qname_match.vm_${QNAME_ARCH}
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/vm_test.sh
          --arch ${QNAME_ARCH} --kernel ${_kimage} --modules ${_kmodules}
          --module ${_kbuild}/qname_match.ko --plugin $<TARGET_FILE:xt_domain>
          --sender $<TARGET_FILE:qname_dns_send> --inserter $<TARGET_FILE:qname_rule_insert>
          --iptables ${_guest_iptables}
          --xtlib ${_guest_xtlib} --libpath ${_guest_libpath} --busybox ${_guest_busybox}
          --work ${CMAKE_CURRENT_BINARY_DIR}/guest/vm_${QNAME_ARCH})
set_tests_properties(qname_match.vm_${QNAME_ARCH} PROPERTIES LABELS vm TIMEOUT 600)
