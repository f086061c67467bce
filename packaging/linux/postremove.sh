#!/bin/sh
# Runs after the package's files are gone. The desktop's menu and icon
# caches follow through dpkg's own triggers where the system has them; a
# system without those tools is refreshed here, and nothing else is touched
# (the users' own files, the quarno home included, stay theirs).
set -e

case "$1" in
  remove|purge)
    if command -v update-desktop-database >/dev/null 2>&1; then
      update-desktop-database -q /usr/share/applications || true
    fi
    if command -v gtk-update-icon-cache >/dev/null 2>&1 && [ -d /usr/share/icons/hicolor ]; then
      gtk-update-icon-cache -q -t -f /usr/share/icons/hicolor || true
    fi
    ;;
esac

exit 0
