#!/usr/bin/env bash
# Renders docs/layers.dot to docs/layers.svg (Graphviz's dot).
set -euo pipefail
cd "$(dirname "$0")/.."
command -v dot >/dev/null || { echo "render_architecture: Graphviz's dot is missing (apt-get install graphviz)" >&2; exit 1; }
dot -Tsvg docs/layers.dot -o docs/layers.svg
echo "docs/layers.svg written"
