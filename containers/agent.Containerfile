# The image of sandboxed agent turns and of the program tool's containers, vellomar-agent:latest.
# `vellomar container build-images` builds it with the local engine from the base the user names
# (BASE, a Debian 12 system by default); runs never pull it.
ARG BASE=docker.io/library/debian:12-slim
FROM ${BASE}
# The npm package of `claude`; a version ("@2.1.358") pins it.
ARG CLAUDE_PACKAGE=@anthropic-ai/claude-code
COPY install-tools.sh model-forwarder /usr/local/lib/vellomar/
RUN CLAUDE_PACKAGE="$CLAUDE_PACKAGE" sh /usr/local/lib/vellomar/install-tools.sh agent
# Nothing of the base runs before our programs: every run names its own command.
ENTRYPOINT []
ENV PATH=/usr/local/bin:/usr/bin:/bin
# The runs mount a read-only root and an in-memory /workspace: the program's home is there.
ENV HOME=/workspace
WORKDIR /workspace
USER 10001:10001
CMD ["claude", "--version"]
