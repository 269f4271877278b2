// What the common layers write into the image.
#include "baker/docker/docker.h"

namespace docker::files {

// Restart the guest tools service whenever it fails.
const char* const kGtoolsAutorestart = R"([Service]
Restart=on-failure
)";

const char* const kToolsConf = R"([deployPkg]
enable-custom-scripts = true

[guestinfo]
exclude-nics=selvo-gw*
)";

// Forwards boot logs to the virtualization host until cloud-init has finished.
const char* const kLogRedirectScript = R"RAW(#!/bin/bash
# Forwards the boot logs of this node (cloud-init's output and the journal's
# errors) to the virtualization host through the guest tools' RPC channel, until
# cloud-init has finished or 400 seconds have passed.
set -euo pipefail

RPCTOOL=/usr/bin/ostrel-rpctool
BUFFER_DIR=/run/logredirect
BUFFER="$BUFFER_DIR/buffer.log"
BATCH="$BUFFER_DIR/sending.log"
CLOUD_INIT_LOG=/var/log/cloud-init-output.log
RESULT=/run/cloud-init/result.json
TIMEOUT=400
CHUNK=100

mkdir -p "$BUFFER_DIR"
: > "$BUFFER"
touch "$CLOUD_INIT_LOG"

# One RPC "log" command; a failure is reported and the text skipped.
send() {
  if ! "$RPCTOOL" "log $1" > /dev/null 2>&1; then
    echo "log_redirect: could not send: $1"
  fi
}

# Appends each input line to the buffer with a prefix.
prefix_lines() {
  local prefix=$1 line
  while IFS= read -r line; do
    printf '%s%s\n' "$prefix" "$line" >> "$BUFFER"
  done
}

# Sends every buffered line in chunks of at most CHUNK characters, 0.1 s apart,
# and empties the buffer. A batch left by an interrupted flush goes first.
flush() {
  local line i
  if [ ! -s "$BATCH" ]; then
    [ -s "$BUFFER" ] || return 0
    mv "$BUFFER" "$BATCH"
    : > "$BUFFER"
  fi
  while IFS= read -r line || [ -n "$line" ]; do
    for ((i = 0; i < ${#line}; i += CHUNK)); do
      send "${line:i:CHUNK}"
      sleep 0.1
    done
  done < "$BATCH"
  rm -f "$BATCH"
}

flush_loop() {
  while true; do
    sleep 1
    flush
  done
}

tail -n +1 -F "$CLOUD_INIT_LOG" 2> /dev/null > >(prefix_lines '[CLOUDINIT] ') &
CLOUDINIT_PID=$!
journalctl -b -p err -f -n all -o cat 2> /dev/null > >(prefix_lines '[JOURNAL] ') &
JOURNAL_PID=$!
flush_loop &
FLUSH_PID=$!

start=$(date +%s)
while true; do
  if [ -f "$RESULT" ]; then
    send "[LOG_REDIRECT] Cloud-init completed successfully."
    break
  fi
  if [ $(($(date +%s) - start)) -ge "$TIMEOUT" ]; then
    send "[LOG_REDIRECT] Timed out after ${TIMEOUT}s waiting for cloud-init to complete."
    break
  fi
  sleep 5
done

sleep 3
kill "$CLOUDINIT_PID" "$JOURNAL_PID" "$FLUSH_PID" 2> /dev/null || true
wait "$CLOUDINIT_PID" "$JOURNAL_PID" "$FLUSH_PID" 2> /dev/null || true
flush
exit 0
)RAW";

const char* const kLogRedirectorUnit = R"([Unit]
Description=Log Redirection Service
After=gtoolsd.service
Wants=gtoolsd.service

[Service]
Type=simple
ExecStart=/bin/bash /opt/log_redirect.sh
RemainAfterExit=yes
Restart=on-failure
RestartSec=10
StandardOutput=journal
StandardError=journal

[Install]
WantedBy=multi-user.target
)";

const char* const kKubernetesNonRoot = R"RAW(# shellcheck shell=bash
# On a control-plane node, gives a non-root user a copy of the cluster's admin
# kubeconfig at the first interactive login.
if [ -n "${BASH_VERSION:-}" ] && [[ $- == *i* ]] && [ "$(id -u)" -ne 0 ] &&
  [ -f /etc/kubernetes/admin.conf ] && [ ! -f "$HOME/.kube/config" ]; then
  mkdir -p "$HOME/.kube"
  sudo cp /etc/kubernetes/admin.conf "$HOME/.kube/config"
  sudo chown "$(id -u):$(id -g)" "$HOME/.kube/config"
fi
)RAW";

