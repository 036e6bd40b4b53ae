#!/usr/bin/env bash
# What a user writes instead: a shell loop. Correct only for commands without NUL bytes
# (bash can't hold one in a variable); each reply is taken by one read of up to 1,024 bytes.
#   shell_feed.sh COMMAND-FILE DEVICE
set -eu
exec 3<>"$2"
stty -F "$2" raw -echo clocal min 1 time 1
# read -d '~' fails on a tail without a terminator, which is so not sent.
tail -c +4 "$1" | while IFS= read -r -d '~' command; do
  printf '%s~' "$command" >&3
  dd bs=1024 count=1 status=none <&3 >/dev/null
done
