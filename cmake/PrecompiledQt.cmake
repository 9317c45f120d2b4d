# Precompiled Qt headers (SENTREL_PCH, GCC only). Two headers are precompiled, each once per build:
# sentrel_core's (Qt Core and Network) and sentrel_gui's (those, Qt Gui and Qt Widgets). Every target
# that links one of the two libraries reuses its header (sentrel_gui's where it links both): most
# targets are tests of one or two files, which would gain nothing from a header of their own. GCC
# takes a precompiled header only where every macro defined on the command line that made it is
# defined the same way (QT_DBUS_LIB and the like, which linking the library brings), and more macros
# only where the header does not test them: Qt's class headers test none of the per-module macros,
# QtTest's headers do, so they are left out. GCC checks that a precompiled header still fits each
# file (-Winvalid-pch, an error with SENTREL_WERROR) and otherwise reads the headers. Clang cannot
# read GCC's precompiled headers (clang-tidy) and is strict about macros that differ.
#
# Off by default: in the RelWithDebInfo builds of the README and CI, generating the code and its debug
# information is most of a file's time, and building with the precompiled headers measured 6 to 12 %
# slower than without (the libraries 90 s against 82 s, eight tests 74 s against 69 s, both through
# the compiler cache, cold): every file maps a header of 170 to 200 MB. It is meant for builds without
# optimisation, where reading the headers is a larger part of a file's time.
#
# Include this after every target is defined.

if(NOT SENTREL_PCH)
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR SENTREL_CLANG_TIDY)
  message(STATUS "Precompiled Qt headers: off (they are made for GCC alone)")
  return()
endif()

# All of Qt Core, which QtTest's header includes whole, and of the other modules the classes most files
# use: the module headers of Qt Gui and Widgets would make the precompiled header half as large again
# for files that use a few of their classes.
set(sentrel_pch_core <QtCore/QtCore>
  <QtNetwork/QHostAddress> <QtNetwork/QLocalServer> <QtNetwork/QLocalSocket>
  <QtNetwork/QNetworkAccessManager> <QtNetwork/QNetworkReply> <QtNetwork/QNetworkRequest>
  <QtNetwork/QSslCertificate> <QtNetwork/QTcpServer> <QtNetwork/QTcpSocket>)
set(sentrel_pch_gui ${sentrel_pch_core}
  <QtGui/QCloseEvent> <QtGui/QFont> <QtGui/QFontMetrics> <QtGui/QGuiApplication> <QtGui/QImage>
  <QtGui/QKeyEvent> <QtGui/QMouseEvent> <QtGui/QMovie> <QtGui/QPainter> <QtGui/QPixmap> <QtGui/QScreen>
  <QtGui/QTextBlock> <QtGui/QTextCursor> <QtGui/QTextDocument> <QtGui/QWindow>
  <QtWidgets/QApplication> <QtWidgets/QCheckBox> <QtWidgets/QComboBox> <QtWidgets/QDialog>
  <QtWidgets/QLabel> <QtWidgets/QLineEdit> <QtWidgets/QMenu> <QtWidgets/QMessageBox>
  <QtWidgets/QPlainTextEdit> <QtWidgets/QProgressBar> <QtWidgets/QPushButton> <QtWidgets/QStackedWidget>
  <QtWidgets/QSystemTrayIcon> <QtWidgets/QTextBrowser> <QtWidgets/QTextEdit> <QtWidgets/QToolTip>
  <QtWidgets/QWidget>)
target_precompile_headers(sentrel_core PRIVATE ${sentrel_pch_core})
target_precompile_headers(sentrel_gui PRIVATE ${sentrel_pch_gui})

# Whether `target` links `wanted`, directly or through the libraries it links.
function(sentrel_links target wanted out)
  set(found FALSE)
  set(pending ${target})
  set(seen)
  while(pending AND NOT found)
    list(POP_FRONT pending current)
    if(current IN_LIST seen OR NOT TARGET ${current})
      continue()
    endif()
    list(APPEND seen ${current})
    get_target_property(type ${current} TYPE)
    set(links)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${current} LINK_LIBRARIES)
    endif()
    get_target_property(interface_links ${current} INTERFACE_LINK_LIBRARIES)
    foreach(link IN LISTS links interface_links)
      if(link STREQUAL wanted)
        set(found TRUE)
      elseif(link AND NOT link MATCHES "-NOTFOUND$|^\\$<")
        list(APPEND pending ${link})
      endif()
    endforeach()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Every target of ours below `dir`.
function(sentrel_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    sentrel_targets_below(${subdir} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

sentrel_targets_below(${PROJECT_SOURCE_DIR} sentrel_all_targets)
foreach(target IN LISTS sentrel_all_targets)
  get_target_property(type ${target} TYPE)
  if(target STREQUAL "sentrel_core" OR target STREQUAL "sentrel_gui"
     OR NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|MODULE_LIBRARY|SHARED_LIBRARY)$")
    continue()
  endif()
  sentrel_links(${target} sentrel_gui has_gui)
  sentrel_links(${target} sentrel_core has_core)
  if(has_gui)
    target_precompile_headers(${target} REUSE_FROM sentrel_gui)
  elseif(has_core)
    target_precompile_headers(${target} REUSE_FROM sentrel_core)
  endif()
endforeach()
