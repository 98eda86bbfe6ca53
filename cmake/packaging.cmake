# The Debian package of the install (desktop/install/): `cpack` in a build
# directory, or the `package` target, writes
# <package name>_<version>_<architecture>.deb there. Its dependencies are the
# shared libraries the program links, as dpkg-shlibdeps finds them (which
# needs dpkg-dev and file), and recommends what improves it without being
# needed.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${VARROWICK_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${VARROWICK_VERSION})
set(CPACK_PACKAGE_VENDOR ${VARROWICK_PRODUCT_NAME})
set(CPACK_PACKAGE_CONTACT "${VARROWICK_PRODUCT_NAME} developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Send files, folders and texts between the devices of a local network")
set(CPACK_PACKAGE_DESCRIPTION
  "Devices find each other on the local network and send files, whole folders and short texts over mutually authenticated TLS, with no server and no account.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What Qt starts or loads without a link comes with what it links: the web
# engine's renderer process with libqt6webenginecore6 (its shlibs name
# libqt6webenginecore6-bin), the X11 platform plug-in with libqt6gui6.
# The native Wayland platform plug-in (without it Qt runs through XWayland),
# the pictures Qt decodes through plug-ins, Qt's own texts in the page's
# language, the roots link previews are checked against, and fonts for the
# Chinese texts and the emoji.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
  "qt6-wayland, qt6-image-formats-plugins, qt6-translations-l10n, ca-certificates, fonts-noto-cjk, fonts-noto-color-emoji")
include(CPack)
