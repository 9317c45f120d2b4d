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
# The sanitized build optimises less (-O1, as the address sanitizer's own advice has it, after the
# build type's -O2): it is there to check memory, its compile was the longest step of CI, and less
# inlining keeps its reports' stacks whole.
if(SENTREL_SANITIZE)
  target_compile_options(sentrel_common INTERFACE -O1 -fsanitize=address,undefined -fno-omit-frame-pointer)
  target_link_options(sentrel_common INTERFACE -fsanitize=address,undefined)
endif()
# Every target gets libFuzzer's coverage hooks and the sanitizers, so the fuzz targets see into the
# libraries; only the fuzz targets link libFuzzer's main (fuzz/CMakeLists.txt). Undefined behaviour
# stops the run like a crash, so that it is kept as a finding.
if(SENTREL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "SENTREL_FUZZ needs clang (CXX=clang++)")
  endif()
  target_compile_options(sentrel_common INTERFACE -fsanitize=fuzzer-no-link,address,undefined
    -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(sentrel_common INTERFACE -fsanitize=address,undefined)
endif()

# Set before any target is created so every one of ours picks it up; the header filter in .clang-tidy
# keeps the moc, uic and rcc output out of the report.
if(SENTREL_CLANG_TIDY)
  find_program(SENTREL_CLANG_TIDY_EXE NAMES clang-tidy clang-tidy-14)
  if(NOT SENTREL_CLANG_TIDY_EXE)
    message(FATAL_ERROR "SENTREL_CLANG_TIDY is ON but clang-tidy was not found")
  endif()
  set(CMAKE_CXX_CLANG_TIDY ${SENTREL_CLANG_TIDY_EXE} --quiet)
endif()

# A compiler cache where one is installed. Paths under the checkout are hashed relative to it and the
# compiling folder is left out of the hash, so a clone in another folder (CI's, a brand-new root's)
# reuses the objects of this one; the debug information of such an object names the folder that
# compiled it first. Precompiled headers need the two sloppiness settings (cmake/PrecompiledQt.cmake).
# The cache folder is ccache's own (CCACHE_DIR where set).
if(SENTREL_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(SENTREL_CCACHE_EXE ccache)
  if(SENTREL_CCACHE_EXE)
    # A file not found in the cache costs little more than compiling it: the depend mode takes the
    # headers from the compiler's own dependency list instead of running the preprocessor first, and
    # the inode cache keeps the hash of an unchanged file, so that a precompiled header (a few hundred
    # megabytes) is read once per build rather than once per file that uses it.
    set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}
      CCACHE_NOHASHDIR=1 CCACHE_SLOPPINESS=pch_defines,time_macros CCACHE_DEPEND=1 CCACHE_INODECACHE=1
      ${SENTREL_CCACHE_EXE})
  endif()
endif()

# Qt's test library gives every test the build folder's path (QT_TESTCASE_BUILDDIR, for QFINDTESTDATA,
# which our tests do not use: they find their data through tests/TestConfig.h). Without it, a test that
# names no other path compiles the same in every checkout, and the compiler cache serves it in a clone
# elsewhere.
get_target_property(sentrel_test_definitions Qt5::Test INTERFACE_COMPILE_DEFINITIONS)
if(sentrel_test_definitions)
  list(FILTER sentrel_test_definitions EXCLUDE REGEX "^QT_TESTCASE_BUILDDIR=")
  set_target_properties(Qt5::Test PROPERTIES INTERFACE_COMPILE_DEFINITIONS "${sentrel_test_definitions}")
endif()
