# The proxy in a container: `corvane docker build` builds this image and `corvane docker start` runs it with the
# container's port 3000 published on the host's loopback address only.
FROM debian:12 AS build
WORKDIR /src
COPY scripts/setup scripts/setup
RUN bash scripts/setup
COPY . .
RUN rm -rf build \
 && cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_BENCH=OFF \
 && cmake --build build --target corvane

FROM debian:12-slim
RUN apt-get update \
 && apt-get install -y --no-install-recommends ca-certificates libcurl4 libssl3 libnghttp2-14 libzstd1 \
      libpcre2-8-0 libfmt9 libtomlplusplus3 libboost-url1.81.0 \
 && rm -rf /var/lib/apt/lists/* \
 && useradd --create-home --uid 10001 corvane
COPY --from=build /src/build/corvane /usr/local/bin/corvane
USER corvane
# Inside the container the proxy must accept connections from outside its own network namespace; the host side
# of the mapping is what keeps it off the network.
ENV CORVANE_HOST=0.0.0.0 CORVANE_PORT=3000
EXPOSE 3000
ENTRYPOINT ["corvane"]
CMD ["proxy"]
