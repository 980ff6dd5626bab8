#!/usr/bin/env bash
# Installs the build into a fresh prefix and runs what was installed: the runner finds its plugin
# module and sample tools beside itself, streams from the installed simulator, and the manual pages
# are there. Usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d /tmp/ndi-install-XXXXXX)
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$prefix"
}
trap cleanup EXIT
fail() { echo "install test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1 || { cat "$prefix.log"; rm -f "$prefix.log"; fail "cmake --install failed"; }
rm -f "$prefix.log"

for f in bin/ndi-track bin/ndi-sim lib/ndi-track/libZentarikNDIPlugin.so share/ndi-track/roms/tool_8700339.rom \
         share/man/man1/ndi-track.1 share/man/man1/ndi-sim.1; do
  [ -e "$prefix/$f" ] || fail "$f was not installed"
done
for page in ndi-track ndi-sim; do
  file="$prefix/share/man/man1/$page.1"
  grep -m1 '^\.TH' "$file" | grep -q "^\.TH ${page^^} \"\?1\"\? " || fail "$page.1 is no manual page"
  grep -q -- '\\-\\-help' "$file" || fail "$page.1 does not describe the options"
  for section in NAME DESCRIPTION '"EXIT STATUS"' FILES '"SEE ALSO"'; do
    grep -q "^\.SH $section\$" "$file" || fail "$page.1 has no section $section"
  done
  # SEE ALSO names the others, not the page itself.
  if sed -n '/^\.SH "SEE ALSO"/,$p' "$file" | grep -q "^\.BR ${page//-/\\\\-} "; then
    fail "$page.1 refers to itself"
  fi
done

# The installed runner uses the installed module and libraries, nothing of the build tree.
"$prefix/bin/ndi-track" --version | grep -qx "plugin module: $prefix/lib/ndi-track/libZentarikNDIPlugin.so" \
  || fail "the installed runner does not find the installed module: $("$prefix/bin/ndi-track" --version)"
if ldd "$prefix/bin/ndi-track" | grep Zentarik | grep -v -q "=> $prefix/"; then
  fail "the installed runner links libraries outside the prefix: $(ldd "$prefix/bin/ndi-track" | grep Zentarik)"
fi

"$prefix/bin/ndi-sim" --system vega --listen 127.0.0.1:0 >"$prefix/sim.out" 2>"$prefix/sim.err" &
sim_pid=$!
for _ in $(seq 1 300); do
  grep -q '^listening tcp ' "$prefix/sim.out" && break
  sleep 0.1
done
port=$(awk '/^listening tcp /{print $4}' "$prefix/sim.out")
[ -n "$port" ] || fail "the installed simulator did not listen: $(cat "$prefix/sim.err")"

"$prefix/bin/ndi-track" --device 127.0.0.1 --ip-port "$port" --rom "$prefix/share/ndi-track/roms/tool_8700339.rom" \
  --frames 5 --format csv >"$prefix/track.out" 2>"$prefix/track.err" || fail "ndi-track failed: $(cat "$prefix/track.err")"
[ "$(head -1 "$prefix/track.out")" = "time_ms,frame,tool,name,state,x,y,z,qw,qx,qy,qz,quality,rms_mm,rate_hz,tip_x,tip_y,tip_z,space,device_time_s,reason" ] \
  || fail "no CSV header: $(cat "$prefix/track.out")"
[ "$(grep -c ',ndi-polaris-8700339,tool_8700339,ok,' "$prefix/track.out")" = 5 ] \
  || fail "not five tracked frames: $(cat "$prefix/track.out" "$prefix/track.err")"

# The Python module, when the build has it: imported from the prefix alone (outside the build tree, no
# other PYTHONPATH), it loads the installed module and streams from the installed simulator.
if compgen -G "$build/python/zentarik_ndi/_native*.so" >/dev/null; then
  site=$prefix/lib/python3/dist-packages
  [ -e "$site/zentarik_ndi/__init__.py" ] && compgen -G "$site/zentarik_ndi/_native*.so" >/dev/null \
    || fail "the Python module was not installed in $site"
  if ldd "$site"/zentarik_ndi/_native*.so | grep Zentarik | grep -v -q "=> $prefix/"; then
    fail "the installed Python module links libraries outside the prefix"
  fi
  (cd "$prefix" && env -u PYTHONHOME PYTHONPATH="$site" PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -c "
import zentarik_ndi
assert zentarik_ndi.__file__.startswith('$site/'), zentarik_ndi.__file__
with zentarik_ndi.Tracker(device='127.0.0.1', ip_port=$port, roms=['$prefix/share/ndi-track/roms/tool_8700339.rom']) as t:
    frames = [t.get_frame(timeout=60) for _ in range(5)]
    assert all(f is not None and f.tools[0].state == 'ok' for f in frames), frames
print('python: 5 frames')
") >"$prefix/python.out" 2>&1 || fail "the installed Python module failed: $(cat "$prefix/python.out")"
fi
echo "installed into $prefix and streamed 5 frames from the installed simulator"
