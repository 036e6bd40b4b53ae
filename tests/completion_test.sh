#!/usr/bin/env bash
# The bash completion: a value given with '=' (split off by bash) is no path, and after --
# a word that begins with - is one, so the device is completed as the device whichever way
# the line was written.
set -euo pipefail
# shellcheck source=/dev/null
source "$1"
compopt() { :; } # only inside a real completion

# COMPREPLY for the words of a command line, the last being completed.
complete_words() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _ttyfeed
  printf '%s\n' "${COMPREPLY[@]}"
}

spaced=$(complete_words ttyfeed -t 5 abc.cmd /dev/tty)
for form in "--timeout = 5 abc.cmd" "--log = run.log abc.cmd" "-r - -t = 5 abc.cmd" "-- -abc.cmd"; do
  # shellcheck disable=SC2086 # the form is words on purpose
  joined=$(complete_words ttyfeed $form /dev/tty)
  if [ "$joined" != "$spaced" ]; then
    printf 'ttyfeed %s /dev/tty<Tab> completes\n%s\nnot as the device, which is\n%s\n' "$form" "$joined" "$spaced" >&2
    exit 1
  fi
done
# A value after '=' is completed as what it is: a file for --log.
[ "$(cd "$(mktemp -d)" && touch run.log && complete_words ttyfeed --log = r)" = run.log ]
echo "completion: values given with = are no paths"
