# Compile settings shared by every target of the project.
add_library(sentrel_common INTERFACE)
target_compile_definitions(sentrel_common INTERFACE
  QT_NO_CAST_FROM_ASCII
  QT_NO_CAST_TO_ASCII
  QT_USE_QSTRINGBUILDER
  QT_STRICT_ITERATORS
  QT_DISABLE_DEPRECATED_BEFORE=0x050F00)
target_compile_options(sentrel_common INTERFACE -Wall -Wextra -Wpedantic)
if(SENTREL_WERROR)
  target_compile_options(sentrel_common INTERFACE -Werror)
endif()
if(SENTREL_SANITIZE)
  target_compile_options(sentrel_common INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer)
  target_link_options(sentrel_common INTERFACE -fsanitize=address,undefined)
endif()
