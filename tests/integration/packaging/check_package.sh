#!/usr/bin/env bash
# The Debian package as packaging/build-deb makes it, here from this build's
# own binaries (its update key is the test key: the package is only looked
# at, never installed). Reads the control fields with dpkg-deb -f and the
# files with dpkg-deb -c, and validates the desktop entry.
#   check_package.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
build=$2

work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# No compression: this package is read once and dropped.
deb=$(ZELVO_DEB_COMPRESSION=none "$source_dir/packaging/build-deb" "$build" "$work/out")
echo "package: $deb"

# One relation entry per line, blanks around it removed.
entries() { tr ',' '\n' | sed -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//'; }
has_entry() {
  local field=$1 entry=$2
  dpkg-deb -f "$deb" "$field" | entries | grep -qxF -- "$entry" ||
    fail "$field lacks \"$entry\": $(dpkg-deb -f "$deb" "$field")"
}

[ "$(dpkg-deb -f "$deb" Package)" = zel-vo ] || fail "the package is not zel-vo"
# The libraries the shell opens by name at run time, which no dependency
# scan sees: without them the shell ends before its first window.
has_entry Depends "libayatana-appindicator3-1 | libappindicator3-1"
has_entry Depends "libgles2"
has_entry Depends "libcurl4"
# What dpkg-shlibdeps found is there as well.
dpkg-deb -f "$deb" Depends | entries | grep -q '^libgtk-3-0' || fail "Depends lacks the linked libraries"
# The elevated update and the system-package install both run pkexec.
has_entry Recommends "pkexec"
has_entry Recommends "gstreamer1.0-plugins-bad"

listing=$(dpkg-deb -c "$deb")
has_file() {
  local mode=$1 path=$2
  grep -qE "^${mode} .* \\./${path}\$" <<<"$listing" || fail "no ${path} (${mode}) in the package"
}
has_file '-rwxr-xr-x' 'usr/bin/zelvo-desktop'
# The resource folder: the backend's install script and the web-process extension.
has_file '-rwxr-xr-x' 'usr/lib/zelvo-desktop/install\.sh'
has_file '-rw[-x]r-[-x]r-[-x]' 'usr/lib/zelvo-desktop/web-extensions/libzelvo-web-extension\.so'
has_file '-rw-r--r--' 'usr/share/applications/zelvo-desktop\.desktop'
has_file '-rw-r--r--' 'usr/share/polkit-1/actions/ai\.zelvo\.desktop\.update\.policy'
# No test fake slipped in: the script is the product's own.
mkdir -p "$work/root"
dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$work/root" ./usr/lib/zelvo-desktop/install.sh \
  ./usr/share/applications/zelvo-desktop.desktop
cmp -s "$work/root/usr/lib/zelvo-desktop/install.sh" "$source_dir/packaging/resources/install.sh" ||
  fail "the packaged install.sh is not packaging/resources/install.sh"

if ! report=$(desktop-file-validate "$work/root/usr/share/applications/zelvo-desktop.desktop" 2>&1); then
  fail "desktop-file-validate: $report"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all package checks passed"
