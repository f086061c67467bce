#!/usr/bin/env bash
# Installs the quarno backend of the Yarv Bot desktop app into the layout the
# desktop app manages:
#   <quarno root>/zelvo_quarno            a Python virtual environment
#   <quarno root>/zelvo_quarno/bin/zelvo  the backend's command-line tool
# from a Python package index, at the version the desktop app names. Running
# it again repairs or updates an existing install in place; the user's own
# files in the quarno root are never touched.
#
# The desktop app runs it as `bash install.sh --tauri` and reads its output:
# a line that begins with a bracketed "[TAURI:...] " marker carries progress,
# every other line is plain output, kept as evidence should the install fail.
# Exit status 0 is success; 2, after a "[TAURI:NEED_SUDO] " line, means that
# Debian packages are missing and the desktop app may install them with the
# user's consent, then run this again; anything else is a failure.
#
# The steps, in the order the desktop app's progress screen expects them:
# two that prepare, two that download, two that install, one that finishes.
# Every step line is printed on every run, also when its step has nothing to
# do, so that the screen's phases stay in step with the work.
#
# Environment (set by the desktop app unless noted):
#   ZELVO_QUARNO_HOME                 the quarno root; default ~/.zelvo-ai/quarno
#   ZELVO_DESKTOP_CHOSEN_QUARNO_HOME  "1": the user chose that root, which is
#                                     then marked as this install's own
#   ZELVO_ISOLATE_UV_CACHE            "1": downloads are cached inside the root
#                                     instead of the user's shared cache
#   ZELVO_DESKTOP_BACKEND_VERSION     the backend version to install; unset:
#                                     the newest the index offers
#   ZELVO_NO_TORCH                    "1": no PyTorch (a chat-only install)
#   ZELVO_TORCH_UPGRADE               "1": upgrade PyTorch even when one is
#                                     already installed
#   ZELVO_SKIP_LONG_PATHS             "1": skip enabling long paths, a Windows
#                                     setting that has nothing to enable here
#   ZELVO_INSTALL_INDEX_URL           the package index (a setting; default
#                                     https://pypi.org/simple/)
#   ZELVO_INSTALL_PACKAGE             the backend's package name (a setting;
#                                     default zelvo)
#
# Everything is fetched by pip from that one index; nothing downloaded runs
# except through pip itself.

set -eEu -o pipefail

readonly default_index_url="https://pypi.org/simple/"
readonly default_package="zelvo"

# --- output to the desktop app ------------------------------------------

step() { echo "[TAURI:STEP] $1"; }
progress() { echo "[TAURI:PROGRESS] $1"; }
diag() { echo "[TAURI:DIAG] $1"; }

# An unexpected failure: the desktop app shows this label with the last line
# the failing command wrote on standard error.
failure_label="The installer stopped unexpectedly"
trap 'echo "[TAURI:ERROR_OUTPUT] $failure_label" >&2' ERR

fail() {
  echo "[TAURI:ERROR] $1"
  exit 1
}

need_packages() {
  echo "These Debian packages are needed first: $*"
  echo "[TAURI:NEED_SUDO] $*"
  exit 2
}