const char* const kCISHardeningScript = R"RAW(#!/bin/bash
# CIS 4.1.1: the kubelet's systemd drop-ins must be readable by root only.
# kubeadm writes them during the node's setup, so wait for them first.
set -euo pipefail

DROPIN_DIR=/usr/lib/systemd/system/kubelet.service.d
KUBEADM_CONF="$DROPIN_DIR/10-kubeadm.conf"
SIZING_CONF="$DROPIN_DIR/11-resource-sizing.conf"
TIMEOUT=300
INTERVAL=2

log() {
  echo "[CIS 4.1.1] $*"
}

log "waiting up to ${TIMEOUT}s for $KUBEADM_CONF"
waited=0
while [ ! -f "$KUBEADM_CONF" ]; do
  if [ "$waited" -ge "$TIMEOUT" ]; then
    log "$KUBEADM_CONF did not appear within ${TIMEOUT}s, skipping"
    exit 0
  fi
  sleep "$INTERVAL"
  waited=$((waited + INTERVAL))
done

chmod 600 "$KUBEADM_CONF"
log "set permission 600 on $KUBEADM_CONF"
if [ -f "$SIZING_CONF" ]; then
  chmod 600 "$SIZING_CONF"
  log "set permission 600 on $SIZING_CONF"
fi
log "done"
)RAW";

const char* const kCISHardeningUnit = R"([Unit]
Description=CIS hardening service
Before=kubelet.service

[Service]
Type=oneshot
ExecStart=/usr/local/bin/cis_hardening.sh
TimeoutSec=300

[Install]
WantedBy=multi-user.target
)";

const char* const kBlocklistNouveau = R"(# The open-source nouveau driver conflicts with the vendor's GPU driver.
blacklist nouveau
# Should it be loaded anyway, keep it away from kernel mode setting.
options nouveau modeset=0
# Refuse explicit loads as well.
install nouveau /bin/false
)";

const char* const kJournaldConf = R"(#  This file is part of systemd.
#
#  systemd is free software; you can redistribute it and/or modify it under the
#  terms of the GNU Lesser General Public License as published by the Free
#  Software Foundation; either version 2.1 of the License, or (at your option)
#  any later version.
#
# Entries in this file show the compile time defaults. Local configuration
# should be created by either modifying this file, or by creating "drop-ins" in
# the journald.conf.d/ subdirectory. The latter is generally recommended.
# Defaults can be restored by simply deleting this file and all drop-ins.
#
# Use 'systemd-analyze cat-config systemd/journald.conf' to display the full config.
#
# See journald.conf(5) for details.

[Journal]
#Storage=auto
#Compress=yes
#Seal=yes
#SplitMode=uid
#SyncIntervalSec=5m
#RateLimitIntervalSec=30s
#RateLimitBurst=10000
SystemMaxUse=1G
#SystemKeepFree=
#SystemMaxFileSize=
#SystemMaxFiles=100
#RuntimeMaxUse=
#RuntimeKeepFree=
#RuntimeMaxFileSize=
#RuntimeMaxFiles=100
#MaxRetentionSec=
#MaxFileSec=1month
#ForwardToSyslog=yes
#ForwardToKMsg=no
#ForwardToConsole=no
#ForwardToWall=yes
#TTYPath=/dev/console
#MaxLevelStore=debug
#MaxLevelSyslog=debug
#MaxLevelKMsg=notice
#MaxLevelConsole=info
#MaxLevelWall=emerg
#LineMax=48K
#ReadKMsg=yes
#Audit=no
)";

const char* const kLogrotateMessages = R"(/var/log/messages {
    # compress the rotated files
    compress
    # number the rotated files instead of dating them
    nodateext
    # keep five rotated files
    rotate 5
    # rotate every day
    daily
    # and sooner once the file grows past 100 MB
    maxsize 100M
    # a missing file is not an error
    missingok
    # leave an empty file alone
    notifempty
    # truncate in place so that writers keep their open file
    copytruncate
}
)";

const char* const kLogrotateTimerOverride = R"([Unit]
Description=hourly rotation of log files
Documentation=man:logrotate(8) man:logrotate.conf(5)

[Timer]
OnCalendar=hourly
RandomizedDelaySec=1h
Persistent=true

[Install]
WantedBy=timers.target
)";

const char* const kHosts = R"(127.0.0.1 localhost localhost.local
::1 localhost ip6-localhost ip6-loopback
)";

}  // namespace docker::files
