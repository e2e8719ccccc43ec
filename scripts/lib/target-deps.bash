# Helpers for scripts/test-target: the target's third-party libraries and
# checks that the cross build really is a big-endian MIPS build.
#
# Sourced, not run. Expects: root, build, deps, deps_work, toolchain, jobs,
# sysroot. Each library is installed into $deps and marked done by a stamp
# that records the toolchain file's checksum, so a changed toolchain rebuilds
# the libraries and an unchanged one never does.
# shellcheck shell=bash disable=SC2154  # the variables above come from the caller

sudo_cmd() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# --- Debian source packages -------------------------------------------------

has_deb_src() {
  grep -qsE '^[[:space:]]*deb-src[[:space:]]' /etc/apt/sources.list /etc/apt/sources.list.d/*.list && return 0
  grep -qsiE '^Types:.*[[:space:]]deb-src([[:space:]]|$)' /etc/apt/sources.list.d/*.sources
}

# Adds a deb-src entry mirroring the configured Debian entries (same mirrors,
# suites and components), once. Third-party repositories are left alone.
ensure_deb_src() {
  if has_deb_src; then
    return 0
  fi
  local listdir=/etc/apt/sources.list.d
  if [ -f $listdir/debian.sources ]; then
    echo "deps: adding deb-src entries for $listdir/debian.sources"
    sed -E 's/^Types:.*/Types: deb-src/I' $listdir/debian.sources |
      sudo_cmd tee $listdir/kestrova-deb-src.sources >/dev/null
  elif grep -qsE '^[[:space:]]*deb[[:space:]].*debian' /etc/apt/sources.list; then
    echo "deps: adding deb-src entries for /etc/apt/sources.list"
    sed -nE 's/^[[:space:]]*deb([[:space:]].*debian.*)/deb-src\1/p' /etc/apt/sources.list |
      sudo_cmd tee $listdir/kestrova-deb-src.list >/dev/null
  else
    echo "test-target: no Debian apt source configured; cannot fetch tinyxml2 sources" >&2
    return 1
  fi
  sudo_cmd apt-get update -qq
}

# Unpacks Debian's source of package $1 (patches applied) into directory $2.
fetch_debian_source() {
  local package=$1 dest=$2
  ensure_deb_src
  rm -rf "$dest"
  mkdir -p "$dest"
  if ! (cd "$dest" && apt-get source -qq "$package" >/dev/null 2>"$dest.log"); then
    # The package lists may predate the deb-src entry (or have been cleaned).
    echo "deps: refreshing apt package lists"
    sudo_cmd apt-get update -qq
    rm -rf "$dest" && mkdir -p "$dest"
    (cd "$dest" && apt-get source -qq "$package" >/dev/null 2>"$dest.log") || {
      cat "$dest.log" >&2
      echo "test-target: apt-get source $package failed" >&2
      return 1
    }
  fi
}

# Fetches Debian's source of a package into $deps_work/<package>-src and
# prints the folder it unpacked to; fails unless that folder holds entry (the
# file its build starts from).
unpacked_debian_source() {
  local package=$1 entry=$2 dest=$deps_work/$1-src source
  echo "deps: fetching Debian's $package source" >&2
  fetch_debian_source "$package" "$dest" >&2 || return 1
  source=$(find "$dest" -mindepth 1 -maxdepth 1 -type d -name "$package-*" | head -n1)
  if [ -z "$source" ] || [ ! -f "$source/$entry" ]; then
    echo "test-target: unpacked $package source not found" >&2
    return 1
  fi
  echo "$source"
}

# --- Building and caching ---------------------------------------------------

toolchain_sum() {
  sha256sum "$toolchain" | cut -c1-16
}

