#!/usr/bin/env bash
# Writes app/startup-order.ld: the code that a start of the plug-in runs (help
# pages, completion requests, version), placed together at the front of the
# executable's code by the linker. Run it again after larger changes to the
# start-up path; a stale list costs only speed (a named piece that no longer
# exists matches nothing, new start-up code stays where it was).
#
# How: the plug-in is linked with its link map (KR_LINK_MAP), each start-up
# command runs under callgrind, which records every instruction executed, and
# each executed address is looked up in the map: the input sections it falls in
# (a whole translation unit's .text, or one function of a library built with a
# section per function) make the list, in their present order. The start-up
# prefaulting (app/startup_prefault.cc) maps the listed code in one call.
#
# usage: bench/startup/order.sh [BUILD_DIR]   (default build/release)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKR_LINK_MAP=ON >/dev/null
cmake --build "$build" --target rudedoziro-devedoz -j2 >/dev/null
kr=$build/app/rudedoziro-devedoz

work=$(mktemp -d /tmp/kr-startup-order.XXXXXX)
trap 'rm -rf "$work"' EXIT
export HOME=$work WOX_CONFIG=$work/config.yaml
n=0
while read -r args; do
  n=$((n + 1))
  # shellcheck disable=SC2086
  valgrind --tool=callgrind --dump-instr=yes --compress-pos=no --compress-strings=no \
    --callgrind-out-file="$work/cg.$n" "$kr" $args >/dev/null 2>&1 || true
done <<'EOF'
--help
__complete ""
__complete g
__complete get --
version
get --help
os get --help
bake --help
EOF

nm "$kr" >"$work/nm"
python3 - "$kr.map" "$work/nm" "$root/app/startup-order.ld" "$work"/cg.* <<'PY'
import bisect, re, sys
mapfile, nmfile, out, profiles = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
main = next(int(l.split()[0], 16) for l in open(nmfile) if l.split()[-1] == "main")

# Input sections of every .text* output section: (start, size, name, file).
sections, lines = [], open(mapfile).read().split("\n")
start = lines.index("Linker script and memory map")
in_text, pending = False, None
for line in lines[start:]:
    if re.match(r"^\.\S+", line):
        in_text = line.startswith(".text")
        continue
    if not in_text:
        continue
    m = re.match(r"^ (\.text\S*)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$", line)
    if m:
        sections.append((int(m.group(2), 16), int(m.group(3), 16), m.group(1), m.group(4)))
        pending = None
        continue
    m = re.match(r"^ (\.text\S*)\s*$", line)
    if m:
        pending = m.group(1)
        continue
    m = re.match(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$", line)
    if m and pending:
        sections.append((int(m.group(1), 16), int(m.group(2), 16), pending, m.group(3)))
        pending = None
sections = [s for s in sections if s[1] > 0]
sections.sort()
starts = [s[0] for s in sections]

# Executed addresses of the executable in each profile, made relative to its
# load address through main's entry.
hot = set()
for path in profiles:
    obj = fn = None
    addrs, main_addrs = [], []
    for line in open(path):
        if line.startswith("ob="):
            obj = line[3:].strip()
        elif line.startswith("fn="):
            fn = line[3:].strip()
        elif obj and obj.endswith("/rudedoziro-devedoz") and line.startswith("0x"):
            a = int(line.split()[0], 16)
            addrs.append(a)
            if fn == "main":
                main_addrs.append(a)
    if not main_addrs:
        sys.exit(f"{path}: no instruction of main recorded")
    base = min(main_addrs) - main
    for a in addrs:
        i = bisect.bisect_right(starts, a - base) - 1
        if i >= 0 and sections[i][0] <= a - base < sections[i][0] + sections[i][1]:
            hot.add(i)

def selector(name, file):
    m = re.match(r"^(?:.*/)?([^/(]+)\(([^)]+)\)$", file)  # archive(member)
    if name.startswith(".text.") and not name.startswith((".text.unlikely", ".text.startup", ".text.hot")):
        return f"*({name})"  # one function (or one inline function's copy)
    if m:
        archive, member = m.groups()
        archive = archive if re.fullmatch(r"[A-Za-z0-9_.-]+", archive) else ""
        return f"*{archive}:{member}({name})"
    return f"*{file.rsplit('/', 1)[-1]}({name})"

seen, rules = set(), []
for i in sorted(hot):
    if sections[i][2].startswith(".text.startup"):
        continue  # all of them come first anyway
    rule = selector(sections[i][2], sections[i][3])
    if rule not in seen:
        seen.add(rule)
        rules.append(rule)
size = sum(sections[i][1] for i in hot)
with open(out, "w") as f:
    f.write("/* Written by bench/startup/order.sh: the code a start of the plug-in runs,\n"
            "   placed at the front of .text (see app/CMakeLists.txt). Do not edit by hand. */\n"
            "PROVIDE_HIDDEN(kr_startup_text_begin = .);\n"
            "*(.text.startup .text.startup.*)\n")
    for rule in rules:
        f.write(f"{rule}\n")
    f.write("PROVIDE_HIDDEN(kr_startup_text_end = .);\n")
print(f"{len(rules)} input sections, {size // 1024} KB of code, from {len(profiles)} start-up commands")
PY
