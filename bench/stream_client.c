// One keep-alive HTTP/1.1 connection that POSTs the same request again and again, and times each answer: to the
// first byte of the first delta (the first appearance of a marker text in the body) and to the last byte. Prints
// "first last" in microseconds, a line per measured request (after `warmup` unmeasured ones).
// Usage: stream_client PORT PATH BODY-FILE MARKER COUNT WARMUP [HEADER ...]
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static double now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

static char buf[1 << 22];

int main(int argc, char** argv) {
  if (argc < 7) {
    fprintf(stderr, "usage: stream_client PORT PATH BODY-FILE MARKER COUNT WARMUP [HEADER ...]\n");
    return 2;
  }
  int port = atoi(argv[1]);
  const char* path = argv[2];
  const char* marker = argv[4];
  int count = atoi(argv[5]), warmup = atoi(argv[6]);
  FILE* f = fopen(argv[3], "rb");
  if (!f) { perror("body"); return 2; }
  static char body[1 << 20];
  size_t body_len = fread(body, 1, sizeof body, f);
  fclose(f);
  static char req[1 << 21];
  int head_len = snprintf(req, sizeof req, "POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n", path, port);
  for (int i = 7; i < argc; i++) head_len += snprintf(req + head_len, sizeof req - head_len, "%s\r\n", argv[i]);
  head_len += snprintf(req + head_len, sizeof req - head_len, "Content-Length: %zu\r\n\r\n", body_len);
  memcpy(req + head_len, body, body_len);
  size_t req_len = head_len + body_len;

  int s = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(port)};
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (connect(s, (struct sockaddr*)&a, sizeof a) != 0) { perror("connect"); return 1; }

  for (int r = 0; r < warmup + count; r++) {
    double t0 = now_us(), t_first = -1;
    if (write(s, req, req_len) != (ssize_t)req_len) { perror("write"); return 1; }
    size_t have = 0, body_at = 0, scan_from = 0;
    long length = -1;
    int chunked = 0, status = 0;
    for (;;) {
      ssize_t n = read(s, buf + have, sizeof buf - 1 - have);
      if (n <= 0) { fprintf(stderr, "connection ended (request %d)\n", r); return 1; }
      have += n;
      buf[have] = 0;
      if (!body_at) {
        char* end = strstr(buf, "\r\n\r\n");
        if (!end) continue;
        body_at = end + 4 - buf;
        status = atoi(buf + 9);
        for (char* p = buf; p < end; p = strstr(p, "\r\n") + 2) {
          if (!strncasecmp(p, "content-length:", 15)) length = atol(p + 15);
          if (!strncasecmp(p, "transfer-encoding:", 18) && strcasestr(p, "chunked") < strstr(p, "\r\n")) chunked = 1;
        }
        if (status != 200) { fprintf(stderr, "status %d: %s\n", status, buf); return 1; }
        scan_from = body_at;
      }
      if (t_first < 0) {
        size_t back = strlen(marker);
        if (memmem(buf + scan_from, have - scan_from, marker, back)) t_first = now_us();
        else scan_from = have > back + body_at ? have - back : body_at;
      }
      if (length >= 0 && have - body_at >= (size_t)length) break;
      if (chunked && have - body_at >= 5 && !memcmp(buf + have - 5, "0\r\n\r\n", 5)) {
        // The terminator at a chunk boundary: walk the chunks to make sure.
        size_t p = body_at;
        int done = 0;
        while (p < have) {
          long size = strtol(buf + p, NULL, 16);
          char* line_end = strstr(buf + p, "\r\n");
          if (!line_end) break;
          p = line_end + 2 - buf;
          if (size == 0) { done = p + 2 <= have; break; }
          p += size + 2;
        }
        if (done) break;
      }
    }
    double t1 = now_us();
    if (t_first < 0) { fprintf(stderr, "marker not found: %s\n", buf + body_at); return 1; }
    if (r >= warmup) printf("%.1f %.1f\n", t_first - t0, t1 - t0);
  }
  return 0;
}
