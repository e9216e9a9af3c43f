# LZ4 for the Windows cross build: Debian's LZ4 source package compiled for
# the target as a static library, the target LZ4::lz4. Only the block API
# (lz4.c) is used.
quorlane_debian_source(lz4 quorlane_lz4_source)
add_library(quorlane_lz4 STATIC "${quorlane_lz4_source}/lib/lz4.c")
target_include_directories(quorlane_lz4 SYSTEM PUBLIC "${quorlane_lz4_source}/lib")
set_target_properties(quorlane_lz4 PROPERTIES POSITION_INDEPENDENT_CODE ON)
add_library(LZ4::lz4 ALIAS quorlane_lz4)
