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
#                                     the newest the index offers. A local
#                                     build ("2026.10.11+202612110121.yarv")
#                                     is asked for by its public release
#                                     ("2026.10.11"), which a public index
#                                     holds and which every local build of
#                                     it matches too
#   ZELVO_NO_TORCH                    "1": no PyTorch (a chat-only install)
#   ZELVO_TORCH_UPGRADE               "1": upgrade PyTorch even when one is
#                                     already installed
#   ZELVO_SKIP_LONG_PATHS             "1": skip enabling long paths, a Windows
#                                     setting that has nothing to enable here
#   ZELVO_INSTALL_INDEX_URL           the package index (a setting; default
#                                     https://pypi.org/simple/), without a
#                                     query or fragment
#   ZELVO_INSTALL_PACKAGE             the backend's package name (a setting;
#                                     default zelvo)
#
# Everything is fetched by pip from that one index; nothing downloaded runs
# except through pip itself. Once Python is there, the index is asked
# whether it answers at all, so that an offline machine is told so in plain
# words rather than with pip's "No matching distribution found".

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

# An address as it may be shown: without a user name or password (all of
# the authority up to its last "@", since a password may hold an "@" of its
# own) and without a query or fragment, where tokens are often passed.
display_url() {
  local url=$1 scheme="" authority path=""
  if [[ $url =~ ^[A-Za-z][A-Za-z0-9+.-]*:// ]]; then
    scheme=${BASH_REMATCH[0]}
    url=${url#"$scheme"}
  fi
  authority=${url%%/*}
  if [[ $url == */* ]]; then path=/${url#*/}; fi
  url=$scheme${authority##*@}$path
  printf '%s' "${url%%[?#]*}"
}

# A line with every address in it shown as display_url shows it: pip prints
# the index's address as it was given ("Looking in indexes: ...") and hides
# only its password, not a token in the query.
redact_urls() {
  local rest=$1 url out=""
  while [[ $rest =~ [A-Za-z][A-Za-z0-9+.-]*://[^[:space:]]* ]]; do
    url=${BASH_REMATCH[0]}
    out+=${rest%%"$url"*}
    rest=${rest#*"$url"}
    # pip lists several indexes as "a, b".
    if [[ $url == *, ]]; then
      url=${url%,}
      rest=",$rest"
    fi
    out+=$(display_url "$url")
  done
  # A request's path on its own keeps the index's query too: pip's retry
  # warnings name "/simple/?token=.../zelvo/" without scheme or host.
  rest=$out$rest
  out=""
  local path_re="(^|[[:space:]'\"(:])(/[^[:space:]?#'\"]*)[?#][^[:space:]'\")]*"
  while [[ $rest =~ $path_re ]]; do
    out+=${rest%%"${BASH_REMATCH[0]}"*}${BASH_REMATCH[1]}${BASH_REMATCH[2]}
    rest=${rest#*"${BASH_REMATCH[0]}"}
  done
  printf '%s' "$out$rest"
}

# Whether a line may hold an address or a request path to redact.
may_hold_address() {
  [[ $1 == *://* || $1 == */*[?#]* ]]
}

# Passes lines on with their addresses redacted.
redact_lines() {
  local line
  while IFS= read -r line || [ -n "$line" ]; do
    if may_hold_address "$line"; then line=$(redact_urls "$line"); fi
    printf '%s\n' "$line"
  done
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
    if may_hold_address "$line"; then
      printf '%s\n' "$(redact_urls "$line")"
    else
      printf '%s\n' "$line"
    fi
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

# pip's standard output goes through the relay, its standard error (where
# its errors and warnings go, the failure's evidence) through the redaction;
# both have ended when this returns. The failure is reported once, by the
# caller's trap, not again from inside the pipeline.
pip_in_venv() {
  {
    trap - ERR
    "$venv/bin/python" -m pip "$@" 2>&1 >&3 3>&- | redact_lines >&2 3>&-
  } 3>&1 | relay_pip_output
}

# Whether the index answers at all, asked once through the proxy pip would
# take and with no shorter a time limit than pip's own. Any HTTP answer
# counts (an index root may well answer 401 or 404), and so does anything
# that is not plainly a network failure (a TLS error is for pip to report);
# exit status 3 with the reason on standard output when the name did not
# resolve, the connection was refused or unreachable, or the limit passed.
# A proxy the check cannot speak (SOCKS, or TLS to the proxy itself) leaves
# the question to pip, as a TLS error does.
index_answers() {
  # The address reaches Python in its environment, out of sight of other
  # users, as it reaches pip.
  ZELVO_INDEX_TO_CHECK=$1 "$python" - <<'PY'
import errno
import ipaddress
import os
import socket
import ssl
import sys
import urllib.error
import urllib.parse
import urllib.request

TIME_LIMIT_S = 15
UNREACHABLE = {errno.ECONNREFUSED, errno.ENETUNREACH, errno.EHOSTUNREACH, errno.ENETDOWN, errno.EHOSTDOWN,
               errno.ETIMEDOUT}


class KeepRedirects(urllib.request.HTTPRedirectHandler):
    # A redirect is an answer.
    def redirect_request(self, *args, **kwargs):
        return None


def unreachable(error):
    if isinstance(error, urllib.error.URLError) and not isinstance(error, urllib.error.HTTPError):
        error = error.reason
    if isinstance(error, ssl.SSLError) or not isinstance(error, OSError):
        return False
    return isinstance(error, (socket.gaierror, TimeoutError)) or error.errno in UNREACHABLE


def in_network(address, entry):
    try:
        return ipaddress.IPv4Address(address) in ipaddress.IPv4Network(entry, strict=False)
    except ValueError:
        return False


def bypasses_proxy(parts):
    # As pip's requests decides: its own pass over no_proxy (the lowercase
    # variable, else NO_PROXY), where an address matches a listed address
    # or network and a name matches a listed ending with or without its
    # port, then the standard library's ("*", a listed domain and the names
    # under it).
    host = parts.hostname
    if host is None:
        return True
    listed = os.environ.get("no_proxy") or os.environ.get("NO_PROXY") or ""
    listed = [entry for entry in listed.replace(" ", "").split(",") if entry]
    try:
        ipaddress.IPv4Address(host)
    except ValueError:
        try:
            with_port = host + (":%d" % parts.port if parts.port else "")
        except ValueError:
            with_port = host
        if any(host.endswith(entry) or with_port.endswith(entry) for entry in listed):
            return True
    else:
        if any(in_network(host, entry) for entry in listed):
            return True
    return bool(urllib.request.proxy_bypass_environment(host))


def proxy_for(parts):
    # The proxy pip takes: the index scheme's variable (http_proxy,
    # https_proxy, each lowercase first), else all_proxy; an address
    # without a scheme is an http one. urllib's own handler reads all_proxy
    # but never uses it.
    if bypasses_proxy(parts):
        return None
    proxies = urllib.request.getproxies_environment()
    for key in (parts.scheme + "://" + parts.hostname, parts.scheme, "all://" + parts.hostname, "all"):
        if key in proxies:
            return proxies[key] if "://" in proxies[key] else "http://" + proxies[key]
    return None


parts = urllib.parse.urlsplit(os.environ["ZELVO_INDEX_TO_CHECK"])
# Credentials play no part in whether the index answers.
address = urllib.parse.urlunsplit((parts.scheme, parts.netloc.rpartition("@")[2], parts.path or "/", parts.query, ""))
proxy = proxy_for(parts)
if proxy is not None and urllib.parse.urlsplit(proxy).scheme.lower() != "http":
    sys.exit(0)
# An http proxy relays an http index's request and tunnels to an https one
# (CONNECT).
route = urllib.request.ProxyHandler({parts.scheme: proxy} if proxy else {})
request = urllib.request.Request(address, method="HEAD")
try:
    urllib.request.build_opener(route, KeepRedirects).open(request, timeout=TIME_LIMIT_S).close()
except urllib.error.HTTPError:
    pass
except Exception as error:
    if unreachable(error):
        reason = error.reason if isinstance(error, urllib.error.URLError) else error
        print(reason if str(reason) else type(reason).__name__)
        sys.exit(3)
PY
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
# pip adds the project's path after the whole address, so a query or a
# fragment would end up in the middle of every request. A "?" or "#" in a
# password is one too, as pip reads the address (the password would need it
# escaped as %3F or %23). The message shows nothing of the address: what
# follows a "?" is most likely a token.
[[ $index_url != *[?#]* ]] ||
  fail "The package index address can't contain '?' or '#'. Put a token in the address's user or password part instead."
[[ $package =~ ^[A-Za-z0-9]([A-Za-z0-9._-]*[A-Za-z0-9])?$ ]] || fail "The package name $package is not valid."
if [ -n "$version" ]; then
  [[ $version =~ ^[A-Za-z0-9][A-Za-z0-9.+!_-]*$ ]] || fail "The backend version $version is not valid."
  # A public index holds no local build (it refuses local labels): "==" on
  # the public release matches the release and any local build of it that a
  # private index holds, and pip takes the highest of them.
  requirement="$package==${version%%+*}"
else
  requirement=$package
fi

# pip reads nothing but what is given here: no configuration file and no
# PIP_* variable of the user's may add another index.
while IFS= read -r name; do
  unset "$name"
done < <(compgen -e | grep '^PIP_' || true)
export PIP_CONFIG_FILE=/dev/null PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1
# The index goes to pip in its environment, not on its command line, which
# every user of the machine can read: the address may hold a password or a
# token.
export PIP_INDEX_URL=$index_url
export PYTHONNOUSERSITE=1 PYTHONUNBUFFERED=1
unset PYTHONPATH PYTHONHOME
if [ "$isolate_cache" = 1 ]; then
  export PIP_CACHE_DIR=$root/cache/pip UV_CACHE_DIR=$root/cache/uv
fi

# The install's record (the chat-only choice a repair reads) and the
# tree's ownership marker live in the environment's folder, which a
# recreation empties: they are held while it runs and written back as soon
# as the new environment exists, or on the way out should it fail.
kept_manifest=""
kept_files=()
record_held=0
hold_install_record() {
  local name
  kept_manifest=""
  kept_files=()
  if [ -f "$venv/zelvo_install_manifest.json" ]; then kept_manifest=$(<"$venv/zelvo_install_manifest.json"); fi
  for name in .zelvo-quarno-owned .zelvo-no-torch; do
    if [ -f "$venv/$name" ]; then kept_files+=("$name"); fi
  done
  record_held=1
}
restore_install_record() {
  local name
  [ "$record_held" = 1 ] || return 0
  mkdir -p -- "$venv"
  if [ -n "$kept_manifest" ]; then printf '%s\n' "$kept_manifest" >"$venv/zelvo_install_manifest.json"; fi
  for name in "${kept_files[@]}"; do : >"$venv/$name"; done
  record_held=0
}

on_exit() {
  restore_install_record || true
  rm -rf -- "$downloads"
}
trap on_exit EXIT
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
index_shown=$(display_url "$index_url")
index_host=${index_shown#*://}
index_host=${index_host%%/*}
progress "Checking that the package index $index_host answers"
index_status=0
reason=$(index_answers "$index_url" 2>&1) || index_status=$?
if [ "$index_status" = 3 ]; then
  echo "The package index $index_shown did not answer: $(redact_urls "$reason")"
  fail "Can't reach the package index $index_host. Check your network connection, then retry."
elif [ "$index_status" != 0 ]; then
  echo "Could not check the package index $index_shown: $(redact_urls "$reason")"
fi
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
  hold_install_record
  "$python" -m venv --clear -- "$venv"
  restore_install_record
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
pip_in_venv download --progress-bar off --dest "$downloads/backend" -- "$requirement"

step "Downloading PyTorch"
failure_label="Could not download PyTorch from $(display_url "$index_url")"
if [ "$torch_wanted" = 0 ]; then
  progress "Not needed: this is a chat-only install"
elif [ "$torch_fetch" = 0 ]; then
  progress "PyTorch is already installed"
else
  progress "Fetching torch from $(display_url "$index_url")"
  pip_in_venv download --progress-bar off --dest "$downloads/torch" -- torch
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
# The version is the one installed, which may be a local build of the
# release asked for.
installed_version=$("$venv/bin/python" -c 'import importlib.metadata, sys; print(importlib.metadata.version(sys.argv[1]))' "$package" 2>/dev/null || true)
# The desktop app reads "no_torch" when it repairs the install; the markers
# tell it that this folder belongs to the install.
"$python" - "$venv/zelvo_install_manifest.json" "$package" "$installed_version" "$(display_url "$index_url")" "$no_torch" <<'PY'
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
