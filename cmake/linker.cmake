# Links with lld where the compiler can use it: the build links over eighty
# programs from the same static libraries, and lld does that several times
# faster than the default linker. Without lld the default linker is used.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld LM_HAVE_LLD)
if(LM_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()
