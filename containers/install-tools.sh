#!/bin/sh
# Installs what an image needs, on top of any Debian 12 base: only what the base lacks comes from
# Debian's packages, and `claude` from the npm registry only when the base has none. Then the
# image's user (10001, no password, no shell rights beyond its own) and the key helper.
set -eu
kind="$1"
lib=/usr/local/lib/vellomar

# command:package pairs.
case "$kind" in
  agent) wanted="python3:python3 bash:bash perl:perl-base git:git curl:curl rg:ripgrep node:nodejs" ;;
  computer-use) wanted="Xvfb:xvfb xdotool:xdotool scrot:scrot xprop:x11-utils xterm:xterm matchbox-window-manager:matchbox-window-manager perl:perl-base" ;;
  *) echo "install-tools: unknown image '$kind'" >&2; exit 2 ;;
esac
missing=""
for pair in $wanted; do
  command -v "${pair%%:*}" >/dev/null 2>&1 || missing="$missing ${pair#*:}"
done
if ! command -v claude >/dev/null 2>&1; then
  command -v npm >/dev/null 2>&1 || missing="$missing npm"
  command -v update-ca-certificates >/dev/null 2>&1 || missing="$missing ca-certificates"
fi
if [ -n "$missing" ]; then
  echo "install-tools: installing from Debian:$missing"
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing
  rm -rf /var/lib/apt/lists/*
fi
if ! command -v claude >/dev/null 2>&1; then
  echo "install-tools: installing $CLAUDE_PACKAGE from the npm registry"
  npm install -g --no-fund --no-audit "$CLAUDE_PACKAGE"
  npm cache clean --force >/dev/null 2>&1 || true
fi
claude --version >/dev/null

# The sandbox's secret files are this user's alone (0600).
grep -q '^vellomar:' /etc/group || echo 'vellomar:x:10001:' >> /etc/group
grep -q '^vellomar:' /etc/passwd || echo 'vellomar:x:10001:10001:Vellomar:/workspace:/usr/sbin/nologin' >> /etc/passwd
# `claude` reads the model key from the file the sandbox names, never from the environment.
# The runs' in-memory /tmp and /workspace start as the image's folders (an engine copies their
# mode up): open to the image's user, as /tmp is on any Debian system.
mkdir -p /tmp /workspace
chmod 1777 /tmp /workspace
put() { cp "$1" "$2" && chmod "$3" "$2"; }
mkdir -p /usr/local/bin /etc/claude-code
put "$lib/vellomar-api-key" /usr/local/bin/vellomar-api-key 0755
put "$lib/managed-settings.json" /etc/claude-code/managed-settings.json 0644
if [ -f "$lib/start-desktop" ]; then put "$lib/start-desktop" /usr/local/bin/start-desktop 0755; fi
echo "install-tools: $kind image ready"