# An address as it may be shown: without a user name or password in it.
display_url() {
  local url=$1
  if [[ $url =~ ^([A-Za-z][A-Za-z0-9+.-]*://)[^/@]*@(.*)$ ]]; then
    url="${BASH_REMATCH[1]}${BASH_REMATCH[2]}"
  fi
  printf '%s' "$url"
}

# The file name of a download as pip names it (an address or a file name):
# no query, no fragment, percent escapes decoded, no blanks.
download_name() {
  local name=${1%%[#?]*}
  name=${name##*/}
  name=$(printf '%b' "${name//%/\\x}")
  printf '%s' "${name//[[:space:]]/_}"
}

# Passes pip's output on and announces each file it downloads: the download
# marker when the transfer starts, the done marker with pip's next line (pip
# downloads one file at a time and writes nothing while a transfer runs).
relay_pip_output() {
  local line name size pending=""
  while IFS= read -r line || [ -n "$line" ]; do
    if [ -n "$pending" ]; then
      echo "[TAURI:DL_DONE] $pending"
      pending=""
    fi
    printf '%s\n' "$line"
    if [[ $line =~ ^[[:space:]]*Downloading[[:space:]]+([^[:space:]]+)([[:space:]]+\((.+)\))?[[:space:]]*$ ]]; then
      name=$(download_name "${BASH_REMATCH[1]}")
      size=${BASH_REMATCH[3]:-size unknown}
      if [ -n "$name" ]; then
        echo "[TAURI:DL] $name $size"
        progress "Downloading $name ($size)"
        pending=$name
      fi
    fi
  done
  if [ -n "$pending" ]; then
    echo "[TAURI:DL_DONE] $pending"
  fi
}

pip_in_venv() {
  "$venv/bin/python" -m pip "$@" | relay_pip_output
}

# --- settings ---------------------------------------------------------------

case "$*" in
  "" | --tauri) ;;
  *)
    echo "usage: install.sh [--tauri]" >&2
    exit 64
    ;;
esac

index_url=${ZELVO_INSTALL_INDEX_URL:-$default_index_url}
package=${ZELVO_INSTALL_PACKAGE:-$default_package}
version=${ZELVO_DESKTOP_BACKEND_VERSION:-}
no_torch=${ZELVO_NO_TORCH:-0}
torch_upgrade=${ZELVO_TORCH_UPGRADE:-0}
chosen_root=${ZELVO_DESKTOP_CHOSEN_QUARNO_HOME:-0}
isolate_cache=${ZELVO_ISOLATE_UV_CACHE:-0}
skip_long_paths=${ZELVO_SKIP_LONG_PATHS:-0}

root=${ZELVO_QUARNO_HOME:-}
if [ -z "$root" ]; then
  [ -n "${HOME:-}" ] || fail "The home folder is unknown (HOME is not set), so there is nowhere to install to."
  root=$HOME/.zelvo-ai/quarno
fi
venv=$root/zelvo_quarno
downloads=$root/.install-downloads

# The settings become pip's arguments: each must be what it claims to be, so
# that none can turn into an option or a second requirement.
[[ $root == /* ]] || fail "The install folder $root is not a full path."
[[ $index_url =~ ^https?://[^[:space:]]+$ ]] ||
  fail "The package index $(display_url "$index_url") is not an http or https address."
[[ $package =~ ^[A-Za-z0-9]([A-Za-z0-9._-]*[A-Za-z0-9])?$ ]] || fail "The package name $package is not valid."
if [ -n "$version" ]; then
  [[ $version =~ ^[A-Za-z0-9][A-Za-z0-9.+!_-]*$ ]] || fail "The backend version $version is not valid."
  requirement="$package==$version"
else
  requirement=$package
fi

# pip reads nothing but what is given here: no configuration file and no
# PIP_* variable of the user's may add another index.
while IFS= read -r name; do
  unset "$name"
done < <(compgen -e | grep '^PIP_' || true)
export PIP_CONFIG_FILE=/dev/null PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1
export PYTHONNOUSERSITE=1 PYTHONUNBUFFERED=1
unset PYTHONPATH PYTHONHOME
if [ "$isolate_cache" = 1 ]; then
  export PIP_CACHE_DIR=$root/cache/pip UV_CACHE_DIR=$root/cache/uv
fi

trap 'rm -rf -- "$downloads"' EXIT
trap 'exit 143' TERM

diag "install: root=$root chosen_root=$chosen_root index=$(display_url "$index_url") requirement=$requirement no_torch=$no_torch torch_upgrade=$torch_upgrade isolate_cache=$isolate_cache skip_long_paths=$skip_long_paths"

# --- 0: the system ----------------------------------------------------------

step "Checking the system"
failure_label="Could not check the system"
progress "Looking for Python 3 and its venv module"
python=$(command -v python3 || true)
have_apt=0
if [ -x /usr/bin/apt-get ]; then have_apt=1; fi
if [ -z "$python" ]; then
  echo "Python 3 is not installed."
  if [ "$have_apt" = 1 ]; then need_packages python3 python3-venv; fi
  fail "Python 3 is not installed. Install Python 3 with its venv module, then try again."
fi
if ! "$python" -c 'import ensurepip, venv' >/dev/null 2>&1; then
  echo "$python has no venv module with pip to make the backend's environment."
  if [ "$have_apt" = 1 ]; then need_packages python3-venv; fi
  fail "Python 3's venv module is not installed. Install it with your package manager, then try again."
fi
echo "Using $("$python" --version 2>&1) at $python"
if [ "$skip_long_paths" = 1 ]; then
  echo "Long paths: nothing to enable on Linux."
fi

# --- 1: the environment -----------------------------------------------------

step "Preparing the Python environment"
failure_label="Could not prepare the install folder $root"
mkdir -p -m 0700 -- "$root"
if [ "$isolate_cache" = 1 ]; then mkdir -p -- "$PIP_CACHE_DIR"; fi
rm -rf -- "$downloads"
if [ -x "$venv/bin/python" ] && "$venv/bin/python" -m pip --version >/dev/null 2>&1; then
  progress "Using the Python environment in $venv"
else
  # A broken or half-made environment is made anew; it holds nothing but
  # installed packages.
  progress "Creating the Python environment in $venv"
  "$python" -m venv --clear -- "$venv"
fi

torch_wanted=0
torch_present=0
if [ "$no_torch" != 1 ]; then
  torch_wanted=1
  if "$venv/bin/python" -m pip show --quiet torch >/dev/null 2>&1; then torch_present=1; fi
fi
torch_fetch=0
if [ "$torch_wanted" = 1 ] && { [ "$torch_present" = 0 ] || [ "$torch_upgrade" = 1 ]; }; then torch_fetch=1; fi

# --- 2, 3: downloads --------------------------------------------------------

step "Downloading the Yarv Bot backend"
failure_label="Could not download the Yarv Bot backend from $(display_url "$index_url")"
progress "Fetching $requirement from $(display_url "$index_url")"
mkdir -p -- "$downloads/backend" "$downloads/torch"
pip_in_venv download --progress-bar off --index-url "$index_url" --dest "$downloads/backend" -- "$requirement"

step "Downloading PyTorch"
failure_label="Could not download PyTorch from $(display_url "$index_url")"
if [ "$torch_wanted" = 0 ]; then
  progress "Not needed: this is a chat-only install"
elif [ "$torch_fetch" = 0 ]; then
  progress "PyTorch is already installed"
else
  progress "Fetching torch from $(display_url "$index_url")"
  pip_in_venv download --progress-bar off --index-url "$index_url" --dest "$downloads/torch" -- torch
fi

# --- 4, 5: installs, from the downloads only --------------------------------

step "Installing the Yarv Bot backend"
failure_label="Could not install the Yarv Bot backend"
progress "Installing $requirement"
pip_in_venv install --progress-bar off --no-index --find-links "$downloads/backend" -- "$requirement"

step "Installing PyTorch"
failure_label="Could not install PyTorch"
if [ "$torch_fetch" = 1 ]; then
  progress "Installing torch"
  if [ "$torch_upgrade" = 1 ]; then
    pip_in_venv install --progress-bar off --no-index --find-links "$downloads/torch" --upgrade -- torch
  else
    pip_in_venv install --progress-bar off --no-index --find-links "$downloads/torch" -- torch
  fi
elif [ "$torch_wanted" = 1 ]; then
  progress "PyTorch is already installed"
else
  progress "Not needed: this is a chat-only install"
fi

# --- 6: the record of the install -------------------------------------------

step "Finishing the installation"
failure_label="Could not finish the installation"
[ -x "$venv/bin/zelvo" ] || fail "The package $package installed no zelvo command in $venv/bin."
progress "Recording the install"
# The desktop app reads "no_torch" when it repairs the install; the markers
# tell it that this folder belongs to the install.
"$python" - "$venv/zelvo_install_manifest.json" "$package" "$version" "$(display_url "$index_url")" "$no_torch" <<'PY'
import datetime
import json
import os
import sys

path, package, version, index_url, no_torch = sys.argv[1:]
manifest = {
    "package": package,
    "version": version or None,
    "index_url": index_url,
    "no_torch": no_torch == "1",
    "installed_at": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
}
temporary = path + ".tmp"
with open(temporary, "w", encoding="utf-8") as out:
    json.dump(manifest, out, indent=2)
    out.write("\n")
os.replace(temporary, path)
PY
: >"$venv/.zelvo-quarno-owned"
if [ "$chosen_root" = 1 ]; then
  : >"$root/.zelvo-quarno-owned"
fi
echo "The Yarv Bot backend is installed in $venv."
exit 0
