# netbridge in a container image: Debian 12 slim with the project's own
# package, run as a user without privileges, listening on every address of
# the container (so the default deny list of a gateway others can reach is
# in force), confined by -sandbox. Built from the folder that holds the
# package (scripts/package makes it):
#   podman build -t netbridge -f Containerfile build/package
# BASE names another Debian 12 image, one made locally for instance.
ARG BASE=docker.io/library/debian:bookworm-slim
FROM ${BASE}
COPY netbridge_*.deb /tmp/
# The package's libraries are fetched only when the base lacks them.
RUN apt-get install -y --no-install-recommends /tmp/netbridge_*.deb \
      || { apt-get update && apt-get install -y --no-install-recommends /tmp/netbridge_*.deb; } \
    && rm -rf /tmp/netbridge_*.deb /var/lib/apt/lists/* /var/cache/apt/*.bin \
    && useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin netbridge
USER netbridge
EXPOSE 8765
ENTRYPOINT ["/usr/bin/netbridge", "-sandbox"]
CMD ["-host", "0.0.0.0", "-port", "8765"]
