#!/bin/sh
# Installs what an image needs, on top of any Debian 12 base: only what the base lacks comes from
# Debian's packages, and (agent image only) `claude` from the npm registry when the base has none,
# npm going again once it is in, and nothing of apt's downloads or caches stays behind. Then the
# image's user (10001, no password, no shell rights beyond its own), and for the agent image the
# model forwarder.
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
needs_claude=""
if [ "$kind" = agent ] && ! command -v claude >/dev/null 2>&1; then
  needs_claude=1
  command -v npm >/dev/null 2>&1 || { missing="$missing npm"; added_npm=1; }
  command -v update-ca-certificates >/dev/null 2>&1 || missing="$missing ca-certificates"
fi
if [ -n "$missing" ]; then
  echo "install-tools: installing from Debian:$missing"
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing
fi
if [ -n "$needs_claude" ]; then
  echo "install-tools: installing $CLAUDE_PACKAGE from the npm registry"
  npm install -g --no-fund --no-audit "$CLAUDE_PACKAGE"
  npm cache clean --force >/dev/null 2>&1 || true
  # npm (and the hundreds of packages it brings) is for the install only; node stays.
  if [ -n "${added_npm:-}" ]; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y --auto-remove npm
  fi
  rm -rf /root/.npm
fi
if [ -n "$missing" ]; then
  # The downloaded packages, the package lists and apt's binary caches (which every apt run
  # makes again): a hundred megabytes and more of every image otherwise.
  apt-get clean
  rm -rf /var/lib/apt/lists/* /var/cache/apt/*.bin /var/cache/apt/archives/*.deb /var/cache/apt/archives/partial/*
fi
if [ "$kind" = agent ]; then claude --version >/dev/null; fi

# The sandbox's secret files are this user's alone (0600).
grep -q '^vellomar:' /etc/group || echo 'vellomar:x:10001:' >> /etc/group
grep -q '^vellomar:' /etc/passwd || echo 'vellomar:x:10001:10001:Vellomar:/workspace:/usr/sbin/nologin' >> /etc/passwd
# The runs' in-memory /tmp and /workspace start as the image's folders (an engine copies their
# mode up): open to the image's user, as /tmp is on any Debian system.
mkdir -p /tmp /workspace
chmod 1777 /tmp /workspace
put() { cp "$1" "$2" && chmod "$3" "$2"; }
mkdir -p /usr/local/bin
if [ "$kind" = agent ]; then
  # Run by the path of this image's python3, isolated from any PYTHON* setting.
  { echo "#!$(command -v python3) -I"; tail -n +2 "$lib/model-forwarder"; } >/usr/local/bin/vellomar-model-forwarder
  chmod 0755 /usr/local/bin/vellomar-model-forwarder
else
  put "$lib/start-desktop" /usr/local/bin/start-desktop 0755
fi
echo "install-tools: $kind image ready"
