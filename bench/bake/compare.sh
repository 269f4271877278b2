#!/usr/bin/env bash
# A whole bake of the demonstration's inputs (scripts/demo: a WIM in an ISO
# whose boot manager is the stand-in UEFI guest, the distribution image in a
# local registry, a 40 GiB disk) by the plug-in with a scaled host clock, side
# by side with the same inputs' raw operations done by this script with the
# tools themselves:
#   skopeo copy + tar (the pull), qemu-img create + sfdisk + mkfs.fat + mkntfs,
#   wimlib-imagex apply onto the NTFS image, the boot files by mtools, the
#   pieces written into the disk, qemu-img convert to VHDX, the same first boot
#   (QEMU with OVMF until the guest switches itself off), qemu-img convert to a
#   stream-optimised VMDK, then sha256sum + tar + sha256sum for the archive.
# Alternating runs; prints the times, the medians and the ratio (goal <= 1.3)
# and the machine load.
#
#   bench/bake/compare.sh [build-dir] [runs]
#
# The build folder needs the plug-in and the stand-in guest (the test build:
# cmake --build build/test --target rudedoziro-devedoz efi_guest).
# KR_BENCH_TIME_SCALE (default 0.05) is the bake's KR_HOST_TIME_SCALE.
set -euo pipefail
cd "$(dirname "$0")/../.."
top=$(pwd)
build=${1:-build/test}
runs=${2:-3}
scale=${KR_BENCH_TIME_SCALE:-0.05}
kr="$top/$build/app/rudedoziro-devedoz"
guest="$top/$build/tests/fixtures/efi-guest/standin-guest.efi"
for f in "$kr" "$guest"; do
  [ -e "$f" ] || { echo "missing $f: build the targets rudedoziro-devedoz and efi_guest in $build" >&2; exit 1; }
done
accel=tcg
if [ -r /dev/kvm ] && [ -w /dev/kvm ]; then accel=kvm; fi
work=$(mktemp -d)
bake_registry_pid=""
cleanup() {
  [ -n "$bake_registry_pid" ] && kill "$bake_registry_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

source tests/fixtures/windows-node/bake_inputs.sh
inputs=$work/inputs
make_bake_inputs "$inputs" "$guest"
start_bake_registry "$work"
push_bake_distribution "$inputs"
name=windows-2022-amd64-v1.33.1---build.1-bench.1
write_bake_image "$work/image.yaml" "$name" "$inputs"

now() { date +%s.%N; }
sub() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a - b }'; }
div() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

# The plug-in's bake from an empty work folder.
ours_once() {
  local d=$work/ours
  rm -rf "$d" && mkdir -p "$d" && cp "$work/image.yaml" "$d/"
  (cd "$d" && KR_HOST_TIME_SCALE=$scale KR_HOST_ACCEL=$accel XDG_STATE_HOME="$d/state" \
    "$kr" bake -f image.yaml --log-format json >bake.log 2>&1) || { cat "$d/bake.log" >&2; return 1; }
}

