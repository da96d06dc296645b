#!/usr/bin/env bash
# The main job: installs everything, builds the module, and trains a small model that
# checkpoints into ./tarnwick-demo-store (run it again to resume from the latest snapshot).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bash "$here/scripts/setup.sh"
source "$here/scripts/python_env.sh"
"$PY" -m pip install -q --no-build-isolation "$here"
"$PY" "$here/examples/train.py" "$@"
