# quorlane_warnings(target): the project's warning set, errors with QUORLANE_WERROR,
# and the sanitizers with QUORLANE_SANITIZE.
function(quorlane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(QUORLANE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

if(QUORLANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
