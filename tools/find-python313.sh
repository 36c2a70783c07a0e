#!/usr/bin/env bash
# Print the path of a CPython 3.13 interpreter: pyenv's install first (its shim
# only answers where pyenv selects 3.13), then whatever is on PATH.
set -u
is313() { "$1" -c 'import sys; sys.exit(0 if sys.version_info[:2] == (3, 13) else 1)' >/dev/null 2>&1; }
candidates=()
if command -v pyenv >/dev/null 2>&1; then
  for v in $(pyenv versions --bare 2>/dev/null | grep -E '^3\.13(\.[0-9]+)?$' | sort -t. -k3 -n -r); do
    p=$(pyenv prefix "$v" 2>/dev/null) && candidates+=("$p/bin/python3.13")
  done
fi
candidates+=("${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.13*/bin/python3.13)
p=$(command -v python3.13 2>/dev/null) && candidates+=("$p")
candidates+=(/usr/bin/python3.13 /usr/local/bin/python3.13)
for c in "${candidates[@]}"; do
  if [ -x "$c" ] && is313 "$c"; then echo "$c"; exit 0; fi
done
echo "find-python313: no CPython 3.13 interpreter found (tried pyenv and PATH)" >&2
exit 1
