# The desktop of container-mode computer use, vellomar-computer-use:latest: a virtual display, a
# window manager that keeps _NET_ACTIVE_WINDOW (so window titles can be read and the screen is
# not withheld), a terminal (xterm) in front, xdotool for input and scrot for the screen. The model
# is called by the gateway, so no `claude` comes in. Built by `vellomar container build-images`;
# runs never pull it.
ARG BASE=docker.io/library/debian:12-slim
FROM ${BASE}
COPY install-tools.sh start-desktop /usr/local/lib/vellomar/
RUN sh /usr/local/lib/vellomar/install-tools.sh computer-use
ENTRYPOINT []
ENV PATH=/usr/local/bin:/usr/bin:/bin
ENV HOME=/tmp
WORKDIR /tmp
USER 10001:10001
CMD ["/usr/local/bin/start-desktop"]