# The same work done by the tools directly.
raw_once() {
  local d=$work/raw mib=$((1 << 20))
  rm -rf "$d" && mkdir -p "$d/dist" "$d/out"
  cd "$d"
  # The distribution image: the windows/amd64 image's layers unpacked.
  skopeo copy --quiet --src-tls-verify=false --override-os windows --override-arch amd64 \
    "docker://$bake_distribution" oci:layout
  for blob in layout/blobs/sha256/*; do
    tar -xzf "$blob" -C dist 2>/dev/null || true
  done
  # The disk: GPT with the ESP, MSR and Windows partitions of the bake.
  qemu-img create -q -f raw disk.raw 40G
  printf '%s\n' 'label: gpt' 'first-lba: 34' \
    'start=2048, size=200MiB, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B' \
    'size=128MiB, type=E3C9E316-0B5C-4DB8-817D-F92DF00215AE' \
    'type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7' |
    sfdisk --no-reread --no-tell-kernel --quiet disk.raw
  read -r esp_start esp_size win_start win_size < <(sfdisk --json disk.raw | python3 -c '
import json, sys
p = json.load(sys.stdin)["partitiontable"]["partitions"]
print(p[0]["start"], p[0]["size"], p[2]["start"], p[2]["size"])')
  mkfs.fat -F 32 -s 1 -g 64/32 -h "$esp_start" --offset "$esp_start" disk.raw $((esp_size / 2)) >/dev/null 2>&1
  truncate -s $((win_size * 512)) win.img
  mkntfs -q -F -Q -c 4096 -s 512 -p "$win_start" -H 255 -S 63 win.img "$win_size" 2>/dev/null
  # Windows applied from the ISO's WIM, the boot files onto the ESP.
  xorriso -osirrox on -indev "$inputs/windows.iso" -extract /sources/install.wim install.wim 2>/dev/null
  wimlib-imagex apply install.wim 1 win.img >/dev/null
  ntfscat win.img Windows/Boot/EFI/bootmgfw.efi >bootmgfw.efi
  export MTOOLS_SKIP_CHECK=1
  local esp="disk.raw@@$((esp_start * 512))"
  mmd -i "$esp" ::/EFI ::/EFI/Boot ::/EFI/Microsoft ::/EFI/Microsoft/Boot
  mcopy -i "$esp" bootmgfw.efi ::/EFI/Microsoft/Boot/bootmgfw.efi
  mcopy -i "$esp" bootmgfw.efi ::/EFI/Boot/bootx64.efi
  qemu-img convert -n -f raw win.img --target-image-opts \
    "driver=raw,offset=$((win_start * 512)),size=$((win_size * 512)),file.filename=disk.raw"
  rm -f win.img install.wim
  qemu-img convert -f raw -O vhdx disk.raw disk.vhdx
  rm -f disk.raw
  # The first boot until the guest switches itself off, on the machine the
  # bake defines (same processors, memory, disk controller and network card).
  cp /usr/share/OVMF/OVMF_VARS_4M.fd vars.fd
  local cpus
  cpus=$(nproc)
  [ "$cpus" -gt 4 ] && cpus=4
  qemu-system-x86_64 -machine "q35,accel=$accel" -cpu "$([ "$accel" = kvm ] && echo host || echo max)" \
    -smp "$cpus" -m 4096 \
    -drive if=pflash,format=raw,readonly=on,file=/usr/share/OVMF/OVMF_CODE_4M.fd \
    -drive if=pflash,format=raw,file=vars.fd \
    -device ahci,id=ahci0 -drive file=disk.vhdx,format=vhdx,if=none,id=d0 -device ide-hd,drive=d0,bus=ahci0.0 \
    -netdev user,id=n0 -device e1000e,netdev=n0 \
    -display none -serial none -monitor none -parallel none -no-reboot
  # The stream-optimised VMDK and the archive with its manifest and checksum.
  qemu-img convert -f vhdx -O vmdk -o subformat=streamOptimized disk.vhdx "out/$name-disk1.vmdk"
  printf '<Envelope/>\n' >"out/$name.ovf"
  (cd out && sha256sum "$name.ovf" "$name-disk1.vmdk" >"$name.mf" &&
    tar --format=posix --owner=0 --group=0 --numeric-owner --mtime=@0 -cf "$name.ova" "$name.ovf" "$name.mf" \
      "$name-disk1.vmdk" &&
    sha256sum "$name.ova" >"$name.ova.sha256")
  cd "$top"
}

ours=(); raw=()
for i in $(seq "$runs"); do
  t0=$(now); ours_once; t1=$(now)
  ours+=("$(sub "$t1" "$t0")")
  t0=$(now); raw_once; t1=$(now)
  raw+=("$(sub "$t1" "$t0")")
  echo "run $i: bake ${ours[-1]} s, raw operations ${raw[-1]} s (load $(cut -d' ' -f1-3 /proc/loadavg))"
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
mo=$(median "${ours[@]}"); mr=$(median "${raw[@]}")
echo "median: bake $mo s, raw operations $mr s (first boot: $accel, host clock scale $scale)"
echo "ratio: $(div "$mo" "$mr") (goal <= 1.3)"
echo "load: $(uptime)"
