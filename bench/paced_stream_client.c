// Opens N connections at once, POSTs one streamed request on each, and times the gaps between the reads that
// bring a token (the marker text) to each stream. Prints "completed failed gap_p50_ms gap_p99_ms gap_max_ms
// first_p50_ms first_p99_ms". A stream counts as completed when its answer ends (chunked terminator) with status 200.
// Usage: paced_stream_client PORT PATH BODY-FILE MARKER N [HEADER ...]
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

struct stream {
  int fd, status, done;
  double start, last_token;
  size_t have;
  char tail[64];  // the end of what was read so far, for markers split across reads
  size_t tail_len;
};

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static int cmp(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

static double pct(double* v, size_t n, double p) { return n ? v[(size_t)(p * (n - 1) + 0.5)] : 0; }

int main(int argc, char** argv) {
  if (argc < 6) {
    fprintf(stderr, "usage: paced_stream_client PORT PATH BODY-FILE MARKER N [HEADER ...]\n");
    return 2;
  }
  int port = atoi(argv[1]), n = atoi(argv[5]);
  const char* marker = argv[4];
  size_t mlen = strlen(marker);
  FILE* f = fopen(argv[3], "rb");
  if (!f) { perror("body"); return 2; }
  static char body[1 << 20], req[1 << 21], buf[1 << 16];
  size_t body_len = fread(body, 1, sizeof body, f);
  fclose(f);
  int len = snprintf(req, sizeof req, "POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n", argv[2]);
  for (int i = 6; i < argc; i++) len += snprintf(req + len, sizeof req - len, "%s\r\n", argv[i]);
  len += snprintf(req + len, sizeof req - len, "Content-Length: %zu\r\n\r\n", body_len);
  memcpy(req + len, body, body_len);
  size_t req_len = len + body_len;

  struct stream* s = calloc(n, sizeof *s);
  size_t gap_cap = (size_t)n * 256, gaps_n = 0, firsts_n = 0;
  double* gaps = malloc(gap_cap * sizeof(double));
  double* firsts = malloc(n * sizeof(double));
  int ep = epoll_create1(0), one = 1;
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(port)};
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  for (int i = 0; i < n; i++) {
    s[i].fd = socket(AF_INET, SOCK_STREAM, 0);
    setsockopt(s[i].fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(s[i].fd, (struct sockaddr*)&a, sizeof a) != 0) { perror("connect"); return 1; }
    struct epoll_event e = {.events = EPOLLIN, .data.u32 = (unsigned)i};
    epoll_ctl(ep, EPOLL_CTL_ADD, s[i].fd, &e);
  }
  for (int i = 0; i < n; i++) {
    s[i].start = now_ms();
    if (write(s[i].fd, req, req_len) != (ssize_t)req_len) { perror("write"); return 1; }
  }
  int open_n = n, completed = 0, failed = 0;
  struct epoll_event events[256];
  while (open_n > 0) {
    int k = epoll_wait(ep, events, 256, 120000);
    if (k <= 0) break;  // two minutes without a byte: the rest count as failed
    for (int j = 0; j < k; j++) {
      struct stream* st = &s[events[j].data.u32];
      ssize_t r = read(st->fd, buf, sizeof buf - 1);
      double t = now_ms();
      if (r <= 0) {
        failed++;
        open_n--;
        epoll_ctl(ep, EPOLL_CTL_DEL, st->fd, NULL);
        close(st->fd);
        continue;
      }
      buf[r] = 0;
      if (st->have == 0) st->status = atoi(buf + 9);
      st->have += r;
      // Look for the marker in the tail of the last read joined to this one.
      char joined[sizeof st->tail + sizeof buf];
      memcpy(joined, st->tail, st->tail_len);
      memcpy(joined + st->tail_len, buf, r);
      size_t jl = st->tail_len + r;
      if (memmem(joined, jl, marker, mlen)) {
        if (st->last_token > 0) {
          if (gaps_n < gap_cap) gaps[gaps_n++] = t - st->last_token;
        } else {
          firsts[firsts_n++] = t - st->start;
        }
        st->last_token = t;
      }
      size_t keep = jl < mlen ? jl : mlen - 1;
      memcpy(st->tail, joined + jl - keep, keep);
      st->tail_len = keep;
      if (jl >= 5 && !memcmp(joined + jl - 5, "0\r\n\r\n", 5)) {
        if (st->status == 200) completed++; else failed++;
        open_n--;
        epoll_ctl(ep, EPOLL_CTL_DEL, st->fd, NULL);
        close(st->fd);
      }
    }
  }
  failed += open_n;
  qsort(gaps, gaps_n, sizeof(double), cmp);
  qsort(firsts, firsts_n, sizeof(double), cmp);
  printf("%d %d %.2f %.2f %.2f %.2f %.2f\n", completed, failed, pct(gaps, gaps_n, .5), pct(gaps, gaps_n, .99),
         gaps_n ? gaps[gaps_n - 1] : 0, pct(firsts, firsts_n, .5), pct(firsts, firsts_n, .99));
  return 0;
}
