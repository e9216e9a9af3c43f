# Part of the installed Windows package: an MSVC-style compiler (cl, clang-cl)
# links quorlane.dll through quorlane.lib, the import library in Microsoft's
# format; MinGW keeps libquorlane.dll.a, which the exported target names.
if(MSVC)
  get_filename_component(quorlane_libdir "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
  get_target_property(quorlane_configs Quorlane::quorlane IMPORTED_CONFIGURATIONS)
  foreach(quorlane_config IN LISTS quorlane_configs)
    set_property(TARGET Quorlane::quorlane
      PROPERTY IMPORTED_IMPLIB_${quorlane_config} "${quorlane_libdir}/quorlane.lib")
  endforeach()
endif()
