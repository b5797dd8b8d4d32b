# The desktop of container-mode computer use, vellomar-computer-use:latest: a virtual display, a
# window manager that keeps _NET_ACTIVE_WINDOW (so window titles can be read and the screen is
# not withheld), a terminal window in front, xdotool for input, scrot for the screen, and the same
# `claude` as the agent image. Built by `vellomar container build-images`; runs never pull it.
ARG BASE=docker.io/library/debian:12-slim
FROM ${BASE}
ARG CLAUDE_PACKAGE=@anthropic-ai/claude-code
COPY install-tools.sh vellomar-api-key managed-settings.json start-desktop /usr/local/lib/vellomar/
RUN CLAUDE_PACKAGE="$CLAUDE_PACKAGE" sh /usr/local/lib/vellomar/install-tools.sh computer-use
ENV HOME=/tmp
WORKDIR /tmp
USER 10001:10001
CMD ["/usr/local/bin/start-desktop"]
