# The libraries that are loaded into every program under vekrun (libvekipc,
# libkcall and libveklib) need libc and the loader only: C++ without its
# library (no exceptions, no RTTI, no guarded statics), linked as C.
# vek_libc_only(TARGET) makes a target so.
function(vek_libc_only target)
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti -fno-threadsafe-statics)
  target_link_options(${target} PRIVATE -static-libgcc)
  set_target_properties(${target} PROPERTIES LINKER_LANGUAGE C)
endfunction()