is_built() {
  local stamp=$deps/.$1.done
  [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$(toolchain_sum)" ]
}

mark_built() {
  toolchain_sum >"$deps/.$1.done"
}

# Configures, builds and installs the CMake project in $1 for the target.
cmake_install_for_target() {
  local source=$1 work=$2; shift 2
  if ! cmake -S "$source" -B "$work" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$deps" \
    -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
    "$@" >"$work.log" 2>&1 ||
    ! cmake --build "$work" -j"$jobs" >>"$work.log" 2>&1 ||
    ! cmake --install "$work" >>"$work.log" 2>&1; then
    cat "$work.log" >&2
    echo "test-target: building $(basename "$work") for the target failed" >&2
    return 1
  fi
}

build_tinyxml2() {
  if is_built tinyxml2; then
    echo "deps: tinyxml2 cached"
    return 0
  fi
  local source
  source=$(unpacked_debian_source tinyxml2 CMakeLists.txt) || return 1
  echo "deps: building $(basename "$source") (static)"
  cmake_install_for_target "$source" "$deps_work/tinyxml2-build" -Dtinyxml2_BUILD_TESTING=OFF -DBUILD_TESTING=OFF ||
    return 1
  mark_built tinyxml2
}

build_googletest() {
  if is_built googletest; then
    echo "deps: GoogleTest cached"
    return 0
  fi
  local source=/usr/src/googletest
  if [ ! -f $source/CMakeLists.txt ]; then
    echo "test-target: $source missing (Debian package googletest)" >&2
    return 1
  fi
  echo "deps: building GoogleTest $(dpkg-query -W -f='${Version}' googletest) (gtest, gtest_main; static)"
  cmake_install_for_target "$source" "$deps_work/googletest-build" -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON || return 1
  mark_built googletest
}

# libmosquitto alone (no broker, no client programs), static, without TLS
# (no OpenSSL for the target) and without SRV lookups (no c-ares).
build_mosquitto() {
  if is_built mosquitto; then
    echo "deps: libmosquitto cached"
    return 0
  fi
  local source
  source=$(unpacked_debian_source mosquitto CMakeLists.txt) || return 1
  echo "deps: building $(basename "$source") (libmosquitto only, static, TLS off)"
  cmake_install_for_target "$source" "$deps_work/mosquitto-build" \
    -DWITH_BROKER=OFF -DWITH_APPS=OFF -DWITH_CLIENTS=OFF -DWITH_PLUGINS=OFF \
    -DDOCUMENTATION=OFF -DWITH_LIB_CPP=OFF -DWITH_TLS=OFF -DWITH_TLS_PSK=OFF \
    -DWITH_SRV=OFF -DWITH_CJSON=OFF -DWITH_THREADING=ON \
    -DWITH_STATIC_LIBRARIES=ON -DWITH_SHARED_LIBRARIES=OFF || return 1
  mark_built mosquitto
}

# --- libmicrohttpd (the gateway's HTTP front end) ---------------------------

# Autotools, not CMake: configured for the target's triple, static, without
# HTTPS (no TLS library on the target), documentation or examples.
build_libmicrohttpd() {
  if is_built libmicrohttpd; then
    echo "deps: libmicrohttpd cached"
    return 0
  fi
  local source work=$deps_work/libmicrohttpd-build
  source=$(unpacked_debian_source libmicrohttpd configure) || return 1
  echo "deps: building $(basename "$source") (static, no HTTPS)"
  rm -rf "$work" && mkdir -p "$work"
  if ! (cd "$work" &&
    "$source/configure" --host=mips-linux-gnu --prefix="$deps" --libdir="$deps/lib" \
      --enable-static --disable-shared --with-pic --disable-https --without-gnutls \
      --disable-doc --disable-examples --disable-curl --disable-nls \
      CC=mips-linux-gnu-gcc &&
    make -j"$jobs" &&
    make install) >"$work.log" 2>&1; then
    cat "$work.log" >&2
    echo "test-target: building libmicrohttpd for the target failed" >&2
    return 1
  fi
  mark_built libmicrohttpd
}

# --- SQLite (the server's state store) ---------------------------------------

# Debian's source is SQLite's full tree; its configure and make generate the
# one-file amalgamation with the build machine's tclsh and compiler (--build,
# else configure, running target programs through qemu, takes it for a native
# build; CROSS_BUILDING, Debian's switch for a lemon built for the build
# machine). The amalgamation is then compiled for the target into a static
# library: thread-safe, without extension loading, readline or Tcl.
build_sqlite() {
  if is_built sqlite; then
    echo "deps: SQLite cached"
    return 0
  fi
  local source work=$deps_work/sqlite-build
  source=$(unpacked_debian_source sqlite3 configure) || return 1
  echo "deps: building $(basename "$source") (amalgamation, static)"
  rm -rf "$work" && mkdir -p "$work"
  if ! (cd "$work" &&
    "$source/configure" --build="$(gcc -dumpmachine)" --host=mips-linux-gnu --disable-tcl --disable-readline --disable-load-extension \
      --disable-shared --enable-static CC=mips-linux-gnu-gcc &&
    make CROSS_BUILDING=yes sqlite3.c &&
    mips-linux-gnu-gcc -Os -fPIC -c sqlite3.c -o sqlite3.o \
      -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION -DSQLITE_OMIT_DEPRECATED -DSQLITE_DQS=0 &&
    mips-linux-gnu-ar rcs libsqlite3.a sqlite3.o &&
    mkdir -p "$deps/include" "$deps/lib" &&
    cp sqlite3.h "$source/src/sqlite3ext.h" "$deps/include/" &&
    cp libsqlite3.a "$deps/lib/") >"$work.log" 2>&1; then
    cat "$work.log" >&2
    echo "test-target: building SQLite for the target failed" >&2
    return 1
  fi
  mark_built sqlite
}

# --- libnova (sunrise and sunset) ---------------------------------------------

# Debian's source is libnova's git tree without a generated configure, so the
# library's sources (those src/Makefile.am names; misc.c is for Windows) are
# compiled for the target straight into a static library, as SQLite's are. Of
# configure's findings only round() matters (julian_day.c).
build_libnova() {
  if is_built libnova; then
    echo "deps: libnova cached"
    return 0
  fi
  local source sources file work=$deps_work/libnova-build
  source=$(unpacked_debian_source libnova src/solar.c) || return 1
  echo "deps: building $(basename "$source") (static)"
  rm -rf "$work" && mkdir -p "$work"
  if ! (cd "$work" &&
    printf '#define HAVE_ROUND 1\n' >config.h &&
    sources=$(sed -n '/^libnova_la_SOURCES/,/[^\\]$/p' "$source/src/Makefile.am" | tr -s ' \t\\' '\n' | grep '\.c$') &&
    [ -n "$sources" ] &&
    for file in $sources; do
      mips-linux-gnu-gcc -Os -fPIC -I. -I"$source/src" -c "$source/src/$file" -o "${file%.c}.o" || exit 1
    done &&
    mips-linux-gnu-ar rcs libnova.a ./*.o &&
    mkdir -p "$deps/include/libnova" "$deps/lib" &&
    cp "$source"/src/libnova/*.h "$deps/include/libnova/" &&
    cp libnova.a "$deps/lib/") >"$work.log" 2>&1; then
    cat "$work.log" >&2
    echo "test-target: building libnova for the target failed" >&2
    return 1
  fi
  mark_built libnova
}

# Stops at the first library that fails, which is then left unmarked, so
# that the next run builds it again.
build_target_deps() {
  mkdir -p "$deps" "$deps_work"
  build_tinyxml2 || return 1
  build_googletest || return 1
  build_mosquitto || return 1
  build_libmicrohttpd || return 1
  build_sqlite || return 1
  build_libnova || return 1
}

# --- Checks on the result -----------------------------------------------------

cache_value() {
  grep -m1 "^$2:" "$1/CMakeCache.txt" | cut -d= -f2-
}

# The configured build must use the target's libraries and never the host's.
check_configuration() {
  local dir=$1 failed=0
  echo "compiler:   $(sed -nE 's/^set\(CMAKE_CXX_COMPILER "(.*)"\)/\1/p' "$dir"/CMakeFiles/*/CMakeCXXCompiler.cmake | head -n1)"
  echo "emulator:   $(cache_value "$dir" KESTROVA_QEMU) -L $sysroot"
  echo "tinyxml2:   $(cache_value "$dir" tinyxml2_DIR)"
  echo "GoogleTest: $(cache_value "$dir" GTest_DIR)"
  echo "mosquitto:  $(cache_value "$dir" MOSQUITTO_LIBRARY)"
  echo "SQLite:     $(cache_value "$dir" SQLite3_LIBRARY)"
  echo "libnova:    $(cache_value "$dir" LIBNOVA_LIBRARY)"
  if [ "$(cache_value "$dir" KESTROVA_ATOMIC64_INLINE)" = 1 ]; then
    echo "atomics:    64-bit inline"
  else
    echo "atomics:    64-bit through libatomic"
  fi
  case $(cache_value "$dir" tinyxml2_DIR) in "$deps"/*) ;; *) failed=1 ;; esac
  case $(cache_value "$dir" GTest_DIR) in "$deps"/*) ;; *) failed=1 ;; esac
  echo "microhttpd: $(cache_value "$dir" pkgcfg_lib_MICROHTTPD_microhttpd)"
  case $(cache_value "$dir" pkgcfg_lib_MICROHTTPD_microhttpd) in "$deps"/*) ;; *) failed=1 ;; esac
  case $(cache_value "$dir" MOSQUITTO_LIBRARY) in "$deps"/*) ;; *) failed=1 ;; esac
  case $(cache_value "$dir" SQLite3_LIBRARY) in "$deps"/*) ;; *) failed=1 ;; esac
  case $(cache_value "$dir" LIBNOVA_LIBRARY) in "$deps"/*) ;; *) failed=1 ;; esac
  case $(cache_value "$dir" LIBNOVA_INCLUDE_DIR) in "$deps"/*) ;; *) failed=1 ;; esac
  if [ -z "$(cache_value "$dir" KESTROVA_QEMU)" ] || [ "$(cache_value "$dir" KESTROVA_QEMU)" = KESTROVA_QEMU-NOTFOUND ]; then
    failed=1
  fi
  if grep -qE '^OPENSSL_CRYPTO_LIBRARY:FILEPATH=/' "$dir/CMakeCache.txt"; then
    echo "test-target: OpenSSL was found for the target: $(cache_value "$dir" OPENSSL_CRYPTO_LIBRARY)" >&2
    failed=1
  else
    echo "OpenSSL:    not used"
  fi
  if [ $failed -ne 0 ]; then
    echo "test-target: configuration does not use the target's libraries and emulator" >&2
    return 1
  fi
}

# Every program must be a big-endian MIPS executable that needs no host library.
check_binaries() {
  local dir=$1 program header needed library
  for program in "$dir"/kestrovad "$dir"/kestrova-sim "$dir"/kestrovactl "$dir"/kestrova-gateway "$dir"/tests/*_test; do
    [ -f "$program" ] || continue
    header=$(mips-linux-gnu-readelf -h "$program")
    if ! grep -q "big endian" <<<"$header" || ! grep -qE 'Machine:[[:space:]]+MIPS' <<<"$header"; then
      echo "test-target: $program is not a big-endian MIPS program" >&2
      return 1
    fi
    needed=$(mips-linux-gnu-readelf -d "$program" | sed -nE 's/.*Shared library: \[(.*)\]/\1/p')
    for library in $needed; do
      if [ ! -e "$sysroot/lib/$library" ]; then
        echo "test-target: $program needs $library, which the target sysroot lacks" >&2
        return 1
      fi
    done
  done
  echo "programs:   big-endian MIPS, shared libraries all in $sysroot"
}
